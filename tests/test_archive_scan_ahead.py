#!/usr/bin/env python3
"""A recursive scan on several CPUs reads directory listings on threads ahead of it: what it adds,
in which order, and every message it prints must be those of the scan on one CPU.

Each case runs the same run on the same tree pinned to one CPU (no thread is started) and on
every CPU, and compares the result code, standard output, standard error and every byte of the
archive; the names archived are checked against a walk of the tree made here.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest.skips import skip_unless  # noqa: E402
from vuqtest.tools import archive_files, on_cpus, write  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
CPUS = sorted(os.sched_getaffinity(0))
STAMP = "-t20240301120000"
# A path this long cannot be stored: its directory joins the list as failed and is not entered.
LONG = "/".join(c * 250 for c in "pqrst")


def clocked(line):
    """Lines that tell the time or how long something took: they differ from run to run."""
    return ("startup at" in line or "finished at" in line or line.startswith("Needed ")
            or ": count " in line and ", average " in line)


def unclocked(out):
    """Output lines without those, and without the time at the start of a traced line."""
    return [re.sub(r"^\d+\.\d+: ", "", l) for l in out.splitlines() if not clocked(l)]


class ScanOnOneAndAllCpus(unittest.TestCase):
    def setUp(self):
        skip_unless("two CPUs", len(CPUS) >= 2, "the scan reads ahead only with a second CPU", ci=False)
        self.dir = tempfile.mkdtemp(prefix="vuq_scan_ahead_")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        # Run as nobody when root, so that an unreadable directory is one.
        self.unprivileged = os.geteuid() == 0
        if self.unprivileged:
            os.chmod(self.dir, 0o777)
        self.make_tree()

    def make_tree(self):
        """Siblings and nesting enough to fill the threads' window several times over, empty
        directories, a directory no one may read, links to directories and files (never
        followed), FIFOs, and a directory whose path is too long to be stored."""
        t = os.path.join(self.dir, "t")
        for a in range(12):
            for b in range(a % 4 * 5):
                d = os.path.join(t, "a%02d" % a, "b%02d" % b)
                for c in range(b % 3):
                    os.makedirs(os.path.join(d, "c%d" % c, "deep", "er"))
                    write(os.path.join(d, "c%d" % c, "deep", "er", "f"), b"deep %d %d %d\n" % (a, b, c))
                os.makedirs(d, exist_ok=True)
                write(os.path.join(d, "f.txt"), b"file %d %d\n" % (a, b))
            os.makedirs(os.path.join(t, "a%02d" % a), exist_ok=True)
            write(os.path.join(t, "a%02d" % a, "top"), b"top %d\n" % a)
        os.makedirs(os.path.join(t, "a03", "locked", "inside"))
        write(os.path.join(t, "a03", "locked", "inside", "x"), b"hidden\n")
        os.symlink("../a01", os.path.join(t, "a02", "to_dir"))
        os.symlink("top", os.path.join(t, "a02", "to_file"))
        os.mkfifo(os.path.join(t, "a05", "b03", "fifo"))
        os.makedirs(os.path.join(t, "a06", LONG, "below"))
        write(os.path.join(t, "a06", LONG, "below", "y"), b"never stored\n")
        now = time.time()
        for root, dirs, names in os.walk(self.dir, topdown=False):
            for n in names + dirs:
                os.utime(os.path.join(root, n), (now + 3600, now - 3600), follow_symlinks=False)
            if self.unprivileged:
                os.chmod(root, 0o777)
        os.chmod(os.path.join(t, "a03", "locked"), 0)
        self.addCleanup(os.chmod, os.path.join(t, "a03", "locked"), 0o755)

    def expected_names(self):
        """What a scan of t archives, in its order: each directory before its contents, the
        names of a directory in byte order; links, FIFOs, the unreadable directory (it fails)
        and everything at or below the too long path left out."""
        names = ["t"]

        def walk(rel):
            for n in sorted(os.listdir(os.path.join(self.dir, rel).encode())):
                path = rel + "/" + n.decode()
                full = os.path.join(self.dir, path)
                if os.path.islink(full) or len(path) > 1023:
                    continue
                if path.endswith("/locked"):
                    continue
                if os.path.isdir(full):
                    names.append(path)
                    walk(path)
                elif os.path.isfile(full):
                    names.append(path)
        walk("t")
        return names

    def run_on(self, cpus, args, nofile=None):
        """The run on the empty archive made once (its header holds the time it was made):
        (result code, stdout lines, stderr, the archive's bytes)."""
        for n in os.listdir(self.dir):
            if n.startswith("a.vuq"):
                os.unlink(os.path.join(self.dir, n))
        if not hasattr(self, "empty"):
            p = subprocess.run([os.path.join(BIN, "vuqcreate"), "a.vuq"], cwd=self.dir, env=ENV,
                               stdin=subprocess.DEVNULL, capture_output=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(os.path.join(self.dir, "a.vuq"), "rb") as f:
                self.empty = f.read()
        write(os.path.join(self.dir, "a.vuq"), self.empty)
        if self.unprivileged:
            os.chmod(os.path.join(self.dir, "a.vuq"), 0o666)
        argv = [os.path.join(BIN, "vuqarchive"), "a.vuq"] + args
        if self.unprivileged:
            argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
        p = subprocess.run(argv, cwd=self.dir, env=ENV, stdin=subprocess.DEVNULL, capture_output=True,
                           preexec_fn=on_cpus(cpus, nofile), timeout=600)
        o, e = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
        self.assertNotIn("Sanitizer", e)
        return p.returncode, unclocked(o), e, archive_files(self.dir)

    def assertSameOnOneAndAll(self, args, nofile=None):
        one = self.run_on(CPUS[:1], args, nofile)
        every = self.run_on(CPUS, args, nofile)
        self.assertEqual(one[0], every[0], "result codes")
        self.assertEqual(one[1], every[1], "standard output")
        self.assertEqual(one[2], every[2], "standard error")
        self.assertEqual(sorted(one[3]), sorted(every[3]))
        for n in one[3]:
            self.assertTrue(one[3][n] == every[3][n], "%s differs between one CPU and %d" % (n, len(CPUS)))
        return every

    def test_same_scan_and_archive_on_one_and_all_cpus(self):
        # -d2 prints a line for every directory scanned: the order of the listings shows too.
        for args in (["-nfirst", STAMP, "-R", "t"], ["-nfirst", STAMP, "-d2", "-R", "t"]):
            with self.subTest(args=args):
                code, out, err, _ = self.assertSameOnOneAndAll(args)
                self.assertEqual(code, 0xFF, out[-5:])  # the too long name fails the run
                self.assertIn("warning: skipping symbolic link 't/a02/to_dir'\n", err)
                self.assertIn("warning: skipping FIFO 't/a05/b03/fifo'\n", err)
                self.assertIn("cannot read directory 't/a03/locked': Permission denied", err)
                self.assertIn("name longer than 1023 bytes", err)
                arc = vf.read_archive(os.path.join(self.dir, "a.vuq"), strict=True)
                try:
                    got = [e.name.decode() for e in arc.chapter(0).files]
                finally:
                    arc.close()
                self.assertEqual(got, self.expected_names())

    def test_few_descriptors_give_the_messages_of_one_cpu(self):
        # The threads hold descriptors of their own: a listing that fails for want of one must
        # be made again alone, so that what is reported is what a scan on one CPU meets. -d1
        # keeps the rest of the run on one thread, so only the scan can differ. The lowest
        # limit leaves one descriptor beside the standard three, the highest is enough for the
        # whole run.
        # UBSan's checks open a pipe of their own, and with no descriptor left report a false
        # error in the threads' start; ThreadSanitizer and a plain build run the case.
        with open(os.path.join(BIN, "vuqarchive"), "rb") as f:
            ubsan = b"__ubsan_handle" in f.read()
        skip_unless("a build without UBSan", not ubsan, "UBSan needs descriptors of its own", ci=False)
        for nofile in (4, 5, 6, 8):
            with self.subTest(nofile=nofile):
                self.assertSameOnOneAndAll(["-nfirst", STAMP, "-d1", "-R", "t"], nofile)


if __name__ == "__main__":
    unittest.main()
