# test_repair.py -- what the next run mends after a kill must never cost stored data
"""The run that opens an archive for writing mends what a killed run left: the bytes it appended to
the data file it wrote to are cut off (also when it closed that file, at a rollover or at its end,
and so rewrote the size in the file's head), and the data files it began are removed. The data
files then hold exactly what they held before the killed run. A damaged size in a data file's
head (whose check sees only zero and non-zero bytes) must not make the repair cut off blocks that
chapters refer to. The data file check warns only about a data file shorter than the archive
says it is, never about one that later chapters appended to.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest import shim  # noqa: E402
from vuqtest.skips import skip_unless  # noqa: E402
from vuqtest.tools import noise, read, write  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
CUR_SIZE_AT = 16 + 8  # chunk header, then check, number, first and last chapter
REPAIRED = b"repaired archive after an interrupted run: "
HEAD_END = 16 + 26 + len(b"a.vuq")  # chunk header, record, main file name


def md5(data):
    return hashlib.md5(data).hexdigest()


def data_files(directory):
    """{name: bytes} of every data file beside a.vuq."""
    return {n: read(os.path.join(directory, n)) for n in sorted(os.listdir(directory)) if n.startswith("a.vuq_")}


def head_size(data):
    """The size a data file's head records, read by hand."""
    return struct.unpack_from("<I", data, CUR_SIZE_AT)[0]


class Tool:
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vuq_repair_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tool(self, name, *args):
        return subprocess.run([os.path.join(BIN, name)] + list(args), cwd=self.dir, env=ENV,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=600)

    def ok(self, name, *args):
        p = self.tool(name, *args)
        self.assertEqual(p.returncode, 0, (p.stdout[-2000:] + p.stderr).decode(errors="replace"))
        return p

    def tree(self, top, sizes, seed):
        files = {}
        for i, size in enumerate(sizes):
            name = "%s/f%d.bin" % (top, i)
            files[name] = noise(size, seed + i)
            write(os.path.join(self.dir, name), files[name])
        return files

    def restores(self, chapters):
        """Every chapter tests sound and restores byte for byte: chapters[n] = {name: data}."""
        for n, files in enumerate(chapters):
            self.ok("vuqextract", "a.vuq", "-c%d" % n, "-t", "*")
            out = os.path.join(self.dir, "out%d" % n)
            os.makedirs(out)
            self.ok("vuqextract", os.path.join(self.dir, "a.vuq"), "-c%d" % n, "-p" + out, "*")
            got = {}
            for root, _, names in os.walk(out):
                for name in names:
                    path = os.path.join(root, name)
                    if not name.startswith("vuq_importall"):
                        got[os.path.relpath(path, out)] = md5(read(path))
            self.assertEqual(got, {k: md5(v) for k, v in files.items()}, "chapter %d" % n)
            shutil.rmtree(out)


    def restores_last(self, files):
        out = os.path.join(self.dir, "out")
        os.makedirs(out)
        self.ok("vuqextract", os.path.join(self.dir, "a.vuq"), "-c-0", "-p" + out, "*")
        for name, data in files.items():
            self.assertEqual(md5(read(os.path.join(out, name))), md5(data), name)
        shutil.rmtree(out)


class DamagedDataFileSize(Tool, unittest.TestCase):
    def test_a_smaller_size_in_the_head_keeps_every_stored_block(self):
        files = {"t/f%d.bin" % i: noise(90000, i) for i in range(3)}
        for name, data in files.items():
            os.makedirs(os.path.join(self.dir, "t"), exist_ok=True)
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
        self.assertEqual(self.tool("vuqcreate", "a.vuq", "-f1m").returncode, 0)
        self.assertEqual(self.tool("vuqarchive", "a.vuq", "-n", "-r", "t").returncode, 0)
        df = os.path.join(self.dir, "a.vuq_0001")
        size = os.path.getsize(df)
        self.assertGreater(size, 200000)
        with open(df, "r+b") as f:
            f.seek(CUR_SIZE_AT)
            (recorded,) = struct.unpack("<I", f.read(4))
            self.assertEqual(recorded, size)
            f.seek(CUR_SIZE_AT)
            f.write(struct.pack("<I", 0x00010101))  # same zero bytes: the check sees nothing

        p = self.tool("vuqarchive", "a.vuq", "-n", "-cf", "-r", "t")
        self.assertEqual(p.returncode, 0, p.stdout[-2000:] + p.stderr)
        self.assertGreaterEqual(os.path.getsize(df), size)
        with vf.read_archive(os.path.join(self.dir, "a.vuq"), strict=False) as arc:
            self.assertEqual(len(arc.chapters), 2)
            for ch in arc.chapters:
                got = {e.name: hashlib.md5(arc.file_data(e)).hexdigest() for e in ch.files if not e.is_dir}
                self.assertEqual(got, {n.encode(): hashlib.md5(d).hexdigest() for n, d in files.items()})



class KilledRunLeavesNoDeadSpace(Tool, unittest.TestCase):
    """A run killed after it wrote to the last data file: the next run, which stores no block of
    its own, leaves every data file byte for byte as it was before the killed run."""

    def setUp(self):
        skip_unless("kill shim", shim.unavailable() is None, shim.unavailable() or "")
        Tool.setUp(self)

    def killed(self, mode, where, middle):
        self.ok("vuqcreate", "a.vuq", "-f1m")
        chapters = [self.tree("t", [200000, 200000], 1)]
        self.ok("vuqarchive", "a.vuq", "-nbase", "-r", "t")
        if middle:  # data file 1 begun by a chapter before the last one
            chapters.append(dict(chapters[0], **self.tree("m", [50000], 10)))
            self.ok("vuqarchive", "a.vuq", "-nmiddle", "-r", "t", "m")
        tops = ["t", "m"] if middle else ["t"]
        self.tree("u", [450000, 450000] if where == "rollover" else [150000], 20)
        before = data_files(self.dir)
        self.assertEqual(list(before), ["a.vuq_0001"])
        main = read(os.path.join(self.dir, "a.vuq"))

        args = [os.path.join(BIN, "vuqarchive"), "a.vuq", mode, "-r"] + tops + ["u"]
        _, calls = shim.run(args, self.dir, ENV)
        df1, df2 = (os.path.join(self.dir, "a.vuq_000%d" % n) for n in (1, 2))
        head16 = [c.n for c in calls if c.op == "W" and c.path == df1 and c.offset == 16]
        if where == "rollover":    # its first block into data file 2, data file 1 closed
            kill = min(c.n for c in calls if c.op == "W" and c.path == df2 and c.offset >= HEAD_END) + 1
        elif where == "closed":    # data file 1 closed at the end of the run, nothing committed
            kill = head16[-1] + 1
        else:                      # blocks appended and flushed, the head not yet rewritten
            kill = head16[-1]
        for name in data_files(self.dir):  # the counted run undone
            if name not in before:
                os.unlink(os.path.join(self.dir, name))
        for name, data in dict(before, **{"a.vuq": main}).items():
            write(os.path.join(self.dir, name), data)
        p, _ = shim.run(args, self.dir, ENV, kill_at=kill, log=False)
        self.assertEqual(p.returncode, -9, p.stdout[-1000:] + p.stderr)
        left = data_files(self.dir)
        self.assertGreater(len(left["a.vuq_0001"]), len(before["a.vuq_0001"]))
        self.assertEqual(left["a.vuq_0001"][HEAD_END:len(before["a.vuq_0001"])],
                         before["a.vuq_0001"][HEAD_END:])
        if where == "closed" or where == "rollover":
            self.assertEqual(head_size(left["a.vuq_0001"]), len(left["a.vuq_0001"]))
        self.assertEqual("a.vuq_0002" in left, where == "rollover")

        shutil.rmtree(os.path.join(self.dir, "u"))
        p = self.ok("vuqarchive", "a.vuq", "-nafter", "-cf", "-r", *tops)
        lines = [l for l in p.stdout.splitlines() if l.startswith(REPAIRED)]
        self.assertEqual(len(lines), 1, p.stdout[-2000:])
        cut = len(left["a.vuq_0001"]) - len(before["a.vuq_0001"])
        self.assertIn(b"%d unused bytes cut off data file 1" % cut, lines[0])
        self.assertEqual(b"data file 2 removed" in lines[0], where == "rollover", lines[0])
        self.assertNotIn(b"DF Check Warning", p.stdout)
        self.assertNotIn(b"warning: DF", p.stdout)
        after = data_files(self.dir)
        self.assertEqual({n: len(d) for n, d in after.items()}, {n: len(d) for n, d in before.items()})
        self.assertEqual({n: md5(d) for n, d in after.items()}, {n: md5(d) for n, d in before.items()})
        self.assertEqual(head_size(after["a.vuq_0001"]), len(before["a.vuq_0001"]))
        chapters.append(chapters[-1])
        self.restores(chapters)
        with vf.read_archive(os.path.join(self.dir, "a.vuq"), strict=True) as arc:
            self.assertEqual(len(arc.chapters), len(chapters))

        # and the run after it finds nothing to mend
        p = self.ok("vuqarchive", "a.vuq", "-nagain", "-cf", "-r", *tops)
        self.assertNotIn(REPAIRED, p.stdout)
        self.assertEqual(data_files(self.dir), before)

    def test_kills(self):
        # Not here: a -l run killed just after it closed a data file that an earlier chapter
        # began, before it wrote anything to the main file. Its head then records the new size,
        # and nothing tells those bytes from blocks of a file that failed in the last committed
        # run: they stay, unused.
        for mode, where, middle in [("-nkilled", "rollover", False), ("-nkilled", "rollover", True),
                                    ("-nkilled", "closed", False), ("-nkilled", "closed", True),
                                    ("-nkilled", "appending", False), ("-nkilled", "appending", True),
                                    ("-l", "rollover", False), ("-l", "rollover", True),
                                    ("-l", "closed", False), ("-l", "appending", False),
                                    ("-l", "appending", True)]:
            with self.subTest(mode=mode, where=where, middle=middle):
                self.tearDown()
                self.setUp()
                self.killed(mode, where, middle)


class DataFileCheck(Tool, unittest.TestCase):
    def archive(self):
        self.ok("vuqcreate", "a.vuq", "-f1m")
        files = self.tree("t", [300000, 300000], 1)
        self.ok("vuqarchive", "a.vuq", "-n", "-r", "t")
        files.update(self.tree("u", [300000, 300000], 10))  # fills data file 1, begins 2
        self.ok("vuqarchive", "a.vuq", "-n", "-cf", "-r", "t", "u")
        files.update(self.tree("v", [100000], 20))          # appended to data file 2
        self.ok("vuqarchive", "a.vuq", "-n", "-cf", "-r", "t", "u", "v")
        self.assertEqual(sorted(data_files(self.dir)), ["a.vuq_0001", "a.vuq_0002"])
        return files

    def test_a_sound_archive_gives_no_warning(self):
        files = self.archive()
        files.update(self.tree("w", [50000], 30))
        for args in (["-n", "-cf"], ["-l"], ["-n", "-cc"]):
            with self.subTest(args=args):
                p = self.ok("vuqarchive", "a.vuq", *args, "-r", "t", "u", "v", "w")
                self.assertNotIn(b"DF Check", p.stdout + p.stderr)
                self.assertNotIn(b"warning", (p.stdout + p.stderr).lower())
                self.assertNotIn(REPAIRED, p.stdout)
        for name, data in data_files(self.dir).items():
            self.assertEqual(head_size(data), len(data), name)
        with vf.read_archive(os.path.join(self.dir, "a.vuq"), strict=True) as arc:
            self.assertEqual(len(arc.chapters), 5)  # the -l run added none
            # the record of the chapter that began data file 1 still holds its size of then
            self.assertLess(arc.datafiles[1].main_record.curDataSize, arc.datafiles[1].size)
        self.restores_last(files)

    def test_a_data_file_shorter_than_its_blocks_is_reported(self):
        self.archive()
        df = os.path.join(self.dir, "a.vuq_0002")
        size = os.path.getsize(df)
        os.truncate(df, size - 1000)
        p = self.tool("vuqarchive", "a.vuq", "-n", "-cf", "-r", "t", "u", "v")
        self.assertIn(b"DF Check Warning: data file  2: expected file size %d, real file size %d"
                      % (size, size - 1000), p.stdout)


if __name__ == "__main__":
    unittest.main()
