# test_vuqtest.py -- self-tests of the independent archive reader, writer and test helpers
import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vuqtest import format as F, writer as W, tools, raw  # noqa: E402


class HeaderCheck(unittest.TestCase):
    def test_known_values(self):
        cases = [(b"abc", 0x9091), (b"xyz", 0x9091), (b"a\0c", 0x0090), (b"\0" * 7, 0x0000),
                 (b"", 0x0000), (b"123456789", 0xE170)]
        for data, want in cases:
            with self.subTest(data=data):
                self.assertEqual(F.crc16(data), want)

    def test_table_is_crc16_arc(self):
        self.assertEqual(F.CRC16_TABLE[1], 0xC0C1)
        self.assertEqual(F.CRC16_TABLE[2], 0xC181)


class RecordLayout(unittest.TestCase):
    """Record sizes and field offsets against the byte layouts read back with struct."""

    def test_sizes(self):
        self.assertEqual(F.ArchiveChunk.SIZE, 158)
        self.assertEqual(F.ChapterChunk.SIZE, 278)
        self.assertEqual(F.ChunkHeader.SIZE, 16)
        self.assertEqual(F.BlockRecord.SIZE, 26)
        self.assertEqual(F.FileEntry.SIZE, 68)
        self.assertEqual(F.ExtraHeader.SIZE, 18)
        self.assertEqual(F.DataFileHeader.SIZE, 26)

    def test_offsets_of_fields_that_readers_seek(self):
        table = [(F.ArchiveChunk, "firstChapter", 32), (F.ArchiveChunk, "dataFilesSize", 42),
                 (F.ArchiveChunk, "identCRC", 154), (F.ChapterChunk, "chapterNo", 48),
                 (F.ChapterChunk, "sizeBlockDataChunk", 206), (F.ChapterChunk, "lenOriAllFiles", 258),
                 (F.ChapterChunk, "fileStartDataFiles", 274), (F.BlockRecord, "fileStartData", 20),
                 (F.BlockRecord, "blockType", 25), (F.FileEntry, "md5", 24), (F.FileEntry, "lenUTF8", 66),
                 (F.DataFileHeader, "identCRC", 16), (F.DataFileHeader, "lenName", 24)]
        for cls, field, off in table:
            with self.subTest(field=field):
                self.assertEqual(cls.field_offset(field)[0], off)

    def test_file_entry_record_lengths(self):
        e = F.FileEntry(name=b"abcde", lenUTF8=5, reserved=0xFF)
        self.assertEqual(len(F.pack_file_entry(e)), 73)
        e.extras = [F.ExtraHeader(type=9, length=18, noOfBlocks=1)]
        e.noOfExtraHeaders, e.lenExtra, e.flags = 1, 18, 1
        b = F.pack_file_entry(e)
        self.assertEqual(len(b), 91)
        self.assertEqual(struct.unpack_from("<H", b, 0)[0], F.crc16(b[2:]))
        back = F.parse_file_entry(b)
        self.assertEqual((back.name, back.lenExtra, len(back.extras), back.crc_ok()), (b"abcde", 18, 1, True))

    def test_datafile_header_forms(self):
        own = F.DataFileHeader(datFil_No=1, name=b"arc.vuq_0001", lenName=12)
        main = F.DataFileHeader(datFil_No=1, name=b"arc.vuq", lenName=7)
        self.assertEqual(len(F.pack_datafile_header(own, F.DFMODE_MAIN)), 38)
        self.assertEqual(len(F.pack_datafile_header(main, F.DFMODE_DATAFILE)), 33)
        empty = F.pack_datafile_header(F.DataFileHeader(), F.DFMODE_MAIN)
        self.assertEqual(len(empty), 26)
        self.assertEqual(F.parse_datafile_header(empty, 0, F.DFMODE_MAIN).name, b"")

    def test_ulong8_is_little_endian(self):
        c = F.ChapterChunk(chapterSize=0x0102030405060708)
        b = F.pack_chapter_chunk(c)
        self.assertEqual(b[10:18], bytes([8, 7, 6, 5, 4, 3, 2, 1]))
        self.assertEqual(F.parse_chapter_chunk(b).chapterSize, 0x0102030405060708)

    def test_archive_chunk_check_sees_only_zero_nonzero(self):
        h = F.ArchiveChunk(magic=b"VUQA", verChunk=6, lenChunk=150, blockSize=61440, compression=5, comment=b"hello")
        b = bytearray(F.pack_archive_chunk(h))
        self.assertTrue(F.parse_archive_chunk(b).crc_ok())
        other = bytearray(b)
        other[74] = ord("j")  # non-zero for non-zero
        self.assertTrue(F.parse_archive_chunk(other).crc_ok())
        other[80] = ord("x")  # a zero byte of the comment becomes non-zero
        self.assertFalse(F.parse_archive_chunk(other).crc_ok())
        other = bytearray(b)
        other[9] ^= 0x01
        self.assertFalse(F.parse_archive_chunk(other).crc_ok())


def _payload(n, seed):
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += struct.pack("<I", x)
    return bytes(out[:n])


class RoundTrip(unittest.TestCase):
    """Archives built by the writer come back whole through the reader."""

    def build(self, **kw):
        ea = F.build_fea2([(b"comment", b"x" * 3000), (b".LONGNAME", b"long name")])
        b = W.ArchiveBuilder(block_size=1024, **kw)
        b.chapter("first", [
            W.File("a.txt", b"hello " * 700),
            W.File("dir", is_dir=True),
            W.File("dir/empty", b""),
            W.File("rand", _payload(5000, 1), extras=[W.Extra(payload=ea)]),
            W.File("twice", (b"R" * 1024) * 3),  # one stored block, shared twice
            W.File("direct", b"d", extras=[W.Extra(type=F.EXTRATYPE_WIN83, payload=b"DIRECT~1", direct=True)]),
        ], comment="first run")
        b.chapter("second", [
            W.File("a.txt", takeover=True),
            W.File("rand", _payload(5000, 1)),
            W.File("new", _payload(3000, 2)),
        ])
        return b, ea

    def check(self, arc, ea):
        self.assertEqual(arc.problems, [])
        self.assertEqual([c.name for c in arc.chapters], [b"first", b"second"])
        self.assertEqual(arc.file_data(arc.entry(0, "a.txt")), b"hello " * 700)
        self.assertEqual(arc.file_data(arc.entry(1, "a.txt")), b"hello " * 700)
        self.assertEqual(arc.file_data(arc.entry(1, "rand")), _payload(5000, 1))
        self.assertEqual(arc.file_data(arc.entry(0, "dir/empty")), b"")
        self.assertTrue(arc.entry(0, "dir").is_dir)
        rand = arc.entry(0, "rand")
        self.assertEqual(arc.extra_payload(rand, 0), ea)
        self.assertEqual([n for _, n, _ in F.parse_fea2(arc.extra_payload(rand, 0))], [b"comment", b".LONGNAME"])
        self.assertEqual(arc.extra_payload(arc.entry(0, "direct"), 0), b"DIRECT~1")
        twice = arc.entry(0, "twice")
        self.assertEqual([b.blockInfo for b in twice.blocks], [0x01, 0x08, 0x0A])
        self.assertEqual(len({b.key() for b in twice.blocks}), 1)
        # the second chapter stored only the new file's blocks
        self.assertEqual(arc.chapters[1].noOfBlocks, len(arc.entry(1, "new").blocks))

    def test_main_file_only(self):
        b, ea = self.build()
        d = tools.temp_dir(self)
        built = b.build()
        arc = F.read_archive(built.write(d))
        self.check(arc, ea)
        # the layout read back by hand: the header, then the first chapter at 160
        main = bytes(built.files["test.vuq"])
        self.assertEqual(main[0:4], b"VUQA")
        self.assertEqual(struct.unpack_from("<HI", main, 14)[0], 2)
        self.assertEqual(struct.unpack_from("<I", main, 32)[0], 160)
        self.assertEqual(main[160:164], b"VUQC")
        self.assertEqual(main[440:444], b"VUQB")

    def test_with_data_file_rollover(self):
        b, ea = self.build(datafile_size=4096)
        d = tools.temp_dir(self)
        arc = F.read_archive(b.build().write(d))
        self.check(arc, ea)
        self.assertGreater(len(arc.datafiles), 2)
        for df in arc.datafiles.values():
            self.assertLessEqual(df.size, 4096)
        self.assertTrue(all(blk.dataFileNo > 0 for ch in arc.chapters for blk in ch.blocks))

    def test_hostile_names_are_stored_byte_for_byte(self):
        names = [b"../../etc/passwd", b"/abs/path", b"a/../../b", b"line\nbreak:colon", b"\xff\xfe", b"x" * 1000]
        d = tools.temp_dir(self)
        arc = F.read_archive(W.simple_archive(d, [W.File(n, n) for n in names]))
        self.assertEqual([e.name for e in arc.chapters[0].files], names)
        self.assertEqual([arc.file_data(e) for e in arc.chapters[0].files], names)


class DamagedArchives(unittest.TestCase):
    """Every kind of damage gives a FormatError that names what and where."""

    def built(self, **kw):
        b = W.ArchiveBuilder(block_size=1024, **kw)
        b.chapter("c", [W.File("a", _payload(3000, 3), extras=[W.Extra(payload=b"ea" * 10)]), W.File("b", b"bbb")])
        return b.build()

    def expect(self, built, text, offset=None):
        """Strict reading refuses the archive; the damage named by `text` is reported
        (as the error itself, or among the problems a lenient reading collects)."""
        d = tools.temp_dir(self)
        path = built.write(d)
        with self.assertRaises(F.FormatError):
            F.read_archive(path).close()
        try:
            arc = F.read_archive(path, strict=False)
            arc.close()
            found = [(str(p), p.offset) for p in arc.problems]
        except F.FormatError as e:
            found = [(str(e), e.offset)]
        hits = [(t, o) for t, o in found if text in t]
        self.assertTrue(hits, "%r not in %r" % (text, found))
        if offset is not None:
            self.assertIn(offset, [o for _, o in hits])

    def test_table(self):
        def block_off(bt, i):
            return bt.locate("block", (0, i))[1]

        cases = [
            ("short main file", lambda bt: bt.truncate("test.vuq", 100), "the archive chunk needs 158", lambda bt: 0),
            ("archive magic", lambda bt: bt.patch("test.vuq", 0, b"VUQX"), "magic", lambda bt: 0),
            ("archive version", lambda bt: bt.set_field("archive", None, "verChunk", 5), "version 5", lambda bt: 4),
            ("chapter count past the end", lambda bt: bt.set_field("archive", None, "noOfChapters", 2), "lies outside the file", None),
            ("chapter size past the end", lambda bt: bt.set_field("chapter", 0, "chapterSize", 1 << 40), "past the end of the file", lambda bt: 160 + 10),
            ("section magic", lambda bt: bt.patch("test.vuq", bt.locate("section", (0, "H"))[1], b"VUQF"), "section H has magic", None),
            ("block record check", lambda bt: bt.patch("test.vuq", block_off(bt, 1) + 5, b"\x07"), "[crc]", lambda bt: block_off(bt, 1)),
            ("name length past the section", lambda bt: bt.set_field("fileentry", (0, 1), "lenUTF8", 60000), "runs past the end of its section", None),
            ("extra header below 18", lambda bt: bt.patch("test.vuq", bt.locate("fileentry", (0, 0))[1] + 68 + 1 + 2, b"\x0a\x00") or bt.fix_crc("fileentry", (0, 0)), "below 18", None),
            ("packed bytes damaged", lambda bt: bt.patch("test.vuq", bt.locate("blockdata", (0, 1))[1] + 3, b"\xff\xff\xff\xff"), "[data]", None),
            ("lenOri differs from the bytes", lambda bt: bt.set_field("block", (0, 4), "lenOri", 2), "[data]", None),
            ("block past the end of the file", lambda bt: bt.set_field("block", (0, 0), "fileStartData", 1 << 30), "run past the end of data file 0", None),
            ("file MD5", lambda bt: bt.set_field("fileentry", (0, 1), "md5", b"\1" * 16), "MD5 of its data", None),
            ("extra stream CRC", lambda bt: bt.patch("test.vuq", bt.locate("fileentry", (0, 0))[1] + 68 + 1 + 12, b"\0\0\0\0") or bt.fix_crc("fileentry", (0, 0)), "CRC-32 of the stream", None),
        ]
        for name, damage, text, offset in cases:
            with self.subTest(name):
                bt = self.built()
                damage(bt)
                self.expect(bt, text, offset(bt) if offset else None)

    def test_records_shaped_at_build_time(self):
        cases = [
            ("noOfBlocks", dict(override={"noOfBlocks": 9}), "noOfBlocks 9"),
            ("blocks reversed", dict(blocks_hook=lambda bl: bl[::-1]), "has blockNo"),
            ("extra flag missing", dict(flags=0, extras=[W.Extra(payload=b"e")]), "extra headers but flags"),
            ("lenExtra past the headers", dict(extras=[W.Extra(payload=b"e", override={"length": 30})]), "runs past the end of its section"),
        ]
        for name, kw, text in cases:
            with self.subTest(name):
                b = W.ArchiveBuilder(block_size=1024)
                b.chapter("c", [W.File("a", _payload(3000, 4), **kw)])
                self.expect(b.build(), text)

    def test_data_file_damage(self):
        cases = [
            ("missing", lambda d: os.unlink(os.path.join(d, "test.vuq_0001")), "cannot be opened"),
            ("other archive", lambda d: _patch_file(os.path.join(d, "test.vuq_0001"), 32, b"\0\0\0\0", recrc=(16, 16 + 34)), "another archive"),
            ("no data file head", lambda d: _patch_file(os.path.join(d, "test.vuq_0001"), 0, b"VUQA"), "magic"),
        ]
        for name, damage, text in cases:
            with self.subTest(name):
                d = tools.temp_dir(self)
                path = self.built(datafile_size=65536).write(d)
                damage(d)
                with self.assertRaises(F.FormatError) as cm:
                    F.read_archive(path)
                self.assertIn(text, str(cm.exception))

    def test_lenient_reading_collects_and_allow_passes_tail(self):
        bt = self.built()
        bt.files["test.vuq"] += b"\0" * 40  # what an interrupted run leaves behind
        d = tools.temp_dir(self)
        path = bt.write(d)
        self.expect(bt, "[tail]")
        arc = F.read_archive(path, allow=("tail",))
        self.assertEqual([p.kind for p in arc.problems], ["tail"])
        bt.set_field("block", (0, 1), "lenZip", 3)
        path = bt.write(d)
        arc = F.read_archive(path, strict=False)
        self.assertIn("data", [p.kind for p in arc.problems])

    def test_random_damage_never_escapes_as_another_exception(self):
        import random
        rnd = random.Random(7)
        bt = self.built(datafile_size=65536)
        d = tools.temp_dir(self)
        for _ in range(300):
            name = rnd.choice(list(bt.files))
            buf = bytearray(bt.files[name])
            for _ in range(rnd.randint(1, 3)):
                i = rnd.randrange(len(buf))
                if rnd.random() < 0.7:
                    buf[i] = rnd.randrange(256)
                else:
                    buf[i:i + 4] = rnd.randrange(1 << 32).to_bytes(4, "little")
            path = bt.write(d)
            with open(os.path.join(d, name), "wb") as f:
                f.write(buf)
            try:
                F.read_archive(path, strict=False).close()
            except F.FormatError:
                pass

    def test_stored_bit_without_owner_is_a_dedup_problem(self):
        bt = self.built()
        name, off, _ = bt.locate("block", (0, 0))
        bt.set_field("block", (0, 0), "blockInfo", bt.files[name][off + 24] | F.BLOCKINFO_STORED)
        self.expect(bt, "[dedup]")


def _patch_file(path, off, data, recrc=None):
    with open(path, "r+b") as f:
        buf = bytearray(f.read())
        buf[off:off + len(data)] = data
        if recrc:
            s, e = recrc
            struct.pack_into("<H", buf, s, F.crc16(buf[s + 2:e]))
        f.seek(0)
        f.write(buf)


class Fea2(unittest.TestCase):
    def test_round_trip_and_bounds(self):
        attrs = [(0, b"user.a", b""), (0x80, b"b" * 255, b"v" * 1000)]
        for pad in (True, False):
            blob = F.build_fea2(attrs, pad=pad)
            self.assertEqual(struct.unpack_from("<I", blob)[0], len(blob))
            self.assertEqual(F.parse_fea2(blob), attrs)
        # by hand: "user.a" record 8 + 6 + 1 = 15 bytes padded to 16, the last one unpadded
        blob = F.build_fea2(attrs)
        self.assertEqual(struct.unpack_from("<IIBBH", blob, 0), (4 + 16 + 8 + 256 + 1000, 16, 0, 6, 0))
        self.assertEqual(blob[12:19], b"user.a\0")
        bad = bytearray(F.build_fea2(attrs))
        struct.pack_into("<H", bad, 4 + 6, 60000)  # first value runs past cbList
        with self.assertRaises(F.FormatError):
            F.parse_fea2(bytes(bad))


class RawListing(unittest.TestCase):
    def test_fields(self):
        self.assertEqual(raw.field("abc"), b"3:abc")
        self.assertEqual(raw.field(""), b"0:")
        self.assertTrue(raw.field("x" * 26).startswith(b"1A:"))

    def test_parse_with_colons_and_newlines_in_texts(self):
        md5 = b"D41D8CD98F00B204E9800998ECF8427E"
        out = (raw.line("A", [b"61440", b"5", b"20200913_122640", b"1", b"3000", b"0", b"0", b"V0.6.3", b""])
               + b"some other line\n"
               + raw.line("C", [b"12", b"x", b"20200913_122640", b"A0", b"100", b"c:o\nmment", b"2", b"0", b"0", b"-5", b"V0.6.3", b"OS/2"])
               + raw.line("F", [b"12", b"0", b"20170714_024000"] * 1 + [b"20170714_024000", b"20170714_024000", b"10", b"0", b"0", md5,
                                b"dir\n:name/", b"1", b"OS/2 EAs", b"40", b"40"]))
        self.assertTrue(out.split(b"\n", 2)[2].startswith(b"C:2:12:1:x:"))
        lst = raw.parse(out)
        self.assertEqual(lst.archive.blockSize, 61440)
        self.assertEqual(lst.other, [b"some other line"])
        c = lst.chapters[0]
        self.assertEqual((c.chapterNo, c.name, c.ownFilePosition, c.comment, c.ratio), (12, b"x", 0xA0, b"c:o\nmment", -5))
        f = lst.files[0]
        self.assertEqual((f.attributes, f.name, f.extraWords, f.extraLength, f.md5), (0x10, b"dir\n:name/", b"OS/2 EAs", 40, md5))
        self.assertEqual(raw.epoch(f.mtime), 1500000000)

    def test_expected_lines_parse_back(self):
        d = tools.temp_dir(self)
        ea = W.Extra(payload=F.build_fea2([(b"a", b"b")]))
        files = [W.File("f", b"x" * 100, extras=[ea]), W.File("d", is_dir=True), W.File("e", b"")]
        with F.read_archive(W.simple_archive(d, files, chapter_name="x")) as arc:
            out = raw.expected_lines(arc)
        lst = raw.parse(out)
        self.assertEqual(lst.other, [])
        self.assertEqual((lst.archive.blockSize, lst.archive.noOfChapters), (61440, 1))
        self.assertTrue(out.split(b"\n")[1].startswith(b"C:1:0:1:x:"))
        self.assertEqual([f.name for f in lst.files], [b"f", b"d/", b"e"])
        self.assertEqual((lst.files[0].extraWords, lst.files[0].extraLength), (b"OS/2 EAs", 4 + 8 + 2 + 1))
        self.assertEqual((lst.files[1].extraWords, lst.files[1].extraLength), (b"", 0))

    def test_malformed_lines(self):
        good = raw.line("A", [b"1", b"5", b"d", b"1", b"3", b"0", b"0", b"V", b""])
        for bad in (good[:-1] + b"x\n", good.replace(b"1:1", b"5:1", 1), good[:-4], b"C:1:1\n"):
            with self.subTest(bad=bad):
                with self.assertRaises(raw.RawError):
                    raw.parse(bad)


class FixtureTrees(unittest.TestCase):
    def test_compare_finds_each_difference(self):
        d = tools.temp_dir(self)
        xa = tools.xattrs_supported(d)
        layout = {"a": b"one", "ro": tools.F(b"r", readonly=True), "sub": {"deep": {"f": b"x" * 10}, "e": {}}}
        if xa:
            layout["x"] = tools.F(b"x", xattrs={"user.k": b"v"})
        src = tools.make_tree(os.path.join(d, "src"), layout)
        self.assertEqual(os.stat(os.path.join(src, "sub", "deep")).st_mtime, tools.MTIME)
        dst = os.path.join(d, "dst")
        shutil.copytree(src, dst, copy_function=shutil.copy2)
        for p in ("sub/deep", "sub", "sub/e"):
            os.utime(os.path.join(dst, p), (tools.MTIME, tools.MTIME))
        self.assertEqual(tools.compare_trees(src, dst), [])
        os.utime(os.path.join(dst, "a"), (5, 5))
        os.chmod(os.path.join(dst, "ro"), 0o644)
        os.unlink(os.path.join(dst, "sub", "deep", "f"))
        if xa:
            os.removexattr(os.path.join(dst, "x"), "user.k")
        diffs = tools.compare_trees(src, dst, dir_mtime=False)
        want = ["a: mtime", "ro: read-only", "sub/deep/f: missing"] + (["x: xattrs"] if xa else [])
        self.assertEqual(len(diffs), len(want), diffs)
        for w, got in zip(want, diffs):
            self.assertTrue(got.startswith(w), got)


class ArchiveAgainstTree(unittest.TestCase):
    def test_tree_archived_by_the_writer_matches_and_changes_show(self):
        d = tools.temp_dir(self)
        layout = {"a": b"one" * 10000, "ro": tools.F(b"r", readonly=True), "sub": {"e": {}, "f": b""}}
        if tools.xattrs_supported(d):
            layout["x"] = tools.F(b"x", xattrs={"user.k": b"v" * 100})
        src = tools.make_tree(os.path.join(d, "src"), layout)
        path = W.simple_archive(d, W.files_from_tree(src, b"src/"), block_size=4096)
        with F.read_archive(path) as arc:
            self.assertEqual(tools.compare_archive_with_tree(arc, 0, src, b"src/"), [])
            with open(os.path.join(src, "a"), "ab") as f:
                f.write(b"!")
            os.utime(os.path.join(src, "a"), (tools.MTIME, tools.MTIME))
            os.mkdir(os.path.join(src, "new"))
            diffs = tools.compare_archive_with_tree(arc, 0, src, b"src/")
        self.assertEqual([x.split(":")[0] for x in diffs], ["a", "a", "a", "new"], diffs)


class AgainstTheCreateTool(unittest.TestCase):
    def test_new_archive_reads_back(self):
        tools.tool_path("vuqcreate")
        d = tools.temp_dir(self)
        r = tools.run("vuqcreate", os.path.join(d, "new"), "-b4096", "-l7", "-f64k", "-mhello", cwd=d)
        self.assertEqual(r.status, 0, r)
        path = os.path.join(d, "new.vuq")
        self.assertEqual(os.path.getsize(path), 158)
        arc = F.read_archive(path)
        h = arc.header
        self.assertEqual((h.blockSize, h.compression, h.dataFilesSize, h.comment, h.vuqver, h.noOfChapters, h.firstChapter),
                         (4096, 7, 65536, b"hello", b"V0.6.3", 0, 0))
        # the identification is the CRC-32 of "name|version|start time", taken at start-up
        self.assertIn(h.identCRC, [W.make_ident(path, h.timestamp + k) for k in (0, -1, 1)])


class AgainstTheArchiveAndListTools(unittest.TestCase):
    """The reader takes what the tools write; the tree and the raw listing agree with it."""

    def test_two_runs_read_back(self):
        for t in ("vuqcreate", "vuqarchive", "vuqlist"):
            tools.tool_path(t)
        d = tools.temp_dir(self)
        layout = {"a.txt": b"hello" * 30000, "same": b"hello" * 30000, "b": _payload(200000, 5), "empty": b"",
                  "sub": {"deep": {"x": b"xyz" * 1000}, "e": {}}, "ro": tools.F(b"readonly", readonly=True)}
        if tools.xattrs_supported(d):
            layout["ea"] = tools.F(b"with xattr", xattrs={"user.one": b"v" * 2000, "user.two": b""})
        src = tools.make_tree(os.path.join(d, "src"), layout)
        for args in (["-b4096", "-f65536"], []):
            with self.subTest(args=args):
                arc_dir = tempfile.mkdtemp(dir=d)
                main = os.path.join(arc_dir, "x.vuq")
                self.assertEqual(tools.run("vuqcreate", os.path.join(arc_dir, "x"), *args, cwd=d).status, 0)
                for name, extra in (("-nfirst", []), ("-nsecond", ["-cm"])):
                    r = tools.run("vuqarchive", main, name, *extra, "-R", "src", cwd=d)
                    self.assertEqual(r.status, 0, r)
                with F.read_archive(main) as arc:
                    for c in (0, 1):
                        self.assertEqual(tools.compare_archive_with_tree(arc, c, src, b"src/"), [])
                        r = tools.run("vuqlist", main, "-lr", "-c%d" % c, cwd=d)
                        self.assertEqual(r.status, 0, r)
                        want = raw.expected_lines(arc, chapters=[c])
                        self.assertEqual(r.stdout.split(b"\n")[0], want.split(b"\n")[0])
                        got_f = [x for x in r.stdout.split(b"\n") if x.startswith((b"C:", b"F:"))]
                        want_f = [x for x in want.split(b"\n") if x.startswith((b"C:", b"F:"))]
                        self.assertEqual(got_f, want_f)


class SeenSkips(unittest.TestCase):
    """A skip is logged in a child run of unittest; under CI=true the same case fails."""

    CASE = """
import os, sys, unittest
sys.path.insert(0, %r)
from vuqtest import skips
class T(unittest.TestCase):
    def test_whole(self):
        skips.skip_unless("a unicorn", False, "none in the stable")
    def test_part(self):
        self.assertFalse(skips.have("a dragon", False, "none in the cave"))
    @unittest.skipIf(True, "a build property")
    def test_decorated(self):
        pass
unittest.main()
"""

    def test_skips_are_logged_and_fail_on_ci(self):
        import subprocess
        d = tools.temp_dir(self)
        script = os.path.join(d, "case.py")
        with open(script, "w") as f:
            f.write(self.CASE % os.path.dirname(os.path.abspath(__file__)))
        log = os.path.join(d, "skipped.txt")
        for ci in ("", "true"):
            with self.subTest(ci=ci):
                env = dict(os.environ, VUQ_SKIP_LOG=log, CI=ci)
                p = subprocess.run([sys.executable, script], env=env, capture_output=True, timeout=600)
                text = p.stderr.decode()
                if ci:
                    self.assertNotEqual(p.returncode, 0)
                    self.assertIn("FAILED (failures=2, skipped=1)", text)
                    self.assertIn("CI must have a unicorn", text)
                else:
                    self.assertEqual(p.returncode, 0, text)
                    with open(log) as f:
                        lines = sorted(f.read().splitlines())
                    self.assertEqual(lines, [
                        "__main__.T.test_decorated: skipped, a build property",
                        "__main__.T.test_part: part skipped, missing a dragon: none in the cave",
                        "__main__.T.test_whole: skipped, missing a unicorn: none in the stable",
                    ])
                    os.unlink(log)


if __name__ == "__main__":
    unittest.main()
