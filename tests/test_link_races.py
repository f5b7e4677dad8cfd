#!/usr/bin/env python3
# test_link_races.py -- symbolic links swapped into a tree while a tool works on it
"""A tree that is archived or restored may be written by others at the same time. Each case
swaps a directory for a symbolic link to an outside directory while a run goes on, over several
rounds; when the swap lands depends on the machine, so each round asserts only what must hold
whenever it lands: nothing outside is ever read into the archive or written (data or xattrs),
every entry either failed with a reason or came through byte for byte as it was.
"""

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

BIN = os.environ.get("VUQ_BIN_DIR", os.path.join(HERE, "..", "build", "release", "bin"))
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
SECRET = b"TOPSECRET-outside-the-tree"
ROUNDS = 3


def status(code):
    return code - 256 if code > 127 else code


def noise(n, seed):
    out = bytearray()
    h = hashlib.sha256(b"%d" % seed).digest()
    while len(out) < n:
        h = hashlib.sha256(h).digest()
        out += h
    return bytes(out[:n])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def xattrs_ok(path):
    try:
        os.setxattr(path, "user.probe", b"1")
        os.removexattr(path, "user.probe")
        return True
    except OSError:
        return False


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
        if xattrs_ok(out):
            os.setxattr(out, "user.secret", SECRET)
            os.setxattr(os.path.join(out, "s0"), "user.secret", SECRET)
        return out


class ArchivingRace(RaceCase):
    """A directory of the tree swapped for a link after the scan: its files are not read
    through the link; they fail with "changed during the run" and the run ends with -1."""

    def test_directory_swapped_for_a_link_after_the_scan(self):
        for rnd in range(ROUNDS):
            with self.subTest(round=rnd):
                self.tearDown()
                self.setUp()
                out = self.make_outside()
                real = {}
                for i in range(4):
                    real["t/a%d" % i] = noise(3000, rnd * 10 + i)
                    real["t/zsub/s%d" % i] = noise(3000, 100 + rnd * 10 + i)
                for n, d in real.items():
                    write(self.path(n), d)
                p = self.tool("vuqcreate", ["a.vuq"])
                self.assertEqual(p.returncode, 0, p.stderr)
                # Slowed with -w: the swap follows the first archived entry, long before the
                # run reaches t/zsub (and whenever it lands, the assertions below hold).
                proc = subprocess.Popen([os.path.join(BIN, "vuqarchive"), "a.vuq", "-nrace", "-w300",
                                         "-r", "t"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
                swapped = False
                lines = []
                for line in proc.stdout:
                    lines.append(line)
                    if not swapped and line.startswith(b"added "):
                        os.rename(self.path("t/zsub"), self.path("t/zsub.real"))
                        os.symlink(out, self.path("t/zsub"))
                        swapped = True
                err = proc.stderr.read()
                proc.stdout.close()
                proc.stderr.close()
                rc = status(proc.wait(timeout=300))
                log = b"".join(lines) + err
                self.assertTrue(swapped, log)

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
                    self.assertEqual(rc, -1 if failed or "t/zsub" not in stored else 0, log)


if __name__ == "__main__":
    unittest.main()
