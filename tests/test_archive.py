# test_archive.py -- vuqarchive end to end: chapters, compare modes, dedup, data files, masks, failures
"""Process-level tests of vuqarchive.

Every run goes through the built tools as processes; the archive is then read back with the
independent reader of tests/vuqtest/format.py, which checks every header check, every block's
length and CRC-32 and every file's MD5, and the file data it joins is compared with the source
tree byte for byte.
"""

import hashlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest import shim  # noqa: E402
from vuqtest.skips import skip_unless  # noqa: E402
from vuqtest.tools import noise, read as read_file, status, write  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")


def run(name, args, cwd, timeout=600, **kw):
    return subprocess.run([os.path.join(BIN, name)] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=timeout, **kw)


def out(p):
    return p.stdout.decode("utf-8", "replace")


def err(p):
    return p.stderr.decode("utf-8", "replace")


def text(n, seed):
    words = [b"archive", b"chapter", b"block", b"entry", b"data", b"file", b"%d" % seed]
    out_ = bytearray()
    i = seed
    while len(out_) < n:
        out_ += words[i % len(words)] + b" "
        i = i * 7 + 3
    return bytes(out_[:n])


def tree_files(root, rel=""):
    """{relative name: bytes} of every regular file below root, and the set of directories."""
    files, dirs = {}, set()
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, rel)):
        r = os.path.relpath(dirpath, root)
        if r != ".":
            dirs.add(r)
        for fn in filenames:
            p = os.path.join(dirpath, fn)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    files[os.path.relpath(p, root)] = f.read()
    return files, dirs


class ArchiveCase(unittest.TestCase):
    """A temporary work directory with an archive in it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vuq_archive_")
        self.arc = os.path.join(self.dir, "a.vuq")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def create(self, *opts):
        p = run("vuqcreate", [self.arc] + list(opts), self.dir)
        self.assertEqual(p.returncode, 0, err(p))

    def archive(self, *args, expect=0):
        p = run("vuqarchive", ["a.vuq"] + list(args), self.dir)
        self.assertEqual(status(p.returncode), expect, out(p) + err(p))
        self.assertNotIn("Sanitizer", err(p))
        return p

    def read(self, allow=()):
        arc = vf.read_archive(self.arc, strict=True, allow=allow)
        self.addCleanup(arc.close)
        return arc

    def entries(self, arc, chapter):
        return {e.name.decode("utf-8", "surrogateescape"): e for e in arc.chapter(chapter).files}

    def assertChapterHolds(self, arc, chapter, files, dirs=()):
        """The chapter holds exactly these files (byte for byte) and directories."""
        got = self.entries(arc, chapter)
        want = set(files) | set(dirs)
        self.assertEqual(set(got), want)
        for name, data in files.items():
            self.assertFalse(got[name].is_dir, name)
            self.assertEqual(arc.file_data(got[name]), data, name)
            self.assertEqual(got[name].md5, hashlib.md5(data).digest(), name)
        for name in dirs:
            self.assertTrue(got[name].is_dir, name)
        # file numbers are dense and in list order
        self.assertEqual([e.fileNo for e in arc.chapter(chapter).files], list(range(len(got))))

    def make_tree(self):
        src = os.path.join(self.dir, "src")
        write(os.path.join(src, "a.txt"), text(150000, 1))
        write(os.path.join(src, "b.bin"), noise(70000, 2))
        write(os.path.join(src, "empty"), b"")
        write(os.path.join(src, "sub", "c.txt"), text(1000, 3))
        write(os.path.join(src, "sub", "deep", "d.txt"), text(61440, 4))  # exactly one block
        write(os.path.join(src, "sub", "deep", "e.txt"), text(61441, 5))  # one byte more
        os.makedirs(os.path.join(src, "hollow"))
        return src


class ChapterRuns(ArchiveCase):
    def test_new_chapter_holds_the_tree_and_reports(self):
        src = self.make_tree()
        self.create()
        p = self.archive("-nfirst", "-mthe comment", "-t20040102030405", "-R", "src")
        o = out(p)
        self.assertIn("VUQArchive V0.6.3: startup at ", o)
        self.assertIn("Using zlib-1.2.1 and a few source parts of zip-2.3 and unzip-5.50\n", o)
        self.assertIn("Archiving into new chapter 0000:\n", o)
        self.assertIn("added file 'src/empty' (0b)\n", o)
        self.assertIn("added dir  'src/hollow' (0b)\n", o)
        self.assertIn("Archived 10 files/directories, failed 0, failed extra data 0\n", o)
        self.assertIn("\nVUQArchive: finished at ", o)
        files, dirs = tree_files(self.dir, "src")
        arc = self.read()
        self.assertEqual(arc.header.noOfChapters, 1)
        ch = arc.chapter(0)
        self.assertEqual((ch.name, ch.comment, ch.creationTime), (b"first", b"the comment", 1073012645))
        self.assertEqual(ch.chapterNo, 0)
        self.assertEqual(ch.offset, 160)
        self.assertChapterHolds(arc, 0, files, dirs | {"src"})
        # block info of the one-block file and of the file one byte longer
        e = self.entries(arc, 0)
        self.assertEqual([b.blockInfo for b in e["src/sub/deep/d.txt"].blocks], [0x03])
        self.assertEqual([(b.lenOri, b.blockInfo & 3) for b in e["src/sub/deep/e.txt"].blocks],
                         [(61440, 1), (1, 2)])
        self.assertTrue(e["src/empty"].flags & vf.FEFLAG_UNCHANGED)
        self.assertEqual(e["src/empty"].md5, hashlib.md5(b"").digest())

    def test_second_run_with_fast_compare_packs_nothing(self):
        src = self.make_tree()
        self.create()
        self.archive("-n", "-r", "src")
        size = os.path.getsize(self.arc)
        p = self.archive("-nsecond", "-cf", "-r", "src")
        o = out(p)
        self.assertIn("Added 0 new blocks (original: 0b, zipped: 0b),\n", o)
        self.assertIn(" read 0 bytes", o)
        arc = self.read()
        self.assertEqual(arc.header.noOfChapters, 2)
        self.assertEqual(arc.chapter(1).noOfBlocks, 0)
        files, dirs = tree_files(self.dir, "src")
        self.assertChapterHolds(arc, 1, files, {"src/sub", "src/sub/deep"})
        for e in arc.chapter(1).files:
            if not e.is_dir:
                self.assertTrue(e.flags & vf.FEFLAG_UNCHANGED, e.name)
                self.assertEqual(e.lenZip, 0)
        # the second chapter added only its inventory to the main file
        self.assertLess(os.path.getsize(self.arc) - size, 4096)
        # -r skips the empty directory and the named directory itself
        self.assertNotIn("src/hollow", self.entries(arc, 1))
        self.assertNotIn("src", self.entries(arc, 1))

    def test_last_chapter_keeps_its_files_and_takes_new_ones(self):
        src = self.make_tree()
        self.create()
        self.archive("-nbase", "-mkept", "-R", "src")
        before = self.read()
        old = {n: before.file_data(e) for n, e in self.entries(before, 0).items() if not e.is_dir}
        before.close()
        write(os.path.join(src, "a.txt"), text(150000, 99))  # changed, but already in the chapter
        write(os.path.join(src, "new.txt"), text(5000, 7))
        write(os.path.join(src, "sub", "new2.bin"), noise(100000, 8))
        p = self.archive("-l", "-mignored", "-R", "src")
        self.assertIn("Archiving into last chapter 0000:\n", out(p))
        arc = self.read()
        self.assertEqual(arc.header.noOfChapters, 1)
        ch = arc.chapter(0)
        self.assertEqual((ch.name, ch.comment), (b"base", b"kept"))
        got = self.entries(arc, 0)
        for name, data in old.items():
            self.assertEqual(arc.file_data(got[name]), data, name)  # kept untouched
        self.assertEqual(arc.file_data(got["src/new.txt"]), text(5000, 7))
        self.assertEqual(arc.file_data(got["src/sub/new2.bin"]), noise(100000, 8))
        self.assertEqual([e.fileNo for e in ch.files], list(range(len(ch.files))))
        # the old sections stay behind as unused bytes inside the chapter's block data
        self.assertGreater(ch.sections["H"].offset, before.chapter(0).sections["D"].offset)

    def test_last_chapter_of_an_empty_archive_becomes_chapter_0(self):
        self.make_tree()
        self.create()
        p = self.archive("-l", "-cm", "src/a.txt")
        self.assertIn("Archiving into new chapter 0000:\n", out(p))
        arc = self.read()
        ch = arc.chapter(0)
        self.assertEqual((ch.name, ch.offset), (b"Chapter 0000", 160))

    def test_default_chapter_name_is_bak_and_the_time(self):
        self.make_tree()
        self.create()
        self.archive("-n", "src/a.txt")
        name = self.read().chapter(0).name.decode()
        self.assertRegex(name, r"^BAK \d{4}-\d\d-\d\d \d\d:\d\d$")
        self.archive('-n"', "src/a.txt")  # a lone quote leaves the name empty: numbered
        self.assertEqual(self.read().chapter(1).name, b"Chapter 0001")
        self.archive('-n"quoted name"', "src/a.txt")
        self.assertEqual(self.read().chapter(2).name, b"quoted name")


class CompareModes(ArchiveCase):
    """(method, what happened to the file) -> taken over from the previous chapter or packed."""

    CASES = [
        # method, change, taken over
        ("-cf", "none", True),
        ("-cf", "touch", False),      # new mtime: attributes differ
        ("-cf", "content", False),
        ("-cc", "none", True),
        ("-cc", "touch", True),       # same bytes: same block CRCs
        ("-cc", "content", False),
        ("-cm", "none", True),
        ("-cm", "touch", True),
        ("-cm", "content", False),
        ("-cx", "none", False),       # exact: always packed (and deduplicated)
    ]

    def test_methods(self):
        for method, change, taken in self.CASES:
            with self.subTest(method=method, change=change):
                self.tearDown()
                self.setUp()
                f = os.path.join(self.dir, "f.txt")
                other = os.path.join(self.dir, "g.txt")
                write(f, text(130000, 11))
                write(other, text(2000, 12))
                os.utime(f, (1500000000, 1500000000))
                self.create()
                self.archive("-n", "f.txt", "g.txt")
                # No wait: whether the content change below falls into the chapter's second
                # (then the times are alike and -cf compares the content) or a later one (the
                # change time differs), it must not be taken over.
                if change == "touch":
                    os.utime(f, (1500000100, 1500000100))
                elif change == "content":
                    with open(f, "r+b") as fh:
                        fh.seek(70000)
                        fh.write(b"CHANGED")
                    os.utime(f, (1500000000, 1500000000))  # same size and mtime
                p = self.archive("-n", method, "f.txt", "g.txt")
                read = int(out(p).split(", read ")[1].split(" bytes")[0])
                # the unchanged other file is taken over by every method but -cx
                expect_read = (0 if taken else 130000) + (2000 if method == "-cx" else 0)
                self.assertEqual(read, expect_read, out(p))
                arc = self.read()
                with open(f, "rb") as fh:
                    self.assertEqual(arc.file_data(self.entries(arc, 1)["f.txt"]), fh.read())
                blocks = self.entries(arc, 1)["f.txt"].blocks
                if taken:
                    old = self.entries(arc, 0)["f.txt"].blocks
                    self.assertEqual([b.key() for b in blocks], [b.key() for b in old])
                    self.assertEqual([b.blockInfo for b in blocks], [b.blockInfo for b in old])


class Dedup(ArchiveCase):
    def test_repeated_blocks_and_identical_files_are_stored_once(self):
        block = noise(61440, 21)
        write(os.path.join(self.dir, "rep.bin"), block * 3 + block[:100])
        write(os.path.join(self.dir, "copy.bin"), block * 3 + block[:100])
        self.create()
        p = self.archive("-n", "rep.bin", "copy.bin")
        arc = self.read()
        ch = arc.chapter(0)
        packed = len(zlib.compress(block, 5))
        tail = len(zlib.compress(block[:100], 5))
        # two distinct blocks in all, whatever the number of files and repeats
        self.assertEqual(ch.noOfBlocks, 2)
        self.assertEqual(ch.realSizeBlockData, packed + tail)
        self.assertEqual(ch.sections["B"].size, vf.align4(packed + tail))
        e = self.entries(arc, 0)
        self.assertEqual([b.blockInfo for b in e["rep.bin"].blocks], [0x01, 0x08, 0x08, 0x02])
        self.assertTrue(e["copy.bin"].flags & vf.FEFLAG_UNCHANGED)
        self.assertEqual(e["copy.bin"].lenZip, 0)
        self.assertIn("added file 'copy.bin' (184420b, packed 100%)\n", out(p))
        self.assertIn("reused 6 already archived blocks", out(p))

    def test_same_data_in_a_new_chapter_needs_no_block(self):
        write(os.path.join(self.dir, "x.bin"), noise(200000, 22))
        self.create()
        self.archive("-n", "x.bin")
        os.rename(os.path.join(self.dir, "x.bin"), os.path.join(self.dir, "y.bin"))
        self.archive("-n", "y.bin")
        arc = self.read()
        self.assertEqual(arc.chapter(1).noOfBlocks, 0)
        self.assertEqual(arc.file_data(self.entries(arc, 1)["y.bin"]), noise(200000, 22))


class DataFiles(ArchiveCase):
    def test_rollover_at_64k(self):
        self.create("-f64k", "-b16k")
        for i in range(6):
            write(os.path.join(self.dir, "in", "n%d.bin" % i), noise(40000, 30 + i))
        self.archive("-n", "-r", "in")
        arc = self.read()
        names = sorted(n for n in os.listdir(self.dir) if n.startswith("a.vuq_"))
        self.assertGreaterEqual(len(names), 4)
        self.assertEqual(names, ["a.vuq_%04d" % (i + 1) for i in range(len(names))])
        self.assertEqual(arc.header.dataFilesCount, len(names))
        self.assertEqual(arc.chapter(0).noOfDataFiles, len(names))
        self.assertEqual(arc.chapter(0).sections["B"].size, 0)  # no block in the main file
        for n in names:
            size = os.path.getsize(os.path.join(self.dir, n))
            self.assertLessEqual(size, 65536)
        for df in arc.datafiles.values():
            self.assertEqual(df.header.curDataSize, df.size)
        files, _ = tree_files(self.dir, "in")
        self.assertChapterHolds(arc, 0, files, set())
        # a second run continues in the last data file and rolls over from there
        write(os.path.join(self.dir, "in2", "m.bin"), noise(90000, 40))
        self.archive("-n", "-r", "in2")
        arc = self.read()
        self.assertEqual(arc.file_data(self.entries(arc, 1)["in2/m.bin"]), noise(90000, 40))
        self.assertGreater(arc.header.dataFilesCount, len(names))

    def test_first_data_file_is_begun_even_without_new_blocks(self):
        self.create("-f64k")
        write(os.path.join(self.dir, "e"), b"")
        self.archive("-n", "e")
        self.assertTrue(os.path.exists(self.arc + "_0001"))
        arc = self.read()
        self.assertEqual(arc.header.dataFilesCount, 1)
        self.assertEqual(arc.datafiles[1].size, 16 + 26 + len("a.vuq"))


class DataFileChecks(ArchiveCase):
    """A data file the chapters name that is missing, foreign or damaged stops the run before it
    writes anything: blocks deduplicated against blocks of that file could never be restored."""

    CASES = [
        ("missing", -15, "DF Check Error: data file 'a.vuq_0001' of this archive is missing\n"),
        ("foreign", -20, "wrong data file 'a.vuq_0001' for VUQ main file 'a.vuq'\n"),
        ("damaged", -5, "DF Check Error: head record of data file 'a.vuq_0001' cannot be read\n"),
    ]

    def files(self):
        got = {}
        for n in sorted(os.listdir(self.dir)):
            if n.startswith("a.vuq"):
                with open(os.path.join(self.dir, n), "rb") as f:
                    got[n] = f.read()
        return got

    def test_bad_data_files(self):
        for how, code, message in self.CASES:
            with self.subTest(data_file=how):
                self.tearDown()
                self.setUp()
                write(os.path.join(self.dir, "f.bin"), noise(30000, 60))
                write(os.path.join(self.dir, "g.bin"), noise(30000, 61))
                self.create("-f64k")
                self.archive("-n", "f.bin")
                df = self.arc + "_0001"
                if how == "missing":
                    os.unlink(df)
                elif how == "foreign":
                    p = run("vuqcreate", ["b.vuq", "-f64k"], self.dir)
                    self.assertEqual(p.returncode, 0, err(p))
                    p = run("vuqarchive", ["b.vuq", "-n", "f.bin"], self.dir)
                    self.assertEqual(p.returncode, 0, err(p))
                    shutil.copy(os.path.join(self.dir, "b.vuq_0001"), df)
                else:
                    with open(df, "r+b") as f:
                        f.truncate(20)
                before = self.files()
                for mode in ("-n", "-l"):
                    p = self.archive(mode, "-cm", "f.bin", "g.bin", expect=code)
                    self.assertIn(message, err(p))
                    if how != "foreign":
                        self.assertIn("the run is stopped before anything is written\n", err(p))
                    self.assertNotIn("Archiving into", out(p))
                    self.assertEqual(self.files(), before)


class DamagedHeaders(ArchiveCase):
    """Header fields that are outside input: a damaged one never lets a run write over a chapter."""

    def two_chapters(self):
        write(os.path.join(self.dir, "f.bin"), noise(30000, 70))
        write(os.path.join(self.dir, "g.bin"), noise(30000, 71))
        write(os.path.join(self.dir, "h.bin"), noise(30000, 72))
        self.create()
        self.archive("-n", "f.bin")
        self.archive("-n", "g.bin")

    def patch(self, chunk, field, change):
        """Change one field of the archive chunk or of the last chapter's chunk (its header
        check made to fit, so that only the value is wrong)."""
        with open(self.arc, "r+b") as f:
            buf = f.read()
            head = vf.parse_archive_chunk(buf, 0)
            at = 0 if chunk == "archive" else head.lastChapter
            rec = head if chunk == "archive" else vf.parse_chapter_chunk(buf, at)
            setattr(rec, field, change(getattr(rec, field)))
            f.seek(at)
            f.write(vf.pack_archive_chunk(rec) if chunk == "archive" else vf.pack_chapter_chunk(rec))

    def test_damaged_fields_stop_the_run_before_it_writes(self):
        damaged_chapter = "the last chapter (1) of archive 'a.vuq' is damaged"
        cases = [
            # the last chapter would end inside its own sections, or far beyond the file
            ("chapter", "chapterSize", lambda v: v - 256, damaged_chapter),
            ("chapter", "chapterSize", lambda v: v + (1 << 40), damaged_chapter),
            # data file sizes vuqcreate never sets, in an archive without data files
            ("archive", "dataFilesSize", lambda v: 255, "has a damaged header"),
            ("archive", "dataFilesSize", lambda v: 0x80000000, "has a damaged header"),
        ]
        for chunk, field, change, message in cases:
            with self.subTest(chunk=chunk, field=field, value=change(0)):
                self.tearDown()
                self.setUp()
                self.two_chapters()
                self.patch(chunk, field, change)
                with open(self.arc, "rb") as f:
                    before = f.read()
                for mode in ("-n", "-l"):
                    p = self.archive(mode, "h.bin", expect=-18)
                    self.assertIn(message, err(p))
                    with open(self.arc, "rb") as f:
                        self.assertEqual(f.read(), before)
                    self.assertFalse(os.path.exists(self.arc + "_0001"))


class Selection(ArchiveCase):
    """Include and exclude words, mask files: which names end up in the chapter."""

    def setUp(self):
        super().setUp()
        for n in ["k1.txt", "k2.txt", "x1.bak", "x2.bak", "s/k3.txt", "s/x3.bak"]:
            write(os.path.join(self.dir, "t", n), n.encode())

    def names(self):
        arc = self.read()
        return {n for n, e in self.entries(arc, arc.header.noOfChapters - 1).items() if not e.is_dir}

    CASES = [
        (["t/*"], {"t/k1.txt", "t/k2.txt", "t/x1.bak", "t/x2.bak"}),
        (["t/*", "-x", "*.bak"], {"t/k1.txt", "t/k2.txt"}),
        (["-x", "*.bak", "-i", "t/*"], {"t/k1.txt", "t/k2.txt", "t/x1.bak", "t/x2.bak"}),
        (["-r", "t", "-x", "t/s/*"], {"t/k1.txt", "t/k2.txt", "t/x1.bak", "t/x2.bak"}),
        (["-r", "t", "-x", "*.BAK", "-i", "t/s/x3.bak"], {"t/k1.txt", "t/k2.txt", "t/s/k3.txt", "t/s/x3.bak"}),
        (["t/k1.txt", "-x", "t/k1.txt", "-i", "t/k1.txt"], {"t/k1.txt"}),
    ]

    def test_words(self):
        for words, want in self.CASES:
            with self.subTest(words=words):
                self.tearDown()
                self.setUp()
                self.create()
                self.archive("-n", *words)
                self.assertEqual(self.names(), want)

    def test_exclude_words_only_mark_what_is_there(self):
        self.create()
        p = self.archive("-n", "-x", "*.bak", "t/*", expect=-1)
        self.assertIn("warning: nothing to archive ...\n", out(p))
        self.assertEqual(vf.read_archive(self.arc).header.noOfChapters, 0)

    def test_mask_files(self):
        # the last line without a newline counts; CR LF line ends are taken as line ends
        write(os.path.join(self.dir, "inc.lst"), b"t/k1.txt\r\nt/s/*\nt/x1.bak")
        write(os.path.join(self.dir, "exc.lst"), b"*.bak\n")
        self.create()
        p = self.archive("-n", "-i@inc.lst", "-x@exc.lst", "-i@missing.lst")
        self.assertIn("Error: could not read filemasks from file 'missing.lst'", err(p))
        self.assertIn("ignoring '-i@missing.lst'", err(p))
        self.assertEqual(self.names(), {"t/k1.txt", "t/s/k3.txt"})


class OwnFiles(ArchiveCase):
    def test_archive_and_data_files_are_never_archived(self):
        self.create("-f64k")
        write(os.path.join(self.dir, "f.bin"), noise(100000, 50))
        # names like the archive's are other files: only the archive's own files are left out
        write(os.path.join(self.dir, "A.VUQ"), b"upper")
        write(os.path.join(self.dir, "a.vuq_notes"), b"notes")
        for word in ["a.vuq", "./a.vuq", os.path.join(self.dir, "a.vuq")]:
            with self.subTest(archive_word=word):
                p = run("vuqarchive", [word, "-n", "-r", "."], self.dir)
                self.assertEqual(status(p.returncode), 0, out(p) + err(p))
                arc = self.read()
                names = {n for n in self.entries(arc, arc.header.noOfChapters - 1)}
                self.assertIn("f.bin", names)
                self.assertEqual({n for n in names if "a.vuq" in n.lower()}, {"A.VUQ", "a.vuq_notes"})
                self.assertIn("skipping file 'a.vuq': it is a file of this archive\n", out(p))


class Failures(ArchiveCase):
    def test_command_line_errors(self):
        self.create()
        cases = [
            (["a.vuq"], 0, "usage:\n", ""),
            (["-h", "x"], 0, "usage:\n", ""),
            (["nothere", "-n", "f"], -3, "", "could not open archive file 'nothere.vuq'\n"
                                             "reason: No such file or directory\n"),
            (["-n", "-r"], -1, "", "Error: cannot find archive file name\n"),
            (["a.vuq", "-n", "-r"], -1, "", "Error: missing which file(s) to archive\n"),
            (["a.vuq", "-n", "-l", "x"], -1, "", "Error: combined use of -l and -n<no> senseless\n"),
            (["a.vuq", "x"], -1, "", "Error: one of -l or -n must be specified\n"),
            (["-i@x", "a.vuq"], -1, "", "Error: please specify the archive file name first.\n"),
        ]
        for args, code, o, e in cases:
            with self.subTest(args=args):
                p = run("vuqarchive", args, self.dir)
                self.assertEqual(status(p.returncode), code, out(p) + err(p))
                self.assertIn(o, out(p))
                self.assertIn(e, err(p))
        self.assertEqual(os.path.getsize(self.arc), 158)

    def test_archive_that_cannot_be_opened_says_why(self):
        # (archive word, how it is made unopenable, reason); the run fails before it writes
        write(os.path.join(self.dir, "f"), b"data")
        os.mkdir(os.path.join(self.dir, "dir.vuq"))
        rows = [
            ("nothere.vuq", None, "No such file or directory"),
            ("dir.vuq", None, "Is a directory"),
            ("a.vuq", "read-only file", "Permission denied"),
            ("mnt/a.vuq", "read-only file system", "Read-only file system"),
        ]
        for word, how, reason in rows:
            with self.subTest(word=word):
                path = os.path.join(self.dir, word)
                argv = [os.path.join(BIN, "vuqarchive"), word, "-n", "f"]

                def attempt():
                    before = read_file(path) if os.path.isfile(path) else None
                    p = subprocess.run(argv, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=ENV, timeout=600)
                    self.assertEqual(status(p.returncode), -3, out(p) + err(p))
                    self.assertIn("could not open archive file '%s'\nreason: %s\n" % (word, reason), err(p))
                    if before is not None:
                        self.assertEqual(read_file(path), before)

                if how == "read-only file":
                    self.create()
                    os.chmod(self.arc, 0o444)
                    if os.geteuid() == 0:  # root writes into any file: run as nobody
                        os.chmod(self.dir, 0o755)
                        os.chmod(os.path.join(self.dir, "f"), 0o644)
                        argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
                if how != "read-only file system":
                    attempt()
                    continue
                mnt = os.path.join(self.dir, "mnt")
                os.mkdir(mnt)
                skip_unless("root, to mount a tmpfs", os.geteuid() == 0)
                p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt], capture_output=True)
                skip_unless("mounting a tmpfs", p.returncode == 0, err(p).strip())
                try:  # unmounted here: tearDown removes the work directory before any cleanup
                    self.assertEqual(run("vuqcreate", [path], self.dir).returncode, 0)
                    subprocess.run(["mount", "-o", "remount,ro", mnt], check=True)
                    attempt()
                finally:
                    subprocess.run(["umount", "-l", mnt])

    def test_data_file_that_cannot_be_made_says_why(self):
        # a directory where the next data file goes: the run fails as one that cannot open its
        # archive, with the reason and nothing else, and gives back what it appended
        self.create("-f64k")
        write(os.path.join(self.dir, "f"), os.urandom(30000))
        self.archive("-n", "f")
        write(os.path.join(self.dir, "g"), os.urandom(200000))
        os.makedirs(os.path.join(self.dir, "a.vuq_0002", "in the way"))
        names = ["a.vuq", "a.vuq_0001"]
        before = [read_file(os.path.join(self.dir, n)) for n in names]
        p = run("vuqarchive", ["a.vuq", "-n", "g"], self.dir)
        self.assertEqual(status(p.returncode), -3, out(p) + err(p))
        self.assertIn("Error: couldn't open file 'a.vuq_0002' with mode 'w+b'\nreason: Is a directory\n", err(p))
        # the repair takes no directory for a data file it reads
        self.assertNotIn("Error reading", out(p))
        self.assertNotIn("vuq_io_readdata", err(p))
        self.assertEqual([read_file(os.path.join(self.dir, n)) for n in names], before)

    def test_usage_text(self):
        p = run("vuqarchive", [], self.dir)
        o = out(p)
        self.assertEqual(status(p.returncode), 0)
        self.assertIn("usage:\nvuqarchive <archiv> -n<name> [options] [-d<level>] [-w<millis>] <files>\n", o)
        self.assertIn('    -n[<"name">]: create a *n*ew chapter with name <"name">\n', o)
        self.assertTrue(o.endswith("    -w<millis>:   *w*ait <millis> milliseconds after each file\n"), o[-200:])

    def archive_unprivileged(self, *args):
        """vuqarchive on a.vuq where permissions count (root reads everything: run as nobody)."""
        argv = [os.path.join(BIN, "vuqarchive"), "a.vuq"] + list(args)
        if os.geteuid() == 0:
            os.chmod(self.dir, 0o777)
            os.chmod(self.arc, 0o666)
            argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
        p = subprocess.run(argv, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=ENV, timeout=600)
        self.assertNotIn("Sanitizer", err(p))
        return p

    def test_unreadable_file_fails_alone(self):
        write(os.path.join(self.dir, "ok1.txt"), b"one")
        write(os.path.join(self.dir, "bad.txt"), b"secret")
        write(os.path.join(self.dir, "ok2.txt"), b"two")
        os.chmod(os.path.join(self.dir, "bad.txt"), 0)
        self.create()
        p = self.archive_unprivileged("-n", "ok1.txt", "bad.txt", "ok2.txt")
        self.assertEqual(status(p.returncode), -1, out(p) + err(p))
        self.assertIn("Error opening file 'bad.txt': bad.txt: Permission denied\n", err(p))
        self.assertIn("error adding file 'bad.txt'\n", out(p))
        self.assertIn("Warning: following 1 file(s) could not be archived:\n", out(p))
        self.assertIn("bad.txt (6 bytes, ", out(p))
        arc = self.read()
        # the failed file gave its number back: the numbers stay dense
        self.assertChapterHolds(arc, 0, {"ok1.txt": b"one", "ok2.txt": b"two"})

    # (words, mode of t/lock, exit status, directory listed as failed, names the chapter holds
    # besides t/ok.txt and t/sub/x.txt)
    UNREADABLE_DIRS = [
        (["-n", "-r", "t"], 0, -1, "t/lock", {"t/sub"}),
        (["-n", "-r", "t"], 0o644, -1, "t/lock", {"t/sub"}),  # names listed, not looked at
        (["-n", "-R", "t"], 0, -1, "t/lock", {"t", "t/sub", "t/hollow"}),
        (["-n", "-r", "t", "-x", "t/lock"], 0, 0, None, {"t/sub"}),  # left out on purpose
        (["-n", "t/ok.txt", "t/sub/x.txt", "t/lock"], 0, -1, "t/lock", set()),  # no recursion
        (["-n", "t/ok.txt", "t/sub/x.txt", "t/lock/*"], 0, -1, "t/lock", set()),  # a mask in it
        (["-l", "-R", "t"], 0, -1, "t/lock", {"t", "t/sub", "t/hollow", "t/lock", "t/lock/in.txt"}),
    ]

    def test_unreadable_directory_is_a_failure(self):
        for words, mode, code, listed, dirs in self.UNREADABLE_DIRS:
            with self.subTest(words=words, mode=oct(mode)):
                self.tearDown()
                self.setUp()
                write(os.path.join(self.dir, "t", "ok.txt"), b"ok")
                write(os.path.join(self.dir, "t", "sub", "x.txt"), b"x")
                write(os.path.join(self.dir, "t", "lock", "in.txt"), b"in")
                os.makedirs(os.path.join(self.dir, "t", "hollow"))
                self.create()
                if words[0] == "-l":  # the last chapter holds the directory from before
                    self.archive("-n", "-R", "t")
                lock = os.path.join(self.dir, "t", "lock")
                os.chmod(lock, mode)
                try:
                    p = self.archive_unprivileged(*words)
                finally:
                    os.chmod(lock, 0o755)
                self.assertEqual(status(p.returncode), code, out(p) + err(p))
                if listed:
                    self.assertIn("error adding dir  '%s'\n" % listed, out(p))
                    self.assertIn("Warning: following 1 file(s) could not be archived:\n", out(p))
                    self.assertRegex(out(p), r"\n%s \(0 bytes, [-0-9]+, [:0-9]+\): cannot read directory: "
                                             r"Permission denied\n" % listed)
                    self.assertIn("failed 1, failed extra data 0\n", out(p))
                else:
                    self.assertNotIn("could not be archived", out(p))
                arc = self.read()
                files = {"t/ok.txt": b"ok", "t/sub/x.txt": b"x"}
                if "t/lock/in.txt" in dirs:  # kept from the chapter before
                    files["t/lock/in.txt"] = b"in"
                self.assertChapterHolds(arc, arc.header.noOfChapters - 1, files, dirs - {"t/lock/in.txt"})

    def test_name_too_long_for_the_archive_fails_alone(self):
        # Each byte of a name above 0x7F takes two bytes in the archive (each byte is one
        # character): a path of some 770 bytes has an archive name of more than 1023 bytes, the
        # most a file entry record holds.
        part = ("\u00e9" * 127).encode()  # 254 bytes
        deep = os.path.join(b"u", part, part, part)
        long_file = os.path.join(deep, b"f")
        self.assertLess(len(long_file), 1023)
        write(os.path.join(self.dir.encode(), long_file), b"deep data")
        write(os.path.join(self.dir, "u", "ok.txt"), b"fine")
        self.create()
        p = run("vuqarchive", ["a.vuq", "-n", "-R", "u"], self.dir)
        # The run is not stopped by the name: the chapter is written with everything else.
        arc = self.read()
        stored = part.decode("latin-1")  # the archive's name of the part, read back as UTF-8
        self.assertChapterHolds(arc, 0, {"u/ok.txt": b"fine"}, {"u", "u/" + stored, "u/%s/%s" % (stored, stored)})
        # The scan names the directory whose name cannot be stored and does not enter it; the run
        # lists it as failed and does not end as a success.
        self.assertEqual(status(p.returncode), -1, out(p) + err(p))
        self.assertIn("': name longer than 1023 bytes\n", err(p))
        self.assertIn("Warning: following 1 file(s) could not be archived:\n", out(p))
        self.assertIn(": name longer than 1023 bytes in the archive\n", out(p))

    def test_missing_file_word_fails_alone(self):
        # A mistyped path must not pass as a full success; a mask that matches nothing is no error.
        write(os.path.join(self.dir, "ok.txt"), b"fine")
        self.create()
        p = self.archive("-n", "nosuchfile", "ok.txt", "*.none", expect=-1)
        self.assertIn("Error: 'nosuchfile' does not exist\n", err(p))
        self.assertIn("Warning: following 1 file(s) could not be archived:\n", out(p))
        self.assertIn("nosuchfile (0 bytes, 1970-01-01, 00:00:00): no such file or directory\n", out(p))
        self.assertChapterHolds(self.read(), 0, {"ok.txt": b"fine"})

    def test_special_file_named_directly_fails_alone(self):
        os.mkfifo(os.path.join(self.dir, "fifo"))
        write(os.path.join(self.dir, "ok.txt"), b"fine")
        self.create()
        p = self.archive("-n", "fifo", "ok.txt", expect=-1)
        self.assertIn("error adding file 'fifo'", out(p))
        self.assertChapterHolds(self.read(), 0, {"ok.txt": b"fine"})

    def test_file_vanishing_between_scan_and_run(self):
        for n in ["a1", "a2", "a3"]:
            write(os.path.join(self.dir, "v", n), n.encode() * 1000)
        self.create()
        skip_unless("kill shim", shim.unavailable() is None, shim.unavailable() or "")
        # stopped before its first write: the file list is made, nothing is archived yet
        proc = shim.start_stopped([os.path.join(BIN, "vuqarchive"), "a.vuq", "-n", "v/*"], self.dir, ENV,
                                  stop_at=1, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        os.unlink(os.path.join(self.dir, "v", "a2"))
        os.kill(proc.pid, signal.SIGCONT)
        o, e = proc.communicate(timeout=600)
        self.assertEqual(status(proc.returncode), -1, (o + e).decode())
        self.assertIn(b"error trying stat() for file 'v/a2': v/a2: No such file or directory\n", e)
        self.assertIn(b"Warning: following 1 file(s) could not be archived:\n", o)
        self.assertChapterHolds(self.read(), 0, {"v/a1": b"a1" * 1000, "v/a3": b"a3" * 1000})

    def test_file_replaced_between_scan_and_run(self):
        # The run packs what the scan saw or nothing: another file under the same name (a new
        # inode, another size) fails as changed, whether its own status is read or not.
        for n in ["a1", "a2", "a3"]:
            write(os.path.join(self.dir, "v", n), n.encode() * 1000)
        self.create()
        skip_unless("kill shim", shim.unavailable() is None, shim.unavailable() or "")
        proc = shim.start_stopped([os.path.join(BIN, "vuqarchive"), "a.vuq", "-n", "-r", "v"], self.dir, ENV,
                                  stop_at=1, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        write(os.path.join(self.dir, "v", "a2.new"), b"replacement" * 50)
        os.rename(os.path.join(self.dir, "v", "a2.new"), os.path.join(self.dir, "v", "a2"))
        os.kill(proc.pid, signal.SIGCONT)
        o, e = proc.communicate(timeout=600)
        self.assertEqual(status(proc.returncode), -1, (o + e).decode())
        self.assertIn(b"Error: cannot archive file 'v/a2': changed during the run\n", e)
        self.assertIn(b"error adding file 'v/a2'\n", o)
        self.assertIn(b"Warning: following 1 file(s) could not be archived:\n", o)
        self.assertChapterHolds(self.read(), 0, {"v/a1": b"a1" * 1000, "v/a3": b"a3" * 1000})


class ExtraData(ArchiveCase):
    """User extended attributes travel as extra data blocks after the file's data blocks."""

    ATTRS = [(b"color", b"blue"), (b"bin", b"\x00\xff\x10"), (b"empty", b"")]

    def setUp(self):
        super().setUp()
        self.f = os.path.join(self.dir, "x.txt")
        write(self.f, b"some data")
        try:
            for name, value in self.ATTRS:
                os.setxattr(self.f, b"user." + name, value)
        except OSError as e:
            skip_unless("user.* xattrs", False, str(e))
        self.create()

    def test_attributes_are_stored_and_stored_again_in_the_next_chapter(self):
        p = self.archive("-n", "x.txt")
        self.assertRegex(out(p), r"added file 'x.txt' \(9b, packed -?\d+%, \d+b EAs\)\n")
        self.archive("-n", "-cf", "x.txt")
        arc = self.read()
        for no in (0, 1):
            e = self.entries(arc, no)["x.txt"]
            self.assertTrue(e.flags & vf.FEFLAG_EXTRADATA)
            self.assertEqual([(x.type, x.noOfBlocks) for x in e.extras], [(0x0009, 1)])
            self.assertEqual(e.lenExtra, 18)
            got = sorted((n, v) for _, n, v in vf.parse_fea2(arc.extra_payload(e, 0)))
            self.assertEqual(got, sorted(self.ATTRS))
            self.assertEqual([(b.blockInfo & 7, b.blockType) for b in e.blocks], [(3, 0), (7, 1)])
        # the second chapter took the data over and found the extra data block stored already
        self.assertEqual(self.entries(arc, 1)["x.txt"].blocks[1].blockInfo, 0x0F)
        self.assertEqual(arc.chapter(1).noOfBlocks, 0)

    def test_taken_over_entry_without_extra_data_loses_the_flag(self):
        # A comparison method takes the entry of the previous chapter over, flags and all; its
        # extra data is stored anew, so a file that lost its attributes, or a run with -X,
        # stores none and must not say it has some.
        for how in ("removed", "-X"):
            with self.subTest(how=how):
                self.tearDown()
                self.setUp()
                self.archive("-n", "x.txt")
                if how == "removed":
                    for name, _ in self.ATTRS:
                        os.removexattr(self.f, b"user." + name)
                p = self.archive("-n", "-cm", "x.txt", *(["-X"] if how == "-X" else []))
                self.assertIn(" read 0 bytes", out(p))  # taken over, not packed
                e = self.entries(self.read(), 1)["x.txt"]
                self.assertEqual((e.extras, e.flags & vf.FEFLAG_EXTRADATA), ([], 0))
                self.assertTrue(e.flags & vf.FEFLAG_UNCHANGED)

    def test_no_extra_data_with_X(self):
        self.archive("-n", "-X", "x.txt")
        e = self.entries(self.read(), 0)["x.txt"]
        self.assertEqual((e.extras, e.flags & vf.FEFLAG_EXTRADATA, e.noOfBlocks), ([], 0, 1))


class Tracing(ArchiveCase):
    def test_every_debug_level_archives_the_same(self):
        src = self.make_tree()
        with open(os.path.join(src, "b.bin"), "rb") as f:
            write(os.path.join(src, "copy.bin"), f.read())
        self.create()
        for level in range(10):
            with self.subTest(level=level):
                p = self.archive("-n", "-cm", "-d%d" % level, "-R", "src")
                self.assertIn("debug level set to %d\n" % level, out(p))
        arc = self.read()
        files, dirs = tree_files(self.dir, "src")
        for no in range(10):
            self.assertChapterHolds(arc, no, files, dirs | {"src"})


class BigFile(ArchiveCase):
    @unittest.skipIf(os.environ.get("VUQ_SANITIZE") == "1", "too slow under the sanitizers (release build only)")
    def test_file_of_more_than_4_gib_is_archived_whole(self):
        # a sparse file: its zero blocks all deduplicate into one stored block
        big = os.path.join(self.dir, "big")
        size = (4 << 30) + 12345
        with open(big, "wb") as f:
            f.truncate(size)
            f.seek(size - 5)
            f.write(b"tail!")
        self.create()
        p = self.archive("-n", "big")
        arc = vf.read_archive(self.arc, verify_data=False)
        e = arc.chapter(0).files[0]
        self.assertEqual(e.lenOri, size)
        self.assertEqual(len(e.blocks), -(-size // 61440))
        self.assertEqual(sum(b.lenOri for b in e.blocks), size)
        self.assertLessEqual(arc.chapter(0).noOfBlocks, 3)
        md5 = hashlib.md5()
        with open(big, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 22), b""):
                md5.update(chunk)
        self.assertEqual(e.md5, md5.digest())
        self.assertIn("added file 'big' (%db, packed 100%%)" % size, out(p))
        arc.close()


if __name__ == "__main__":
    unittest.main()
