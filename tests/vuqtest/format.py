# format.py -- independent reader of the vuq archive format (main file and data files)
"""Independent reader of vuq archives, built with struct, zlib and hashlib only.

Records (parse_X reads one from a buffer, pack_X writes it; both side by side):
    crc16(data) -> int                      the header check: CRC-16/ARC table walk where
                                            each byte enters as 1 (non-zero) or 0 (zero)
    ArchiveChunk, ChapterChunk, ChunkHeader, BlockRecord, ExtraHeader, FileEntry,
    DataFileHeader                          one class per record; attributes carry the
                                            field names of the format (blockSize, lenOri, ...);
                                            parsed records also have .offset, .raw (bytes as
                                            stored) and .crc_calc (computed header check)
    parse_archive_chunk(buf, off=0)     pack_archive_chunk(rec, crc=None)
    parse_chapter_chunk(buf, off=0)     pack_chapter_chunk(rec, crc=None)
    parse_chunk_header(buf, off=0)      pack_chunk_header(rec)
    parse_block_record(buf, off=0)      pack_block_record(rec, crc=None)
    parse_file_entry(buf, off=0, end=None)  pack_file_entry(rec, crc=None)
    parse_datafile_header(buf, off, mode, end=None)  pack_datafile_header(rec, mode, crc=None)
                                            crc=None computes the check; an int stores it as is
    parse_fea2(payload) -> [(flags, name, value)]   build_fea2(attrs, pad=True) -> bytes
    align4(n), datafile_name(main_name, n)

Whole archive:
    read_archive(path, strict=True, allow=(), verify_data=True) -> Archive
        Walks the main file and its data files "<main>_%04d" beside it, checks every header
        check, size, count and position, rebuilds each file entry's block list, and (with
        verify_data) unpacks every block (length and CRC-32) and checks each file's MD5 and
        each extra data stream's length and CRC-32.
        FormatError (with .offset and .path) is raised for damage that stops reading.
        Inconsistencies are collected as Problem(kind, path, offset, msg) in
        Archive.problems; with strict=True the first one whose kind is not in `allow`
        is raised as FormatError after the walk.  Kinds:
            'crc'    a stored header check differs from the computed one
            'layout' a size, count, position, number or name differs from what it must be
            'dedup'  block sharing or the new-block counters (chapter noOfBlocks and
                     realSizeBlockData, entry lenZip) disagree with the block records; a
                     file abandoned while it was packed leaves such counts behind
            'data'   block bytes missing, not unpacking, wrong length/CRC-32/MD5
            'tail'   unused bytes behind the recorded end of the main file or a data file
    Archive: .path .header (ArchiveChunk) .chapters [Chapter] .datafiles {n: DataFile}
             .problems [Problem] .file_size
             .stray_datafiles [paths of "<main>_%04d" files beside it that no chapter registers]
             .chapter(n) -> Chapter;  .entry(chapter_no, name) -> FileEntry or None
             .file_data(entry) -> bytes  (the file's data joined from its blocks)
             .extra_payload(entry, i) -> bytes  (extra data stream i of the entry)
             .block_data(block) -> bytes  (unpacked bytes of one block record)
             the three raise FormatError for missing or damaged bytes; .close(), or use
             the Archive as a context manager (it keeps its files open for these reads)
    Chapter: .chunk (ChapterChunk; its fields are also readable on the chapter itself)
             .sections {'B','H','F','D': ChunkHeader} .blocks [BlockRecord]
             .files [FileEntry] .dfheaders [DataFileHeader] (main-file form) .offset .end
    FileEntry (read): .name (stored bytes) .extras [ExtraHeader] .blocks [BlockRecord]
             .data_blocks .extra_blocks .is_dir .size_stored ; ExtraHeader: .direct (bytes) .blocks
    BlockRecord (read): .chapterNo .index (in its "VUQH" section) .is_new (first record
             naming its bytes) .key() -> (dataFileNo, fileStartData)
    DataFile: .number .path .head (ChunkHeader) .header (DataFileHeader, data-file form) .size

Command line (from tests/):  python3 -m vuqtest.format [--lenient] [--no-data] ARCHIVE
"""

import hashlib
import os
import struct
import sys
import zlib

# ---- vocabulary ----------------------------------------------------------------------

MAGIC_ARCHIVE = b"VUQA"
MAGIC_CHAPTER = b"VUQC"
MAGIC_BLOCKDATA = b"VUQB"
MAGIC_BLOCKHEADER = b"VUQH"
MAGIC_FILEENTRY = b"VUQF"
MAGIC_DATAFILE = b"VUQD"
SECTION_MAGICS = {"B": MAGIC_BLOCKDATA, "H": MAGIC_BLOCKHEADER, "F": MAGIC_FILEENTRY, "D": MAGIC_DATAFILE}

CHUNK_VERSION = 6
ARCHIVE_CHUNK_SIZE = 158
CHAPTER_CHUNK_SIZE = 278
CHUNK_HEADER_SIZE = 16
BLOCK_RECORD_SIZE = 26
FILE_ENTRY_FIXED_SIZE = 68
EXTRA_HEADER_SIZE = 18
DFHEADER_FIXED_SIZE = 26
FIRST_CHAPTER_POS = 160
VERSION_TEXT = b"V0.6.3"

BLOCKINFO_FIRST = 0x01
BLOCKINFO_LAST = 0x02
BLOCKINFO_EXTRA = 0x04
BLOCKINFO_STORED = 0x08  # bytes already stored elsewhere: nothing written for this block

BLOCKTYPE_DATA = 0
EXTRATYPE_OS2EA = 0x0009
EXTRATYPE_NTSD = 0x4453
EXTRATYPE_UNIX = 0x5855
EXTRATYPE_OS2ACL = 0x4C41
EXTRATYPE_WIN83 = 0x3338
EXTRA_BLOCKTYPE = {EXTRATYPE_OS2EA: 1, EXTRATYPE_NTSD: 2, EXTRATYPE_UNIX: 3, EXTRATYPE_OS2ACL: 4}

FEFLAG_EXTRADATA = 0x01
FEFLAG_RAWNAME = 0x02
FEFLAG_UNCHANGED = 0x04

ATTR_READONLY = 0x01
ATTR_DIRECTORY = 0x10

HOST_UNIX, HOST_OS2, HOST_WIN32 = 0x0300, 0x0600, 0x0B00

DFMODE_DATAFILE = 0  # record at the head of a data file: carries the main file's name
DFMODE_MAIN = 1      # record in a chapter's "VUQD" section: carries the data file's own name

MAX_STORED_NAME = 1023  # the readers take a name through a 1024-byte text buffer


def align4(n):
    """The next multiple of 4 at or above n."""
    return (n + 3) & ~3


def datafile_name(main_name, n):
    """Name of data file n (n >= 1) of the main file `main_name` (bytes or str)."""
    if isinstance(main_name, bytes):
        return main_name + b"_%04d" % n
    return "%s_%04d" % (main_name, n)


# ---- header check ----------------------------------------------------------------------

def _make_crc16_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        table.append(c)
    return table


CRC16_TABLE = _make_crc16_table()


def crc16(data, start=0):
    """Header check of `data`: CRC-16/ARC walk in which only zero/non-zero of a byte counts."""
    crc = start
    t = CRC16_TABLE
    for b in data:
        crc = (crc >> 8) ^ t[(crc ^ (1 if b else 0)) & 0xFF]
    return crc & 0xFFFF


# ---- errors ----------------------------------------------------------------------------

class FormatError(Exception):
    """Damage that stops reading. .offset is the file position concerned (or None)."""

    def __init__(self, msg, offset=None, path=None):
        self.msg = msg
        self.offset = offset
        self.path = path
        where = ""
        if path is not None:
            where += "%s: " % path
        if offset is not None:
            where += "offset 0x%X: " % offset
        super().__init__(where + msg)


class Problem:
    """One inconsistency found while reading (see the kinds in the module text)."""

    def __init__(self, kind, path, offset, msg):
        self.kind, self.path, self.offset, self.msg = kind, path, offset, msg

    def __str__(self):
        off = "" if self.offset is None else " offset 0x%X:" % self.offset
        return "[%s] %s:%s %s" % (self.kind, self.path, off, self.msg)

    __repr__ = __str__


# ---- fixed records ---------------------------------------------------------------------

class Record:
    """A fixed-layout record; FIELDS lists (name, struct code) in stored order."""

    FIELDS = ()
    CRC_FIELD = None  # name of the header check field

    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        if cls.FIELDS:
            cls.STRUCT = struct.Struct("<" + "".join(f for _, f in cls.FIELDS))
            offs, pos = {}, 0
            for name, code in cls.FIELDS:
                offs[name] = (pos, code)
                pos += struct.calcsize("<" + code)
            cls.OFFSETS = offs
            cls.SIZE = pos

    def __init__(self, **kw):
        for name, code in self.FIELDS:
            setattr(self, name, b"" if code.endswith("s") else 0)
        self.offset = None
        self.raw = None
        self.crc_calc = None
        for k, v in kw.items():
            setattr(self, k, v)

    def values(self):
        out = []
        for name, code in self.FIELDS:
            v = getattr(self, name)
            if code.endswith("s") and isinstance(v, str):
                v = v.encode("utf-8", "surrogateescape")
            out.append(v)
        return out

    def fields(self):
        return {name: getattr(self, name) for name, _ in self.FIELDS}

    def crc_ok(self):
        return self.crc_calc is None or self.crc_calc == getattr(self, self.CRC_FIELD)

    @classmethod
    def field_offset(cls, name):
        """(offset within the record, struct code) of a fixed field."""
        return cls.OFFSETS[name]

    def __repr__(self):
        parts = ", ".join("%s=%r" % (n, getattr(self, n)) for n, _ in self.FIELDS)
        return "%s(%s)" % (type(self).__name__, parts)


TEXT_FIELDS = ("vuqver", "comment", "name", "codepage")  # zero-padded texts; md5 and magic are bytes


def _cut(text):
    """A text field as the C readers see it: up to its first zero byte."""
    i = text.find(b"\0")
    return text if i < 0 else text[:i]


def _unpack_fixed(cls, buf, off, what):
    end = off + cls.SIZE
    if off < 0 or end > len(buf):
        raise FormatError("%s needs %d bytes, only %d there" % (what, cls.SIZE, max(0, len(buf) - off)), off)
    rec = cls()
    for (name, code), v in zip(cls.FIELDS, cls.STRUCT.unpack_from(buf, off)):
        setattr(rec, name, _cut(v) if name in TEXT_FIELDS else v)
    rec.offset = off
    rec.raw = bytes(buf[off:end])
    return rec


def _pack_fixed(rec, crc, crc_pos, crc_from):
    """Serialise `rec`; the check at crc_pos is computed over bytes crc_from.. unless given."""
    vals = rec.values()
    names = [n for n, _ in rec.FIELDS]
    if rec.CRC_FIELD is not None:
        vals[names.index(rec.CRC_FIELD)] = 0
    b = bytearray(rec.STRUCT.pack(*vals))
    if rec.CRC_FIELD is not None:
        value = crc16(b[crc_from:]) if crc is None else crc
        struct.pack_into("<H", b, crc_pos, value)
        setattr(rec, rec.CRC_FIELD, value)
    return bytes(b)


class ArchiveChunk(Record):
    """The archive header, 158 bytes at offset 0 of the main file."""
    FIELDS = (("magic", "4s"), ("verChunk", "H"), ("lenChunk", "H"), ("hea16CRC", "H"),
              ("blockSize", "H"), ("compression", "H"), ("noOfChapters", "H"),
              ("archiveSize", "Q"), ("archiveSizeReal", "Q"), ("firstChapter", "I"),
              ("lastChapter", "I"), ("dataFilesCount", "H"), ("dataFilesSize", "I"),
              ("timestamp", "I"), ("vuqver", "24s"), ("comment", "80s"), ("identCRC", "I"))
    CRC_FIELD = "hea16CRC"


class ChapterChunk(Record):
    """The chapter chunk, 278 bytes."""
    FIELDS = (("magic", "4s"), ("verChunk", "H"), ("lenChunk", "H"), ("hea16CRC", "H"),
              ("chapterSize", "Q"), ("vuqver", "24s"), ("hostSystem", "H"),
              ("reserved1", "H"), ("reserved2", "H"), ("chapterNo", "H"), ("name", "32s"),
              ("creationTime", "I"), ("codepage", "40s"), ("comment", "80s"),
              ("sizeBlockDataChunk", "Q"), ("realSizeBlockData", "Q"),
              ("fileStartBlockData", "I"), ("noOfBlocks", "I"), ("sizeBlockHeader", "I"),
              ("fileStartBlockHeader", "I"), ("noOfBlockHeader", "I"),
              ("sizeFileEntries", "I"), ("fileStartFileEntries", "I"), ("noOfFiles", "I"),
              ("noOfUnchangedFiles", "I"), ("lenOriAllFiles", "Q"), ("currDataFileNo", "H"),
              ("noOfDataFiles", "H"), ("sizeDataFiles", "I"), ("fileStartDataFiles", "I"))
    CRC_FIELD = "hea16CRC"


class ChunkHeader(Record):
    """The 16-byte header before each section and at the head of each data file."""
    FIELDS = (("magic", "4s"), ("size", "I"), ("count", "I"), ("reserved1", "H"), ("reserved2", "H"))


class BlockRecord(Record):
    """One block record of a "VUQH" section, 26 bytes."""
    FIELDS = (("hea16CRC", "H"), ("blockNo", "I"), ("fileNo", "I"), ("dataFileNo", "H"),
              ("crc32", "I"), ("lenOri", "H"), ("lenZip", "H"), ("fileStartData", "I"),
              ("blockInfo", "B"), ("blockType", "B"))
    CRC_FIELD = "hea16CRC"

    def key(self):
        """Where the block's compressed bytes lie: (data file number, position)."""
        return (self.dataFileNo, self.fileStartData)


class ExtraHeader(Record):
    """One extra data header inside a file entry record, 18 bytes plus direct data."""
    FIELDS = (("type", "H"), ("length", "H"), ("lenOri", "I"), ("lenZip", "I"),
              ("crc32", "I"), ("noOfBlocks", "H"))

    def __init__(self, **kw):
        self.direct = b""
        self.blocks = []
        super().__init__(**kw)


class FileEntry(Record):
    """Fixed part (68 bytes) of a file entry record; the name and extra headers follow."""
    FIELDS = (("hea16CRC", "H"), ("fileNo", "I"), ("chapterNo", "H"), ("lenOri", "Q"),
              ("lenZip", "Q"), ("md5", "16s"), ("ctime", "I"), ("mtime", "I"), ("atime", "I"),
              ("attributes", "I"), ("noOfBlocks", "I"), ("reserved", "B"), ("flags", "B"),
              ("noOfExtraHeaders", "H"), ("lenExtra", "H"), ("lenUTF8", "H"))
    CRC_FIELD = "hea16CRC"

    def __init__(self, **kw):
        self.name = b""
        self.extras = []
        self.blocks = []
        super().__init__(**kw)

    @property
    def is_dir(self):
        return bool(self.attributes & ATTR_DIRECTORY)

    @property
    def data_blocks(self):
        return [b for b in self.blocks if not b.blockInfo & BLOCKINFO_EXTRA]

    @property
    def extra_blocks(self):
        return [b for b in self.blocks if b.blockInfo & BLOCKINFO_EXTRA]


class DataFileHeader(Record):
    """Data file header record: 26 fixed bytes and a name (main-file or data-file form)."""
    FIELDS = (("hea16CRC", "H"), ("datFil_No", "H"), ("firstChap", "H"), ("lastChap", "H"),
              ("curDataSize", "I"), ("maxDataSize", "I"), ("identCRC", "I"),
              ("reserved1", "H"), ("reserved2", "H"), ("lenName", "H"))
    CRC_FIELD = "hea16CRC"

    def __init__(self, **kw):
        self.name = b""
        super().__init__(**kw)


def parse_archive_chunk(buf, off=0):
    """Archive chunk at `off`; raises FormatError when it is short. Magic/version not judged."""
    rec = _unpack_fixed(ArchiveChunk, buf, off, "archive chunk")
    rec.crc_calc = crc16(rec.raw[10:])
    return rec


def pack_archive_chunk(rec, crc=None):
    """158 bytes of the archive chunk; crc=None computes the check over bytes 10..157."""
    return _pack_fixed(rec, crc, 8, 10)


def parse_chapter_chunk(buf, off=0):
    """Chapter chunk at `off`; raises FormatError when it is short."""
    rec = _unpack_fixed(ChapterChunk, buf, off, "chapter chunk")
    rec.crc_calc = crc16(rec.raw[10:])
    return rec


def pack_chapter_chunk(rec, crc=None):
    """278 bytes of the chapter chunk; crc=None computes the check over bytes 10..277."""
    return _pack_fixed(rec, crc, 8, 10)


def parse_chunk_header(buf, off=0):
    """16-byte chunk header at `off` (it carries no header check)."""
    return _unpack_fixed(ChunkHeader, buf, off, "chunk header")


def pack_chunk_header(rec):
    """16 bytes of a chunk header."""
    return _pack_fixed(rec, None, 0, 0)


def parse_block_record(buf, off=0):
    """26-byte block record at `off`."""
    rec = _unpack_fixed(BlockRecord, buf, off, "block record")
    rec.crc_calc = crc16(rec.raw[2:])
    return rec


def pack_block_record(rec, crc=None):
    """26 bytes of a block record; crc=None computes the check over bytes 2..25."""
    return _pack_fixed(rec, crc, 0, 2)


def parse_file_entry(buf, off=0, end=None, base=0):
    """File entry record at `off`, not reaching past `end` (default: end of buf).

    Raises FormatError when a length field points past `end` or an extra header is
    malformed; `base` is added to the offsets it names (the file position of buf[0]).
    The record's length is .size_stored; the check covers off+2 .. its end.
    """
    end = len(buf) if end is None else min(end, len(buf))
    if off + FILE_ENTRY_FIXED_SIZE > end:
        raise FormatError("file entry record needs %d bytes, only %d left in its section"
                          % (FILE_ENTRY_FIXED_SIZE, max(0, end - off)), base + off)
    rec = _unpack_fixed(FileEntry, buf, off, "file entry record")
    pos = off + FILE_ENTRY_FIXED_SIZE
    if pos + rec.lenUTF8 > end:
        raise FormatError("file entry %d: name length %d runs past the end of its section (0x%X)"
                          % (rec.fileNo, rec.lenUTF8, base + end), base + off + 66)
    rec.name = bytes(buf[pos:pos + rec.lenUTF8])
    pos += rec.lenUTF8
    if rec.noOfExtraHeaders:
        xend = pos + rec.lenExtra
        if xend > end:
            raise FormatError("file entry %d: extra data length %d runs past the end of its section (0x%X)"
                              % (rec.fileNo, rec.lenExtra, base + end), base + off + 64)
        for i in range(rec.noOfExtraHeaders):
            if pos + EXTRA_HEADER_SIZE > xend:
                raise FormatError("file entry %d: extra header %d of %d does not fit in lenExtra %d"
                                  % (rec.fileNo, i, rec.noOfExtraHeaders, rec.lenExtra), base + pos)
            x = _unpack_fixed(ExtraHeader, buf, pos, "extra header")
            if x.length < EXTRA_HEADER_SIZE:
                raise FormatError("file entry %d: extra header %d has length %d, below %d"
                                  % (rec.fileNo, i, x.length, EXTRA_HEADER_SIZE), base + pos + 2)
            if pos + x.length > xend:
                raise FormatError("file entry %d: direct data of extra header %d runs past lenExtra %d"
                                  % (rec.fileNo, i, rec.lenExtra), base + pos + 2)
            x.direct = bytes(buf[pos + EXTRA_HEADER_SIZE:pos + x.length])
            rec.extras.append(x)
            pos += x.length
        rec.extra_slack = xend - pos  # lenExtra bytes not taken by the headers
        pos = xend
    else:
        rec.extra_slack = 0
    rec.size_stored = pos - off
    rec.raw = bytes(buf[off:pos])
    rec.crc_calc = crc16(rec.raw[2:])
    return rec


def pack_file_entry(rec, crc=None):
    """A file entry record: the fixed fields as they are set in `rec`, then rec.name and
    rec.extras (each 18 bytes and its .direct bytes). Lengths and counts are NOT derived:
    set lenUTF8, lenExtra, noOfExtraHeaders yourself (writer.py does)."""
    vals = rec.values()
    vals[0] = 0
    b = bytearray(FileEntry.STRUCT.pack(*vals))
    b += rec.name
    for x in rec.extras:
        b += ExtraHeader.STRUCT.pack(*x.values()) + x.direct
    value = crc16(b[2:]) if crc is None else crc
    struct.pack_into("<H", b, 0, value)
    rec.hea16CRC = value
    return bytes(b)


def parse_datafile_header(buf, off, mode, end=None):
    """Data file header record at `off`; mode DFMODE_MAIN or DFMODE_DATAFILE only names
    what .name holds (own name / main file's name); the layout is the same."""
    end = len(buf) if end is None else min(end, len(buf))
    if off + DFHEADER_FIXED_SIZE > end:
        raise FormatError("data file header record needs %d bytes, only %d left"
                          % (DFHEADER_FIXED_SIZE, max(0, end - off)), off)
    rec = _unpack_fixed(DataFileHeader, buf, off, "data file header record")
    if off + DFHEADER_FIXED_SIZE + rec.lenName > end:
        raise FormatError("data file header %d: name length %d runs past the end (0x%X)"
                          % (rec.datFil_No, rec.lenName, end), off + 24)
    rec.name = bytes(buf[off + DFHEADER_FIXED_SIZE:off + DFHEADER_FIXED_SIZE + rec.lenName])
    rec.mode = mode
    rec.raw = bytes(buf[off:off + DFHEADER_FIXED_SIZE + rec.lenName])
    rec.crc_calc = crc16(rec.raw[2:])
    return rec


def pack_datafile_header(rec, mode=DFMODE_MAIN, crc=None):
    """A data file header record with rec.name behind the fixed part (lenName as set)."""
    vals = rec.values()
    vals[0] = 0
    b = bytearray(DataFileHeader.STRUCT.pack(*vals)) + rec.name
    value = crc16(b[2:]) if crc is None else crc
    struct.pack_into("<H", b, 0, value)
    rec.hea16CRC = value
    return bytes(b)


# ---- extended attribute payload (type 0x0009) ------------------------------------------

def build_fea2(attrs, pad=True):
    """FEA2 list of attrs [(name bytes, value bytes)] or [(flags, name, value)]:
    cbList (u32, counting itself), then per attribute oNextEntryOffset (u32), fEA (u8),
    cbName (u8), cbValue (u16), name, NUL, value; with pad every record but the last is
    padded to a multiple of 4 (its offset then is the padded length)."""
    recs = []
    for a in attrs:
        flags, name, value = (0,) + tuple(a) if len(a) == 2 else tuple(a)
        if isinstance(name, str):
            name = name.encode("utf-8", "surrogateescape")
        body = struct.pack("<BBH", flags, len(name), len(value)) + name + b"\0" + value
        recs.append(body)
    out = b""
    for i, body in enumerate(recs):
        last = i == len(recs) - 1
        n = 4 + len(body)
        if pad and not last:
            n = align4(n)
        nxt = 0 if last else n
        out += (struct.pack("<I", nxt) + body).ljust(n, b"\0")
    return struct.pack("<I", 4 + len(out)) + out


def parse_fea2(payload):
    """[(flags, name, value)] of an FEA2 list, following oNextEntryOffset, never past cbList.
    Raises FormatError on an inconsistent list (offsets relative to the payload)."""
    if len(payload) < 4:
        raise FormatError("FEA2 list shorter than its 4-byte length", 0)
    (cb,) = struct.unpack_from("<I", payload, 0)
    if cb > len(payload) or cb < 4:
        raise FormatError("FEA2 cbList %d does not match the payload of %d bytes" % (cb, len(payload)), 0)
    out = []
    pos = 4
    while pos < cb:
        if pos + 8 > cb:
            raise FormatError("FEA2 record header runs past cbList", pos)
        nxt, flags, cbname, cbvalue = struct.unpack_from("<IBBH", payload, pos)
        name_end = pos + 8 + cbname
        if name_end + 1 + cbvalue > cb:
            raise FormatError("FEA2 record name/value runs past cbList", pos)
        if payload[name_end] != 0:
            raise FormatError("FEA2 record name is not followed by NUL", name_end)
        out.append((flags, bytes(payload[pos + 8:name_end]), bytes(payload[name_end + 1:name_end + 1 + cbvalue])))
        if nxt == 0:
            break
        if nxt < 8 + cbname + 1 + cbvalue:
            raise FormatError("FEA2 oNextEntryOffset %d overlaps its own record" % nxt, pos)
        pos += nxt
    return out


# ---- reading a whole archive -----------------------------------------------------------

class _Source:
    """Random access to one file of the archive."""

    def __init__(self, path):
        self.path = path
        self.f = open(path, "rb")
        self.size = os.fstat(self.f.fileno()).st_size

    def read(self, off, n):
        self.f.seek(off)
        return self.f.read(n)

    def close(self):
        self.f.close()

    def __del__(self):
        f = getattr(self, "f", None)
        if f is not None:
            f.close()


class Chapter:
    """A chapter as read: its chunk, sections, blocks, file entries, data file headers."""

    def __init__(self, chunk):
        self.chunk = chunk
        self.offset = chunk.offset
        self.end = chunk.offset + CHAPTER_CHUNK_SIZE + chunk.chapterSize
        self.sections = {}
        self.blocks = []
        self.files = []
        self.dfheaders = []

    def __getattr__(self, name):
        if name in ChapterChunk.OFFSETS:
            return getattr(self.chunk, name)
        raise AttributeError(name)

    def entry(self, name):
        if isinstance(name, str):
            name = name.encode("utf-8", "surrogateescape")
        for e in self.files:
            if e.name == name:
                return e
        return None


class DataFile:
    """One data file (number >= 1) as found beside the main file."""

    def __init__(self, number, path):
        self.number = number
        self.path = path
        self.head = None
        self.header = None
        self.size = None
        self.registered_by = None  # chapter number whose "VUQD" section names it


class Archive:
    """Result of read_archive (see the module text)."""

    def __init__(self, path):
        self.path = path
        self.header = None
        self.chapters = []
        self.datafiles = {}
        self.problems = []
        self.file_size = 0
        self._sources = {}
        self._ok_blocks = {}

    def chapter(self, n):
        return self.chapters[n]

    def entry(self, chapter_no, name):
        return self.chapters[chapter_no].entry(name)

    def _source(self, df):
        if df in self._sources:
            return self._sources[df]
        if df == 0:
            path = self.path
        elif df in self.datafiles:
            path = self.datafiles[df].path
        else:
            raise FormatError("block names data file %d, which the archive does not register" % df,
                              path=self.path)
        try:
            src = _Source(path)
        except OSError as e:
            raise FormatError("data file %d cannot be opened: %s" % (df, e), path=path)
        self._sources[df] = src
        return src

    def block_data(self, blk, limit=None):
        """The unpacked bytes of one block record; FormatError when they are missing or bad."""
        src = self._source(blk.dataFileNo)
        if blk.fileStartData + blk.lenZip > src.size:
            raise FormatError("block F%d/B%d: %d compressed bytes at 0x%X run past the end of data file %d (%d bytes)"
                              % (blk.fileNo, blk.blockNo, blk.lenZip, blk.fileStartData, blk.dataFileNo, src.size),
                              blk.fileStartData, src.path)
        zipped = src.read(blk.fileStartData, blk.lenZip)
        d = zlib.decompressobj()
        try:
            out = d.decompress(zipped, blk.lenOri + 1)
        except zlib.error as e:
            raise FormatError("block F%d/B%d: compressed bytes do not unpack: %s" % (blk.fileNo, blk.blockNo, e),
                              blk.fileStartData, src.path)
        if not d.eof:
            raise FormatError("block F%d/B%d: compressed stream is incomplete or unpacks to more than lenOri %d"
                              % (blk.fileNo, blk.blockNo, blk.lenOri), blk.fileStartData, src.path)
        if d.unused_data:
            raise FormatError("block F%d/B%d: %d bytes behind the end of the compressed stream within lenZip"
                              % (blk.fileNo, blk.blockNo, len(d.unused_data)), blk.fileStartData, src.path)
        if len(out) != blk.lenOri:
            raise FormatError("block F%d/B%d: unpacks to %d bytes, record says %d"
                              % (blk.fileNo, blk.blockNo, len(out), blk.lenOri), blk.fileStartData, src.path)
        c = zlib.crc32(out)
        if c != blk.crc32:
            raise FormatError("block F%d/B%d: CRC-32 of unpacked bytes is 0x%08X, record says 0x%08X"
                              % (blk.fileNo, blk.blockNo, c, blk.crc32), blk.fileStartData, src.path)
        return out

    def iter_file_data(self, entry):
        for blk in entry.data_blocks:
            yield self.block_data(blk)

    def file_data(self, entry):
        """The file's data: its data blocks unpacked and joined in order."""
        return b"".join(self.iter_file_data(entry))

    def extra_payload(self, entry, i):
        """Extra data stream i of the entry: its direct data or its blocks joined."""
        x = entry.extras[i]
        if x.length > EXTRA_HEADER_SIZE:
            return x.direct
        return b"".join(self.block_data(b) for b in x.blocks)

    def close(self):
        for s in self._sources.values():
            s.close()
        self._sources = {}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class _Reader:
    def __init__(self, path, strict, allow, verify_data):
        self.arc = Archive(path)
        self.path = path
        self.strict = strict
        self.allow = set(allow)
        self.verify_data = verify_data

    def problem(self, kind, offset, msg, path=None):
        self.arc.problems.append(Problem(kind, path or self.path, offset, msg))

    def check(self, cond, kind, offset, msg, path=None):
        if not cond:
            self.problem(kind, offset, msg, path)

    # -- main file --
    def run(self):
        arc = self.arc
        try:
            main = _Source(self.path)
        except OSError as e:
            raise FormatError("cannot open: %s" % e, path=self.path)
        arc._sources[0] = main
        arc.file_size = main.size
        try:
            self.read_header(main)
            self.walk_chapters(main)
            self.read_datafiles()
            self.rebuild_and_check()
            if self.verify_data:
                self.check_data()
        except FormatError as e:
            arc.close()
            if e.path is None:
                raise FormatError(e.msg, e.offset, self.path) from None
            raise
        if self.strict:
            for p in arc.problems:
                if p.kind not in self.allow:
                    arc.close()
                    raise FormatError("[%s] %s" % (p.kind, p.msg), p.offset, p.path)
        return arc

    def read_header(self, main):
        buf = main.read(0, ARCHIVE_CHUNK_SIZE)
        if len(buf) < ARCHIVE_CHUNK_SIZE:
            raise FormatError("file has %d bytes, the archive chunk needs 158" % len(buf), 0)
        h = parse_archive_chunk(buf)
        if h.magic != MAGIC_ARCHIVE:
            raise FormatError("archive chunk magic is %r, not %r" % (h.magic, MAGIC_ARCHIVE), 0)
        if h.verChunk != CHUNK_VERSION:
            raise FormatError("archive chunk version %d, not %d" % (h.verChunk, CHUNK_VERSION), 4)
        self.check(h.crc_ok(), "crc", 8, "archive chunk check 0x%04X, computed 0x%04X" % (h.hea16CRC, h.crc_calc))
        self.check(h.lenChunk == ARCHIVE_CHUNK_SIZE - 8, "layout", 6, "archive chunk lenChunk %d, not 150" % h.lenChunk)
        self.check(h.blockSize >= 512, "layout", 10, "block size %d below 512" % h.blockSize)
        self.check(h.compression & 0xFF <= 9 and h.compression >> 8 == 0, "layout", 12,
                   "compression 0x%04X is not a zlib level 0..9" % h.compression)
        self.check(h.archiveSizeReal == 0, "layout", 24, "archiveSizeReal %d, not 0" % h.archiveSizeReal)
        self.arc.header = h

    def walk_chapters(self, main):
        h = self.arc.header
        if h.noOfChapters == 0:
            self.check(h.firstChapter == 0, "layout", 32, "no chapter, but firstChapter is 0x%X" % h.firstChapter)
            end = ARCHIVE_CHUNK_SIZE
        else:
            self.check(h.firstChapter == FIRST_CHAPTER_POS, "layout", 32,
                       "firstChapter 0x%X, not 0x%X" % (h.firstChapter, FIRST_CHAPTER_POS))
            pos = h.firstChapter
            end = pos
            for i in range(h.noOfChapters):
                if pos % 4:
                    raise FormatError("chapter %d position 0x%X is not a multiple of 4" % (i, pos), pos)
                if pos < ARCHIVE_CHUNK_SIZE or pos + CHAPTER_CHUNK_SIZE > main.size:
                    raise FormatError("chapter %d of %d: chunk at 0x%X lies outside the file (%d bytes)"
                                      % (i, h.noOfChapters, pos, main.size), pos)
                ch = self.read_chapter(main, i, pos)
                self.arc.chapters.append(ch)
                end = ch.end
                pos = align4(ch.end)
            last = self.arc.chapters[-1]
            self.check(h.lastChapter == last.offset, "layout", 36,
                       "lastChapter 0x%X, the last chapter lies at 0x%X" % (h.lastChapter, last.offset))
        self.check(h.archiveSize == end - ARCHIVE_CHUNK_SIZE, "layout", 16,
                   "archiveSize %d, the chapters end at %d (-158 = %d)" % (h.archiveSize, end, end - ARCHIVE_CHUNK_SIZE))
        if main.size > end:
            self.problem("tail", end, "%d unused bytes behind the end of the last chapter" % (main.size - end))

    def read_chapter(self, main, i, pos):
        buf = main.read(pos, CHAPTER_CHUNK_SIZE)
        c = parse_chapter_chunk(buf)
        c.offset = pos
        if c.magic != MAGIC_CHAPTER:
            raise FormatError("chapter %d: magic %r, not %r" % (i, c.magic, MAGIC_CHAPTER), pos)
        if c.verChunk != CHUNK_VERSION:
            raise FormatError("chapter %d: chunk version %d, not %d" % (i, c.verChunk, CHUNK_VERSION), pos + 4)
        ch = Chapter(c)
        if ch.end > main.size:
            raise FormatError("chapter %d: chapterSize %d makes it end at 0x%X, past the end of the file (0x%X)"
                              % (i, c.chapterSize, ch.end, main.size), pos + 10)
        self.check(c.crc_ok(), "crc", pos + 8, "chapter %d check 0x%04X, computed 0x%04X" % (i, c.hea16CRC, c.crc_calc))
        self.check(c.lenChunk == CHAPTER_CHUNK_SIZE - 8, "layout", pos + 6, "chapter %d lenChunk %d, not 270" % (i, c.lenChunk))
        self.check(c.chapterNo == i, "layout", pos + 48, "chapter at index %d has chapterNo %d" % (i, c.chapterNo))
        self.check(c.reserved1 == 0 and c.reserved2 == 0, "layout", pos + 44, "chapter %d reserved words not 0" % i)

        # the four sections, in order, each aligned, inside the chapter, back to back
        starts = [("B", c.fileStartBlockData, c.sizeBlockDataChunk),
                  ("H", c.fileStartBlockHeader, c.sizeBlockHeader),
                  ("F", c.fileStartFileEntries, c.sizeFileEntries),
                  ("D", c.fileStartDataFiles, c.sizeDataFiles)]
        low = pos + CHAPTER_CHUNK_SIZE
        for k, (letter, spos, ssize) in enumerate(starts):
            if spos % 4:
                raise FormatError("chapter %d: section %s at 0x%X is not a multiple of 4" % (i, letter, spos), spos)
            if spos < low or spos + CHUNK_HEADER_SIZE > ch.end:
                raise FormatError("chapter %d: section %s at 0x%X lies outside the chapter (0x%X..0x%X) or before the previous section"
                                  % (i, letter, spos, pos, ch.end), spos)
            sh = parse_chunk_header(main.read(spos, CHUNK_HEADER_SIZE))
            sh.offset = spos
            if sh.magic != SECTION_MAGICS[letter]:
                raise FormatError("chapter %d: section %s has magic %r, not %r" % (i, letter, sh.magic, SECTION_MAGICS[letter]), spos)
            ch.sections[letter] = sh
            nxt = starts[k + 1][1] if k < 3 else ch.end
            self.check(sh.size == ssize, "layout", spos + 4,
                       "chapter %d: section %s chunk size %d, chapter says %d" % (i, letter, sh.size, ssize))
            self.check(spos + CHUNK_HEADER_SIZE + sh.size == nxt, "layout", spos + 4,
                       "chapter %d: section %s size %d does not reach the next chunk at 0x%X" % (i, letter, sh.size, nxt))
            self.check(sh.reserved1 == 0 and sh.reserved2 == 0, "layout", spos + 12,
                       "chapter %d: section %s reserved words not 0" % (i, letter))
            low = spos + CHUNK_HEADER_SIZE
        self.check(ch.sections["B"].count == c.noOfBlocks, "layout", c.fileStartBlockData + 8,
                   "chapter %d: VUQB count %d, chapter noOfBlocks %d" % (i, ch.sections["B"].count, c.noOfBlocks))
        self.check(ch.sections["H"].count == c.noOfBlockHeader, "layout", c.fileStartBlockHeader + 8,
                   "chapter %d: VUQH count %d, chapter noOfBlockHeader %d" % (i, ch.sections["H"].count, c.noOfBlockHeader))
        for letter in "FD":
            self.check(ch.sections[letter].count == 0, "layout", ch.sections[letter].offset + 8,
                       "chapter %d: VUQ%s count %d, not 0" % (i, letter, ch.sections[letter].count))

        self.read_blocks(main, ch)
        self.read_file_entries(main, ch)
        self.read_dfheaders(main, ch)
        return ch

    def _section_bytes(self, main, ch, letter, need):
        """Bytes of a section's records: `need` bytes (or to the chapter end when None)."""
        sh = ch.sections[letter]
        start = sh.offset + CHUNK_HEADER_SIZE
        if need is None:
            need = ch.end - start
        if start + need > main.size:
            raise FormatError("chapter %d: section %s needs %d bytes, the file ends at 0x%X"
                              % (ch.chapterNo, letter, need, main.size), start)
        if start + need > start + sh.size:
            self.problem("layout", start, "chapter %d: records of section %s (%d bytes) run past its size %d"
                         % (ch.chapterNo, letter, need, sh.size))
        return start, main.read(start, need)

    def read_blocks(self, main, ch):
        n = ch.chunk.noOfBlockHeader
        if n * BLOCK_RECORD_SIZE > main.size:
            raise FormatError("chapter %d: %d block records cannot fit in the file" % (ch.chapterNo, n),
                              ch.chunk.offset + 238)
        start, buf = self._section_bytes(main, ch, "H", n * BLOCK_RECORD_SIZE)
        for k in range(n):
            b = parse_block_record(buf, k * BLOCK_RECORD_SIZE)
            b.offset = start + k * BLOCK_RECORD_SIZE
            b.chapterNo = ch.chapterNo
            b.index = k
            ch.blocks.append(b)
            self.check(b.crc_ok(), "crc", b.offset, "chapter %d block record %d (F%d/B%d) check 0x%04X, computed 0x%04X"
                       % (ch.chapterNo, k, b.fileNo, b.blockNo, b.hea16CRC, b.crc_calc))

    def read_file_entries(self, main, ch):
        n = ch.chunk.noOfFiles
        if n * FILE_ENTRY_FIXED_SIZE > main.size:
            raise FormatError("chapter %d: %d file entries cannot fit in the file" % (ch.chapterNo, n),
                              ch.chunk.offset + 250)
        sh = ch.sections["F"]
        start = sh.offset + CHUNK_HEADER_SIZE
        limit = ch.sections["D"].offset  # entries may not run into the next chunk header
        buf = main.read(start, limit - start)
        pos = 0
        names = {}
        for k in range(n):
            try:
                e = parse_file_entry(buf, pos, len(buf), base=start)
            except FormatError as err:
                raise FormatError("chapter %d, file entry %d of %d: %s" % (ch.chapterNo, k, n, err.msg), err.offset)
            e.offset = start + pos
            ch.files.append(e)
            where = "chapter %d file entry %d" % (ch.chapterNo, k)
            self.check(e.crc_ok(), "crc", e.offset, "%s check 0x%04X, computed 0x%04X" % (where, e.hea16CRC, e.crc_calc))
            self.check(e.fileNo == k, "layout", e.offset + 2, "%s has fileNo %d" % (where, e.fileNo))
            self.check(e.chapterNo == ch.chapterNo, "layout", e.offset + 6, "%s has chapterNo %d" % (where, e.chapterNo))
            self.check(e.reserved == 0xFF, "layout", e.offset + 60, "%s reserved byte 0x%02X, not 0xFF" % (where, e.reserved))
            self.check(e.flags & ~0x07 == 0, "layout", e.offset + 61, "%s unknown flags 0x%02X" % (where, e.flags))
            self.check(bool(e.extras) == bool(e.flags & FEFLAG_EXTRADATA), "layout", e.offset + 61,
                       "%s: %d extra headers but flags 0x%02X" % (where, len(e.extras), e.flags))
            self.check(e.extra_slack == 0, "layout", e.offset + 64,
                       "%s: lenExtra %d, the extra headers take %d" % (where, e.lenExtra, e.lenExtra - e.extra_slack))
            self.check(e.noOfExtraHeaders or e.lenExtra == 0, "layout", e.offset + 64,
                       "%s: no extra header but lenExtra %d" % (where, e.lenExtra))
            self.check(e.lenUTF8 <= MAX_STORED_NAME, "layout", e.offset + 66,
                       "%s: name of %d bytes is longer than the readers take" % (where, e.lenUTF8))
            self.check(b"\0" not in e.name, "layout", e.offset + 68, "%s: name holds a zero byte" % where)
            if e.name in names:
                self.problem("layout", e.offset + 68, "%s: name %r repeats file entry %d" % (where, e.name, names[e.name]))
            names.setdefault(e.name, k)
            pos += e.size_stored
        self.check(start + pos <= start + sh.size, "layout", start,
                   "chapter %d: file entries (%d bytes) run past the section size %d" % (ch.chapterNo, pos, sh.size))

    def read_dfheaders(self, main, ch):
        n = ch.chunk.noOfDataFiles
        if n == 0:
            return
        start, buf = self._section_bytes(main, ch, "D", None)
        pos = 0
        for k in range(n):
            try:
                d = parse_datafile_header(buf, pos, DFMODE_MAIN)
            except FormatError as err:
                raise FormatError("chapter %d, data file header %d of %d: %s" % (ch.chapterNo, k, n, err.msg),
                                  start + (err.offset or 0))
            d.offset = start + pos
            ch.dfheaders.append(d)
            self.check(d.crc_ok(), "crc", d.offset, "chapter %d data file header %d check 0x%04X, computed 0x%04X"
                       % (ch.chapterNo, k, d.hea16CRC, d.crc_calc))
            pos += DFHEADER_FIXED_SIZE + d.lenName

    # -- data files --
    def read_datafiles(self):
        arc = self.arc
        h = arc.header
        main_dir = os.path.dirname(self.path)
        main_name = os.path.basename(self.path)
        main_name_b = os.fsencode(main_name)
        number = 0
        for ch in arc.chapters:
            for d in ch.dfheaders:
                number += 1
                where = "chapter %d data file header %d" % (ch.chapterNo, number)
                self.check(d.datFil_No == number, "layout", d.offset + 2,
                           "%s: datFil_No %d, registered as data file %d" % (where, d.datFil_No, number))
                self.check(d.firstChap == ch.chapterNo and d.lastChap == ch.chapterNo, "layout", d.offset + 4,
                           "%s: firstChap %d / lastChap %d, not chapter %d" % (where, d.firstChap, d.lastChap, ch.chapterNo))
                self.check(d.maxDataSize == h.dataFilesSize, "layout", d.offset + 12,
                           "%s: maxDataSize %d, archive says %d" % (where, d.maxDataSize, h.dataFilesSize))
                self.check(d.identCRC == h.identCRC, "layout", d.offset + 16,
                           "%s: identCRC 0x%08X, archive 0x%08X" % (where, d.identCRC, h.identCRC))
                self.check(d.reserved1 == 0 and d.reserved2 == 0, "layout", d.offset + 20, "%s: reserved words not 0" % where)
                self.check(d.name == datafile_name(main_name_b, number), "layout", d.offset + 26,
                           "%s: own name %r, expected %r" % (where, d.name, datafile_name(main_name_b, number)))
                # The file is looked up under the name the main file gives it now, never under
                # the stored name: a stored name is outside input.
                df = DataFile(number, os.path.join(main_dir, datafile_name(main_name, number)))
                df.registered_by = ch.chapterNo
                df.main_record = d
                arc.datafiles[number] = df
                self.read_datafile_head(df, main_name_b)
        self.check(h.dataFilesCount == number, "layout", 40,
                   "dataFilesCount %d, the chapters register %d data files" % (h.dataFilesCount, number))
        self.check(h.dataFilesSize != 0 or number == 0, "layout", 42,
                   "archive has no data file size but registers %d data files" % number)
        for ch in arc.chapters:
            self.check(ch.chunk.currDataFileNo <= number, "layout", ch.offset + 266,
                       "chapter %d: currDataFileNo %d, only %d data files" % (ch.chapterNo, ch.chunk.currDataFileNo, number))
        # files of the archive's name pattern that no chapter registers (left by a failed run)
        arc.stray_datafiles = []
        k = number + 1
        while os.path.exists(os.path.join(main_dir, datafile_name(main_name, k))):
            arc.stray_datafiles.append(os.path.join(main_dir, datafile_name(main_name, k)))
            k += 1

    def read_datafile_head(self, df, main_name_b):
        h = self.arc.header
        try:
            src = _Source(df.path)
        except OSError as e:
            self.problem("data", None, "data file %d cannot be opened: %s" % (df.number, e), df.path)
            return
        self.arc._sources[df.number] = src
        df.size = src.size
        buf = src.read(0, CHUNK_HEADER_SIZE + DFHEADER_FIXED_SIZE + 65535)
        if len(buf) < CHUNK_HEADER_SIZE:
            raise FormatError("data file %d: %d bytes, too short for its chunk header" % (df.number, len(buf)), 0, df.path)
        df.head = parse_chunk_header(buf, 0)
        if df.head.magic != MAGIC_DATAFILE:
            raise FormatError("data file %d: magic %r, not %r" % (df.number, df.head.magic, MAGIC_DATAFILE), 0, df.path)
        self.check(df.head.size == 0 and df.head.count == 0 and df.head.reserved1 == 0 and df.head.reserved2 == 0,
                   "layout", 4, "data file %d: chunk header size/count/reserved not 0" % df.number, df.path)
        try:
            d = parse_datafile_header(buf, CHUNK_HEADER_SIZE, DFMODE_DATAFILE)
        except FormatError as err:
            raise FormatError("data file %d: %s" % (df.number, err.msg), err.offset, df.path)
        df.header = d
        df.data_start = CHUNK_HEADER_SIZE + DFHEADER_FIXED_SIZE + d.lenName
        p = df.path
        self.check(d.crc_ok(), "crc", 16, "data file %d head record check 0x%04X, computed 0x%04X"
                   % (df.number, d.hea16CRC, d.crc_calc), p)
        if d.identCRC != h.identCRC:
            self.problem("data", 32, "data file %d belongs to another archive: identCRC 0x%08X, archive 0x%08X"
                         % (df.number, d.identCRC, h.identCRC), p)
        self.check(d.datFil_No == df.number, "layout", 18, "data file %d says it is data file %d" % (df.number, d.datFil_No), p)
        self.check(d.name == main_name_b, "layout", 42, "data file %d names main file %r, not %r" % (df.number, d.name, main_name_b), p)
        self.check(d.maxDataSize == h.dataFilesSize, "layout", 28,
                   "data file %d: maxDataSize %d, archive says %d" % (df.number, d.maxDataSize, h.dataFilesSize), p)
        self.check(d.firstChap == df.registered_by and d.lastChap == df.registered_by, "layout", 20,
                   "data file %d: firstChap %d / lastChap %d, registered by chapter %d"
                   % (df.number, d.firstChap, d.lastChap, df.registered_by), p)
        self.check(h.dataFilesSize == 0 or df.size <= h.dataFilesSize, "layout", None,
                   "data file %d is %d bytes, above the limit %d" % (df.number, df.size, h.dataFilesSize), p)
        if df.size > d.curDataSize:
            self.problem("tail", d.curDataSize, "data file %d: %d bytes behind its recorded size %d"
                         % (df.number, df.size - d.curDataSize, d.curDataSize), p)
        elif df.size < d.curDataSize:
            self.problem("layout", 24, "data file %d is %d bytes, its head records %d" % (df.number, df.size, d.curDataSize), p)
        self.check(df.main_record.curDataSize <= d.curDataSize, "layout", df.main_record.offset + 8,
                   "data file %d: main file records %d bytes, its head %d" % (df.number, df.main_record.curDataSize, d.curDataSize))

    # -- block lists, extra data, dedup --
    def rebuild_and_check(self):
        arc = self.arc
        bs = arc.header.blockSize
        owners = {}  # (df, pos) -> first block record naming those bytes
        intervals = {}  # df -> [(start, end, block)] of the blocks that own bytes
        for ch in arc.chapters:
            by_no = {e.fileNo: e for e in ch.files}
            last_fileno = -1
            new_count = 0
            new_zip = 0
            for b in ch.blocks:
                where = "chapter %d block record %d (F%d/B%d)" % (ch.chapterNo, b.index, b.fileNo, b.blockNo)
                self.check(b.fileNo >= last_fileno, "layout", b.offset + 6,
                           "%s: file numbers go down (%d after %d)" % (where, b.fileNo, last_fileno))
                last_fileno = max(last_fileno, b.fileNo)
                e = by_no.get(b.fileNo)
                if e is None:
                    self.problem("layout", b.offset + 6, "%s names no file entry of the chapter" % where)
                else:
                    e.blocks.append(b)
                self.check(b.blockInfo & ~0x0F == 0, "layout", b.offset + 24, "%s: unknown block info bits 0x%02X" % (where, b.blockInfo))
                self.check(0 < b.lenOri <= bs, "layout", b.offset + 16, "%s: lenOri %d outside 1..%d" % (where, b.lenOri, bs))
                self.check(b.lenZip > 0, "layout", b.offset + 18, "%s: lenZip 0" % where)
                if b.dataFileNo != 0 and b.dataFileNo not in arc.datafiles:
                    self.problem("data", b.offset + 10, "%s: data file %d is not registered" % (where, b.dataFileNo))
                key = b.key()
                first = owners.get(key)
                if first is None:
                    owners[key] = b
                    b.is_new = True
                    new_count += 1
                    new_zip += b.lenZip
                    self.check(not b.blockInfo & BLOCKINFO_STORED, "dedup", b.offset + 24,
                               "%s: marked as stored elsewhere, but no earlier block record owns its bytes at D%d/0x%X"
                               % (where, b.dataFileNo, b.fileStartData))
                    intervals.setdefault(b.dataFileNo, []).append((b.fileStartData, b.fileStartData + b.lenZip, b))
                    self.check_new_block_place(ch, b, where)
                else:
                    b.is_new = False
                    self.check((first.crc32, first.lenOri, first.lenZip) == (b.crc32, b.lenOri, b.lenZip), "layout",
                               b.offset, "%s: shares bytes D%d/0x%X with chapter %d F%d/B%d but differs in CRC-32 or lengths"
                               % (where, b.dataFileNo, b.fileStartData, first.chapterNo, first.fileNo, first.blockNo))
                    self.check(b.blockInfo & BLOCKINFO_STORED or first.chapterNo != ch.chapterNo, "dedup", b.offset + 24,
                               "%s: repeats bytes stored by F%d/B%d of the same chapter without the stored-elsewhere bit"
                               % (where, first.fileNo, first.blockNo))
            c = ch.chunk
            self.check(c.noOfBlocks == new_count, "dedup", c.offset + 226,
                       "chapter %d: noOfBlocks %d, its block records store %d new blocks" % (ch.chapterNo, c.noOfBlocks, new_count))
            self.check(c.realSizeBlockData == new_zip, "dedup", c.offset + 214,
                       "chapter %d: realSizeBlockData %d, its new blocks hold %d bytes" % (ch.chapterNo, c.realSizeBlockData, new_zip))
            for e in ch.files:
                self.check_entry(ch, e)
        for df, lst in intervals.items():
            lst.sort(key=lambda t: t[0])
            for (s1, e1, b1), (s2, e2, b2) in zip(lst, lst[1:]):
                self.check(e1 <= s2, "layout", s2, "blocks overlap in data file %d: chapter %d F%d/B%d at 0x%X..0x%X and chapter %d F%d/B%d at 0x%X"
                           % (df, b1.chapterNo, b1.fileNo, b1.blockNo, s1, e1, b2.chapterNo, b2.fileNo, b2.blockNo, s2))

    def check_new_block_place(self, ch, b, where):
        """A newly stored block lies in its chapter's block data section, or behind a data file's head."""
        if b.dataFileNo == 0:
            sh = ch.sections["B"]
            lo, hi = sh.offset + CHUNK_HEADER_SIZE, sh.offset + CHUNK_HEADER_SIZE + sh.size
            self.check(lo <= b.fileStartData and b.fileStartData + b.lenZip <= hi, "layout", b.offset + 20,
                       "%s: new block at 0x%X..0x%X lies outside the chapter's block data 0x%X..0x%X"
                       % (where, b.fileStartData, b.fileStartData + b.lenZip, lo, hi))
        else:
            df = self.arc.datafiles.get(b.dataFileNo)
            if df is not None and df.header is not None:
                self.check(b.fileStartData >= df.data_start, "layout", b.offset + 20,
                           "%s: block at 0x%X overlaps the head of data file %d (ends 0x%X)"
                           % (where, b.fileStartData, b.dataFileNo, df.data_start))

    def check_entry(self, ch, e):
        where = "chapter %d file %d %r" % (ch.chapterNo, e.fileNo, e.name)
        bs = self.arc.header.blockSize
        self.check(e.noOfBlocks == len(e.blocks), "layout", e.offset + 56,
                   "%s: noOfBlocks %d, %d block records name it" % (where, e.noOfBlocks, len(e.blocks)))
        seen_extra = False
        for k, b in enumerate(e.blocks):
            self.check(b.blockNo == k, "layout", b.offset + 2, "%s: block record %d has blockNo %d" % (where, k, b.blockNo))
            if b.blockInfo & BLOCKINFO_EXTRA:
                seen_extra = True
            else:
                self.check(not seen_extra, "layout", b.offset, "%s: data block B%d after its extra data blocks" % (where, b.blockNo))
        data = e.data_blocks
        for k, b in enumerate(data):
            want = (BLOCKINFO_FIRST if k == 0 else 0) | (BLOCKINFO_LAST if k == len(data) - 1 else 0)
            self.check(b.blockInfo & 0x03 == want, "layout", b.offset + 24,
                       "%s: data block B%d has block info 0x%02X, first/last bits should be 0x%02X" % (where, b.blockNo, b.blockInfo, want))
            self.check(b.blockType == BLOCKTYPE_DATA, "layout", b.offset + 25, "%s: data block B%d has block type %d" % (where, b.blockNo, b.blockType))
        total = sum(b.lenOri for b in data)
        if e.is_dir:
            self.check(e.lenOri == 0 and not data, "layout", e.offset + 8, "%s: directory with size %d and %d data blocks" % (where, e.lenOri, len(data)))
        self.check(total == e.lenOri, "layout", e.offset + 8, "%s: lenOri %d, its data blocks hold %d" % (where, e.lenOri, total))
        new_zip = sum(b.lenZip for b in data if b.is_new)
        self.check(e.lenZip == new_zip, "dedup", e.offset + 16, "%s: lenZip %d, its newly stored data blocks hold %d" % (where, e.lenZip, new_zip))
        # extra data: block-form headers take the extra blocks in order
        xb = e.extra_blocks
        pos = 0
        for i, x in enumerate(e.extras):
            xw = "%s extra header %d (type 0x%04X)" % (where, i, x.type)
            if x.length > EXTRA_HEADER_SIZE:
                self.check(x.noOfBlocks == 0, "layout", e.offset, "%s: direct data and %d blocks" % (xw, x.noOfBlocks))
                self.check(x.lenOri == len(x.direct), "layout", e.offset, "%s: lenOri %d, direct data %d bytes" % (xw, x.lenOri, len(x.direct)))
                continue
            x.blocks = xb[pos:pos + x.noOfBlocks]
            pos += x.noOfBlocks
            if len(x.blocks) < x.noOfBlocks:
                self.problem("layout", e.offset, "%s: %d blocks, only %d extra data blocks left" % (xw, x.noOfBlocks, len(x.blocks)))
            btype = EXTRA_BLOCKTYPE.get(x.type, 0)
            for k, b in enumerate(x.blocks):
                want = BLOCKINFO_EXTRA | (BLOCKINFO_FIRST if k == 0 else 0) | (BLOCKINFO_LAST if k == len(x.blocks) - 1 else 0)
                self.check(b.blockInfo & 0x07 == want, "layout", b.offset + 24,
                           "%s: block B%d has block info 0x%02X, expected 0x%02X" % (xw, b.blockNo, b.blockInfo, want))
                self.check(b.blockType == btype, "layout", b.offset + 25, "%s: block B%d has block type %d, expected %d" % (xw, b.blockNo, b.blockType, btype))
            self.check(x.lenOri == sum(b.lenOri for b in x.blocks), "layout", e.offset,
                       "%s: lenOri %d, its blocks hold %d" % (xw, x.lenOri, sum(b.lenOri for b in x.blocks)))
            self.check(x.lenZip == sum(b.lenZip for b in x.blocks), "layout", e.offset,
                       "%s: lenZip %d, its blocks hold %d" % (xw, x.lenZip, sum(b.lenZip for b in x.blocks)))
        self.check(pos == len(xb), "layout", e.offset, "%s: %d extra data blocks, its headers take %d" % (where, len(xb), pos))

    def check_data(self):
        arc = self.arc
        for ch in arc.chapters:
            for e in ch.files:
                where = "chapter %d file %d %r" % (ch.chapterNo, e.fileNo, e.name)
                md5 = hashlib.md5()
                n = 0
                ok = True
                for b in e.data_blocks:
                    data = self.checked_block(b)
                    if data is None:
                        ok = False
                        continue
                    md5.update(data)
                    n += len(data)
                if ok and not e.is_dir:
                    self.check(md5.digest() == e.md5, "data", e.offset + 24,
                               "%s: MD5 of its data is %s, entry says %s" % (where, md5.hexdigest().upper(), e.md5.hex().upper()))
                for i, x in enumerate(e.extras):
                    if x.length > EXTRA_HEADER_SIZE:
                        payload = x.direct
                    else:
                        parts = [self.checked_block(b) for b in x.blocks]
                        if any(p is None for p in parts):
                            continue
                        payload = b"".join(parts)
                    self.check(zlib.crc32(payload) == x.crc32, "data", e.offset,
                               "%s extra header %d: CRC-32 of the stream 0x%08X, header says 0x%08X"
                               % (where, i, zlib.crc32(payload), x.crc32))

    def checked_block(self, b):
        """Unpacked bytes of a block, or None (reported once per stored block) when bad."""
        key = (b.dataFileNo, b.fileStartData, b.lenZip, b.lenOri, b.crc32)
        cache = self.arc._ok_blocks
        if cache.get(key) is False:
            return None
        try:
            data = self.arc.block_data(b)
        except FormatError as err:
            cache[key] = False
            self.problem("data", err.offset, "chapter %d: %s" % (b.chapterNo, err.msg), err.path)
            return None
        cache[key] = True
        return data


def read_archive(path, strict=True, allow=(), verify_data=True):
    """Read and check the archive whose main file is `path` (see the module text)."""
    return _Reader(os.fspath(path), strict, allow, verify_data).run()


# ---- dump for debugging ----------------------------------------------------------------

def _t(b):
    return b.decode("utf-8", "backslashreplace")


def dump(arc, out=sys.stdout):
    """Print a readable dump of an Archive."""
    h = arc.header
    w = out.write
    w("archive %s (%d bytes)\n" % (arc.path, arc.file_size))
    w("  version %d lenChunk %d check 0x%04X%s\n" % (h.verChunk, h.lenChunk, h.hea16CRC, "" if h.crc_ok() else " (computed 0x%04X)" % h.crc_calc))
    w("  blockSize %d compression 0x%04X chapters %d archiveSize %d first 0x%X last 0x%X\n"
      % (h.blockSize, h.compression, h.noOfChapters, h.archiveSize, h.firstChapter, h.lastChapter))
    w("  dataFilesCount %d dataFilesSize %d timestamp %d identCRC 0x%08X\n" % (h.dataFilesCount, h.dataFilesSize, h.timestamp, h.identCRC))
    w("  vuqver '%s' comment '%s'\n" % (_t(h.vuqver), _t(h.comment)))
    for ch in arc.chapters:
        c = ch.chunk
        w("chapter %d at 0x%X..0x%X: name '%s' time %d host 0x%04X vuqver '%s' codepage '%s'\n"
          % (c.chapterNo, ch.offset, ch.end, _t(c.name), c.creationTime, c.hostSystem, _t(c.vuqver), _t(c.codepage)))
        w("  comment '%s' chapterSize %d files %d unchanged %d lenOriAllFiles %d currDataFileNo %d\n"
          % (_t(c.comment), c.chapterSize, c.noOfFiles, c.noOfUnchangedFiles, c.lenOriAllFiles, c.currDataFileNo))
        w("  new blocks %d realSizeBlockData %d block records %d data files %d\n"
          % (c.noOfBlocks, c.realSizeBlockData, c.noOfBlockHeader, c.noOfDataFiles))
        for letter in "BHFD":
            s = ch.sections[letter]
            w("  section %s at 0x%X size %d count %d\n" % (_t(s.magic), s.offset, s.size, s.count))
        for e in ch.files:
            w("  file %d '%s'%s size %d zip %d md5 %s attr 0x%X flags 0x%02X mtime %d ctime %d atime %d blocks %d\n"
              % (e.fileNo, _t(e.name), "/" if e.is_dir else "", e.lenOri, e.lenZip, e.md5.hex().upper(),
                 e.attributes, e.flags, e.mtime, e.ctime, e.atime, e.noOfBlocks))
            for x in e.extras:
                w("    extra type 0x%04X length %d lenOri %d lenZip %d crc32 0x%08X blocks %d%s\n"
                  % (x.type, x.length, x.lenOri, x.lenZip, x.crc32, x.noOfBlocks,
                     " direct %d bytes" % len(x.direct) if x.direct else ""))
            for b in e.blocks:
                w("    block B%d D%d at 0x%X ori %d zip %d crc 0x%08X info 0x%02X type %d%s\n"
                  % (b.blockNo, b.dataFileNo, b.fileStartData, b.lenOri, b.lenZip, b.crc32, b.blockInfo, b.blockType,
                     "" if getattr(b, "is_new", True) else " (shared)"))
        for d in ch.dfheaders:
            w("  data file header %d '%s' chapters %d..%d size %d max %d ident 0x%08X\n"
              % (d.datFil_No, _t(d.name), d.firstChap, d.lastChap, d.curDataSize, d.maxDataSize, d.identCRC))
    for n, df in sorted(arc.datafiles.items()):
        if df.header is None:
            w("data file %d %s: missing\n" % (n, df.path))
        else:
            d = df.header
            w("data file %d %s: %d bytes, head says no %d main '%s' size %d max %d ident 0x%08X\n"
              % (n, df.path, df.size, d.datFil_No, _t(d.name), d.curDataSize, d.maxDataSize, d.identCRC))
    for p in arc.problems:
        w("problem %s\n" % p)


def main(argv=None):
    import argparse
    ap = argparse.ArgumentParser(prog="python3 -m vuqtest.format", description="dump and check a vuq archive")
    ap.add_argument("archive")
    ap.add_argument("--lenient", action="store_true", help="list problems instead of stopping at the first")
    ap.add_argument("--no-data", action="store_true", help="do not unpack the blocks")
    a = ap.parse_args(argv)
    try:
        arc = read_archive(a.archive, strict=not a.lenient, verify_data=not a.no_data)
    except FormatError as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    dump(arc)
    arc.close()
    return 1 if arc.problems else 0


if __name__ == "__main__":
    sys.exit(main())
