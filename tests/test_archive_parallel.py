#!/usr/bin/env python3
"""vuqarchive packs on every CPU it may use: the archive must not depend on how many that is.

Each case runs the same runs on the same tree twice, once pinned to one CPU (the plain, single
threaded road) and once on every CPU, and compares every file of the two archives byte for
byte, then reads the archive back with the independent reader.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest import writer as vw  # noqa: E402
from vuqtest.skips import skip_unless  # noqa: E402
from vuqtest.tools import archive_files, noise as shared_noise, on_cpus, write  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
CPUS = sorted(os.sched_getaffinity(0))
STAMP = "-t20240301120000"


def noise(n, seed):
    return shared_noise(n, seed, salt=b"seed")


class SameArchiveOnOneAndAllCpus(unittest.TestCase):
    def setUp(self):
        if len(CPUS) < 2:
            self.skipTest("needs at least two CPUs")
        self.dir = tempfile.mkdtemp(prefix="vuq_parallel_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tree(self, block):
        """Repeats inside a file and across files, sizes around the block size, many tiny
        files, empty files and user extended attributes."""
        t = os.path.join(self.dir, "t")
        rep = noise(block, 1)
        files = {
            "t/repeats": rep * 5 + noise(block // 3, 2),   # one block's content five times
            "t/copy": rep * 2,                             # the same blocks again, in another file
            "t/exact": noise(block, 3),
            "t/onemore": noise(block + 1, 4),
            "t/zeros": bytes(block * 7 + 5),
            "t/big": noise(block * 9 // 2, 5) * 3,
            "t/empty": b"",
        }
        for i in range(300):
            files["t/small/%02d/f%03d" % (i % 7, i)] = (b"tiny %d\n" % (i % 40))
        for name, data in files.items():
            write(os.path.join(self.dir, name), data)
        for name, value in ((b"t/exact", b"blue"), (b"t/small/00/f000", b"x" * 2000)):
            try:
                os.setxattr(os.path.join(self.dir.encode(), name), b"user.color", value)
            except OSError as e:
                self.skipTest("no user extended attributes here: %s" % e)
        write(os.path.join(self.dir, "later.txt"), noise(3 * block + 17, 6))
        files["later.txt"] = noise(3 * block + 17, 6)
        self.settle()
        return files

    def settle(self):
        # Fixed times, the access time after the change time (relatime then leaves it): reading the tree for the first
        # run must not change what the second run stores.
        now = time.time()
        for root, dirs, names in os.walk(self.dir, topdown=False):
            for n in names + dirs:
                os.utime(os.path.join(root, n), (now + 3600, now - 3600), follow_symlinks=False)

    def runs(self, cpus, runs, start, nofile=None):
        """Restore the archive as it was at the start, do the runs on `cpus` (with at most
        `nofile` descriptors); returns the archive's files and the runs' outputs without their
        clock lines."""
        for n in os.listdir(self.dir):
            if n.startswith("a.vuq"):
                os.unlink(os.path.join(self.dir, n))
        for n, data in start.items():
            write(os.path.join(self.dir, n), data)
        outputs = []
        for args, expect in runs:
            p = subprocess.run([os.path.join(BIN, "vuqarchive"), "a.vuq"] + args, cwd=self.dir,
                               env=ENV, stdin=subprocess.DEVNULL, capture_output=True,
                               preexec_fn=on_cpus(cpus, nofile), timeout=600)
            o, e = p.stdout.decode(), p.stderr.decode()
            self.assertEqual(p.returncode, expect & 0xFF, o + e)
            self.assertNotIn("Sanitizer", e)
            lines = [l for l in o.splitlines() if "startup at" not in l and "finished at" not in l
                     and not l.startswith("Needed ") and not l.startswith("t/half (")]
            outputs.append((lines, e))
        return archive_files(self.dir), outputs

    def assertSameOnOneAndAll(self, runs, start, nofile=None):
        one, one_out = self.runs(CPUS[:1], runs, start, nofile)
        every, every_out = self.runs(CPUS, runs, start, nofile)
        self.assertEqual(sorted(one), sorted(every))
        for n in one:
            at = next((i for i, (x, y) in enumerate(zip(one[n], every[n])) if x != y), None)
            self.assertTrue(one[n] == every[n], "%s differs between one CPU and %d, at %s" % (n, len(CPUS), at))
        self.assertEqual(one_out, every_out)

    def created(self, *opts):
        p = subprocess.run([os.path.join(BIN, "vuqcreate"), "a.vuq"] + list(opts), cwd=self.dir,
                           env=ENV, stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return archive_files(self.dir)

    def assertReadsBack(self, files, chapter, names):
        arc = vf.read_archive(os.path.join(self.dir, "a.vuq"), strict=True)
        try:
            got = {e.name.decode(): e for e in arc.chapter(chapter).files if not e.is_dir}
            self.assertEqual(sorted(got), sorted(names))
            for n in names:
                self.assertEqual(arc.file_data(got[n]), files[n], n)
                self.assertEqual(got[n].md5, hashlib.md5(files[n]).digest(), n)
        finally:
            arc.close()

    def test_new_chapter_then_last_chapter(self):
        files = self.tree(61440)
        start = self.created()
        self.assertSameOnOneAndAll([(["-nfirst", STAMP, "-r", "t"], 0),
                                    (["-l", "-r", "t", "later.txt"], 0)], start)
        in_tree = [n for n in files if n.startswith("t/")]
        self.assertReadsBack(files, 0, in_tree + ["later.txt"])

    def test_data_file_rollover(self):
        files = self.tree(16384)
        start = self.created("-f64k", "-b16k")
        self.assertSameOnOneAndAll([(["-nfirst", STAMP, "-r", "t"], 0),
                                    (["-nsecond", STAMP, "-r", "t", "later.txt"], 0)], start)
        self.assertGreater(len([n for n in os.listdir(self.dir) if n.startswith("a.vuq_")]), 4)
        self.assertReadsBack(files, 1, [n for n in files if n.startswith("t/")] + ["later.txt"])

    def test_large_files_among_many_small_ones(self):
        # Files are read ahead by several readers at once, each taking whole files: large files
        # of hundreds of blocks (more than a reader holds in flight) lie between runs of small
        # ones, and large files share blocks with earlier ones, so that the block found stored
        # must be the one of the file before it in the list, whichever reader read which file.
        block = 1024
        shared = noise(block * 40, 20)
        files = {}
        for i in range(12):
            for j in range(40):
                files["t/%02d/s%02d" % (i, j)] = b"small %d %d\n" % (i, j % 9) * (1 + j % 5)
            big = noise(block * (90 + 37 * i) + i, 30 + i)
            files["t/%02d/zbig" % i] = big[:block * 7] + shared + big[block * 7:] if i % 3 else big
        for name, data in files.items():
            write(os.path.join(self.dir, name), data)
        self.settle()
        start = self.created("-b1k")
        self.assertSameOnOneAndAll([(["-nfirst", STAMP, "-r", "t"], 0)], start)
        self.assertReadsBack(files, 0, list(files))

    def test_file_failing_half_way(self):
        # Under a block size of 65535 a block that does not compress cannot be stored: the file
        # fails at its third block, after its first was written and its second found stored;
        # both are taken back out of the block table, and the files after it are archived.
        files = {"t/a": noise(30000, 1).hex().encode() * 5, "t/half": bytes(65535) * 2 +
                 noise(65535, 9) + bytes(100), "t/zeros": bytes(65535 * 3), "t/b": b"after\n"}
        for n, data in files.items():
            write(os.path.join(self.dir, n), data)
        self.settle()
        d = tempfile.mkdtemp(dir=self.dir)
        vw.ArchiveBuilder(main_name="a.vuq", block_size=65535).build().write(d)
        with open(os.path.join(d, "a.vuq"), "rb") as f:
            start = {"a.vuq": f.read()}
        shutil.rmtree(d)
        self.assertSameOnOneAndAll([(["-nfirst", STAMP, "-r", "t"], -1)], start)
        arc = vf.read_archive(os.path.join(self.dir, "a.vuq"), strict=True)
        try:
            names = sorted(e.name for e in arc.chapter(0).files)
            self.assertEqual(names, [b"t/a", b"t/b", b"t/zeros"])
        finally:
            arc.close()

    def test_cf_run_taking_files_over(self):
        # A -cf run reads the extended attributes of the files it takes over unread on threads
        # ahead of it. After the first chapter one file's attributes change (its change time
        # with them: read again), one file's data, and one file goes; the first chapter's time
        # lies after every file's times, so the rest is taken over unread. The second run is
        # made from the same first chapter on one CPU and on all.
        files = self.tree(61440)
        many = ["t/small/%02d/f%03d" % (i % 7, i) for i in range(1, 300, 3)]
        for i, n in enumerate(many):
            os.setxattr(os.path.join(self.dir, n), "user.n", b"%d" % i)
        for i in range(7):  # directories' attributes are read ahead too
            os.setxattr(os.path.join(self.dir, "t/small/%02d" % i), "user.dir", b"d%d" % i)
        self.settle()
        first, _ = self.runs(CPUS[:1], [(["-nfirst", "-t20991231000000", "-r", "t"], 0)], self.created())
        os.setxattr(os.path.join(self.dir, "t/exact"), "user.color", b"green")
        os.setxattr(os.path.join(self.dir, "t/small/04"), "user.dir", b"changed")
        with open(os.path.join(self.dir, "t/copy"), "ab") as f:
            f.write(b"more\n")
        os.unlink(os.path.join(self.dir, "t/big"))
        self.assertSameOnOneAndAll([(["-nsecond", "-t20991231000100", "-cf", "-r", "t"], 0)], first)
        arc = vf.read_archive(os.path.join(self.dir, "a.vuq"), strict=True)
        try:
            old = {e.name.decode(): e for e in arc.chapter(0).files if not e.is_dir}
            new = {e.name.decode(): e for e in arc.chapter(1).files if not e.is_dir}
            self.assertEqual(sorted(new), sorted(set(old) - {"t/big"}))
            payload = lambda e: [arc.extra_payload(e, i) for i in range(len(e.extras))]
            for n in many + ["t/small/00/f000"]:
                self.assertEqual(len(new[n].extras), 1, n)
                self.assertEqual(payload(new[n]), payload(old[n]), n)
            self.assertIn(b"blue", payload(old["t/exact"])[0])
            self.assertIn(b"green", payload(new["t/exact"])[0])
            self.assertEqual(payload(new["t/repeats"]), [])
            dirs = {e.name.decode(): e for e in arc.chapter(1).files if e.is_dir}
            for i in range(7):
                want = b"changed" if i == 4 else b"d%d" % i
                self.assertIn(want, payload(dirs["t/small/%02d" % i])[0], i)
            self.assertEqual(arc.file_data(new["t/copy"]), files["t/copy"] + b"more\n")
        finally:
            arc.close()

    def test_few_descriptors(self):
        # The readers and the attribute threads hold descriptors of their own: under a limit
        # that leaves a run on one CPU just enough, or a few more, a run on all CPUs must not
        # fail a file for want of one, nor say anything else. The limits go from barely enough
        # for a run on one CPU to enough for some threads.
        # UBSan's checks open a pipe of their own and, with no descriptor left, report a false
        # error when a thread starts; ThreadSanitizer and a plain build run the case.
        with open(os.path.join(BIN, "vuqarchive"), "rb") as f:
            ubsan = b"__ubsan_handle" in f.read()
        skip_unless("a build without UBSan", not ubsan, "UBSan needs descriptors of its own", ci=False)
        files = self.tree(4096)
        runs = [(["-nfirst", "-t20991231000000", "-r", "t"], 0),
                (["-nsecond", "-t20991231000100", "-cf", "-r", "t"], 0)]
        for nofile in (8, 12, 24, 32):
            with self.subTest(nofile=nofile):
                self.assertSameOnOneAndAll(runs, self.created("-b4k"), nofile)
                self.assertReadsBack(files, 1, [n for n in files if n.startswith("t/")])


if __name__ == "__main__":
    unittest.main()
