# test_list_damaged.py -- vuqlist on damaged archives: a clear error and a result code, never a crash
"""A sound two-chapter archive is built with the independent writer; each case
truncates it or changes one field at the start of one record kind, runs
vuqlist on it and checks the exit status and the first error line. Under the
sanitizer build every case also proves that nothing is read out of bounds.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import writer as W  # noqa: E402
from vuqtest.tools import status  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
ENV.setdefault("ASAN_OPTIONS", "detect_leaks=0")  # the tools keep what they read until they end


def build():
    b = W.ArchiveBuilder(main_name="d.vuq", block_size=1024, level=6, comment=b"damage fixture")
    files0 = [
        W.File("dir", is_dir=True),
        W.File("dir/a.txt", b"alpha line\n" * 300),
        W.File("dir/ea.bin", b"x" * 1500, extras=[W.Extra(payload=b"\0" * 4 + b"EA" * 40)]),
        W.File("b.txt", b"bravo\n"),
    ]
    b.chapter("first", files0, comment=b"one")
    files1 = [
        W.File("dir", is_dir=True),
        W.File("dir/a.txt", takeover=True),
        W.File("c.txt", b"charlie\n" * 50),
    ]
    b.chapter("second", files1)
    return b.build()


def flip(built, kind, key, delta=0):
    name, off, _ = built.locate(kind, key)
    built.files[name][off + delta] ^= 0x5A


def cut(built, kind, key, delta):
    name, off, _ = built.locate(kind, key)
    built.truncate(name, off + delta)


def field(kind, key, name, value, fix_crc=True):
    return lambda b: b.set_field(kind, key, name, value, fix_crc)


FAIL = "fail"  # any negative result code, with a message: the engine's own code may be refined

# (what, change, list arguments, exit status, pattern of the first line on standard error)
CASES = [
    ("archive truncated", lambda b: b.truncate("d.vuq", 100), [], -5, r"^error -5 reading archiv header$"),
    ("archive empty file", lambda b: b.truncate("d.vuq", 0), ["-lr"], -5, r"^error -5 reading archiv header$"),
    ("archive magic", lambda b: flip(b, "archive", None), [], -4, r"^bad archive - expected magic"),
    ("archive version", field("archive", None, "verChunk", 5), [], -17,
     r"^wrong archive chunk version - expected version '6' but got '5'$"),
    ("archive check", field("archive", None, "hea16CRC", 0x1111, False), ["-ls"], 0,
     r"^Warning: crc 0x[0-9A-F]{4} of archive header doesn't result in the saved crc 0x1111$"),
    ("archive more chapters than stored", field("archive", None, "noOfChapters", 3), ["-ls"], -5,
     r"^vuq_io_readchunkchapter: error reading from file$"),
    ("archive 65535 chapters", field("archive", None, "noOfChapters", 65535), ["-lr"], -5,
     r"^vuq_io_readchunkchapter: error reading from file$"),
    ("archive first chapter at 0", field("archive", None, "firstChapter", 0), [], -4,
     r"^bad archive - expected magic"),
    ("archive first chapter past the end", field("archive", None, "firstChapter", 0xFFFFFFF0), [], -5,
     r"^vuq_io_readchunkchapter: error reading from file$"),
    ("chapter truncated", lambda b: cut(b, "chapter", 0, 100), [], -5,
     r"^vuq_io_readchunkchapter: error reading from file$"),
    ("chapter magic", lambda b: flip(b, "chapter", 0), [], -4, r"^bad archive - expected magic"),
    ("chapter version", field("chapter", 0, "verChunk", 7), [], -17, None),
    ("chapter size wraps the walk", field("chapter", 0, "chapterSize", 0xFFFFFFFFFFFFFFFF), ["-lr"], -5,
     r"^Error: reading chapter 1 from archive file: error reading from file$"),
    ("chapter size 0", field("chapter", 0, "chapterSize", 0), ["-ls"], -4, r"^bad archive - expected magic"),
    ("chapter check", field("chapter", 1, "hea16CRC", 0x2222, False), ["-ls"], 0,
     r"^Warning: crc 0x[0-9A-F]{4} of header of chapter 1 doesn't result in the saved crc 0x2222$"),
    ("chapter creation time", field("chapter", 0, "creationTime", 0xFFFFFFFF), ["-lr"], 0, None),
    ("chapter file count huge", field("chapter", 0, "noOfFiles", 0xFFFFFFFF), ["-c0"], -18, None),
    ("chapter file entries at 0", field("chapter", 0, "fileStartFileEntries", 0), ["-c0"], -4, None),
    ("chapter file entries past the end", field("chapter", 0, "fileStartFileEntries", 0x7FFFFFF0), ["-c0"],
     FAIL, None),
    ("chapter block count huge", field("chapter", 0, "noOfBlockHeader", 0xFFFFFFFF), ["-c0", "-lb"], -18, None),
    ("file section magic", lambda b: flip(b, "section", (0, "F")), ["-c0"], -4, r"^bad archive - expected magic"),
    ("file section magic, all chapters", lambda b: flip(b, "section", (1, "F")), ["*"], -4,
     r"^bad archive - expected magic"),
    ("block section magic", lambda b: flip(b, "section", (0, "H")), ["-c0", "-lb"], -4, None),
    ("file entry truncated", lambda b: cut(b, "fileentry", (1, 1), 30), ["-c1"], FAIL, None),
    ("file entry name length huge", field("fileentry", (0, 1), "lenUTF8", 0xFFFF), ["-c0"], FAIL, None),
    ("file entry extra count huge", field("fileentry", (0, 2), "noOfExtraHeaders", 0xFFFF), ["-c0", "-ll"],
     FAIL, None),
    ("file entry extra length huge", field("fileentry", (0, 2), "lenExtra", 0xFFFF), ["-c0", "-lr"], FAIL, None),
    ("file entry check", field("fileentry", (0, 1), "hea16CRC", 0x3333, False), ["-c0"], 0,
     r"^Warning: crc 0x[0-9A-F]{4} of header of file 1 doesn't result in the saved crc 0x3333$"),
    ("file entry block count too high", field("fileentry", (0, 1), "noOfBlocks", 1000), ["-c0", "-lb"], 0,
     r"^Error: block 4 of 1000 is NULL$"),
    ("file entry mtime", field("fileentry", (0, 1), "mtime", 0xFFFFFFFF), ["-c0", "-ll"], 0, None),
    ("block record file number past the entries", field("block", (0, 0), "fileNo", 999), ["-c0", "-lb"], -1,
     r"^Error: rebuilding block header list of chapter 0 resulted in -1$"),
    ("block record lengths", field("block", (0, 0), "lenOri", 0xFFFF), ["-c0", "-lb"], -18, None),
    ("block record check", field("block", (0, 0), "hea16CRC", 0x4444, False), ["-c0", "-lb"], 0,
     r"^Warning: crc 0x[0-9A-F]{4} of header of block F\d+/B0/D0 doesn't result in the saved crc 0x4444$"),
]


class DamagedArchives(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vuqlist-damaged-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_list(self, args):
        return subprocess.run([os.path.join(BIN, "vuqlist"), "d.vuq"] + args, cwd=self.dir,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=ENV, timeout=600)

    def test_sound_fixture_lists_cleanly(self):
        build().write(self.dir)
        for args in ([], ["-ll"], ["-lr"], ["-c0", "-lb", "-ll"], ["-c1", "-lb"], ["*"], ["-la"]):
            p = self.run_list(args)
            self.assertEqual(p.returncode, 0, (args, p.stderr))
            self.assertEqual(p.stderr, b"", args)

    def test_each_damage_gives_a_clear_error(self):
        for what, change, args, code, first in CASES:
            with self.subTest(case=what):
                built = build()
                change(built)
                built.write(self.dir)
                p = self.run_list(args)
                err = p.stderr.decode(errors="replace")
                self.assertNotIn("AddressSanitizer", err)
                self.assertNotIn("runtime error:", err)
                self.assertGreaterEqual(p.returncode, 0, "killed by signal %d" % -p.returncode)
                rc = status(p.returncode)
                if code == FAIL:
                    self.assertLess(rc, 0, err)
                else:
                    self.assertEqual(rc, code, err)
                if rc != 0 or first is not None:
                    lines = err.splitlines()
                    self.assertTrue(lines, "no message on standard error")
                    if first is not None:
                        self.assertRegex(lines[0], first)


if __name__ == "__main__":
    unittest.main()
