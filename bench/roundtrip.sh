#!/bin/sh
# roundtrip.sh -- a real tree archived over five chapters (every compare mode), each chapter
# extracted and compared with the tree as it was when that chapter was written
#
# Usage: sh bench/roundtrip.sh [TREE]
#   TREE defaults to a fresh copy of /usr/include and /usr/share/doc (at least 10,000 files).
#   A given TREE is copied too: the script changes its copy, never the tree itself.
#   VUQ_BIN_DIR=<dir> uses tools built there instead of building build/bench-roundtrip.
#   VUQ_KEEP=1 keeps the work directory (archive, extracted chapters) for a look afterwards.
#
# Chapter 0 archives the copy. Then four times: a slice of the copy is changed (files edited
# at the end, edited in place with the modification time put back, edited in a middle block,
# deleted, added (new, duplicate, empty, in a new directory), touched, given, changed or
# stripped of user.* extended attributes, made read-only or writable again, a directory
# deleted), the state of every file and directory is noted, and the copy is archived into a
# new chapter with -cx, -cc, -cm and -cf in turn. Every chapter is then extracted (-a) and
# compared with the state noted for it: contents, size, modification time, read-only and
# user.* extended attributes of each file, and the times and attributes of each directory;
# the archive is read by the tests' independent reader (tests/vuqtest/format.py) as well.
# It prints "nothing differs" and exits 0, or the differences and exits 1; a tool that fails
# is shown with its command line and output (exit 2).
set -eu
cd "$(dirname "$0")/.."
top=$PWD
if [ -n "${VUQ_BIN_DIR:-}" ]; then
  bin=$VUQ_BIN_DIR
else
  build=$top/build/bench-roundtrip
  mkdir -p "$build"
  { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVUQ_TESTS=OFF &&
    cmake --build "$build" -j 8 --target vuqcreate vuqarchive vuqlist vuqextract; } \
    >"$build/build.log" 2>&1 || { tail -20 "$build/build.log"; exit 2; }
  bin=$build/bin
fi

work=$(mktemp -d /tmp/vuq-roundtrip.XXXXXX)
if [ "${VUQ_KEEP:-0}" = 1 ]; then
  echo "work directory (kept): $work"
else
  trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
fi
mkdir "$work/tree"
if [ $# -ge 1 ]; then
  cp -a "$1/." "$work/tree/"
else
  cp -a /usr/include "$work/tree/include"
  cp -a /usr/share/doc "$work/tree/doc"
fi

cat >"$work/roundtrip.py" <<'EOF'
import hashlib, os, random, shutil, stat, subprocess, sys, time

bin_dir, work, top = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(top, "tests"))
from vuqtest import format as fmt  # noqa: E402  (the tests' independent reader of the format)
tree = os.path.join(work, "tree")
arc = os.path.join(work, "rt.vuq")
BLOCK = 61440


def xattrs_work(path):
    try:
        os.setxattr(path, "user.vuq.probe", b"1")
        os.removexattr(path, "user.vuq.probe")
        return True
    except OSError:
        return False


XATTRS = xattrs_work(tree)


class ToolFailed(Exception):
    pass


def run(tool, *args):
    """Runs a tool in the work directory without a terminal; returns (seconds, stdout)."""
    argv = [os.path.join(bin_dir, tool)] + list(args)
    t0 = time.monotonic()
    p = subprocess.run(argv, cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                       env=dict(os.environ, TZ="UTC"), timeout=3600)
    secs = time.monotonic() - t0
    if p.returncode != 0:
        raise ToolFailed("%s\nexit status %d\n--- stdout (end):\n%s\n--- stderr (end):\n%s" % (
            " ".join(argv), p.returncode, p.stdout[-3000:].decode(errors="replace"),
            p.stderr[-3000:].decode(errors="replace")))
    return secs, p.stdout.decode(errors="replace")


def state(root):
    """{relative path: description} of every file and directory the archive tool takes
    (symbolic links and special files are left out, as the tool leaves them out)."""
    out = {}

    def note(path, rel):
        st = os.lstat(path)
        xa = {}
        for k in (os.listxattr(path, follow_symlinks=False) if XATTRS else []):
            if k.startswith("user."):
                xa[k] = os.getxattr(path, k, follow_symlinks=False).hex()
        x = " ".join("%s=%s" % kv for kv in sorted(xa.items()))
        if stat.S_ISDIR(st.st_mode):
            out[rel] = "dir mtime=%d xattrs[%s]" % (int(st.st_mtime), x)
            return True
        if stat.S_ISREG(st.st_mode):
            h = hashlib.md5()
            with open(path, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
            out[rel] = "file size=%d md5=%s mtime=%d readonly=%d xattrs[%s]" % (
                st.st_size, h.hexdigest(), int(st.st_mtime), 0 if st.st_mode & stat.S_IWUSR else 1, x)
        return False

    note(root, ".")
    for dirpath, dirnames, filenames in os.walk(root):
        for n in sorted(dirnames + filenames):
            p = os.path.join(dirpath, n)
            note(p, os.path.relpath(p, root))
    return out


def differences(want, got):
    diffs = []
    for p in sorted(set(want) | set(got)):
        if p not in got:
            diffs.append("  %s: missing (%s)" % (p, want[p]))
        elif p not in want:
            diffs.append("  %s: not in the tree (%s)" % (p, got[p]))
        elif want[p] != got[p]:
            diffs.append("  %s:\n    was      %s\n    restored %s" % (p, want[p], got[p]))
    return diffs


def files_and_dirs():
    files, dirs = [], []
    for dirpath, dirnames, filenames in os.walk(tree):
        for n in dirnames:
            p = os.path.join(dirpath, n)
            if not os.path.islink(p):
                dirs.append(p)
        for n in filenames:
            p = os.path.join(dirpath, n)
            if stat.S_ISREG(os.lstat(p).st_mode):
                files.append(p)
    return sorted(files), sorted(dirs)


def change_slice(rnd):
    """Changes about 4% of the files in ways each compare mode must see (and one, touch or
    xattrs alone, where the data stay the same). Returns the counts done."""
    rng = random.Random(1000 + rnd)
    files, dirs = files_and_dirs()
    n = max(3, len(files) // 250)
    pool = files[:]
    rng.shuffle(pool)

    def changeable(p):
        # Every change is picked from what still exists when it is made (a directory deleted
        # below takes its files with it) and from what this user may change: a file made
        # read-only in an earlier round, or one in a read-only directory, is left alone.
        return (os.path.isfile(p) and not os.path.islink(p) and os.access(p, os.R_OK | os.W_OK)
                and os.access(os.path.dirname(p), os.W_OK | os.X_OK))

    def live_dirs():
        # The tree itself too: a flat tree has no directory below it.
        return [tree] + [d for d in dirs if os.path.isdir(d) and not os.path.islink(d)]

    def take(k, cond=lambda p: True):
        got = []
        while pool and len(got) < k:
            for i in range(len(pool)):
                if changeable(pool[i]) and cond(pool[i]):
                    got.append(pool.pop(i))
                    break
            else:
                break
        return got

    done = {}
    for p in take(n):                                   # grow at the end
        with open(p, "ab") as f:
            f.write(b"\nchanged in round %d\n" % rnd)
    done["appended"] = n
    same = take(n, lambda p: os.path.getsize(p) > 0)    # same size, old mtime put back:
    for p in same:                                      # only the change time tells -cf
        st = os.lstat(p)
        with open(p, "r+b") as f:
            pos = rng.randrange(st.st_size)
            f.seek(pos)
            b = f.read(1)
            f.seek(pos)
            f.write(bytes([b[0] ^ 0x5A]))
        os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
    done["edited in place, mtime kept"] = len(same)
    big = take(max(2, n // 4), lambda p: os.path.getsize(p) > 2 * BLOCK + 100)
    for p in big:                                       # one byte in the second block
        with open(p, "r+b") as f:
            f.seek(BLOCK + 99)
            b = f.read(1)
            f.seek(BLOCK + 99)
            f.write(bytes([b[0] ^ 0xA5]))
    done["edited in a middle block"] = len(big)
    gone = take(n)
    for p in gone:
        os.unlink(p)
    done["deleted"] = len(gone)
    victims = [d for d in live_dirs()[1:] if 0 < len(os.listdir(d)) <= 6
               and os.access(os.path.dirname(d), os.W_OK | os.X_OK) and os.access(d, os.W_OK | os.X_OK)
               and all(os.path.isfile(os.path.join(d, x)) for x in os.listdir(d))]
    if victims:
        d = rng.choice(victims)
        shutil.rmtree(d)
        done["directories deleted"] = 1
    touched = take(n)
    for p in touched:                                   # new mtime, same data
        t = int(os.lstat(p).st_mtime) + 3600 * rnd + 17
        os.utime(p, (t, t))
    done["touched"] = len(touched)
    if XATTRS:
        withx = [p for p in files if changeable(p) and any(k.startswith("user.") for k in os.listxattr(p))]
        for i, p in enumerate(withx[: n // 2]):         # change or strip earlier xattrs
            if i % 2:
                for k in os.listxattr(p):
                    if k.startswith("user."):
                        os.removexattr(p, k)
            else:
                os.setxattr(p, "user.vuq.round", b"changed in round %d" % rnd)
        xa = take(n)
        for i, p in enumerate(xa):
            os.setxattr(p, "user.vuq.round", b"%d" % rnd)
            if i % 3 == 0:
                os.setxattr(p, "user.vuq.binary", bytes(range(256)) * (1 + i % 4))
        d = rng.choice([d for d in live_dirs() if os.access(d, os.W_OK)])
        os.setxattr(d, "user.vuq.dir", b"round %d" % rnd)
        done["xattrs set, changed or removed"] = len(xa) + min(len(withx), n // 2) + 1
    ro = [p for p in files if os.path.isfile(p) and not os.path.islink(p) and not os.lstat(p).st_mode & stat.S_IWUSR
          and os.stat(p).st_uid == os.getuid()]
    for p in ro[: len(ro) // 2]:                        # writable again
        os.chmod(p, stat.S_IMODE(os.lstat(p).st_mode) | stat.S_IWUSR)
    newro = take(n)
    for p in newro:
        os.chmod(p, stat.S_IMODE(os.lstat(p).st_mode) & ~0o222)
    done["read-only toggled"] = len(newro) + len(ro) // 2

    added = 0
    base = os.path.join(tree, "added-%d" % rnd)
    os.makedirs(os.path.join(base, "nested", "deeper"))
    os.makedirs(os.path.join(base, "empty dir"))
    writable = [d for d in live_dirs() if os.access(d, os.W_OK | os.X_OK)]
    for i in range(n):
        where = os.path.join(base, "nested") if i % 2 else rng.choice(writable)
        p = os.path.join(where, "new-%d-%d.txt" % (rnd, i))
        with open(p, "wb") as f:
            if i % 3 == 0:                              # several blocks, not packable
                f.write(rng.randbytes(BLOCK * 2 + rng.randrange(BLOCK)))
            else:
                f.write(("line %d of a file added in round %d\n" % (i, rnd)).encode() * (1 + i * 37))
        added += 1
    for i, src in enumerate(take(max(2, n // 4))):      # duplicates: stored once
        shutil.copy2(src, os.path.join(base, "nested", "deeper", "copy-%d-%s" % (i, os.path.basename(src))))
        added += 1
    open(os.path.join(base, "empty file"), "wb").close()
    added += 1
    done["added"] = added
    return done


def chapter_stats(out):
    read = new = "?"
    for line in out.splitlines():
        if line.startswith("Added ") and " new blocks" in line:
            new = line.split()[1]
        if line.startswith("Needed ") and " read " in line:
            read = line.split(" read ")[1].split()[0]
    return new, read


def main():
    nfiles = sum(1 for v in state(tree).values() if v.startswith("file"))
    print("tree: %d files" % nfiles)
    run("vuqcreate", arc)
    states = []
    rows = []
    modes = [None, "-cx", "-cc", "-cm", "-cf"]
    if not XATTRS:
        print("no user.* extended attributes on %s: the rounds change none" % work)
    for rnd, mode in enumerate(modes):
        if rnd:
            # No wait for the next second: a file changed in the second its chapter was
            # written is the tool's to notice (-cf compares its content), not the script's.
            done = change_slice(rnd)
            print("round %d (%s): %s" % (rnd, mode, ", ".join("%s %d" % kv for kv in done.items())))
        states.append(state(tree))
        args = [arc, "-nround %d" % rnd, "-R"] + ([mode] if mode else []) + ["tree"]
        secs, out = run("vuqarchive", *args)
        new, read = chapter_stats(out)
        rows.append((rnd, mode or "first", secs, read, new))
    outdir = os.path.join(work, "out")
    os.mkdir(outdir)
    xsecs, _ = run("vuqextract", arc, "-a", "-R", "-p" + outdir, "*")
    tsecs, _ = run("vuqextract", arc, "-t", "-a", "*")

    print()
    print("chapter  mode   archive s  bytes read   new blocks   differences")
    total = 0
    report = []
    for (rnd, mode, secs, read, new), want in zip(rows, states):
        got = state(os.path.join(outdir, "Chap%04d" % rnd, "tree"))
        diffs = differences(want, got)
        total += len(diffs)
        print("%7d  %-5s  %9.2f  %10s  %11s   %d" % (rnd, mode, secs, read, new, len(diffs)))
        if diffs:
            report.append("chapter %d (%s), %d differences:" % (rnd, mode, len(diffs)))
            report.extend(diffs[:40])
            if len(diffs) > 40:
                report.append("  ... and %d more" % (len(diffs) - 40))
    print("extraction of all chapters: %.2f s; test of all chapters (-t): %.2f s" % (xsecs, tsecs))
    # The archive itself, read by an independent reader: every record, block CRC-32 and MD5.
    t0 = time.monotonic()
    try:
        with fmt.read_archive(arc, strict=False) as a:
            problems = ["  %s" % p for p in a.problems]
    except fmt.FormatError as e:
        problems = ["  %s" % e]
    print("independent reader: %d problems (%.1f s)" % (len(problems), time.monotonic() - t0))
    if problems:
        total += len(problems)
        report.append("the independent reader found %d problems:" % len(problems))
        report.extend(problems[:40])
    print("archive: %d bytes" % os.path.getsize(arc))
    print()
    if total:
        print("\n".join(report))
        return 1
    print("nothing differs")
    return 0


try:
    sys.exit(main())
except ToolFailed as e:
    print("a tool failed:\n%s" % e)
    sys.exit(2)
EOF
python3 "$work/roundtrip.py" "$bin" "$work" "$top"
