# test_archive_safety.py -- vuqarchive under attack: full disks, a second run, 4 GiB
"""(Killed runs: test_kill_points.py.) A run that runs out of disk or would outgrow the archive's 32-bit positions must
leave every chapter that was complete before it readable and intact; two runs on one archive
must not both write it. Each case reads the archive back with the independent reader of
tests/vuqtest/format.py and compares the file data of the earlier chapters byte for byte.
"""

import fcntl
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest.skips import skip_unless  # noqa: E402
from vuqtest.tools import noise, status, write  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
SANITIZED = os.environ.get("VUQ_SANITIZE") == "1"


def snapshot(arc_path):
    """{chapter no: (name, {entry name: file data})} of a sound archive."""
    arc = vf.read_archive(arc_path, strict=False)
    try:
        bad = [p for p in arc.problems if p.kind != "tail"]
        assert not bad, bad
        return {ch.chapterNo: (ch.name, {e.name: (None if e.is_dir else arc.file_data(e)) for e in ch.files})
                for ch in arc.chapters}
    finally:
        arc.close()


class SafetyCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vuq_safety_")
        self.arc = os.path.join(self.dir, "a.vuq")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tool(self, name, args, **kw):
        return subprocess.run([os.path.join(BIN, name)] + list(args), cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=600, **kw)

    def base(self, *create_opts, files=12, size=100000):
        """An archive with one complete chapter of `files` incompressible files."""
        p = self.tool("vuqcreate", [self.arc] + list(create_opts))
        self.assertEqual(p.returncode, 0, p.stderr)
        for i in range(files):
            write(os.path.join(self.dir, "t", "f%02d.bin" % i), noise(size, i))
        p = self.tool("vuqarchive", ["a.vuq", "-nbase", "-r", "t"])
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        for i in range(files):  # what the next run adds
            write(os.path.join(self.dir, "t", "g%02d.bin" % i), noise(size, 100 + i))
        return snapshot(self.arc)

    def assertEarlierChaptersIntact(self, before, allow_new=True):
        """Every chapter complete before the run reads back as it was; a chapter the run made
        counts only when it is complete and sound."""
        after = snapshot(self.arc)
        for no, (name, files) in before.items():
            if no in after and after[no] == (name, files):
                continue
            # only the last chapter may have changed, and only into the complete new one (-l)
            self.assertTrue(allow_new and no == max(before), "chapter %d changed" % no)
            self.assertTrue(set(files) <= set(after[no][1]))
            for n, d in files.items():
                self.assertEqual(after[no][1][n], d, n)
        self.assertLessEqual(len(after) - len(before), 1 if allow_new else 0)
        for no in set(after) - set(before):
            self.assertEqual(len(after[no][1]), 24)  # a new chapter counts only complete
        return after


def limited(limit):
    """preexec_fn: writes past `limit` bytes of any file fail with EFBIG, like a full disk."""
    def set_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return set_limit


class FullDisk(SafetyCase):
    def grown_by_a_run(self):
        """How many bytes the next run adds to the main file: measured on a copy."""
        probe = os.path.join(self.dir, "probe")
        os.mkdir(probe)
        for n in os.listdir(self.dir):
            if n.startswith("a.vuq"):
                shutil.copy(os.path.join(self.dir, n), probe)
        p = subprocess.run([os.path.join(BIN, "vuqarchive"), "probe/a.vuq", "-nprobe", "-r", "t"],
                           cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, env=ENV)
        self.assertEqual(p.returncode, 0)
        grown = os.path.getsize(os.path.join(probe, "a.vuq")) - os.path.getsize(self.arc)
        shutil.rmtree(probe)
        return grown

    def test_write_failures_leave_the_archive_as_it_was(self):
        # (options of vuqcreate, the largest file size allowed as an offset from the main file's
        # size before the run, or absolute); the main file alone, or with data files of 256 KiB
        cases = [((), "blocks"), ((), "sections"), (("-f256k",), 100000), (("-f256k",), "sections")]
        for create_opts, where in cases:
            with self.subTest(create=create_opts, where=where):
                self.tearDown()
                self.setUp()
                before = self.base(*create_opts)
                size = os.path.getsize(self.arc)
                grown = self.grown_by_a_run()
                if where == "blocks":
                    limit = size + grown // 4
                elif where == "sections":
                    limit = size + grown - 1500  # the inventory of 24 entries is larger
                else:
                    limit = where
                p = self.tool("vuqarchive", ["a.vuq", "-nfull", "-r", "t"], preexec_fn=limited(limit))
                self.assertNotEqual(p.returncode, 0, p.stdout[-1000:])
                self.assertIn(b"Error", p.stderr)
                # a write error, of the blocks or of the inventory: -6 and why
                self.assertEqual(status(p.returncode), -6, p.stderr)
                self.assertIn(b"\nreason: File too large\n", p.stderr)
                self.assertIn(b"the archive is left as it was; this run's chapter does not count", p.stderr)
                self.assertNotIn(b"VUQArchive: finished", p.stdout)
                self.assertEarlierChaptersIntact(before, allow_new=False)
                self.assertEqual(os.path.getsize(self.arc), size)  # appended bytes given back

    def test_a_failed_sync_behind_the_writes_fails_the_run(self):
        # The blocks are made durable behind the writes while the run goes on (every 8 MiB of
        # new blocks); a disk that fails one of those syncs must fail the run before its commit,
        # also though the sync before the commit no longer sees the failure. Every such sync
        # failing, or only the first of three (the later ones succeed and must not wipe it out).
        for create_opts, only, size in [((), None, 12 << 20), (("-f4m",), None, 12 << 20),
                                        ((), "1", 26 << 20), (("-f4m",), "1", 26 << 20)]:
            with self.subTest(create=create_opts, only=only):
                self.tearDown()
                self.setUp()
                before = self.base(*create_opts, files=2)
                write(os.path.join(self.dir, "t", "large.bin"), noise(size, 7))
                size = os.path.getsize(self.arc)
                failsync = os.path.join(BIN, "vuq_failsync")
                env = dict(ENV, VUQ_FAILSYNC_ONLY=only) if only else ENV
                p = subprocess.run([failsync, os.path.join(BIN, "vuqarchive"), "a.vuq", "-nlate", "-r", "t"],
                                   cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, env=env,
                                   timeout=600)
                skip_unless("a seccomp filter", p.returncode != 77, p.stderr.decode(errors="replace").strip())
                self.assertEqual(status(p.returncode), -6, p.stdout[-1000:] + p.stderr)
                self.assertIn(b"\nreason: Input/output error\n", p.stderr)
                self.assertIn(b"the archive is left as it was; this run's chapter does not count", p.stderr)
                self.assertNotIn(b"VUQArchive: finished", p.stdout)
                self.assertEarlierChaptersIntact(before, allow_new=False)
                self.assertEqual(os.path.getsize(self.arc), size)
                p = self.tool("vuqarchive", ["a.vuq", "-nlate", "-r", "t"])  # the same run on a sound disk
                self.assertEqual(p.returncode, 0, p.stderr)

    def test_small_file_system_runs_full(self):
        mnt = os.path.join(self.dir, "mnt")
        os.mkdir(mnt)
        skip_unless("root", os.geteuid() == 0, "mounting a small tmpfs")
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mnt], capture_output=True)
        skip_unless("a mountable tmpfs", p.returncode == 0, p.stderr.decode(errors="replace").strip())
        try:
            self.fill_small_file_system(mnt)
            # With data files: those the failed run began hold only its own blocks and must
            # give their space back, or the disk stays full.
            for n in os.listdir(mnt):
                os.unlink(os.path.join(mnt, n))
            os.unlink(os.path.join(self.dir, "s", "large"))
            self.fill_small_file_system(mnt, "-f64k")
            self.assertEqual(vf.read_archive(os.path.join(mnt, "a.vuq"), strict=False).stray_datafiles, [])
        finally:
            subprocess.run(["umount", "-l", mnt])

    def fill_small_file_system(self, mnt, *create_opts):
        arc = os.path.join(mnt, "a.vuq")
        self.assertEqual(self.tool("vuqcreate", [arc, *create_opts]).returncode, 0)
        write(os.path.join(self.dir, "s", "small"), noise(300000, 1))
        p = self.tool("vuqarchive", [arc, "-nsmall", "-r", "s"])
        self.assertEqual(p.returncode, 0, p.stderr)
        before = snapshot(arc)
        write(os.path.join(self.dir, "s", "large"), noise(3000000, 2))
        p = self.tool("vuqarchive", [arc, "-nlarge", "-r", "s"])
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(status(p.returncode), -6, p.stderr)
        self.assertIn(b"\nreason: No space left on device\n", p.stderr)
        self.assertIn(b"the archive is left as it was; this run's chapter does not count", p.stderr)
        self.assertEqual(snapshot(arc), before)


class SecondRun(SafetyCase):
    def test_a_locked_archive_is_refused(self):
        before = self.base(files=2)
        with open(self.arc, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            with open(self.arc, "rb") as f:
                bytes_before = f.read()
            p = self.tool("vuqarchive", ["a.vuq", "-nsecond", "-r", "t"])
            self.assertEqual(status(p.returncode), -3)
            self.assertIn(b"is in use by another program", p.stderr)
            with open(self.arc, "rb") as f:
                self.assertEqual(f.read(), bytes_before)
        self.assertEqual(snapshot(self.arc), before)


class PositionLimit(SafetyCase):
    """Positions inside one file are 32 bits: a run that would pass 4 GiB - 1 stops cleanly."""

    def push_chapter_end_near_4gib(self):
        """Let the last chapter end 150000 bytes below 4 GiB (the file made sparse up to there)."""
        with open(self.arc, "r+b") as f:
            buf = f.read()
            head = vf.parse_archive_chunk(buf, 0)
            ch = vf.parse_chapter_chunk(buf, head.lastChapter)
            end = 0xFFFFFFFF - 150000
            ch.chapterSize = end - head.lastChapter - vf.CHAPTER_CHUNK_SIZE
            f.seek(head.lastChapter)
            f.write(vf.pack_chapter_chunk(ch))
            head.archiveSize = end - vf.ARCHIVE_CHUNK_SIZE  # a sound archive that large
            f.seek(0)
            f.write(vf.pack_archive_chunk(head))
            f.truncate(end)
        return end

    def test_runs_past_the_limit_stop_and_keep_the_archive(self):
        for mode in ["-nbig", "-l"]:
            with self.subTest(mode=mode):
                self.tearDown()
                self.setUp()
                self.base(files=1, size=1000)
                end = self.push_chapter_end_near_4gib()
                with open(self.arc, "rb") as f:
                    head_before = f.read(8192)
                write(os.path.join(self.dir, "t", "big.bin"), noise(400000, 9))
                p = self.tool("vuqarchive", ["a.vuq", mode, "-r", "t"])
                self.assertEqual(status(p.returncode), -19, p.stdout[-1500:] + p.stderr)
                self.assertIn(b"would pass 4 GiB - 1 bytes", p.stderr)
                self.assertIn(b"vuqcreate -f", p.stderr)
                self.assertEqual(os.path.getsize(self.arc), end)
                with open(self.arc, "rb") as f:
                    self.assertEqual(f.read(8192), head_before)


if __name__ == "__main__":
    unittest.main()
