#!/bin/sh
# test.sh -- build and run every test, plainly and under ASan + UBSan
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVUQ_TESTS=ON >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs" </dev/null
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVUQ_SANITIZE=ON -DVUQ_TESTS=ON >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" </dev/null
sh scripts/fuzz.sh
