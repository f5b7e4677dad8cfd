#!/bin/sh
# extract_bench.sh -- how fast vuqextract restores (and tests) the last chapter of an archive,
# against the floor of the same work, against tar xzf of the same tree and against itself on
# one CPU; then the same on a tree of many small files
#
# Usage: sh bench/extract_bench.sh [TREE]
#   TREE defaults to the archive benchmark's tree: a fresh copy of /usr/include and
#   /usr/share/doc (topped up from /usr/lib when that is less than 200 MB). The archive and the
#   tarball are read once before the runs, so the figures compare work, not the disk.
#   The small-files part makes VUQ_SMALL_FILES files (300000) of a few bytes in VUQ_SMALL_DIRS
#   directories (9000), as smallfiles_bench.sh does, and alternates tar xzf, extraction and test
#   mode with every CPU and under taskset -c 0 for VUQ_ROUNDS rounds (3), comparing the medians;
#   VUQ_SMALL_FILES=0 leaves it out.
# A benchmark to run by hand, not a test: it prints its figures and exits 0.
set -eu
cd "$(dirname "$0")/.."
. bench/common.sh
bench_build extract vuqcreate vuqarchive vuqextract

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -ge 1 ]; then
  tree=$(cd "$1" && pwd)
else
  tree=$work/tree
  bench_default_tree "$tree"
  find "$tree" -type l -delete   # links are not archived: the restored tree must equal the tree
fi
mb=$(du -sm "$tree" | cut -f1)
nfiles=$(find "$tree" -type f | wc -l)
echo "tree: $tree, $mb MB in $nfiles files"

name=$(basename "$tree")
"$bin/vuqcreate" "$work/b.vuq" </dev/null >/dev/null
(cd "$(dirname "$tree")" && "$bin/vuqarchive" "$work/b.vuq" -nfirst -R "$name" </dev/null >/dev/null 2>&1)
tar czf "$work/t.tgz" -C "$(dirname "$tree")" "$name"
cat "$work"/b.vuq* "$work/t.tgz" >/dev/null   # into the page cache

# Seconds of a command (GNU time); the best of three runs, each into a fresh directory.
measure() {
  best=
  for i in 1 2 3; do
    rm -rf "$work/out"; mkdir "$work/out"
    /usr/bin/time -f "%e" -o "$work/time" "$@" >"$work/log" 2>&1 </dev/null || {
      echo "failed: $*"; tail -5 "$work/log"; exit 1; }
    t=$(cat "$work/time")
    best=$(awk -v a="$t" -v b="${best:-$t}" 'BEGIN { print (a < b ? a : b) }')
  done
  echo "$best"
}

floor=$(measure "$build/extract_floor" "$work/b.vuq" "$work/out")
echo "floor (read, uncompress, CRC-32, MD5, write each file): ${floor}s"
floort=$(measure "$build/extract_floor" "$work/b.vuq" -)
echo "floor without writing: ${floort}s"
targz=$(measure tar xzf "$work/t.tgz" -C "$work/out")
echo "tar xzf: ${targz}s"
ext=$(measure "$bin/vuqextract" "$work/b.vuq" -c- -R -p"$work/out" '*')
if [ -z "$(find "$tree" -type l | head -1)" ]; then
  diff -r "$tree" "$work/out/$name" >/dev/null || { echo "restored tree differs"; exit 1; }
fi
echo "vuqextract -c-: ${ext}s"
test=$(measure "$bin/vuqextract" "$work/b.vuq" -c- -t '*')
echo "vuqextract -t: ${test}s"
ext1=$(measure taskset -c 0 "$bin/vuqextract" "$work/b.vuq" -c- -R -p"$work/out" '*')
echo "vuqextract -c- on one CPU (taskset -c 0): ${ext1}s"
test1=$(measure taskset -c 0 "$bin/vuqextract" "$work/b.vuq" -c- -t '*')
echo "vuqextract -t on one CPU: ${test1}s"

echo
echo "== results ($mb MB, $nfiles files)"
awk -v f="$floor" -v ft="$floort" -v t="$targz" -v e="$ext" -v x="$test" -v e1="$ext1" -v x1="$test1" '
function ratio(a, b) { return b > 0 ? sprintf("%.3f", a / b) : "n/a" }
BEGIN {
  printf "extraction / floor              %s  (target <= 1.10)\n", ratio(e, f)
  printf "extraction / tar xzf            %s\n", ratio(e, t)
  printf "test mode / floor without write %s\n", ratio(x, ft)
  printf "extraction / one CPU            %s\n", ratio(e, e1)
  printf "test mode / one CPU             %s\n", ratio(x, x1)
}'

small=${VUQ_SMALL_FILES:-300000}
[ "$small" -gt 0 ] || exit 0
sdirs=${VUQ_SMALL_DIRS:-9000}
rounds=${VUQ_ROUNDS:-3}
rm -rf "$work/out" "$work/tree"
mkdir "$work/small"
bench_small_tree "$work/small/tree" "$small" "$sdirs"
"$bin/vuqcreate" "$work/s.vuq" </dev/null >/dev/null
(cd "$work/small" && "$bin/vuqarchive" "$work/s.vuq" -nfirst -R tree </dev/null >/dev/null 2>&1)
tar czf "$work/s.tgz" -C "$work/small" tree
cat "$work"/s.vuq* "$work/s.tgz" >/dev/null
echo
echo "small files: $small files of a few bytes in $sdirs directories (+90 above them), $(nproc) CPUs"
echo "load at the start: $(cut -d" " -f1-3 /proc/loadavg)"

# Seconds of one run (GNU time) in a fresh, empty $work/out, appended to the file named first.
once() {
  into=$1
  shift
  rm -rf "$work/out"; mkdir "$work/out"
  (cd "$work/out" && /usr/bin/time -f "%e" -o "$work/time" "$@" >"$work/log" 2>&1 </dev/null) || {
    echo "failed: $*"; tail -5 "$work/log"; exit 1; }
  cat "$work/time" >>"$work/$into"
}
: >"$work/s_tar"; : >"$work/s_ext"; : >"$work/s_ext1"; : >"$work/s_test"; : >"$work/s_test1"
r=0
while [ $r -lt "$rounds" ]; do
  r=$((r + 1))
  once s_tar tar xzf "$work/s.tgz" -C "$work/out"
  once s_ext "$bin/vuqextract" "$work/s.vuq" -c- -R -p"$work/out" '*'
  if [ $r -eq 1 ]; then
    diff -r "$work/small/tree" "$work/out/tree" >/dev/null || { echo "restored small tree differs"; exit 1; }
  fi
  once s_ext1 taskset -c 0 "$bin/vuqextract" "$work/s.vuq" -c- -R -p"$work/out" '*'
  once s_test "$bin/vuqextract" "$work/s.vuq" -c- -t '*'
  once s_test1 taskset -c 0 "$bin/vuqextract" "$work/s.vuq" -c- -t '*'
done
rm -rf "$work/out"
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
st=$(median "$work/s_tar") se=$(median "$work/s_ext") se1=$(median "$work/s_ext1")
sx=$(median "$work/s_test") sx1=$(median "$work/s_test1")
echo "tar xzf: ${st}s; vuqextract -c-: ${se}s, on one CPU ${se1}s; -t: ${sx}s, on one CPU ${sx1}s (medians of $rounds)"
echo "load at the end: $(cut -d" " -f1-3 /proc/loadavg)"
echo
echo "== results (small files)"
awk -v t="$st" -v e="$se" -v e1="$se1" -v x="$sx" -v x1="$sx1" '
function ratio(a, b) { return b > 0 ? sprintf("%.3f", a / b) : "n/a" }
BEGIN {
  printf "extraction / tar xzf            %s\n", ratio(e, t)
  printf "extraction / one CPU            %s\n", ratio(e, e1)
  printf "test mode / tar xzf             %s\n", ratio(x, t)
  printf "test mode / one CPU             %s\n", ratio(x, x1)
}'
