# test_eas_tools.py -- extended attributes and the directory scan through the tools: user.* xattrs
# archived as extra data in the stored list layout and restored by vuqextract; links, FIFOs and
# sockets left out of a recursive archive run with a message naming each
"""Process-level tests of the platform layer's extra data and scan.

vuqcreate, vuqarchive and vuqextract run as processes; the archive is read back with the
independent reader of tests/vuqtest/format.py and the xattrs are read with os.getxattr.
"""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as vf  # noqa: E402
from vuqtest.skips import skip_unless  # noqa: E402
from vuqtest import tools  # noqa: E402
from vuqtest.tools import D, F  # noqa: E402

NOBODY = 65534


def user_xattrs(path):
    """{name without "user.": value} of a path, links not followed."""
    out = {}
    for n in os.listxattr(path, follow_symlinks=False):
        if n.startswith("user."):
            out[n[5:].encode()] = os.getxattr(path, n, follow_symlinks=False)
    return out


class Case(unittest.TestCase):
    def setUp(self):
        tools.tool_path("vuqarchive")
        self.dir = tools.temp_dir(self, "vuq_eas")
        self.arc = os.path.join(self.dir, "a.vuq")
        r = tools.run("vuqcreate", self.arc, cwd=self.dir)
        self.assertEqual(r.status, 0, r.out + r.err)

    def archive(self, *args, expect=0):
        r = tools.run("vuqarchive", "a.vuq", *args, cwd=self.dir)
        self.assertEqual(r.status, expect, r.out + r.err)
        return r

    def read(self):
        arc = vf.read_archive(self.arc)
        self.addCleanup(arc.close)
        return arc


class ExtendedAttributes(Case):
    def setUp(self):
        super().setUp()
        skip_unless("user.* xattrs", tools.xattrs_supported(self.dir), "on the test directory's file system")

    def test_archived_in_the_list_layout_and_restored(self):
        src = os.path.join(self.dir, "src")
        tools.make_tree(src, {
            "tagged.txt": F(b"alpha" * 100, xattrs={
                "user.mime": b"text/plain", "user.binary": bytes(range(256)), "user.empty": b"",
                "user." + "L" * 200: b"a long name", "user..LONGNAME": b"OS/2 style"}),
            "plain.txt": b"no attributes",
            "ro.txt": F(b"read-only", readonly=True, xattrs={"user.kept": b"before the bits"}),
            "dir": D({"in.txt": b"x"}, xattrs={"user.on_dir": b"a directory's own"}),
        })
        self.archive("-n", "-R", "src")
        arc = self.read()
        seen = 0
        for e in arc.chapter(0).files:
            path = os.path.join(self.dir, os.fsdecode(e.name))
            want = user_xattrs(path)
            if not want:
                self.assertEqual(e.extras, [], e.name)
                self.assertFalse(e.flags & vf.FEFLAG_EXTRADATA, e.name)
                continue
            seen += 1
            self.assertEqual([x.type for x in e.extras], [0x0009], e.name)
            self.assertTrue(e.flags & vf.FEFLAG_EXTRADATA, e.name)
            got = {name: value for _flags, name, value in vf.parse_fea2(arc.extra_payload(e, 0))}
            self.assertEqual(got, want, e.name)
        self.assertEqual(seen, 3)

        tools.tool_path("vuqextract")
        out = os.path.join(self.dir, "out")
        os.makedirs(out)
        r = tools.run("vuqextract", "a.vuq", "-c0", "-p" + out, "-oa", "*", cwd=self.dir)
        self.assertEqual(r.status, 0, r.out + r.err)
        tools.assert_same_tree(self, src, os.path.join(out, "src"))
        for name in ("tagged.txt", "ro.txt", "dir"):
            self.assertEqual(user_xattrs(os.path.join(out, "src", name)),
                             user_xattrs(os.path.join(src, name)), name)

    def test_restored_by_a_user_who_is_not_root(self):
        """Attributes, times, xattrs and read-only bits of files and directories restored by a
        user who is not root (run as root, the restores run as nobody in a tree nobody owns): a
        file the user may not write refuses its xattrs, so a read-only file gets them first.
        New files, then the same over existing ones (replaced, and one with a second link that
        is written in place)."""
        src = os.path.join(self.dir, "src")
        tools.make_tree(src, {
            "ro.txt": F(b"read-only" * 50, readonly=True, xattrs={"user.kept": b"before the bits"}),
            "rw.txt": F(b"writable", xattrs={"user.k": b"v"}),
            "linked.txt": F(b"linked" * 70, readonly=True, xattrs={"user.l": b"written in place"}),
            "dir": D({"in.txt": F(b"x", readonly=True, xattrs={"user.deep": b"1"})},
                     xattrs={"user.on_dir": b"a directory's own"}),
        })
        self.archive("-n", "-R", "src")
        tools.tool_path("vuqextract")
        root = os.geteuid() == 0
        os.chmod(self.dir, 0o755)
        os.chmod(self.arc, 0o644)
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        if root:
            os.chown(out, NOBODY, NOBODY)

        def restore():
            as_user = dict(user=NOBODY, group=NOBODY, extra_groups=[]) if root else {}
            p = subprocess.run([tools.tool_path("vuqextract"), "a.vuq", "-c0", "-oa", "-pout", "*"], cwd=self.dir,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=600,
                               env=dict(os.environ, TZ="UTC", LC_ALL="C"), **as_user)
            self.assertEqual(p.returncode, 0, p.stdout[-2000:] + p.stderr)
            restored = os.path.join(out, "src")
            tools.assert_same_tree(self, src, restored)
            for name in ("ro.txt", "rw.txt", "linked.txt", "dir", "dir/in.txt"):
                self.assertEqual(user_xattrs(os.path.join(restored, name)), user_xattrs(os.path.join(src, name)), name)
                if root:
                    self.assertEqual(os.stat(os.path.join(restored, name)).st_uid, NOBODY, name)

        with self.subTest(restore="new"):
            restore()
        with self.subTest(restore="over existing files"):
            for name in ("ro.txt", "rw.txt", "linked.txt", "dir/in.txt"):
                p = os.path.join(out, "src", name)
                os.chmod(p, 0o644)
                for k in os.listxattr(p):
                    os.removexattr(p, k)
                tools.write(p, b"the old copy")
                if root:
                    os.chown(p, NOBODY, NOBODY)
            linked = os.path.join(out, "src", "linked.txt")
            os.link(linked, os.path.join(out, "other-link"))
            restore()
            self.assertEqual(os.stat(os.path.join(out, "other-link")).st_ino, os.stat(linked).st_ino)


class ScanThroughTheTool(Case):
    def test_links_and_fifos_are_skipped_with_a_message(self):
        src = os.path.join(self.dir, "src")
        tools.make_tree(src, {"a.txt": b"a", "sub": {"b.txt": b"b"}})
        os.symlink("..", os.path.join(src, "sub", "loop"))
        os.symlink("a.txt", os.path.join(src, "link.txt"))
        os.mkfifo(os.path.join(src, "fifo"))
        r = self.archive("-n", "-R", "src")
        for p in ("src/sub/loop", "src/link.txt", "src/fifo"):
            self.assertIn("'%s'" % p, r.err)
        names = sorted(e.name for e in self.read().chapter(0).files)
        self.assertEqual(names, [b"src", b"src/a.txt", b"src/sub", b"src/sub/b.txt"])


if __name__ == "__main__":
    unittest.main()
