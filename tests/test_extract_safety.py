# test_extract_safety.py -- vuqextract on hostile and damaged archives: nothing written outside
# the target, no link followed, no good file destroyed, damage reported file by file, the script
# whole or not at all, the shared lock
import fcntl
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import stat
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vuqtest import shim, tools, writer  # noqa: E402
from vuqtest.skips import skip_unless  # noqa: E402
from vuqtest.tools import read  # noqa: E402

BLOCK = 4096


def extract(*args, cwd, input=None):
    return tools.run("vuqextract", *args, cwd=cwd, input=input)


def noise(n, seed):
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        out += (x >> 24).to_bytes(5, "little")
    return bytes(out[:n])


def everything_below(root):
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            out.add(os.path.relpath(os.path.join(dirpath, n), root))
    return out


class HostileNames(unittest.TestCase):
    """Names that try to leave the target: whatever the answer, nothing lands outside it."""

    def setUp(self):
        self.tmp = tools.temp_dir(self, "vuqx-hn")
        self.outside = os.path.join(self.tmp, "outside")
        os.mkdir(self.outside)
        self.target = os.path.join(self.tmp, "target")
        os.mkdir(self.target)
        absname = os.fsencode(self.outside) + b"/abs"
        # (stored name, where a 'y' puts it below the target, suspicious: asked about)
        self.table = [
            (b"../up1", "up1", True),
            (b"a/../../up2", "a/up2", True),
            (absname, os.fsdecode(absname.lstrip(b"/")), True),
            (b"/etc/vuq-extract-test", "etc/vuq-extract-test", True),
            (b"sub/..", "sub", True),
            (b"..", None, True),                   # names the target itself: refused
            (b"C:/x", "C:/x", False),              # a drive letter is an ordinary name here
            (b"a\\..\\..\\bs", "a\\..\\..\\bs", False),  # '\' is an ordinary name byte here
            (b"./dot/./x", "dot/x", True),
        ]
        files = [writer.File(n, b"data of " + n) for n, _, _ in self.table]
        files.append(writer.File(b"../updir", is_dir=True))
        files.append(writer.File(b"../updir/f", b"f"))
        self.arc = writer.simple_archive(self.tmp, files)

    def check_outside_untouched(self):
        self.assertEqual(sorted(os.listdir(self.tmp)), ["outside", "target", "test.vuq"])
        self.assertEqual(os.listdir(self.outside), [])
        self.assertFalse(os.path.exists("/etc/vuq-extract-test"))

    def test_yes_extracts_the_cleaned_name_below_the_target(self):
        r = extract(self.arc, "-c0", "-R", "-p" + self.target, "*", cwd=self.tmp, input=b"y" * 40)
        self.check_outside_untouched()
        for name, below, _ in self.table:
            if below is not None:
                with self.subTest(name=name):
                    self.assertEqual(read(os.path.join(self.target, below)), b"data of " + name)
        self.assertEqual(read(os.path.join(self.target, "updir", "f")), b"f")
        self.assertIn("may contain a malicious path", r.err)
        # ".." names the target itself: it is refused and counted as failed
        self.assertIn("Error: entry '..' has no name to restore it under", r.err)
        self.assertEqual(r.status, -1, r)

    def test_no_terminal_refuses_every_suspicious_name(self):
        r = extract(self.arc, "-c0", "-R", "-p" + self.target, "*", cwd=self.tmp)
        self.check_outside_untouched()
        self.assertEqual(sorted(everything_below(self.target)), ["C:", "C:/x", "a\\..\\..\\bs"])
        self.assertEqual(r.status, -1, r)  # files were kept from being extracted

    def test_test_mode_asks_nothing(self):
        r = extract(self.arc, "-c0", "-t", "-p" + self.target, "*", cwd=self.tmp)
        self.check_outside_untouched()
        self.assertEqual(os.listdir(self.target), [])
        self.assertNotIn("Extract this file nevertheless", r.out)


class PlantedLinks(unittest.TestCase):
    """Symbolic links already in the target are never followed."""

    def setUp(self):
        self.tmp = tools.temp_dir(self, "vuqx-ln")
        self.outside = os.path.join(self.tmp, "outside")
        os.mkdir(self.outside)
        self.victim = os.path.join(self.outside, "victim")
        with open(self.victim, "wb") as f:
            f.write(b"precious")
        os.utime(self.outside, (1000, 1000))
        self.target = os.path.join(self.tmp, "target")
        os.mkdir(self.target)
        os.symlink(self.outside, os.path.join(self.target, "dirlink"))
        os.symlink(self.victim, os.path.join(self.target, "filelink"))

    def test_links_are_replaced_or_refused_never_followed(self):
        arc = writer.simple_archive(self.tmp, [
            writer.File("dirlink", is_dir=True, mtime=5000),
            writer.File("dirlink/victim", b"overwritten!"),
            writer.File("dirlink/new", b"new"),
            writer.File("filelink", b"archived", attributes=0x01),  # read-only: no chmod through it
        ])
        r = extract(arc, "-c0", "-oa", "-R", "-p" + self.target, "*", cwd=self.tmp)
        self.assertNotEqual(r.status, 0, r)
        self.assertEqual(read(self.victim), b"precious")
        self.assertEqual(os.listdir(self.outside), ["victim"])
        self.assertTrue(os.stat(self.victim).st_mode & stat.S_IWUSR)  # no chmod through the link
        self.assertEqual(int(os.stat(self.outside).st_mtime), 1000)  # no times set through the link
        self.assertTrue(os.path.islink(os.path.join(self.target, "dirlink")))
        # Each entry that met the link says why, on its own line.
        self.assertIn("Error: cannot create file '%s/dirlink/new'\n" % self.target, r.out)
        self.assertIn("Error: cannot create dir '%s/dirlink'\n" % self.target, r.out)  # -R
        self.assertEqual(r.err.count("reason: '%s/dirlink' is a symbolic link, not a directory\n" % self.target),
                         3, r.err)  # the directory itself (-R) and the two files in it
        # the file link itself was replaced by the restored file
        p = os.path.join(self.target, "filelink")
        self.assertFalse(os.path.islink(p))
        self.assertEqual(read(p), b"archived")
        self.assertIn("could not be extracted", r.out)

    def test_planted_chapter_directory_link_is_refused(self):
        arc = writer.simple_archive(self.tmp, [writer.File("a", b"a"), writer.File("d", is_dir=True),
                                               writer.File("d/b", b"b")])
        os.symlink(self.outside, os.path.join(self.target, "Chap0000"))
        r = extract(arc, "-a", "-R", "*", cwd=self.target)
        self.assertEqual(r.status, -14, r)
        self.assertIn("Error: cannot create dir 'Chap0000'", r.err)
        self.assertEqual(os.listdir(self.outside), ["victim"])
        self.assertFalse(any(n.startswith("vuq_importall") for n in os.listdir(self.target)))


def damaged_archive(directory, datafile_size=0):
    """good1 (2 blocks), bad (3 blocks), good2 (2 blocks): incompressible, so the block bytes
    of each file lie where the data file limit puts them."""
    b = writer.ArchiveBuilder(block_size=BLOCK, datafile_size=datafile_size)
    files = [writer.File("good1", noise(2 * BLOCK, 1)), writer.File("bad", noise(3 * BLOCK, 2)),
             writer.File("good2", noise(2 * BLOCK - 7, 3))]
    b.chapter("c0", files)
    return b, b.build(), files


class Damage(unittest.TestCase):
    """Each kind of damage costs exactly the files it touches, reported; the rest is exact."""

    BAD_BLOCK = 3  # record index of the second block of "bad"

    def corruptions(self):
        def data_byte(built):
            name, off, length = built.locate("blockdata", (0, self.BAD_BLOCK))
            built.patch(name, off + length // 2, bytes([built.files[name][off + length // 2] ^ 0x55]))

        def record_crc(built):
            name, off, _ = built.locate("block", (0, self.BAD_BLOCK))
            crc = int.from_bytes(built.files[name][off + 12:off + 16], "little")
            built.set_field("block", (0, self.BAD_BLOCK), "crc32", crc ^ 1)

        def record_position(built):
            built.set_field("block", (0, self.BAD_BLOCK), "fileStartData", 0x7FFFFF00)

        def entry_md5(built):
            built.set_field("fileentry", (0, 1), "md5", b"\x11" * 16)

        def missing_datafile(built):
            del built.files["test.vuq_0002"]

        # (row, change, data file size, files reported)
        return [
            ("block data", data_byte, 0, {"bad"}),
            ("block record crc", record_crc, 0, {"bad"}),
            ("block record position", record_position, 0, {"bad"}),
            ("file entry md5", entry_md5, 0, {"bad"}),
            ("missing data file", missing_datafile, 2 * (BLOCK + 40) + 120, {"bad"}),
        ]

    def test_damage_table(self):
        for row, change, dfsize, reported in self.corruptions():
            with self.subTest(row=row):
                d = tools.temp_dir(self, "vuqx-dm")
                _, built, files = damaged_archive(d, dfsize)
                change(built)
                arc = built.write(d)
                out = os.path.join(d, "out")
                os.mkdir(out)
                r = extract(arc, "-c0", "-p" + out, "*", cwd=d)
                self.assertEqual(r.status, -1, r)
                tail = r.out.split("could not be extracted:")[-1]
                for f in files:
                    name = f.name.decode()
                    if name in reported:
                        self.assertIn(name + " (", tail)
                        # kept where nothing was, as long as the archive says, without its times
                        data = read(os.path.join(out, name))
                        self.assertEqual(len(data), len(f.data))
                        self.assertNotEqual(int(os.stat(os.path.join(out, name)).st_mtime), f.mtime)
                    else:
                        self.assertNotIn(name + " (", tail)
                        self.assertEqual(read(os.path.join(out, name)), f.data)
                        self.assertEqual(int(os.stat(os.path.join(out, name)).st_mtime), f.mtime)
                self.assertEqual([n for n in os.listdir(out) if n.startswith(".vuqx-")], [])

    def test_zeroed_block_keeps_the_rest_in_place(self):
        d = tools.temp_dir(self, "vuqx-zb")
        _, built, files = damaged_archive(d)
        name, off, length = built.locate("blockdata", (0, self.BAD_BLOCK))
        built.patch(name, off, b"\xff" * 8)
        arc = built.write(d)
        r = extract(arc, "-c0", "*", cwd=d)
        self.assertIn("(using %d zero bytes instead)" % BLOCK, r.err)
        got = read(os.path.join(d, "bad"))
        want = files[1].data
        self.assertEqual(got[:BLOCK], want[:BLOCK])
        self.assertEqual(got[BLOCK:2 * BLOCK], b"\0" * BLOCK)
        self.assertEqual(got[2 * BLOCK:], want[2 * BLOCK:])

    def test_damaged_restore_never_replaces_an_existing_file(self):
        d = tools.temp_dir(self, "vuqx-ex")
        _, built, files = damaged_archive(d)
        built.set_field("fileentry", (0, 1), "md5", b"\x11" * 16)
        arc = built.write(d)
        out = os.path.join(d, "out")
        os.mkdir(out)
        p = os.path.join(out, "bad")
        with open(p, "wb") as f:
            f.write(b"the good old copy")
        inode = os.stat(p).st_ino
        r = extract(arc, "-c0", "-oa", "-p" + out, "*", cwd=d)
        self.assertEqual(r.status, -1, r)
        self.assertEqual(read(p), b"the good old copy")
        self.assertEqual(os.stat(p).st_ino, inode)
        self.assertEqual(sorted(os.listdir(out)), ["bad", "good1", "good2"])

    def test_test_mode_reports_the_same(self):
        d = tools.temp_dir(self, "vuqx-tm")
        _, built, _ = damaged_archive(d)
        built.set_field("fileentry", (0, 1), "md5", b"\x11" * 16)
        arc = built.write(d)
        r = extract(arc, "-c0", "-t", "*", cwd=d)
        self.assertEqual(r.status, -1, r)
        self.assertIn("tested file 'good1' (file ok)", r.out)
        self.assertIn("Error unpacking file 'bad'", r.out)
        self.assertEqual(sorted(os.listdir(d)), ["test.vuq"])

    def test_inventory_damage_ends_cleanly(self):
        cases = [
            ("file count beyond the section", lambda b: b.set_field("chapter", 0, "noOfFiles", 0x7FFFFFFF)),
            ("block count beyond the section", lambda b: b.set_field("chapter", 0, "noOfBlockHeader", 0x7FFFFFFF)),
            ("chapter size beyond the file", lambda b: b.set_field("chapter", 0, "chapterSize", 1 << 62)),
            ("header cut", lambda b: b.truncate("test.vuq", 100)),
        ]
        for row, change in cases:
            with self.subTest(row=row):
                d = tools.temp_dir(self, "vuqx-inv")
                _, built, _ = damaged_archive(d)
                change(built)
                arc = built.write(d)
                r = extract(arc, "-c0", "-t", "*", cwd=d)
                self.assertLess(r.status, 0, r)
                self.assertTrue(r.err.strip(), r)


class Script(unittest.TestCase):
    def test_script_is_written_whole_or_not_at_all(self):
        d = tools.temp_dir(self, "vuqx-sc")
        b = writer.ArchiveBuilder()
        b.chapter("c0", [writer.File("a", b"a")])
        b.chapter("c1", [writer.File("b", b"b")])
        built = b.build()
        name, off, _ = built.locate("section", (1, "F"))
        built.patch(name, off, b"XXXX")  # chapter 1's file entries cannot be read
        arc = built.write(d)
        run = os.path.join(d, "run")
        os.mkdir(run)
        with open(os.path.join(run, "vuq_importall.cmd"), "wb") as f:
            f.write(b"older script\n")
        r = extract(arc, "-a", "*", cwd=run)
        self.assertLess(r.status, 0, r)
        self.assertEqual(read(os.path.join(run, "vuq_importall.cmd")), b"older script\n")
        self.assertEqual(sorted(os.listdir(run)), ["Chap0000", "vuq_importall.cmd"])

    def test_values_cannot_change_a_command(self):
        d = tools.temp_dir(self, "vuqx-sq")
        b = writer.ArchiveBuilder(main_name="it's $(x).vuq")
        b.chapter("n'; touch pwned; '\"%x%\n", [writer.File("a", b"a")],
                  comment=b"`touch pwned2` $HOME \\\n$(touch pwned3)'")
        arc = b.build().write(d)
        run = os.path.join(d, "run")
        os.mkdir(run)
        r = extract(arc, "-a", "*", cwd=run)
        self.assertEqual(r.status, 0, r)
        fake = os.path.join(d, "bin")
        os.mkdir(fake)
        log = os.path.join(d, "calls")
        # stand-ins for the tools that record their arguments, one per line
        for tool in ("vuqcreate", "vuqarchive", "vuqlist"):
            p = os.path.join(fake, tool)
            with open(p, "w") as f:
                f.write("#!/bin/sh\nprintf '%%s\\000' %s \"$@\" >> '%s'\n" % (tool, log))
            os.chmod(p, 0o755)
        env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"])
        p = subprocess.run(["sh", os.path.join(run, "vuq_importall.cmd")], cwd=d, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertFalse(any(n.startswith("pwned") for n in os.listdir(d) + os.listdir(run)))
        calls = read(log).split(b"\0")
        newarc = os.fsencode(os.path.join(d, "it's $(x).vuq_new"))
        self.assertEqual(calls[0:2], [b"vuqcreate", newarc])
        i = calls.index(b"vuqarchive")
        self.assertEqual(calls[i + 1:i + 5], [newarc, b"-cm", b"-Rsn\"n'; touch pwned; '\"%x%\n\"",
                                              b"-m\"`touch pwned2` $HOME \\\n$(touch pwned3)'\""])
        self.assertEqual(calls[i + 7], b"*")
        self.assertEqual(calls[-3:-1], [b"vuqlist", newarc])
        # the chapter directory is removed only because its import "succeeded"
        self.assertFalse(os.path.exists(os.path.join(run, "Chap0000")))

    def test_failed_import_keeps_the_chapter_directory(self):
        d = tools.temp_dir(self, "vuqx-sf")
        arc = writer.simple_archive(d, [writer.File("a", b"a")])
        run = os.path.join(d, "run")
        os.mkdir(run)
        self.assertEqual(extract(arc, "-a", "*", cwd=run).status, 0)
        fake = os.path.join(d, "bin")
        os.mkdir(fake)
        for tool, rc in (("vuqcreate", 0), ("vuqarchive", 1), ("vuqlist", 0)):
            p = os.path.join(fake, tool)
            with open(p, "w") as f:
                f.write("#!/bin/sh\nexit %d\n" % rc)
            os.chmod(p, 0o755)
        env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"])
        p = subprocess.run(["sh", "vuq_importall.cmd"], cwd=run, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=600)
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(read(os.path.join(run, "Chap0000", "a")), b"a")


    def test_callers_cdpath_does_not_move_the_import(self):
        d = tools.temp_dir(self, "vuqx-cd")
        arc = writer.simple_archive(d, [writer.File("a", b"a")])
        run = os.path.join(d, "run")
        decoy = os.path.join(d, "decoy")
        os.makedirs(os.path.join(decoy, "Chap0000"))
        os.mkdir(run)
        self.assertEqual(extract(arc, "-a", "*", cwd=run).status, 0)
        fake = os.path.join(d, "bin")
        os.mkdir(fake)
        log = os.path.join(d, "calls")
        for tool in ("vuqcreate", "vuqarchive", "vuqlist"):
            p = os.path.join(fake, tool)
            with open(p, "w") as f:
                f.write("#!/bin/sh\npwd >> '%s'\n" % log)
            os.chmod(p, 0o755)
        env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"], CDPATH=decoy)
        p = subprocess.run(["sh", "vuq_importall.cmd"], cwd=run, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=600)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(read(log).decode().split("\n")[1], os.path.join(os.path.realpath(run), "Chap0000"))
        self.assertTrue(os.path.isdir(os.path.join(decoy, "Chap0000")))

    def test_script_that_cannot_take_its_name_fails_the_run(self):
        d = tools.temp_dir(self, "vuqx-sn")
        arc = writer.simple_archive(d, [writer.File("a", b"a")])
        run = os.path.join(d, "run")
        os.makedirs(os.path.join(run, "vuq_importall.cmd", "in the way"))
        r = extract(arc, "-a", "*", cwd=run)
        self.assertEqual(r.status, -1, r)
        self.assertIn("Error: could not write batch import file 'vuq_importall.cmd'\nreason: Is a directory\n", r.err)
        self.assertNotIn("could not be extracted", r.out)  # no file failed
        self.assertEqual(sorted(os.listdir(run)), ["Chap0000", "vuq_importall.cmd"])
        self.assertEqual(read(os.path.join(run, "Chap0000", "a")), b"a")

    def test_script_that_cannot_be_opened_fails_the_run(self):
        d = tools.temp_dir(self, "vuqx-so")
        arc = writer.simple_archive(d, [writer.File("a", b"a")])
        run = os.path.join(d, "run")
        os.makedirs(os.path.join(run, "vuq_importall.cmd.part", "in the way"))
        r = extract(arc, "-a", "*", cwd=run)
        self.assertEqual(r.status, -1, r)
        self.assertIn("could not open batch import file 'vuq_importall.cmd'\n", r.out)
        self.assertIn("reason: File exists\n", r.err)
        self.assertEqual(read(os.path.join(run, "Chap0000", "a")), b"a")
        self.assertEqual(sorted(os.listdir(run)), ["Chap0000", "vuq_importall.cmd.part"])


class KilledRun(unittest.TestCase):
    """A run killed while it writes a file leaves neither that file nor the unfinished script."""

    def test_signals_remove_the_file_being_written(self):
        skip_unless("kill shim", shim.unavailable() is None, shim.unavailable() or "")
        d = tools.temp_dir(self, "vuqx-kill")
        data = noise(2 << 20, 9)
        arc = writer.simple_archive(d, [writer.File("big", data)], block_size=BLOCK)
        cases = [
            # (signal, an older file in the place, -a); a reader of the output that goes away
            # ends nothing (test_surroundings.py)
            (signal.SIGTERM, False, False),
            (signal.SIGINT, True, False),
            (signal.SIGTERM, True, True),
        ]
        for sig, existing, all_chapters in cases:
            with self.subTest(sig=sig, existing=existing, all_chapters=all_chapters):
                run = tools.temp_dir(self, "vuqx-kill-run")
                place = os.path.join(run, "Chap0000") if all_chapters else run
                os.makedirs(place, exist_ok=True)
                if existing:
                    with open(os.path.join(place, "big"), "wb") as f:
                        f.write(b"the older copy")
                if all_chapters:
                    with open(os.path.join(run, "vuq_importall.cmd"), "wb") as f:
                        f.write(b"older script\n")
                before = sorted(everything_below(run))
                argv = [tools.tool_path("vuqextract"), arc, "-a" if all_chapters else "-c0", "-oa", "*"]
                # The signal arrives at the middle write into the file being restored: the
                # writes of a run counted on a copy of the place, then the same run signalled.
                probe = tools.temp_dir(self, "vuqx-kill-probe")
                shutil.copytree(run, probe, dirs_exist_ok=True)
                p, calls = shim.run(argv, probe, os.environ)
                self.assertEqual(p.returncode, 0, p.stderr)
                target = os.path.realpath(os.path.join(probe, os.path.relpath(place, run)))
                into = [c.n for c in calls if c.op == "W" and c.offset >= 0 and os.path.dirname(c.path) == target
                        and not c.path.endswith(".cmd")]
                self.assertGreater(len(into), 10)
                p, _ = shim.run(argv, run, os.environ, kill_at=into[len(into) // 2], signal=sig, log=False)
                self.assertEqual(p.returncode, -sig)
                self.assertEqual(sorted(everything_below(run)), before)
                if existing:
                    self.assertEqual(read(os.path.join(place, "big")), b"the older copy")
                if all_chapters:
                    self.assertEqual(read(os.path.join(run, "vuq_importall.cmd")), b"older script\n")

    def test_signal_after_the_rename_reports_the_restored_file(self):
        """A signal that comes once the verified copy has replaced the older file waits for the
        file's report: the run never says the older file was kept when it is gone."""
        skip_unless("kill shim", shim.unavailable() is None, shim.unavailable() or "")
        d = tools.temp_dir(self, "vuqx-kill-rename")
        data = noise(300000, 10)
        arc = writer.simple_archive(d, [writer.File("big", data)], block_size=BLOCK)
        argv = [tools.tool_path("vuqextract"), arc, "-c0", "-oa", "*"]
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                run = tools.temp_dir(self, "vuqx-kill-rename-run")
                with open(os.path.join(run, "big"), "wb") as f:
                    f.write(b"the older copy")
                p, calls = shim.run(argv, run, os.environ)
                self.assertEqual(p.returncode, 0, p.stderr)
                renames = [c.n for c in calls if c.op == "R" and c.path.endswith(" -> big")]
                self.assertEqual(len(renames), 1)
                with open(os.path.join(run, "big"), "wb") as f:
                    f.write(b"the older copy")
                p, _ = shim.run(argv, run, os.environ, kill_at=renames[0], signal=sig, after_rename=True,
                                log=False)
                self.assertEqual(p.returncode, -sig)
                self.assertEqual(read(os.path.join(run, "big")), data)
                self.assertEqual(sorted(os.listdir(run)), ["big"])
                self.assertIn("extracted file 'big' (file ok", p.stdout.decode())
                self.assertNotIn("kept as it was", p.stderr.decode())
                self.assertIn("Error: stopped by signal %d before the run was finished\n" % sig,
                              p.stderr.decode())


class SignalAtAnyMoment(unittest.TestCase):
    """SIGTERM at whatever moment it comes (between making a file and noting it, on whichever
    thread): no temporary is left, an existing file is whole, old or new, and a new one is whole
    or absent."""

    def test_sigterm_at_random_moments(self):
        import random
        import time
        d = tools.temp_dir(self, "vuqx-anytime")
        files = [writer.File("t/%02d/f%03d" % (i % 20, i), noise(3000 + i * 7, i)) for i in range(900)]
        arc = writer.simple_archive(d, files, block_size=BLOCK)
        old = tools.temp_dir(self, "vuqx-anytime-old")
        for f in files:
            tools.write(os.path.join(old, f.name.decode()), b"older " + f.data[:50])
        rng = random.Random(1)
        for i in range(24):
            existing = i % 2 == 0
            with self.subTest(run=i, existing=existing):
                run = tools.temp_dir(self, "vuqx-anytime-run")
                if existing:
                    shutil.copytree(old, run, dirs_exist_ok=True)
                p = subprocess.Popen([tools.tool_path("vuqextract"), arc, "-c0", "-oa", "*"], cwd=run,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0.005, 0.08))
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=60)
                left = sorted(n for n in everything_below(run) if ".vuqx" in n)
                self.assertEqual(left, [])
                for f in files:
                    path = os.path.join(run, f.name.decode())
                    if os.path.exists(path):
                        got = read(path)
                        self.assertIn(got, (f.data, b"older " + f.data[:50]) if existing else (f.data,), f.name)
                    else:
                        self.assertFalse(existing, f.name)


class InPlaceWrite(unittest.TestCase):
    """An existing file with a second link, or in a directory the user may not write, is
    verified in a copy and then written into itself: whatever stops that write, the file's
    content is never lost, the copy goes only when it is no longer the only whole one."""

    def setUp(self):
        skip_unless("kill shim", shim.unavailable() is None, shim.unavailable() or "")
        self.d = tools.temp_dir(self, "vuqx-inplace")
        os.chmod(self.d, 0o755)
        self.new = noise(9 * 65536 + 77, 21)
        self.old = noise(5 * 65536 + 3, 22)
        self.whole = {hashlib.sha256(self.new).hexdigest(): "new", hashlib.sha256(self.old).hexdigest(): "old"}
        arc = writer.simple_archive(self.d, [writer.File("src/big.bin", self.new)], block_size=BLOCK)
        os.chmod(arc, 0o644)
        self.argv = [tools.tool_path("vuqextract"), arc, "-c0", "-oa", "-ptgt", "*"]

    def content(self, path):
        return self.whole.get(hashlib.sha256(read(path)).hexdigest(), "neither")

    def rows(self):
        """Per row: (row, popen keywords of the user, run directory, file, env, fresh() -> the
        names below the run directory, counted calls into the file)."""
        root = os.geteuid() == 0
        # root may replace any file: nobody meets the locked directory
        for row, user in (("second link", {}),
                          ("locked directory", dict(user=NOBODY, group=NOBODY) if root else {})):
            run = os.path.join(self.d, row.replace(" ", "-"))
            src = os.path.join(run, "tgt", "src")
            big = os.path.join(src, "big.bin")
            tmp = os.path.join(run, "tmp")
            env = dict(os.environ, TMPDIR=tmp)

            def fresh(row=row, run=run, src=src, big=big, tmp=tmp):
                tools._make_writable(self.d)
                shutil.rmtree(run, ignore_errors=True)
                os.makedirs(src)
                os.mkdir(tmp)
                with open(big, "wb") as f:
                    f.write(self.old)
                if row == "second link":
                    os.link(big, os.path.join(run, "tgt", "other"))
                elif root:
                    for p_ in (big, tmp):
                        os.chown(p_, NOBODY, NOBODY)
                    for p_ in (self.d, run, os.path.join(run, "tgt"), src):
                        os.chmod(p_, 0o755)  # root's: nobody may not write them
                else:
                    os.chmod(src, 0o555)
                return sorted(everything_below(run))

            fresh()
            p, calls = shim.run(self.argv, run, env, **user)
            self.assertEqual(p.returncode, 0, p.stderr)
            into = [c for c in calls if c.path == os.path.realpath(big)]
            self.assertEqual([c.op for c in into][:2], ["T", "W"], row)
            self.assertGreaterEqual(len(into), 10)
            yield row, user, run, big, env, fresh, into

    def test_signal_at_each_write_costs_no_file(self):
        """SIGINT, SIGTERM or SIGHUP at any write into the file lets the write finish (or leaves
        the file as it was), and the run says that it was stopped."""
        signals = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
        for row, user, run, big, env, fresh, into in self.rows():
            for i, call in enumerate(into):
                sig = signals[i % 3]
                with self.subTest(row=row, call=call.n, sig=sig):
                    before = fresh()
                    p, _ = shim.run(self.argv, run, env, kill_at=call.n, signal=sig, log=False, **user)
                    self.assertEqual(p.returncode, -sig, p.stderr)
                    err, out = p.stderr.decode(), p.stdout.decode()
                    self.assertIn("Error: stopped by signal %d before the run was finished\n" % sig, err)
                    names = [big] + ([os.path.join(run, "tgt", "other")] if row == "second link" else [])
                    got = [self.content(n) for n in names]
                    self.assertIn(got[0], ("old", "new"))
                    self.assertEqual(set(got), {got[0]})
                    if got[0] == "new":
                        self.assertIn("extracted file 'tgt/src/big.bin' (file ok)\n", out)
                    else:
                        self.assertIn("an existing file in its place is kept as it was", err)
                    self.assertEqual(sorted(everything_below(run)), before)  # no copy left behind

    def test_failed_write_keeps_the_verified_copy(self):
        """A write into the file that fails half way (a full disk) leaves the file cut: the
        verified copy, then the only whole one, is kept and named."""
        for row, user, run, big, env, fresh, into in self.rows():
            with self.subTest(row=row):
                fresh()
                older = os.path.join(env["TMPDIR"], ".vuqx-big.bin.kept")  # a name already taken
                tools.write(older, b"kept by an earlier run")
                p, _ = shim.run(self.argv, run, env, fail_at=into[3].n, log=False, **user)
                err, out = p.stderr.decode(), p.stdout.decode()
                self.assertEqual(p.returncode, 255, err)
                self.assertIn("Error: writing 'tgt/src/big.bin' failed: No space left on device\n", err)
                self.assertIn("Error: cannot write file 'tgt/src/big.bin'\n", out)
                self.assertIn("       the existing file 'tgt/src/big.bin' is incomplete\n", out)
                self.assertEqual(self.content(big), "neither")
                kept = out.split("the restored content is kept whole in '")[1].split("'\n")[0]
                self.assertEqual(self.content(os.path.join(run, kept)), "new")
                self.assertEqual(read(older), b"kept by an earlier run")
                if row == "locked directory":
                    self.assertEqual(kept, os.path.join(env["TMPDIR"], ".vuqx-big.bin-2.kept"))
                self.assertIn("could not be extracted:\nsrc/big.bin (", out)

class SharedLock(unittest.TestCase):
    def test_waits_for_a_writer_and_shares_with_readers(self):
        d = tools.temp_dir(self, "vuqx-lk")
        arc = writer.simple_archive(d, [writer.File("a", b"a")])
        argv = [tools.tool_path("vuqextract"), arc, "-c0", "-t", "*"]
        with open(arc, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_SH)  # another reader: no waiting
            self.assertEqual(extract(arc, "-c0", "-t", "*", cwd=d).status, 0)
            fcntl.flock(held, fcntl.LOCK_EX)  # a writer: the extraction waits
            # Stopped where it asks for its (blocking) lock, the archive changes under the
            # writer's lock: a run that read before its lock would test the old chapter.
            skip_unless("kill shim", shim.unavailable() is None, shim.unavailable() or "")
            p = shim.start_stopped(argv, d, os.environ, at_lock=True, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            other = writer.simple_archive(tools.temp_dir(self, "vuqx-lk2"), [writer.File("z", b"z")])
            with open(other, "rb") as f, open(arc, "r+b") as g:
                g.write(f.read())
                g.truncate()
            os.kill(p.pid, signal.SIGCONT)
            fcntl.flock(held, fcntl.LOCK_UN)
            out, err = p.communicate(timeout=600)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn(b"tested file 'z' (file ok)", out)


class ChapterWalk(unittest.TestCase):
    def test_file_cut_inside_a_later_chapter(self):
        d = tools.temp_dir(self, "vuqx-cut")
        b = writer.ArchiveBuilder()
        for c in range(3):
            b.chapter("c%d" % c, [writer.File("f%d" % c, b"x" * 100)])
        built = b.build()
        _, off, _ = built.locate("chapter", 1)
        built.truncate("test.vuq", off + 300)
        arc = built.write(d)
        r = extract(arc, "-a", "-t", "*", cwd=d)
        self.assertIn("to cover body data of chapter 0001", r.err)
        self.assertIn("-> therefore ignoring all chapters after 0000", r.err)
        self.assertIn("tested file 'Chap0000/f0' (file ok)", r.out)
        self.assertEqual(r.status, -1, r)  # chapters asked for were lost
        r = extract(arc, "-c0", "-t", "*", cwd=d)
        self.assertEqual(r.status, 0, r)
        r = extract(arc, "-c2", "-t", "*", cwd=d)
        self.assertEqual(r.status, -1, r)


NOBODY = 65534


class ReadOnlyTarget(unittest.TestCase):
    """A file that cannot be created in a target the user may not write fails as a file, with
    the system's reason (naming the directory at fault when that is what could not be made)."""

    def test_file_that_cannot_be_created(self):
        d = tools.temp_dir(self, "vuqx-rot")
        os.chmod(d, 0o755)
        arc = writer.simple_archive(d, [writer.File("srv/etc/hosts", b"127.0.0.1 localhost\n")])
        os.chmod(arc, 0o644)
        root = os.geteuid() == 0
        # (row, directories there before, reason)
        rows = [("directories missing", [], "reason: 'ro/srv': Permission denied\n"),
                ("directory there", ["srv", "srv/etc"], "reason: Permission denied\n")]
        for row, there, reason in rows:
            with self.subTest(row=row):
                ro = os.path.join(d, "ro")
                tools._make_writable(d)
                shutil.rmtree(ro, ignore_errors=True)
                os.makedirs(os.path.join(ro, *there[-1:]))
                for dirpath, _, _ in os.walk(ro):
                    os.chmod(dirpath, 0o555)
                p = subprocess.run([tools.tool_path("vuqextract"), arc, "-c0", "-pro", "*"], cwd=d,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=600,
                                   env=dict(os.environ, TZ="UTC", LC_ALL="C"),
                                   **(dict(user=NOBODY, group=NOBODY, extra_groups=[]) if root else {}))
                out, err = p.stdout.decode(), p.stderr.decode()
                self.assertIn("Error: cannot create file 'ro/srv/etc/hosts'\n", out)
                self.assertIn("       skipping file\n", out)
                self.assertNotIn("cannot create dir", out)
                self.assertIn(reason, err)
                self.assertIn("could not be extracted:\nsrv/etc/hosts (", out)
                self.assertEqual(p.returncode, 255)
                self.assertEqual(sorted(everything_below(ro)), there)


@unittest.skipUnless(os.geteuid() == 0, "needs root to own files as nobody")
class OverwriteKeepsWhatTheUserHad(unittest.TestCase):
    """Over an existing file the restore keeps its owner, group and permission bits (read-only
    from the archive), writes a file with several links in place so that every link sees the new
    content, and leaves the existing file byte for byte as it was when the restore is damaged
    (a wrong MD5, or a bad block after a good one: the good part must not reach the file)."""

    FILES = [("plain", 0), ("ro", 1), ("linked", 0), ("bad", 0), ("badlinked", 0), ("badblock", 0),
             ("badblocklinked", 0)]

    def build(self, d, names, damaged=(), bad_block=()):
        b = writer.ArchiveBuilder(block_size=BLOCK)
        files = [writer.File(n, noise(BLOCK + 100 * i + 1, 40 + i), attributes=ro) for i, (n, ro) in enumerate(names)]
        b.chapter("c0", files)
        built = b.build()
        record = 0  # block records are in file order, two per file here
        for i, (n, _) in enumerate(names):
            if n in damaged:
                built.set_field("fileentry", (0, i), "md5", b"\x11" * 16)
            if n in bad_block:
                name, off, length = built.locate("blockdata", (0, record + 1))
                built.patch(name, off + length // 2, bytes([built.files[name][off + length // 2] ^ 0x55]))
            record += 2
        return built.write(d), {f.name.decode(): f.data for f in files}

    def existing(self, path, data, mode, owner=NOBODY):
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, owner, owner)
        os.chmod(path, mode)

    def test_overwrite_table_as_root(self):
        d = tools.temp_dir(self, "vuqx-keep")
        arc, data = self.build(d, self.FILES, damaged={"bad", "badlinked"}, bad_block={"badblock", "badblocklinked"})
        out = os.path.join(d, "out")
        os.mkdir(out)
        # name: (mode before, mode after, second link)
        rows = {"plain": (0o640, 0o640, False), "ro": (0o660, 0o440, False), "linked": (0o604, 0o604, True),
                "bad": (0o640, 0o640, False), "badlinked": (0o640, 0o640, True),
                "badblock": (0o600, 0o600, False), "badblocklinked": (0o600, 0o600, True)}
        before = {}
        for n, (mode, _, link) in rows.items():
            p = os.path.join(out, n)
            self.existing(p, b"the old copy of " + n.encode(), mode)
            if link:
                os.link(p, os.path.join(out, n + ".other"))
            before[n] = os.stat(p)
        r = extract(arc, "-c0", "-oa", "-p" + out, "*", cwd=d)
        self.assertEqual(r.status, -1, r)  # the damaged ones
        for n in rows:
            if n.startswith("bad"):
                self.assertIn("Error unpacking file '%s'" % os.path.join(out, n), r.out)
                self.assertIn("the existing file '%s' is kept unchanged" % os.path.join(out, n), r.out)
        for n, (_, mode, link) in rows.items():
            with self.subTest(name=n):
                p = os.path.join(out, n)
                st = os.stat(p)
                self.assertEqual((st.st_uid, st.st_gid), (NOBODY, NOBODY))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
                if n.startswith("bad"):
                    self.assertEqual(read(p), b"the old copy of " + n.encode())
                    self.assertEqual(st.st_ino, before[n].st_ino)
                    self.assertEqual(st.st_mtime_ns, before[n].st_mtime_ns)
                else:
                    self.assertEqual(read(p), data[n])
                if link:
                    self.assertEqual(st.st_ino, before[n].st_ino)
                    self.assertEqual(read(p + ".other"), read(p))
        self.assertEqual(sorted(everything_below(out)),
                         sorted(list(rows) + ["linked.other", "badlinked.other", "badblocklinked.other"]))

    def test_file_in_a_directory_the_user_may_not_write(self):
        d = tools.temp_dir(self, "vuqx-nobody")
        os.chmod(d, 0o755)
        arc, data = self.build(d, [("locked/mine", 0), ("locked/roots", 0), ("locked/bad", 0), ("locked/ro", 0),
                                   ("locked/rostays", 1)], bad_block={"locked/bad"})
        os.chmod(arc, 0o644)
        out = os.path.join(d, "out")
        os.makedirs(os.path.join(out, "locked"))
        os.chmod(out, 0o755)
        os.chmod(os.path.join(out, "locked"), 0o755)  # root's: nobody may not write it
        mine, roots = os.path.join(out, "locked/mine"), os.path.join(out, "locked/roots")
        bad = os.path.join(out, "locked/bad")
        self.existing(mine, b"nobody's old copy", 0o644)
        self.existing(roots, b"root's old copy", 0o644, owner=0)
        self.existing(bad, b"nobody's intact copy", 0o644)
        # nobody's own read-only files: written all the same, read-only as the archive says
        ro, rostays = os.path.join(out, "locked/ro"), os.path.join(out, "locked/rostays")
        self.existing(ro, b"read-only old copy", 0o444)
        self.existing(rostays, b"read-only old copy", 0o440)
        inode = os.stat(mine).st_ino
        # The verified copy goes to $TMPDIR, which nobody may write; it keeps nothing afterwards.
        tmp = os.path.join(d, "tmp")
        os.mkdir(tmp)
        os.chown(tmp, NOBODY, NOBODY)
        p = subprocess.run([tools.tool_path("vuqextract"), arc, "-c0", "-oa", "-p" + out, "*"], cwd=d,
                           user=NOBODY, group=NOBODY, stdin=subprocess.DEVNULL, capture_output=True,
                           env=dict(os.environ, TZ="UTC", LC_ALL="C", TMPDIR=tmp), timeout=600)
        err = p.stderr.decode()
        self.assertEqual(read(mine), data["locked/mine"], err)
        st = os.stat(mine)
        self.assertEqual((st.st_ino, st.st_uid, stat.S_IMODE(st.st_mode)), (inode, NOBODY, 0o644))
        # A bad block: the file as it was, not cut, not partly written.
        self.assertEqual(read(bad), b"nobody's intact copy")
        self.assertIn("the existing file '%s' is kept unchanged" % bad, p.stdout.decode())
        self.assertEqual(os.listdir(tmp), [])
        for p_, mode in ((ro, 0o644), (rostays, 0o440)):
            st = os.stat(p_)
            self.assertEqual(read(p_), data[os.path.relpath(p_, out)], err)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (NOBODY, mode), p_)
        # The file nobody may not write: its failure with the reason, the file as it was.
        self.assertEqual(read(roots), b"root's old copy")
        self.assertIn("Error: cannot open file '%s' for writing" % roots, p.stdout.decode())
        self.assertIn("reason: Permission denied\n", err)
        self.assertEqual(p.returncode, 255)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "locked"))), ["bad", "mine", "ro", "roots", "rostays"])


if __name__ == "__main__":
    unittest.main()
