#!/bin/sh
# growth.sh -- what one more -cf run costs as an archive of a slowly changing tree grows to 100
# chapters: time, peak memory, archive bytes; and the memory of one block record and one file entry
#
# Usage: sh bench/growth.sh [TREE]
#   TREE defaults to a fresh copy of /usr/include and /usr/share/doc; a given TREE is copied.
#   VUQ_BIN_DIR=<dir> uses tools built there instead of building build/bench-growth.
#   VUQ_CHAPTERS=<n> stops at n chapters instead of 100 (for a quick look).
#
# Chapter 0 archives the copy; every later chapter follows a small change of it (a few files
# edited, touched, added and deleted) and is written with -cf. When the archive holds 1, 2, 5,
# 10, 20, 50 and 100 chapters, the next -cf run is measured three times, each on a fresh copy
# of the archive (median time, largest peak resident size from GNU time -v), then made for real.
# Last, trees of empty files (no block at all) give the memory of one file entry, and the
# growth of the peak with the block records held gives the memory of one block record. A
# benchmark to run by hand, not a test: it prints its table and exits 0.
set -eu
cd "$(dirname "$0")/.."
top=$PWD
if [ -n "${VUQ_BIN_DIR:-}" ]; then
  bin=$VUQ_BIN_DIR
else
  build=$top/build/bench-growth
  mkdir -p "$build"
  { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVUQ_TESTS=OFF &&
    cmake --build "$build" -j 8 --target vuqcreate vuqarchive; } \
    >"$build/build.log" 2>&1 || { tail -20 "$build/build.log"; exit 1; }
  bin=$build/bin
fi
if ! /usr/bin/time -v true >/dev/null 2>&1; then
  apt-get install -y time >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y time >/dev/null; }
fi

work=$(mktemp -d /tmp/vuq-growth.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"
if [ $# -ge 1 ]; then
  cp -a "$1/." "$work/tree/"
else
  cp -a /usr/include "$work/tree/include"
  cp -a /usr/share/doc "$work/tree/doc"
fi

# The sizes of the records in memory, as this compiler lays them out.
cat >"$work/sizes.cpp" <<'EOF'
#include "engine/types.h"
#include <cstdio>
int main()
{
    std::printf("%zu %zu %zu %zu\n", sizeof(vuq_block_header), sizeof(vuq_file_entry),
                sizeof(vuq_extra_header), sizeof(vuq_chapter));
}
EOF
c++ -std=c++20 -I"$top" "$work/sizes.cpp" -o "$work/sizes"
sizes=$("$work/sizes")

cat >"$work/growth.py" <<'EOF'
import os, random, shutil, statistics, subprocess, sys, time

bin_dir, work, top, sizes = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
last = int(os.environ.get("VUQ_CHAPTERS", "100"))
sys.path.insert(0, os.path.join(top, "tests"))
from vuqtest import format as fmt  # noqa: E402

SIZE_BLOCK, SIZE_ENTRY, SIZE_EXTRA, SIZE_CHAPTER = map(int, sizes.split())
tree = os.path.join(work, "tree")
arc = os.path.join(work, "g.vuq")
probe = os.path.join(work, "m.vuq")
CHECKPOINTS = [k for k in (1, 2, 5, 10, 20, 50, 100) if k <= last]


def tool(name, *args, cwd=work, timed=False):
    """Runs a tool; with timed, under GNU time -v: returns (seconds, peak KiB)."""
    argv = [os.path.join(bin_dir, name)] + list(args)
    if timed:
        argv = ["/usr/bin/time", "-v", "-o", os.path.join(work, "time.txt")] + argv
    p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s\n%s" % (p.returncode, " ".join(argv), p.stdout[-2000:].decode(errors="replace"),
                                              p.stderr[-2000:].decode(errors="replace")))
    if not timed:
        return None
    secs = kib = None
    for line in open(os.path.join(work, "time.txt")):
        k, _, v = line.strip().rpartition(": ")
        if k.startswith("Elapsed (wall clock)"):
            parts = [float(x) for x in v.split(":")]
            secs = sum(x * 60 ** i for i, x in enumerate(reversed(parts)))
        elif k.startswith("Maximum resident set size"):
            kib = int(v)
    return secs, kib


def chapters(path):
    """The chapter chunks of an archive, walked by the independent reader's record codec."""
    out = []
    with open(path, "rb") as f:
        head = fmt.parse_archive_chunk(f.read(fmt.ARCHIVE_CHUNK_SIZE))
        pos = head.firstChapter
        for _ in range(head.noOfChapters):
            pos = fmt.align4(pos)
            f.seek(pos)
            c = fmt.parse_chapter_chunk(f.read(fmt.CHAPTER_CHUNK_SIZE))
            out.append(c)
            pos += fmt.CHAPTER_CHUNK_SIZE + c.chapterSize
    return out


def archive_bytes(path):
    total = os.path.getsize(path)
    n = 1
    while os.path.exists(fmt.datafile_name(path, n)):
        total += os.path.getsize(fmt.datafile_name(path, n))
        n += 1
    return total


def slow_change(step):
    """A day's worth of change: 10 files edited, 10 touched, 3 added, 3 deleted."""
    rng = random.Random(step)
    files = []
    for d, _, names in os.walk(tree):
        files += [os.path.join(d, n) for n in names if os.path.isfile(os.path.join(d, n))
                  and not os.path.islink(os.path.join(d, n))]
    files.sort()
    pick = rng.sample(files, 26)
    for p in pick[:10]:
        with open(p, "ab") as f:
            f.write(b"edit %d\n" % step)
    for p in pick[10:20]:
        t = int(os.lstat(p).st_mtime) + 60
        os.utime(p, (t, t))
    for p in pick[20:23]:
        os.unlink(p)
    os.makedirs(os.path.join(tree, "new"), exist_ok=True)
    for i in range(3):
        with open(os.path.join(tree, "new", "s%03d-%d" % (step, i)), "wb") as f:
            f.write(rng.randbytes(5000 + 40000 * i) if i == 2 else b"new file %d %d\n" % (step, i) * 200)
    time.sleep(1)  # the next run must see this change in whole seconds


def cf_run(path, name):
    return tool("vuqarchive", path, "-n" + name, "-cf", "-R", "tree", timed=True)


def main():
    files = sum(len(n) for _, _, n in os.walk(tree))
    print("tree: %d names, block record %d bytes, file entry %d bytes, extra header %d bytes, chapter %d bytes"
          % (files, SIZE_BLOCK, SIZE_ENTRY, SIZE_EXTRA, SIZE_CHAPTER))
    tool("vuqcreate", arc)
    t0 = time.monotonic()
    first = tool("vuqarchive", arc, "-ng000", "-R", "tree", timed=True)
    print("first run: %.2f s, peak %d KiB" % first)
    rows = []
    count = 1
    while True:
        slow_change(count)
        if count in CHECKPOINTS:
            runs = []
            for _ in range(3):
                shutil.copyfile(arc, probe)
                runs.append(cf_run(probe, "probe"))
            os.unlink(probe)
            cs = chapters(arc)
            records = sum(c.noOfBlockHeader for c in cs)
            rows.append((count, statistics.median(r[0] for r in runs), max(r[1] for r in runs),
                         archive_bytes(arc), records, cs[-1].noOfFiles))
            print("  %3d chapters: %.2f s, peak %d KiB  (%.0f s so far)"
                  % (count, rows[-1][1], rows[-1][2], time.monotonic() - t0), flush=True)
        if count >= last:
            break
        cf_run(arc, "g%03d" % count)
        count += 1

    print()
    print("chapters  -cf run s  vs 1 chapter  peak MiB  archive MB  block records held  files")
    base_t, base_m = rows[0][1], rows[0][2]
    for k, secs, kib, size, records, nfiles in rows:
        print("%8d  %9.2f  %11.2fx  %8.1f  %10.1f  %17d  %5d"
              % (k, secs, secs / base_t, kib / 1024, size / 1e6, records, nfiles))
    k1, k2 = rows[0], rows[-1]
    if k2[4] > k1[4]:
        print("peak growth per block record held: %.1f bytes (%d -> %d records)"
              % ((k2[2] - k1[2]) * 1024 / (k2[4] - k1[4]), k1[4], k2[4]))

    # File entries alone: trees of empty files need no block record.
    print()
    print("file entries (trees of empty files, names like 'tree/d00/f00000', 15 bytes):")
    peaks = {}
    for n in (1000, 41000):
        d = os.path.join(work, "e%d" % n)
        t = os.path.join(d, "tree")
        for i in range(n):
            sub = os.path.join(t, "d%02d" % (i // 1000))
            if i % 1000 == 0:
                os.makedirs(sub)
            open(os.path.join(sub, "f%05d" % i), "wb").close()
        a = os.path.join(d, "e.vuq")
        tool("vuqcreate", a, cwd=d)
        new = tool("vuqarchive", a, "-nfirst", "-R", "tree", cwd=d, timed=True)
        time.sleep(1)
        cf = tool("vuqarchive", a, "-nsecond", "-cf", "-R", "tree", cwd=d, timed=True)
        peaks[n] = (new[1], cf[1])
        shutil.rmtree(d)
    dn = 41000 - 1000
    for i, (what, per_file) in enumerate((("first run (-n)", 2), ("-cf run", 3))):
        per = (peaks[41000][i] - peaks[1000][i]) * 1024 / dn
        print("  %-15s %6.0f bytes per file = %d entries (scan list, new chapter%s): %.0f bytes per entry"
              % (what, per, per_file, ", previous chapter" if per_file == 3 else "", per / per_file))


main()
EOF
python3 "$work/growth.py" "$bin" "$work" "$top" "$sizes"
