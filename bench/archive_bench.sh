#!/bin/sh
# archive_bench.sh -- how fast vuqarchive archives a tree of real files, against the floor of the
# same work, tar | gzip -5 and its own second run; and how much memory it needs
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

"$bin/vuqcreate" "$work/b.vuq" </dev/null >/dev/null
cd "$(dirname "$tree")"
name=$(basename "$tree")
set -- $(measure "$bin/vuqarchive" "$work/b.vuq" -nfirst -R "$name")
first=$1 firstkb=$2
blocks=$(grep -o "^Added [0-9]* new blocks" "$work/out" | grep -o "[0-9]*")
echo "vuqarchive, first run: ${first}s, peak ${firstkb} KiB, $blocks new blocks"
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
echo "== results ($mb MB, $nfiles files, archive $archive MB)"
awk -v f="$floor" -v t="$targz" -v a="$first" -v s="$second" -v m="$firstkb" \
    -v hb="$halfblocks" -v hm="$halfkb" -v b="$blocks" 'BEGIN {
  printf "first run / floor          %.3f  (target <= 1.05)\n", a / f
  printf "first run / tar | gzip -5  %.3f  (target < 1)\n", a / t
  printf "second run -cf / first run %.3f  (target <= 0.15)\n", s / a
  printf "peak memory, first run     %.1f MiB  (target < 64)\n", m / 1024
  if (b > hb && hb > 0)
    printf "memory per block           %.0f bytes  (%d blocks: %.1f MiB, %d blocks: %.1f MiB)\n",
           (m - hm) * 1024 / (b - hb), hb, hm / 1024, b, m / 1024
}'
