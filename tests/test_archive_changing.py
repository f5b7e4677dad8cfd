#!/usr/bin/env python3
# test_archive_changing.py -- files written by others while vuqarchive reads them
"""A file that changes while it is read must never be stored as sound: what was read may be a
mix of two states, none of which the file ever had. Each case stops the tool at an exact read
(or at the start of an extended attribute read) of one file with the kill shim's SIGSTOP,
changes the file, and lets the tool go on; once on one CPU (the plain road, everything on the
main thread) and once on all (files and their attributes read ahead on threads). What must hold
in every case: the file either fails as "changed during the run" (exit -1) or is stored as a
state it really had, never torn; everything else is stored and restored byte for byte
(checked with the independent reader, hashlib and a restore by vuqextract).
"""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf, shim  # noqa: E402
from vuqtest.skips import skip_unless  # noqa: E402
from vuqtest.tools import noise, on_cpus, status, write, xattrs_work  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
CPUS = sorted(os.sched_getaffinity(0))
BLOCK = 61440
PIPES = dict(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
# The two roads: one CPU, and every CPU (with read-ahead threads when there are two or more).
ROADS = [("one CPU", CPUS[:1]), ("all CPUs", CPUS)]


def lines(letter, size):
    """size bytes of numbered lines of one letter."""
    out = bytearray()
    i = 0
    while len(out) < size:
        out += b"%s %07d %s\n" % (letter * 8, i, letter * 50)
        i += 1
    return bytes(out[:size])


class ChangingFiles(unittest.TestCase):
    def setUp(self):
        skip_unless("kill shim", shim.unavailable() is None, shim.unavailable() or "")
        self.dir = tempfile.mkdtemp(prefix="vuq_changing_")
        self.arc = os.path.join(self.dir, "a.vuq")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tool(self, name, *args, cpus=None):
        return subprocess.run([os.path.join(BIN, name)] + list(args), cwd=self.dir, env=ENV, timeout=600,
                              preexec_fn=on_cpus(cpus) if cpus else None, **PIPES)

    def fresh(self, files):
        if os.path.exists(self.arc):
            os.unlink(self.arc)
        p = self.tool("vuqcreate", self.arc)
        self.assertEqual(p.returncode, 0, p.stderr)
        for name, data in files.items():
            write(os.path.join(self.dir, name), data)

    def stopped_run(self, args, cpus, change, **stop):
        """vuqarchive with args, stopped as `stop` says; change() runs while it stands."""
        argv = [os.path.join(BIN, "vuqarchive"), "a.vuq"] + list(args)
        proc = shim.start_stopped(argv, self.dir, ENV, preexec_fn=on_cpus(cpus), **stop, **PIPES)
        try:
            change()
        finally:
            os.kill(proc.pid, signal.SIGCONT)
        o, e = proc.communicate(timeout=600)
        return status(proc.returncode), o.decode("utf-8", "replace"), e.decode("utf-8", "replace")

    def stored(self, chapter=-1):
        """{name: (data, xattrs)} of a chapter, read by the independent reader."""
        arc = vf.read_archive(self.arc, strict=True)
        self.addCleanup(arc.close)
        ch = arc.chapters[chapter]
        got = {}
        for e in ch.files:
            if not e.is_dir:
                data = arc.file_data(e)
                self.assertEqual(e.md5, hashlib.md5(data).digest(), e.name)
                got[e.name.decode()] = data
        return got

    def restored(self, chapter="-c-"):
        """What vuqextract restores of a chapter: {name: bytes}, after its own test run passed."""
        p = self.tool("vuqextract", "a.vuq", chapter, "-t", "*")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        target = os.path.join(self.dir, "restored")
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        p = self.tool("vuqextract", "a.vuq", chapter, "-p" + target, "-oa", "*")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        got = {}
        for root, _, names in os.walk(target):
            for n in names:
                path = os.path.join(root, n)
                with open(path, "rb") as f:
                    got[os.path.relpath(path, target)] = f.read()
        return got

    def assertFailedAsChanged(self, rc, o, e, name):
        self.assertEqual(rc, -1, o + e)
        self.assertIn("%s: changed during the run\n" % name, e)
        self.assertIn("error adding file '%s'\n" % name, o)
        self.assertIn("Warning: following 1 file(s) could not be archived:\n", o)
        self.assertNotIn("Internal error", o + e)

    def test_file_rewritten_in_place_while_read_is_not_stored(self):
        # Every state the file has is "B first, A after"; what the reads see is "A first, B
        # after": stored, it would pass every check of its MD5.
        old = lines(b"A", 8 * BLOCK + 123)
        new = lines(b"B", len(old))
        ok = noise(5000, 1)
        for road, cpus in ROADS:
            with self.subTest(road):
                self.fresh({"t/big": old, "t/ok": ok})
                big = os.path.join(self.dir, "t", "big")

                def rewrite():
                    with open(big, "r+b") as f:
                        f.write(new)

                rc, o, e = self.stopped_run(["-n", "-r", "t"], cpus, rewrite, at_read="t/big:3")
                self.assertFailedAsChanged(rc, o, e, "t/big")
                self.assertEqual(self.stored(), {"t/ok": ok})
                self.assertEqual(self.restored(), {"t/ok": ok})
                # the next run stores the file as it is now
                p = self.tool("vuqarchive", "a.vuq", "-n", "-r", "t", cpus=cpus)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual(self.stored(), {"t/big": new, "t/ok": ok})

    def test_file_appended_to_while_read_is_not_stored(self):
        old = lines(b"A", 3 * BLOCK + 7)
        for road, cpus in ROADS:
            with self.subTest(road):
                self.fresh({"t/log": old, "t/ok": b"fine"})

                def append():
                    with open(os.path.join(self.dir, "t", "log"), "ab") as f:
                        f.write(lines(b"C", 5000))

                rc, o, e = self.stopped_run(["-n", "-r", "t"], cpus, append, at_read="t/log:2")
                self.assertFailedAsChanged(rc, o, e, "t/log")
                self.assertEqual(self.stored(), {"t/ok": b"fine"})

    def test_file_that_changed_size_between_scan_and_read(self):
        # The file list is made before any file is read: stopped at the first read of a.dat,
        # b.dat (listed after it, not opened yet) grows or shrinks. Found by the scan of a
        # directory, it must not be read to the size the scan found (the head of the longer
        # file, or a short one) nor read ahead under its new size for a file of the old one:
        # it fails as changed. Named on the command line, its status is taken when the run
        # reaches it, and it is stored as it is then.
        a = noise(3000, 2)
        old = lines(b"A", 1000)
        for change, now in (("grows", lines(b"B", 2500)), ("shrinks", lines(b"B", 400))):
            for words in (["-r", "t"], ["t/a.dat", "t/b.dat"]):
                for road, cpus in ROADS:
                    with self.subTest(change=change, words=words, road=road):
                        self.fresh({"t/a.dat": a, "t/b.dat": old})

                        def rewrite():
                            write(os.path.join(self.dir, "t", "b.dat"), now)

                        rc, o, e = self.stopped_run(["-n"] + words, cpus, rewrite, at_read="t/a.dat")
                        if words[0] == "-r":
                            self.assertFailedAsChanged(rc, o, e, "t/b.dat")
                            want = {"t/a.dat": a}
                        else:
                            self.assertEqual(rc, 0, o + e)
                            want = {"t/a.dat": a, "t/b.dat": now}
                        self.assertEqual(self.stored(), want)
                        self.assertEqual(self.restored(), want)

    def blue_file(self, data):
        """A fresh tree with t/x (data, user.color "blue") and t/ok; the path of t/x."""
        self.fresh({"t/x": data, "t/ok": b"fine"})
        x = os.path.join(self.dir, "t", "x")
        skip_unless("user.* xattrs", xattrs_work(x), x)
        os.setxattr(x, "user.color", b"blue")
        return x

    def test_attributes_changed_between_data_and_attributes_fail_the_file(self):
        # The attributes are read through the descriptor the data came through, after it: a
        # file given another attribute in between is neither of its states.
        data = lines(b"A", 2 * BLOCK + 5)
        for road, cpus in ROADS:
            with self.subTest(road):
                x = self.blue_file(data)

                def recolour():
                    os.setxattr(x, "user.color", b"red")

                rc, o, e = self.stopped_run(["-n", "-r", "t"], cpus, recolour, at_eas="t/x")
                self.assertFailedAsChanged(rc, o, e, "t/x")
                self.assertEqual(self.stored(), {"t/ok": b"fine"})

    def test_attributes_of_a_file_taken_over_unread_changing_while_read(self):
        # -cf takes the file's data over from the chapter before without reading it (that
        # chapter's time lies ahead of every time of the file) and reads only its attributes;
        # changed while they are read, they are not stored, and the run says so.
        data = lines(b"A", 5000)
        for road, cpus in ROADS:
            with self.subTest(road):
                x = self.blue_file(data)
                p = self.tool("vuqarchive", "a.vuq", "-n", "-t20991231000000", "-r", "t", cpus=cpus)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

                def recolour():
                    os.setxattr(x, "user.color", b"red")

                rc, o, e = self.stopped_run(["-n", "-cf", "-r", "t"], cpus, recolour, at_eas="t/x")
                self.assertEqual(rc, -1, o + e)
                self.assertIn("GetEAs: error (changed during the run) reading the extended attributes of 't/x'", e)
                self.assertIn("of extra data failed for following 1 file(s):\n", o)
                self.assertNotIn("error adding", o)
                arc = vf.read_archive(self.arc, strict=True)
                self.addCleanup(arc.close)
                entry = {e.name: e for e in arc.chapters[-1].files}[b"t/x"]
                self.assertEqual(arc.file_data(entry), data)
                self.assertEqual(entry.noOfExtraHeaders, 0)


class SameNamedDirectoriesOfTwoWords(unittest.TestCase):
    """Two file words whose entries lie in directories of the same name in different places:
    a directory handle kept for the entries of the first word must never serve the second."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vuq_twowords_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_every_file_of_both_words_is_stored_and_restored(self):
        files = {}
        for w in ("w1", "w2"):
            for rel in ("sub/f", "sub/d/g", "sub/d/h"):
                files["%s/%s" % (w, rel)] = noise(700 + len(files) * 311, len(files))
        for name, data in files.items():
            write(os.path.join(self.dir, name), data)
        want = {n: hashlib.md5(d).hexdigest() for n, d in files.items()}
        cases = [("words w1 w2", ["w1", "w2"]), ("words w1/sub w2/sub", ["w1/sub", "w2/sub"])]
        for road, cpus in ROADS:
            for label, words in cases:
                with self.subTest(road=road, words=label):
                    arc = os.path.join(self.dir, "a.vuq")
                    if os.path.exists(arc):
                        os.unlink(arc)
                    run = lambda *a: subprocess.run([os.path.join(BIN, a[0])] + list(a[1:]), cwd=self.dir, env=ENV,
                                                    timeout=600, preexec_fn=on_cpus(cpus), **PIPES)
                    p = run("vuqcreate", "a.vuq")
                    self.assertEqual(p.returncode, 0, p.stderr)
                    p = run("vuqarchive", "a.vuq", "-n", "-r", *words)
                    self.assertEqual(p.returncode, 0, (p.stdout + p.stderr).decode())
                    self.assertNotIn(b"changed during the run", p.stdout + p.stderr)
                    target = os.path.join(self.dir, "restored")
                    shutil.rmtree(target, ignore_errors=True)
                    os.makedirs(target)
                    p = run("vuqextract", "a.vuq", "-c-", "-p" + target, "-oa", "*")
                    self.assertEqual(p.returncode, 0, (p.stdout + p.stderr).decode())
                    got = {}
                    for root, _, names in os.walk(target):
                        for n in names:
                            path = os.path.join(root, n)
                            with open(path, "rb") as f:
                                got[os.path.relpath(path, target)] = hashlib.md5(f.read()).hexdigest()
                    self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
