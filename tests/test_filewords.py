# test_filewords.py -- what a file word names, the one name it is stored under, and the words
# of vuqextract
"""Process tests of the file words of vuqarchive and vuqextract.

Every word goes through the built tool; the archive is read back with the independent reader
(tests/vuqtest/format.py), which checks every record and every file's data and MD5. Where a run
must not write a chapter, the archive's bytes are compared with a copy taken before.
"""

import hashlib
import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest import tools  # noqa: E402
from vuqtest.tools import read  # noqa: E402

STAR = "Photos [2020]/trip/x?y*.jpg"   # a file whose name is a pattern that matches its sibling
SIBLING = "Photos [2020]/trip/xAyB.jpg"

TREE = {
    "we[i]rd": {"a.txt": b"weird a", "sub": {"b.txt": b"weird b"}},
    "Photos [2020]": {"trip": {"x?y*.jpg": b"star", "xAyB.jpg": b"sibling"}},
    "src": {"x.c": b"int x;", "sub": {"y.c": b"int y;"}},
    "k": {"2": b"k two"},
    "k\\1": b"k backslash one",
    "masks": b"\n   \n\t\nsrc/x.c\n",
}


def names(arc, chapter):
    return {e.name.decode("utf-8", "surrogateescape") for e in arc.chapter(chapter).files}


class Words(unittest.TestCase):
    """A table of words: stored names, exit status, whether a chapter was written."""

    def setUp(self):
        self.top = tools.temp_dir(self, "vuq-words")
        # the archive lives in work/; '../s' reaches out of it
        self.work = os.path.join(self.top, "work")
        tools.make_tree(self.work, TREE)
        tools.make_tree(os.path.join(self.top, "s"), {"a.txt": b"up there"})
        os.symlink("src", os.path.join(self.work, "lnk"))
        os.mkfifo(os.path.join(self.work, "fifo"))
        self.arc = os.path.join(self.work, "a.vuq")
        r = tools.run("vuqcreate", self.arc, cwd=self.work)
        self.assertEqual(r.status, 0, r)

    def archive(self, *words):
        return tools.run("vuqarchive", "a.vuq", *words, cwd=self.work)

    def test_table(self):
        absolute = os.path.join(self.work, "src")
        stored_abs = absolute.lstrip("/")
        src_all = {"src", "src/x.c", "src/sub", "src/sub/y.c"}
        # (words, stored names, exit status, text the run must print); no names: no chapter
        rows = [
            (["-R", "we[i]rd"], {"we[i]rd", "we[i]rd/a.txt", "we[i]rd/sub", "we[i]rd/sub/b.txt"}, 0, None),
            (["-r", "we[i]rd/*.txt"], {"we[i]rd/a.txt", "we[i]rd/sub", "we[i]rd/sub/b.txt"}, 0, None),
            (["-R", "Photos [2020]/trip"], {"Photos [2020]/trip", STAR, SIBLING}, 0, None),
            ([STAR], {STAR}, 0, None),
            (["-R", "src/"], src_all, 0, None),
            (["-R", "src//"], src_all, 0, None),
            (["-R", ".//src"], src_all, 0, None),
            (["-R", ".//"], None, 0, None),  # checked below: the whole work tree
            (["./src/./sub/../x.c"], {"src/x.c"}, 0, None),
            (["-R", "../s"], {"s", "s/a.txt"}, 0, "removing leading '../'"),
            (["-R", absolute + "//"], {stored_abs + n[3:] for n in src_all}, 0, None),
            (["-R", "k", "k\\1", "-x", "k/*"], {"k", "k\\1"}, 0, None),
            (["-i@masks"], {"src/x.c"}, 0, None),
            (["lnk", "src/x.c"], {"src/x.c"}, -1, "warning: skipping symbolic link 'lnk'"),
            (["fifo", "src/x.c"], {"src/x.c"}, -1, "warning: skipping FIFO 'fifo'"),
            (["typo"], None, -1, "Error: 'typo' does not exist"),
            (["-r", "typo"], None, -1, "Error: 'typo' does not exist"),
            (["-R", "typo/"], None, -1, "Error: 'typo/' does not exist"),
            (["-R", "ty[p]o"], None, -1, "Error: 'ty[p]o' does not exist"),
            (["lnk"], None, -1, "warning: skipping symbolic link 'lnk'"),
            (["lnk/../src"], None, -1, "holds '..' after 'lnk'"),
            # lnk/sub is a directory only through the link: its '..' would be src, not '.'
            (["lnk/sub/../x.c"], None, -1, "holds '..' after 'lnk'"),
            ([".."], None, -1, "leaves no name to store"),
        ]
        for words, want, code, says in rows:
            with self.subTest(words=words):
                before = read(self.arc)
                chapters = vf.read_archive(self.arc).header.noOfChapters
                r = self.archive("-n", *words)
                self.assertEqual(r.status, code, r)
                if says is not None:
                    self.assertIn(says, r.out + r.err)
                if words == ["-R", ".//"]:
                    arc = vf.read_archive(self.arc)
                    got = names(arc, chapters)
                    arc.close()
                    self.assertIn("src/x.c", got)
                    self.assertIn(STAR, got)
                    self.assertFalse([n for n in got if n.startswith(("/", "./")) or "//" in n
                                      or n in ("", ".", "lnk", "fifo", "a.vuq")], got)
                    continue
                if want is None:
                    self.assertEqual(read(self.arc), before, "the archive changed")
                    self.assertIn("nothing to archive", r.out)
                    continue
                arc = vf.read_archive(self.arc)
                self.assertEqual(arc.header.noOfChapters, chapters + 1)
                self.assertEqual(names(arc, chapters), want)
                arc.close()
                # The same files under the same names again: every compare mode takes each over
                # from the chapter before, nothing is read into a new block or deduplicated.
                for mode in ("-cf", "-cc", "-cm"):
                    r = self.archive("-n", mode, *words)
                    self.assertEqual(r.status, code, (mode, r))
                    self.assertIn("Added 0 new blocks (original: 0b, zipped: 0b),\n"
                                  "reused 0 already archived blocks", r.out, mode)
                    arc = vf.read_archive(self.arc)
                    last = arc.header.noOfChapters - 1
                    self.assertEqual(names(arc, last), want, mode)
                    for e in arc.chapter(last).files:
                        if not e.is_dir:
                            self.assertTrue(e.flags & vf.FEFLAG_UNCHANGED, (mode, e.name))
                    arc.close()

    def test_one_file_one_name_however_typed(self):
        for word in ("src/x.c", "./src/x.c", ".//src//x.c", "src/./x.c", "src/sub/../x.c"):
            r = self.archive("-n", word)
            self.assertEqual(r.status, 0, r)
        arc = vf.read_archive(self.arc)
        self.assertEqual([names(arc, c) for c in range(5)], [{"src/x.c"}] * 5)
        arc.close()

    def test_stored_names_extract_without_a_question(self):
        r = self.archive("-n", "-R", ".//src", "../s")
        self.assertEqual(r.status, 0, r)
        target = os.path.join(self.top, "out")
        os.mkdir(target)
        r = tools.run("vuqextract", "a.vuq", "-c0", "-R", "-p" + target, "*", cwd=self.work)
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("malicious", r.err)
        with open(os.path.join(target, "src", "sub", "y.c"), "rb") as f:
            self.assertEqual(f.read(), b"int y;")
        with open(os.path.join(target, "s", "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"up there")


class ExtractWords(unittest.TestCase):
    """A vuqextract word equal to an archived name selects that entry and nothing else; the
    archived directory a pattern starts with is that directory, not a pattern."""

    def test_names_holding_pattern_bytes(self):
        top = tools.temp_dir(self, "vuq-xwords")
        # d1/x.txt is what 'd[1]/*.txt' would match as a pattern
        tree = {"t": {"a[b": b"bracket", "a*b": b"star", "ab": b"plain", "a\\b": b"backslash"},
                "d[1]": {"x.txt": b"in d[1]", "y.c": b"c in d[1]", "s": {"z.txt": b"deeper"}},
                "d1": {"x.txt": b"in d1"}}
        tools.make_tree(os.path.join(top, "src"), tree)
        arc = os.path.join(top, "a.vuq")
        self.assertEqual(tools.run("vuqcreate", arc, cwd=top).status, 0)
        r = tools.run("vuqarchive", arc, "-n", "-r", "t", "d[1]", "d1", cwd=os.path.join(top, "src"))
        self.assertEqual(r.status, 0, r)
        for word, want in (("t/a[b", ["t/a[b"]), ("t/a*b", ["t/a*b"]), ("t/a\\b", ["t/a\\b"]),
                           ("t/a?b", ["t/a*b", "t/a[b", "t/a\\b"]),
                           ("d[1]/*.txt", ["d[1]/s/z.txt", "d[1]/x.txt"]),
                           ("d[1]/x.txt", ["d[1]/x.txt"]),
                           ("d?1?/*.c", ["d[1]/y.c"])):
            with self.subTest(word=word):
                out = tempfile.mkdtemp(dir=top)
                r = tools.run("vuqextract", arc, "-c0", "-p" + out, word, cwd=top)
                self.assertEqual(r.status, 0, r)
                got = sorted(os.path.relpath(os.path.join(d, f), out)
                             for d, _, fs in os.walk(out) for f in fs)
                self.assertEqual(got, want)
                for name in got:
                    data = tree
                    for part in name.split("/"):
                        data = data[part]
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertEqual(hashlib.md5(f.read()).digest(), hashlib.md5(data).digest())
                # vuqlist takes the word the same way (its lines: MD5, two blanks, the name)
                r = tools.run("vuqlist", arc, "-c0", "-lh", word, cwd=top)
                self.assertEqual(r.status, 0, r)
                listed = sorted(line[34:] for line in r.out.splitlines()
                                if re.match(r"[0-9A-F]{32}  ", line) and not line.endswith("/"))
                self.assertEqual(listed, want)

    def test_directory_words_and_words_that_match_nothing(self):
        """A word naming a directory of the chapter (with or without '/') is that directory and
        all below it; a word selecting nothing in the chapters read is named and fails (-1),
        and the other words are still restored."""
        top = tools.temp_dir(self, "vuq-xdirs")
        tree = {"home": {"alice": {"Photos [2021]": {"p1.jpg": b"one", "sub": {"p2.jpg": b"two"}},
                                   "Photos2": {"x.jpg": b"other"}, "report final.txt": b"report"}}}
        tools.make_tree(os.path.join(top, "src"), tree)
        arc = os.path.join(top, "a.vuq")
        self.assertEqual(tools.run("vuqcreate", arc, cwd=top).status, 0)
        self.assertEqual(tools.run("vuqarchive", arc, "-n", "-R", "home", cwd=os.path.join(top, "src")).status, 0)
        with open(os.path.join(top, "src", "home", "alice", "new.txt"), "wb") as f:
            f.write(b"only in chapter 1")
        self.assertEqual(tools.run("vuqarchive", arc, "-n", "-R", "home", cwd=os.path.join(top, "src")).status, 0)
        photos = ["home/alice/Photos [2021]/p1.jpg", "home/alice/Photos [2021]/sub/p2.jpg"]
        rows = [  # (chapter words, masks, files restored, words reported as matching nothing)
            (["-c0"], ["home/alice/Photos [2021]"], photos, []),
            (["-c0"], ["home/alice/Photos [2021]/"], photos, []),
            (["-c0"], ["home/alice/Photos [2021]/*"], photos, []),
            (["-c0"], ["home/alice/Photos2"], ["home/alice/Photos2/x.jpg"], []),
            (["-c0"], ["home/alice/Photos [2021]/sub"], photos[1:], []),
            (["-c0"], ["home/alice/photos [2021]"], [], ["home/alice/photos [2021]"]),  # case counts here
            (["-c0"], ["home/alice/Photos"], [], ["home/alice/Photos"]),  # a head, no directory
            # a pattern (or a name in other case) reaching only directory entries restores nothing
            (["-c0"], ["HOME/alice/Photos2"], [], ["HOME/alice/Photos2"]),
            (["-c0"], ["home/alice/Photos?"], [], ["home/alice/Photos?"]),
            (["-c0", "-R"], ["home/alice/Photos?"], [], []),
            (["-c0"], ["home/alice/reprot final.txt"], [], ["home/alice/reprot final.txt"]),
            (["-c0"], ["home/alice/reprot final.txt", "home/alice/report final.txt"],
             ["home/alice/report final.txt"], ["home/alice/reprot final.txt"]),
            (["-c0"], ["*.jpg", "-x", "nothing*"], photos + ["home/alice/Photos2/x.jpg"], []),  # excludes never fail
            (["-c0"], ["*", "-x", "home/alice/Photos [2021]"],  # a directory left out is its whole tree
             ["home/alice/Photos2/x.jpg", "home/alice/report final.txt"], []),
            (["-c-0"], ["home/alice/new.txt"], ["home/alice/new.txt"], []),
            (["-a"], ["home/alice/new.txt"], ["Chap0001/home/alice/new.txt"], []),  # found in one chapter read
            (["-a"], ["nothing*"], [], ["nothing*"]),
        ]
        for chapter, masks, want, unmatched in rows:
            with self.subTest(chapter=chapter, masks=masks):
                out = tempfile.mkdtemp(dir=top)
                r = tools.run("vuqextract", arc, *chapter, "-p" + out, *masks, cwd=top)
                self.assertEqual(r.status, -1 if unmatched else 0, r)
                got = sorted(os.path.relpath(os.path.join(d, f), out)
                             for d, _, fs in os.walk(out) for f in fs if f != "vuq_importall.cmd")
                self.assertEqual(got, want)
                where = "chapters 0 to 1" if chapter == ["-a"] else "chapter %d" % (1 if chapter == ["-c-0"] else 0)
                errors = re.findall(r"^Error: '(.*)' matches nothing in (.*)$", r.err, re.M)
                self.assertEqual(errors, [(w, where) for w in unmatched])
            if chapter == ["-c0"] and len(masks) == 1:
                with self.subTest(listed=masks[0]):
                    r = tools.run("vuqlist", arc, "-c0", "-lh", masks[0], cwd=top)
                    self.assertEqual(r.status, 0, r)
                    listed = sorted(line[34:] for line in r.out.splitlines()
                                    if re.match(r"[0-9A-F]{32}  ", line) and not line.endswith("/"))
                    self.assertEqual(listed, want)


if __name__ == "__main__":
    unittest.main()
