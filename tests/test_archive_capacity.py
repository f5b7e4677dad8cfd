# test_archive_capacity.py -- a main file that its chapters' inventories fill stops the run before it begins
"""Every chapter stores its whole inventory in the main file, whose positions are 32 bits; with
data files nothing else grows it. A run whose inventory could take the main file past
4 GiB - 1 must stop before it archives a file, say why and what to do, and leave every file of
the archive as it was. The last chapter is made to end just below 4 GiB by a sparse file."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest.tools import status  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
LIMIT = 0xFFFFFFFF


class MainFileFull(unittest.TestCase):
    def setUp(self):
        if not os.access(os.path.join(BIN, "vuqarchive"), os.X_OK):
            self.skipTest("tools not built in %s" % BIN)
        self.dir = tempfile.mkdtemp(prefix="vuq-capacity-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.arc = os.path.join(self.dir, "a.vuq")

    def tool(self, name, *args):
        return subprocess.run([os.path.join(BIN, name)] + list(args), cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=600)

    def archive_with_chapter_ending_at(self, room, files, blocks=2):
        """An archive with data files whose one chapter holds `files` small files, its end moved to
        `room` bytes below the limit (the file sparse up to there). Each file has two blocks (1024
        and 256 bytes), or `blocks` whole blocks of 1024."""
        self.assertEqual(self.tool("vuqcreate", self.arc, "-b1024", "-f65536").returncode, 0)
        tree = os.path.join(self.dir, "tree")
        os.makedirs(tree)
        for i in range(files):
            with open(os.path.join(tree, "file-with-a-longish-name-%05d" % i), "wb") as f:
                if blocks == 2:
                    f.write(hashlib.sha256(b"%d" % i).digest() * 40)
                else:
                    f.write(b"".join(hashlib.sha256(b"%d %d" % (i, k)).digest() * 32 for k in range(blocks)))
        p = self.tool("vuqarchive", self.arc, "-nbase", "-R", "tree")
        self.assertEqual(p.returncode, 0, p.stdout[-1500:] + p.stderr)
        with open(self.arc, "r+b") as f:
            buf = f.read()
            head = vf.parse_archive_chunk(buf, 0)
            ch = vf.parse_chapter_chunk(buf, head.lastChapter)
            end = LIMIT - room
            ch.chapterSize = end - head.lastChapter - vf.CHAPTER_CHUNK_SIZE
            f.seek(head.lastChapter)
            f.write(vf.pack_chapter_chunk(ch))
            f.truncate(end)
        return end

    def state(self):
        """Size and head of the main file (the sparse rest is holes), and the data files."""
        with open(self.arc, "rb") as f:
            head = f.read(1 << 20)
        datafiles = sorted(n for n in os.listdir(self.dir) if n.startswith("a.vuq_"))
        digests = []
        for n in datafiles:
            with open(os.path.join(self.dir, n), "rb") as f:
                digests.append(hashlib.md5(f.read()).hexdigest())
        return os.path.getsize(self.arc), head, datafiles, digests

    def test_run_whose_inventory_does_not_fit_stops_before_any_file(self):
        # 2000 names want about 2000 * (68 + 35) bytes of file entries and, compared with the
        # chapter before, 4000 block records of 26 bytes: about 300 KB, more than the room left.
        # 10 names of 300 blocks each want about 7 KB with the chunks, well within 40000 bytes,
        # but their 3000 block records 78 KB: the block records alone take the run past.
        for room, files, blocks, args in ((200000, 2000, 2, ["-nnext", "-cf"]), (200000, 2000, 2, ["-nnext"]),
                                          (200000, 2000, 2, ["-l", "-cf"]), (40000, 10, 300, ["-nnext", "-cf"]),
                                          (40000, 10, 300, ["-nnext"])):
            with self.subTest(files=files, blocks=blocks, args=args):
                self.tearDown_dir()
                self.archive_with_chapter_ending_at(room, files, blocks)
                with open(os.path.join(self.dir, "tree", "new-file"), "wb") as f:
                    f.write(b"new data\n" * 500)
                before = self.state()
                p = self.tool("vuqarchive", self.arc, *args, "-R", "tree")
                self.assertEqual(status(p.returncode), -19, p.stdout[-1500:] + p.stderr)
                err = p.stderr.decode()
                self.assertIn("is full: the inventories of all chapters fill the main file", err)
                self.assertIn("Start a new archive", err)
                self.assertNotIn("-f<size>", err)  # it has data files already
                self.assertNotIn(b"new-file", p.stdout)  # no file was archived
                self.assertEqual(self.state(), before)

    def test_run_whose_inventory_fits_goes_on(self):
        end = self.archive_with_chapter_ending_at(2000000, 2000)
        p = self.tool("vuqarchive", self.arc, "-nnext", "-cf", "-R", "tree")
        self.assertEqual(p.returncode, 0, p.stdout[-1500:] + p.stderr)
        self.assertGreater(os.path.getsize(self.arc), end)
        self.assertLessEqual(os.path.getsize(self.arc), LIMIT)

    def test_inventory_beyond_the_estimate_stops_without_suggesting_data_files(self):
        # The estimate foresees the block records of the chapter compared with; a new file of
        # 3000 blocks brings 78 KB more than that. The run then stops where the inventory is
        # written, and with data files in use the way out is a new archive, not -f.
        end = self.archive_with_chapter_ending_at(40000, 2)
        with open(os.path.join(self.dir, "tree", "big"), "wb") as f:
            for i in range(3000):
                f.write(hashlib.sha256(b"big %d" % i).digest() * 32)
        p = self.tool("vuqarchive", self.arc, "-nnext", "-cf", "-R", "tree")
        self.assertEqual(status(p.returncode), -19, p.stdout[-1500:] + p.stderr)
        err = p.stderr.decode()
        self.assertIn("would pass 4 GiB - 1 bytes", err)
        self.assertIn("inventories of all chapters fill the main file", err)
        self.assertNotIn("-f<size>", err)
        self.assertEqual(os.path.getsize(self.arc), end)

    def tearDown_dir(self):
        for n in os.listdir(self.dir):
            p = os.path.join(self.dir, n)
            shutil.rmtree(p) if os.path.isdir(p) else os.unlink(p)


if __name__ == "__main__":
    unittest.main()
