# test_counts.py -- what the tools count: changed entries of a chapter, the allocation listing
"""The "all/changed" figures of vuqlist -ll after one changed file, read back from the chapter
chunk by the independent reader too, and the sizes of vuqlist -la against the sizes of the
archive's files on disk, with and without data files."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest import tools  # noqa: E402
from vuqtest.tools import noise  # noqa: E402


TREE = {"t": {"a": noise(9000, 1), "b": noise(3000, 2), "sub": {"c": noise(5000, 3), "d": b""}}}


class Counts(unittest.TestCase):
    def setUp(self):
        self.dir = tools.temp_dir(self, "vuq-counts")
        tools.make_tree(self.dir, TREE)

    def run_ok(self, tool, *args):
        r = tools.run(tool, *args, cwd=self.dir)
        self.assertEqual(r.status, 0, r)
        return r

    def test_changed_entries_after_one_changed_file(self):
        self.run_ok("vuqcreate", "a.vuq", "-b1024")
        self.run_ok("vuqarchive", "a.vuq", "-nbase", "-R", "t")
        modes = ("-cf", "-cc", "-cm", "-cx")
        for n, mode in enumerate(modes):
            # one file changes before each run (new data, a new time)
            path = os.path.join(self.dir, "t", "b")
            with open(path, "wb") as f:
                f.write(noise(3000, 10 + n))
            os.utime(path, (tools.MTIME + 100 * (n + 1),) * 2)
            self.run_ok("vuqarchive", "a.vuq", "-n" + mode, mode, "-R", "t")
        arc = vf.read_archive(os.path.join(self.dir, "a.vuq"))
        got = [(c.noOfFiles, c.noOfUnchangedFiles) for c in arc.chapters[1:]]
        arc.close()
        # 6 entries (t, t/a, t/b, t/sub, t/sub/c, t/sub/d): only t/b changed. -cx compares
        # nothing: its directories are no unchanged files, its files are unchanged when every
        # block was stored already.
        self.assertEqual(got, [(6, 5), (6, 5), (6, 5), (6, 3)])
        listing = self.run_ok("vuqlist", "a.vuq", "-ll").out
        shown = re.findall(r"^\s+(\d+)\s+\S+ \S+\s+(\d+/\d+)", listing, re.M)
        # the empty file needs no block: it counts as unchanged from the first chapter on
        self.assertEqual(shown, [("0", "6/5"), ("1", "6/1"), ("2", "6/1"), ("3", "6/1"), ("4", "6/3")])

    def allocation_totals(self):
        out = self.run_ok("vuqlist", "a.vuq", "-la").out
        rows = re.findall(r"^\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)  ", out, re.M)
        return [tuple(int(x) for x in row[1:3]) for row in rows]

    def test_allocation_listing_counts_block_data_once(self):
        for seed, create in ((98, []), (99, ["-f65536"])):
            with self.subTest(create=create):
                for f in os.listdir(self.dir):
                    if f.startswith("a.vuq"):
                        os.unlink(os.path.join(self.dir, f))
                self.run_ok("vuqcreate", "a.vuq", "-b1024", *create)
                self.run_ok("vuqarchive", "a.vuq", "-n", "-R", "t")
                with open(os.path.join(self.dir, "t", "b"), "wb") as f:
                    f.write(noise(3000, seed))
                self.run_ok("vuqarchive", "a.vuq", "-n", "-R", "t")
                rows = self.allocation_totals()
                self.assertEqual(len(rows), 2)
                files = sorted(f for f in os.listdir(self.dir) if f.startswith("a.vuq"))
                main = os.path.getsize(os.path.join(self.dir, "a.vuq"))
                data = sum(os.path.getsize(os.path.join(self.dir, f)) for f in files[1:])
                self.assertEqual(bool(data), bool(create))
                # Complete: every byte of the chapter where it lies. On disk beside it: the
                # archive header (158, aligned to 160), each chapter chunk (278) with at most 3
                # bytes of alignment, each data file's own header (well below 100 bytes).
                overhead = (main + data) - 160 - sum(278 + complete for complete, _ in rows)
                self.assertGreaterEqual(overhead, 0)
                self.assertLess(overhead, 2 * 3 + 100 * (len(files) - 1))
                # Data Blocks: nothing but compressed blocks, 17000 incompressible bytes and more
                blocks = sum(b for _, b in rows)
                self.assertGreater(blocks, 17000 + 3000)
                self.assertLess(blocks, (main + data) - 160 - 2 * 278)


if __name__ == "__main__":
    unittest.main()
