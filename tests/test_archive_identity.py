# test_archive_identity.py -- archives written now are byte for byte the archives kept as fixtures
"""Several chapters of a changing tree, written with fixed times, must give exactly the bytes
kept in tests/golden/chapters/: the block table may be built however it likes, but every block
it finds stored (across chapters, in data files, with -l and with each compare mode) must be
the one it found when the fixtures were written, and nothing else in the inventory may move.

The fixtures were written by the tools themselves; to write them again (only when the archive
format is meant to change) run
    VUQ_BIN_DIR=<bin> python3 tests/test_archive_identity.py --write-fixtures
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest.tools import noise  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
FIXTURES = os.path.join(HERE, "golden", "chapters")
MTIME = 1500000000


def put(root, rel, data, mtime=MTIME):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
    os.utime(p, (mtime, mtime))


def fix_dir_times(root):
    for d, dirs, _ in os.walk(root, topdown=False):
        os.utime(d, (MTIME, MTIME))


def run(name, args, cwd):
    p = subprocess.run([os.path.join(BIN, name)] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=600)
    if p.returncode != 0:
        raise AssertionError("%s %s failed (%d):\n%s\n%s" % (name, " ".join(args), p.returncode,
                                                            p.stdout.decode(errors="replace")[-3000:],
                                                            p.stderr.decode(errors="replace")[-3000:]))
    return p


A = noise(5000, 1)           # five blocks of 1024, shared by several files
ONLY0 = noise(3072, 2)       # stored by chapter 0 alone; its file is gone from chapter 1 on
C = noise(4000, 3) + b"text " * 300


# The runs of one archive: (tree change, vuqarchive arguments after the archive name).
def change0(t):
    put(t, "tree/a", A)
    put(t, "tree/a-copy", A)                   # the same blocks within one chapter
    put(t, "tree/only0", ONLY0)
    put(t, "tree/sub/c", C)
    put(t, "tree/sub/small", b"small file\n")
    put(t, "tree/empty", b"")


def change1(t):
    os.unlink(os.path.join(t, "tree/only0"))
    put(t, "tree/sub/c", C[:2048] + b"X" * 700 + C[2748:], MTIME + 10)   # one block changed


def change2(t):
    put(t, "tree/b", A[1024:] + A[:1024])      # a's blocks in another order
    put(t, "tree/big", noise(70000, 4))        # fills the first data file, begins the second


def change3(t):
    put(t, "tree/a", A, MTIME + 20)            # touched: same data, new time


def change4(t):
    put(t, "tree/sub/small", b"small file, longer now\n", MTIME + 30)


def change5(t):
    put(t, "tree/new/back", ONLY0 + A[:1024])  # chapter 0's blocks come back


def change6(t):
    put(t, "tree/later", noise(2500, 6))       # added to the last chapter


def t(n):
    return "-t200401%02d030405" % (n + 1)


RUNS = [
    (change0, ["-nfirst", t(0), "-R", "tree"]),
    (change1, ["-nsecond", t(1), "-cf", "-R", "tree"]),
    (change2, ["-nthird", t(2), "-cx", "-R", "tree"]),
    (change3, ["-nfourth", t(3), "-cc", "-R", "tree"]),
    (change4, ["-nfifth", t(4), "-cm", "-R", "tree"]),
    (change5, ["-nsixth", t(5), "-cf", "-R", "tree"]),
    (change6, ["-l", "-cf", "-R", "tree"]),
]

# name: vuqcreate options (the main file alone, or data files of 64 KiB)
ARCHIVES = {"plain": ["-b1024"], "split": ["-b1024", "-f65536"]}


def archive_files(work, name):
    main = os.path.join(work, name + ".vuq")
    files = [main]
    n = 1
    while os.path.exists(vf.datafile_name(main, n)):
        files.append(vf.datafile_name(main, n))
        n += 1
    return files


def write_archive(work, name, header):
    """Runs every chapter of the scenario into archive `name` in `work`; `header` is the empty
    archive to start from (its creation time fixed), or None to create one."""
    arc = os.path.join(work, name + ".vuq")
    if header is None:
        run("vuqcreate", [arc] + ARCHIVES[name], work)
    else:
        shutil.copyfile(header, arc)
    for change, args in RUNS:
        change(work)
        fix_dir_times(os.path.join(work, "tree"))
        run("vuqarchive", [arc] + args, work)
    return archive_files(work, name)


def comparable(path):
    """The bytes of an archive file with what no test can fix masked: the change time of every
    file entry record (the system sets it), its access time (reading sets it) and the record's
    header check over them. Every file entry section is masked, also the one that -l leaves
    behind unused; data files are taken as they are."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if not path.endswith(".vuq"):
        return bytes(data)
    at = data.find(b"VUQF")
    while at >= 0:
        if at % 4 == 0:
            chunk = vf.parse_chunk_header(data, at)
            pos, end = at + vf.CHUNK_HEADER_SIZE, at + vf.CHUNK_HEADER_SIZE + chunk.size
            while pos + vf.FILE_ENTRY_FIXED_SIZE <= end:  # the size may hold padding
                e = vf.parse_file_entry(data, pos, end)
                for name, width in (("hea16CRC", 2), ("ctime", 4), ("atime", 4)):
                    o = pos + vf.FileEntry.field_offset(name)[0]
                    data[o:o + width] = bytes(width)
                pos += e.size_stored
        at = data.find(b"VUQF", at + 1)
    return bytes(data)


def write_fixtures():
    os.makedirs(FIXTURES, exist_ok=True)
    for name in ARCHIVES:
        work = tempfile.mkdtemp(prefix="vuq-ident-")
        try:
            empty = os.path.join(work, "empty.vuq")
            run("vuqcreate", [empty] + ARCHIVES[name], work)
            shutil.copyfile(empty, os.path.join(FIXTURES, name + "-empty.vuq"))
            for f in write_archive(work, name, empty):
                shutil.copyfile(f, os.path.join(FIXTURES, os.path.basename(f)))
        finally:
            shutil.rmtree(work)


class ArchivesStayByteForByte(unittest.TestCase):
    def setUp(self):
        if not os.access(os.path.join(BIN, "vuqarchive"), os.X_OK):
            self.skipTest("tools not built in %s" % BIN)
        self.work = tempfile.mkdtemp(prefix="vuq-ident-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_each_archive_equals_its_fixture(self):
        for name in ARCHIVES:
            with self.subTest(archive=name):
                work = os.path.join(self.work, name)
                os.makedirs(work)
                made = write_archive(work, name, os.path.join(FIXTURES, name + "-empty.vuq"))
                kept = sorted(f for f in os.listdir(FIXTURES)
                              if f.startswith(name + ".vuq"))
                self.assertEqual([os.path.basename(f) for f in made], kept)
                for f in made:
                    self.assertTrue(comparable(f) == comparable(os.path.join(FIXTURES, os.path.basename(f))),
                                    "%s differs from its fixture" % f)

    def test_block_of_a_deleted_file_is_found_chapters_later(self):
        # The file holding ONLY0 leaves the tree in chapter 1; the file that brings its data
        # back in chapter 5 must point at chapter 0's stored bytes and store nothing new.
        work = os.path.join(self.work, "split")
        os.makedirs(work)
        made = write_archive(work, "split", os.path.join(FIXTURES, "split-empty.vuq"))
        arc = vf.read_archive(made[0])
        c0, c5 = arc.chapters[0], arc.chapters[5]
        stored0 = {(b.dataFileNo, b.fileStartData) for b in c0.entry("tree/only0").data_blocks}
        back = c5.entry("tree/new/back").data_blocks
        self.assertEqual(len(stored0), 3)
        self.assertEqual({(b.dataFileNo, b.fileStartData) for b in back[:3]}, stored0)
        self.assertTrue(all(b.blockInfo & 0x08 for b in back))


if __name__ == "__main__":
    if "--write-fixtures" in sys.argv:
        write_fixtures()
    else:
        unittest.main()
