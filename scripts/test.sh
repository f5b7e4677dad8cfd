#!/bin/sh
# test.sh -- build and run every test, plainly and under ASan + UBSan, the archive tool's tests
# also under ThreadSanitizer; list what was skipped
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
jobs=$(nproc)
# Every skipped Python test (or part of one) appends a line to skipped.txt in its build
# directory; the lists are printed at the end, so that a skip is never silent.
skips() {
  for b in release asan tsan; do
    if [ -s "build/$b/skipped.txt" ]; then
      echo "skipped in the $b build:"
      sort "build/$b/skipped.txt" | sed 's/^/  /'
    fi
  done
}
trap skips EXIT
rm -f build/release/skipped.txt build/asan/skipped.txt build/tsan/skipped.txt
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVUQ_TESTS=ON >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs" </dev/null
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVUQ_SANITIZE=ON -DVUQ_TESTS=ON >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" </dev/null
# The archive tool packs on worker threads: its tests run once more under ThreadSanitizer.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUQ_TSAN=ON -DVUQ_TESTS=ON >/dev/null
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R 'archive|roundtrip|Packer|Ahead|extract_parallel' </dev/null
sh scripts/fuzz.sh
