// test_util.cpp -- utility base: header check, CRC-32, codec, texts, time stamps, slots, question, dump

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/alloc.h"
#include "engine/util.h"

namespace {

std::vector<unsigned char> bytes(const char *s, size_t n)
{
    return std::vector<unsigned char>(s, s + n);
}

// Expected checks were worked out with a bitwise (table-free) CRC-16/ARC in Python, each byte
// first reduced to 1 when non-zero and 0 when zero:
//   def c(data): crc=0; for b in data: crc ^= 1 if b else 0; 8 times: crc = crc>>1 ^ (0xA001 if crc&1 else 0)
TEST(UtilHeaderCheck, matches_independent_values)
{
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; i++)
        all[size_t(i)] = (unsigned char)i;
    struct row {
        std::vector<unsigned char> in;
        uint16_t want;
    } rows[] = {
        {bytes("abc", 3), 0x9091},
        {bytes("xyz", 3), 0x9091},
        {bytes("a\0c", 3), 0x0090},
        {std::vector<unsigned char>(7, 0), 0x0000},
        {bytes("123456789", 9), 0xE170}, // the standard CRC-16/ARC would give 0xBB3D
        {bytes("\x01", 1), 0xC0C1},
        {bytes("\0\x01", 2), 0xC0C1},
        {bytes("\xff\0\xff\0", 4), 0x6C00},
        {bytes("VUQA", 4), 0x6C90},
        {all, 0x0B4B},
        {{}, 0x0000},
    };
    for (const row &r : rows)
        EXPECT_EQ(vuq_crc16(0, r.in.data(), r.in.size()), r.want) << "input of " << r.in.size() << " bytes";
}

TEST(UtilHeaderCheck, matches_the_bitwise_division_at_every_length_and_alignment)
{
    // The definition bit by bit (reflected 0xA001, each byte entering as 0 or 1), against the
    // eight-bytes-at-a-time form, on buffers with zero and non-zero bytes mixed.
    auto bitwise = [](const unsigned char *p, size_t n) {
        unsigned c = 0;
        for (size_t i = 0; i < n; i++) {
            c ^= p[i] != 0 ? 1u : 0u;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
        }
        return uint16_t(c);
    };
    unsigned char buf[80];
    uint32_t seed = 7;
    for (int round = 0; round < 20; round++) {
        for (unsigned char &b : buf) {
            seed = seed * 1103515245u + 12345u;
            b = (seed >> 16) % 3 == 0 ? 0 : (unsigned char)(seed >> 8);
        }
        for (size_t start = 0; start < 8; start++)
            for (size_t n = 0; start + n <= sizeof buf; n++)
                ASSERT_EQ(vuq_crc16(0, buf + start, n), bitwise(buf + start, n)) << start << "+" << n;
    }
}

TEST(UtilHeaderCheck, depends_only_on_which_bytes_are_zero)
{
    unsigned char a[64], b[64];
    for (int i = 0; i < 64; i++) {
        a[i] = (i % 3) ? (unsigned char)(i * 7 + 1) : 0;
        b[i] = (i % 3) ? (unsigned char)(255 - i) : 0;
    }
    EXPECT_EQ(vuq_crc16(0, a, 64), vuq_crc16(0, b, 64));
    b[5] = 0; // a non-zero byte turned zero changes the check
    EXPECT_NE(vuq_crc16(0, a, 64), vuq_crc16(0, b, 64));
}

// Expected values from Python's zlib.crc32.
TEST(UtilCrc32, matches_python_zlib)
{
    EXPECT_EQ(vuq_crc32(0, "123456789", 9), 0xCBF43926u);
    std::vector<unsigned char> big(256 * 40);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (unsigned char)(i % 256);
    EXPECT_EQ(vuq_crc32(0, big.data(), big.size()), 0xBBCE3B9Du); // zlib.crc32(bytes(range(256))*40)
    EXPECT_EQ(vuq_crc32(0x12345678, "abc", 3), 0xA293765Fu);      // zlib.crc32(b"abc", 0x12345678)
    EXPECT_EQ(vuq_crc32(0x12345678, nullptr, 3), 0u);
}

TEST(UtilCodec, integers_are_little_endian_and_round_trip)
{
    unsigned char buf[32] = {};
    int pos = 0;
    EXPECT_EQ(vuq_write2buf_char(buf, pos, 0xA5), 1);
    EXPECT_EQ(vuq_write2buf_ushort(buf, pos, 0x1234), 3);
    EXPECT_EQ(vuq_write2buf_ulong(buf, pos, 0xDEADBEEFu), 7);
    EXPECT_EQ(vuq_write2buf_ulong8(buf, pos, 0x0102030405060708ull), 15);
    const unsigned char want[15] = {0xA5, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(buf, want, 15), 0);

    pos = 0;
    EXPECT_EQ(vuq_readbuf_char(buf, pos), 0xA5);
    EXPECT_EQ(vuq_readbuf_ushort(buf, pos), 0x1234);
    EXPECT_EQ(vuq_readbuf_ulong(buf, pos), 0xDEADBEEFu);
    EXPECT_EQ(vuq_readbuf_ulong8(buf, pos), 0x0102030405060708ull);
    EXPECT_EQ(pos, 15);
}

TEST(UtilCodec, text_fields_fill_or_cut_and_always_advance_by_n)
{
    unsigned char buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    int pos = 0;
    EXPECT_EQ(vuq_write2buf_char_n(buf, pos, "V0.6.3", 24), 24);
    EXPECT_EQ(std::memcmp(buf, "V0.6.3", 6), 0);
    for (int i = 6; i < 24; i++)
        EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[24], 0xEE);

    const char *thirty = "abcdefghijklmnopqrstuvwxyz0123";
    pos = 30;
    EXPECT_EQ(vuq_write2buf_char_n(buf, pos, thirty, 24), 54);
    EXPECT_EQ(std::memcmp(buf + 30, thirty, 24), 0);
    EXPECT_EQ(buf[54], 0xEE); // no terminator past the field

    pos = 30;
    EXPECT_STREQ(vuq_readbuf_char_n(buf, pos, 24), "abcdefghijklmnopqrstuvwx");
    EXPECT_EQ(pos, 54);

    unsigned char raw[3] = {0, 1, 2};
    pos = 0;
    EXPECT_EQ(vuq_write2buf_byte_n(buf, pos, raw, 3), 3);
    pos = 0;
    EXPECT_EQ(std::memcmp(vuq_readbuf_byte_n(buf, pos, 3), raw, 3), 0);
    EXPECT_EQ(pos, 3);
}

TEST(UtilCodec, over_long_text_field_is_cut_within_the_scratch_buffer)
{
    std::vector<unsigned char> buf(3000, 'q');
    int pos = 0;
    const char *t = vuq_readbuf_char_n(buf.data(), pos, 2000);
    EXPECT_EQ(pos, 2000);
    EXPECT_EQ(std::strlen(t), 1023u);
    pos = 0;
    vuq_readbuf_byte_n(buf.data(), pos, 2500);
    EXPECT_EQ(pos, 2500);
}

TEST(UtilTexts, result_codes)
{
    EXPECT_STREQ(vuq_util_msgcode2print(0), "ok");
    EXPECT_STREQ(vuq_util_msgcode2print(-6), "error writing to file");
    EXPECT_STREQ(vuq_util_msgcode2print(-23), "archiv file uses another compression method");
    EXPECT_STREQ(vuq_util_msgcode2print(-25), "file size exceeds 2 GB limit of VUQ");
    EXPECT_STREQ(vuq_util_msgcode2print(-26), "[unknown]");
    EXPECT_STREQ(vuq_util_msgcode2print(1), "[unknown]");
}

TEST(UtilTexts, raw_field_md5_and_path_cleaning)
{
    EXPECT_STREQ(vuq_util_formatraw("abc"), "3:abc");
    EXPECT_STREQ(vuq_util_formatraw(""), "0:");
    EXPECT_EQ(std::string(vuq_util_formatraw("abcdefghijklmnopqrstuvwxyz")).substr(0, 3), "1A:");
    std::string longText(2000, 'z');
    std::string raw = vuq_util_formatraw(longText.c_str());
    EXPECT_EQ(raw.size(), 1022u);
    EXPECT_EQ(raw.substr(0, 4), "7D0:");

    unsigned char digest[16];
    for (int i = 0; i < 16; i++)
        digest[i] = (unsigned char)(i * 17);
    EXPECT_STREQ(vuq_util_printMD5(digest), "00112233445566778899AABBCCDDEEFF");

    struct {
        const char *in, *out;
    } rows[] = {
        {"/./a/b", "a/b"},      {"./../a", "a"},        {".//x", "x"},        {"a/./b", "a/b"},
        {"///x/y", "x/y"},      {".hidden/x", ".hidden/x"}, {"1:/x", "1:/x"}, {"", ""},
        // one name however it was typed; leading ".." goes, an inner one stays for the caller
        {"src//x.c/", "src/x.c"}, {"../../s/a", "s/a"}, {"..", ""},         {"./.", ""},
        {"x/../a", "x/../a"},   {"..a/b", "..a/b"},     {"a/..b/.c", "a/..b/.c"}, {"./a/..", "a/.."},
        // drive letters and server heads are ordinary names on this system
        {"a:b", "a:b"},         {"C:/data/f", "C:/data/f"}, {"//srv/share/d/f", "srv/share/d/f"},
        {"././a", "a"},
    };
    for (auto &r : rows) {
        char path[64];
        std::snprintf(path, sizeof path, "%s", r.in);
        vuq_util_cleanIntPath(path);
        EXPECT_STREQ(path, r.out) << "from '" << r.in << "'";
    }
    vuq_util_cleanIntPath(nullptr);
}

TEST(UtilTimeStamps, stamp_right_after_setting_the_level_is_zero)
{
    testing::internal::CaptureStdout();
    vuq_setDebugLevel(0);
    vuq_printTimeMillis();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "debug level set to 0\n00000.000: ");
}

TEST(UtilSettings, defaults_and_setters)
{
    EXPECT_EQ(vuq_getBlockSize(), 61440);
    EXPECT_EQ(vuq_getCompression(), 5);
    vuq_setBlockSize(512);
    vuq_setCompression(9);
    EXPECT_EQ(vuq_getBlockSize(), 512);
    EXPECT_EQ(vuq_getCompression(), 9);
    vuq_setBlockSize(61440);
    vuq_setCompression(5);
}

TEST(UtilPerformanceSlots, out_of_range_slot_is_refused_and_nothing_changes)
{
    vuq_util_init_performancetest();
    vuq_util_set_performancetest(3, "three\n");
    testing::internal::CaptureStderr();
    vuq_util_set_performancetest(10, "ten\n");
    vuq_util_set_performancetest(-1, "minus\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "vuq_util_set_performancetest: error: index 10 out of range 0..9\n"
                   "vuq_util_set_performancetest: error: index -1 out of range 0..9\n");
    testing::internal::CaptureStdout();
    vuq_util_print_performancetest();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\n----- Debug Output Of Time Measurement -----------------------------\n"
                   "(all times in microseconds)\n"
                   "three\n"
                   "--------------------------------------------------------------------\n");
}

// Runs the question with standard input taken from the given text.
int ask_with_input(const std::string &input, const char *allowed, std::string &shown)
{
    char path[] = "/tmp/vuq_prompt_XXXXXX";
    FILE *tmp = fdopen(mkstemp(path), "w");
    fputs(input.c_str(), tmp);
    fclose(tmp);
    EXPECT_NE(freopen(path, "r", stdin), nullptr);
    testing::internal::CaptureStdout();
    int answer = vuq_util_prompt_user("Overwrite '%s%n'? ", allowed);
    shown = testing::internal::GetCapturedStdout();
    std::remove(path);
    return answer;
}

TEST(UtilQuestion, skips_what_is_not_allowed_and_refuses_at_end_of_input)
{
    std::string shown;
    EXPECT_EQ(ask_with_input("x\nY\n", "yYnN", shown), 'Y');
    EXPECT_EQ(shown, "Overwrite '%s%n'? \n"); // the question is plain text, never a format
    EXPECT_EQ(vuq_util_prompt_at_eof(), 0);
    EXPECT_EQ(ask_with_input("Y\ny", "yn", shown), 'y'); // case-sensitive
    EXPECT_EQ(ask_with_input("", "yYnN", shown), 'n');
    EXPECT_EQ(vuq_util_prompt_at_eof(), 1);
    EXPECT_EQ(ask_with_input("zzz", "ynmAN", shown), 'n');
    EXPECT_EQ(ask_with_input("q", "yYN", shown), 'N');
    EXPECT_EQ(ask_with_input("q", "ab", shown), 0);
}

TEST(UtilHexDump, partial_row_is_padded)
{
    unsigned char data[20];
    for (int i = 0; i < 20; i++)
        data[i] = (unsigned char)(0x41 + i);
    data[1] = 0x05;
    data[2] = 0x80;
    data[3] = 0x7F;
    testing::internal::CaptureStdout();
    vuq_block_dumpblock(data, 20);
    vuq_block_dumpblock(nullptr, 4);
    vuq_block_dumpblock(data, 0);
    std::string out = testing::internal::GetCapturedStdout();
    // 0x05 shows as '.', 0x7F and 0x80 as themselves
    std::string want = "     0:  41  5 80 7F 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 A.\x80\x7F"
                       "EFGHIJKLMNOP\n";
    want += "    10:  51 52 53 54 " + std::string(36, ' ') + "QRST" + std::string(12, ' ') + "\n\n";
    want += "Block Dump: Error: couldn't dump a NULL block\n";
    want += "\n";
    EXPECT_EQ(out, want);
}

TEST(UtilAlloc, wrappers_behave_as_the_c_library)
{
    int *p = static_cast<int *>(vuq_calloc(4, sizeof(int), "test"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[3], 0);
    p = static_cast<int *>(vuq_realloc(p, 8 * sizeof(int), "test"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(vuq_free(p), 0);
    EXPECT_EQ(vuq_alloc_init(50000), 0);
    EXPECT_EQ(vuq_show_ptr(), 0);
}

// A run without memory for what it must have ends with -2 and the caller's own words on
// standard error, nothing added and nothing cut (a message without line end stays so).
TEST(UtilAlloc, out_of_memory_ends_with_minus_2_and_the_message_as_given)
{
    EXPECT_EXIT(vuq_outOfMemory("vuq_x: couldn't allocate memory for filename\n"),
                testing::ExitedWithCode(256 - 2), "^vuq_x: couldn't allocate memory for filename\n$");
    EXPECT_EXIT(vuq_outOfMemory("vuq_x: Error: couldn't allocate memory for file entry"),
                testing::ExitedWithCode(254), "^vuq_x: Error: couldn't allocate memory for file entry$");
    EXPECT_EXIT(vuq_outOfMemoryf("%s: couldn't allocate memory (%db) for data buffer\n", "vuq_y", 65536),
                testing::ExitedWithCode(254), "^vuq_y: couldn't allocate memory \\(65536b\\) for data buffer\n$");
    auto *p = static_cast<unsigned char *>(vuq_callocOrExit(3, 5, "test", "never printed\n"));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(p[i], 0);
    vuq_free(p);
}

} // namespace
