#!/usr/bin/env python3
# make_corpus.py -- writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/) with the test writer
"""Seeds for the fuzz targets, built with tests/vuqtest/writer.py (an independent writer of
the format), a few KiB each:

    corpus/archive/   main files: two chapters (files in several blocks, a directory, shared
                      blocks, an unchanged file taken over, extended attributes in blocks and
                      as direct data, an empty file), one small chapter, no chapter, hostile names
    corpus/datafile/  main file + b"VUQFUZZ|" + data file 1 (+ b"VUQFUZZ|" + data file 2)
    corpus/records/   one selector byte (see fuzz_records.cpp) + records of that kind
    corpus/entry/     block size + file entry record + count + block records + block bytes
    corpus/unpack/    block size + lenOri + crc32 + packed bytes
    corpus/restore/   a stored name (+ b"VUQFUZZ|" + an extended attribute list)

With the built tools (python3 tests/fuzz/make_corpus.py --tools BUILD/bin) the archive and data
file corpora also get a small archive of two chapters made by vuqcreate and vuqarchive
("tools_*": their times and identification differ from run to run).

Run from anywhere: python3 tests/fuzz/make_corpus.py  (rewrites the seeds; regression inputs
named regress-* are left alone).
"""

import hashlib
import os
import shutil
import subprocess
import struct
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from vuqtest import format as F  # noqa: E402
from vuqtest import writer as W  # noqa: E402

SEP = b"VUQFUZZ|"


def text(n, seed):
    words = [b"archive ", b"chapter ", b"block ", b"file ", b"entry ", b"data ", b"\n"]
    out, x = bytearray(), seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[x % 7]
    return bytes(out[:n])


def noise(n, seed):
    out, x = bytearray(), seed
    for _ in range(n):
        x = (x * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        out.append(x >> 56)
    return bytes(out)


EAS = F.build_fea2([(b"comment", b"seed value"), (0x80, b"mime", b"text/plain")])


def two_chapters(**kw):
    b = W.ArchiveBuilder(block_size=kw.pop("block_size", 1024), level=6, **kw)
    b.chapter("first", [
        W.File("d", is_dir=True),
        W.File("d/a.txt", text(2500, 1)),
        W.File("d/b.bin", noise(700, 2), extras=[W.Extra(payload=EAS)]),
        W.File("e.txt", text(300, 3), extras=[W.Extra(payload=EAS, direct=True)]),
        W.File("same.txt", text(2500, 1)),
        W.File("empty", b""),
    ], comment="seed")
    b.chapter("second", [
        W.File("d", is_dir=True),
        W.File("d/a.txt", takeover=True),
        W.File("d/b.bin", noise(700, 4), attributes=F.ATTR_READONLY),
        W.File("new.txt", text(900, 5)),
    ])
    return b.build()


def write(dirname, name, data):
    d = os.path.join(HERE, "corpus", dirname)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def archives():
    built = two_chapters()
    write("archive", "two_chapters", built.files[built.main_name])
    one = W.ArchiveBuilder(block_size=512, level=1)
    one.chapter("only", [W.File("x", text(1200, 7)), W.File("x/../y", b"hostile name"),
                         W.File("/abs", b"absolute")])
    b1 = one.build()
    write("archive", "hostile_names", b1.files[b1.main_name])
    empty = W.ArchiveBuilder().build()
    write("archive", "no_chapter", empty.files[empty.main_name])
    return built


def datafiles():
    built = two_chapters(main_name="fz.vuq", datafile_size=65536, block_size=2048)
    names = list(built.files)
    main = built.files[names[0]]
    dfs = [built.files[n] for n in names[1:]]
    write("datafile", "main_and_one", bytes(main) + SEP + bytes(dfs[0]) + (SEP + bytes(dfs[1]) if len(dfs) > 1 else b""))
    # A data file size small enough that the second chapter begins data file 2.
    b = W.ArchiveBuilder(main_name="fz.vuq", datafile_size=1800, block_size=1024)
    b.chapter("one", [W.File("a", noise(1500, 9))])
    b.chapter("two", [W.File("b", noise(1500, 10)), W.File("c", text(400, 11), extras=[W.Extra(payload=EAS)])])
    bb = b.build()
    pieces = [bytes(bb.files[n]) for n in bb.files]
    write("datafile", "two_datafiles", SEP.join(pieces[:3]))
    # The main file alone also lands in the archive corpus: its blocks are in data files.
    write("archive", "with_datafiles", pieces[0])


def records(built):
    main = built.files[built.main_name]
    def rec(kind, key):
        name, off, length = built.locate(kind, key)
        return bytes(built.files[name][off:off + length])
    write("records", "archive_chunk", b"\x00" + rec("archive", None))
    write("records", "chapter_chunk", b"\x01" + rec("chapter", 0))
    write("records", "chunk_header", b"\x02" + rec("section", (0, "H")))
    blocks = b"".join(rec("block", (0, i)) for i in range(6))
    write("records", "block_records", b"\x03" + blocks)
    entries = b"".join(rec("fileentry", (0, i)) for i in range(6))
    write("records", "file_entries", b"\x04" + entries)
    write("records", "file_entries_traced", b"\x84" + entries)  # high bit: debug level 9
    write("records", "block_records_traced", b"\x83" + blocks)
    b = W.ArchiveBuilder(main_name="fz.vuq", datafile_size=65536, block_size=1024)
    b.chapter("one", [W.File("a", b"abc")])
    bb = b.build()
    name, off, length = bb.locate("dfheader", (0, 0))
    write("records", "dfheader_main", b"\x05" + bytes(bb.files[name][off:off + length]))
    name, off, length = bb.locate("datafile_head", 1)
    write("records", "dfheader_datafile", b"\x06" + bytes(bb.files[name][off:off + length]))


def entries():
    # One entry with two data blocks and an extended attribute stream in one block.
    block_size = 1024
    data = text(1500, 12)
    pieces = [data[:1024], data[1024:]]
    stream = bytearray()
    e = F.FileEntry(fileNo=0, chapterNo=0, lenOri=len(data), lenZip=0, md5=hashlib.md5(data).digest(),
                    ctime=W.MTIME, mtime=W.MTIME, atime=W.MTIME, attributes=0, reserved=0xFF,
                    flags=F.FEFLAG_EXTRADATA, name=b"dir/file.txt", lenUTF8=12)
    xh = F.ExtraHeader(type=F.EXTRATYPE_OS2EA, length=F.EXTRA_HEADER_SIZE, lenOri=len(EAS),
                       crc32=zlib.crc32(EAS), noOfBlocks=1)
    e.extras = [xh]
    e.noOfExtraHeaders, e.lenExtra, e.noOfBlocks = 1, F.EXTRA_HEADER_SIZE, 3
    packed = [zlib.compress(p, 6) for p in pieces] + [zlib.compress(EAS, 6)]
    xh.lenZip = len(packed[2])
    rec = F.pack_file_entry(e)
    head = len(rec) + 1 + 3 * F.BLOCK_RECORD_SIZE
    pos, recs = head, []
    infos = [F.BLOCKINFO_FIRST, F.BLOCKINFO_LAST, F.BLOCKINFO_EXTRA | F.BLOCKINFO_FIRST | F.BLOCKINFO_LAST]
    oris = pieces + [EAS]
    for i, z in enumerate(packed):
        br = F.BlockRecord(blockNo=i, fileNo=0, dataFileNo=0, crc32=zlib.crc32(oris[i]), lenOri=len(oris[i]),
                           lenZip=len(z), fileStartData=pos, blockInfo=infos[i],
                           blockType=F.EXTRA_BLOCKTYPE[F.EXTRATYPE_OS2EA] if i == 2 else F.BLOCKTYPE_DATA)
        recs.append(F.pack_block_record(br))
        pos += len(z)
    stream = rec + bytes([3]) + b"".join(recs) + b"".join(packed)
    write("entry", "entry_with_ea", struct.pack("<H", block_size) + stream)
    traced = bytearray(stream)
    traced[len(rec)] |= 0x80  # the count byte's high bit: debug level 9
    write("entry", "entry_with_ea_traced", struct.pack("<H", block_size) + traced)


def unpacks():
    for name, data, size in (("text", text(3000, 13), 4096), ("noise", noise(512, 14), 512),
                             ("empty", b"", 61440)):
        z = zlib.compress(data, 9)
        write("unpack", name, struct.pack("<HHI", size, len(data), zlib.crc32(data)) + z)


def restores():
    lists = [F.build_fea2([(b"comment", b"seed value"), (0x80, b"mime", b"text/plain")]),
             F.build_fea2([(b"a", b"")], pad=False)]
    write("restore", "plain_name", b"dir/sub/file.txt")
    write("restore", "hostile_name", b"dir/../../etc/passwd")
    write("restore", "dotted_name", b"./a//b/./c/")
    write("restore", "name_and_list", b"f" + SEP + lists[0])
    write("restore", "short_list", b"x" + SEP + lists[1])


def tool_made(bin_dir):
    """Two chapters made by the tools: with data files (data file corpus) and without (archive)."""
    def run(*args, cwd):
        subprocess.run([os.path.join(bin_dir, args[0])] + list(args[1:]), cwd=cwd, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=dict(os.environ, TZ="UTC"))

    work = tempfile.mkdtemp(prefix="vuq-corpus-")
    try:
        src = os.path.join(work, "t")
        os.makedirs(os.path.join(src, "d"))
        with open(os.path.join(src, "a.txt"), "wb") as f:
            f.write(text(1800, 21))
        with open(os.path.join(src, "d", "b.bin"), "wb") as f:
            f.write(noise(300, 22))
        try:
            os.setxattr(os.path.join(src, "a.txt"), "user.comment", b"seed")
        except OSError:
            pass
        for name, sizes in (("fz.vuq", ["-f64k"]), ("m.vuq", [])):
            run("vuqcreate", name, "-b1k", *sizes, cwd=work)
            run("vuqarchive", name, "-none", "-r", "t", cwd=work)
        with open(os.path.join(src, "d", "c.txt"), "wb") as f:
            f.write(text(500, 23))
        for name in ("fz.vuq", "m.vuq"):
            run("vuqarchive", name, "-ntwo", "-cf", "-r", "t", cwd=work)
        with open(os.path.join(work, "m.vuq"), "rb") as f:
            write("archive", "tools_two_chapters", f.read())
        pieces = []
        for n in ["fz.vuq"] + sorted(x for x in os.listdir(work) if x.startswith("fz.vuq_")):
            with open(os.path.join(work, n), "rb") as f:
                pieces.append(f.read())
        write("datafile", "tools_two_chapters", SEP.join(pieces[:3]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if "--tools" in sys.argv:
        tool_made(sys.argv[sys.argv.index("--tools") + 1])
    built = archives()
    datafiles()
    records(built)
    entries()
    unpacks()
    restores()


if __name__ == "__main__":
    main()
