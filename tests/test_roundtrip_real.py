# test_roundtrip_real.py -- a few hundred real headers archived over five chapters (every
# compare mode), each chapter extracted and compared with the tree as it was then
#
# The small twin of bench/roundtrip.sh: real files (copied from /usr/include) rather than a
# made fixture, a slice of them changed before each new chapter in every way a user's tree
# changes (edits that keep the size and the modification time, edits in a middle block,
# deletions, additions, duplicates, touches, user.* xattrs, read-only), archived with -cx,
# -cc, -cm and -cf in turn into an archive with a small block size and data files.
import os
import random
import re
import shutil
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vuqtest import format as fmt, tools  # noqa: E402
from vuqtest.skips import skip_unless  # noqa: E402

BLOCK = 8192
SOURCE = "/usr/include"
MODES = [None, "-cx", "-cc", "-cm", "-cf"]


def real_files(limit=300, largest=6):
    """Relative paths of regular files below SOURCE: the first `limit` of a sorted walk
    (top-level headers, then the first directories) and the `largest` biggest ones, so
    that some files span many blocks."""
    found = []
    for dirpath, dirnames, filenames in os.walk(SOURCE):
        dirnames.sort()
        for n in sorted(filenames):
            p = os.path.join(dirpath, n)
            if stat.S_ISREG(os.lstat(p).st_mode) and os.access(p, os.R_OK):
                found.append((os.path.relpath(p, SOURCE), os.path.getsize(p)))
    picked = [rel for rel, _ in found[:limit]]
    picked += [rel for rel, _ in sorted(found[limit:], key=lambda x: -x[1])[:largest]]
    return picked


def copy_real_tree(dst, rels):
    for rel in rels:
        p = os.path.join(dst, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, rel), p)


def regular_files(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        out += [os.path.join(dirpath, n) for n in filenames]
    return sorted(out)


def change_slice(root, rnd, with_xattrs):
    """Changes about a twentieth of the files, each way on files of its own."""
    rng = random.Random(rnd)
    files = regular_files(root)
    dirs = sorted(d for d, _, _ in os.walk(root) if d != root)
    pool = [p for p in files if os.lstat(p).st_mode & stat.S_IWUSR]
    rng.shuffle(pool)
    n = max(3, len(files) // 60)

    def take(k, cond=lambda p: True):
        got = [p for p in pool if cond(p)][:k]
        for p in got:
            pool.remove(p)
        return got

    for p in take(n):                                   # grown at the end
        with open(p, "ab") as f:
            f.write(b"\nround %d\n" % rnd)
    for p in take(n, lambda p: os.path.getsize(p) > 0):  # same size, old times put back
        st = os.lstat(p)
        with open(p, "r+b") as f:
            pos = rng.randrange(st.st_size)
            f.seek(pos)
            b = f.read(1)[0]
            f.seek(pos)
            f.write(bytes([b ^ 0x5A]))
        os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
    for p in take(2, lambda p: os.path.getsize(p) > 3 * BLOCK):  # one byte in block 2
        with open(p, "r+b") as f:
            f.seek(BLOCK + 5)
            b = f.read(1)[0]
            f.seek(BLOCK + 5)
            f.write(bytes([b ^ 0xA5]))
    for p in take(n):
        os.unlink(p)
    for p in take(n):                                   # same data, new modification time
        t = int(os.lstat(p).st_mtime) + 3600 * rnd + 17
        os.utime(p, (t, t))
    if with_xattrs:
        earlier = [p for p in regular_files(root) if "user.vuq.round" in os.listxattr(p)]
        for i, p in enumerate(earlier[:4]):             # changed, or all of them removed
            if i % 2:
                for k in os.listxattr(p):
                    if k.startswith("user."):
                        os.removexattr(p, k)
            else:
                os.setxattr(p, "user.vuq.round", b"changed in round %d" % rnd)
        for i, p in enumerate(take(n)):
            os.setxattr(p, "user.vuq.round", b"%d" % rnd)
            if i % 2:
                os.setxattr(p, "user.vuq.binary", bytes(range(256)) * (i + 1))
        os.setxattr(rng.choice(dirs), "user.vuq.dir", b"round %d" % rnd)
    readonly = [p for p in regular_files(root) if not os.lstat(p).st_mode & stat.S_IWUSR]
    for p in readonly[:2]:                              # writable again
        os.chmod(p, stat.S_IMODE(os.lstat(p).st_mode) | stat.S_IWUSR)
    for p in take(n):
        os.chmod(p, stat.S_IMODE(os.lstat(p).st_mode) & ~0o222)
    base = os.path.join(root, "added-%d" % rnd)
    os.makedirs(os.path.join(base, "nested"))
    os.makedirs(os.path.join(base, "empty dir"))
    for i in range(n):
        where = os.path.join(base, "nested") if i % 2 else rng.choice(dirs)
        with open(os.path.join(where, "new-%d-%d.h" % (rnd, i)), "wb") as f:
            f.write(rng.randbytes(2 * BLOCK + 77) if i % 3 == 0 else b"/* added %d */\n" % i * (i + 1))
    for i, p in enumerate(take(2)):                      # duplicates of files kept elsewhere
        shutil.copy2(p, os.path.join(base, "copy-%d-%s" % (i, os.path.basename(p))))
    open(os.path.join(base, "empty.h"), "wb").close()


class RealTreeRoundTrip(unittest.TestCase):
    def test_every_chapter_of_every_compare_mode_comes_back_as_the_tree_was(self):
        skip_unless("a real source tree", os.path.isdir(SOURCE), "no %s on this machine" % SOURCE)
        rels = real_files()
        skip_unless("a real source tree", len(rels) >= 100, "only %d files below %s" % (len(rels), SOURCE))
        work = tools.temp_dir(self, "vuq-realtree")
        tree = os.path.join(work, "tree")
        copy_real_tree(tree, rels)
        with_xattrs = tools.xattrs_supported(tree)
        arc = os.path.join(work, "real.vuq")
        r = tools.run("vuqcreate", arc, "-b8k", "-f256k", cwd=work)
        self.assertEqual(r.status, 0, r)

        read_bytes = {}
        for rnd, mode in enumerate(MODES):
            if rnd:
                # No wait for the next second: a file changed again within the second of the
                # chapter before keeps its times, and -cf must see it by its content.
                change_slice(tree, rnd, with_xattrs)
            shutil.copytree(tree, os.path.join(work, "was", str(rnd)))  # data, times, mode, xattrs
            args = [arc, "-nround %d" % rnd, "-R"] + ([mode] if mode else []) + ["tree"]
            r = tools.run("vuqarchive", *args, cwd=work)
            self.assertEqual(r.status, 0, r)
            m = re.search(r"\bread (\d+) bytes", r.out)
            self.assertIsNotNone(m, r)
            read_bytes[mode] = int(m.group(1))
            # The chapter just written, read by the independent reader, holds the tree.
            with fmt.read_archive(arc) as a:
                diffs = tools.compare_archive_with_tree(a, rnd, tree, prefix=b"tree/")
            self.assertEqual(diffs, [], "chapter %d (%s) as stored" % (rnd, mode))

        out = os.path.join(work, "out")
        os.mkdir(out)
        r = tools.run("vuqextract", arc, "-a", "-R", "-p" + out, "*", cwd=work)
        self.assertEqual(r.status, 0, r)
        for rnd, mode in enumerate(MODES):
            with self.subTest(chapter=rnd, mode=mode):
                got = os.path.join(out, "Chap%04d" % rnd, "tree")
                tools.assert_same_tree(self, os.path.join(work, "was", str(rnd)), got)
        r = tools.run("vuqextract", arc, "-t", "-a", "*", cwd=work)
        self.assertEqual(r.status, 0, r)

        # -cf took over what did not change: it read only the changed files, far less
        # than the whole tree that the -cx run read.
        self.assertLess(read_bytes["-cf"] * 4, read_bytes["-cx"], read_bytes)

if __name__ == "__main__":
    unittest.main()
