// test_dfheader.cpp -- data file header record: byte layout of both forms, round trip, damaged records

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dfheader.h"
#include "engine/types.h"

namespace {

// The path carries the name of the running test, so tests that use the same tag do not share a
// file. current_test_info() is null outside a running test, so call this only from a test body or
// a helper it calls.
std::string tempPath(const char *tag)
{
    return std::string(testing::TempDir()) + "vuq_dfheader_" + tag + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Script and argument are each wrapped in single quotes for the shell, so neither may contain one;
// kPyReader therefore uses double quotes throughout. Only standard output is returned. A script
// that dies early shows up as missing text in the caller's comparison, because the exit status is
// not looked at.
std::string runPython(const std::string &script, const std::string &arg)
{
    std::string cmd = "python3 -c '" + script + "' '" + arg + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "popen failed";
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    pclose(p);
    return out;
}

// Fills both names, so one header can be written in either form and the mode decides which name
// goes to disk. The lengths come from the arguments and not from the copied text, so both names
// must fit their fields or length and content would disagree.
vuq_datafile_header makeHeader(uint16_t no, const char *own, const char *main)
{
    vuq_datafile_header h{};
    h.datFil_No = no;
    h.firstChap = 3;
    h.lastChap = 3;
    // Four different bytes, so a wrong byte order cannot go unnoticed: read as little-endian they
    // give the 16949424 expected from the Python reader.
    h.curDataSize = 0x0102A0B0;
    h.maxDataSize = 65536;
    h.identCRC = 0xDEADBEEF;
    snprintf(h.filename, sizeof h.filename, "%s", own);
    h.lenfilename = uint16_t(strlen(own));
    snprintf(h.mainfilename, sizeof h.mainfilename, "%s", main);
    h.lenmainfilename = uint16_t(strlen(main));
    return h;
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so check the size
// before indexing where that matters.
std::vector<unsigned char> readAll(const std::string &path)
{
    std::vector<unsigned char> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return v;
    // An int, so that a 0xFF byte stays distinct from EOF.
    int c;
    while ((c = fgetc(f)) != EOF)
        v.push_back(uint8_t(c));
    fclose(f);
    return v;
}

// ASSERT_NE needs a function returning void. Its failure leaves only this helper, and the calling
// test runs on.
void writeBytes(const std::string &path, const std::vector<unsigned char> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Independent reader: struct layout plus the header check (CRC-16/ARC bit by bit, each byte
// entering as 1 when non-zero) recomputed over bytes 2 to the end.
const char *kPyReader = R"PY(
import struct, sys
b = open(sys.argv[1], "rb").read()
chk, no, first, last, size, limit, ident, r1, r2, n = struct.unpack_from("<HHHHIIIHHH", b, 0)
name = b[26:26 + n]
crc = 0
for byte in b[2:]:
    crc ^= 1 if byte else 0
    for _ in range(8):
        crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
print(len(b), no, first, last, size, limit, hex(ident), r1, r2, n, name.decode(), chk == crc)
)PY";

} // namespace

TEST(DataFileHeaderRecord, both_forms_have_the_byte_layout_an_independent_reader_sees)
{
    struct Case {
        int mode;
        // The line the Python reader prints: record length, the fixed fields in disk order, the
        // name, then whether the check matches. The fixed part takes 26 bytes, so "arc.vuq_0001"
        // gives 26 + 12 = 38 and "arc.vuq" gives 26 + 7 = 33.
        const char *expected;
    } cases[] = {
        {VUQ_DFMODE_MAIN, "38 1 3 3 16949424 65536 0xdeadbeef 0 0 12 arc.vuq_0001 True\n"},
        {VUQ_DFMODE_DATAFILE, "33 1 3 3 16949424 65536 0xdeadbeef 0 0 7 arc.vuq True\n"},
    };
    for (const Case &c : cases) {
        // Using the mode as a condition, here and below, relies on VUQ_DFMODE_MAIN being non-zero
        // and VUQ_DFMODE_DATAFILE being zero.
        const std::string path = tempPath(c.mode ? "main" : "df");
        FILE *f = fopen(path.c_str(), "w+b");
        ASSERT_NE(f, nullptr);
        vuq_datafile_header h = makeHeader(1, "arc.vuq_0001", "arc.vuq");
        ASSERT_EQ(vuq_io_writeDataFile(f, &h, c.mode), 0);
        // Writing records the offset where the record starts, while reading records the offset
        // just behind it, as the round trip test shows.
        EXPECT_EQ(c.mode ? h.ownFilePositionMain : h.ownFilePositionDF, 0u);
        // Closing flushes the stream; before that the Python process might not see the bytes.
        fclose(f);
        EXPECT_EQ(runPython(kPyReader, path), c.expected) << "mode " << c.mode;
        // The check the writer stored in memory is the one on disk.
        std::vector<unsigned char> b = readAll(path);
        ASSERT_GE(b.size(), 2u);
        EXPECT_EQ(h.hea16CRC, b[0] | b[1] << 8);
        remove(path.c_str());
    }
}

// Two records of different forms stand back to back in one file, so each read must consume exactly
// its own record for the next one to work.
TEST(DataFileHeaderRecord, reading_fills_the_name_of_its_form_and_clears_the_other)
{
    const std::string path = tempPath("rt");
    FILE *f = fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    vuq_datafile_header a = makeHeader(7, "backup.vuq_0007", "backup.vuq");
    vuq_datafile_header b = makeHeader(7, "backup.vuq_0007", "backup.vuq");
    ASSERT_EQ(vuq_io_writeDataFile(f, &a, VUQ_DFMODE_MAIN), 0);
    ASSERT_EQ(vuq_io_writeDataFile(f, &b, VUQ_DFMODE_DATAFILE), 0);
    EXPECT_EQ(b.ownFilePositionDF, 26u + 15u);
    // A stream that was just written needs a repositioning call before it may be read.
    rewind(f);

    vuq_datafile_header m{}, d{};
    // Status and handle are preset to values the read must replace. It drops the handle without
    // closing the stream, since f serves the second read below.
    m.fileStatus = VUQ_DATAFILE_OPENREAD;
    m.fileHandle = f;
    ASSERT_EQ(vuq_io_readDataFile(f, &m, VUQ_DFMODE_MAIN), 0);
    EXPECT_STREQ(m.filename, "backup.vuq_0007");
    EXPECT_EQ(m.lenfilename, 15);
    EXPECT_STREQ(m.mainfilename, "");
    EXPECT_EQ(m.lenmainfilename, 0);
    EXPECT_EQ(m.ownFilePositionMain, 41u); // just behind the record
    EXPECT_EQ(m.fileStatus, VUQ_DATAFILE_NEW);
    EXPECT_EQ(m.fileHandle, nullptr);
    EXPECT_EQ(m.hea16CRC, a.hea16CRC);
    EXPECT_EQ(m.datFil_No, 7);
    EXPECT_EQ(m.curDataSize, a.curDataSize);
    EXPECT_EQ(m.identCRC, a.identCRC);

    // No seek here: the first read stopped at 41, where this record starts. It is 26 + 10 = 36
    // bytes long, so the position ends at 77.
    ASSERT_EQ(vuq_io_readDataFile(f, &d, VUQ_DFMODE_DATAFILE), 0);
    EXPECT_STREQ(d.mainfilename, "backup.vuq");
    EXPECT_EQ(d.lenmainfilename, 10);
    EXPECT_STREQ(d.filename, "");
    EXPECT_EQ(d.ownFilePositionDF, 41u + 36u);
    fclose(f);
    remove(path.c_str());
}

TEST(DataFileHeaderRecord, empty_name_gives_a_26_byte_record)
{
    const std::string path = tempPath("empty");
    FILE *f = fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    vuq_datafile_header h = makeHeader(2, "", "");
    ASSERT_EQ(vuq_io_writeDataFile(f, &h, VUQ_DFMODE_MAIN), 0);
    EXPECT_EQ(ftell(f), 26);
    rewind(f);
    vuq_datafile_header r{};
    // Old text in the field shows that the name is cleared even when there are no name bytes to
    // read.
    strcpy(r.filename, "stale");
    ASSERT_EQ(vuq_io_readDataFile(f, &r, VUQ_DFMODE_MAIN), 0);
    EXPECT_STREQ(r.filename, "");
    EXPECT_EQ(r.lenfilename, 0);
    fclose(f);
    remove(path.c_str());
}

TEST(DataFileHeaderRecord, check_mismatch_is_a_warning_and_the_record_is_used)
{
    const std::string path = tempPath("crc");
    FILE *f = fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    vuq_datafile_header h = makeHeader(4, "x.vuq_0004", "x.vuq");
    ASSERT_EQ(vuq_io_writeDataFile(f, &h, VUQ_DFMODE_MAIN), 0);
    fclose(f);
    std::vector<unsigned char> b = readAll(path);
    // Damages only the stored check, whose low byte comes first. The other fields stay intact, so
    // they can still be compared after the warning.
    b[0] ^= 0xFF;
    writeBytes(path, b);

    f = fopen(path.c_str(), "rb");
    vuq_datafile_header r{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_io_readDataFile(f, &r, VUQ_DFMODE_MAIN), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: crc 0x"), std::string::npos) << err;
    EXPECT_NE(err.find("of header of data file 4 doesn't result in the saved crc"), std::string::npos) << err;
    EXPECT_EQ(r.hea16CRC, uint16_t(b[0] | b[1] << 8)); // the stored value is kept
    EXPECT_STREQ(r.filename, "x.vuq_0004");
    fclose(f);
    remove(path.c_str());
}

TEST(DataFileHeaderRecord, damaged_records_are_refused_with_an_error)
{
    // Records are built by hand: fixed part with the given name length, then the name bytes.
    auto record = [](uint16_t len, const std::string &name) {
        // The announced length is independent of the bytes supplied: record(12, "arc.vu") promises
        // 12 name bytes and holds 6. The check stays zero, which does not get a record refused,
        // because a mismatch only warns.
        std::vector<unsigned char> b(26 + name.size(), 0);
        b[2] = 1;
        // Low byte first: 300 is 0x012C, stored as 0x2C, 0x01.
        b[24] = uint8_t(len);
        b[25] = uint8_t(len >> 8);
        for (size_t i = 0; i < name.size(); ++i)
            b[26 + i] = uint8_t(name[i]);
        return b;
    };
    struct Case {
        const char *what;
        // The 300-byte name is present in full, so that case fails on the limit and not on a short
        // read. The name with a zero byte is built with an explicit length, otherwise it would end
        // at "ab".
        std::vector<unsigned char> bytes;
        int mode;
        int expected;
        const char *message; // on standard error, or "" for none
    } cases[] = {
        {"fixed part cut", std::vector<unsigned char>(20, 1), VUQ_DFMODE_MAIN, VUQ_MSG_READ, ""},
        {"ends inside the name", record(12, "arc.vu"), VUQ_DFMODE_MAIN, VUQ_MSG_READ, ""},
        {"name longer than its field", record(300, std::string(300, 'a')), VUQ_DFMODE_MAIN, VUQ_MSG_READ,
         "name length 300 exceeds 261"},
        {"path in the name", record(8, "../x_001"), VUQ_DFMODE_MAIN, VUQ_MSG_READ, "not a plain file name"},
        {"directory in the name", record(5, "a/b_1"), VUQ_DFMODE_MAIN, VUQ_MSG_READ, "not a plain file name"},
        {"backslash in the name", record(5, "a\\b_1"), VUQ_DFMODE_MAIN, VUQ_MSG_READ, "not a plain file name"},
        {"dot dot", record(2, ".."), VUQ_DFMODE_MAIN, VUQ_MSG_READ, "not a plain file name"},
        {"dot", record(1, "."), VUQ_DFMODE_MAIN, VUQ_MSG_READ, "not a plain file name"},
        {"zero byte in the name", record(5, std::string("ab\0cd", 5)), VUQ_DFMODE_MAIN, VUQ_MSG_READ,
         "holds a zero byte"},
        // The data-file form's name is only compared with the main file's, never opened.
        {"main name with a path", record(6, "../arc"), VUQ_DFMODE_DATAFILE, 0, ""},
    };
    for (const Case &c : cases) {
        const std::string path = tempPath("dmg");
        writeBytes(path, c.bytes);
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        vuq_datafile_header r{};
        testing::internal::CaptureStderr();
        // Standard output is captured only to keep the test log quiet; the messages compared below
        // are expected on standard error.
        testing::internal::CaptureStdout();
        const int rc = vuq_io_readDataFile(f, &r, c.mode);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.expected) << c.what;
        // An empty message means standard error is not checked, not that it must be silent.
        if (*c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        }
        // Even after a refusal the name field must hold a terminated string within the limit.
        EXPECT_LE(strlen(r.filename), 261u);
        fclose(f);
        remove(path.c_str());
    }
}

TEST(DataFileHeaderRecord, short_write_gives_minus_6)
{
    // Writes to this device fail as if the disk were full. Mode "r+b" does not create a file, so a
    // system without the device reaches the skip.
    FILE *f = fopen("/dev/full", "r+b");
    if (!f)
        GTEST_SKIP() << "/dev/full not available";
    vuq_datafile_header h = makeHeader(1, "a.vuq_0001", "a.vuq");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Such a small write would normally rest in the stdio buffer, so the writer must push it to
    // the device before returning for the failure to show in its result.
    EXPECT_EQ(vuq_io_writeDataFile(f, &h, VUQ_DFMODE_MAIN), VUQ_MSG_WRITE);
    testing::internal::GetCapturedStderr();
    // 36 is the fixed 26 bytes plus the 10 of "a.vuq_0001". This message is expected on standard
    // output.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("tried to write 36 bytes but could only"),
              std::string::npos);
    fclose(f);
}

TEST(DataFileHeaderRecord, over_long_name_is_not_written)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    vuq_datafile_header h = makeHeader(1, "a", "a");
    // One more than the limit of 261, while the name itself stays short: the length field alone
    // must cause the refusal, before a byte reaches the file.
    h.lenfilename = 262;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_io_writeDataFile(f, &h, VUQ_DFMODE_MAIN), VUQ_MSG_NOTOK);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("internal error"), std::string::npos);
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
}

TEST(DataFileHeaderRecord, status_names_and_plain_names)
{
    EXPECT_STREQ(vuq_df_status2print(VUQ_DATAFILE_NEW), "VUQ_DATAFILE_NEW");
    EXPECT_STREQ(vuq_df_status2print(VUQ_DATAFILE_CLOSED), "VUQ_DATAFILE_CLOSED");
    EXPECT_STREQ(vuq_df_status2print(VUQ_DATAFILE_OPENREAD), "VUQ_DATAFILE_OPENREAD");
    EXPECT_STREQ(vuq_df_status2print(VUQ_DATAFILE_OPENREADWRITE), "VUQ_DATAFILE_OPENREADWRITE");
    EXPECT_STREQ(vuq_df_status2print(VUQ_DATAFILE_MAXSIZE), "VUQ_DATAFILE_MAXSIZE");
    EXPECT_STREQ(vuq_df_status2print(3), "[unknown]");

    // Only the exact names "." and ".." are special, so "..." and ".hidden" pass, and a colon is
    // allowed.
    for (const char *ok : {"a.vuq_0001", "x", "...", "a:b", ".hidden"})
        EXPECT_EQ(vuq_df_isPlainName(ok), 1) << ok;
    // The empty name is not plain, yet the reader accepts a record whose name length is 0.
    for (const char *bad : {"", ".", "..", "a/b", "/x", "a\\b", "../x"})
        EXPECT_EQ(vuq_df_isPlainName(bad), 0) << bad;
}
