#!/bin/sh
# growth.sh -- what one more -cf run costs as an archive grows: to 100 chapters of a slowly
# changing real tree, and to 1000 chapters of a smaller tree of many small blocks: time, peak
# memory, bytes of block sections read; and the memory of one file entry
#
# Usage: sh bench/growth.sh [TREE]
#   TREE defaults to a fresh copy of /usr/include and /usr/share/doc; a given TREE is copied.
#   VUQ_BIN_DIR=<dir> uses tools built there instead of building build/bench-growth.
#   VUQ_CHAPTERS=<n> stops the real tree at n chapters instead of 100 (for a quick look).
#   VUQ_SMALL_CHAPTERS=<n> stops the small tree at n chapters instead of 1000.
#   VUQ_PARTS=real,small,entries chooses the parts to run (all three by default).
#
# Real tree: chapter 0 archives the copy; every later chapter follows a small change of it (a
# few files edited, touched, added and deleted) and is written with -cf. When the archive holds
# 1, 10 and 100 chapters, the next -cf run is measured five times, each on a fresh copy of the
# archive (median wall and CPU time, largest peak resident size from GNU time -v), then made for real.
#
# Small tree: 3000 files of 4 to 8 KiB in an archive of 1 KiB blocks (about six block records
# per file). Chapter 0 archives it, chapter 1 is a -cf run of the unchanged tree, and the
# archive is grown to 100 and 1000 chapters by copies of chapter 1 (renumbered and moved, every
# header check made anew): byte for byte what further -cf runs of the unchanged tree would write,
# without 1000 runs that each read every chapter before it. At 1, 100 and 1000 chapters the next
# -cf run is measured five times (the archive cut back after each), with the bytes of block
# sections it read and the time it spent reading them (its debug level 1 line).
#
# Last, trees of empty files (no block at all) give the memory of one file entry. A benchmark to
# run by hand, not a test: it prints its tables and exits 0. The machine it runs on may be
# shared: times are medians of five, and still noisy; CPU time (user + system) suffers less.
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
import os, random, re, shutil, statistics, struct, subprocess, sys, time

bin_dir, work, top, sizes = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
last = int(os.environ.get("VUQ_CHAPTERS", "100"))
sys.path.insert(0, os.path.join(top, "tests"))
from vuqtest import format as fmt  # noqa: E402

SIZE_BLOCK, SIZE_ENTRY, SIZE_EXTRA, SIZE_CHAPTER = map(int, sizes.split())
tree = os.path.join(work, "tree")
arc = os.path.join(work, "g.vuq")
probe_path = os.path.join(work, "m.vuq")
CHECKPOINTS = [k for k in (1, 10, 100) if k <= last]
small_last = int(os.environ.get("VUQ_SMALL_CHAPTERS", "1000"))
# 2: chapter 1 is made by the tool (the copies are made of it); it is not shown.
SMALL_CHECKPOINTS = [k for k in (1, 2, 100, 1000) if k <= small_last] + ([small_last] if small_last not in (1, 2, 100, 1000) and small_last > 2 else [])
PARTS = os.environ.get("VUQ_PARTS", "real,small,entries").split(",")


def run_checked(argv, cwd):
    """Runs argv; a failure ends the benchmark with the tool's last output."""
    p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s\n%s" % (p.returncode, " ".join(argv), p.stdout[-2000:].decode(errors="replace"),
                                              p.stderr[-2000:].decode(errors="replace")))
    return p


def timed_argv(argv):
    return ["/usr/bin/time", "-v", "-o", os.path.join(work, "time.txt")] + argv


def time_report():
    """(wall seconds, peak KiB, CPU seconds: user + system) of the last run under timed_argv."""
    secs = kib = None
    cpu = 0.0
    for line in open(os.path.join(work, "time.txt")):
        k, _, v = line.strip().rpartition(": ")
        if k.startswith("Elapsed (wall clock)"):
            parts = [float(x) for x in v.split(":")]
            secs = sum(x * 60 ** i for i, x in enumerate(reversed(parts)))
        elif k.startswith("Maximum resident set size"):
            kib = int(v)
        elif k in ("User time (seconds)", "System time (seconds)"):
            cpu += float(v)
    return secs, kib, cpu


def tool(name, *args, cwd=work, timed=False):
    """Runs a tool; with timed, under GNU time -v: returns (seconds, peak KiB)."""
    argv = [os.path.join(bin_dir, name)] + list(args)
    run_checked(timed_argv(argv) if timed else argv, cwd)
    if not timed:
        return None
    secs, kib, _ = time_report()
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


def measured(path, name, *extra):
    """One -cf run at debug level 1: (seconds, peak KiB, block section bytes, seconds reading them,
    CPU seconds: user + system)."""
    argv = [os.path.join(bin_dir, "vuqarchive"), path, "-n" + name, "-cf", "-d1", "-R", "tree"] + list(extra)
    p = run_checked(timed_argv(argv), os.path.dirname(path))
    secs, kib, cpu = time_report()
    m = re.search(rb"block sections: (\d+) bytes of \d+ chapter\(s\) read in ([0-9.]+) s", p.stdout)
    return secs, kib, int(m.group(1)) if m else -1, float(m.group(2)) if m else -1.0, cpu


def cf_run(path, name):
    return tool("vuqarchive", path, "-n" + name, "-cf", "-R", "tree", cwd=os.path.dirname(path), timed=True)


def print_rows(rows):
    print("chapters  -cf run s  vs 1 chapter  CPU s  vs 1 chapter  peak MiB  vs 1 chapter  block sections MB"
          "  reading them s  archive MB  block records held")
    base_t, base_m, base_c = rows[0][1], rows[0][2], rows[0][7]
    for k, secs, kib, size, records, sect, sect_s, cpu in rows:
        print("%8d  %9.2f  %11.2fx  %5.2f  %11.2fx  %8.1f  %11.2fx  %17.1f  %14.2f  %10.1f  %18d"
              % (k, secs, secs / base_t, cpu, cpu / base_c, kib / 1024, kib / base_m, sect / 1e6, sect_s,
                 size / 1e6, records))


def probe(path, name, repeat=5):
    """The next -cf run, measured `repeat` times on copies of the archive."""
    runs = []
    for _ in range(repeat):
        shutil.copyfile(path, probe_path)
        runs.append(measured(probe_path, name))
    os.unlink(probe_path)
    return (statistics.median(r[0] for r in runs), max(r[1] for r in runs), runs[0][2],
            statistics.median(r[3] for r in runs), statistics.median(r[4] for r in runs))


def real_tree():
    files = sum(len(n) for _, _, n in os.walk(tree))
    print("real tree: %d names, block record %d bytes, file entry %d bytes, extra header %d bytes, chapter %d bytes"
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
            secs, kib, sect, sect_s, cpu = probe(arc, "probe")
            cs = chapters(arc)
            rows.append((count, secs, kib, archive_bytes(arc), sum(c.noOfBlockHeader for c in cs), sect, sect_s, cpu))
            print("  %3d chapters: %.2f s, peak %d KiB  (%.0f s so far)" % (count, secs, kib, time.monotonic() - t0),
                  flush=True)
        if count >= last:
            break
        cf_run(arc, "g%03d" % count)
        count += 1
    print()
    print_rows(rows)


def small_tree():
    """3000 files of 4..8 KiB, half noise and half text, in 30 directories."""
    root = os.path.join(work, "small")
    rng = random.Random(7)
    for i in range(3000):
        d = os.path.join(root, "tree", "d%02d" % (i // 100))
        os.makedirs(d, exist_ok=True)
        n = rng.randrange(4096, 8192)
        data = rng.randbytes(n // 2) + (b"line %d of file %d\n" % (i, i)) * (n // 40)
        with open(os.path.join(d, "f%04d" % i), "wb") as f:
            f.write(data[:n])
    return root


def grow_by_copies(path, upto):
    """Appends copies of chapter 1 until the archive holds `upto` chapters."""
    with open(path, "r+b") as f:
        buf = f.read()
        head = fmt.parse_archive_chunk(buf, 0)
        cs, at = [], head.firstChapter
        for _ in range(head.noOfChapters):
            at = fmt.align4(at)
            c = fmt.parse_chapter_chunk(buf, at)
            cs.append((at, c))
            at += fmt.CHAPTER_CHUNK_SIZE + c.chapterSize
        start, tpl = cs[1]
        end = start + fmt.CHAPTER_CHUNK_SIZE + tpl.chapterSize
        body = bytearray(buf[start + fmt.CHAPTER_CHUNK_SIZE:end])
        # File entries carry their chapter number; the header check sees only which bytes are
        # zero, so one check per entry and zero pattern of the number serves every copy.
        fe_start = tpl.fileStartFileEntries + fmt.CHUNK_HEADER_SIZE
        chunk = fmt.parse_chunk_header(buf, tpl.fileStartFileEntries)
        entries, pos = [], fe_start
        while pos + fmt.FILE_ENTRY_FIXED_SIZE <= fe_start + chunk.size and len(entries) < tpl.noOfFiles:
            e = fmt.parse_file_entry(buf, pos, fe_start + chunk.size)
            entries.append((pos - start - fmt.CHAPTER_CHUNK_SIZE, e.size_stored))
            pos += e.size_stored
        no_at = fmt.FileEntry.field_offset("chapterNo")[0]
        checks = {}
        pos = fmt.align4(at)
        f.seek(pos)
        for k in range(len(cs), upto):
            pattern = (k & 0xFF != 0, k >> 8 != 0)
            if pattern not in checks:
                sums = []
                for off, size in entries:
                    rec = bytearray(body[off:off + size])
                    struct.pack_into("<H", rec, no_at, k)
                    sums.append(fmt.crc16(bytes(rec[2:])))
                checks[pattern] = sums
            for (off, _), crc in zip(entries, checks[pattern]):
                struct.pack_into("<H", body, off, crc)
                struct.pack_into("<H", body, off + no_at, k)
            delta = pos - start
            ch = fmt.parse_chapter_chunk(buf, start)
            ch.chapterNo = k
            ch.name = b"copy %04d" % k
            for field in ("fileStartBlockData", "fileStartBlockHeader", "fileStartFileEntries", "fileStartDataFiles"):
                if getattr(ch, field):
                    setattr(ch, field, getattr(ch, field) + delta)
            f.seek(pos)
            f.write(fmt.pack_chapter_chunk(ch))
            f.write(body)
            last_at = pos
            pos = fmt.align4(pos + fmt.CHAPTER_CHUNK_SIZE + len(body))
        size = f.seek(0, 2)
        grown = size - len(buf)
        head.noOfChapters = upto
        head.lastChapter = last_at
        head.archiveSize += grown
        f.seek(0)
        f.write(fmt.pack_archive_chunk(head))


def small_archive():
    root = small_tree()
    a = os.path.join(root, "s.vuq")
    tool("vuqcreate", a, "-b1024", cwd=root)
    tool("vuqarchive", a, "-ns000", "-R", "tree", cwd=root)
    names = sum(len(n) for _, _, n in os.walk(os.path.join(root, "tree")))
    rows = []
    t0 = time.monotonic()
    for k in SMALL_CHECKPOINTS:
        if k == 2:
            tool("vuqarchive", a, "-ns001", "-cf", "-R", "tree", cwd=root)
            continue
        if k > 2:
            grow_by_copies(a, k)
        size = os.path.getsize(a)
        with open(a, "rb") as f:
            header = f.read(fmt.ARCHIVE_CHUNK_SIZE)
        runs = []
        for _ in range(5):
            runs.append(measured(a, "probe"))
            with open(a, "r+b") as f:  # cut the measured chapter off again
                f.truncate(size)
                f.seek(0)
                f.write(header)
        cs = chapters(a)
        if True:
            rows.append((k, statistics.median(r[0] for r in runs), max(r[1] for r in runs), size,
                         sum(c.noOfBlockHeader for c in cs), runs[0][2], statistics.median(r[3] for r in runs),
                         statistics.median(r[4] for r in runs)))
            print("  %4d chapters: %.2f s, peak %d KiB  (%.0f s so far)"
                  % (k, rows[-1][1], rows[-1][2], time.monotonic() - t0), flush=True)
    c1 = chapters(a)[0]
    print()
    print("small tree: %d names, %d block records per chapter, block size 1024" % (names, c1.noOfBlockHeader))
    print_rows(rows)
    # The copies read back: every chapter chunk, and the last chapter whole.
    tool("vuqlist", a, "-ls", cwd=root)
    tool("vuqlist", a, "-c%d" % (SMALL_CHECKPOINTS[-1] - 1), cwd=root)
    if SMALL_CHECKPOINTS[-1] <= 20:  # and, for a short run, every record by the tests' own reader
        problems = fmt.read_archive(a, strict=False).problems
        print("independent reader: %s" % ("no problem" if not problems else problems[:5]))
    shutil.rmtree(root)


def file_entries():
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


def main():
    if "real" in PARTS:
        real_tree()
    if "small" in PARTS:
        print()
        small_archive()
    if "entries" in PARTS:
        file_entries()


main()
EOF
python3 "$work/growth.py" "$bin" "$work" "$top" "$sizes"
