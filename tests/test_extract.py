# test_extract.py -- vuqextract: round trips through vuqarchive, the re-import script, the command
# line and its exit statuses, the overwrite modes and the modified-only mode
import os
import re
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vuqtest import format as fmt, tools, writer  # noqa: E402
from vuqtest.skips import skip_unless  # noqa: E402
from vuqtest.tools import F, D  # noqa: E402
from vuqtest.tools import read  # noqa: E402

BLOCK = 4096


def extract(*args, cwd, input=None):
    return tools.run("vuqextract", *args, cwd=cwd, input=input)


def ok(testcase, r):
    testcase.assertEqual(r.status, 0, r)
    return r


def pattern(n, seed):
    """n bytes that zlib cannot squeeze (a simple generator, reproducible)."""
    out = bytearray()
    x = seed * 2654435761 & 0xFFFFFFFF
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out += x.to_bytes(4, "little")
    return bytes(out[:n])


def fixture_layout():
    repeated = b"R" * 100 + pattern(BLOCK - 100, 7)
    return {
        "dir": {"sub": {"deep.txt": "deep\n", "deeper": {"leaf": b"leaf"}}, "empty": {}},
        "empty_file": b"",
        "multi.bin": pattern(5 * BLOCK + 123, 1),        # several blocks
        "repeat.bin": repeated * 6,                        # one block stored six times
        "same_a.txt": "identical contents\n" * 50,
        "same_b.txt": "identical contents\n" * 50,         # an identical file
        "big.bin": pattern(150 * 1024, 2),                 # larger than the data file limit
        "with space.txt": "space",
        "quote's \"x\".txt": "quotes",
        "colon:name": "colon",
        "back\\slash": "backslash",
        "non-utf8-\udcff\udcfe.bin": b"bytes",             # name bytes 0xFF 0xFE, not UTF-8
        "xattr.txt": F("x", xattrs={"user.k": b"value", "user.empty": b""}),
        "ro.txt": F("read only", readonly=True),
        "old.txt": F("old", mtime=86400 * 365),
    }


def archive(testcase, arc, src, name, *extra):
    r = tools.run("vuqarchive", arc, "-n" + name, "-R", *extra, "*", cwd=src)
    testcase.assertEqual(r.status, 0, r)


def snapshot_copy(src, dst):
    shutil.copytree(src, dst, symlinks=True, copy_function=shutil.copy2)


class RoundTrip(unittest.TestCase):
    """Three chapters archived with changes between them; every chapter restored exactly."""

    def setUp(self):
        self.tmp = tools.temp_dir(self, "vuqx-rt")
        self.work = os.path.join(self.tmp, "work")
        tools.make_tree(self.work, fixture_layout())
        self.xattrs = tools.xattrs_supported(self.tmp)
        self.arc = os.path.join(self.tmp, "backup.vuq")
        r = tools.run("vuqcreate", self.arc, "-b4k", "-l6", "-f64k", cwd=self.tmp)
        self.assertEqual(r.status, 0, r)
        self.snaps = []
        self.build_chapters()

    def build_chapters(self):
        w = self.work
        archive(self, self.arc, w, "first", "-mone")
        self.snaps.append(os.path.join(self.tmp, "snap0"))
        snapshot_copy(w, self.snaps[-1])
        # chapter 1: one block of a file changed, a file added, one removed, an xattr changed
        data = bytearray(read(os.path.join(w, "multi.bin")))
        data[2 * BLOCK + 5] ^= 0xFF
        with open(os.path.join(w, "multi.bin"), "wb") as f:
            f.write(data)
        os.utime(os.path.join(w, "multi.bin"), (tools.MTIME + 10, tools.MTIME + 10))
        with open(os.path.join(w, "dir", "new.txt"), "wb") as f:
            f.write(b"new in chapter 1")
        os.utime(os.path.join(w, "dir", "new.txt"), (tools.MTIME, tools.MTIME))
        os.utime(os.path.join(w, "dir"), (tools.MTIME, tools.MTIME))
        os.unlink(os.path.join(w, "colon:name"))
        if self.xattrs:
            os.setxattr(os.path.join(w, "xattr.txt"), "user.k", b"changed")
        os.utime(w, (tools.MTIME, tools.MTIME))
        archive(self, self.arc, w, "second", "-cm", "-mtwo")
        self.snaps.append(os.path.join(self.tmp, "snap1"))
        snapshot_copy(w, self.snaps[-1])
        # chapter 2: a new time on an unchanged file, a directory removed, an empty one added
        os.utime(os.path.join(w, "same_a.txt"), (tools.MTIME + 99, tools.MTIME + 99))
        shutil.rmtree(os.path.join(w, "dir", "sub", "deeper"))
        os.mkdir(os.path.join(w, "newdir"))
        for d in ("newdir", os.path.join("dir", "sub"), "."):
            os.utime(os.path.join(w, d), (tools.MTIME, tools.MTIME))
        archive(self, self.arc, w, "third", "-cm")
        self.snaps.append(os.path.join(self.tmp, "snap2"))
        snapshot_copy(w, self.snaps[-1])

    def same(self, src, dst):
        tools.assert_same_tree(self, src, dst, xattrs=self.xattrs)

    def test_every_chapter_comes_back_exactly(self):
        self.assertTrue(any(n.startswith("backup.vuq_0") for n in os.listdir(self.tmp)), "no data files made")
        for c in range(3):
            out = os.path.join(self.tmp, "out%d" % c)
            os.mkdir(out)
            r = ok(self, extract(self.arc, "-c%d" % c, "-R", "-p" + out, "*", cwd=self.tmp))
            self.assertIn("failed 0, extra data failed 0", r.out)
            self.same(self.snaps[c], out)
        # counted back: -c- is the last chapter
        out = os.path.join(self.tmp, "last")
        os.mkdir(out)
        ok(self, extract(self.arc, "-c-", "-R", "-p" + out, "*", cwd=self.tmp))
        self.same(self.snaps[2], out)
        # the restored bytes against an independent MD5, too
        with open(os.path.join(out, "big.bin"), "rb") as f:
            self.assertEqual(f.read(), pattern(150 * 1024, 2))

    def test_all_chapters_and_a_range_go_into_chapter_directories(self):
        out = os.path.join(self.tmp, "all")
        os.mkdir(out)
        r = ok(self, extract(self.arc, "-a", "-R", "*", cwd=out))
        for c in range(3):
            self.same(self.snaps[c], os.path.join(out, "Chap%04d" % c))
        self.assertIn("vuq_importall.cmd", os.listdir(out))

        rng = os.path.join(self.tmp, "range")
        os.mkdir(rng)
        ok(self, extract(self.arc, "-a1-2", "-R", "-p" + rng, "*", cwd=self.tmp))
        self.assertEqual(sorted(os.listdir(rng)), ["Chap0001", "Chap0002"])
        self.same(self.snaps[1], os.path.join(rng, "Chap0001"))
        script = read(os.path.join(self.tmp, "vuq_importall.cmd"))
        self.assertEqual(script.count(b"$b_vuqa "), 2)
        del r

    def test_test_mode_reads_everything_and_writes_nothing(self):
        out = os.path.join(self.tmp, "t")
        os.mkdir(out)
        r = ok(self, extract(self.arc, "-a", "-t", "-R", "*", cwd=out))
        self.assertEqual(os.listdir(out), [])
        self.assertIn("Testing chapter 0002:", r.out)
        self.assertIn("tested file 'Chap0000/big.bin' (file ok)", r.out)
        self.assertRegex(r.out, r"tested \d+ files/directories, failed 0")

    def test_test_mode_output_does_not_depend_on_what_is_on_disk(self):
        # Tested where the files exist and where nothing does: the same lines, but for the trace
        # of the existing target at the levels that print it.
        def run(cwd, *words):
            r = ok(self, extract(self.arc, "-c2", "-t", "-R", *words, "*", cwd=cwd))
            return re.sub(r"(startup at|finished at|Needed) .*|\d{5}\.\d{3}: |0x[0-9A-F]{6,}|(?<=count|erage|, max|, sum) \d+",
                          "", r.out)
        empty = os.path.join(self.tmp, "nothing_here")
        os.mkdir(empty)
        self.assertEqual(run(self.work), run(empty))
        traced = run(self.work, "-d6")
        self.assertIn("file 'big.bin' exists on hard drive already", traced)
        self.assertIn("file 'dir/sub' exists on hard drive already", traced)
        self.assertNotIn("exists on hard drive", run(empty, "-d6"))
        self.assertEqual(run(self.work, "-d4"), run(empty, "-d4"))
        self.assertEqual(os.listdir(empty), [])

    def test_a_few_entries_restored_over_a_whole_tree(self):
        # Only the selected entries are looked at on disk; the trace still names every entry
        # that exists, selected or not.
        out = os.path.join(self.tmp, "over")
        snapshot_copy(self.snaps[2], out)
        with open(os.path.join(out, "dir", "sub", "deep.txt"), "wb") as f:
            f.write(b"changed on disk")
        r = ok(self, extract(self.arc, "-c2", "-oa", "-p" + out, "-d6", "dir/sub/*", cwd=self.tmp))
        self.assertIn("file 'dir/sub/deep.txt' exists on hard drive already", r.out)
        self.assertIn("file 'big.bin' exists on hard drive already", r.out)
        self.assertEqual(re.findall(r"^extracted file '.*?'", r.out, re.M), ["extracted file '%s'" % os.path.join(out, "dir/sub/deep.txt")])
        self.same(self.snaps[2], out)

    def test_reimport_script_rebuilds_the_archive(self):
        out = os.path.join(self.tmp, "re")
        os.mkdir(out)
        ok(self, extract(self.arc, "-a", "-R", "*", cwd=out))
        env = dict(os.environ, PATH=tools.bin_dir() + os.pathsep + os.environ.get("PATH", ""), TZ="UTC")
        p = subprocess.run(["sh", "vuq_importall.cmd"], cwd=out, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        # every chapter directory is removed once its import succeeded
        self.assertEqual(sorted(os.listdir(out)), ["vuq_importall.cmd"])
        old = fmt.read_archive(self.arc)
        new = fmt.read_archive(self.arc + "_new")
        self.assertEqual(new.header.blockSize, old.header.blockSize)
        self.assertEqual(new.header.compression, old.header.compression)
        self.assertEqual(new.header.dataFilesSize, old.header.dataFilesSize)
        self.assertEqual(len(new.chapters), 3)
        for a, b in zip(old.chapters, new.chapters):
            self.assertEqual((a.name, a.comment, a.creationTime), (b.name, b.comment, b.creationTime))
            self.assertEqual(self.entries(old, a), self.entries(new, b))

    @staticmethod
    def entries(arc, chapter):
        out = {}
        for e in chapter.files:
            xa = []
            for i, x in enumerate(e.extras):
                if x.type == fmt.EXTRATYPE_OS2EA:
                    xa += sorted((n, v) for _, n, v in fmt.parse_fea2(arc.extra_payload(e, i)))
            out[e.name] = (e.is_dir, e.lenOri, e.md5 if not e.is_dir else b"", e.mtime, e.attributes, tuple(xa))
        return out


def small_archive(directory, files, chapters=1, **kw):
    b = writer.ArchiveBuilder(**kw)
    for c in range(chapters):
        b.chapter("c%d" % c, files)
    return b.build().write(directory)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tools.temp_dir(self, "vuqx-cl")
        self.arc = small_archive(self.tmp, [writer.File("a.txt", b"a")], chapters=3)

    def test_exit_statuses(self):
        cases = [
            # (arguments, status, text expected on stdout+stderr)
            (["backup"], 0, "usage:"),
            (["-h", "x", "y"], 0, "usage:"),
            (["missing", "-c0", "*"], -3, "could not open archive file 'missing.vuq'"),
            ([self.arc, "-c0"], -1, "Error: missing which file(s) to extract/test"),
            ([self.arc, "*"], -1, "Error: need chapter number or -a"),
            ([self.arc, "-a", "-c1", "*"], -1, "Error: combined use of -a and -c<no> senseless"),
            ([self.arc, "-c-3", "*", "-t"], -1, "Error: archive file doesn't contain a chapter no -1"),
            ([self.arc, "-c5", "*", "-t"], -1, "Error: archive file doesn't contain a chapter no 5"),
            ([self.arc, "-a5-7", "*", "-t"], -1, "doesn't contain chapters 5 to 7"),
            ([self.arc, "-c0", "-p", "*"], -1, "Error: option -p: no path given"),
            ([self.arc, "-c0", "-px*", "*"], -1, "may not contain wildcards"),
            ([self.arc, "-c-", "-t", "*"], 0, "Testing chapter 0002:"),
            ([self.arc, "-a7-3", "-t", "*"], -1, "doesn't contain chapters 7 to 7"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = extract(*args, cwd=self.tmp)
                self.assertEqual(r.status, status, r)
                self.assertIn(text, r.out + r.err)

    def test_option_values_are_numbers_or_refused(self):
        """A malformed value ends the run with -1 before anything is looked at or made: the
        option comes before the archive name 'missing' (else -3), and the target of the -p
        before it, which the answer 'y' would make, stays unmade."""
        refused = [  # (word, the end of its error line)
            ("-c", "is no chapter number"), ("-cl", "is no chapter number"),
            ("-clast", "is no chapter number"), ("-cx", "is no chapter number"),
            ("-c1x", "is no chapter number"), ("-c-x", "is no chapter number"),
            ("-c+1", "is no chapter number"), ("-c99999999999", "too large"),
            ("-d", "is no debug level"), ("-dx", "is no debug level"), ("-d12", "is no debug level"),
            ("-w", "is no wait"), ("-w5x", "is no wait"), ("-w-1", "is no wait"),
            ("-ax", "is no chapter range"), ("-a1x", "is no chapter range"),
            ("-a0-x", "is no chapter range"), ("-a--", "is no chapter range"),
            ("-a1-2-3", "is no chapter range"),
            ("-e", "is no extract mode"), ("-ex", "is no extract mode"), ("-emx", "is no extract mode"),
            ("-o", "is no overwrite mode"), ("-ox", "is no overwrite mode"), ("-oam", "is no overwrite mode"),
            ("-tc1x", "is no chapter number"),  # after a letter that takes nothing
        ]
        out = os.path.join(self.tmp, "made")
        for word, text in refused:
            with self.subTest(word=word):
                r = extract("-p" + out, word, "missing", "*", cwd=self.tmp, input=b"y\n")
                self.assertEqual(r.status, -1, r)
                self.assertIn("Error: option -%s: '%s' " % (word.lstrip("-t")[0], word), r.err)
                self.assertIn(text, r.err)
                self.assertFalse(os.path.exists(out))
        taken = [  # (words, the chapters worked on)
            (["-c0"], [0]), (["-c2"], [2]), (["-c02"], [2]), (["-c-0"], [2]), (["-c-"], [2]),
            (["-c-2"], [0]), (["-c1", "-d1"], [1]), (["-c1", "-w1"], [1]), (["-c1", "-em"], [1]),
            (["-c1", "-oa"], [1]), (["-c1", "-on"], [1]), (["-c1", "-om"], [1]),
            (["-a"], [0, 1, 2]), (["-a-"], [0, 1, 2]), (["-a1"], [1]), (["-a1-"], [1, 2]),
            (["-a-1"], [0, 1]), (["-a0-1"], [0, 1]),
        ]
        for words, chapters in taken:
            with self.subTest(words=words):
                r = ok(self, extract(self.arc, "-t", *words, "*", cwd=self.tmp))
                self.assertEqual(re.findall(r"^Testing chapter (\d+):$", r.out, re.M),
                                 ["%04d" % c for c in chapters])
        r = extract(self.arc, "-c-20", "-t", "*", cwd=self.tmp)
        self.assertEqual(r.status, -1, r)
        self.assertIn("Error: archive file doesn't contain a chapter no -18 (-c-20 counts back past chapter 0: "
                      "the archive holds 3 chapter(s))", r.err)

    def test_missing_target_is_made_only_when_asked(self):
        out = os.path.join(self.tmp, "new", "dir")
        r = extract(self.arc, "-c0", "-p" + out, "*", cwd=self.tmp)  # no terminal: the answer is no
        self.assertNotEqual(r.status, 0, r)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "new")))
        r = extract(self.arc, "-c0", "-p" + out, "*", cwd=self.tmp, input=b"n\n")
        self.assertEqual(r.status, 0, r)
        self.assertIn("path '%s' was not created" % out, r.out)
        r = ok(self, extract(self.arc, "-c0", "-p" + out, "*", cwd=self.tmp, input=b"y\n"))
        self.assertEqual(read(os.path.join(out, "a.txt")), b"a")

    def test_method_other_than_zlib_is_refused(self):
        d = os.path.join(self.tmp, "m")
        os.mkdir(d)
        arc = small_archive(d, [writer.File("a.txt", b"a")], override={"compression": 0x0105})
        r = extract(arc, "-c0", "*", cwd=d)
        self.assertEqual(r.status, -23, r)
        self.assertIn("compression method", r.err)
        self.assertEqual(sorted(os.listdir(d)), ["test.vuq"])

    def test_empty_archive_is_an_error(self):
        arc = os.path.join(self.tmp, "empty.vuq")
        tools.run("vuqcreate", arc, cwd=self.tmp)
        r = extract(arc, "-a", "*", cwd=self.tmp)
        self.assertEqual(r.status, -1, r)
        self.assertIn("Error: cannot extract files from an empty archive file", r.err)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "vuq_importall.cmd")))

    def test_extended_attributes_unless_left_out(self):
        d = tools.temp_dir(self, "vuqx-xa")
        skip_unless("user.* xattrs", tools.xattrs_supported(d), "on this file system")
        ea = writer.Extra(payload=fmt.build_fea2([(0, b"colour", b"blue"), (0, b"empty", b"")]))
        arc = small_archive(d, [writer.File("f", b"f", extras=[ea]), writer.File("dir", is_dir=True, extras=[ea]),
                                writer.File("dir/g", b"g")])
        for opts, want in (([], {"user.colour": b"blue", "user.empty": b""}), (["-X"], {})):
            with self.subTest(opts=opts):
                out = tools.temp_dir(self, "vuqx-xa-out")
                ok(self, extract(arc, "-c0", "-p" + out, *opts, "*", cwd=d))
                for name in ("f", "dir"):
                    p = os.path.join(out, name)
                    got = {k: os.getxattr(p, k) for k in os.listxattr(p) if k.startswith("user.")}
                    self.assertEqual(got, want)
                self.assertEqual(int(os.stat(os.path.join(out, "dir")).st_mtime), writer.MTIME)

    def test_masks_include_and_exclude_in_order(self):
        d = os.path.join(self.tmp, "mk")
        os.mkdir(d)
        arc = small_archive(d, [writer.File(n, n) for n in ("x.txt", "x.bak", "y.doc", "z.c")])
        out = os.path.join(d, "out")
        os.mkdir(out)
        ok(self, extract(arc, "-c0", "-p" + out, "*", "-x", "*.bak", "*.doc", "-i", "y.*", cwd=d))
        self.assertEqual(sorted(os.listdir(out)), ["x.txt", "y.doc", "z.c"])


class Overwrite(unittest.TestCase):
    """An existing file against each overwrite mode (and the answers to the question)."""

    def setUp(self):
        self.tmp = tools.temp_dir(self, "vuqx-ow")
        self.arc = small_archive(self.tmp, [writer.File("f.txt", b"archived", mtime=tools.MTIME)])

    def place(self, data, mtime):
        out = tools.temp_dir(self, "vuqx-ow-out")
        p = os.path.join(out, "f.txt")
        with open(p, "wb") as f:
            f.write(data)
        os.utime(p, (mtime, mtime))
        return out, p

    def test_modes_and_answers(self):
        same, other = tools.MTIME, tools.MTIME + 3600
        cases = [
            # (options, stdin, data on disk, its mtime, expected contents, status)
            (["-oa"], None, b"disk", other, b"archived", 0),
            (["-on"], None, b"disk", other, b"disk", 0),
            (["-om"], None, b"archived", same, b"archived", 0),  # unchanged: left alone
            (["-om"], None, b"disk", other, b"archived", 0),
            ([], b"y", b"disk", other, b"archived", 0),
            ([], b"n", b"disk", other, b"disk", 0),
            ([], b"A", b"disk", other, b"archived", 0),
            ([], b"N", b"disk", other, b"disk", 0),
            ([], b"xqm", b"disk", other, b"archived", 0),  # letters outside the set are skipped
            ([], None, b"disk", other, b"disk", -1),       # no terminal: refused, and a failure
        ]
        for opts, answer, data, mtime, want, status in cases:
            with self.subTest(opts=opts, answer=answer, data=data):
                out, p = self.place(data, mtime)
                before = os.stat(p)
                r = extract(self.arc, "-c0", "-p" + out, *opts, "*", cwd=self.tmp, input=answer)
                self.assertEqual(r.status, status, r)
                self.assertEqual(read(p), want)
                if want == data:
                    self.assertEqual(os.stat(p).st_ino, before.st_ino)  # never touched
                else:
                    self.assertEqual(os.stat(p).st_mtime, tools.MTIME)

    def test_read_only_file_is_replaced_and_restored_read_only(self):
        arc = small_archive(self.tmp, [writer.File("r.txt", b"new", attributes=fmt.ATTR_READONLY)],
                            main_name="ro.vuq")
        out = tools.temp_dir(self, "vuqx-ow-out")
        p = os.path.join(out, "r.txt")
        with open(p, "wb") as f:
            f.write(b"old")
        os.chmod(p, 0o444)
        ok(self, extract(arc, "-c0", "-oa", "-p" + out, "*", cwd=self.tmp))
        self.assertEqual(read(p), b"new")
        self.assertFalse(os.stat(p).st_mode & 0o222)

    def test_answer_all_asks_once(self):
        arc = small_archive(os.path.join(self.tmp), [writer.File(n, b"new") for n in ("a", "b", "c")],
                            main_name="three.vuq")
        out = tools.temp_dir(self, "vuqx-ow-out")
        for n in ("a", "b", "c"):
            with open(os.path.join(out, n), "wb") as f:
                f.write(b"old")
        r = ok(self, extract(arc, "-c0", "-p" + out, "*", cwd=self.tmp, input=b"A"))
        self.assertEqual(r.out.count("Overwrite it:"), 1)
        for n in ("a", "b", "c"):
            self.assertEqual(read(os.path.join(out, n)), b"new")

    def test_modified_only_mode_skips_unchanged_entries(self):
        d = tools.temp_dir(self, "vuqx-em")
        b = writer.ArchiveBuilder()
        b.chapter("c0", [writer.File("keep.txt", b"k"), writer.File("chg.txt", b"v1")])
        b.chapter("c1", [writer.File("keep.txt", takeover=True), writer.File("chg.txt", b"v2")])
        arc = b.build().write(d)
        for opts, want in ((["-em"], ["chg.txt"]), ([], ["chg.txt", "keep.txt"])):
            with self.subTest(opts=opts):
                out = tools.temp_dir(self, "vuqx-em-out")
                ok(self, extract(arc, "-c1", "-p" + out, *opts, "*", cwd=d))
                self.assertEqual(sorted(os.listdir(out)), want)


class ReimportTimes(unittest.TestCase):
    """The script gives each chapter its old moment back, in summer time too."""

    def test_a_summer_time_chapter_keeps_its_moment(self):
        skip_unless("time zone data (tzdata)", os.path.exists("/usr/share/zoneinfo/Europe/Berlin"),
                    "no /usr/share/zoneinfo/Europe/Berlin")
        tmp = tools.temp_dir(self)
        env = dict(os.environ, PATH=tools.bin_dir() + os.pathsep + os.environ.get("PATH", ""),
                   TZ="Europe/Berlin")

        def run(args, cwd):
            p = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
            self.assertEqual(p.returncode, 0, (args, p.stdout.decode(errors="replace"),
                                               p.stderr.decode(errors="replace")))

        os.mkdir(os.path.join(tmp, "d"))
        with open(os.path.join(tmp, "d", "f"), "wb") as f:
            f.write(b"x")
        run(["vuqcreate", "t"], tmp)
        run(["vuqarchive", "t", "-nsummer", "-t20240701120000", "d"], tmp)
        run(["vuqarchive", "t", "-nwinter", "-t20240115120000", "d"], tmp)
        out = os.path.join(tmp, "re")
        os.mkdir(out)
        run(["vuqextract", os.path.join(tmp, "t.vuq"), "-a", "*"], out)
        run(["sh", "vuq_importall.cmd"], out)
        old = fmt.read_archive(os.path.join(tmp, "t.vuq"))
        new = fmt.read_archive(os.path.join(tmp, "t.vuq_new"))
        self.assertEqual([c.creationTime for c in new.chapters], [c.creationTime for c in old.chapters])


if __name__ == "__main__":
    unittest.main()
