#!/bin/sh
# smallfiles_bench.sh -- vuqarchive on many tiny files: a first run and an unchanged -cf run,
# against tar cf - | gzip -5 of the same tree and a bare stat walk of it, with the peak memory
# of both runs
#
# Usage: sh bench/smallfiles_bench.sh [FILES [DIRS]]
#   makes FILES files (300000) of a few bytes each, spread over DIRS directories (9000), in a
#   temporary directory; every run reads the tree from the page cache. Runs alternate (tar | gzip,
#   the stat walk `find TREE -printf '%s %T@\n'`, first run, -cf run) for VUQ_ROUNDS rounds (3)
#   and the medians are compared, since others share the machine. The -cf run is the second
#   chapter of an archive whose first chapter the round's first run wrote.
# A benchmark to run by hand, not a test: it prints its figures and exits 0.
set -eu
cd "$(dirname "$0")/.."
. bench/common.sh
bench_build archive vuqcreate vuqarchive

files=${1:-300000}
dirs=${2:-9000}
rounds=${VUQ_ROUNDS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench_small_tree "$work/tree" "$files" "$dirs"
echo "tree: $files files of a few bytes in $dirs directories (+90 above them), $(nproc) CPUs"
echo "load at the start: $(cut -d" " -f1-3 /proc/loadavg)"
cd "$work"
find tree -type f -exec cat {} + >/dev/null

measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>&1 </dev/null || {
    echo "failed: $*"; tail -5 "$work/out"; exit 1; }
  cat "$work/time"
}

: >"$work/targz" ; : >"$work/walk" ; : >"$work/first" ; : >"$work/second"
r=0
while [ $r -lt "$rounds" ]; do
  r=$((r + 1))
  measure sh -c "tar cf - tree | gzip -5 >/dev/null" >>"$work/targz"
  measure sh -c "find tree -printf '%s %T@\n' >/dev/null" >>"$work/walk"
  rm -f "$work"/s.vuq*
  "$bin/vuqcreate" "$work/s.vuq" </dev/null >/dev/null
  measure "$bin/vuqarchive" "$work/s.vuq" -nfirst -R tree >>"$work/first"
  measure "$bin/vuqarchive" "$work/s.vuq" -nsecond -cf -R tree >>"$work/second"
done
median() { sort -n -k"$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END { print v[int((NR + 1) / 2)] }'; }
t=$(median "$work/targz" 1) w=$(median "$work/walk" 1) a=$(median "$work/first" 1) s=$(median "$work/second" 1)
akb=$(median "$work/first" 2) skb=$(median "$work/second" 2)
echo "tar cf - | gzip -5: ${t}s; stat walk: ${w}s; first run: ${a}s (peak $akb KiB); unchanged -cf run: ${s}s (peak $skb KiB) (medians of $rounds)"
echo "load at the end: $(cut -d" " -f1-3 /proc/loadavg)"
awk -v t="$t" -v w="$w" -v a="$a" -v s="$s" -v akb="$akb" -v skb="$skb" 'BEGIN {
  printf "first run / tar | gzip -5       %.2f  (target <= 1.5)\n", a / t
  printf "-cf run / tar | gzip -5         %.2f  (target <= 0.5)\n", s / t
  printf "-cf run / stat walk             %.2f  (target <= 1.5)\n", s / w
  printf "peak of the first run           %.1f MiB  (target <= 80)\n", akb / 1024
  printf "peak of the -cf run             %.1f MiB  (target <= 120)\n", skb / 1024
}'
