// test_datafiles.cpp -- data file table: naming, rollover, heads and final sizes, checks, damaged input

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/blocks.h"
#include "engine/chapters.h"
#include "engine/datafiles.h"
#include "engine/dfheader.h"
#include "engine/records.h"
#include "engine/types.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kIdent = 0x1234ABCD;

// A fresh directory per test, and the table set up for <dir>/backup.vuq.
class DataFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // The directory carries the test's name so that tests do not see one another's files, and
        // it is emptied first in case an aborted run left something behind.
        dir = fs::path(testing::TempDir()) /
              ("vuq_df_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        mainPath = (dir / "backup.vuq").string();
        mainStream = fopen(mainPath.c_str(), "w+b");
        ASSERT_NE(mainStream, nullptr);
    }
    void TearDown() override
    {
        // The engine never releases its headers; the test does, so that nothing it made leaks.
        std::set<vuq_datafile_header *> all(owned.begin(), owned.end());
        for (int n = 0; n < vuq_df_getFileCount(); ++n)
            all.insert(vuq_df_getCurrDataFile(n));
        for (vuq_datafile_header *h : all) {
            // The main stream is left out here because the fixture closes it itself below.
            if (h && h->fileHandle && h->fileHandle != mainStream)
                fclose(h->fileHandle);
            free(h);
        }
        owned.clear();
        if (mainStream)
            fclose(mainStream);
        fs::remove_all(dir);
    }
    // Sets up a table whose entry 0 is the main file. limit is the greatest size of a data file in
    // bytes, and 0 means that blocks stay in the main file.
    void init(uint32_t limit)
    {
        vuq_archive_chunk arc{};
        arc.dataFilesSize = limit;
        arc.identCRC = kIdent;
        ASSERT_EQ(vuq_df_init(&arc, mainStream, mainPath.c_str()), 0);
        vuq_chap_init(&chapter, 0, "run", "", "V0.6.3", "UTF-8");
    }
    // Data file 1 begun as the archive run does it before its first file.
    void beginFirstDataFile()
    {
        // The steps build on each other: the header must be in the table before a handle for
        // number 1 can be asked for, and that handle is needed to write the head. The chapter's
        // own count is raised by the caller, not by vuq_chap_addDataFileHeader.
        vuq_datafile_header *h = vuq_df_createNewDataFile(1, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        h->firstChap = h->lastChap = chapter.chapterNo;
        ASSERT_EQ(vuq_df_addDataFile(h), 0);
        vuq_chap_addDataFileHeader(&chapter, h);
        chapter.noOfDataFiles++;
        ASSERT_EQ(vuq_df_writeNewDataFile(1, h, vuq_df_getReadWriteHandle(1)), 0);
    }
    // Writes one block of len bytes the way the packing does; returns its data file.
    int storeBlock(vuq_block_header &b, std::vector<unsigned char> &bytes)
    {
        // The write handle is chosen from the block's lenZip, so the caller must have set that
        // first. Asking for it may close the current data file and begin the next one, which is
        // why the number comes back together with the stream.
        FILE *f = nullptr;
        int no = -1;
        EXPECT_EQ(vuq_df_getCheckedWriteHandle(&f, &no, &chapter, &b), 0);
        b.dataFileNo = uint16_t(no);
        b.pZipData = bytes.data();
        EXPECT_EQ(vuq_io_writeBlockZipDataToFile(&b, f), 0);
        // The recorded size has to grow after each write, because the next call weighs it against
        // the limit. Without this the third 30000-byte block would appear to fit behind a bare
        // head.
        vuq_df_addFileSize(no, b.lenZip);
        return no;
    }
    // A header as the archive would give it back: read, not begun in this run.
    vuq_datafile_header *readHeader(uint16_t no, const char *name)
    {
        // calloc leaves the stream null and the sizes 0, like a data file not opened yet. The
        // header goes into owned at once, so it is freed even if a test stops before adding it to
        // the table.
        auto *h = static_cast<vuq_datafile_header *>(calloc(1, sizeof(vuq_datafile_header)));
        h->datFil_No = no;
        snprintf(h->filename, sizeof h->filename, "%s", name);
        h->lenfilename = uint16_t(strlen(name));
        owned.push_back(h);
        return h;
    }
    std::string dfPath(int n)
    {
        char name[64];
        snprintf(name, sizeof name, "backup.vuq_%04d", n);
        return (dir / name).string();
    }
    // Builds a data file without the table code: a 16-byte chunk header, a 26-byte record, the
    // main name, then extra filler bytes. With "renamed.vuq" and 100 extra bytes that makes 16 +
    // 26 + 11 + 100 = 153. recorded goes into the head as given and need not match the real size.
    void writeHead(const std::string &path, uint16_t no, uint32_t ident, const char *mainName, uint32_t extra = 0,
                   uint32_t recorded = 0)
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        vuq_data_chunk c;
        vuq_block_datachunk_init(&c, VUQ_MAGIC_DATAFILE, 0, 0);
        ASSERT_EQ(vuq_io_writechunkblock(f, &c), 0);
        vuq_datafile_header h{};
        h.datFil_No = no;
        h.identCRC = ident;
        snprintf(h.mainfilename, sizeof h.mainfilename, "%s", mainName);
        h.lenmainfilename = uint16_t(strlen(mainName));
        h.curDataSize = recorded;
        ASSERT_EQ(vuq_io_writeDataFile(f, &h, VUQ_DFMODE_DATAFILE), 0);
        for (uint32_t i = 0; i < extra; ++i)
            fputc(i & 0xFF, f);
        fclose(f);
    }

    fs::path dir;
    std::string mainPath;
    FILE *mainStream = nullptr;
    vuq_chapter chapter{};
    std::vector<vuq_datafile_header *> owned;
};

// A file that cannot be opened gives an empty vector, which the size assertion of the caller then
// reports.
std::vector<unsigned char> readFile(const std::string &path)
{
    std::vector<unsigned char> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return v;
    // fgetc returns an int, and c has to stay one: stored in a char, a 0xFF byte could be mistaken
    // for EOF.
    for (int c; (c = fgetc(f)) != EOF;)
        v.push_back(uint8_t(c));
    fclose(f);
    return v;
}

uint32_t le32(const std::vector<unsigned char> &b, size_t at)
{
    // The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted
    // by 24 does not fit a signed int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

} // namespace

// Two blocks make 52 + 60000 = 60052 bytes and a third would reach 90052, beyond 65536. Fourteen
// blocks therefore fill seven files of 60052 bytes.
TEST_F(DataFiles, rollover_at_64k_makes_the_right_files_heads_and_final_sizes)
{
    init(65536);
    beginFirstDataFile();
    EXPECT_EQ(vuq_df_getCurrDataFile(1)->curDataSize, 52u); // 16 + 26 + "backup.vuq"

    // 14 blocks of 30000 bytes: two fit behind a 52-byte head, the third begins the next file.
    const uint32_t len = 30000;
    // Both vectors get their full size at once and data outlives the writes, because the block
    // records keep pointers to the bytes.
    std::vector<std::vector<unsigned char>> data(14);
    std::vector<vuq_block_header> blocks(14);
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < blocks.size(); ++i) {
        data[i].resize(len);
        // The pattern depends on the block index as well as the position, so a block read back
        // from the wrong place is noticed.
        for (uint32_t k = 0; k < len; ++k)
            data[i][k] = uint8_t((k * 7 + i * 131) ^ (k >> 5));
        blocks[i] = vuq_block_header{};
        blocks[i].blockNo = uint32_t(i);
        blocks[i].lenZip = uint16_t(len);
        EXPECT_EQ(storeBlock(blocks[i], data[i]), int(i / 2 + 1)) << "block " << i;
    }
    // A head gets its final size when its file is closed. The test closes just the last one, so
    // the sizes checked in files 1 to 6 show that the rollover closed those itself.
    ASSERT_EQ(vuq_df_closeDataFile(vuq_df_getCurrWriteFileNo()), 0);
    testing::internal::GetCapturedStdout();

    // The table counts the main file as number 0, hence 8, while the chapter counts data files
    // alone.
    EXPECT_EQ(vuq_df_getFileCount(), 8);
    EXPECT_EQ(chapter.noOfDataFiles, 7);
    EXPECT_EQ(chapter.currDataFileNo, 7);
    int chained = 0;
    for (vuq_datafile_header *h = chapter.pDataFileList; h; h = h->nxtFileData)
        EXPECT_EQ(h->datFil_No, ++chained);
    EXPECT_EQ(chained, 7);
    // The fourteenth block is the second in file 7, and no further file may be begun before a
    // block needs it.
    EXPECT_FALSE(fs::exists(dfPath(8)));

    for (int n = 1; n <= 7; ++n) {
        std::vector<unsigned char> b = readFile(dfPath(n));
        ASSERT_EQ(b.size(), 52u + 2 * len) << dfPath(n);
        EXPECT_EQ(le32(b, 0), VUQ_MAGIC_DATAFILE);
        EXPECT_EQ(le32(b, 4), 0u); // size
        EXPECT_EQ(le32(b, 8), 0u); // count
        // Offsets into the record are counted from byte 16, behind the chunk header, and numbers
        // are stored low byte first. The main file's name follows the 26-byte record at 42.
        EXPECT_EQ(b[16 + 2] | b[16 + 3] << 8, n);         // datFil_No
        EXPECT_EQ(le32(b, 16 + 8), 52u + 2 * len);       // final size in the head
        EXPECT_EQ(le32(b, 16 + 12), 65536u);             // limit
        EXPECT_EQ(le32(b, 16 + 16), kIdent);
        EXPECT_EQ(std::string(b.begin() + 42, b.begin() + 52), "backup.vuq");
        EXPECT_EQ(vuq_df_getCurrDataFile(n)->curDataSize, 52u + 2 * len);
    }
    // Every block reads back from the file and position it was given.
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Reading goes into a fresh buffer, so the comparison cannot pass merely because the block
        // still points at its original bytes.
        std::vector<unsigned char> back(len);
        blocks[i].pZipData = back.data();
        ASSERT_EQ(vuq_io_readBlockZipDataFromFile(&blocks[i]), 0);
        EXPECT_EQ(back, data[i]) << "block " << i;
        // storeBlock leaves fileStartData alone, so this is the position the engine filled in: 52
        // for the first block of a file and 30052 for the second.
        EXPECT_EQ(blocks[i].fileStartData, 52u + (i % 2) * len);
    }
}

TEST_F(DataFiles, block_reaching_the_limit_exactly_stays_and_a_stale_file_is_replaced)
{
    init(65536);
    beginFirstDataFile();
    // A stale file under the name of data file 2 must not survive as its content.
    FILE *stale = fopen(dfPath(2).c_str(), "wb");
    fputs("stale bytes of an old run", stale);
    fclose(stale);

    // The first block is 65536 - 52 = 65484 bytes long, which brings file 1 to exactly 65536.
    // Reaching the limit is allowed, so it takes one more byte to move on to file 2.
    std::vector<unsigned char> big(65536 - 52, 0x5A), one(1, 0x01);
    vuq_block_header b1{}, b2{};
    b1.lenZip = uint16_t(big.size());
    b2.lenZip = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(storeBlock(b1, big), 1);
    EXPECT_EQ(storeBlock(b2, one), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("warning: DF 2 does already exist and will be deleted now"), std::string::npos) << out;
    ASSERT_EQ(vuq_df_closeDataFile(2), 0);
    EXPECT_EQ(fs::file_size(dfPath(1)), 65536u);
    // A head of 52 bytes plus one byte of data. Had the 25 stale bytes been kept in front, the
    // file would be 78 bytes long.
    EXPECT_EQ(fs::file_size(dfPath(2)), 53u);
}

TEST_F(DataFiles, without_limit_blocks_stay_in_the_main_file)
{
    init(0);
    // Without a limit even the largest length a block can have asks for no new data file.
    EXPECT_EQ(vuq_df_checkSizeToAdd(0, 0xFFFF), 0);
    std::vector<unsigned char> d(1000, 7);
    vuq_block_header b{};
    b.lenZip = 1000;
    EXPECT_EQ(storeBlock(b, d), 0);
    EXPECT_EQ(vuq_df_getFileCount(), 1);
    EXPECT_EQ(chapter.noOfDataFiles, 0);
    EXPECT_TRUE(fs::is_empty(dir) || !fs::exists(dfPath(1)));
}

TEST_F(DataFiles, paths_lie_beside_the_main_file)
{
    // A leading "./" is dropped and a double slash becomes one, while colons and brackets pass
    // through unchanged.
    struct Case {
        std::string mainPath;
        const char *expected;
    } cases[] = {
        {"backup.vuq", "backup.vuq_0001"},
        {"./backup.vuq", "backup.vuq_0001"},
        {"dir/backup.vuq", "dir/backup.vuq_0001"},
        {"dir//backup.vuq", "dir/backup.vuq_0001"},
        {"/backup.vuq", "/backup.vuq_0001"},
        {"a:b/x.vuq", "a:b/x.vuq_0001"}, // ':' is an ordinary name byte here
        {"C:x.vuq", "C:x.vuq_0001"},
        {"we[i]rd*/x.vuq", "we[i]rd*/x.vuq_0001"}, // a real path, never a mask
    };
    for (const Case &c : cases) {
        vuq_archive_chunk arc{};
        ASSERT_EQ(vuq_df_init(&arc, nullptr, c.mainPath.c_str()), 0) << c.mainPath;
        // Setting up the table again drops the one before without freeing it, so header 0 is noted
        // here. Header 1 is noted as well because this test does not add it to the table.
        owned.push_back(vuq_df_getCurrDataFile(0));
        vuq_datafile_header *h = vuq_df_createNewDataFile(1, nullptr, nullptr);
        owned.push_back(h);
        EXPECT_STREQ(vuq_df_createDFName(h), c.expected) << c.mainPath;
    }
    // A main name that cannot carry "_NNNN" within the name fields is refused, not cut.
    vuq_archive_chunk arc{};
    arc.dataFilesSize = 65536;
    // The name part has 253 characters, and "_0001" would make it 258. Cutting it could give a
    // data file a name that no longer matches its main file.
    const std::string longName = "d/" + std::string(253, 'n');
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_df_init(&arc, nullptr, longName.c_str()), VUQ_MSG_NOTOK);
    EXPECT_EQ(vuq_df_init(&arc, nullptr, "d/a\\b.vuq"), VUQ_MSG_NOTOK);
    EXPECT_EQ(vuq_df_init(&arc, nullptr, "dir/"), VUQ_MSG_NOTOK);
    testing::internal::GetCapturedStderr();
    // Without data files such names never name a data file and are fine.
    arc.dataFilesSize = 0;
    for (const char *ok : {longName.c_str(), "d/a\\b.vuq"}) {
        ASSERT_EQ(vuq_df_init(&arc, nullptr, ok), 0) << ok;
        owned.push_back(vuq_df_getCurrDataFile(0));
    }
}

TEST_F(DataFiles, eleventh_data_file_grows_the_table)
{
    init(65536);
    // Headers are created and added without writing their files, as this is about the table alone.
    // The count ends at 12 because the main file holds entry 0.
    for (int n = 1; n <= 11; ++n) {
        ASSERT_EQ(vuq_df_addDataFile(vuq_df_createNewDataFile(n, nullptr, nullptr)), 0);
    }
    EXPECT_EQ(vuq_df_getFileCount(), 12);
    EXPECT_STREQ(vuq_df_getCurrDataFilename(11), "backup.vuq_0011");
    EXPECT_EQ(vuq_df_getCurrWriteFileNo(), 11);
}

// Just the main file is in the table, so the valid range is 0..0. Numbers above and below it must
// give an error value, since such a number can come from a damaged block record.
TEST_F(DataFiles, numbers_out_of_range_are_damaged_records_never_a_null_stream)
{
    init(65536);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_df_getReadHandle(5), nullptr);
    EXPECT_EQ(vuq_df_getReadHandle(-1), nullptr);
    EXPECT_EQ(vuq_df_getReadWriteHandle(1), nullptr);
    EXPECT_EQ(vuq_df_checkSizeToAdd(3, 10), VUQ_MSG_READ);
    // Number 0 exists, but it is the main file and must not be closed as a data file.
    EXPECT_EQ(vuq_df_closeDataFile(0), VUQ_MSG_READ);
    EXPECT_EQ(vuq_df_closeDataFile(9), VUQ_MSG_READ);
    EXPECT_EQ(vuq_df_getCurrDataFile(9), nullptr);
    EXPECT_STREQ(vuq_df_getCurrDataFilename(9), "");
    // This call returns nothing, so the test merely requires that it gets through an unknown
    // number.
    vuq_df_addFileSize(9, 10);
    std::vector<unsigned char> buf(16);
    vuq_block_header b{};
    b.dataFileNo = 9;
    b.lenZip = 16;
    b.pZipData = buf.data();
    EXPECT_EQ(vuq_io_readBlockZipDataFromFile(&b), VUQ_MSG_READ);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("vuq_df_getReadHandle: data file number 5 is beyond ranges (0..0)"), std::string::npos);
}

TEST_F(DataFiles, data_file_names_from_the_archive_must_be_plain)
{
    init(65536);
    // The directory has to exist, otherwise "sub/x" would fail to open for that reason and the
    // name check would not be put to the test.
    fs::create_directories(dir / "sub");
    for (const char *bad : {"../backup.vuq_0001", "sub/x", "..", ".", "", "a\\b"}) {
        vuq_datafile_header *h = readHeader(1, bad);
        ASSERT_EQ(vuq_df_addDataFile(h), 0);
        // The headers all say number 1, but the table numbers them by position, so the index is
        // asked for after each addition.
        const int n = vuq_df_getCurrWriteFileNo();
        testing::internal::CaptureStderr();
        EXPECT_EQ(vuq_df_getReadHandle(n), nullptr) << bad;
        EXPECT_EQ(vuq_df_getReadWriteHandle(n), nullptr) << bad;
        EXPECT_EQ(vuq_df_checkDataFile(n), VUQ_MSG_READ) << bad;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("is not a plain file name"), std::string::npos);
        EXPECT_EQ(h->fileHandle, nullptr);
    }
    // The first bad name points one level above the test directory, so a file there would mean
    // that the name had been used as a path.
    EXPECT_FALSE(fs::exists(dir.parent_path() / "backup.vuq_0001"));
}

TEST_F(DataFiles, missing_data_file_named_by_the_archive_is_an_error_not_an_empty_file)
{
    init(65536);
    ASSERT_EQ(vuq_df_addDataFile(readHeader(1, "backup.vuq_0001")), 0);
    testing::internal::CaptureStderr();
    // The check returns its error, so a caller can go on to the other files. Asking for a write
    // handle further down ends the process instead.
    EXPECT_EQ(vuq_df_checkDataFile(1), VUQ_MSG_NOTFOUND);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is missing"), std::string::npos);
    EXPECT_EQ(vuq_df_checkAllDataFile(), VUQ_MSG_NOTFOUND);
    // A sound data file after the missing one does not hide it.
    writeHead(dfPath(2), 2, kIdent, "backup.vuq", 100);
    // File 2 passes on its own, yet the check over all files must still return the error of file
    // 1, not the result of the last file looked at.
    ASSERT_EQ(vuq_df_addDataFile(readHeader(2, "backup.vuq_0002")), 0);
    EXPECT_EQ(vuq_df_checkDataFile(2), 0);
    EXPECT_EQ(vuq_df_checkAllDataFile(), VUQ_MSG_NOTFOUND);
    // The exit is tested in a child process. An exit status keeps the low 8 bits, so a negative
    // code appears with 256 added: -6 would be seen as 250.
    EXPECT_EXIT(vuq_df_getReadWriteHandle(1), testing::ExitedWithCode(256 + VUQ_MSG_OPEN),
                "data file '.*backup.vuq_0001' of this archive is missing");
    // The child works on the same file system, so a file it had created in place of the missing
    // one would be seen here.
    EXPECT_FALSE(fs::exists(dfPath(1)));
}

TEST_F(DataFiles, check_accepts_its_own_data_file_and_warns_on_name_and_size)
{
    init(65536);
    // The ident fits, so the file belongs to the archive. The foreign name and the wrong size of
    // 999 lead to warnings, and the check still returns 0.
    writeHead(dfPath(1), 1, kIdent, "renamed.vuq", 100);
    vuq_datafile_header *h = readHeader(1, "backup.vuq_0001");
    h->curDataSize = 999;
    ASSERT_EQ(vuq_df_addDataFile(h), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_df_checkDataFile(1), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("expected VUQ main file name 'backup.vuq', but data file says 'renamed.vuq'"),
              std::string::npos) << out;
    EXPECT_NE(out.find("expected file size 999, real file size 153"), std::string::npos) << out;
    EXPECT_EQ(h->fileStatus, VUQ_DATAFILE_CLOSED);
    // A checked data file is reopened for writing with its content kept.
    testing::internal::CaptureStdout();
    // The content must survive opening for writing: a mode that truncates would leave a size other
    // than 153.
    FILE *f = vuq_df_getReadWriteHandle(1);
    ASSERT_NE(f, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::file_size(dfPath(1)), 153u);
}

TEST_F(DataFiles, check_expects_the_size_the_archive_gives_the_file_now)
{
    // The file's own head holds its size (rewritten whenever a run closes it); the record of
    // the chapter that began it only what the file held then. Never less than the head itself
    // or the end of a block a chapter refers to. Only a file shorter than that is wrong.
    const uint32_t headEnd = 16 + 26 + 10; // chunk header, record, "backup.vuq"
    // The expected size is the largest of the chapter's record, the size in the head, the furthest
    // block end and the head's own 52 bytes. In the case of a damaged head cut into a block these
    // are 52, 7, 532 and 52, so 532 is expected and a real size of 352 brings the warning.
    struct Case {
        const char *what;
        uint32_t chapterRecord; // size the chapter that began the file recorded
        uint32_t head;          // size the file's head records
        uint32_t real;
        uint32_t blockEnd;      // end of the furthest block a chapter refers to (0: none)
        uint32_t expected;      // 0: no warning
        uint32_t size;          // curDataSize after the check
    } cases[] = {
        {"appended to by later chapters", headEnd + 100, headEnd + 500, headEnd + 500, headEnd + 480, 0, headEnd + 500},
        {"an interrupted run's tail", headEnd + 100, headEnd + 500, headEnd + 900, headEnd + 480, 0, headEnd + 500},
        {"cut shorter than its head says", headEnd + 100, headEnd + 500, headEnd + 300, headEnd + 300, headEnd + 500,
         headEnd + 500},
        {"cut shorter than the first record", headEnd + 400, headEnd + 200, headEnd + 200, 0, headEnd + 400,
         headEnd + 400},
        {"a damaged head, cut into a block", headEnd, 7, headEnd + 300, headEnd + 480, headEnd + 480, headEnd + 480},
        {"a damaged head, the blocks whole", 0, 7, headEnd + 480, headEnd + 480, 0, headEnd + 480},
        {"a head without blocks", 0, 0, headEnd, 0, 0, headEnd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (vuq_df_getFileCount() > 0)
            owned.push_back(vuq_df_getCurrDataFile(0)); // the table of the case before
        init(65536);
        // Empties the block table, so the furthest block end of the case before does not raise the
        // expected size of this one.
        vuq_block_init(61440, 5);
        if (c.blockEnd != 0) {
            vuq_block_header b{};
            b.dataFileNo = 1;
            // The block is placed to end exactly at blockEnd: for 532 it starts at 452 and is 80
            // bytes long.
            b.fileStartData = c.blockEnd - 80;
            b.lenZip = 80;
            b.lenOri = 100;
            b.crc32 = 0x1234;
            ASSERT_EQ(vuq_block_addBlockToTable(&b), 0);
        }
        writeHead(dfPath(1), 1, kIdent, "backup.vuq", c.real - headEnd, c.head);
        vuq_datafile_header *h = readHeader(1, "backup.vuq_0001");
        h->curDataSize = c.chapterRecord;
        ASSERT_EQ(vuq_df_addDataFile(h), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(vuq_df_checkDataFile(1), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.expected == 0) {
            EXPECT_EQ(out.find("DF Check Warning"), std::string::npos) << out;
        } else {
            char line[128];
            snprintf(line, sizeof line, "DF Check Warning: data file  1: expected file size %u, real file size %u\n",
                     c.expected, c.real);
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
        EXPECT_EQ(h->curDataSize, c.size);
        // The check raises curDataSize to the size found above, but the value first read from the
        // chapter must remain available unchanged.
        EXPECT_EQ(vuq_df_getRecordedSize(1), c.chapterRecord);
        // Reopened for writing at its end without a correction when the check found it sound.
        testing::internal::CaptureStdout();
        h->curDataSize = c.size;
        ASSERT_NE(vuq_df_getReadWriteHandle(1), nullptr);
        const std::string reopened = testing::internal::GetCapturedStdout();
        // The correction message must appear exactly when the real size differs from the checked
        // one. That covers files cut short and also the interrupted run's tail, where 952 real
        // bytes stand against 552.
        EXPECT_EQ(reopened.find("had to correct") == std::string::npos, c.real == c.size) << reopened;
        vuq_df_closeDataFile(1);
    }
    // Leaves an empty block table behind, so the last case's block does not reach later tests.
    vuq_block_init(61440, 5);
}

TEST_F(DataFiles, check_ends_the_run_on_a_foreign_or_broken_data_file)
{
    init(65536);
    ASSERT_EQ(vuq_df_addDataFile(readHeader(1, "backup.vuq_0001")), 0);

    writeHead(dfPath(1), 1, 0x99999999, "backup.vuq");
    // The process ends inside a child, so the table here keeps its entry and the same header can
    // be checked again with other content.
    EXPECT_EXIT(vuq_df_checkDataFile(1), testing::ExitedWithCode(256 + VUQ_MSG_DFIDENT),
                "VUQ main file ident '1234ABCD', but data file has ident '99999999'");

    FILE *f = fopen(dfPath(1).c_str(), "wb");
    fputs("this is no data file at all", f);
    fclose(f);
    // Code -1 is seen as 255 here. It is a different end from the ident mismatch above, because
    // this content has no valid chunk header at all.
    EXPECT_EXIT(vuq_df_checkDataFile(1), testing::ExitedWithCode(255), "is no VUQ data file");

    // A head cut inside its record: the chunk header is there, the record is not.
    writeHead(dfPath(1), 1, kIdent, "backup.vuq");
    // Leaves the 16-byte chunk header whole and 20 of the record's 26 bytes. The file is
    // recognised as a data file but its record is short, which is returned as an error and does
    // not end the process.
    fs::resize_file(dfPath(1), 16 + 20);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_df_checkDataFile(1), VUQ_MSG_READ);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be read"), std::string::npos);
    testing::internal::GetCapturedStdout();
}

TEST_F(DataFiles, failed_head_rewrite_at_close_is_reported_as_minus_6)
{
    init(65536);
    // On Linux /dev/full opens normally and fails writes with "no space left", which gives a full
    // disk without filling one. The test is skipped where it cannot be opened.
    FILE *full = fopen("/dev/full", "r+b");
    if (!full)
        GTEST_SKIP() << "/dev/full not available";
    vuq_datafile_header *h = readHeader(1, "backup.vuq_0001");
    // The stream is put into the header by hand, so closing finds a file open for writing and
    // tries to rewrite its head.
    h->fileHandle = full;
    h->fileStatus = VUQ_DATAFILE_OPENREADWRITE;
    ASSERT_EQ(vuq_df_addDataFile(h), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_df_closeDataFile(1), VUQ_MSG_WRITE);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // The stream has to be closed and cleared even though the write failed. A pointer left here
    // would make TearDown close it a second time.
    EXPECT_EQ(h->fileHandle, nullptr);
    EXPECT_EQ(h->fileStatus, VUQ_DATAFILE_CLOSED);
}

TEST_F(DataFiles, failed_head_of_a_new_data_file_is_returned_as_minus_6)
{
    // The run must be able to clean up after a full disk: the write is handed back, the
    // process goes on, and the table does not record a size that never reached the disk.
    init(65536);
    FILE *full = fopen("/dev/full", "r+b");
    if (!full)
        GTEST_SKIP() << "/dev/full not available";
    vuq_datafile_header *h = vuq_df_createNewDataFile(1, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vuq_df_addDataFile(h), 0);
    testing::internal::CaptureStderr();
    // The stream is passed in directly, so the failure comes from writing the head and not from
    // opening the file.
    EXPECT_EQ(vuq_df_writeNewDataFile(1, h, full), VUQ_MSG_WRITE);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("for data file 'backup.vuq_0001'\n"), std::string::npos) << err;
    // A head that was written would have set the size to 52. It must stay 0 so that later size
    // checks do not build on bytes that are not there.
    EXPECT_EQ(h->curDataSize, 0u);
    clearerr(full);
    // The stream was opened by this test and is closed by it, as the failed write leaves it open.
    fclose(full);
}
