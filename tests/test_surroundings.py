# test_surroundings.py -- the tools in the surroundings they meet: closed standard descriptors, a
# file size limit, a reader of the output that is gone, a full disk, output into a file; and -cf
# with a file that changed within the second it was archived
"""Each case runs the built tools as processes and checks the outcome independently: the archive
with the strict reader of tests/vuqtest/format.py, restored files and data files byte for byte.
"""

import os
import pty
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest import writer as vw  # noqa: E402
from vuqtest import tools  # noqa: E402
from vuqtest.tools import noise as shared_noise, read, write  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C")


def noise(n, seed):
    return shared_noise(n, seed, salt=b"surroundings ")


def closing(*fds):
    """preexec_fn: the tool starts with these descriptors closed."""
    def close():
        for fd in fds:
            os.close(fd)
    return close


def size_limit(limit):
    """preexec_fn: `ulimit -f`; SIGXFSZ keeps its default action, as a shell leaves it."""
    def set_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return set_limit


def chapters(arc_path):
    """{chapter no: {entry name: data}} of an archive the strict reader finds sound."""
    with vf.read_archive(arc_path, strict=True) as arc:
        return {ch.chapterNo: {e.name: arc.file_data(e) for e in ch.files if not e.is_dir}
                for ch in arc.chapters}


def data_files(arc_path):
    """{name: bytes} of the data files beside a main file."""
    d, base = os.path.split(arc_path)
    names = [n for n in sorted(os.listdir(d)) if n.startswith(base + "_")]
    return {n: read(os.path.join(d, n)) for n in names if os.path.isfile(os.path.join(d, n))}


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vuq_surr_")
        self.arc = os.path.join(self.dir, "a.vuq")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tool(self, name, *args, cwd=None, preexec=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        """Runs a tool (standard input /dev/null); it must end by itself, not by a signal."""
        p = subprocess.run([tools.tool_path(name)] + list(args), cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                           stdout=stdout, stderr=stderr, env=ENV, preexec_fn=preexec, timeout=600)
        self.assertGreaterEqual(p.returncode, 0, "%s died of signal %d" % (name, -p.returncode))
        if p.stderr:
            self.assertFalse(any(m in p.stderr for m in tools.SANITIZER_MARKS), p.stderr[-3000:])
        return p

    def status(self, p):
        return p.returncode - 256 if p.returncode > 127 else p.returncode

    def make_archive(self, *create_opts, arc=None, preexec=None):
        p = self.tool("vuqcreate", arc or self.arc, *create_opts, preexec=preexec)
        self.assertEqual(p.returncode, 0, p.stdout)

    def tree(self, files, root="t"):
        for name, data in files.items():
            write(os.path.join(self.dir, root, name), data)
        return {(root + "/" + n).encode(): d for n, d in files.items()}


class ClosedDescriptors(ToolCase):
    """A tool started with 0, 1 or 2 closed (cron, services) must not hand that number to a file."""

    def test_every_tool_with_standard_descriptors_closed(self):
        source = {"a.bin": noise(150000, 1), "b.txt": b"text\n" * 2000}
        cases = [("stdout", (1,)), ("stdout and stderr", (1, 2)), ("stdin", (0,))]
        for label, fds in cases:
            with self.subTest(closed=label):
                self.tearDown()
                self.setUp()
                self.make_archive("-f128k", preexec=closing(*fds))
                stored = self.tree(source)
                for chapter in ("-none", "-ntwo"):
                    p = self.tool("vuqarchive", "a.vuq", chapter, "-r", "t", preexec=closing(*fds))
                    self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(chapters(self.arc), {0: stored, 1: stored})
                if 1 not in fds:
                    self.assertIn(b"VUQArchive: finished", p.stdout)

                p = self.tool("vuqlist", "a.vuq", "-c1", preexec=closing(*fds))
                self.assertEqual(p.returncode, 0)

                out = os.path.join(self.dir, "out")
                os.mkdir(out)
                p = self.tool("vuqextract", self.arc, "-c1", "*", cwd=out, preexec=closing(*fds))
                self.assertEqual(p.returncode, 0, p.stderr)
                for name, data in stored.items():
                    self.assertEqual(read(os.path.join(out, name.decode())), data)
                self.assertEqual(chapters(self.arc), {0: stored, 1: stored})  # nothing written into it

    def test_only_stderr_closed_keeps_every_message_out_of_the_archive(self):
        # With only 2 closed the archive, opened after the scan, would be the lowest free number:
        # the warning about a time before 1970, printed while the run archives, would land in it.
        old = os.path.join("t", "old")
        source = {"big.bin": noise(100000, 13), "old": b"before 1970"}
        self.make_archive("-f128k")
        empty = read(self.arc)  # both runs start from the same archive (its ident goes into data files)
        runs = {}
        for label, preexec in (("stderr closed", closing(2)), ("stderr open", None)):
            top = os.path.join(self.dir, label.replace(" ", "-"))
            os.mkdir(top)
            for name, data in source.items():
                write(os.path.join(top, "t", name), data)
            try:
                os.utime(os.path.join(top, old), (-315619200, -315619200))
            except (OSError, OverflowError) as e:
                self.skipTest("the file system holds no time before 1970: %s" % e)
            arc = os.path.join(top, "a.vuq")
            write(arc, empty)
            p = self.tool("vuqarchive", "a.vuq", "-none", "-t20200101000000", "-r", "t", cwd=top, preexec=preexec)
            self.assertEqual(p.returncode, 0, p.stderr)
            if preexec is None:
                self.assertIn(b"warning: 't/old': modification (before 1970)", p.stderr)
            self.assertEqual(chapters(arc), {0: {b"t/big.bin": source["big.bin"], b"t/old": source["old"]}})
            self.assertEqual(self.tool("vuqlist", "a.vuq", "-c0", cwd=top).returncode, 0)
            runs[label] = {n: read(os.path.join(top, n)) for n in ["a.vuq"] + list(data_files(arc))}
        closed, normal = runs["stderr closed"], runs["stderr open"]
        for name, data in closed.items():
            self.assertNotIn(b"warning", data, name)
            self.assertNotIn(b"1970", data, name)
        # the same files of the same sizes; the data files byte for byte (only the main file
        # holds the times of the source files, which differ between the two trees)
        self.assertEqual({n: len(d) for n, d in closed.items()}, {n: len(d) for n, d in normal.items()})
        self.assertEqual({n: d for n, d in closed.items() if n != "a.vuq"},
                         {n: d for n, d in normal.items() if n != "a.vuq"})

    def test_only_stderr_closed_vuqcreate_refusing_a_held_archive_leaves_it_alone(self):
        # The refusal is printed while the archive is open: without 2 reopened it would go
        # into the very archive that a reader holds.
        import fcntl
        self.make_archive()
        before = read(self.arc)
        with open(self.arc, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_SH)
            p = self.tool("vuqcreate", self.arc, "-o", preexec=closing(2))
        self.assertEqual(self.status(p), -3, p.stdout)
        self.assertNotIn(b"created with:", p.stdout)
        self.assertEqual(read(self.arc), before)
        self.assertEqual(self.tool("vuqlist", "a.vuq").returncode, 0)

    def test_closed_stdin_answers_no(self):
        # The question whether to overwrite meets the end of input at once: the file is kept.
        self.make_archive()
        self.tree({"f": b"archived"})
        self.assertEqual(self.tool("vuqarchive", "a.vuq", "-n", "-r", "t").returncode, 0)
        write(os.path.join(self.dir, "t", "f"), b"on disk")
        p = self.tool("vuqextract", self.arc, "-c0", "*", preexec=closing(0))
        self.assertEqual(self.status(p), -1)
        self.assertEqual(read(os.path.join(self.dir, "t", "f")), b"on disk")


class BrokenStdout(ToolCase):
    """Standard output is a pipe whose reader is gone before the tool starts: every write fails.
    The run does its whole job and ends with -1, because its report was lost."""

    def run_into_broken_pipe(self, name, *args, cwd=None):
        r, w = os.pipe()
        os.close(r)
        try:
            p = self.tool(name, *args, cwd=cwd, stdout=w)
        finally:
            os.close(w)
        self.assertEqual(self.status(p), -1, p.stderr)
        self.assertIn(b"writing standard output failed", p.stderr)
        return p

    def test_every_tool_finishes_its_job(self):
        self.make_archive("-f128k")
        stored = self.tree({"a.bin": noise(300000, 2), "b.bin": noise(1000, 3)})
        self.run_into_broken_pipe("vuqarchive", "a.vuq", "-n", "-r", "t")
        self.assertEqual(chapters(self.arc), {0: stored})
        self.run_into_broken_pipe("vuqlist", "a.vuq", "-ll")

        out = os.path.join(self.dir, "out")
        write(os.path.join(out, "t", "a.bin"), b"older")
        self.run_into_broken_pipe("vuqextract", self.arc, "-c0", "-oa", "*", cwd=out)
        for name, data in stored.items():
            self.assertEqual(read(os.path.join(out, name.decode())), data)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "t"))), ["a.bin", "b.bin"])  # no temporary left


class FileSizeLimit(ToolCase):
    """`ulimit -f`: a write past the limit fails with EFBIG, handled as a full disk. A failed
    archiving run leaves the main file and the last data file byte for byte as they were."""

    def test_archiving_fails_and_leaves_every_file_as_it_was(self):
        # (what, what stops the run, its status, the reason it gives); the run adds 300000
        # bytes to data file 1 of 100000 bytes
        cases = [
            # data file 1 takes blocks up to the limit; the next block fails in the middle of it
            ("file size limit", size_limit(150000), -6, b"File too large"),
            # data file 1 is filled (its head rewritten with the new size), data file 2 cannot
            # be begun: the engine itself ends the program
            ("a directory in the way", None, -3, b"Is a directory"),
        ]
        for what, preexec, status, reason in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                self.make_archive("-f256k")
                first = self.tree({"a.bin": noise(100000, 4)})
                self.assertEqual(self.tool("vuqarchive", "a.vuq", "-none", "-r", "t").returncode, 0)
                if preexec is None:
                    os.makedirs(os.path.join(self.dir, "a.vuq_0002", "keep"))
                main_before = read(self.arc)
                data_before = data_files(self.arc)
                self.assertEqual(list(data_before), ["a.vuq_0001"])
                self.assertLess(len(data_before["a.vuq_0001"]), 150000)

                self.tree({"b.bin": noise(300000, 5)})
                p = self.tool("vuqarchive", "a.vuq", "-ntwo", "-r", "t", preexec=preexec)
                self.assertEqual(self.status(p), status, p.stderr)
                self.assertIn(reason, p.stderr)
                self.assertNotIn(b"VUQArchive: finished", p.stdout)
                self.assertEqual(read(self.arc), main_before)
                self.assertEqual(data_files(self.arc), data_before)
                self.assertEqual(chapters(self.arc), {0: first})

    def test_extraction_fails_per_file_and_keeps_an_existing_one(self):
        self.make_archive()
        stored = self.tree({"a.bin": noise(300000, 6), "b.bin": noise(300000, 7), "c.txt": b"small"})
        self.assertEqual(self.tool("vuqarchive", "a.vuq", "-n", "-r", "t").returncode, 0)
        out = os.path.join(self.dir, "out")
        write(os.path.join(out, "t", "b.bin"), b"the older b")
        p = self.tool("vuqextract", self.arc, "-c0", "-oa", "*", cwd=out, preexec=size_limit(100000))
        self.assertEqual(self.status(p), -1, p.stderr)
        self.assertEqual(p.stderr.count(b"File too large"), 2, p.stderr)
        self.assertNotIn(b"corrupt", p.stdout + p.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "t"))), ["b.bin", "c.txt"])
        self.assertEqual(read(os.path.join(out, "t", "b.bin")), b"the older b")
        self.assertEqual(read(os.path.join(out, "t", "c.txt")), stored[b"t/c.txt"])


class FullDisk(ToolCase):
    """A small tmpfs that runs full (mounting needs root)."""

    def mount(self, size):
        mnt = os.path.join(self.dir, "mnt")
        os.mkdir(mnt)
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", mnt], capture_output=True)
        if p.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % p.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])
        return mnt

    def test_archiving_with_data_files_puts_the_last_one_back(self):
        mnt = self.mount("2m")
        arc = os.path.join(mnt, "a.vuq")
        self.make_archive("-f256k", arc=arc)
        first = self.tree({"a.bin": noise(200000, 8)})
        self.assertEqual(self.tool("vuqarchive", arc, "-none", "-r", "t").returncode, 0)
        main_before = read(arc)
        data_before = data_files(arc)
        self.assertEqual(list(data_before), ["a.vuq_0001"])

        # Data file 1 is filled up (its head then records the new size), new ones follow until
        # the disk is full.
        self.tree({"b.bin": noise(3000000, 9)})
        p = self.tool("vuqarchive", arc, "-ntwo", "-r", "t")
        self.assertEqual(self.status(p), -6, p.stderr)
        self.assertIn(b"No space left on device", p.stderr)
        self.assertEqual(read(arc), main_before)
        self.assertEqual(data_files(arc), data_before)
        self.assertEqual(chapters(arc), {0: first})

    def test_extraction_says_why_once_per_file(self):
        self.make_archive()
        stored = self.tree({"a.bin": noise(700000, 10), "b.bin": noise(700000, 11)})
        self.assertEqual(self.tool("vuqarchive", "a.vuq", "-n", "-r", "t").returncode, 0)
        mnt = self.mount("512k")
        write(os.path.join(mnt, "t", "b.bin"), b"the older b")
        p = self.tool("vuqextract", self.arc, "-c0", "-oa", "*", cwd=mnt)
        self.assertEqual(self.status(p), -1, p.stderr)
        self.assertEqual(p.stderr.count(b"No space left on device"), 2, p.stderr)
        self.assertNotIn(b"corrupt", p.stdout + p.stderr)
        self.assertEqual(os.listdir(os.path.join(mnt, "t")), ["b.bin"])
        self.assertEqual(read(os.path.join(mnt, "t", "b.bin")), b"the older b")
        self.assertEqual(chapters(self.arc), {0: stored})


class SameSecond(ToolCase):
    """-cf compares times, which are kept to the second: a file written in the second its entry
    was made must be read again, a file older than its chapter is taken over unread."""

    def archive(self, *args):
        p = self.tool("vuqarchive", "a.vuq", *args, "-d2", "-X", "-r", "t")
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def outcome(self, out, name):
        """'taken' or 'compared' (then taken over or packed) for one file of a -cf run's output."""
        part = out.split(b"trying to add file '%s'" % name.encode(), 1)[1].split(b"trying to add", 1)[0]
        compared = b"comparing its content" in part
        taken = b"assuming both are identical" in part
        return ("compared " if compared else "") + ("taken" if taken else "packed")

    def test_a_file_rewritten_right_after_its_run_is_archived_again(self):
        # The user's case: rewritten with the same size right after the run, most often within
        # its second. Whichever second the rewrite falls into, the next -cf run stores it.
        self.make_archive()
        self.tree({"f": b"A"})
        self.archive("-n")
        self.tree({"f": b"B"})
        self.archive("-n", "-cf")
        self.assertEqual(chapters(self.arc)[1], {b"t/f": b"B"})

    def test_the_chapter_time_decides_whether_equal_times_are_trusted(self):
        # The state a same-second rewrite leaves, made without waiting on the clock: chapter 0
        # (written by the tests' own writer) holds "A" under each file's present times and size
        # while the file holds "B". t/f has an old modification time (its change time decides),
        # t/g one far ahead (its modification time decides). A stored "A" that comes back shows
        # that the file was taken over unread.
        self.tree({"f": b"B", "g": b"B"})
        path = {n: os.path.join(self.dir, "t", n) for n in ("f", "g")}
        os.utime(path["f"], (1500000000, 1500000000))
        os.utime(path["g"], (2000000000, 2000000000))
        times = {n: (int(os.stat(p).st_mtime), int(os.stat(p).st_ctime)) for n, p in path.items()}
        changed = times["f"][1]
        settled = max(times["f"][1], times["g"][1]) + 1
        cases = [
            # chapter time, shift of the stored (mtime, ctime), outcome of t/f, of t/g, t/f holds
            (changed, (0, 0), "compared packed", "compared packed", b"B"),  # the file's second
            (changed - 5, (0, 0), "compared packed", "compared packed", b"B"),  # earlier (-t)
            (settled, (0, 0), "taken", "compared packed", b"A"),   # older than its chapter
            (settled, (0, -1), "packed", "packed", b"B"),          # the change time differs
            (settled, (-1, 0), "packed", "packed", b"B"),          # the modification time differs
        ]
        for when, (dm, dc), f_outcome, g_outcome, f_holds in cases:
            with self.subTest(chapter_time=when - changed, shift=(dm, dc)):
                for n in os.listdir(self.dir):
                    if n.startswith("a.vuq"):
                        os.unlink(os.path.join(self.dir, n))
                b = vw.ArchiveBuilder(main_name="a.vuq")
                b.chapter("made", [vw.File("t", is_dir=True, mtime=int(os.stat(os.path.join(self.dir, "t")).st_mtime))] +
                          [vw.File("t/" + n, b"A", mtime=m + dm, ctime=c + dc, atime=m + dm)
                           for n, (m, c) in sorted(times.items())], creation_time=when)
                b.build().write(self.dir)
                out = self.archive("-n", "-cf")
                self.assertEqual((self.outcome(out, "t/f"), self.outcome(out, "t/g")), (f_outcome, g_outcome),
                                 out[-3000:])
                self.assertEqual(chapters(self.arc)[1], {b"t/f": f_holds, b"t/g": b"B"})

    def test_an_earlier_chapter_time_makes_every_file_compared(self):
        self.make_archive()
        self.tree({"f": b"same", "g": b"other"})
        self.archive("-n", "-t20200101000000")
        write(os.path.join(self.dir, "t", "g"), b"OTHER")
        out = self.archive("-n", "-cf")
        self.assertEqual(self.outcome(out, "t/f"), "compared taken")
        self.assertEqual(chapters(self.arc)[1], {b"t/f": b"same", b"t/g": b"OTHER"})


class Totals(ToolCase):
    def test_a_failed_file_is_not_counted(self):
        # A sysfs file says 4096 bytes but ends much earlier: it fails as a file that shrank.
        short = None
        for cand in ("/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online",
                     "/sys/kernel/profiling"):
            try:
                if os.stat(cand).st_size == 4096 and 0 < len(read(cand)) < 4096:
                    short = cand
                    break
            except OSError:
                pass
        if short is None:
            self.skipTest("no sysfs file that is shorter than its size")
        self.make_archive()
        stored = self.tree({"a.bin": noise(100000, 12), "b.txt": b"b" * 5000})
        p = self.tool("vuqarchive", "a.vuq", "-n", "-X", "-r", "t", short)
        self.assertEqual(self.status(p), -1, p.stderr)
        self.assertIn(b"could not be archived", p.stdout)
        self.assertIn(b"Added 3 new blocks", p.stdout)  # a.bin 2, b.txt 1, none of the failed file
        self.assertIn(b"read 105000 bytes", p.stdout)
        with vf.read_archive(self.arc) as arc:
            ch = arc.chapter(0)
            self.assertEqual(ch.lenOriAllFiles, 105000)
            self.assertEqual({e.name for e in ch.files if not e.is_dir}, set(stored))


class OutputIntoAFile(ToolCase):
    """Into a file, standard output goes out in batches. Where both streams share one file, its lines
    must come in the order a terminal shows them in (each line as it is printed), the question
    before its answer, and nothing may be missing at the end, on an error exit too."""

    VARYING = re.compile(rb"(startup at|finished at|Needed) .*")

    def lines(self, data):
        return self.VARYING.sub(rb"\1", data.replace(b"\r\n", b"\n")).split(b"\n")

    def on_terminal(self, argv):
        master, slave = pty.openpty()
        with subprocess.Popen(argv, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                              env=ENV) as p:
            os.close(slave)
            out = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the tool has ended and closed its side
                    break
                if not chunk:
                    break
                out += chunk
            os.close(master)
        return p.returncode, self.lines(out)

    def in_one_file(self, argv):
        log = os.path.join(self.dir, "log")
        with open(log, "wb") as f:
            p = subprocess.run(argv, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=f, stderr=f, env=ENV,
                               timeout=600)
        return p.returncode, self.lines(read(log))

    def test_both_streams_in_one_file_keep_the_terminal_order(self):
        self.tree({"f%04d" % i: b"data %d" % i for i in range(2000)})
        os.mkfifo(os.path.join(self.dir, "t", "f1500p"))
        os.symlink("f0000", os.path.join(self.dir, "t", "f1600l"))
        write(os.path.join(self.dir, "not-an-archive"), b"x" * 600)

        def archiving():
            if os.path.exists(self.arc):
                os.unlink(self.arc)
            self.make_archive()
            return [tools.tool_path("vuqarchive"), "a.vuq", "-n", "-R", "t"]

        def creating_over_one():  # the question, answered no at the end of standard input
            return [tools.tool_path("vuqcreate"), "a.vuq"]

        def listing_no_archive():  # an error exit
            return [tools.tool_path("vuqlist"), "not-an-archive"]

        def archiving_beside_a_damaged_data_file():  # the engine's own exit
            for n in os.listdir(self.dir):
                if n.startswith("a.vuq"):
                    os.unlink(os.path.join(self.dir, n))
            self.make_archive("-f64k")
            write(os.path.join(self.dir, "big", "b"), noise(200000, 5))
            self.tool("vuqarchive", "a.vuq", "-n", "big")
            write(os.path.join(self.dir, "a.vuq_0002"), bytes(3000))
            return [tools.tool_path("vuqarchive"), "a.vuq", "-n", "-R", "t"]

        seen = {}
        for make in (archiving, creating_over_one, listing_no_archive, archiving_beside_a_damaged_data_file):
            with self.subTest(make.__name__):
                rc, shown = self.on_terminal(make())
                rc2, logged = self.in_one_file(make())
                self.assertEqual(rc2, rc)
                self.assertEqual(logged, shown)
                seen[make.__name__] = logged
        # The scan's warnings (standard error) stand between the start-up lines and the files'
        # lines (standard output); more than 64 KiB of lines follow them.
        log = seen["archiving"]
        fifo = log.index(b"warning: skipping FIFO 't/f1500p'")
        link = log.index(b"warning: skipping symbolic link 't/f1600l'")
        self.assertLess(log.index(b"Current OS codepage: 'UTF-8'"), fifo)
        self.assertLess(fifo, link)
        self.assertLess(link, log.index(b"Archiving into new chapter 0000:"))
        self.assertGreater(sum(map(len, log)), 65536)
        self.assertIn(b"error: 'a.vuq_0002' is no VUQ data file", seen["archiving_beside_a_damaged_data_file"])
        self.assertIn(b"VUQArchive: finished at", log)


if __name__ == "__main__":
    unittest.main()
