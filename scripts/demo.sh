#!/bin/sh
# demo.sh -- build the tools and run them on a sample
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
bin=$PWD/build/release/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== vuqcreate"
# the archive name always comes first; options follow it
"$bin/vuqcreate" "$work/demo.vuq" -b32k -l9 -m"demo archive" </dev/null
echo "== the archive's bytes"
od -A d -t x1z "$work/demo.vuq"
