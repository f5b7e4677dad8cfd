#!/bin/sh
# demo.sh -- build the four tools (nothing else) and run them on a sample
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build/tools -DCMAKE_BUILD_TYPE=Release -DVUQ_TESTS=OFF >/dev/null
cmake --build build/tools -j "$(nproc)"
bin=$PWD/build/tools/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== vuqcreate"
# the archive name always comes first; options follow it
"$bin/vuqcreate" "$work/demo.vuq" -b32k -l9 -m"demo archive" </dev/null
echo "== the archive's bytes"
od -A d -t x1z "$work/demo.vuq"
echo "== a sample tree: nested directories, a duplicate file, an empty file, an xattr"
tree=$work/sample
for d in 1 2 3 4; do
  for s in a b c d e; do
    mkdir -p "$tree/dir$d/sub$s"
    for f in $(seq 1 15); do
      seq "$d$f" 7 $((f * 400)) > "$tree/dir$d/sub$s/file$f.txt"
    done
  done
done
mkdir -p "$tree/empty dir"
: > "$tree/empty file"
head -c 300000 /dev/urandom > "$tree/random.bin"
cp "$tree/random.bin" "$tree/dir1/copy of random.bin"
setfattr -n user.comment -v "kept as extra data" "$tree/dir1/suba/file1.txt" 2>/dev/null || true
echo "$(find "$tree" -type f | wc -l) files in $(find "$tree" -type d | wc -l) directories"
echo "== vuqarchive: first run, a new chapter with everything (-R keeps empty directories)"
(cd "$work" && "$bin/vuqarchive" demo.vuq -n"first run" -R sample </dev/null) > "$work/run1.txt" ||
  { cat "$work/run1.txt"; exit 1; }
tail -n 8 "$work/run1.txt"
echo "== vuqarchive: second run with -cf: unchanged files are taken over, nothing is packed again"
(cd "$work" && "$bin/vuqarchive" demo.vuq -n"second run" -cf -R sample </dev/null) > "$work/run2.txt" ||
  { cat "$work/run2.txt"; exit 1; }
tail -n 8 "$work/run2.txt"
echo "== vuqlist: the chapters"
"$bin/vuqlist" "$work/demo.vuq" </dev/null
echo "== vuqlist: the files of the last chapter with their MD5 sums"
"$bin/vuqlist" "$work/demo.vuq" -c-0 -lh </dev/null
echo "== vuqextract: the last chapter into a new directory, compared with the original"
mkdir "$work/restored"
(cd "$work" && "$bin/vuqextract" demo.vuq -c- -R -prestored '*' </dev/null) > "$work/extract.txt"
tail -n 2 "$work/extract.txt"
diff -r "$tree" "$work/restored/sample"
echo "restored tree equals the original (diff -r)"
echo "== vuqextract -t: every chapter tested, nothing written"
(cd "$work" && "$bin/vuqextract" demo.vuq -a -t '*' </dev/null) > "$work/test.txt"
grep "^Testing chapter" "$work/test.txt"
tail -n 1 "$work/test.txt"
echo "== the tools are in $bin"
