# common.sh -- the build and the trees that the benchmarks share (sourced from the top of the
# tree, after `set -eu`; sets top, build and bin)

top=$PWD

# bench_build NAME TARGET...: builds the targets and vuq_full (Release, no tests) into
# build/bench-NAME, showing the end of the log and exiting when that fails, and compiles
# bench/NAME_floor.cpp against vuq_full into $build/NAME_floor.
bench_build() {
  bench_name=$1
  shift
  build=$top/build/bench-$bench_name
  mkdir -p "$build"
  { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVUQ_TESTS=OFF &&
    cmake --build "$build" -j 6 --target "$@" vuq_full; } >"$build/build.log" 2>&1 || {
    tail -20 "$build/build.log"; exit 1; }
  bin=$build/bin
  c++ -std=c++20 -O2 -I"$top" "bench/${bench_name}_floor.cpp" "$build/libvuq_full.a" -lz \
    -o "$build/${bench_name}_floor"
}

# bench_default_tree DIR: a fresh copy of /usr/include and /usr/share/doc in DIR, topped up from
# /usr/lib when that is less than 200 MB.
bench_default_tree() {
  mkdir -p "$1"
  cp -a /usr/include "$1/include"
  cp -a /usr/share/doc "$1/doc"
  if [ "$(du -sm "$1" | cut -f1)" -lt 200 ]; then
    mkdir -p "$1/lib"
    for f in /usr/lib/x86_64-linux-gnu/*.so* /usr/lib/x86_64-linux-gnu/*.a; do
      [ -f "$f" ] && [ ! -L "$f" ] && cp "$f" "$1/lib/"
      [ "$(du -sm "$1" | cut -f1)" -ge 220 ] && break
    done
  fi
  return 0
}

# bench_small_tree DIR FILES DIRS: FILES files of a few bytes ("file N\n") spread over DIRS
# directories, which lie below 90 others, in DIR.
bench_small_tree() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, files, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(dirs):
    os.makedirs(os.path.join(root, "d%02d" % (d % 90), "s%04d" % d))
for i in range(files):
    d = i % dirs
    with open(os.path.join(root, "d%02d" % (d % 90), "s%04d" % d, "f%06d" % i), "w") as f:
        f.write("file %d\n" % i)
PY
}
