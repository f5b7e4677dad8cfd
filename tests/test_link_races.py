#!/usr/bin/env python3
# test_link_races.py -- symbolic links swapped into a tree while a tool works on it
"""A tree that is archived or restored may be written by others at the same time. Each case
swaps a directory for a symbolic link to an outside directory while a run goes on. Where the
swap lands is chosen: the tool is stopped before an exact write (the kill shim's SIGSTOP), the
test swaps and lets it go on. The extraction race instead exchanges the names in a tight loop
for the whole run, so each round asserts only what must hold wherever an exchange lands. Always:
nothing outside is ever read into the archive or written (data or xattrs), every entry either
failed with a reason or came through byte for byte as it was.
"""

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
from vuqtest.tools import noise, status, write, xattrs_work  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
SECRET = b"TOPSECRET-outside-the-tree"
ROUNDS = 3
PIPES = dict(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def outside_state(root):
    """Every name, its bytes and its user.* xattrs below root (links not followed)."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames + ["."]:
            p = os.path.normpath(os.path.join(dirpath, n))
            rel = os.path.relpath(p, root)
            data = None
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    data = f.read()
            try:
                attrs = {a: os.getxattr(p, a, follow_symlinks=False)
                         for a in os.listxattr(p, follow_symlinks=False)}
            except OSError:
                attrs = {}
            state[rel] = (data, attrs)
    return state


class RaceCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vuq_races_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def tool(self, name, args):
        return subprocess.run([os.path.join(BIN, name)] + list(args), cwd=self.dir,
                              stdin=subprocess.DEVNULL, capture_output=True, env=ENV, timeout=600)

    def make_outside(self):
        out = self.path("outside")
        for i in range(4):
            write(os.path.join(out, "s%d" % i), SECRET + b" %d" % i)
        if xattrs_work(out):
            os.setxattr(out, "user.secret", SECRET)
            os.setxattr(os.path.join(out, "s0"), "user.secret", SECRET)
        return out

    def calls(self, argv, cwd):
        """The counted write-type calls of a run of argv (the shim's log)."""
        skip_unless("kill shim", shim.unavailable() is None, shim.unavailable() or "")
        p, calls = shim.run(argv, cwd, ENV)
        self.assertEqual(p.returncode, 0, p.stdout[-2000:] + p.stderr)
        return calls

    def stopped_run(self, argv, cwd, stop_at, change):
        """argv stopped before its stop_at-th counted call; change() is done while it stands,
        then it goes on to its end. Returns (status, stdout, stderr)."""
        proc = shim.start_stopped(argv, cwd, ENV, stop_at=stop_at, **PIPES)
        try:
            change()
        finally:
            os.kill(proc.pid, signal.SIGCONT)
        o, e = proc.communicate(timeout=600)
        self.assertGreaterEqual(proc.returncode, 0, "killed by signal %d" % -proc.returncode)
        return status(proc.returncode), o, e


class ArchivingRace(RaceCase):
    """A directory of the tree swapped for a link after the scan: its files are not read
    through the link; they fail with "changed during the run" and the run ends with -1."""

    def test_directory_swapped_for_a_link_after_the_scan(self):
        argv = [os.path.join(BIN, "vuqarchive"), "a.vuq", "-nrace", "-r", "t"]
        real = {}
        for i in range(4):
            real["t/a%d" % i] = noise(3000, i)
            real["t/zsub/s%d" % i] = noise(3000, 100 + i)

        def fresh():
            self.tearDown()
            self.setUp()
            for n, d in real.items():
                write(self.path(n), d)
            p = self.tool("vuqcreate", ["a.vuq"])
            self.assertEqual(p.returncode, 0, p.stderr)

        # Where to stop: before the first write (the scan is done, no file is read yet), before
        # the second file's block and before the sixth (t/zsub/s1; the packing threads may have
        # read further by then).
        fresh()
        blocks = [c.n for c in self.calls(argv, self.dir)
                  if c.path.endswith("/a.vuq") and c.length > 1000 and c.offset >= 0]  # not a flush
        self.assertEqual(len(blocks), 8, blocks)
        for stop_at in (1, blocks[1], blocks[5]):
            with self.subTest(stop_at=stop_at):
                fresh()
                out = self.make_outside()

                def swap():
                    os.rename(self.path("t/zsub"), self.path("t/zsub.real"))
                    os.symlink(out, self.path("t/zsub"))
                rc, o, err = self.stopped_run(argv, self.dir, stop_at, swap)
                log = o + err
                with vf.read_archive(self.path("a.vuq"), strict=False) as arc:
                    ch = arc.chapter(0)
                    for b in ch.blocks:
                        self.assertNotIn(SECRET, arc.block_data(b))
                    stored = {e.name.decode(): e for e in ch.files}
                    failed = []
                    for n, d in real.items():
                        if n in stored:
                            self.assertEqual(arc.file_data(stored[n]), d, n)
                        else:
                            failed.append(n)
                            self.assertTrue(("%s': changed during the run" % n).encode() in err or
                                            ("%s: changed during the run" % n).encode() in err, err)
                    for n in stored:
                        self.assertFalse(n.startswith("t/zsub.real"), n)
                    self.assertTrue(all(n.startswith("t/zsub/") for n in failed), failed)
                    if stop_at == 1:  # swapped before anything was read: all of t/zsub fails
                        self.assertEqual(sorted(failed), sorted(n for n in real if n.startswith("t/zsub/")), log)
                    self.assertEqual(rc, -1 if failed or "t/zsub" not in stored else 0, log)


def extracted(stdout, out):
    """The names below out that the run reports as restored whole."""
    prefix = ("extracted file '%s/" % out).encode()
    names = set()
    for line in stdout.splitlines():
        if line.startswith(prefix) and b"' (file ok" in line:
            names.add(line[len(prefix):line.index(b"' (file ok")].decode())
    return names


class ExtractionRace(RaceCase):
    """A subdirectory of the target exchanged with a link to an outside directory in a tight
    loop while a few thousand files, and then the directories, are restored. The files lie in
    groups of ten below the exchanged directory: each group is reached through it anew."""

    FILES = 3000
    GROUP = 10

    def archive(self, layout, xattr_dirs=()):
        for n, d in layout.items():
            write(self.path("t", n), d)
        for n in xattr_dirs:
            os.makedirs(self.path("t", n), exist_ok=True)
            os.setxattr(self.path("t", n), "user.tag", b"restored " + n.encode())
        self.assertEqual(self.tool("vuqcreate", ["a.vuq"]).returncode, 0)
        p = subprocess.run([os.path.join(BIN, "vuqarchive"), os.path.join(self.dir, "a.vuq"), "-nfirst",
                            "-R", "*"], cwd=self.path("t"), stdin=subprocess.DEVNULL, capture_output=True,
                           env=ENV, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout[-2000:] + p.stderr)

    def race(self, args):
        """vuqextract with args while d/sub and d/lnk (a link to outside) are exchanged; the
        exchange ends with both as they were."""
        swapper = subprocess.Popen([os.path.join(BIN, "vuq_swapper"), self.path("out/d/sub"),
                                    self.path("out/d/lnk"), "100000000"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.assertEqual(swapper.stdout.readline(), b"ready\n")
        try:
            p = self.tool("vuqextract", ["a.vuq"] + args)
        finally:
            swapper.terminate()
            out, err = swapper.communicate(timeout=600)
        self.assertEqual(swapper.returncode, 0, err)
        self.assertGreater(int(out), 0)
        self.assertTrue(os.path.islink(self.path("out/d/lnk")))
        self.assertFalse(os.path.islink(self.path("out/d/sub")))
        return p

    def prepare_target(self, outside_names=(), outside_dirs=()):
        out = self.make_outside()
        for n in outside_names:
            write(os.path.join(out, n), SECRET)
        for n in outside_dirs:
            os.makedirs(os.path.join(out, n), exist_ok=True)
        os.makedirs(self.path("out/d/sub"))
        os.symlink(out, self.path("out/d/lnk"))
        return out, outside_state(out), os.stat(out).st_mtime_ns

    def assertOutsideUntouched(self, out, state, mtime):
        self.assertEqual(outside_state(out), state)
        self.assertEqual(os.stat(out).st_mtime_ns, mtime)

    def test_files_restored_while_a_directory_is_swapped(self):
        names = ["g%03d/f%04d" % (i // self.GROUP, i) for i in range(self.FILES)]
        layout = {"d/sub/" + n: b"%d " % i + noise(40, i) for i, n in enumerate(names)}
        layout["d/top"] = b"top"
        self.archive(layout)
        for rnd in range(ROUNDS):
            with self.subTest(round=rnd):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                # The outside directory holds the same names: following the link would hit them.
                out, state, mtime = self.prepare_target(outside_names=names[::7])
                p = self.race(["-c-", "-oa", "-p" + self.path("out"), "*"])
                self.assertOutsideUntouched(out, state, mtime)
                ok = extracted(p.stdout, self.path("out"))
                for n, d in layout.items():
                    if n in ok:
                        with open(self.path("out", n), "rb") as f:
                            self.assertEqual(f.read(), d, n)
                    else:
                        self.assertIn(("'%s'" % self.path("out", n)).encode(), p.stdout + p.stderr, n)
                failed = set(layout) - ok
                self.assertTrue(all(n.startswith("d/sub/") for n in failed), failed)
                # A directory that met the link in the directory pass fails on its own.
                dir_failed = b"Error: cannot restore dir '" in p.stdout or b"Error: cannot create dir '" in p.stdout
                self.assertEqual(status(p.returncode), -1 if failed or dir_failed else 0, p.stdout[-3000:])
                self.assertEqual(set(os.listdir(self.path("out/d"))), {"sub", "lnk", "top"})

    @unittest.skipUnless(xattrs_work(tempfile.gettempdir()), "no user xattrs")
    def test_directory_pass_while_a_directory_is_swapped(self):
        # Two levels below the exchanged directory: in the directory pass (deepest first) the
        # parent changes from one directory to the next, and each is reached through it anew.
        dirs = ["d/sub/x%03d/y" % i for i in range(150)] + ["d/sub/x%03d" % i for i in range(150)] + ["d/sub", "d"]
        self.archive({"d/sub/x000/y/f": b"f"}, xattr_dirs=dirs)
        for rnd in range(ROUNDS):
            with self.subTest(round=rnd):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                out, state, mtime = self.prepare_target(outside_dirs=["x%03d/y" % i for i in range(150)])
                p = self.race(["-c-", "-oa", "-R", "-p" + self.path("out"), "*"])
                self.assertOutsideUntouched(out, state, mtime)
                done = set()
                prefix = ("extracted dir '%s/" % self.path("out")).encode()
                for line in p.stdout.splitlines():
                    if line.startswith(prefix):
                        done.add(line[len(prefix):line.index(b"' (")].decode())
                for n in dirs:
                    if n in done:
                        self.assertEqual(os.getxattr(self.path("out", n), "user.tag"), b"restored " + n.encode())
                    else:  # met the link: made or restored, it failed by name
                        self.assertIn(("dir '%s'" % self.path("out", n)).encode(), p.stdout, n)
                self.assertEqual(status(p.returncode), -1 if set(dirs) - done else 0, p.stdout[-3000:])


class ChapterDirectoryRace(RaceCase):
    """-a: Chap0000 replaced by a link to outside while its chapter is restored (the tool stopped
    before the write of one file): nothing reaches outside; what was restored before is whole in
    the moved directory; an entry after either goes on into the directory it was reached through
    (moved, still inside the target) and is whole there, or meets the link and fails."""

    def test_chapter_directory_swapped_for_a_link(self):
        layout = {"f%02d" % i: noise(500, i) for i in range(12)}
        for n, d in layout.items():
            write(self.path("t", n), d)
        self.assertEqual(self.tool("vuqcreate", ["a.vuq"]).returncode, 0)
        p = subprocess.run([os.path.join(BIN, "vuqarchive"), os.path.join(self.dir, "a.vuq"), "-nfirst", "*"],
                           cwd=self.path("t"), stdin=subprocess.DEVNULL, capture_output=True, env=ENV, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        argv = [os.path.join(BIN, "vuqextract"), "a.vuq", "-a", "-p" + self.path("out"), "*"]
        os.makedirs(self.path("out"))
        first_write = {}
        for c in self.calls(argv, self.dir):
            name = os.path.basename(c.path)
            if "/Chap0000/" in c.path and name[:3] in layout:
                first_write.setdefault(name[:3], c.n)
        self.assertEqual(sorted(first_write), sorted(layout))
        # Stopped before the second file's data, before the seventh's and before the last's.
        for before in ("f01", "f06", "f11"):
            with self.subTest(stopped_before=before):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                os.makedirs(self.path("out"))
                out = self.make_outside()
                for n in layout:
                    write(os.path.join(out, n), SECRET)
                state, mtime = outside_state(out), os.stat(out).st_mtime_ns

                def swap():
                    os.rename(self.path("out/Chap0000"), self.path("out/moved"))
                    os.symlink(out, self.path("out/Chap0000"))
                rc, stdout, err = self.stopped_run(argv, self.dir, first_write[before], swap)
                self.assertEqual(outside_state(out), state)
                self.assertEqual(os.stat(out).st_mtime_ns, mtime)
                ok = extracted(stdout, self.path("out/Chap0000"))
                # every file before the stop was restored whole, before the swap
                self.assertLessEqual({n for n in layout if n < before}, ok, stdout[-2000:] + err)
                for n, d in layout.items():
                    if n in ok:
                        with open(self.path("out/moved", n), "rb") as f:
                            self.assertEqual(f.read(), d, n)
                    else:
                        self.assertIn(("'%s'" % self.path("out/Chap0000", n)).encode(), stdout, n)
                self.assertEqual(rc, -1 if set(layout) - ok else 0, stdout[-2000:])


class InPlaceRace(RaceCase):
    """A file with a second link is verified in a copy and then written into itself. Another file
    renamed over its name after it was looked at (the tool stopped before a write of the copy)
    is not that file: it is left as it is, the link keeps the old content, and the entry fails
    with its reason."""

    def test_file_renamed_over_a_linked_target(self):
        new, old, other = noise(200000, 1), noise(50000, 2), noise(3000, 3)
        write(self.path("t", "f"), new)
        self.assertEqual(self.tool("vuqcreate", ["a.vuq"]).returncode, 0)
        p = subprocess.run([os.path.join(BIN, "vuqarchive"), os.path.join(self.dir, "a.vuq"), "-nfirst", "f"],
                           cwd=self.path("t"), stdin=subprocess.DEVNULL, capture_output=True, env=ENV, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        argv = [os.path.join(BIN, "vuqextract"), "a.vuq", "-c0", "-oa", "-pout", "*"]
        target = self.path("out", "f")

        def fresh():
            shutil.rmtree(self.path("out"), ignore_errors=True)
            write(target, old)
            os.link(target, self.path("out", "link"))
        fresh()
        copy = [c.n for c in self.calls(argv, self.dir) if os.path.basename(c.path).startswith(".vuqx-")]
        self.assertGreater(len(copy), 1)
        for stop_at in (copy[0], copy[-1]):
            with self.subTest(stop_at=stop_at):
                fresh()

                def swap():
                    write(self.path("out", "intruder"), other)
                    os.rename(self.path("out", "intruder"), target)
                rc, stdout, err = self.stopped_run(argv, self.dir, stop_at, swap)
                with open(target, "rb") as f:
                    self.assertTrue(f.read() == other, "the file renamed over the target was written")
                with open(self.path("out", "link"), "rb") as f:
                    self.assertTrue(f.read() == old, "the link to the old file changed")
                self.assertIn(b"Error: cannot open file 'out/f' for writing\n", stdout)
                self.assertIn(b"reason: changed during the run\n", err)
                self.assertEqual(rc, -1)
                self.assertEqual(sorted(os.listdir(self.path("out"))), ["f", "link"])


if __name__ == "__main__":
    unittest.main()
