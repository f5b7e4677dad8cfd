# test_repair.py -- what the next run mends after a kill must never cost stored data
"""The run that opens an archive for writing cuts bytes behind the last data file's recorded size
off (a killed run leaves its blocks there). The recorded size sits in the data file's head, whose
header check sees only zero and non-zero bytes: a damaged size there must not make the repair
cut off blocks that chapters refer to.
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
from vuqtest.tools import noise  # noqa: E402

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
CUR_SIZE_AT = 16 + 8  # chunk header, then check, number, first and last chapter


class DamagedDataFileSize(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vuq_repair_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tool(self, name, *args):
        return subprocess.run([os.path.join(BIN, name)] + list(args), cwd=self.dir, env=ENV,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=600)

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


if __name__ == "__main__":
    unittest.main()
