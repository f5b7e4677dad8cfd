#!/usr/bin/env python3
# test_create.py -- vuqcreate as a process: options, bounds, overwrite question, failures, and the
# 158 bytes of a new archive read back with struct, zlib and a table-free header check
import ctypes
import os
import re
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vuqtest.skips import skip_unless  # noqa: E402

BIN = os.path.abspath(os.path.join(os.environ.get("VUQ_BIN_DIR", "build/release/bin"), "vuqcreate"))
LIBC = ctypes.CDLL(None)
LIBC.time.restype = ctypes.c_long

# magic, verChunk, lenChunk, hea16CRC, blockSize, compression, noOfChapters, archiveSize,
# archiveSizeReal, firstChapter, lastChapter, dataFilesCount, dataFilesSize, timestamp, vuqver,
# comment, identCRC
ARCHIVE_CHUNK = struct.Struct("<4sHHHHHHQQIIHII24s80sI")
FIELDS = ("magic verChunk lenChunk hea16CRC blockSize compression noOfChapters archiveSize "
          "archiveSizeReal firstChapter lastChapter dataFilesCount dataFilesSize timestamp "
          "vuqver comment identCRC").split()


def header_check(data):
    """CRC-16/ARC bit by bit (no table), each byte entering as 1 when non-zero, else 0."""
    crc = 0
    for b in data:
        crc ^= 1 if b else 0
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def read_archive(path):
    with open(path, "rb") as f:
        raw = f.read()
    assert len(raw) == 158, len(raw)
    rec = dict(zip(FIELDS, ARCHIVE_CHUNK.unpack(raw)))
    rec["raw"] = raw
    return rec


def text(field):
    return field.split(b"\0", 1)[0].decode("latin-1")


class CreateCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)  # after the cleanups the test adds (a mount)
        self.dir = self.tmp.name

    def run_tool(self, *args, stdin=None):
        return subprocess.run([BIN, *args], cwd=self.dir, input=stdin,
                              stdin=None if stdin is not None else subprocess.DEVNULL,
                              capture_output=True, timeout=600, env=dict(os.environ, TZ="UTC"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def assertCreated(self, proc, name):
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        rec = read_archive(self.path(name))
        self.assertIn(("Archiv file '%s' created with:\n" % name).encode(), proc.stdout)
        return rec


class NewArchiveBytes(CreateCase):
    def test_every_field_of_the_158_bytes(self):
        # The tool's clock is time(2), which may run a tick behind the precise clock: the lower
        # bound is taken from the same call, the upper from the precise clock.
        before = LIBC.time(None)
        proc = self.run_tool("backup", "-b32k", "-l9", "-f5m", '-m"nightly backup"')
        after = int(time.time())
        rec = self.assertCreated(proc, "backup.vuq")
        self.assertEqual(rec["magic"], b"VUQA")
        self.assertEqual(rec["verChunk"], 6)
        self.assertEqual(rec["lenChunk"], 150)
        self.assertEqual(rec["hea16CRC"], header_check(rec["raw"][10:158]))
        self.assertEqual(rec["blockSize"], 32768)
        self.assertEqual(rec["compression"], 9)  # high byte 0: zlib
        for zero in ("noOfChapters", "archiveSize", "archiveSizeReal", "firstChapter",
                     "lastChapter", "dataFilesCount"):
            self.assertEqual(rec[zero], 0, zero)
        self.assertEqual(rec["dataFilesSize"], 5242880)
        self.assertTrue(before <= rec["timestamp"] <= after)
        self.assertEqual(rec["vuqver"], b"V0.6.3" + b"\0" * 18)
        self.assertEqual(rec["comment"], b"nightly backup" + b"\0" * 66)

        # The ident is "name|version|ctime of the start" (the banner shows that ctime text).
        out = proc.stdout.decode()
        started = re.search(r"^VUQCreate V0\.6\.3: startup at (.*\n)", out, re.M).group(1)
        ident = ("backup.vuq|V0.6.3|" + started)[:98].encode()
        self.assertEqual(rec["identCRC"], zlib.crc32(ident))
        self.assertIn("- archive identification CRC %X\n" % rec["identCRC"], out)

    def test_banner_and_report_lines(self):
        proc = self.run_tool("a.vuq")
        out = proc.stdout.decode()
        lines = out.splitlines(keepends=True)
        self.assertRegex(lines[0], r"^VUQCreate V0\.6\.3: startup at \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n$")
        self.assertEqual(lines[1], "Using zlib-1.2.1 and a few source parts of zip-2.3 and unzip-5.50\n")
        self.assertEqual(lines[2], "\n")
        self.assertEqual(lines[3:8], ["Archiv file 'a.vuq' created with:\n", "- zip level 5\n",
                                      "- blocksize 61440 bytes\n", "- using no datafiles\n",
                                      lines[7]])
        self.assertRegex(lines[7], r"^- archive identification CRC [0-9A-F]+\n$")
        self.assertEqual(lines[8], "\n")
        self.assertRegex(lines[9], r"^VUQCreate: finished at .*\n$")
        rec = read_archive(self.path("a.vuq"))
        self.assertEqual((rec["blockSize"], rec["compression"], rec["dataFilesSize"]), (61440, 5, 0))
        self.assertEqual(proc.stderr, b"")

    def test_usage_without_arguments(self):
        proc = self.run_tool()
        self.assertEqual(proc.returncode, 0)
        out = proc.stdout.decode().splitlines(keepends=True)
        self.assertEqual(out[3:], [
            "usage: vuqcreate <archive>.vuq [-o] [-b<blocksize>] [-l<compressionlevel>]\n",
            "       -o:              *o*verwrite existing file without any question\n",
            "       -b<size>:        *b*lock size, must be between 1024 and 65504\n",
            "       -f<size>:        data*f*ile size, must be between 64k and 2g\n",
            "       -l<level>:       use zlib compression *l*evel <level>, 0..9\n",
            '       -m"<comment>":   add co*m*ment (max. 79 chars)\n',
            "       -d<level>:       set *d*ebug level 1..9\n"])
        self.assertEqual(os.listdir(self.dir), [])


class Options(CreateCase):
    def test_names(self):
        os.mkdir(self.path("dir.old"))
        for arg, made in [("backup", "backup.vuq"), ("./plain", "./plain"),
                          ("dir.old/inner", "dir.old/inner"), ("-o", "-o.vuq"),
                          ("x.tar.vuq", "x.tar.vuq")]:
            with self.subTest(arg=arg):
                proc = self.run_tool(arg)
                self.assertCreated(proc, made)

    def test_block_size_bounds(self):
        for arg, size in [("-b32k", 32768), ("-b512", 512), ("-b65504", 65504), ("-b1K", 1024),
                          ("-b64k", None), ("-b65505", None), ("-b511", None), ("-b0", None), ("-b-5", None),
                          ("-b99999999999999999999", None), ("-b4194304k", None)]:
            with self.subTest(arg=arg):
                name = "b%d.vuq" % abs(hash(arg))
                proc = self.run_tool(name, arg)
                if size is None:
                    self.assertEqual(proc.returncode, 255)  # -1
                    self.assertIn(b"Error: blocksize must be between 512 and 65504\n"
                                  b"       recommend values are 32768 or 16384\n", proc.stdout)
                    self.assertFalse(os.path.exists(self.path(name)))
                else:
                    self.assertEqual(self.assertCreated(proc, name)["blockSize"], size)

    def test_block_size_whose_packed_block_cannot_fit_its_record_is_refused(self):
        # zlib's worst case for incompressible input (compressBound) must fit the 16-bit
        # packed length of a block record: 65504 + 15 + 3 + 13 = 65535.
        for arg in ("-b65505", "-b65535"):
            with self.subTest(arg=arg):
                proc = self.run_tool("big.vuq", arg)
                self.assertEqual(proc.returncode, 255)
                self.assertIn(b"the largest block size is 65504\n", proc.stdout)
                self.assertFalse(os.path.exists(self.path("big.vuq")))

    def test_data_file_size_bounds_and_report(self):
        low = (b"Error: datafile size may not less than 64K.\n"
               b"Therefore setting datafile size to minimum of 64k.\n\n")
        high = (b"Error: datafile size may not exceed 2GB.\n"
                b"Therefore setting datafile size to maximun of 2147.483.647 bytes.\n\n")
        rows = [
            (["-f100000"], 100000, None, b"- datafile size 97.66 kilobytes\n"),
            (["-f5m"], 5242880, None, b"- datafile size 5.00 megabytes\n"),
            (["-f1M"], 1048576, None, b"- datafile size 1.00 megabytes\n"),
            (["-f1048575"], 1048575, None, b"- datafile size 1024.00 kilobytes\n"),
            (["-f64K"], 65536, None, b"- datafile size 64.00 kilobytes\n"),
            (["-f1"], 65536, low, b"- datafile size 64.00 kilobytes\n"),
            (["-f65535"], 65536, low, None),
            (["-f4g"], 2147483647, high, b"- datafile size 2048.00 megabytes\n"),
            (["-f2G"], 2147483647, high, None),
            (["-f2147483647"], 2147483647, high, None),
            (["-f2147483646"], 2147483646, None, None),
            (["-f-5"], 2147483647, high, None),
            (["-f99999999999999999999g"], 2147483647, high, None),  # no wrap to 0 (no data files)
            (["-f1099511627776k"], 2147483647, high, None),
            (["-f0"], 0, None, b"- using no datafiles\n"),
            (["-f1m", "-f0"], 0, None, b"- using no datafiles\n"),
        ]
        for args, size, warning, report in rows:
            with self.subTest(args=args):
                name = "f%d.vuq" % abs(hash(tuple(args)))
                proc = self.run_tool(name, *args)
                rec = self.assertCreated(proc, name)
                self.assertEqual(rec["dataFilesSize"], size)
                if warning:
                    self.assertIn(warning, proc.stdout)
                else:
                    self.assertNotIn(b"Error:", proc.stdout)
                if report:
                    self.assertIn(report, proc.stdout)

    def test_values_that_are_no_number_refuse_the_run(self):
        # A value the option cannot take is never read in part, nor replaced by the default.
        rows = [  # (option word, the option letter named, what it takes)
            ("-b", "b", b"is no block size"), ("-bx", "b", b"is no block size"),
            ("-b32kx", "b", b"is no block size"), ("-b1m", "b", b"is no block size"),
            ("-b 512", "b", b"is no block size"), ("-b16k16", "b", b"is no block size"),
            ("-f", "f", b"is no data file size"), ("-fq", "f", b"is no data file size"),
            ("-f5mb", "f", b"is no data file size"), ("-f1t", "f", b"is no data file size"),
            ("-f-", "f", b"is no data file size"), ("-f1.5m", "f", b"is no data file size"),
            ("-l", "l", b"is no compression level"), ("-lx", "l", b"is no compression level"),
            ("-l1x", "l", b"is no compression level"), ("-l-1", "l", b"is no compression level"),
            ("-d", "d", b"is no debug level"), ("-dx", "d", b"is no debug level"),
            ("-d12", "d", b"is no debug level"),
        ]
        for word, letter, problem in rows:
            with self.subTest(word=word):
                proc = self.run_tool("v.vuq", "-l3", word)
                self.assertEqual(proc.returncode, 255, proc.stdout + proc.stderr)  # -1
                line = b"Error: option -%s: '%s' %s (-%s" % (letter.encode(), word.encode(), problem, letter.encode())
                self.assertTrue(proc.stderr.startswith(line), proc.stderr)
                self.assertEqual(proc.stderr.count(b"\n"), 1, proc.stderr)
                self.assertNotIn(b"created with:", proc.stdout)
                self.assertEqual(os.listdir(self.dir), [])
        # Refused before anything is written: an archive that is there stays as it was.
        with open(self.path("v.vuq"), "wb") as f:
            f.write(b"old")
        proc = self.run_tool("v.vuq", "-o", "-fq")
        self.assertEqual(proc.returncode, 255)
        with open(self.path("v.vuq"), "rb") as f:
            self.assertEqual(f.read(), b"old")

    def test_level_comment_debug_and_unknown_options(self):
        long_comment = "c" * 100
        huge_comment = "h" * 5000
        rows = [
            (["-l12"], "compression", 1),
            (["-l0"], "compression", 0),
            (['-m"quoted comment"'], "comment", b"quoted comment"),
            (["-mplain"], "comment", b"plain"),
            (['-m"'], "comment", b""),
            (["-m" + long_comment], "comment", long_comment[:79].encode()),
            (["-m" + huge_comment], "comment", huge_comment[:79].encode()),
        ]
        for args, field, want in rows:
            with self.subTest(args=args[0][:20]):
                name = "o%d.vuq" % abs(hash(tuple(args)))
                rec = self.assertCreated(self.run_tool(name, *args), name)
                got = rec[field]
                if field == "comment":
                    self.assertEqual(len(got), 80)
                    self.assertEqual(got[79], 0)
                    got = got.split(b"\0", 1)[0]
                self.assertEqual(got, want)

        proc = self.run_tool("u.vuq", "-z9", "stray", "-d5", "-l3", "-b16k")
        rec = self.assertCreated(proc, "u.vuq")
        out = proc.stdout.decode()
        self.assertIn("unknown option -z9\n", out)
        self.assertIn("unknown option stray\n", out)
        self.assertIn("debug level set to 5\n", out)
        # options after -d are traced, in order, before the settings summary
        self.assertIn("option: compression set to 3\noption: blocksize set to 16384\n"
                      "VUQArchive: container file is u.vuq\n", out)
        self.assertEqual((rec["compression"], rec["blockSize"]), (3, 16384))


class Overwrite(CreateCase):
    OLD = b"old archive bytes"

    def make_old(self, name="keep.vuq"):
        with open(self.path(name), "wb") as f:
            f.write(self.OLD)
        os.utime(self.path(name), (1000000000, 1000000000))  # 2001-09-09 01:46:40 UTC

    def content(self, name="keep.vuq"):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_answers(self):
        question = (b"The file 'keep.vuq' (17 bytes, 2001-09-09, 01:46:40) already exists.\n"
                    b"Are you sure to overwrite it (y/n)?")
        rows = [(b"n\n", False), (b"N", False), (None, False), (b"", False),
                (b"x\ny\n", True), (b"Y\n", True), (b"q\nz\n", False)]
        for answer, replaced in rows:
            with self.subTest(answer=answer):
                self.make_old()
                proc = self.run_tool("keep", stdin=answer)
                self.assertEqual(proc.returncode, 0)
                self.assertIn(question, proc.stdout)
                if replaced:
                    self.assertEqual(len(self.content()), 158)
                    self.assertIn(b"created with:", proc.stdout)
                else:
                    self.assertEqual(self.content(), self.OLD)
                    self.assertIn(b"Exit without overwriting 'keep.vuq'.\n", proc.stdout)
                    self.assertNotIn(b"created with:", proc.stdout)

    def test_option_o_overwrites_without_asking(self):
        self.make_old()
        proc = self.run_tool("keep.vuq", "-o")
        self.assertIn(b"Info: overwriting old file 'keep.vuq'\n\n", proc.stdout)
        self.assertNotIn(b"Are you sure", proc.stdout)
        self.assertCreated(proc, "keep.vuq")

    def test_archive_locked_by_a_run_or_a_reader_is_left_alone(self):
        # vuqarchive holds an exclusive flock on the main file while it writes a chapter; a
        # reader may hold a shared one. vuqcreate needs the file to itself either way.
        import fcntl
        for lock in ("LOCK_EX", "LOCK_SH"):
            with self.subTest(held=lock):
                self.make_old()
                with open(self.path("keep.vuq"), "rb") as held:
                    fcntl.flock(held, getattr(fcntl, lock))
                    proc = self.run_tool("keep.vuq", "-o")
                self.assertEqual(proc.returncode, 253, proc.stdout + proc.stderr)  # -3
                self.assertIn(b"Error: archive file 'keep.vuq' is in use by another program (it is locked);\n",
                              proc.stderr)
                self.assertNotIn(b"created with:", proc.stdout)
                self.assertEqual(self.content(), self.OLD)
                self.assertEqual(os.stat(self.path("keep.vuq")).st_mtime, 1000000000)
                # Once the lock is gone the same command replaces it.
                self.assertCreated(self.run_tool("keep.vuq", "-o"), "keep.vuq")

    def test_option_o_while_a_run_writes_the_archive(self):
        # A real vuqarchive run, stopped before its first write (it holds its lock by then):
        # vuqcreate -o must leave the archive to it, and the run's chapter must be whole after.
        from vuqtest import format as vf, shim
        skip_unless("kill shim", shim.unavailable() is None, shim.unavailable() or "")
        self.assertCreated(self.run_tool("keep.vuq"), "keep.vuq")
        os.mkdir(self.path("t"))
        data = {"t/a": os.urandom(5000), "t/b": b"b" * 70000}
        for n, d in data.items():
            with open(self.path(n), "wb") as f:
                f.write(d)
        archive = os.path.join(os.path.dirname(BIN), "vuqarchive")
        run = shim.start_stopped([archive, "keep.vuq", "-nrun", "-r", "t"], self.dir, dict(os.environ, TZ="UTC"),
                                 stop_at=1, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            held = self.content()
            proc = self.run_tool("keep.vuq", "-o")
            unchanged = self.content() == held
        finally:
            os.kill(run.pid, signal.SIGCONT)
            out, err = run.communicate(timeout=600)
        self.assertEqual(proc.returncode, 253, proc.stdout + proc.stderr)  # -3
        self.assertIn(b"is in use by another program (it is locked)", proc.stderr)
        self.assertTrue(unchanged)
        self.assertEqual(run.returncode, 0, out + err)
        with vf.read_archive(self.path("keep.vuq")) as arc:
            self.assertEqual(arc.header.noOfChapters, 1)
            files = {e.name.decode(): arc.file_data(e) for e in arc.chapter(0).files if not e.is_dir}
        self.assertEqual(files, data)


class Failures(CreateCase):
    def mount_readonly(self):
        """An empty read-only tmpfs at mnt below the work directory (mounting needs root); it is
        unmounted before the work directory is removed."""
        mnt = self.path("mnt")
        os.mkdir(mnt)
        skip_unless("root, to mount a tmpfs", os.geteuid() == 0)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,ro", "tmpfs", mnt], capture_output=True)
        skip_unless("mounting a tmpfs", p.returncode == 0, p.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])

    def test_uncreatable_archive_says_why(self):
        os.mkdir(self.path("made.vuq"))
        os.mkdir(self.path("closed"))
        os.chmod(self.path("closed"), 0o555)
        rows = [  # (name, what makes it fail, reason)
            ("nodir/sub/a.vuq", None, b"No such file or directory"),
            ("made.vuq", None, b"Is a directory"),
            ("closed/a.vuq", "unprivileged", b"Permission denied"),
            ("mnt/a.vuq", "read-only", b"Read-only file system"),
        ]
        for name, how, reason in rows:
            with self.subTest(name=name):
                if how == "read-only":
                    self.mount_readonly()
                argv = [BIN, name, "-o"]
                if how == "unprivileged" and os.geteuid() == 0:  # root writes everywhere
                    os.chmod(self.dir, 0o755)
                    argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
                proc = subprocess.run(argv, cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=600, env=dict(os.environ, TZ="UTC"))
                self.assertEqual(proc.returncode, 253, proc.stdout + proc.stderr)  # -3
                self.assertEqual(proc.stderr, b"Error: could not create archive file '%s'\nreason: %s\n"
                                 % (name.encode(), reason))
                self.assertNotIn(b"created with:", proc.stdout)
                self.assertFalse(os.path.isfile(self.path(name)))

    def test_full_disk_is_a_write_error_not_success(self):
        skip_unless("/dev/full", os.path.exists("/dev/full"))
        # "/dev/./full" has a '.', so no extension is appended
        proc = self.run_tool("/dev/./full", "-o")
        self.assertEqual(proc.returncode, 250)  # -6
        self.assertNotIn(b"created with:", proc.stdout)
        self.assertNotIn(b"finished at", proc.stdout)
        self.assertIn(b"Error: written 0 bytes, expected 158 bytes\n", proc.stdout)
        self.assertIn(b"Error: could not write archive file '/dev/./full': error writing to file\n",
                      proc.stderr)

    def test_name_length_limit(self):
        # 283 characters with the appended ".vuq" fit; one more is refused before anything is made.
        deep = os.path.join("x" * 100, "y" * 100)
        os.makedirs(self.path(deep))
        fits = os.path.join(deep, "z" * (283 - 4 - len(deep) - 1))
        self.assertEqual(len(fits) + 4, 283)
        self.assertCreated(self.run_tool(fits), fits + ".vuq")

        too_long = fits + "z"
        proc = self.run_tool(too_long)
        self.assertEqual(proc.returncode, 253)
        self.assertIn(b"Error: archive name too long", proc.stderr)
        self.assertFalse(os.path.exists(self.path(too_long + ".vuq")))

        proc = self.run_tool("n" * 5000)
        self.assertEqual(proc.returncode, 253)
        self.assertIn(b"Error: archive name too long", proc.stderr)


if __name__ == "__main__":
    unittest.main()
