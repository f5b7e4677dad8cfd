#!/bin/sh
# extract_bench.sh -- how fast vuqextract restores (and tests) the last chapter of an archive,
# against the floor of the same work and against tar xzf of the same tree
#
# Usage: sh bench/extract_bench.sh [TREE]
#   TREE defaults to the archive benchmark's tree: a fresh copy of /usr/include and
#   /usr/share/doc (topped up from /usr/lib when that is less than 200 MB). The archive and the
#   tarball are read once before the runs, so the figures compare work, not the disk.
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

echo
echo "== results ($mb MB, $nfiles files)"
awk -v f="$floor" -v ft="$floort" -v t="$targz" -v e="$ext" -v x="$test" 'BEGIN {
  printf "extraction / floor              %.3f  (target <= 1.10)\n", e / f
  printf "extraction / tar xzf            %.3f\n", e / t
  printf "test mode / floor without write %.3f\n", x / ft
}'
