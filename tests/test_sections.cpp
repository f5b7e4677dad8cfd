// test_sections.cpp -- a chapter's block record, file entry and data file header sections:
// written, read back (and by an independent Python reader), rebuilt, and refused when damaged

#include "store_fixture.h"

#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "engine/alloc.h"
#include "engine/chapters.h"
#include "engine/dfheader.h"
#include "engine/extradata.h"
#include "engine/fileentry.h"
#include "engine/sections.h"

using namespace store_test;

namespace {

// A process exit status keeps just the low eight bits of the code, so the expected value is cut
// the same way before it is compared: -3 would be seen as 253, for example.
constexpr int exitCode(int code) { return code & 0xFF; }

// Fixture for one chapter that is built in memory, written to the main file and read back. A test
// calls buildChapter or vuq_chap_init first, then writeSections, and reads into a separate record
// from stored(), so that whatever the reader delivers must have come from the file.
class Sections : public StoreTest {
protected:
    vuq_chapter ch = {};
    // These are deques because adding at the end leaves existing elements where they are. The
    // chapter and its entries link to them by pointer, and a vector that grew would leave those
    // links dangling.
    std::deque<vuq_file_entry> entries;
    // Owns the characters that the entries' name pointers refer to. A short name may lie inside
    // the string object itself, so the string must not move either.
    std::deque<std::string> names;
    std::deque<vuq_extra_header> extras;
    // Chunk header positions in the main file; writeSections sets posH, posF, posD and the end of
    // the file, posEnd, so they hold nothing useful before it has run.
    long posB = 0, posH = 0, posF = 0, posD = 0, posEnd = 0;

    // The chapter must have been initialised, since the entry takes its number from the current
    // file count. Adding the entry raises that count, so successive calls give 0, 1, 2.
    vuq_file_entry *addEntry(const std::string &name, uint32_t attributes = 0)
    {
        // The name is stored first because the entry keeps a pointer into this string instead of a
        // copy.
        names.push_back(name);
        entries.emplace_back();
        vuq_file_entry *e = &entries.back();
        *e = {};
        e->fileNo = ch.noOfFiles;
        e->chapterNo = ch.chapterNo;
        e->reserved = 0xFF;
        e->attributes = attributes;
        e->filenameUTF8 = e->filenameExt = names.back().data();
        e->lenUTF8 = e->lenExt = (uint16_t)name.size();
        // The time differs from entry to entry, 1700000000 for file 0 and 1700000001 for file 1,
        // so entries that changed places would show up in the comparison.
        e->mtime = 1700000000u + e->fileNo;
        EXPECT_EQ(vuq_chap_addFileEntry(&ch, e), 0);
        return e;
    }

    // A block of the entry's data, packed, deduplicated and stored as the archive tool does.
    vuq_block_header *addBlock(vuq_file_entry *e, const Bytes &data, uint8_t info)
    {
        vuq_block_header *b = makeBlock(data);
        b->fileNo = e->fileNo;
        b->blockNo = e->noOfBlocks++;
        // The flags go in before the block is offered and linked; assigning them afterwards would
        // wipe out the bit that marks a repeated block as already stored.
        b->blockInfo = info;
        offer(b);
        vuq_fe_addBlock(e, b);
        // A repeated block counts too, because it still gets a record of its own although its
        // bytes are not stored again. The block record writer checks its lists against this
        // number.
        ch.noOfBlockHeader++;
        return b;
    }

    // The chapter of the tests: a file with two data blocks and extended attributes in one
    // block, a directory, and a file whose only block repeats the first one's content.
    void buildChapter()
    {
        vuq_chap_init(&ch, 0, "chapter", "", "V0.6.3", "UTF-8");
        fseek(mainStream, 0, SEEK_END);
        posB = ftell(mainStream);
        vuq_data_chunk chunkB;
        vuq_block_datachunk_init(&chunkB, VUQ_MAGIC_BLOCKDATA, 0, 0);
        ASSERT_EQ(vuq_io_writechunkblock(mainStream, &chunkB), 0);

        // Kept in a variable because the third entry offers exactly these bytes again to obtain a
        // repeated block.
        const Bytes first = textBytes(61440, 21);
        vuq_file_entry *a = addEntry("docs/a.txt");
        addBlock(a, first, VUQ_BLOCKINFO_FIRST);
        addBlock(a, randomBytes(1000, 22), VUQ_BLOCKINFO_LAST);
        extras.emplace_back();
        vuq_extra_header *h = &extras.back();
        *h = {};
        h->type = VUQ_EXTRATYPE_OS2EA;
        const Bytes ea = textBytes(300, 23);
        ASSERT_EQ(vuq_fe_createBuffer2ExtraHeader(h, ea.data(), (uint32_t)ea.size()), 0);
        vuq_block_header *eb = h->pFirstBlock;
        // The attribute block takes the next number in the same file after the data blocks, here 2
        // after 0 and 1, and shares their list. The extra header merely points at where its own
        // blocks begin.
        eb->fileNo = a->fileNo;
        eb->blockNo = a->noOfBlocks++;
        offer(eb);
        vuq_fe_addBlock(a, eb);
        ch.noOfBlockHeader++;
        ASSERT_EQ(vuq_fe_addExtraHeader(a, h), 0);
        // The entry must announce its extra data consistently: header count, total length and flag
        // describe the one header added above.
        a->noOfExtraHeaders = 1;
        a->lenExtra = h->length;
        a->flags |= VUQ_FEFLAG_EXTRADATA;

        addEntry("docs", VUQ_ATTR_DIRECTORY);
        vuq_file_entry *c = addEntry("b.bin");
        // Gives this entry a flag that the others lack, so the round trip also covers a different
        // flags value.
        c->flags |= VUQ_FEFLAG_RAWNAME;
        // If this block were not recognised as a repeat, the chapter would hold four blocks with
        // bytes of their own and the later expectation of three would fail.
        vuq_block_header *same = addBlock(c, first, VUQ_BLOCKINFO_FIRST | VUQ_BLOCKINFO_LAST);
        ASSERT_TRUE(same->blockInfo & VUQ_BLOCKINFO_STORED);

        vuq_datafile_header *df = vuq_df_createNewDataFile(1, nullptr, nullptr);
        ASSERT_NE(df, nullptr);
        // An arbitrary recognisable size that both readers must give back.
        df->curDataSize = 4242;
        ASSERT_EQ(vuq_chap_addDataFileHeader(&ch, df), 0);
        ch.noOfDataFiles = 1;
    }

    // Writes the three inventory sections behind the block data, as the archive tool does,
    // and rewrites their chunk headers with the final sizes. Returns the writers' codes.
    std::vector<int> writeSections()
    {
        std::vector<int> rc;
        vuq_data_chunk chunkH, chunkF, chunkD;
        fseek(mainStream, 0, SEEK_END);
        vuq_io_doQuadAlign(mainStream);
        // The headers are first written with provisional sizes, because a section's length is
        // known only once the following one has started. Writing also settles ownFilePosition,
        // which the second pass needs.
        vuq_block_datachunk_init(&chunkH, VUQ_MAGIC_BLOCKHEADER, 0, ch.noOfBlockHeader);
        vuq_io_writechunkblock(mainStream, &chunkH);
        rc.push_back(vuq_chap_writeAllBlockHeader(&ch, mainStream));
        vuq_io_doQuadAlign(mainStream);
        vuq_block_datachunk_init(&chunkF, VUQ_MAGIC_FILEENTRY, 0, 0);
        vuq_io_writechunkblock(mainStream, &chunkF);
        rc.push_back(vuq_chap_writeAllFileEntries(&ch, mainStream));
        vuq_io_doQuadAlign(mainStream);
        vuq_block_datachunk_init(&chunkD, VUQ_MAGIC_DATAFILE, 0, 0);
        vuq_io_writechunkblock(mainStream, &chunkD);
        rc.push_back(vuq_chap_writeAllDatFilesHeader(&ch, mainStream));
        posEnd = ftell(mainStream);
        posH = (long)chunkH.ownFilePosition;
        posF = (long)chunkF.ownFilePosition;
        posD = (long)chunkD.ownFilePosition;
        // A size runs from behind the section's own 16-byte header to the next header, so
        // alignment padding counts as part of it. With posH at 1024 and posF at 1144, the size is
        // 1144 - 1024 - 16 = 104, room for four records of 26 bytes.
        chunkH.size = (uint32_t)(posF - posH - 16);
        chunkF.size = (uint32_t)(posD - posF - 16);
        chunkD.size = (uint32_t)(posEnd - posD - 16);
        for (vuq_data_chunk *c : {&chunkH, &chunkF, &chunkD}) {
            // Going back to the recorded position replaces the provisional header in place; the
            // section behind it is not touched.
            fseek(mainStream, (long)c->ownFilePosition, SEEK_SET);
            vuq_io_writechunkblock(mainStream, c);
        }
        // The Python reader opens the file by its path, so nothing may remain in the stream's
        // buffer.
        fflush(mainStream);
        ch.fileStartBlockHeader = (uint32_t)posH;
        ch.fileStartFileEntries = (uint32_t)posF;
        ch.fileStartDataFiles = (uint32_t)posD;
        ch.sizeBlockHeader = chunkH.size;
        ch.sizeFileEntries = chunkF.size;
        ch.sizeDataFiles = chunkD.size;
        return rc;
    }

    // The chapter record as the chapter chunk gives it back: positions and counts, no lists.
    vuq_chapter stored() const
    {
        // The section sizes stay zero as well, so a reader gets no help from the sizes that
        // writeSections noted in ch.
        vuq_chapter r = {};
        r.chapterNo = ch.chapterNo;
        r.fileStartBlockHeader = ch.fileStartBlockHeader;
        r.fileStartFileEntries = ch.fileStartFileEntries;
        r.fileStartDataFiles = ch.fileStartDataFiles;
        r.noOfBlockHeader = ch.noOfBlockHeader;
        r.noOfFiles = ch.noOfFiles;
        r.noOfDataFiles = ch.noOfDataFiles;
        return r;
    }

    // Overwrites bytes in place without shifting what follows, so the other recorded positions
    // stay valid.
    void patch(long off, const Bytes &bytes)
    {
        fseek(mainStream, off, SEEK_SET);
        fwrite(bytes.data(), 1, bytes.size(), mainStream);
        fflush(mainStream);
    }
};

// Two lower-case digits per byte, the form Python's bytes.hex() prints. The loop variable is
// unsigned so that a byte above 0x7F does not become negative before the shift; 't' (0x74) gives
// "74".
std::string hex(const std::string &s)
{
    std::ostringstream o;
    for (unsigned char c : s)
        o << std::hex << (c >> 4) << (c & 15);
    return o.str();
}

// The reading order matters: block records and file entries must both be in memory before the
// rebuild can hand the blocks to their files.
TEST_F(Sections, chapter_sections_round_trip)
{
    buildChapter();
    ASSERT_EQ(writeSections(), (std::vector<int>{0, 0, 0}));

    vuq_chapter r = stored();
    setBlockSize(61440, 5); // a new run: empty block table
    ASSERT_EQ(vuq_chap_readAllBlockHeader(&r, mainStream), 0);
    // The repeated block carries 0x08 and is not entered; the three owners of bytes are.
    EXPECT_EQ(vuq_block_getBlockCount(), 3u);
    ASSERT_EQ(vuq_chap_readAllDataFileHeader(&r, mainStream), 0);
    // The name hash is set up before the entries are read, so this read also runs with the check
    // for repeated names and must pass it.
    vuq_chap_initFileHash(&r);
    ASSERT_EQ(vuq_chap_readAllFileEntries(&r, mainStream), 0);
    ASSERT_EQ(vuq_chap_rebuildBlockHeaderList(&r), 0);

    // File entries with their names, extra headers and block lists.
    const vuq_file_entry *w = &entries[0];
    const vuq_file_entry *e = r.pFileEntryList;
    for (int i = 0; i < 3; i++, w = &entries[(size_t)i], e = e->pNextFile) {
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->filenameUTF8, w->filenameUTF8);
        EXPECT_STREQ(e->filenameExt, w->filenameUTF8);
        EXPECT_EQ(e->fileNo, w->fileNo);
        EXPECT_EQ(e->noOfBlocks, w->noOfBlocks);
        EXPECT_EQ(e->mtime, w->mtime);
        EXPECT_EQ(e->attributes, w->attributes);
        EXPECT_EQ(e->flags, w->flags);
        // Both lists are walked in step; the null check after the loop catches surplus blocks on
        // the side that was read.
        const vuq_block_header *wb = w->pBlockList, *rb = e->pBlockList;
        for (; wb != nullptr; wb = wb->pNext, rb = rb->pNext) {
            ASSERT_NE(rb, nullptr);
            EXPECT_EQ(rb->crc32, wb->crc32);
            EXPECT_EQ(rb->lenOri, wb->lenOri);
            EXPECT_EQ(rb->lenZip, wb->lenZip);
            EXPECT_EQ(rb->fileStartData, wb->fileStartData);
            EXPECT_EQ(rb->blockInfo, wb->blockInfo);
            EXPECT_EQ(rb->blockNo, wb->blockNo);
        }
        EXPECT_EQ(rb, nullptr);
    }
    EXPECT_EQ(e, nullptr);
    const vuq_file_entry *a = r.pFileEntryList;
    ASSERT_NE(a->pExtraHeader, nullptr);
    // Compares pointers, not contents: the header must point at the very block that is third in
    // the file's list, behind the two data blocks.
    EXPECT_EQ(a->pExtraHeader->pFirstBlock, a->pBlockList->pNext->pNext);
    // The extended attributes join again from the archive.
    unsigned char *ea = nullptr;
    uint32_t eaLen = 0;
    ASSERT_EQ(vuq_fe_createExtraHeader2Buffer(a->pExtraHeader, &ea, &eaLen, mainStream), 0);
    EXPECT_EQ(Bytes(ea, ea + eaLen), textBytes(300, 23));
    // The joined buffer belongs to the caller.
    vuq_free(ea);

    // The data file header, named after the current main file.
    ASSERT_NE(r.pDataFileList, nullptr);
    EXPECT_STREQ(r.pDataFileList->filename, "t.vuq_0001");
    EXPECT_STREQ(r.pDataFileList->mainfilename, "t.vuq");
    EXPECT_EQ(r.pDataFileList->curDataSize, 4242u);
    // With nothing registered the count is 1, so the one header read here makes it 2.
    EXPECT_EQ(vuq_df_getFileCount(), 2);
}

// Compares text: the expected lines are made from the records in memory, while a Python script
// prints the same lines from the bytes in the file. A mistake shared by the C++ writer and reader
// would pass the round trip but not this test.
TEST_F(Sections, sections_read_back_by_an_independent_reader)
{
    buildChapter();
    ASSERT_EQ(writeSections(), (std::vector<int>{0, 0, 0}));

    // What the bytes must say, from the records in memory.
    std::ostringstream want;
    want << "H " << ch.noOfBlockHeader << "\n";
    // Follows the entries and their block lists, the order in which the records must lie in the
    // file. Spacing and field order must match the script's print calls exactly.
    for (const vuq_file_entry &e : entries)
        for (const vuq_block_header *b = e.pBlockList; b; b = b->pNext)
            want << "B " << b->fileNo << " " << b->blockNo << " " << b->dataFileNo << " " << b->crc32 << " "
                 << b->lenOri << " " << b->lenZip << " " << b->fileStartData << " " << (int)b->blockInfo << " "
                 << (int)b->blockType << " ok\n";
    for (const vuq_file_entry &e : entries) {
        want << "F " << e.fileNo << " " << hex(e.filenameUTF8) << " " << e.noOfBlocks << " " << (int)e.flags << " "
             << e.attributes << " " << e.mtime << " ok";
        for (const vuq_extra_header *x = e.pExtraHeader; x; x = x->pNext)
            want << " X " << x->type << " " << x->length << " " << x->lenOri << " " << x->crc32 << " "
                 << x->noOfBlocks;
        want << "\n";
    }
    want << "D 1 " << hex("t.vuq_0001") << " 4242 ok\n";

    const std::string script = (dir / "read.py").string();
    // The temporary stream is destroyed at the end of this statement, which closes the file, so
    // the script is complete before Python starts.
    std::ofstream(script) << R"(
import sys, zlib
from vuqtest import format as f
path, posH, posF, posD, nFiles, nData = sys.argv[1], *map(int, sys.argv[2:])
buf = open(path, 'rb').read()
ok = lambda r: 'ok' if r.crc_calc == r.hea16CRC else 'BADCRC'
h = f.parse_chunk_header(buf, posH)
assert h.magic == f.MAGIC_BLOCKHEADER and posH + 16 + 26 * h.count <= posF
print('H', h.count)
for i in range(h.count):
    b = f.parse_block_record(buf, posH + 16 + 26 * i)
    # the stored bytes unpack, independently, to the recorded length and CRC-32
    data = zlib.decompress(buf[b.fileStartData:b.fileStartData + b.lenZip])
    assert len(data) == b.lenOri and zlib.crc32(data) == b.crc32, i
    print('B', b.fileNo, b.blockNo, b.dataFileNo, b.crc32, b.lenOri, b.lenZip, b.fileStartData,
          b.blockInfo, b.blockType, ok(b))
c = f.parse_chunk_header(buf, posF)
assert c.magic == f.MAGIC_FILEENTRY and c.size == posD - posF - 16
off = posF + 16
for i in range(nFiles):
    e = f.parse_file_entry(buf, off, posD)
    off += e.size_stored
    line = ['F', e.fileNo, e.name.hex(), e.noOfBlocks, e.flags, e.attributes, e.mtime, ok(e)]
    for x in e.extras:
        line += ['X', x.type, x.length, x.lenOri, x.crc32, x.noOfBlocks]
    print(*line)
assert off <= posD
d = f.parse_chunk_header(buf, posD)
assert d.magic == f.MAGIC_DATAFILE and d.size == len(buf) - posD - 16
r = f.parse_datafile_header(buf, posD + 16, f.DFMODE_MAIN)
print('D', r.datFil_No, r.name.hex(), r.curDataSize, ok(r))
)";
    const std::string out = (dir / "out.txt").string();
    std::ostringstream cmd;
    // PYTHONPATH lets the script import the vuqtest package. Standard error goes to the same
    // output file, so a Python traceback appears in the failure message below.
    cmd << "PYTHONPATH='" << VUQ_TEST_DIR << "' python3 '" << script << "' '" << mainPath << "' " << posH << " "
        << posF << " " << posD << " " << ch.noOfFiles << " " << ch.noOfDataFiles << " > '" << out << "' 2>&1";
    int status = system(cmd.str().c_str());
    std::stringstream got;
    got << std::ifstream(out).rdbuf();
    // The status is checked first: if a Python assertion fails, its traceback is reported instead
    // of a plain difference between two texts.
    ASSERT_EQ(status, 0) << got.str();
    EXPECT_EQ(got.str(), want.str());
}

TEST_F(Sections, writers_report_a_count_that_differs_from_the_chapter)
{
    buildChapter();
    // Just the counts are raised and the lists stay as they are, so each writer finds one element
    // fewer than the chapter claims.
    ch.noOfBlockHeader++;     // lists hold one block record less
    ch.noOfFiles++;           // and one file entry less
    ch.noOfDataFiles++;       // and one data file header less
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::vector<int> rc = writeSections();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // A mismatch in one section does not keep writeSections from trying the next, so all three
    // codes are collected.
    EXPECT_EQ(rc, (std::vector<int>{VUQ_MSG_INTERNAL, VUQ_MSG_INTERNAL, VUQ_MSG_INTERNAL}));
    // The number found comes first and the chapter's count second. The data file message further
    // down names the expected count first and goes to standard error.
    EXPECT_NE(out.find("block header count is differing: 4 != 5"), std::string::npos) << out;
    EXPECT_NE(out.find("file entry count is differing: 3 != 4"), std::string::npos) << out;
    EXPECT_NE(err.find("expected 2, but found 1 data files header"), std::string::npos) << err;
}

// The count alone does not let the reader skip the section: even for zero records it must find the
// right magic at the given position.
TEST_F(Sections, zero_block_records_still_need_their_chunk_header)
{
    vuq_chap_init(&ch, 0, "empty", "", "V0.6.3", "UTF-8");
    ASSERT_EQ(writeSections(), (std::vector<int>{0, 0, 0}));
    vuq_chapter r = stored();
    ASSERT_EQ(vuq_chap_readAllBlockHeader(&r, mainStream), 0);
    EXPECT_EQ(r.pBlockHeaderList, nullptr);
    r.fileStartBlockHeader = (uint32_t)posF; // a "VUQF" where "VUQH" belongs
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_chap_readAllBlockHeader(&r, mainStream), VUQ_MSG_MAGIC);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(vuq_chap_rebuildBlockHeaderList(&r), 0); // no entries, no blocks
}

// ---- damaged sections ----

TEST_F(Sections, damaged_block_record_section_is_refused)
{
    buildChapter();
    ASSERT_EQ(writeSections(), (std::vector<int>{0, 0, 0}));
    // Each row damages a fresh record, or the setting it is read under, and names the code
    // expected from the reader. One record too many asks for 5 * 26 = 130 bytes where the section
    // holds four records, 104 bytes, plus any padding.
    struct Row {
        const char *what;
        std::function<void(vuq_chapter &)> damage;
        int expected;
    } rows[] = {
        {"count that wraps the array size", [](vuq_chapter &r) { r.noOfBlockHeader = 0xFFFFFFFF; }, VUQ_MSG_CORRUPT},
        {"count one beyond the section", [](vuq_chapter &r) { r.noOfBlockHeader++; }, VUQ_MSG_CORRUPT},
        {"section behind the end of the file",
         [this](vuq_chapter &r) { r.fileStartBlockHeader = (uint32_t)posEnd + 64; }, VUQ_MSG_READ},
        {"lengths beyond the block size", [this](vuq_chapter &) { setBlockSize(1024, 5); }, VUQ_MSG_CORRUPT},
    };
    for (Row &row : rows) {
        // Restored for each row before the damage is applied, since the last row lowers the block
        // size to 1024, below the recorded length of 61440. Doing it after the damage would undo
        // that row.
        setBlockSize(61440, 5);
        vuq_chapter r = stored();
        row.damage(r);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(vuq_chap_readAllBlockHeader(&r, mainStream), row.expected) << row.what;
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        // The message and the empty list are checked for refused records; the row that fails on
        // reading is checked by its code alone.
        if (row.expected == VUQ_MSG_CORRUPT) {
            EXPECT_NE(err.find("damaged archive"), std::string::npos) << row.what << ": " << err;
            EXPECT_EQ(r.pBlockHeaderList, nullptr) << row.what;
        }
    }
}

TEST_F(Sections, damaged_data_file_section_is_refused)
{
    buildChapter();
    ASSERT_EQ(writeSections(), (std::vector<int>{0, 0, 0}));
    struct Row {
        const char *what;
        std::function<void(vuq_chapter &)> damage;
        int expected;
    } rows[] = {
        {"count beyond the section", [](vuq_chapter &r) { r.noOfDataFiles = 500; }, VUQ_MSG_CORRUPT},
        {"largest count", [](vuq_chapter &r) { r.noOfDataFiles = 0xFFFF; }, VUQ_MSG_CORRUPT},
        {"section where the block records are", [this](vuq_chapter &r) { r.fileStartDataFiles = (uint32_t)posH; },
         VUQ_MSG_MAGIC},
    };
    for (Row &row : rows) {
        vuq_chapter r = stored();
        row.damage(r);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(vuq_chap_readAllDataFileHeader(&r, mainStream), row.expected) << row.what;
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.pDataFileList, nullptr) << row.what;
    }
    // The headers are refused before any of them enters the program-wide table, which would
    // otherwise outlive the failed read.
    EXPECT_EQ(vuq_df_getFileCount(), 1); // nothing registered
}

// The file entry reader ends the process on a damaged section, with the code as exit status.
TEST_F(Sections, damaged_file_entry_section_ends_the_run_with_its_code)
{
    buildChapter();
    ASSERT_EQ(writeSections(), (std::vector<int>{0, 0, 0}));
    vuq_chapter r = stored();
    // The chapter has three entries, so the claim becomes 1003, the number the message must name.
    r.noOfFiles += 1000;
    // EXPECT_EXIT runs the reader in a child process, so the exit does not end the test run, and
    // matches the text against the child's standard error.
    EXPECT_EXIT(vuq_chap_readAllFileEntries(&r, mainStream), testing::ExitedWithCode(exitCode(VUQ_MSG_CORRUPT)),
                "claims 1003 file entries");
    // Starts again from an undamaged record; otherwise the raised count would still be in place
    // and could hide the magic check.
    r = stored();
    r.fileStartFileEntries = (uint32_t)posH;
    EXPECT_EXIT(vuq_chap_readAllFileEntries(&r, mainStream), testing::ExitedWithCode(exitCode(VUQ_MSG_MAGIC)),
                "bad archive - expected magic");
    // The second record's name length is made overlong.
    r = stored();
    // Skips the 16-byte chunk header and the whole first record: 68 fixed bytes, the 10 bytes of
    // "docs/a.txt" and 18 bytes for its extra header. The second record therefore starts at posF +
    // 112.
    const long second = posF + 16 + 68 + 10 + 18;
    // The length is the last field of the 68 fixed bytes, low byte first: D0 07 is 0x07D0, or
    // 2000, where the name "docs" has 4 bytes.
    patch(second + 66, {0xD0, 0x07});
    EXPECT_EXIT(vuq_chap_readAllFileEntries(&r, mainStream), testing::ExitedWithCode(exitCode(VUQ_MSG_CORRUPT)),
                "damaged file entry record");
}

// The same section is read twice, and the name hash alone decides the outcome: without it both
// entries are accepted, with it the second one ends the process.
TEST_F(Sections, repeated_names_end_a_hashed_read_only)
{
    vuq_chap_init(&ch, 0, "twice", "", "V0.6.3", "UTF-8");
    addEntry("same");
    addEntry("same");
    ASSERT_EQ(writeSections(), (std::vector<int>{0, 0, 0}));
    vuq_chapter r = stored();
    ASSERT_EQ(vuq_chap_readAllFileEntries(&r, mainStream), 0); // no name hash: both are read
    ASSERT_NE(r.pFileEntryList, nullptr);
    ASSERT_NE(r.pFileEntryList->pNextFile, nullptr);
    EXPECT_EQ(r.pFileEntryList->pNextFile->fileNo, 1u);
    vuq_chapter h = stored();
    vuq_chap_initFileHash(&h);
    EXPECT_EXIT(vuq_chap_readAllFileEntries(&h, mainStream), testing::ExitedWithCode(exitCode(VUQ_MSG_DUPNAME)),
                "error: ");
}

// ---- rebuild of the per-file block lists ----

class Rebuild : public testing::Test {
protected:
    // Built by hand without any file, so the rebuild is tested apart from the section readers. The
    // deques below keep the linked elements in place, as in the other fixture.
    vuq_chapter ch = {};
    std::deque<vuq_file_entry> entries;
    std::deque<vuq_block_header> blocks;

    // Links entries in the given order, with gaps in the numbers allowed. Meant to be called once
    // per test: a second call would start with no predecessor and replace the head of the list.
    void files(std::initializer_list<uint32_t> numbers)
    {
        vuq_file_entry *prev = nullptr;
        for (uint32_t n : numbers) {
            entries.emplace_back();
            vuq_file_entry *e = &entries.back();
            *e = {};
            e->fileNo = n;
            if (prev)
                prev->pNextFile = e;
            else
                ch.pFileEntryList = e;
            prev = e;
        }
    }

    // Appends to the chapter's single block list, in the order in which records would have been
    // read, and keeps the count in step with it.
    vuq_block_header *block(uint32_t fileNo, uint8_t info = 0)
    {
        blocks.emplace_back();
        vuq_block_header *b = &blocks.back();
        *b = {};
        b->fileNo = fileNo;
        b->blockInfo = info;
        if (blocks.size() > 1)
            blocks[blocks.size() - 2].pNext = b;
        else
            ch.pBlockHeaderList = b;
        ch.noOfBlockHeader++;
        return b;
    }

    // Follows pNext, the same link that first chains all blocks of the chapter. The number is
    // right only if the rebuild has cut the chain after the file's last block.
    static int count(const vuq_file_entry &e)
    {
        int n = 0;
        for (const vuq_block_header *b = e.pBlockList; b; b = b->pNext)
            n++;
        return n;
    }
};

// The file numbers have gaps, so blocks must be matched by number and not by position in the list:
// the blocks of file 5 belong to the third entry.
TEST_F(Rebuild, blocks_go_to_their_file_numbers)
{
    files({0, 2, 5});
    for (uint32_t n : {0u, 0u, 2u, 5u, 5u})
        block(n);
    ASSERT_EQ(vuq_chap_rebuildBlockHeaderList(&ch), 0);
    EXPECT_EQ(count(entries[0]), 2);
    EXPECT_EQ(count(entries[1]), 1);
    EXPECT_EQ(count(entries[2]), 2);
    // Index 3 is the first block of file 5 in 0, 0, 2, 5, 5. The rebuild relinks the existing
    // blocks and makes no copies.
    EXPECT_EQ(entries[2].pBlockList, &blocks[3]);
}

TEST_F(Rebuild, blocks_beyond_the_last_entry_fail)
{
    files({0, 5});
    block(0);
    // No entry has number 7 or higher, so the search runs off the end of the entry list after one
    // block has been placed.
    block(7);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_chap_rebuildBlockHeaderList(&ch), VUQ_MSG_NOTOK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no more file entries after 1 of 2 blocks"), std::string::npos) << out;
    // The block placed before the failure stays with its file.
    EXPECT_EQ(count(entries[0]), 1);
}

TEST_F(Rebuild, blocks_without_entries_fail)
{
    block(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_chap_rebuildBlockHeaderList(&ch), VUQ_MSG_NOTOK);
    testing::internal::GetCapturedStdout();
}

// An extra block marked as first moves on to the next header that owns blocks, and one without
// that mark continues the current header. Headers whose data needs no blocks are passed over.
TEST_F(Rebuild, extra_blocks_open_the_next_header_that_owns_blocks)
{
    files({0});
    vuq_extra_header direct = {}, withBlocks = {}, second = {};
    // This header has a length but no blocks, so its pFirstBlock must stay null although it is
    // first in the list.
    direct.length = 25;
    withBlocks.noOfBlocks = 2;
    second.noOfBlocks = 1;
    direct.pNext = &withBlocks;
    withBlocks.pNext = &second;
    entries[0].pExtraHeader = &direct;
    block(0, VUQ_BLOCKINFO_FIRST | VUQ_BLOCKINFO_LAST);
    vuq_block_header *x1 = block(0, VUQ_BLOCKINFO_EXTRA | VUQ_BLOCKINFO_FIRST);
    block(0, VUQ_BLOCKINFO_EXTRA | VUQ_BLOCKINFO_LAST);
    vuq_block_header *x2 = block(0, VUQ_BLOCKINFO_EXTRA | VUQ_BLOCKINFO_FIRST | VUQ_BLOCKINFO_LAST);
    ASSERT_EQ(vuq_chap_rebuildBlockHeaderList(&ch), 0);
    EXPECT_EQ(direct.pFirstBlock, nullptr);
    EXPECT_EQ(withBlocks.pFirstBlock, x1);
    EXPECT_EQ(second.pFirstBlock, x2);
    // The three extra blocks remain in the file's own list behind the data block; the headers just
    // point into it.
    EXPECT_EQ(count(entries[0]), 4);
}

} // namespace
