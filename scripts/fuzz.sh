#!/bin/sh
# fuzz.sh -- build the libFuzzer targets with clang in build/fuzz and run each for a bounded time; fails on any crash
#
#   sh scripts/fuzz.sh          every target for 60 seconds (they run side by side: about a minute)
#   sh scripts/fuzz.sh 600      a longer run, ten minutes per target
#
# Each target starts from its seeds and regression inputs in tests/fuzz/corpus/<target>/ (every
# one of them must pass) and keeps what it learns in build/fuzz/corpus/<target>/. A crash, a
# sanitizer report, a hang of one input (60 s of wall time, so that an input slowed down by a
# busy machine is not taken for a hang) or a run-away allocation fails the run; the input is
# left in build/fuzz/artifacts/ and the report in build/fuzz/<target>.log. To keep a crash as a
# regression input, copy it to tests/fuzz/corpus/<target>/regress-<what>.
set -eu
cd "$(dirname "$0")/.."
secs=${1:-60}
case "$secs" in
  ''|*[!0-9]*) echo "usage: sh scripts/fuzz.sh [seconds per target]" >&2; exit 2 ;;
esac
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVUQ_FUZZ=ON -DVUQ_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target vuq_fuzz >/dev/null
mkdir -p build/fuzz/artifacts
# The harness catches the engine's deliberate exits and releases each input's memory itself, so
# leak reports would only show what an exit skipped.
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=0
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS UBSAN_OPTIONS

pids=""
for src in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  target=${name#fuzz_}
  mkdir -p "build/fuzz/corpus/$target" "tests/fuzz/corpus/$target"
  build/fuzz/bin/"$name" -max_total_time="$secs" -timeout=60 -rss_limit_mb=2048 -close_fd_mask=3 \
    -detect_leaks=0 -print_final_stats=1 -dict=tests/fuzz/vuq.dict -artifact_prefix="build/fuzz/artifacts/$name-" \
    "build/fuzz/corpus/$target" "tests/fuzz/corpus/$target" >"build/fuzz/$name.log" 2>&1 &
  pids="$pids $!:$name"
done

failed=0
passed=0
for entry in $pids; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build/fuzz/$name.log")
    echo "fuzz: $name: no crash in ${secs}s (${runs:-?} inputs)"
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "fuzz: $name FAILED, report in build/fuzz/$name.log:" >&2
    grep -E "ERROR|SUMMARY|runtime error|Test unit written|==[0-9]+==" "build/fuzz/$name.log" | head -20 >&2
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
