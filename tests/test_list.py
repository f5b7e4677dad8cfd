# test_list.py -- vuqlist: golden listings, the raw form read back, options and exit statuses
"""Process-level tests of vuqlist.

A small fixture archive is made with vuqcreate and vuqarchive (fixed chapter
times with -t, fixed file times); the creation time, ident code and the
ctime/atime of its file entries, which no option fixes, are then set to fixed
values with the independent format writer, so every listing is reproducible.
Each list mode is compared byte for byte with a file in tests/golden/list/
(run with VUQ_UPDATE_GOLDEN=1 to rewrite them after a deliberate change).
"""

import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest import writer as vw  # noqa: E402
from vuqtest import shim  # noqa: E402
from vuqtest.skips import skip_unless  # noqa: E402
from vuqtest.tools import status  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
GOLDEN = os.path.join(HERE, "golden", "list")
UPDATE = os.environ.get("VUQ_UPDATE_GOLDEN") == "1"
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
ENV.setdefault("ASAN_OPTIONS", "detect_leaks=0")  # the tools keep what they read until they end

FIXED_CREATION = 1577934245  # 2020-01-02 03:04:05 UTC
FIXED_IDENT = 0x1234ABCD
FIXED_CTIME = 1577836800  # 2020-01-01 00:00:00 UTC
FIXED_ATIME = 1577840400  # 2020-01-01 01:00:00 UTC


def run_tool(name, args, cwd, timeout=600):
    p = subprocess.run([os.path.join(BIN, name)] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=timeout)
    return p


def check_run(testcase, p, what):
    testcase.assertEqual(p.returncode, 0, "%s failed: %s\n%s" % (what, p.stdout.decode(errors="replace"),
                                                                 p.stderr.decode(errors="replace")))


def no_sanitizer_report(testcase, p):
    err = p.stderr.decode(errors="replace")
    testcase.assertNotIn("AddressSanitizer", err)
    testcase.assertNotIn("runtime error:", err)
    testcase.assertNotIn("LeakSanitizer", err)


def parse_raw(out):
    """Raw listing bytes -> [(type letter, [field bytes])], read by the length prefixes alone."""
    lines = []
    pos = 0
    while pos < len(out):
        kind = out[pos:pos + 1]
        if kind not in (b"A", b"C", b"F") or out[pos + 1:pos + 2] != b":":
            raise ValueError("bad line start at %d: %r" % (pos, out[pos:pos + 20]))
        pos += 2
        fields = []
        while True:
            colon = out.index(b":", pos)
            length = int(out[pos:colon], 16)
            if out[pos:colon] != b"%X" % length:
                raise ValueError("length prefix not plain upper-case hex at %d" % pos)
            start = colon + 1
            fields.append(out[start:start + length])
            pos = start + length
            sep = out[pos:pos + 1]
            pos += 1
            if sep == b"\n":
                break
            if sep != b":":
                raise ValueError("field at %d not followed by ':' or newline: %r" % (start, sep))
        lines.append((kind.decode(), fields))
    return lines


def set_times(path, mtime):
    os.utime(path, (mtime, mtime), follow_symlinks=False)


def fix_archive(path, creation=FIXED_CREATION, ident=FIXED_IDENT):
    """Give the archive header and every file entry fixed values for what no option fixes."""
    with open(path, "r+b") as f:
        buf = bytearray(f.read())
        head = vf.parse_archive_chunk(buf, 0)
        head.timestamp = creation
        head.identCRC = ident
        buf[0:vf.ArchiveChunk.SIZE] = vf.pack_archive_chunk(head)
        arc = vf.read_archive(path, strict=False, verify_data=False)
        for ch in arc.chapters:
            for e in ch.files:
                fixed = vf.parse_file_entry(buf, e.offset)
                fixed.ctime = FIXED_CTIME
                fixed.atime = FIXED_ATIME
                rec = vf.pack_file_entry(fixed)
                buf[e.offset:e.offset + len(rec)] = rec
        f.seek(0)
        f.write(buf)
    arc = vf.read_archive(path, strict=True, verify_data=True)
    return arc


def pseudo_random(n, seed=b"vuq"):
    out = b""
    h = seed
    while len(out) < n:
        h = hashlib.sha256(h).digest()
        out += h
    return out[:n]


class Fixture:
    """The golden fixture: two chapters of a small tree, block size 1024."""

    T0 = 1580000000  # 2020-01-26 00:53:20 UTC
    T1 = 1581000000

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vuqlist-")
        src = os.path.join(self.dir, "src")
        os.makedirs(os.path.join(src, "dir", "empty"))
        self.files = {
            "src/a.txt": b"alpha line\n" * 300,
            "src/b.bin": pseudo_random(2500),
            "src/dup.txt": b"alpha line\n" * 300,
            "src/dir/Read.TXT": b"read me\n",
            "src/100% sure.txt": b"percent\n",
            "src/c.txt": b"version one\n",
        }
        self.write_files(self.T0)
        self.tool("vuqcreate", ["arc.vuq", "-b1024", "-l6", "-mgolden fixture"])
        self.tool("vuqarchive", ["arc.vuq", "-nfirst run", "-mfirst comment", "-t20200102030405", "-R", "src"])
        self.files["src/c.txt"] = b"version two, longer\n" * 10
        self.write_files(self.T1)
        self.tool("vuqarchive", ["arc.vuq", "-nsecond", "-t20200203040506", "-cm", "-R", "src"])
        self.path = os.path.join(self.dir, "arc.vuq")
        self.archive = fix_archive(self.path)
        self.tool("vuqcreate", ["empty.vuq", "-mnothing yet"])
        fix_archive(os.path.join(self.dir, "empty.vuq"))
        self.write_extras()

    def write_extras(self):
        """Extra data headers, other host systems and a data file: made with the format writer,
        since this system archives only Linux extended attributes."""
        b = vw.ArchiveBuilder(main_name="extras.vuq", block_size=1024, level=9, datafile_size=65536,
                              comment="extras fixture")
        ea = bytes(range(256)) * 6
        b.chapter("with extras", [
            vw.File("ea/blocks.bin", b"data " * 100, extras=[vw.Extra(payload=ea)]),
            vw.File("ea/direct.bin", b"d", extras=[vw.Extra(payload=b"tiny ea", direct=True)]),
            vw.File("ea/three", b"", extras=[vw.Extra(payload=b"a" * 40), vw.Extra(type=0x4453, payload=b"sd" * 30),
                                              vw.Extra(type=0x3338, payload=b"SHORT~1", direct=True)]),
            vw.File("ea/unknown", b"u", extras=[vw.Extra(type=0x1234, payload=b"?")]),
            vw.File("ea", is_dir=True),
        ], comment="100% extras", host=0x0300, codepage="CP850")
        b.chapter("win", [vw.File("w.txt", b"windows\n")], host=0x0B00)
        b.build().write(self.dir)

    def write_files(self, mtime):
        for name, data in self.files.items():
            p = os.path.join(self.dir, name)
            old = None
            if os.path.exists(p):
                with open(p, "rb") as f:
                    old = f.read()
            if old != data:
                with open(p, "wb") as f:
                    f.write(data)
        for name in self.files:
            set_times(os.path.join(self.dir, name), mtime)
        for d in ("src/dir/empty", "src/dir", "src"):
            set_times(os.path.join(self.dir, d), mtime)

    def tool(self, name, args):
        p = run_tool(name, args, self.dir)
        if p.returncode != 0:
            raise RuntimeError("%s %s failed (%d):\n%s\n%s" % (name, args, p.returncode, p.stdout.decode(errors="replace"),
                                                               p.stderr.decode(errors="replace")))
        return p

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


FIXTURE = None


def setUpModule():
    global FIXTURE
    FIXTURE = Fixture()


def tearDownModule():
    if FIXTURE is not None:
        FIXTURE.close()


BANNER_TIME = re.compile(rb"^(VUQList V0\.6\.3: startup at |\nVUQList: finished at |VUQList: finished at ).*$", re.M)


def normalise(out):
    return BANNER_TIME.sub(lambda m: m.group(1) + b"<time>", out)


# Every list mode over the fixture: golden file name and arguments.
GOLDEN_CASES = [
    ("chapters_medium", []),
    ("chapters_short", ["-ls"]),
    ("chapters_long", ["-ll"]),
    ("allocations", ["-la"]),
    ("allocations_chapter", ["-la", "-c1"]),
    ("files_medium", ["-c0"]),
    ("files_short", ["-c-0", "-ls"]),
    ("files_long", ["-c1", "-ll"]),
    ("changed_medium", ["-c1", "-lc"]),
    ("changed_short_mask", ["-lc", "-ls", "*.txt"]),
    ("changed_all_chapters", ["-lc", "*"]),
    ("hashes", ["-c-0", "-lh"]),
    ("hashes_short", ["-c0", "-lh", "-ls"]),
    ("blocks_long", ["-c0", "-lb", "-ll"]),
    ("blocks_second", ["-c1", "-lb"]),
    ("mask_all_chapters", ["*.TXT"]),
    ("mask_all_chapters_short", ["-ls", "src/dir*"]),
    ("mask_no_match", ["-c0", "*.none"]),
    ("raw", ["-lr"]),
    ("raw_chapter", ["-lr", "-c0"]),
    ("raw_chapter_blocks", ["-lr", "-c1", "-lb"]),
    ("raw_allocations", ["-lr", "-la"]),
    ("first_list_letter_counts", ["-lsb"]),
    ("empty_archive_long", ["-ll", "empty.vuq"]),
    ("empty_archive_raw", ["-lr", "empty.vuq"]),
    ("extras_long_blocks", ["extras.vuq", "-ll", "-c0", "-lb"]),
    ("extras_raw", ["extras.vuq", "-lr", "-c0"]),
    ("extras_chapters_long", ["extras.vuq", "-ll"]),
    ("extras_raw_chapters", ["extras.vuq", "-lr"]),
]


class GoldenListings(unittest.TestCase):
    def test_every_mode_matches_its_golden_file(self):
        os.makedirs(GOLDEN, exist_ok=True)
        for name, args in GOLDEN_CASES:
            with self.subTest(mode=name):
                words = args if any(a.endswith(".vuq") for a in args) else ["arc"] + args
                p = run_tool("vuqlist", words, FIXTURE.dir)
                no_sanitizer_report(self, p)
                self.assertEqual(status(p.returncode), 0, p.stderr.decode(errors="replace"))
                self.assertEqual(p.stderr, b"")
                got = normalise(p.stdout)
                path = os.path.join(GOLDEN, name + ".txt")
                if UPDATE:
                    with open(path, "wb") as f:
                        f.write(got)
                    continue
                with open(path, "rb") as f:
                    want = f.read()
                self.assertEqual(got.decode(errors="replace"), want.decode(errors="replace"))


class ListingAgainstArchive(unittest.TestCase):
    """The listings' numbers checked against the independent reader and the source files."""

    def test_raw_lines_match_the_archive_and_the_files(self):
        arc = FIXTURE.archive
        p = run_tool("vuqlist", ["arc.vuq", "-lr", "-c1"], FIXTURE.dir)
        check_run(self, p, "vuqlist -lr")
        lines = parse_raw(p.stdout)
        self.assertEqual([k for k, _ in lines], ["A", "C"] + ["F"] * len(arc.chapters[1].files))
        a = lines[0][1]
        self.assertEqual(a, [b"1024", b"6", b"20200102_030405", b"2", b"%d" % arc.header.archiveSize,
                             b"0", b"0", b"V0.6.3", b"golden fixture"])
        ch = arc.chapters[1]
        c = lines[1][1]
        self.assertEqual(c[0], b"1")
        self.assertEqual(c[1], b"second")
        self.assertEqual(c[2], b"20200203_040506")
        self.assertEqual(int(c[3], 16), ch.offset)
        self.assertEqual(int(c[4]), ch.chapterSize)
        self.assertEqual(c[5], b"")
        self.assertEqual(int(c[6]), len(ch.files))
        self.assertEqual(int(c[7]), ch.lenOriAllFiles)
        self.assertEqual(int(c[8]), ch.sizeBlockDataChunk)
        packed = ch.sizeBlockDataChunk + ch.sizeBlockHeader
        self.assertEqual(int(c[9]), int(100 - packed * 100 / ch.lenOriAllFiles))
        for (_, f), e in zip(lines[2:], ch.files):
            name = e.name + (b"/" if e.is_dir else b"")
            self.assertEqual(f[9], name)
            self.assertEqual(int(f[0]), 1)
            self.assertEqual(int(f[1]), e.fileNo)
            self.assertEqual(f[2], b"20200101_000000")
            self.assertEqual(f[4], b"20200101_010000")
            self.assertEqual(f[3], time.strftime("%Y%m%d_%H%M%S", time.gmtime(FIXTURE.T1)).encode())
            self.assertEqual(int(f[5], 16), e.attributes)
            rel = e.name.decode()
            if e.is_dir:
                self.assertEqual(int(f[6]), 0)
                self.assertTrue(os.path.isdir(os.path.join(FIXTURE.dir, rel)))
            else:
                data = FIXTURE.files[rel]
                self.assertEqual(int(f[6]), len(data))
                self.assertEqual(f[8], hashlib.md5(data).hexdigest().upper().encode())
            self.assertEqual(int(f[7]), e.lenZip)

    def test_hash_listing_agrees_with_md5sum(self):
        p = run_tool("vuqlist", ["arc", "-c1", "-lh", "-ls"], FIXTURE.dir)
        check_run(self, p, "vuqlist -lh")
        seen = {}
        for line in p.stdout.decode().splitlines():
            m = re.match(r"^0001  ([0-9A-F]{32})  (.*)$", line)
            if m:
                seen[m.group(2)] = m.group(1)
        for name, data in FIXTURE.files.items():
            self.assertEqual(seen[name], hashlib.md5(data).hexdigest().upper(), name)

    def test_block_lines_match_the_block_records(self):
        arc = FIXTURE.archive
        p = run_tool("vuqlist", ["arc", "-c0", "-lb"], FIXTURE.dir)
        check_run(self, p, "vuqlist -lb")
        got = re.findall(r"^   B(\d{4}) ([IN]) (FIL|EXT)  ([0-9A-F]{8})\s+(\d+)\s+(\d+)\s+\S+\s+(\d\d)/(\d{9}) ",
                         p.stdout.decode(), re.M)
        want = []
        for e in arc.chapters[0].files:
            for b in e.blocks:
                want.append(("%04d" % b.blockNo, "I" if b.blockInfo & 0x08 else "N",
                             "EXT" if b.blockInfo & 0x04 else "FIL", "%08X" % b.crc32, str(b.lenOri),
                             str(b.lenZip), "%02d" % b.dataFileNo, "%09d" % b.fileStartData))
        self.assertEqual(got, want)
        # dup.txt repeats a.txt: its blocks are marked as stored with a.txt's blocks
        self.assertIn("I", [g[1] for g in got])


class RawNames(unittest.TestCase):
    """Names a script must get back exactly: spaces, quotes, ':', '%', non-UTF-8 bytes, long names."""

    def test_every_name_reads_back_exactly(self):
        work = tempfile.mkdtemp(prefix="vuqlist-names-")
        try:
            root = os.path.join(work.encode(), b"t")
            os.makedirs(root)
            names = [b"with space.txt", b"quote'single", b'quote"double', b"colon:in:name", b"pct%s%d",
                     b"3:abc", b"\xff\xfe latin\xe9.bin", b"\xc3\xa9t\xc3\xa9.txt", b"back\\slash", b"x\n y"]
            want = {b"t/": None}
            for i, n in enumerate(names):
                data = b"content %d\n" % i
                with open(os.path.join(root, n), "wb") as f:
                    f.write(data)
                want[b"t/" + n] = data
            # The longest names an entry can hold (1023 bytes): a file, and an empty
            # directory whose displayed name is 1024 bytes with its '/'.
            parts = [b"L" * 200, b"M" * 200, b"N" * 200, b"O" * 200]
            long_dir = b"t"
            for part in parts:
                long_dir += b"/" + part
                os.mkdir(os.path.join(work.encode(), long_dir))
                want[long_dir + b"/"] = None
            long_file = long_dir + b"/" + b"Q" * (1023 - len(long_dir) - 1)
            empty_dir = long_dir + b"/" + b"E" * (1023 - len(long_dir) - 1)
            self.assertEqual(len(long_file), 1023)
            with open(os.path.join(work.encode(), long_file), "wb") as f:
                f.write(b"long name\n")
            os.mkdir(os.path.join(work.encode(), empty_dir))
            want[long_file] = b"long name\n"
            want[empty_dir + b"/"] = None
            for p in (run_tool("vuqcreate", ["names.vuq"], work),
                      run_tool("vuqarchive", ["names.vuq", "-nnames", "-R", "t"], work)):
                check_run(self, p, "fixture")
            p = run_tool("vuqlist", ["names.vuq", "-lr", "-c0"], work)
            check_run(self, p, "vuqlist -lr")
            no_sanitizer_report(self, p)
            got = {}
            for kind, fields in parse_raw(p.stdout):
                self.assertEqual(len(fields), {"A": 9, "C": 12, "F": 14}[kind])
                if kind == "F":
                    got[fields[9]] = (int(fields[6]), fields[8], int(fields[5], 16))
            self.assertEqual(sorted(got), sorted(want))
            for name, data in want.items():
                if data is None:
                    self.assertEqual(got[name][0], 0, name)
                    self.assertTrue(got[name][2] & 0x10, name)
                else:
                    self.assertEqual(got[name][:2], (len(data), hashlib.md5(data).hexdigest().upper().encode()),
                                     name)
            self.assertIn(b":400:" + empty_dir + b"/:", p.stdout)
            self.assertIn(b":3FF:" + long_file + b":", p.stdout)
        finally:
            shutil.rmtree(work, ignore_errors=True)


class CommandLine(unittest.TestCase):
    def run_list(self, args, cwd=None):
        p = run_tool("vuqlist", args, cwd or FIXTURE.dir)
        no_sanitizer_report(self, p)
        return p

    def test_usage_without_arguments(self):
        p = self.run_list([])
        self.assertEqual(p.returncode, 0)
        out = p.stdout.decode()
        self.assertTrue(out.startswith("VUQList V0.6.3: startup at "))
        self.assertIn("Using zlib-1.2.1 and a few source parts of zip-2.3 and unzip-5.50\n", out)
        self.assertIn("usage: vuqlist <container> [-c<number>] [-l<x>] [-d<level>] [file mask]\n", out)
        self.assertTrue(out.endswith("       -d<level>:   set *d*ebug level 1..9\n"))

    def test_refused_requests(self):
        cases = [
            (["arc", "-la", "*.txt"], -1, "stdout", "Combination of -la and <file mask> not supported"),
            (["arc", "-lr", "-c0", "*.txt"], -1, "stdout", "Combination of -lr and <file mask> not supported"),
            (["arc", "-la", "-lr", "x"], -1, "stdout", "Combination of -la and <file mask> not supported"),
            (["arc", "-lc"], -1, "stdout", "Using -lc you need a file mask or a chapter number"),
            (["arc", "-c-2"], -1, "stderr", "Error: archive file doesn't contain a chapter no -1 "
             "(-c-2 counts back past chapter 0: the archive holds 2 chapter(s))"),
            (["arc", "-c-20"], -1, "stderr", "Error: archive file doesn't contain a chapter no -19 "
             "(-c-20 counts back past chapter 0: the archive holds 2 chapter(s))"),
            (["arc", "-c2"], -1, "stderr",
             "Error: archive file doesn't contain a chapter no 2 (the archive holds 2 chapter(s))"),
            (["arc", "-c7", "-lr"], -1, "stderr",
             "Error: archive file doesn't contain a chapter no 7 (the archive holds 2 chapter(s))"),
            (["empty.vuq", "-c0"], -1, "stderr",
             "Error: archive file doesn't contain a chapter no 0 (the archive holds 0 chapter(s))"),
            (["arc", "m" * 260], -1, "stderr", "Error: file mask longer than 259 characters"),
            (["missing"], -3, "stderr", "could not open archive file 'missing.vuq'"),
            (["-ll"], -3, "stderr", "could not open archive file ''"),
        ]
        for args, code, stream, first in cases:
            with self.subTest(args=args):
                p = self.run_list(args)
                self.assertEqual(status(p.returncode), code)
                text = (p.stdout if stream == "stdout" else p.stderr).decode()
                self.assertIn(first + "\n", text)

    def test_option_values_are_numbers_or_refused(self):
        """A value that is no number (or no known letter) is refused before the archive is
        opened: 'missing' does not exist, so -1 rather than -3 shows the order."""
        refused = [
            ("-c", "is no chapter number"), ("-cl", "is no chapter number"),
            ("-clast", "is no chapter number"), ("-cx", "is no chapter number"),
            ("-c1x", "is no chapter number"), ("-c-x", "is no chapter number"),
            ("-c--2", "is no chapter number"), ("-c 1", "is no chapter number"),
            ("-c99999999999", "names a chapter number that is too large"),
            ("-d", "is no debug level"), ("-dx", "is no debug level"), ("-d12", "is no debug level"),
            ("-l", "names no list level"), ("-lz", "names no list level"),
        ]
        for word, text in refused:
            with self.subTest(word=word):
                p = self.run_list(["missing", word])
                self.assertEqual(status(p.returncode), -1)
                self.assertIn("Error: option -%s: '%s' %s" % (word[1], word, text), p.stderr.decode())
        taken = [  # (word, the chapter listed)
            (["-c0"], "0"), (["-c1"], "1"), (["-c-0"], "1"), (["-c-"], "1"), (["-c-1"], "0"),
            (["-c01"], "1"), (["-lsb", "-c-"], "1"),
        ]
        for words, chapter in taken:
            with self.subTest(words=words):
                p = self.run_list(["arc", "-lr"] + words)
                self.assertEqual(status(p.returncode), 0, p.stderr.decode(errors="replace"))
                self.assertEqual([f[0] for k, f in parse_raw(p.stdout) if k == "C"], [chapter.encode()])

    def test_archive_name_gets_extension_only_without_a_dot(self):
        work = tempfile.mkdtemp(prefix="vuqlist-names-")
        try:
            shutil.copy(FIXTURE.path, os.path.join(work, "plain.vuq"))
            shutil.copy(FIXTURE.path, os.path.join(work, "arc.old"))
            os.makedirs(os.path.join(work, "sub"))
            shutil.copy(FIXTURE.path, os.path.join(work, "sub", "x"))
            for word, ok in (("plain", True), ("arc.old", True), ("./sub/x", True), ("arc", False)):
                p = self.run_list([word, "-ls"], work)
                self.assertEqual(status(p.returncode), 0 if ok else -3, word)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_debug_option_and_unknown_option_go_on(self):
        p = self.run_list(["arc", "-x", "-d1", "-ls"])
        self.assertEqual(p.returncode, 0)
        self.assertNotIn(b"\0", p.stdout)
        out = p.stdout.decode()
        self.assertIn("unknown option -x\n", out)
        self.assertIn("debug level set to 1\n", out)
        self.assertIn("2 chapters", out)

    def test_high_debug_level_does_not_break_the_listing(self):
        p = self.run_list(["arc", "-d9", "-c0", "-lb", "-ll"])
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        self.assertIn(b"Chapter Info =====", p.stdout)


class ArchiveAccess(unittest.TestCase):
    def test_list_waits_for_a_run_holding_the_archive(self):
        # Stopped where it asks for its blocking lock; the run holding the archive then makes
        # it an archive of three chapters: a listing that read before its lock shows two.
        skip_unless("kill shim", shim.unavailable() is None, shim.unavailable() or "")
        work = tempfile.mkdtemp(prefix="vuqlist-lock-")
        self.addCleanup(shutil.rmtree, work, True)
        arc = os.path.join(work, "arc.vuq")
        shutil.copy(FIXTURE.path, arc)
        three = vw.ArchiveBuilder(main_name="arc.vuq", block_size=1024)
        for n in range(3):
            three.chapter("c%d" % n, [vw.File("f", b"f")])
        with open(arc, "r+b") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            p = shim.start_stopped([os.path.join(BIN, "vuqlist"), "arc", "-lr"], work, ENV, at_lock=True,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            held.write(three.build().files["arc.vuq"])
            held.truncate()
            held.flush()
            os.kill(p.pid, signal.SIGCONT)
            fcntl.flock(held, fcntl.LOCK_UN)
            out, err = p.communicate(timeout=600)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual([k for k, _ in parse_raw(out)], ["A", "C", "C", "C"])

    def test_readers_share_the_archive(self):
        with open(FIXTURE.path, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_SH)
            p = run_tool("vuqlist", ["arc", "-lr"], FIXTURE.dir, timeout=600)
        self.assertEqual(p.returncode, 0)
        self.assertNotIn(b"waiting", p.stderr)  # nothing to wait for: nothing said

    def test_a_reader_waiting_for_the_lock_says_so_once(self):
        for tool, words in (("vuqlist", ["arc", "-lr"]), ("vuqextract", ["arc", "-c0", "-t", "*"])):
            with self.subTest(tool=tool):
                with open(FIXTURE.path, "rb") as held:
                    fcntl.flock(held, fcntl.LOCK_EX)
                    p = subprocess.Popen([os.path.join(BIN, tool)] + words, cwd=FIXTURE.dir, env=ENV,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    time.sleep(0.5)
                    self.assertIsNone(p.poll(), "did not wait for the lock")
                    fcntl.flock(held, fcntl.LOCK_UN)
                    out, err = p.communicate(timeout=600)
                self.assertEqual(p.returncode, 0, err)
                line = b"waiting for another program to release archive 'arc.vuq' ...\n"
                self.assertEqual(err.count(line), 1, err)
                self.assertEqual(err.count(b"waiting"), 1, err)

    def test_an_archive_that_cannot_be_opened_gives_the_reason(self):
        work = tempfile.mkdtemp(prefix="vuqlist-open-")
        self.addCleanup(shutil.rmtree, work, True)
        os.mkdir(os.path.join(work, "dir.vuq"))
        shutil.copy(FIXTURE.path, os.path.join(work, "closed.vuq"))
        os.chmod(os.path.join(work, "closed.vuq"), 0)
        rows = [("missing.vuq", "No such file or directory"), ("dir.vuq", "Is a directory")]
        if os.geteuid() != 0:  # root reads whatever the mode bits say
            rows.append(("closed.vuq", "Permission denied"))
        for name, reason in rows:
            for tool, words in (("vuqlist", [name]), ("vuqextract", [name, "-c0", "*"])):
                with self.subTest(tool=tool, name=name):
                    p = run_tool(tool, words, work)
                    self.assertEqual(status(p.returncode), -3)
                    self.assertIn("could not open archive file '%s'\nreason: %s\n" % (name, reason),
                                  p.stderr.decode())

    def test_chapters_beyond_4_gib_are_walked_in_64_bits(self):
        """A chapter whose predecessor's size passes 4 GiB (a sparse file): cutting the walk to
        32 bits would look for it 4 GiB too early."""
        work = tempfile.mkdtemp(prefix="vuqlist-big-")
        try:
            b = vw.ArchiveBuilder(main_name="big.vuq")
            b.chapter("zero", [vw.File("a", b"a")])
            b.chapter("one", [vw.File("b", b"b")])
            built = b.build()
            _, ch1, _ = built.locate("chapter", 1)
            built.set_field("chapter", 0, "chapterSize", vf.parse_chapter_chunk(built.files["big.vuq"], 160).chapterSize
                            + (1 << 32))
            data = bytes(built.files["big.vuq"])
            path = os.path.join(work, "big.vuq")
            with open(path, "wb") as f:
                f.write(data[:ch1])
                f.seek(ch1 + (1 << 32))
                f.write(data[ch1:])
            p = run_tool("vuqlist", ["big.vuq", "-lr"], work)
            no_sanitizer_report(self, p)
            self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
            lines = parse_raw(p.stdout)
            self.assertEqual([(k, f[1]) for k, f in lines[1:]], [("C", b"zero"), ("C", b"one")])
            self.assertGreater(int(lines[1][1][4]), 1 << 32)  # the chapter size in full
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
