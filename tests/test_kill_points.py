# test_kill_points.py -- vuqarchive killed at an exact write, and the order it makes things durable
"""A run is stopped with SIGKILL instead of its N-th write-type call (the preloaded kill shim,
tests/support/killshim.c): at every call from the end of its block writes through the archive
header rewrite, and at a sample of the calls before, for a new-chapter and a last-chapter run,
with and without data files. At each point the chapters complete before the run read back byte
for byte and the last chapter is either the old or the new one; one more run then repairs what
the kill left, and the independent reader finds nothing wrong at all.

The same shim logs the calls: the commit order of a run is checked against the log (blocks and
sections synced before the chunk headers and the chapter chunk, those synced before the archive
header, which comes last and is synced too).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest import shim  # noqa: E402
from vuqtest.skips import skip_unless  # noqa: E402
from vuqtest.tools import noise, read, status, write  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
REPAIRED = b"repaired archive after an interrupted run: "
SAMPLE_EARLY = 6  # kill points among the block writes


def content(arc):
    """{chapter no: (name, {entry name: data})} as read back by the independent reader."""
    return {ch.chapterNo: (ch.name, {e.name: (None if e.is_dir else arc.file_data(e)) for e in ch.files})
            for ch in arc.chapters}


def left_by_a_kill(p):
    """What a kill may leave for the next run to repair: unused bytes behind the end of a file,
    and the second copies of values the chapter chunk holds (the block data header's size and
    count, the archive header's totals)."""
    if p.kind == "tail":
        return True
    return p.kind == "layout" and (p.offset in (16, 40) or "section B" in p.msg or "VUQB count" in p.msg)


class Scenario:
    """A directory with an archive of one complete chapter and the files the next run adds."""

    def __init__(self, root, create_opts):
        self.dir = root
        self.arc = os.path.join(root, "a.vuq")
        run(root, "vuqcreate", [self.arc] + list(create_opts))
        write(os.path.join(root, "t", "b0.bin"), noise(70000, 1))   # two blocks
        write(os.path.join(root, "t", "b1.bin"), noise(30000, 2))
        run(root, "vuqarchive", ["a.vuq", "-nbase", "-r", "t"])
        write(os.path.join(root, "t", "n0.bin"), noise(70000, 3))
        write(os.path.join(root, "t", "n1.bin"), noise(30000, 2))   # the same bytes as b1
        self.files = {n: read(os.path.join(root, n)) for n in self.names()}

    def names(self):
        return sorted(n for n in os.listdir(self.dir) if n.startswith("a.vuq"))

    def restore(self):
        for n in self.names():
            if n not in self.files:
                os.unlink(os.path.join(self.dir, n))
        for n, data in self.files.items():
            with open(os.path.join(self.dir, n), "wb") as f:
                f.write(data)


def run(cwd, tool, args):
    p = subprocess.run([os.path.join(BIN, tool)] + args, cwd=cwd, env=ENV, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=600)
    if p.returncode != 0:
        raise AssertionError("%s %s: %d\n%s%s" % (tool, args, p.returncode, p.stdout[-2000:].decode(),
                                                  p.stderr.decode()))
    return p


class ShimTest(unittest.TestCase):
    """A test that runs the tools under the kill shim, in a directory of its own."""
    prefix = "vuq_shim_"

    def setUp(self):
        skip_unless("kill shim", shim.unavailable() is None, shim.unavailable() or "")
        self.dir = tempfile.mkdtemp(prefix=self.prefix)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class KillPoints(ShimTest):
    prefix = "vuq_kill_"

    def sweep(self, mode, create_opts):
        s = Scenario(self.dir, create_opts)
        args = [os.path.join(BIN, "vuqarchive"), "a.vuq", mode, "-r", "t"]
        with vf.read_archive(s.arc) as arc:
            before = content(arc)
            old_last = arc.chapters[-1].offset
            old_end = arc.chapters[-1].end
            data_start = {df.number: (df.path, df.data_start) for df in arc.datafiles.values()}

        # the whole run, counted
        p, calls = shim.run(args, self.dir, ENV)
        self.assertEqual(p.returncode, 0, p.stderr)
        with vf.read_archive(s.arc) as arc:
            new = content(arc)
            last = arc.chapters[-1]
            blocks = (last.sections["B"].offset + vf.CHUNK_HEADER_SIZE, last.sections["H"].offset)
        self.assertEqual(len(new[max(new)][1]), 4)

        def block_write(c):
            if c.op != "W" or c.offset < 0:
                return False
            if c.path == s.arc:
                return blocks[0] <= c.offset < blocks[1]
            return c.offset > vf.CHUNK_HEADER_SIZE  # a data file: anything behind its head
        last_block = max(c.n for c in calls if block_write(c))
        early = sorted({1 + k * (last_block - 1) // (SAMPLE_EARLY - 1) for k in range(SAMPLE_EARLY)})
        points = early + list(range(last_block + 1, len(calls) + 1))

        repairs = 0
        for k in points:
            with self.subTest(kill_at=k, call=calls[k - 1]):
                s.restore()
                p, _ = shim.run(args, self.dir, ENV, kill_at=k, log=False)
                self.assertEqual(p.returncode, -9, p.stdout[-1000:] + p.stderr)

                # what the kill left: earlier chapters byte for byte, the last one old or new
                with open(s.arc, "rb") as f:
                    main = f.read()
                keep = old_end if mode.startswith("-n") else old_last
                self.assertEqual(main[vf.ARCHIVE_CHUNK_SIZE:keep], s.files["a.vuq"][vf.ARCHIVE_CHUNK_SIZE:keep])
                for path, start in data_start.values():
                    old = s.files[os.path.basename(path)]
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(len(old))[start:], old[start:], path)
                arc = vf.read_archive(s.arc, strict=False)
                with arc:
                    left = [q for q in arc.problems if not left_by_a_kill(q)]
                    self.assertEqual(left, [])
                    stale = len(arc.problems) > 0
                    now = content(arc)
                    # A data file the killed run began (no chapter names it), or bytes it
                    # appended to one, also when it had closed that file and so rewrote the size
                    # in its head.
                    stale = stale or len(arc.stray_datafiles) > 0
                stale = stale or (now == before and any(os.path.getsize(path) != len(s.files[os.path.basename(path)])
                                                        for path, _ in data_start.values()))
                self.assertIn(now, (before, new))

                # the next run repairs the rest first, and says so
                p = run(self.dir, "vuqarchive", ["a.vuq", "-nafter", "-r", "t"])
                self.assertEqual(REPAIRED in p.stdout, stale, p.stdout[:600])
                repairs += stale
                with vf.read_archive(s.arc, strict=True) as arc:
                    after = content(arc)
                ref = now.copy()
                ref[max(after)] = (b"after", {n: (None if n == b"t" else
                                                 read(os.path.join(self.dir, n.decode())))
                                             for n in after[max(after)][1]})
                self.assertEqual(after, ref)
                self.assertEqual(len(after[max(after)][1]), 4)
        return repairs

    def test_new_chapter(self):
        self.sweep("-nsecond", ())

    def test_new_chapter_with_data_files(self):
        self.assertGreater(self.sweep("-nsecond", ("-f64k",)), 0)

    def test_last_chapter(self):
        # the kill between the block data header and the chapter chunk leaves a stale copy
        self.assertGreater(self.sweep("-l", ()), 0)

    def test_last_chapter_with_data_files(self):
        self.assertGreater(self.sweep("-l", ("-f64k",)), 0)


class CommitOrder(ShimTest):
    """The log of one run against the order the run promises to make things durable."""
    prefix = "vuq_order_"

    def check_order(self, mode, create_opts):
        s = Scenario(self.dir, create_opts)
        p, calls = shim.run([os.path.join(BIN, "vuqarchive"), "a.vuq", mode, "-r", "t"], self.dir, ENV)
        self.assertEqual(p.returncode, 0, p.stderr)
        with vf.read_archive(s.arc) as arc:
            last = arc.chapters[-1]
            heads = {sh.offset for sh in last.sections.values()}
            chapter = last.offset
            datafiles = {df.path for df in arc.datafiles.values()}
        self.assertEqual([c for c in calls if c.op == "P"], [], "an fsync while stdio still held bytes")

        def synced(path, after, upto):
            return any(c.op == "S" and c.path == path and after < c.n < upto for c in calls)

        writes = [c for c in calls if c.op == "W" and c.offset >= 0]

        # The final write at each place of the commit: the chunk headers (K), the chapter chunk
        # (C) and the archive header (A); every other write is a block or a section (S), the
        # first, empty writes of a new chapter's chunk and chunk headers included.
        final = {}
        for c in writes:
            if c.path == s.arc and (c.offset in heads or c.offset in (0, chapter)):
                final[c.offset] = c.n

        def kind(c):
            if final.get(c.offset if c.path == s.arc else None) != c.n:
                return "S"
            return "A" if c.offset == 0 else "C" if c.offset == chapter else "K"
        body = [c for c in writes if kind(c) == "S"]
        rewrite = min(final.values())
        self.assertLess(max(c.n for c in body), rewrite, "a block or section written during the commit")
        self.assertTrue(datafiles & {c.path for c in body} or not datafiles, "no data file written")
        for path in {c.path for c in body}:
            upto = max(c.n for c in body if c.path == path)
            self.assertTrue(synced(path, upto, rewrite), "%s not synced before the chunk headers" % path)
        heads_final = [c.n for c in writes if kind(c) == "K" and c.n > rewrite]
        chapter_final = [c.n for c in writes if kind(c) == "C" and c.n > rewrite]
        header = [c.n for c in writes if kind(c) == "A"]
        self.assertTrue(heads_final and chapter_final and header)
        self.assertLess(max(heads_final), min(chapter_final))
        self.assertTrue(synced(s.arc, max(heads_final), min(chapter_final)),
                        "chunk headers not synced before the chapter chunk")
        self.assertLess(max(chapter_final), min(header))
        self.assertTrue(synced(s.arc, max(chapter_final), min(header)),
                        "chapter chunk not synced before the archive header")
        self.assertEqual(max(c.n for c in writes), max(header), "a write after the archive header")
        self.assertTrue(synced(s.arc, max(header), len(calls) + 1), "archive header not synced")

    def test_commit_order(self):
        for mode in ["-nsecond", "-l"]:
            for opts in [(), ("-f64k",)]:
                with self.subTest(mode=mode, create=opts):
                    self.tearDown()
                    self.setUp()
                    self.check_order(mode, opts)


PUT_BACK = "the archive is left as it was; this run's chapter does not count"
NOT_ALL_BACK = "this run's chapter does not count, but the archive could not be put back all the"
UNCONFIRMED = "this run's chapter was written, but it could not be confirmed on the disk"


def listed_last_chapter(cwd, tool_env):
    """The names vuqlist shows in the last chapter (from its md5sum form)."""
    p = subprocess.run([os.path.join(BIN, "vuqlist"), "a.vuq", "-c-0", "-lh"], cwd=cwd, env=tool_env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    if p.returncode != 0:
        raise AssertionError("vuqlist: %d\n%s" % (p.returncode, p.stderr.decode()))
    names = set()
    for line in p.stdout.decode("utf-8", "surrogateescape").splitlines():
        digest, _, name = line.partition("  ")
        if len(digest) == 32 and all(c in "0123456789abcdef" for c in digest.lower()):
            names.add(name.encode("utf-8", "surrogateescape"))
    return names


class CommitFailures(ShimTest):
    """Every write and every sync of the commit (from the end of the block writes to the sync of
    the archive header) fails in turn, writes with ENOSPC and syncs with EIO: that call alone, or
    every call from it on, the putting back included. The run must fail with -6 and the system's
    reason, and what it then says about its chapter must be what the readers and vuqlist find:
    put back as it was (every file of the archive byte for byte as before); not counted though
    not all put back (the earlier chapters as they were, with no more left than a killed run
    leaves); or written but not confirmed (the new chapter there and sound)."""
    prefix = "vuq_fail_"

    def sweep(self, mode, create_opts, early=False):
        """`early`: the writes before the commit (the new chapter's first records and the
        blocks) fail in place of those of the commit; nothing can count then."""
        s = Scenario(self.dir, create_opts)
        args = [os.path.join(BIN, "vuqarchive"), "a.vuq", mode, "-r", "t"]
        with vf.read_archive(s.arc) as arc:
            before = content(arc)
        p, calls = shim.run(args, self.dir, ENV)
        self.assertEqual(p.returncode, 0, p.stderr)
        with vf.read_archive(s.arc) as arc:
            new = content(arc)
            last = arc.chapters[-1]
            blocks = (last.sections["B"].offset + vf.CHUNK_HEADER_SIZE, last.sections["H"].offset)
        after_names = {n for n, d in new[max(new)][1].items() if d is not None}
        before_names = {n for n, d in before[max(before)][1].items() if d is not None}

        def block_write(c):
            if c.op != "W" or c.offset < 0:
                return False
            if c.path == s.arc:
                return blocks[0] <= c.offset < blocks[1]
            return c.offset > vf.CHUNK_HEADER_SIZE
        last_block = max(c.n for c in calls if block_write(c))
        points = [c for c in calls if (c.n <= last_block if early else c.n > last_block) and c.op in "WS"]
        self.assertGreater(len(points), 1 if early else 10)
        # Every call fails alone; the calls that hand bytes to the kernel (the flushes) and the
        # syncs also fail with every call after them.
        for c, on in [(c, on) for c in points for on in ("", "-") if not on or c.op == "S" or c.offset < 0]:
            with self.subTest(fail_at="%d%s" % (c.n, on), call=c):
                s.restore()
                p, _ = shim.run(args, self.dir, ENV, fail_at="%d%s" % (c.n, on), log=False)
                err = p.stderr.decode()
                self.assertEqual(status(p.returncode), -6, p.stdout[-1000:].decode() + err)
                reason = "Input/output error" if c.op == "S" else "No space left on device"
                self.assertIn("\nreason: %s\n" % reason, err)
                self.assertNotIn(b"VUQArchive: finished", p.stdout)
                self.assertEqual((PUT_BACK in err) + (NOT_ALL_BACK in err) + (UNCONFIRMED in err), 1, err)
                if on:  # nothing could be put back
                    self.assertNotIn(PUT_BACK, err)
                if early:
                    self.assertNotIn(UNCONFIRMED, err)
                with vf.read_archive(s.arc, strict=PUT_BACK in err) as arc:
                    self.assertEqual([q for q in arc.problems if not left_by_a_kill(q)], [])
                    now = content(arc)
                listed = listed_last_chapter(self.dir, ENV)
                if NOT_ALL_BACK in err:
                    self.assertEqual(now, before)
                    self.assertEqual(listed, before_names)
                elif PUT_BACK in err:
                    self.assertEqual(s.names(), sorted(s.files))
                    for n in s.names():
                        self.assertEqual(read(os.path.join(self.dir, n)), s.files[n], n)
                    self.assertEqual(now, before)
                    self.assertEqual(listed, before_names)
                else:
                    self.assertEqual(now, new)
                    self.assertEqual(listed, after_names)

    def test_new_chapter(self):
        self.sweep("-nsecond", ())

    def test_new_chapter_with_data_files(self):
        self.sweep("-nsecond", ("-f64k",))

    def test_last_chapter(self):
        self.sweep("-l", ())

    def test_last_chapter_with_data_files(self):
        self.sweep("-l", ("-f64k",))

    def test_writes_before_the_commit(self):
        for mode in ["-nsecond", "-l"]:
            for opts in [(), ("-f64k",)]:
                with self.subTest(mode=mode, create=opts):
                    self.tearDown()
                    self.setUp()
                    self.sweep(mode, opts, early=True)

    def test_syncs_that_fail_from_one_of_the_commit_on(self):
        # Only the syncs fail: the old bytes are written back but never confirmed on the disk.
        # Once the new form of the record that makes the chapter count (the chapter chunk with
        # -l, the archive header with -n) had reached the file, the disk may hold it: what it
        # refers to must stay, and the run says the chapter was written but not confirmed.
        for mode, switch_at in [("-l", "chapter"), ("-nsecond", "header")]:
            with self.subTest(mode=mode):
                self.tearDown()
                self.setUp()
                s = Scenario(self.dir, ())
                args = [os.path.join(BIN, "vuqarchive"), "a.vuq", mode, "-r", "t"]
                with vf.read_archive(s.arc) as arc:
                    before = content(arc)
                    at = arc.chapters[-1].offset if switch_at == "chapter" else 0
                p, calls = shim.run(args, self.dir, ENV)
                self.assertEqual(p.returncode, 0, p.stderr)
                new_size = os.path.getsize(s.arc)
                with vf.read_archive(s.arc) as arc:
                    new = content(arc)
                switch = max(c.n for c in calls if c.op == "W" and c.path == s.arc and c.offset == at)
                syncs = [c for c in calls if c.op == "S" and c.n > switch - 12]
                self.assertTrue(any(c.n > switch for c in syncs))
                for c in syncs:
                    with self.subTest(fail_at="%d-" % c.n):
                        s.restore()
                        p, _ = shim.run(args, self.dir, dict(ENV, VUQ_FAIL_SYNCS_ONLY="1"), fail_at="%d-" % c.n,
                                        log=False)
                        err = p.stderr.decode()
                        self.assertEqual(status(p.returncode), -6, err)
                        self.assertIn("\nreason: Input/output error\n", err)
                        self.assertEqual((NOT_ALL_BACK in err) + (UNCONFIRMED in err), 1, err)
                        with vf.read_archive(s.arc, strict=False) as arc:
                            self.assertEqual([q for q in arc.problems if not left_by_a_kill(q)], [])
                            now = content(arc)
                        if c.n > switch:
                            self.assertIn(UNCONFIRMED, err)
                            self.assertIn(now, (before, new))
                            self.assertEqual(os.path.getsize(s.arc), new_size)  # nothing cut off
                        else:
                            self.assertEqual(now, before)

    def test_a_repair_that_fails_gives_its_reason(self):
        # A killed run leaves a tail; the next run's repair cuts it first. That cut failing, or
        # every call from it on, is a write error like any other: -6 and its reason.
        s = Scenario(self.dir, ())
        args = [os.path.join(BIN, "vuqarchive"), "a.vuq", "-nsecond", "-r", "t"]
        with vf.read_archive(s.arc) as arc:
            before = content(arc)
        shim.run(args, self.dir, ENV, kill_at=6, log=False)
        killed = {n: read(os.path.join(self.dir, n)) for n in s.names()}
        for on in ("1", "1-"):
            with self.subTest(fail_at=on):
                for n, data in killed.items():
                    write(os.path.join(self.dir, n), data)
                p, _ = shim.run(args, self.dir, ENV, fail_at=on, log=False)
                err = p.stderr.decode()
                self.assertEqual(status(p.returncode), -6, err)
                self.assertIn("cannot be repaired", err)
                self.assertIn("\nreason: No space left on device\n", err)
                with vf.read_archive(s.arc, strict=False) as arc:
                    self.assertEqual(content(arc), before)
        p = subprocess.run(args, cwd=self.dir, env=ENV, stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(REPAIRED, p.stdout)

    def test_a_run_refused_before_it_writes_has_nothing_to_put_back(self):
        # Every write-type call would fail; a run refused after it opened the archive but before
        # its first write must neither touch the archive nor say it could not put it back.
        s = Scenario(self.dir, ())
        before = {n: read(os.path.join(self.dir, n)) for n in s.names()}
        p, calls = shim.run([os.path.join(BIN, "vuqarchive"), "a.vuq", "-nx", "-r", "missing"], self.dir,
                            ENV, fail_at="1-")
        self.assertEqual(status(p.returncode), -1, p.stderr)
        self.assertIn(b"warning: nothing to archive", p.stdout)
        self.assertNotIn(b"put back", p.stderr)
        self.assertEqual(calls, [])
        self.assertEqual({n: read(os.path.join(self.dir, n)) for n in s.names()}, before)


if __name__ == "__main__":
    unittest.main()
