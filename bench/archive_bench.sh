#!/bin/sh
# archive_bench.sh -- how fast vuqarchive archives a tree of real files, against the floor of the
# same work, tar | gzip -5, tar | pigz -5, itself on one CPU and its own second run; and how much
# memory it needs
#
# Usage: sh bench/archive_bench.sh [TREE]
#   TREE defaults to a fresh copy of /usr/include and /usr/share/doc (topped up from /usr/lib
#   when that is less than 200 MB). Every run reads the tree from the page cache (it is read
#   once before), so the figures compare work, not the disk.
# A benchmark to run by hand, not a test: it prints its figures and exits 0.
set -eu
cd "$(dirname "$0")/.."
. bench/common.sh
bench_build archive vuqcreate vuqarchive

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -ge 1 ]; then
  tree=$(cd "$1" && pwd)
else
  tree=$work/tree
  bench_default_tree "$tree"
fi
mb=$(du -sm "$tree" | cut -f1)
nfiles=$(find "$tree" -type f | wc -l)
echo "tree: $tree, $mb MB in $nfiles files"
echo "load at the start: $(cut -d" " -f1-3 /proc/loadavg)"
find "$tree" -type f -exec cat {} + >/dev/null   # into the page cache

# Seconds and peak resident kilobytes of a command (GNU time).
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>&1 </dev/null || {
    echo "failed: $*"; tail -5 "$work/out"; exit 1; }
  cat "$work/time"
}

set -- $(measure "$build/archive_floor" "$tree")
floor=$1
echo "floor (read, CRC-32 + compress2 -5 per 61440 bytes, MD5 per file): ${floor}s"

set -- $(measure sh -c "tar cf - -C '$tree' . | gzip -5 >/dev/null")
targz=$1
echo "tar cf - | gzip -5: ${targz}s"

command -v pigz >/dev/null 2>&1 || apt-get install -y pigz >/dev/null 2>&1 ||
  { apt-get update >/dev/null 2>&1 && apt-get install -y pigz >/dev/null 2>&1; } || true
cpus=$(nproc)
cpu0=$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')

# The first run with every CPU, the same run on one CPU and tar | pigz -5, alternating, so that
# the load of others on the machine falls on all three alike; medians of $rounds rounds.
rounds=${VUQ_ROUNDS:-3}
cd "$(dirname "$tree")"
name=$(basename "$tree")
: >"$work/all" ; : >"$work/one" ; : >"$work/pigz"
r=0
while [ $r -lt $rounds ]; do
  r=$((r + 1))
  rm -f "$work"/b.vuq*
  "$bin/vuqcreate" "$work/b.vuq" </dev/null >/dev/null
  measure "$bin/vuqarchive" "$work/b.vuq" -nfirst -R "$name" >>"$work/all"
  blocks=$(grep -o "^Added [0-9]* new blocks" "$work/out" | grep -o "[0-9]*")
  rm -f "$work"/o.vuq*
  "$bin/vuqcreate" "$work/o.vuq" </dev/null >/dev/null
  measure taskset -c "$cpu0" "$bin/vuqarchive" "$work/o.vuq" -nfirst -R "$name" >>"$work/one"
  if command -v pigz >/dev/null 2>&1; then
    measure sh -c "tar cf - '$name' | pigz -5 >/dev/null" >>"$work/pigz"
  fi
done
median() { sort -n -k"$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }
first=$(median "$work/all" 1) firstkb=$(sort -n -k2 "$work/all" | tail -1 | cut -d' ' -f2)
one=$(median "$work/one" 1) pigzs=$(median "$work/pigz" 1)
echo "vuqarchive, first run on $cpus CPUs: ${first}s (median of $rounds), peak ${firstkb} KiB, $blocks new blocks"
echo "vuqarchive, first run on one CPU: ${one}s; tar cf - | pigz -5: ${pigzs}s"
set -- $(measure "$bin/vuqarchive" "$work/b.vuq" -nsecond -cf -R "$name")
second=$1 secondkb=$2
echo "vuqarchive, second run with -cf: ${second}s, peak ${secondkb} KiB"
archive=$(du -sm "$work/b.vuq" | cut -f1)

# Memory against the number of blocks: the same kind of run on half of the tree.
half=$work/half
mkdir -p "$half"
i=0
for d in "$tree"/*/; do
  i=$((i + 1))
  [ $((i % 2)) -eq 1 ] && cp -a "$d" "$half/"
done
"$bin/vuqcreate" "$work/h.vuq" </dev/null >/dev/null
cd "$work"
set -- $(measure "$bin/vuqarchive" "$work/h.vuq" -nhalf -R half)
halfkb=$2
halfblocks=$(grep -o "^Added [0-9]* new blocks" "$work/out" | grep -o "[0-9]*")

echo
echo "load at the end: $(cut -d" " -f1-3 /proc/loadavg)"
echo "== results ($mb MB, $nfiles files, archive $archive MB, $cpus CPUs)"
awk -v f="$floor" -v t="$targz" -v a="$first" -v s="$second" -v m="$firstkb" \
    -v hb="$halfblocks" -v hm="$halfkb" -v b="$blocks" -v o="$one" -v p="$pigzs" -v c="$cpus" 'BEGIN {
  printf "first run / floor          %.3f  (the floor works on one CPU)\n", a / f
  printf "first run / tar | gzip -5  %.3f  (target < 1)\n", a / t
  printf "first run, %d CPUs / 1 CPU  %.3f\n", c, a / o
  if (p > 0)
    printf "first run / tar | pigz -5  %.3f  (target <= 1.0)\n", a / p
  printf "second run -cf / first run %.3f  (target <= 0.15)\n", s / a
  printf "peak memory, first run     %.1f MiB  (target < 64)\n", m / 1024
  if (b > hb && hb > 0)
    printf "memory per block           %.0f bytes  (%d blocks: %.1f MiB, %d blocks: %.1f MiB)\n",
           (m - hm) * 1024 / (b - hb), hb, hm / 1024, b, m / 1024
}'
