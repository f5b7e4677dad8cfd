// test_records.cpp -- base records: round trips, byte layout, header check warnings, damaged input

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "engine/records.h"
#include "engine/types.h"
#include "engine/util.h"

namespace {

// Owns an anonymous temporary file opened for reading and writing, which disappears once the
// destructor closes it. Use it in place or by reference: a copy would hold the same FILE and close
// it a second time.
struct temp_stream {
    FILE *f = std::tmpfile();
    ~temp_stream()
    {
        if (f)
            std::fclose(f);
    }
    // Measures the file by seeking to its end, reads it whole from the start and then puts the
    // position back, so a test can look at the bytes between two record calls. The seeks also
    // provide the repositioning that C demands between writing and reading on one update stream.
    std::vector<unsigned char> bytes() const
    {
        long keep = std::ftell(f);
        std::fseek(f, 0, SEEK_END);
        std::vector<unsigned char> out(size_t(std::ftell(f)));
        std::rewind(f);
        size_t got = std::fread(out.data(), 1, out.size(), f);
        // Cut to what really arrived, so a short read shows up as a wrong size instead of passing
        // as trailing zero bytes.
        out.resize(got);
        std::fseek(f, keep, SEEK_SET);
        return out;
    }
    // Patches bytes in place and leaves the stream right behind them. The chapter, chunk and block
    // record readers start where the stream stands, so they need a seek or rewind after this; the
    // archive chunk reader is called without one.
    void put(long at, const void *data, size_t n)
    {
        std::fseek(f, at, SEEK_SET);
        std::fwrite(data, 1, n, f);
        std::fflush(f);
    }
};

// Puts the value together byte by byte, so the expected layout is little-endian whatever the
// host's byte order is. There is no bounds check here, which is why the tests assert the file size
// before reading offsets.
uint16_t le16(const std::vector<unsigned char> &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
// The casts come before the shifts because a byte promotes to signed int, and a top byte of 0x80
// or more shifted by 24 would run into the sign bit. Bytes 01 00 00 F0 give 0xF0000001.
uint32_t le32(const std::vector<unsigned char> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t le64(const std::vector<unsigned char> &b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }

// A valid archive chunk for the tests to store or spoil. Members not set here, such as
// archiveSizeReal and ownFilePosition, stay zero through the empty initializer, and the tests rely
// on that.
vuq_archive_chunk sample_archive()
{
    vuq_archive_chunk a{};
    a.magic = VUQ_MAGIC_ARCHIVE;
    a.verChunk = 6;
    // The length leaves out the first 8 bytes (magic, version and this length): 158 bytes on disk
    // - 8 = 150.
    a.lenChunk = 150;
    a.blockSize = 32768;
    a.compression = 9;
    a.noOfChapters = 3;
    // All eight bytes differ, so a swapped byte or exchanged 32-bit halves can't go unnoticed.
    a.archiveSize = 0x0102030405060708ull;
    a.firstChapter = 160;
    a.lastChapter = 0x1234;
    a.dataFilesCount = 2;
    a.dataFilesSize = 65536;
    a.timestamp = 0xF0000001u; // past 2038: stored unsigned
    std::snprintf(a.vuqver, sizeof a.vuqver, "V0.6.3");
    std::snprintf(a.comment, sizeof a.comment, "a comment");
    a.identCRC = 0xCAFEBABEu;
    return a;
}

TEST(RecordsArchiveChunk, written_layout_matches_the_offsets)
{
    temp_stream s;
    vuq_archive_chunk a = sample_archive();
    ASSERT_EQ(vuq_io_writechunkarchive(s.f, &a), 0);
    std::vector<unsigned char> b = s.bytes();
    // Has to stop the test on failure, because the checks below index up to byte 157 directly.
    ASSERT_EQ(b.size(), 158u);
    EXPECT_EQ(std::memcmp(b.data(), "VUQA", 4), 0);
    EXPECT_EQ(le16(b, 4), 6);
    EXPECT_EQ(le16(b, 6), 150);
    // The check covers what follows it, from byte 10 to the end: 158 - 10 = 148 bytes. Magic,
    // version and length lie outside it.
    EXPECT_EQ(le16(b, 8), vuq_crc16(0, b.data() + 10, 148));
    // The writer also stores the check it computed in the caller's struct; the round trip tests
    // compare against that value.
    EXPECT_EQ(le16(b, 8), a.hea16CRC);
    EXPECT_EQ(le16(b, 10), 32768);
    EXPECT_EQ(le16(b, 12), 9);
    EXPECT_EQ(le16(b, 14), 3);
    EXPECT_EQ(le64(b, 16), 0x0102030405060708ull);
    EXPECT_EQ(le64(b, 24), 0u);
    EXPECT_EQ(le32(b, 32), 160u);
    EXPECT_EQ(le32(b, 36), 0x1234u);
    EXPECT_EQ(le16(b, 40), 2);
    EXPECT_EQ(le32(b, 42), 65536u);
    EXPECT_EQ(le32(b, 46), 0xF0000001u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[50])), "V0.6.3");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[74])), "a comment");
    EXPECT_EQ(le32(b, 154), 0xCAFEBABEu);
}

TEST(RecordsArchiveChunk, round_trip_field_for_field)
{
    temp_stream s;
    vuq_archive_chunk a = sample_archive();
    ASSERT_EQ(vuq_io_writechunkarchive(s.f, &a), 0);
    vuq_archive_chunk r;
    // Fills the target with a pattern, so a member the reader forgets keeps 0x5A bytes. With a
    // zeroed target, archiveSizeReal and ownFilePosition would match even if they were left
    // untouched.
    std::memset(&r, 0x5A, sizeof r);
    testing::internal::CaptureStderr();
    // No rewind after the write: the archive chunk reader has to find the start of the file by
    // itself.
    ASSERT_EQ(vuq_io_readchunkarchive(s.f, &r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.magic, a.magic);
    EXPECT_EQ(r.verChunk, a.verChunk);
    EXPECT_EQ(r.lenChunk, a.lenChunk);
    EXPECT_EQ(r.hea16CRC, a.hea16CRC);
    EXPECT_EQ(r.blockSize, a.blockSize);
    EXPECT_EQ(r.compression, a.compression);
    EXPECT_EQ(r.noOfChapters, a.noOfChapters);
    EXPECT_EQ(r.archiveSize, a.archiveSize);
    EXPECT_EQ(r.archiveSizeReal, a.archiveSizeReal);
    EXPECT_EQ(r.firstChapter, a.firstChapter);
    EXPECT_EQ(r.lastChapter, a.lastChapter);
    EXPECT_EQ(r.dataFilesCount, a.dataFilesCount);
    EXPECT_EQ(r.dataFilesSize, a.dataFilesSize);
    EXPECT_EQ(r.timestamp, a.timestamp);
    EXPECT_STREQ(r.vuqver, a.vuqver);
    EXPECT_STREQ(r.comment, a.comment);
    EXPECT_EQ(r.identCRC, a.identCRC);
    EXPECT_EQ(r.ownFilePosition, 0u);
}

// Which changes of a stored archive chunk the header check notices.
TEST(RecordsArchiveChunk, header_check_mismatch_is_only_a_warning)
{
    // One damaged byte per row: its file offset, the new value and whether a warning is due. For
    // offsets 8 and 9 the value in the table is not used, as the loop derives one from the stored
    // byte.
    struct row {
        long at;
        unsigned char value;
        bool warns;
    } rows[] = {
        {8, 0x00, true},   // the check itself (flipped)
        {9, 0x00, true},
        {140, 0x41, true}, // a zero byte of the comment turned non-zero
        {74, 0x00, true},  // a non-zero byte turned zero
        {74, 0x7A, false}, // one non-zero byte for another: unnoticed by design
        {157, 0x00, true}, // the last byte is covered (0xCA turned zero)
    };
    // A fresh file for each row keeps the damage of one row from affecting the next.
    for (const row &r : rows) {
        temp_stream s;
        vuq_archive_chunk a = sample_archive();
        ASSERT_EQ(vuq_io_writechunkarchive(s.f, &a), 0);
        unsigned char v = r.value;
        // The stored check isn't known in advance and could already contain a fixed replacement
        // value. Flipping the lowest bit is sure to change the byte.
        if (r.at == 8 || r.at == 9)
            v = (unsigned char)(s.bytes()[size_t(r.at)] ^ 0x01);
        s.put(r.at, &v, 1);
        vuq_archive_chunk got{};
        testing::internal::CaptureStderr();
        // The read must succeed in all rows, including those that warn.
        EXPECT_EQ(vuq_io_readchunkarchive(s.f, &got), 0) << "offset " << r.at;
        std::string err = testing::internal::GetCapturedStderr();
        // Both text parts together form one truth value, which is compared with the expected one.
        // The message must begin at position 0, so other output ahead of it makes a warning row
        // fail.
        EXPECT_EQ(err.find("Warning: crc 0x") == 0 && err.find("of archive header doesn't result in the saved crc 0x") !=
                                                          std::string::npos,
                  r.warns)
            << "offset " << r.at << ": " << err;
    }
}

TEST(RecordsArchiveChunk, damaged_or_foreign_headers_are_refused)
{
    {
        temp_stream s;
        // Just the magic and a version of 6, so the read runs into the end of the file after 6 of
        // 158 bytes.
        s.put(0, "VUQA\x06\x00", 6);
        vuq_archive_chunk a{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(vuq_io_readchunkarchive(s.f, &a), VUQ_MSG_READ);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: read 6 bytes because of EOF, expected 158 bytes\n");
    }
    // The first message line prints the version as a hexadecimal digit, the second as a decimal
    // number. Version 10 tells them apart: 'A' in one, V0.10.x in the other.
    struct {
        uint16_t version;
        const char *err;
    } versions[] = {
        {5, "wrong archive chunk version - expected version '6' but got '5'\nYou need VUQ V0.5.x for this archive file.\n"},
        {10, "wrong archive chunk version - expected version '6' but got 'A'\nYou need VUQ V0.10.x for this archive file.\n"},
    };
    for (auto &v : versions) {
        temp_stream s;
        vuq_archive_chunk a = sample_archive();
        a.verChunk = v.version;
        // The writer takes a foreign version or magic without complaint, which lets these cases
        // build their bad files with it.
        ASSERT_EQ(vuq_io_writechunkarchive(s.f, &a), 0);
        vuq_archive_chunk r{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(vuq_io_readchunkarchive(s.f, &r), VUQ_MSG_VERSION);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), v.err);
    }
    {
        temp_stream s;
        vuq_archive_chunk a = sample_archive();
        a.magic = VUQ_MAGIC_CHAPTER;
        ASSERT_EQ(vuq_io_writechunkarchive(s.f, &a), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vuq_io_readchunkarchive(s.f, &a), VUQ_MSG_MAGIC);
        // The magics are printed as little-endian numbers, so the text reads backwards: 41 51 55
        // 56 is A, Q, U, V for "VUQA", and 43 in front stands for the C of "VUQC".
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad archive - expected magic 41515556 but got 43515556\n");
    }
}

TEST(RecordsArchiveChunk, failed_write_is_reported)
{
    // Linux offers this device to simulate a full disk: it opens normally, but writes to it fail
    // with no space left. The skip comes before any capture begins, so no capture is left open.
    FILE *full = std::fopen("/dev/full", "wb");
    if (!full)
        GTEST_SKIP() << "no /dev/full";
    vuq_archive_chunk a = sample_archive();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_io_writechunkarchive(full, &a), VUQ_MSG_WRITE);
    std::string out = testing::internal::GetCapturedStdout();
    // The text is dropped, but the call is needed to end the capture and give stderr back to the
    // test run.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Error: written 0 bytes, expected 158 bytes"), std::string::npos) << out;
    std::fclose(full);
}

// A valid chapter record whose length again leaves out the first 8 bytes: 278 - 8 = 270. Related
// counters differ, such as 9 blocks and 11 block headers, so mixing up two of them makes a
// comparison fail.
vuq_chapter sample_chapter()
{
    vuq_chapter c{};
    c.magic = VUQ_MAGIC_CHAPTER;
    c.verChunk = 6;
    c.lenChunk = 270;
    c.chapterSize = 0x1122334455ull;
    std::snprintf(c.vuqver, sizeof c.vuqver, "V0.6.3");
    c.hostSystem = VUQ_HOST_UNIX;
    c.chapterNo = 7;
    std::snprintf(c.name, sizeof c.name, "monday");
    c.creationTime = 1700000000u;
    std::snprintf(c.codepage, sizeof c.codepage, "UTF-8");
    std::snprintf(c.comment, sizeof c.comment, "weekly run");
    // Just above 32 bits: a field cut to 32 bits would come back as 5.
    c.sizeBlockDataChunk = 0x100000000ull + 5;
    c.realSizeBlockData = 12345;
    c.fileStartBlockData = 440;
    c.noOfBlocks = 9;
    c.sizeBlockHeader = 26 * 9;
    c.fileStartBlockHeader = 1000;
    c.noOfBlockHeader = 11;
    c.sizeFileEntries = 777;
    c.fileStartFileEntries = 2000;
    c.noOfFiles = 4;
    c.noOfUnchangedFiles = 1;
    c.lenOriAllFiles = 0xAABBCCDDEEull;
    c.currDataFileNo = 2;
    c.noOfDataFiles = 3;
    c.sizeDataFiles = 99;
    c.fileStartDataFiles = 3000;
    return c;
}

TEST(RecordsChapterChunk, round_trip_keeps_memory_fields_and_layout)
{
    temp_stream s;
    // A start other than zero separates offsets within the record from positions in the file. 160
    // is also where a chapter lands behind a 158-byte archive chunk after alignment to four.
    std::fseek(s.f, 160, SEEK_SET);
    vuq_chapter c = sample_chapter();
    ASSERT_EQ(vuq_io_writechunkchapter(s.f, &c), 0);
    EXPECT_EQ(c.ownFilePosition, 160u);
    std::vector<unsigned char> b = s.bytes();
    // The skipped 160 bytes count as part of the file, so the total is 160 + 278 = 438.
    ASSERT_EQ(b.size(), 160u + 278u);
    const size_t o = 160;
    EXPECT_EQ(std::memcmp(&b[o], "VUQC", 4), 0);
    EXPECT_EQ(le16(b, o + 8), vuq_crc16(0, &b[o + 10], 268));
    EXPECT_EQ(le64(b, o + 10), 0x1122334455ull);
    EXPECT_EQ(le16(b, o + 42), VUQ_HOST_UNIX);
    EXPECT_EQ(le16(b, o + 48), 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[o + 50])), "monday");
    EXPECT_EQ(le32(b, o + 82), 1700000000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[o + 86])), "UTF-8");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[o + 126])), "weekly run");
    EXPECT_EQ(le64(b, o + 206), 0x100000005ull);
    EXPECT_EQ(le32(b, o + 238), 11u);
    EXPECT_EQ(le64(b, o + 258), 0xAABBCCDDEEull);
    EXPECT_EQ(le16(b, o + 266), 2);
    EXPECT_EQ(le16(b, o + 268), 3);
    EXPECT_EQ(le32(b, o + 274), 3000u);

    vuq_chapter r{};
    int marker = 0;
    // The address of a local serves as a recognisable pointer value. It is merely compared later,
    // to show that the reader fills the stored fields and leaves this memory-only one alone.
    r.pFileEntryList = reinterpret_cast<vuq_file_entry *>(&marker);
    std::fseek(s.f, 160, SEEK_SET);
    testing::internal::CaptureStderr();
    ASSERT_EQ(vuq_io_readchunkchapter(s.f, &r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.pFileEntryList, reinterpret_cast<vuq_file_entry *>(&marker));
    EXPECT_EQ(r.ownFilePosition, 160u);
    EXPECT_EQ(r.hea16CRC, c.hea16CRC);
    EXPECT_EQ(r.chapterSize, c.chapterSize);
    EXPECT_STREQ(r.vuqver, c.vuqver);
    EXPECT_EQ(r.hostSystem, c.hostSystem);
    EXPECT_EQ(r.chapterNo, c.chapterNo);
    EXPECT_STREQ(r.name, c.name);
    EXPECT_EQ(r.creationTime, c.creationTime);
    EXPECT_STREQ(r.codepage, c.codepage);
    EXPECT_STREQ(r.comment, c.comment);
    EXPECT_EQ(r.sizeBlockDataChunk, c.sizeBlockDataChunk);
    EXPECT_EQ(r.realSizeBlockData, c.realSizeBlockData);
    EXPECT_EQ(r.fileStartBlockData, c.fileStartBlockData);
    EXPECT_EQ(r.noOfBlocks, c.noOfBlocks);
    EXPECT_EQ(r.sizeBlockHeader, c.sizeBlockHeader);
    EXPECT_EQ(r.fileStartBlockHeader, c.fileStartBlockHeader);
    EXPECT_EQ(r.noOfBlockHeader, c.noOfBlockHeader);
    EXPECT_EQ(r.sizeFileEntries, c.sizeFileEntries);
    EXPECT_EQ(r.fileStartFileEntries, c.fileStartFileEntries);
    EXPECT_EQ(r.noOfFiles, c.noOfFiles);
    EXPECT_EQ(r.noOfUnchangedFiles, c.noOfUnchangedFiles);
    EXPECT_EQ(r.lenOriAllFiles, c.lenOriAllFiles);
    EXPECT_EQ(r.currDataFileNo, c.currDataFileNo);
    EXPECT_EQ(r.noOfDataFiles, c.noOfDataFiles);
    EXPECT_EQ(r.sizeDataFiles, c.sizeDataFiles);
    EXPECT_EQ(r.fileStartDataFiles, c.fileStartDataFiles);
}

TEST(RecordsChapterChunk, full_text_fields_read_back_terminated_and_mismatch_warns)
{
    temp_stream s;
    vuq_chapter c = sample_chapter();
    ASSERT_EQ(vuq_io_writechunkchapter(s.f, &c), 0);
    // Fills all 24 bytes of the field. The reader must give up the last one for the terminator, so
    // 23 letters up to W come back and X is lost.
    s.put(18, "ABCDEFGHIJKLMNOPQRSTUVWX", 24); // vuqver without terminator
    // Zeroes the stored check, which gives the warning a known saved value of 0x0000.
    s.put(8, "\0\0", 2);
    std::rewind(s.f);
    vuq_chapter r{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(vuq_io_readchunkchapter(s.f, &r), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(r.vuqver, "ABCDEFGHIJKLMNOPQRSTUVW");
    char want[128];
    // The expected number is computed from the damaged bytes, since overwriting the zero padding
    // of vuqver changes the check too.
    std::snprintf(want, sizeof want, "Warning: crc 0x%04X of header of chapter 7 doesn't result in the saved crc 0x0000\n",
                  (unsigned)vuq_crc16(0, s.bytes().data() + 10, 268));
    EXPECT_EQ(err, want);
}

TEST(RecordsChapterChunk, short_read_and_wrong_version)
{
    temp_stream s;
    s.put(0, "VUQC", 4);
    std::rewind(s.f);
    vuq_chapter r{};
    // A short read reports on both streams, so both are captured; the exact text is compared for
    // stderr alone.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_io_readchunkchapter(s.f, &r), VUQ_MSG_READ);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vuq_io_readchunkchapter: error reading from file\n");
    // Ends the first stdout capture. GoogleTest aborts if another one starts while it is still
    // active, as happens further down.
    testing::internal::GetCapturedStdout();

    temp_stream t;
    vuq_chapter c = sample_chapter();
    c.verChunk = 7;
    ASSERT_EQ(vuq_io_writechunkchapter(t.f, &c), 0);
    std::rewind(t.f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_io_readchunkchapter(t.f, &r), VUQ_MSG_VERSION);
    // The chapter reader reports a wrong version on stdout, whereas the archive chunk reader uses
    // stderr.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "wrong chapter chunk version - expected version 6 but got 7\n");
}

TEST(RecordsChunkHeader, round_trip_and_foreign_magic)
{
    temp_stream s;
    vuq_data_chunk c;
    // The pattern proves that the init call itself clears the reserved members and
    // ownFilePosition.
    std::memset(&c, 0x77, sizeof c);
    ASSERT_EQ(vuq_block_datachunk_init(&c, VUQ_MAGIC_BLOCKHEADER, 260, 10), 0);
    EXPECT_EQ(c.reserved1, 0);
    EXPECT_EQ(c.reserved2, 0);
    EXPECT_EQ(c.ownFilePosition, 0u);
    std::fseek(s.f, 16, SEEK_SET);
    ASSERT_EQ(vuq_io_writechunkblock(s.f, &c), 0);
    EXPECT_EQ(c.ownFilePosition, 16u);
    std::vector<unsigned char> b = s.bytes();
    // The chunk header takes 16 bytes: 16 skipped + 16 written = 32.
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(std::memcmp(&b[16], "VUQH", 4), 0);
    EXPECT_EQ(le32(b, 20), 260u);
    EXPECT_EQ(le32(b, 24), 10u);
    EXPECT_EQ(le32(b, 28), 0u);

    vuq_data_chunk r{};
    std::fseek(s.f, 16, SEEK_SET);
    ASSERT_EQ(vuq_io_readchunkblock(s.f, &r), 0);
    EXPECT_EQ(r.magic, VUQ_MAGIC_BLOCKHEADER);
    EXPECT_EQ(r.size, 260u);
    EXPECT_EQ(r.count, 10u);
    EXPECT_EQ(r.ownFilePosition, 16u);

    s.put(16, "VUQA", 4);
    std::fseek(s.f, 16, SEEK_SET);
    // The reader accepts any of four magics and lists them all when it refuses one. The leading
    // bytes 42, 48, 46 and 44 are the letters B, H, F and D, and the 41 it found is the A just
    // patched in.
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_io_readchunkblock(s.f, &r), VUQ_MSG_MAGIC);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "bad archive - expected magic 42515556, 48515556, 46515556 or 44515556 but got 41515556\n");
}

TEST(RecordsChunkHeader, unaligned_position_is_reported_and_written_all_the_same)
{
    temp_stream s;
    // 6 is not a multiple of four, which is what sets off the message.
    std::fseek(s.f, 6, SEEK_SET);
    vuq_data_chunk c{};
    vuq_block_datachunk_init(&c, VUQ_MAGIC_FILEENTRY, 0, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_io_writechunkblock(s.f, &c), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error ------------------------------------------------\nno quad file position\n");
    // Written at 6 without padding: 6 + 16 = 22. Aligning first would have given 8 + 16 = 24.
    EXPECT_EQ(s.bytes().size(), 22u);
}

TEST(RecordsBlockRecord, round_trip_layout_and_warning)
{
    temp_stream s;
    std::fseek(s.f, 100, SEEK_SET);
    vuq_block_header b{};
    b.blockNo = 3;
    b.fileNo = 0x10203;
    b.dataFileNo = 2;
    b.crc32 = 0x89ABCDEFu;
    // Above 32767, so a signed 16-bit field would turn it negative.
    b.lenOri = 61440;
    b.lenZip = 1234;
    b.fileStartData = 0x7FFFFFF0u;
    b.blockInfo = VUQ_BLOCKINFO_FIRST | VUQ_BLOCKINFO_STORED;
    b.blockType = VUQ_BLOCKTYPE_OS2EA;
    ASSERT_EQ(vuq_io_writeBlockHeader(s.f, &b), 0);
    EXPECT_EQ(b.fileStartHeader, 100u);
    std::vector<unsigned char> d = s.bytes();
    ASSERT_EQ(d.size(), 126u);
    // The record is 26 bytes long and starts with its own check, which covers the remaining 24.
    EXPECT_EQ(le16(d, 100), vuq_crc16(0, &d[102], 24));
    EXPECT_EQ(le32(d, 102), 3u);
    EXPECT_EQ(le32(d, 106), 0x10203u);
    EXPECT_EQ(le16(d, 110), 2);
    EXPECT_EQ(le32(d, 112), 0x89ABCDEFu);
    EXPECT_EQ(le16(d, 116), 61440);
    EXPECT_EQ(le16(d, 118), 1234);
    EXPECT_EQ(le32(d, 120), 0x7FFFFFF0u);
    // The two flags set above combine to 0x09 in a single byte.
    EXPECT_EQ(d[124], 0x09);
    EXPECT_EQ(d[125], 1);

    vuq_block_header r{};
    int marker = 0;
    r.chapterNo = 5;
    r.pOriData = reinterpret_cast<unsigned char *>(&marker);
    std::fseek(s.f, 100, SEEK_SET);
    ASSERT_EQ(vuq_io_readBlockHeader(s.f, &r), 0);
    EXPECT_EQ(r.hea16CRC, b.hea16CRC);
    EXPECT_EQ(r.blockNo, b.blockNo);
    EXPECT_EQ(r.fileNo, b.fileNo);
    EXPECT_EQ(r.dataFileNo, b.dataFileNo);
    EXPECT_EQ(r.crc32, b.crc32);
    EXPECT_EQ(r.lenOri, b.lenOri);
    EXPECT_EQ(r.lenZip, b.lenZip);
    EXPECT_EQ(r.fileStartData, b.fileStartData);
    EXPECT_EQ(r.blockInfo, b.blockInfo);
    EXPECT_EQ(r.blockType, b.blockType);
    EXPECT_EQ(r.fileStartHeader, 100u);
    EXPECT_EQ(r.chapterNo, 5); // memory-only fields stay
    EXPECT_EQ(r.pOriData, reinterpret_cast<unsigned char *>(&marker));

    unsigned char zero = 0;
    s.put(124, &zero, 1); // block info 0x09 -> 0: a non-zero byte turned zero
    std::fseek(s.f, 100, SEEK_SET);
    testing::internal::CaptureStderr();
    ASSERT_EQ(vuq_io_readBlockHeader(s.f, &r), 0);
    char want[128];
    // The block is named by file, block and data file number: 0x10203 is 65536 + 512 + 3 = 66051,
    // then B3 and D2. The saved check is still the one from the write, as bytes 100 and 101 were
    // not touched.
    std::snprintf(want, sizeof want, "Warning: crc 0x%04X of header of block F66051/B3/D2 doesn't result in the saved crc 0x%04X\n",
                  (unsigned)vuq_crc16(0, s.bytes().data() + 102, 24), (unsigned)b.hea16CRC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want);

    // 6 of the file's 126 bytes are left from here, too few for a 26-byte record.
    std::fseek(s.f, 120, SEEK_SET);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_io_readBlockHeader(s.f, &r), VUQ_MSG_READ);
    testing::internal::GetCapturedStdout();
}

// The decoder's header check must be the check of the whole record for every pattern of zero
// and non-zero bytes: a wrong one would warn about every sound record, or about none.
TEST(RecordsBlockRecord, decoded_header_check_is_the_check_of_every_pattern)
{
    // The fixed seed repeats the same patterns on each run, so the round number in a failure is
    // enough to reproduce it.
    std::mt19937 rng(16);
    for (int round = 0; round < 3000; round++) {
        unsigned char rec[VUQ_BLOCK_RECORD_SIZE];
        // Starts behind the two check bytes. Rounds 0 to 23 set exactly one byte, at index round +
        // 2, so each of the 24 covered positions is tried alone before the random patterns, where
        // about two bytes in three are set.
        for (int i = 2; i < VUQ_BLOCK_RECORD_SIZE; i++) {
            // mostly single bits at first, then denser patterns; the values themselves vary
            const bool set = round < 24 ? i - 2 == round : (rng() % 3) != 0;
            // 1 + (0 to 254) gives 1 to 255, so a byte chosen as set can't turn out zero and
            // change the pattern.
            rec[i] = set ? (unsigned char)(1 + rng() % 255) : 0;
        }
        const uint16_t check = vuq_crc16(0, rec + 2, VUQ_BLOCK_RECORD_SIZE - 2);
        // Stored low byte first, as in the file, since the decoder works on the raw record.
        rec[0] = (unsigned char)(check & 0xFF);
        rec[1] = (unsigned char)(check >> 8);
        vuq_block_header b{};
        testing::internal::CaptureStderr();
        vuq_io_decodeBlockHeader(rec, 40, &b);
        ASSERT_EQ(testing::internal::GetCapturedStderr(), "") << "round " << round;
        // Changing one bit of the stored check is certain to cause a mismatch, so the second
        // decode must warn where the first stayed silent.
        rec[0] ^= 1; // a check that does not match
        testing::internal::CaptureStderr();
        vuq_io_decodeBlockHeader(rec, 40, &b);
        ASSERT_NE(testing::internal::GetCapturedStderr(), "") << "round " << round;
    }
}

TEST(RecordsBlockData, compressed_bytes_written_where_the_stream_stands)
{
    temp_stream s;
    std::fseek(s.f, 40, SEEK_SET);
    unsigned char zip[5] = {1, 2, 3, 4, 5};
    vuq_block_header b{};
    b.lenZip = 5;
    b.pZipData = zip;
    ASSERT_EQ(vuq_io_writeBlockZipDataToFile(&b, s.f), 0);
    // The writer notes where the data went; this position is what later leads from the block
    // header to its bytes.
    EXPECT_EQ(b.fileStartData, 40u);
    std::vector<unsigned char> d = s.bytes();
    ASSERT_EQ(d.size(), 45u);
    EXPECT_EQ(std::memcmp(&d[40], zip, 5), 0);

    unsigned char ori[3] = {9, 8, 7}, back[3] = {};
    b.lenOri = 3;
    b.pOriData = ori;
    std::fseek(s.f, 0, SEEK_SET);
    ASSERT_EQ(vuq_io_writeBlockOriDataToFile(&b, s.f), 0);
    std::fseek(s.f, 0, SEEK_SET);
    // Reads into a separate buffer, because reading back into ori would compare the array with
    // itself. The caller provides the memory, with room for lenOri bytes.
    b.pOriData = back;
    ASSERT_EQ(vuq_io_readBlockOriDataFromFile(&b, s.f), 0);
    EXPECT_EQ(std::memcmp(back, ori, 3), 0);
}

TEST(RecordsBlockData, no_stream_for_the_data_file_is_a_read_failure)
{
    unsigned char zip[8];
    vuq_block_header b{};
    // No stream has been set up for this data file number, and the function takes no FILE
    // argument, so it has nowhere to read from. The buffer can stay uninitialized because its
    // content isn't examined.
    b.dataFileNo = 999;
    b.lenZip = 8;
    b.pZipData = zip;
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_io_readBlockZipDataFromFile(&b), VUQ_MSG_READ);
    testing::internal::GetCapturedStdout();
}

TEST(RecordsIO, quad_alignment)
{
    temp_stream s;
    struct {
        // Positions move up to the next multiple of four, 158 to 160 and 161 to 164, while those
        // already on one, including 0, stay put.
        long from, to;
    } rows[] = {{158, 160}, {160, 160}, {161, 164}, {163, 164}, {0, 0}};
    for (auto &r : rows) {
        std::fseek(s.f, r.from, SEEK_SET);
        EXPECT_EQ(vuq_io_doQuadAlign(s.f), 0);
        EXPECT_EQ(std::ftell(s.f), r.to) << "from " << r.from;
    }
    // Alignment merely moves the position. The file grows once something is written there, so a
    // trailing alignment alone adds no bytes.
    EXPECT_EQ(s.bytes().size(), 0u); // nothing written
}

TEST(RecordsIO, existence_check_leaves_status_of_a_missing_path_alone)
{
    struct stat st;
    // A recognisable pattern, so that clearing or partly filling the struct on failure would show
    // up in the comparison.
    std::memset(&st, 0x33, sizeof st);
    struct stat before = st;
    EXPECT_EQ(vuq_io_check_exist_file("/nonexistent/vuq/path", &st), VUQ_MSG_NOTFOUND);
    EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0);
    EXPECT_EQ(vuq_io_check_exist_file("/", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The status pointer is optional; callers that just want to know whether a path exists may
    // pass null.
    EXPECT_EQ(vuq_io_check_exist_file("/", nullptr), 0);
}

TEST(RecordsIO, short_read_warnings)
{
    temp_stream s;
    s.put(0, "abc", 3);
    std::rewind(s.f);
    unsigned char buf[10];
    testing::internal::CaptureStdout();
    // Returns the number of bytes actually read, here 3 of 10, so the caller has to compare it
    // with the requested count to notice a short read.
    EXPECT_EQ(vuq_io_readdata(buf, 10, s.f), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: read 3 bytes because of EOF, expected 10 bytes\n");
}

} // namespace
