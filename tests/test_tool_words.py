# test_tool_words.py -- help words, vuqarchive's mode and number values, the chapter time of -t,
# file times a record cannot hold, and the main names vuqcreate refuses for data files
"""Each case runs the built tools as processes; stored values are read back with the independent
reader (tests/vuqtest/format.py); refused runs must leave the archive byte for byte."""

import calendar
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest import tools  # noqa: E402
from vuqtest.tools import read  # noqa: E402


class Help(unittest.TestCase):
    def test_help_alone_prints_the_usage_in_every_tool(self):
        d = tools.temp_dir(self, "vuq-help")
        for tool in ("vuqcreate", "vuqarchive", "vuqlist", "vuqextract"):
            for word in ("-h", "--help"):
                with self.subTest(tool=tool, word=word):
                    r = tools.run(tool, word, cwd=d)
                    self.assertEqual(r.status, 0, r)
                    self.assertIn("usage:", r.out)
                    self.assertEqual(os.listdir(d), [])  # no archive of that name


class ArchiveOptionValues(unittest.TestCase):
    """A mode or number that vuqarchive cannot take refuses the run with -1 before the first file
    word is scanned: the word 'missing' before the option would say it does not exist."""

    def setUp(self):
        self.d = tools.temp_dir(self, "vuq-values")
        tools.make_tree(self.d, {"srv": {"f": b"top", "d": {"e": {"g": b"deep"}}}})
        self.arc = os.path.join(self.d, "a.vuq")
        self.assertEqual(tools.run("vuqcreate", self.arc, cwd=self.d).status, 0)

    def test_refused_values(self):
        mode, level, wait = "is no compare mode (", "is no debug level (", "is no wait ("
        rows = [  # (option word, the option named, what is wrong)
            ("-cfR", "c", mode), ("-cq", "c", mode), ("-c", "c", mode), ("-cxx", "c", mode),
            ("-Rc", "c", mode), ("-cF", "c", mode),
            ("-d", "d", level), ("-dx", "d", level), ("-d12", "d", level),
            ("-w", "w", wait), ("-wx", "w", wait), ("-w-5", "w", wait), ("-w 5", "w", wait),
            ("-w10ms", "w", wait), ("-w2147483648", "w", "is a wait that is too large ("),
        ]
        before = read(self.arc)
        for word, letter, problem in rows:
            with self.subTest(word=word):
                r = tools.run("vuqarchive", "a.vuq", "-n", "missing", word, "srv", cwd=self.d)
                self.assertEqual(r.status, -1, r)
                self.assertTrue(r.err.startswith("Error: option -%s: '%s' %s" % (letter, word, problem)), r.err)
                self.assertNotIn("does not exist", r.err)  # nothing was scanned
                self.assertNotIn("put back", r.err)  # nothing was opened, so nothing was lost
                self.assertEqual(read(self.arc), before)
        r = tools.run("vuqarchive", "a.vuq", "-n", "srv", "-cfR", cwd=self.d)
        self.assertIn("       (options after it go into a word of their own: -cf -R)\n", r.err)

    def test_taken_values(self):
        rows = [  # option words; each run must recurse (-R or -r is among them) and succeed
            ["-cf", "-R"], ["-Rcf"], ["-rsXcm"], ["-d0", "-w0", "-cc", "-r"], ["-w1", "-cx", "-R"],
        ]
        for n, words in enumerate(rows):
            with self.subTest(words=words):
                r = tools.run("vuqarchive", "a.vuq", "-n", *words, "srv", cwd=self.d)
                self.assertEqual(r.status, 0, r)
                with vf.read_archive(self.arc, strict=True) as arc:
                    files = {e.name: arc.file_data(e) for e in arc.chapter(n).files if not e.is_dir}
                self.assertEqual(files, {b"srv/f": b"top", b"srv/d/e/g": b"deep"})
        # An unknown letter is still only reported.
        r = tools.run("vuqarchive", "a.vuq", "-n", "-rq", "srv", cwd=self.d)
        self.assertEqual(r.status, 0, r)
        self.assertIn("set_option: ignoring unknown option 'q'\n", r.out)

    def test_chapter_choice_is_checked_before_the_scan(self):
        rows = [
            (["missing", "srv"], "Error: one of -l or -n must be specified\n"),
            (["-n", "-l", "missing", "srv"], "Error: combined use of -l and -n<no> senseless\n"),
            (["-l", "-t20040102030405", "missing"], "Error: -t cannot be used with -l"),
            (["-n", "-t2004", "missing"], "Error: -t2004: the chapter time must be 14 digits"),
        ]
        before = read(self.arc)
        for words, line in rows:
            with self.subTest(words=words):
                r = tools.run("vuqarchive", "a.vuq", *words, cwd=self.d)
                self.assertEqual(r.status, -1, r)
                self.assertTrue(r.err.startswith(line), r.err)
                self.assertNotIn("does not exist", r.err)
                self.assertNotIn("put back", r.err)
                self.assertEqual(read(self.arc), before)


class ChapterTime(unittest.TestCase):
    def setUp(self):
        self.d = tools.temp_dir(self, "vuq-time")
        tools.make_tree(self.d, {"f": b"data"})
        self.arc = os.path.join(self.d, "a.vuq")
        self.assertEqual(tools.run("vuqcreate", self.arc, cwd=self.d).status, 0)

    def test_t_values(self):
        utc = lambda *t: calendar.timegm(t + (0, 0, 0))  # noqa: E731 (the tools run with TZ=UTC)
        rows = [  # (value, stored time or None for refused)
            ("20040102030405", utc(2004, 1, 2, 3, 4, 5)),
            ("19700101000000", 0),
            ("21060207062815", 0xFFFFFFFF),
            ("20240229235959", utc(2024, 2, 29, 23, 59, 59)),
            ("21060207062816", None),
            ("19691231235959", None),
            ("19600101000000", None),
            ("20230229000000", None),   # no leap year
            ("20241301000000", None),
            ("20240101240000", None),
            ("20240101006000", None),
            ("2024", None),
            ("2004010203040", None),
            ("200401020304051", None),
            ("abc", None),
            ("2004010203040x", None),
            ("", None),
        ]
        for value, stored in rows:
            with self.subTest(value=value):
                before = read(self.arc)
                chapters = vf.read_archive(self.arc).header.noOfChapters
                r = tools.run("vuqarchive", "a.vuq", "-n", "-t" + value, "f", cwd=self.d)
                if stored is None:
                    self.assertEqual(r.status, -1, r)
                    self.assertIn("the chapter time must be 14 digits", r.err)
                    self.assertEqual(read(self.arc), before)
                    continue
                self.assertEqual(r.status, 0, r)
                arc = vf.read_archive(self.arc)
                self.assertEqual(arc.chapter(chapters).creationTime, stored)
                arc.close()

    def test_t_with_l_is_refused(self):
        self.assertEqual(tools.run("vuqarchive", "a.vuq", "-n", "f", cwd=self.d).status, 0)
        before = read(self.arc)
        r = tools.run("vuqarchive", "a.vuq", "-l", "-t20040102030405", "f", cwd=self.d)
        self.assertEqual(r.status, -1, r)
        self.assertIn("Error: -t cannot be used with -l", r.err)
        self.assertEqual(read(self.arc), before)


class FileTimes(unittest.TestCase):
    def test_times_before_1970_and_after_2106_are_clamped(self):
        d = tools.temp_dir(self, "vuq-ftime")
        tools.make_tree(d, {"t": {"old": b"1960", "new": b"2200", "ok": b"2000"}})
        cases = {"t/old": (-315619200, 0), "t/new": (7258118400, 0xFFFFFFFF), "t/ok": (946684800, 946684800)}
        for name, (t, _) in cases.items():
            try:
                os.utime(os.path.join(d, name), (t, t))
            except (OSError, OverflowError) as e:
                self.skipTest("the file system holds no such time: %s" % e)
            if os.stat(os.path.join(d, name)).st_mtime != t:
                self.skipTest("the file system holds no such time")
        self.assertEqual(tools.run("vuqcreate", "a.vuq", cwd=d).status, 0)
        r = tools.run("vuqarchive", "a.vuq", "-n", "-r", "t", cwd=d)
        self.assertEqual(r.status, 0, r)
        for name in ("t/old", "t/new"):
            # (reading the file may set its access time to now: only its modification time is sure)
            self.assertRegex(r.err, r"warning: '%s': modification \((before 1970|after 2106)\).* time outside" % name)
        self.assertNotIn("'t/ok'", r.err)
        arc = vf.read_archive(os.path.join(d, "a.vuq"))
        for name, (_, stored) in cases.items():
            e = arc.chapter(0).entry(name.encode())
            self.assertEqual(e.mtime, stored, name)
        arc.close()


class CreateNames(unittest.TestCase):
    def test_main_names_no_data_file_can_be_made_for(self):
        d = tools.temp_dir(self, "vuq-cname")
        rows = [  # (name, options, refused because)
            ("x\\y.vuq", ["-f1m"], "its name holds a '\\'"),
            ("n" * 246 + ".vuq", ["-f1m"], "longer than the 255 bytes"),
        ]
        for name, opts, why in rows:
            with self.subTest(name=name[:20]):
                r = tools.run("vuqcreate", name, *opts, cwd=d)
                self.assertEqual(r.status, -3, r)
                self.assertIn(why, r.err)
                self.assertEqual(os.listdir(d), [])
        # the longest name that still works, and the same names without data files
        for name, opts in (("n" * 245 + ".vuq", ["-f1m"]), ("x\\y.vuq", []), ("n" * 246 + ".vuq", [])):
            with self.subTest(name=name[:20], opts=opts):
                r = tools.run("vuqcreate", name, *opts, cwd=d)
                self.assertEqual(r.status, 0, r)
                self.assertTrue(os.path.exists(os.path.join(d, name)))
        # the longest one takes data files for real
        tools.make_tree(d, {"f": os.urandom(3000)})
        r = tools.run("vuqarchive", "n" * 245 + ".vuq", "-n", "f", cwd=d)
        self.assertEqual(r.status, 0, r)
        self.assertTrue(os.path.exists(os.path.join(d, "n" * 245 + ".vuq_0001")))


if __name__ == "__main__":
    unittest.main()
