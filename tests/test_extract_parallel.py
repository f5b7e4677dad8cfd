#!/usr/bin/env python3
"""vuqextract unpacks on every CPU it may use: what it prints and restores must not depend on
how many that is.

One archive of three chapters, with data files, user extended attributes, damaged blocks in
several files (in the main file and in data files) and a data file that is gone, is restored and
tested pinned to one CPU (the plain road) and on every CPU, in the same directory with the same
files in it beforehand: standard output and standard error byte for byte (without the clock
lines), the exit status, and the restored trees (bytes, times, read-only bit, xattrs, the
re-import script) must be the same.
"""

import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest import skips  # noqa: E402
from vuqtest.tools import compare_trees, make_tree, noise, on_cpus, F  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
CPUS = sorted(os.sched_getaffinity(0))
BLOCK = 4096


def limits(cpus, fsize):
    pin = on_cpus(cpus)

    def apply():
        pin()
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    return apply


def clockless(text):
    return "\n".join(l for l in text.splitlines()
                     if "startup at" not in l and "finished at" not in l and not l.startswith("Needed "))


def layout(version):
    files = {
        "big": F(noise(BLOCK * 40 + 123, 1)),
        "twice": F(noise(BLOCK * 3, 2) * 2),
        "exact": F(noise(BLOCK, 3), xattrs={"user.color": b"blue"}),
        "empty": F(b""),
        "ro": F(noise(777, 4), readonly=True),
        "text": F(b"words " * 3000),
        "sub": {"s%03d" % i: F(b"small file %d\n" % i, xattrs={"user.n": b"%d" % i} if i % 9 == 0 else None)
                for i in range(120)},
        "deep": {"a": {"b": {"c": F(noise(BLOCK * 5, 5))}}},
        # More blocks than the threads hold at once, in files of many sizes: the order of the
        # results and of each file's MD5 must hold across the whole window, again and again.
        "many": {"m%02d" % i: F(noise(BLOCK * (2 + i % 9) + i * 37, 100 + i)) for i in range(40)},
        "huge": {"h%d" % i: F(noise(BLOCK * 150 + i, 200 + i)) for i in range(3)},
    }
    if version >= 1:
        files["big"] = F(noise(BLOCK * 40 + 123, 1)[: BLOCK * 20] + noise(BLOCK * 21, 6))
        files["new"] = F(noise(BLOCK * 7 + 1, 7))
        files["sub"]["s007"] = F(b"changed\n")
    if version >= 2:
        files["text"] = F(b"other words " * 2000)
    return files


class SameRestoreOnOneAndAllCpus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if len(CPUS) < 2:
            raise unittest.SkipTest("needs at least two CPUs")
        cls.dir = tempfile.mkdtemp(prefix="vuq_xparallel_")
        cls.started = int(time.time())
        tree = os.path.join(cls.dir, "tree")
        tool = lambda name, *args: subprocess.run([os.path.join(BIN, name), *args], cwd=cls.dir, env=ENV,
                                                  stdin=subprocess.DEVNULL, capture_output=True)
        p = tool("vuqcreate", "a.vuq", "-b4k", "-f96k")
        assert p.returncode == 0, p.stderr
        for version, args in ((0, ["-nfirst", "-t20240301120000"]), (1, ["-nsecond", "-t20240302120000", "-cf"]),
                              (2, ["-nthird", "-t20240303120000", "-cm"])):
            shutil.rmtree(tree, ignore_errors=True)
            try:
                make_tree(tree, layout(version))
            except OSError as e:
                raise unittest.SkipTest("no user extended attributes here: %s" % e)
            p = tool("vuqarchive", "a.vuq", *args, "-R", "tree")
            assert p.returncode == 0, p.stdout + p.stderr
        # The last tree once more, in an archive without data files: every block is unpacked
        # ahead, none waits for its data file to be opened first.
        p = tool("vuqcreate", "b.vuq", "-b4k")
        assert p.returncode == 0, p.stderr
        p = tool("vuqarchive", "b.vuq", "-nonly", "-t20240304120000", "-R", "tree")
        assert p.returncode == 0, p.stdout + p.stderr
        cls.damage()

    @classmethod
    def damage(cls):
        """A byte of several blocks changed: at the start of the packed data (zlib refuses it), in
        its middle (zlib or the CRC-32 finds it), in blocks of the main file and of data files;
        and the last data file removed."""
        main = os.path.join(cls.dir, "a.vuq")
        arc = vf.read_archive(main, strict=False)
        try:
            blocks = {}
            for ch in arc.chapters:
                for e in ch.files:
                    for b in e.data_blocks:
                        blocks.setdefault(b.key(), b)
            datafiles = sorted(n for n in arc.datafiles if n > 0)
        finally:
            arc.close()
        assert len(datafiles) >= 3, datafiles
        picked = [b for i, (k, b) in enumerate(sorted(blocks.items())) if i % 23 == 5 and b.lenZip > 8]
        assert len({b.dataFileNo for b in picked}) >= 3, picked
        for i, b in enumerate(picked):
            path = main if b.dataFileNo == 0 else vf.datafile_name(main, b.dataFileNo)
            at = b.fileStartData + (0 if i % 2 == 0 else b.lenZip // 2)
            with open(path, "r+b") as f:
                f.seek(at)
                byte = f.read(1)
                f.seek(at)
                f.write(bytes([byte[0] ^ 0x5A]))
        os.unlink(vf.datafile_name(main, datafiles[-1]))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_times(self, diff):
        m = re.fullmatch(r".*: mtime (\d+), restored (\d+)", diff)
        return m is not None and min(int(m.group(1)), int(m.group(2))) >= self.started - 2

    def restore(self, cpus, args, before, env=None, archive="a.vuq", fsize=None):
        """Runs vuqextract on `cpus` in a fresh directory holding `before` ({name: F}); returns its
        status, its outputs without the clock lines, and where the directory was kept."""
        run = os.path.join(self.dir, "run")
        shutil.rmtree(run, ignore_errors=True)
        make_tree(run, before)
        p = subprocess.run([os.path.join(BIN, "vuqextract"), "../" + archive, *args], cwd=run, env=env or ENV,
                           stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=limits(cpus, fsize), timeout=600)
        self.assertNotIn(b"Sanitizer", p.stderr)
        kept = os.path.join(self.dir, "kept%d" % len(cpus))
        shutil.rmtree(kept, ignore_errors=True)
        os.rename(run, kept)
        return p.returncode, clockless(p.stdout.decode("utf-8", "replace")), p.stderr.decode("utf-8", "replace"), kept

    def test_every_way_of_restoring(self):
        existing = {"Chap0000": {"tree": {"exact": F(b"old bytes", mtime=1000), "text": F(b"words " * 3000),
                                          "sub": {"s003": F(b"other\n")}}}}
        plain = {"tree": {"exact": F(b"old bytes", mtime=1000), "sub": {"s003": F(b"other\n")}}}
        cases = [
            (["-t", "-a", "-R", "*"], {}),
            (["-c-1", "-R", "*"], {}),
            (["-c0", "*"], {}),
            (["-a", "-R", "*"], {}),
            (["-a", "-em", "*"], {}),
            (["-a", "-oa", "-R", "*"], existing),
            (["-a", "-on", "*"], existing),
            (["-a", "-om", "*"], existing),
            (["-c-1", "*"], plain),             # asked, refused at the end of input
            (["-c1", "tree/sub/*", "tree/big"], {}),
            (["-c2", "-X", "-R", "tree/deep"], {}),
            # Writes that fail in the middle of the large files ("File too large"), the rest
            # restored.
            (["-c0", "*"], {}, None, "b.vuq", 200000),
        ]
        shim = os.environ.get("VUQ_KILLSHIM")
        if shim and os.path.exists(shim):
            # The main thread slowed at every write: the threads run as far ahead as they may.
            slow = dict(ENV, LD_PRELOAD=shim, VUQ_SLOW_WRITES="300")
            if os.environ.get("VUQ_SANITIZE") == "1":
                slow["ASAN_OPTIONS"] = (slow.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
            cases += [(["-c0", "-R", "*"], {}, slow, "b.vuq"), (["-t", "-c0", "*"], {}, slow, "b.vuq"),
                      (["-a", "-oa", "*"], existing, slow)]
        else:
            skips.have("the kill shim", False, "%s: the runs with a slow writer" % self.id())
        for args, before, *how in cases:
            with self.subTest(args=args, how=how[1:]):
                one = self.restore(CPUS[:1], args, before, *how)
                every = self.restore(CPUS, args, before, *how)
                self.assertEqual(one[0], every[0], "exit status")
                self.assertEqual(one[1], every[1], "standard output")
                self.assertEqual(one[2], every[2], "standard error")
                # What the archive gives no time for (a damaged file that is kept, a directory
                # made on the way, the re-import script) has the time it was written at: the
                # only thing allowed to differ between the two runs.
                diffs = [d for d in compare_trees(one[3], every[3]) if not self.run_times(d)]
                self.assertEqual(diffs, [])
        # The fixture does what it is for: damaged blocks and a missing data file were met.
        status, out, err, _ = self.restore(CPUS, ["-t", "-a", "*"], {})
        self.assertIn("failed (using", err)
        self.assertIn("its blocks are missing", err)
        self.assertIn("file is corrupted", out)
        self.assertIn("tested file", out)
        self.assertNotEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
