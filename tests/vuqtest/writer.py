# writer.py -- builds vuq archives from Python objects, sound or deliberately damaged
"""Build vuq archives (main file and data files) from Python objects, for tests.

The layout is the one the archive tool writes: archive chunk, then chapters at 160, each
with its chapter chunk and the sections "VUQB" (block bytes), "VUQH" (block records),
"VUQF" (file entries) and "VUQD" (data file headers), every chunk at a multiple of 4;
blocks packed with zlib at the archive's level and shared when their compressed bytes
repeat; data files "<main>_%04d" begun at the first chapter when a data file size is set
and rolled over when a block would pass it.

    File(name, data=b"", is_dir=False, mtime=MTIME, ctime=None, atime=None, attributes=None,
         extras=(), flags=None, takeover=False, override=None, blocks_hook=None)
        name: bytes or str, stored as given (hostile names welcome: "../x", "/abs", b"a\\0b").
        takeover: copy the file-data block records of the same name from the previous
                  chapter (as an unchanged file is archived); data is then ignored.
        override: {field: value} applied to the file entry record after it is computed
                  (lenUTF8, lenExtra, noOfExtraHeaders, noOfBlocks, lenOri, md5, flags, ...).
        blocks_hook: f(list of BlockRecord) -> list, applied to the file's block records
                  (drop, reorder, alter) before they are stored in the "VUQH" section.
    Extra(type=0x0009, payload=b"", direct=False, override=None)
        one extra data stream; direct=True stores it inside the file entry record.
    ArchiveBuilder(main_name="test.vuq", block_size=61440, level=5, datafile_size=0,
                   comment=b"", timestamp=TIMESTAMP, ident=0x1D3A5C7E, dedup=True, override=None)
        .chapter(name, files, comment=b"", codepage=b"UTF-8", creation_time=None,
                 host=0x0600, vuqver=b"V0.6.3", override=None) -> adds a chapter
        .build() -> Built
    Built: .files {file name: bytearray} (main file first) .main_name
        .write(directory) -> path of the main file (writes every file)
        .locate(kind, key) -> (file name, offset, length) of a record:
            ("archive", None) ("chapter", c) ("section", (c, "B"|"H"|"F"|"D"))
            ("block", (c, i)) i-th record of chapter c's "VUQH" section
            ("blockdata", (c, i)) compressed bytes of that block, when it stored new bytes
            ("fileentry", (c, fileNo)) ("dfheader", (c, i)) main-file form record
            ("datafile_chunk", n) ("datafile_head", n) head of data file n
        .set_field(kind, key, field, value, fix_crc=True) patch one fixed field in place
        .patch(file name, offset, bytes); .fix_crc(kind, key) recompute a record's check
        .truncate(file name, length)
    make_ident(name, when) -> the identification CRC the create tool makes
    simple_archive(directory, files, **builder_args) -> main path of a one-chapter archive
    files_from_tree(root, prefix=b"") -> [File] for everything below root, as stored by the
        archive tool (attributes, times, user.* xattrs as an OS/2 EA stream)
"""

import hashlib
import os
import stat
import struct
import time
import zlib

from . import format as F

MTIME = 1500000000       # fixed file times of the fixtures (2017-07-14 02:40:00 UTC)
TIMESTAMP = 1600000000   # archive and chapter times (2020-09-13 12:26:40 UTC)


def _b(x):
    if isinstance(x, str):
        return x.encode("utf-8", "surrogateescape")
    return bytes(x)


class Extra:
    def __init__(self, type=F.EXTRATYPE_OS2EA, payload=b"", direct=False, override=None):
        self.type, self.payload, self.direct = type, _b(payload), direct
        self.override = dict(override or {})


class File:
    def __init__(self, name, data=b"", is_dir=False, mtime=MTIME, ctime=None, atime=None,
                 attributes=None, extras=(), flags=None, takeover=False, override=None, blocks_hook=None):
        self.name = _b(name)
        self.data = _b(data)
        self.is_dir = is_dir
        self.mtime = mtime
        self.ctime = mtime if ctime is None else ctime
        self.atime = mtime if atime is None else atime
        self.attributes = (F.ATTR_DIRECTORY if is_dir else 0) if attributes is None else attributes
        self.extras = list(extras)
        self.flags = flags
        self.takeover = takeover
        self.override = dict(override or {})
        self.blocks_hook = blocks_hook


class _ChapterPlan:
    def __init__(self, name, files, comment, codepage, creation_time, host, vuqver, override):
        self.name, self.files, self.comment, self.codepage = _b(name), list(files), _b(comment), _b(codepage)
        self.creation_time, self.host, self.vuqver = creation_time, host, _b(vuqver)
        self.override = dict(override or {})


def make_ident(name, when):
    """identCRC as the create tool forms it: CRC-32 of "name|V0.6.3|ctime-text"."""
    text = ("%s|%s|%s" % (name, F.VERSION_TEXT.decode(), time.ctime(when) + "\n"))[:98]
    return zlib.crc32(text.encode())


class Built:
    """The bytes of a built archive and where each record lies."""

    CRC_SPAN = {  # kind -> (offset of the check, first byte it covers)
        "archive": (8, 10), "chapter": (8, 10), "block": (0, 2), "fileentry": (0, 2),
        "dfheader": (0, 2), "datafile_head": (0, 2),
    }
    RECORD_CLASS = {
        "archive": F.ArchiveChunk, "chapter": F.ChapterChunk, "section": F.ChunkHeader,
        "block": F.BlockRecord, "fileentry": F.FileEntry, "dfheader": F.DataFileHeader,
        "datafile_chunk": F.ChunkHeader, "datafile_head": F.DataFileHeader,
    }

    def __init__(self, main_name):
        self.main_name = main_name
        self.files = {}
        self.records = {}

    def write(self, directory):
        """Write every file into `directory`; returns the main file's path."""
        for name, data in self.files.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)
        return os.path.join(directory, self.main_name)

    def locate(self, kind, key=None):
        return self.records[(kind, key)]

    def patch(self, name, offset, data):
        buf = self.files[name]
        buf[offset:offset + len(data)] = data

    def truncate(self, name, length):
        del self.files[name][length:]

    def fix_crc(self, kind, key=None):
        name, off, length = self.locate(kind, key)
        at, start = self.CRC_SPAN[kind]
        buf = self.files[name]
        struct.pack_into("<H", buf, off + at, F.crc16(buf[off + start:off + length]))

    def set_field(self, kind, key, field, value, fix_crc=True):
        """Overwrite one fixed field of a record in place (the layout does not move)."""
        name, off, _ = self.locate(kind, key)
        foff, code = self.RECORD_CLASS[kind].field_offset(field)
        buf = self.files[name]
        if code.endswith("s"):
            n = int(code[:-1])
            buf[off + foff:off + foff + n] = _b(value)[:n].ljust(n, b"\0")
        else:
            struct.pack_into("<" + code, buf, off + foff, value)
        if fix_crc and kind in self.CRC_SPAN:
            self.fix_crc(kind, key)


class _DataFile:
    def __init__(self, n, name, chapter_no):
        self.n, self.name, self.chapter_no = n, name, chapter_no
        self.buf = bytearray()


class ArchiveBuilder:
    def __init__(self, main_name="test.vuq", block_size=61440, level=5, datafile_size=0, comment=b"",
                 timestamp=TIMESTAMP, ident=0x1D3A5C7E, dedup=True, override=None):
        self.main_name = main_name
        self.block_size = block_size
        self.level = level
        self.datafile_size = datafile_size
        self.comment = _b(comment)
        self.timestamp = timestamp
        self.ident = ident
        self.dedup = dedup
        self.override = dict(override or {})
        self.chapters = []

    def chapter(self, name, files, comment=b"", codepage=b"UTF-8", creation_time=None,
                host=F.HOST_OS2, vuqver=F.VERSION_TEXT, override=None):
        self.chapters.append(_ChapterPlan(name, files, comment, codepage, creation_time, host, vuqver, override))
        return self

    # -- building --
    def build(self):
        out = Built(self.main_name)
        self.out = out
        self.main = bytearray(F.ARCHIVE_CHUNK_SIZE)
        self.dfs = []
        self.table = {}
        main_name_b = _b(self.main_name)
        prev_entries = {}
        for ci, chap in enumerate(self.chapters):
            prev_entries = self._build_chapter(ci, chap, prev_entries, main_name_b)

        h = F.ArchiveChunk(magic=F.MAGIC_ARCHIVE, verChunk=F.CHUNK_VERSION, lenChunk=150,
                           blockSize=self.block_size, compression=self.level, noOfChapters=len(self.chapters),
                           archiveSize=len(self.main) - F.ARCHIVE_CHUNK_SIZE, archiveSizeReal=0,
                           firstChapter=F.FIRST_CHAPTER_POS if self.chapters else 0,
                           lastChapter=self.last_chapter_pos if self.chapters else 0,
                           dataFilesCount=len(self.dfs), dataFilesSize=self.datafile_size,
                           timestamp=self.timestamp, vuqver=F.VERSION_TEXT, comment=self.comment, identCRC=self.ident)
        for k, v in self.override.items():
            setattr(h, k, v)
        self.main[0:F.ARCHIVE_CHUNK_SIZE] = F.pack_archive_chunk(h)
        out.records[("archive", None)] = (self.main_name, 0, F.ARCHIVE_CHUNK_SIZE)
        out.files[self.main_name] = self.main
        for df in self.dfs:
            # the head carries the data file's final size, as closing the file leaves it
            self._write_df_head(df, len(df.buf), main_name_b)
            out.files[df.name] = df.buf
        return out

    def _pad_to(self, pos):
        if len(self.main) < pos:
            self.main += b"\0" * (pos - len(self.main))

    def _begin_datafile(self, chapter_no, main_name_b):
        n = len(self.dfs) + 1
        df = _DataFile(n, F.datafile_name(self.main_name, n), chapter_no)
        df.buf = bytearray(F.CHUNK_HEADER_SIZE + F.DFHEADER_FIXED_SIZE + len(main_name_b))
        self._write_df_head(df, 0, main_name_b)
        self.dfs.append(df)
        self.chapter_dfs.append(df)
        return df

    def _write_df_head(self, df, size, main_name_b):
        head = F.ChunkHeader(magic=F.MAGIC_DATAFILE)
        df.buf[0:16] = F.pack_chunk_header(head)
        rec = F.DataFileHeader(datFil_No=df.n, firstChap=df.chapter_no, lastChap=df.chapter_no, curDataSize=size,
                               maxDataSize=self.datafile_size, identCRC=self.ident, lenName=len(main_name_b), name=main_name_b)
        b = F.pack_datafile_header(rec, F.DFMODE_DATAFILE)
        df.buf[16:16 + len(b)] = b
        self.out.records[("datafile_chunk", df.n)] = (df.name, 0, 16)
        self.out.records[("datafile_head", df.n)] = (df.name, 16, len(b))

    def _store(self, blk, zipped, ch_state, main_name_b):
        """Give the block its place: shared with equal stored bytes, or written anew."""
        key = (blk.crc32, blk.lenOri, zipped)
        if self.dedup and key in self.table:
            blk.dataFileNo, blk.fileStartData = self.table[key]
            blk.blockInfo |= F.BLOCKINFO_STORED
            return False
        if self.datafile_size:
            df = self.dfs[-1]
            if len(df.buf) + len(zipped) > self.datafile_size:
                df = self._begin_datafile(ch_state["no"], main_name_b)
            blk.dataFileNo, blk.fileStartData = df.n, len(df.buf)
            df.buf += zipped
            place = (df.name, blk.fileStartData, len(zipped))
        else:
            blk.dataFileNo, blk.fileStartData = 0, len(self.main)
            self.main += zipped
            place = (self.main_name, blk.fileStartData, len(zipped))
        ch_state["pending_places"].append((blk, place))
        self.table[key] = (blk.dataFileNo, blk.fileStartData)
        ch_state["noOfBlocks"] += 1
        ch_state["realSize"] += len(zipped)
        return True

    def _cut(self, data, fileno, first_blockno, info_extra, btype, ch_state, main_name_b):
        """Block records of one stream; returns (records, bytes newly stored)."""
        recs, new_zip = [], 0
        pieces = [data[i:i + self.block_size] for i in range(0, len(data), self.block_size)]
        for k, piece in enumerate(pieces):
            zipped = zlib.compress(piece, self.level)
            info = info_extra | (F.BLOCKINFO_FIRST if k == 0 else 0) | (F.BLOCKINFO_LAST if k == len(pieces) - 1 else 0)
            blk = F.BlockRecord(blockNo=first_blockno + k, fileNo=fileno, crc32=zlib.crc32(piece), lenOri=len(piece),
                                lenZip=len(zipped), blockInfo=info, blockType=btype)
            if self._store(blk, zipped, ch_state, main_name_b):
                new_zip += len(zipped)
            recs.append(blk)
        return recs, new_zip

    def _build_chapter(self, ci, chap, prev_entries, main_name_b):
        out = self.out
        self.chapter_dfs = []
        pos = F.align4(len(self.main))
        self._pad_to(pos)
        ch_off = pos
        self.last_chapter_pos = ch_off
        self.main += b"\0" * F.CHAPTER_CHUNK_SIZE
        b_off = F.align4(len(self.main))
        self._pad_to(b_off)
        self.main += b"\0" * 16
        st = {"no": ci, "noOfBlocks": 0, "realSize": 0, "pending_places": []}
        if self.datafile_size and not self.dfs:
            self._begin_datafile(ci, main_name_b)

        entries, all_blocks, unchanged, len_all = [], [], 0, 0
        for fi, f in enumerate(chap.files):
            e = F.FileEntry(fileNo=fi, chapterNo=ci, ctime=f.ctime, mtime=f.mtime, atime=f.atime,
                            attributes=f.attributes, reserved=0xFF, name=f.name, lenUTF8=len(f.name))
            blocks = []
            new_data_zip = 0
            if f.takeover:
                old = prev_entries[f.name]
                for ob in old.data_blocks:
                    nb = F.BlockRecord(**ob.fields())
                    nb.fileNo = fi
                    blocks.append(nb)
                e.lenOri, e.md5 = old.lenOri, old.md5
                new_data_zip = 0
            elif not f.is_dir:
                blocks, new_data_zip = self._cut(f.data, fi, 0, 0, F.BLOCKTYPE_DATA, st, main_name_b)
                e.lenOri = len(f.data)
                e.md5 = hashlib.md5(f.data).digest()
            e.lenZip = new_data_zip
            flags = 0
            if not f.is_dir and not new_data_zip:
                flags |= F.FEFLAG_UNCHANGED
                unchanged += 1
            for x in f.extras:
                xh = F.ExtraHeader(type=x.type, lenOri=len(x.payload), crc32=zlib.crc32(x.payload))
                if x.direct:
                    xh.length = F.EXTRA_HEADER_SIZE + len(x.payload)
                    xh.direct = x.payload
                else:
                    xh.length = F.EXTRA_HEADER_SIZE
                    xb, _ = self._cut(x.payload, fi, len(blocks), F.BLOCKINFO_EXTRA, F.EXTRA_BLOCKTYPE.get(x.type, 0), st, main_name_b)
                    xh.noOfBlocks = len(xb)
                    xh.lenZip = sum(b.lenZip for b in xb)
                    blocks += xb
                for k, v in x.override.items():
                    setattr(xh, k, v)
                e.extras.append(xh)
            if e.extras:
                flags |= F.FEFLAG_EXTRADATA
            e.flags = flags if f.flags is None else f.flags
            e.noOfExtraHeaders = len(e.extras)
            e.lenExtra = sum(x.length for x in e.extras)
            e.noOfBlocks = len(blocks)
            for k, v in f.override.items():
                setattr(e, k, v)
            if f.blocks_hook is not None:
                blocks = list(f.blocks_hook(blocks))
            e.blocks = blocks
            entries.append(e)
            all_blocks += blocks
            len_all += e.lenOri + e.lenExtra

        # block records
        h_off = F.align4(len(self.main))
        self._pad_to(h_off)
        self.main += b"\0" * 16
        index_of = {}
        for i, b in enumerate(all_blocks):
            out.records[("block", (ci, i))] = (self.main_name, len(self.main), F.BLOCK_RECORD_SIZE)
            index_of[id(b)] = i
            self.main += F.pack_block_record(b)
        for b, place in st["pending_places"]:
            if id(b) in index_of:
                out.records[("blockdata", (ci, index_of[id(b)]))] = place
        # file entries
        f_off = F.align4(len(self.main))
        self._pad_to(f_off)
        self.main += b"\0" * 16
        for e in entries:
            rec = F.pack_file_entry(e)
            out.records[("fileentry", (ci, e.fileNo))] = (self.main_name, len(self.main), len(rec))
            self.main += rec
        # data file headers of the data files this chapter began, with their size now
        d_off = F.align4(len(self.main))
        self._pad_to(d_off)
        self.main += b"\0" * 16
        for i, df in enumerate(self.chapter_dfs):
            name = _b(df.name)
            rec = F.DataFileHeader(datFil_No=df.n, firstChap=ci, lastChap=ci, curDataSize=len(df.buf),
                                   maxDataSize=self.datafile_size, identCRC=self.ident, lenName=len(name), name=name)
            b = F.pack_datafile_header(rec, F.DFMODE_MAIN)
            out.records[("dfheader", (ci, i))] = (self.main_name, len(self.main), len(b))
            self.main += b
        end = len(self.main)

        sections = {"B": (b_off, h_off, st["noOfBlocks"]), "H": (h_off, f_off, len(all_blocks)),
                    "F": (f_off, d_off, 0), "D": (d_off, end, 0)}
        for letter, (s, nxt, count) in sections.items():
            self.main[s:s + 16] = F.pack_chunk_header(F.ChunkHeader(magic=F.SECTION_MAGICS[letter], size=nxt - s - 16, count=count))
            out.records[("section", (ci, letter))] = (self.main_name, s, 16)
        c = F.ChapterChunk(magic=F.MAGIC_CHAPTER, verChunk=F.CHUNK_VERSION, lenChunk=270,
                           chapterSize=end - ch_off - F.CHAPTER_CHUNK_SIZE, vuqver=chap.vuqver, hostSystem=chap.host,
                           chapterNo=ci, name=chap.name,
                           creationTime=self.timestamp + ci if chap.creation_time is None else chap.creation_time,
                           codepage=chap.codepage, comment=chap.comment,
                           sizeBlockDataChunk=h_off - b_off - 16, realSizeBlockData=st["realSize"],
                           fileStartBlockData=b_off, noOfBlocks=st["noOfBlocks"],
                           sizeBlockHeader=f_off - h_off - 16, fileStartBlockHeader=h_off, noOfBlockHeader=len(all_blocks),
                           sizeFileEntries=d_off - f_off - 16, fileStartFileEntries=f_off, noOfFiles=len(entries),
                           noOfUnchangedFiles=unchanged, lenOriAllFiles=len_all,
                           currDataFileNo=len(self.dfs), noOfDataFiles=len(self.chapter_dfs),
                           sizeDataFiles=end - d_off - 16, fileStartDataFiles=d_off)
        for k, v in chap.override.items():
            setattr(c, k, v)
        self.main[ch_off:ch_off + F.CHAPTER_CHUNK_SIZE] = F.pack_chapter_chunk(c)
        out.records[("chapter", ci)] = (self.main_name, ch_off, F.CHAPTER_CHUNK_SIZE)
        return {e.name: e for e in entries}


def files_from_tree(root, prefix=b""):
    """File objects for everything below `root` (names prefix + relative path, sorted
    bytewise, directories before their contents), with mtime/atime/ctime, read-only bit
    and user.* xattrs as an OS/2 EA extra data stream, as the archive tool would store them."""
    prefix = os.fsencode(prefix)
    out = []
    rootb = os.fsencode(root)

    def walk(d, rel):
        for n in sorted(os.listdir(d)):
            p = os.path.join(d, n)
            st = os.lstat(p)
            name = prefix + (rel + b"/" if rel else b"") + n
            is_dir = stat.S_ISDIR(st.st_mode)
            if not is_dir and not stat.S_ISREG(st.st_mode):
                continue  # links and special files are not archived
            if is_dir:
                attrs = F.ATTR_DIRECTORY
            else:
                attrs = 0 if st.st_mode & stat.S_IWUSR else F.ATTR_READONLY
            xa = []
            try:
                for k in sorted(os.listxattr(p, follow_symlinks=False)):
                    if k.startswith("user."):
                        xa.append((0, os.fsencode(k[5:]), os.getxattr(p, k, follow_symlinks=False)))
            except OSError:
                pass
            extras = [Extra(payload=F.build_fea2(xa))] if xa else []
            data = b""
            if not is_dir:
                with open(p, "rb") as f:
                    data = f.read()
            out.append(File(name, data, is_dir=is_dir, mtime=int(st.st_mtime), atime=int(st.st_atime),
                            ctime=int(st.st_ctime), attributes=attrs, extras=extras))
            if is_dir:
                walk(p, (rel + b"/" if rel else b"") + n)

    walk(rootb, b"")
    return out


def simple_archive(directory, files, chapter_name="chapter", **kw):
    """Write a one-chapter archive of `files` into `directory`; returns the main file's path."""
    b = ArchiveBuilder(**kw)
    b.chapter(chapter_name, files)
    return b.build().write(directory)
