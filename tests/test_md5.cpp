// test_md5.cpp -- MD5 against the RFC 1321 suite and Python's hashlib, whole and in pieces

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/md5.h"
#include "engine/util.h"

namespace {

// Returning std::string copies the printed text, so two digests can be held and compared side by
// side. The length is narrowed to uint32_t, so the input must stay below 4 GiB.
std::string hexDigest(const void *data, size_t len)
{
    vuq_md5_context ctx;
    MD5_Initialize(&ctx);
    MD5_Update(&ctx, data, uint32_t(len));
    unsigned char d[16];
    MD5_Final(d, &ctx);
    return vuq_util_printMD5(d);
}

// Runs through the piece sizes in a cycle until len bytes are consumed. The list must hold at
// least one nonzero size: zeros alone would keep pos where it is and the loop would not end.
std::string hexDigestPieces(const unsigned char *data, size_t len, const std::vector<size_t> &pieces)
{
    vuq_md5_context ctx;
    MD5_Initialize(&ctx);
    size_t pos = 0;
    for (size_t i = 0; pos < len; ++i) {
        size_t n = pieces[i % pieces.size()];
        // The last piece is cut to what remains: 5000 bytes in pieces of 64 give 78 full ones up
        // to 4992, then one of 8.
        if (n > len - pos)
            n = len - pos;
        MD5_Update(&ctx, data + pos, uint32_t(n));
        pos += n;
    }
    unsigned char d[16];
    MD5_Final(d, &ctx);
    return vuq_util_printMD5(d);
}

// A linear congruential generator whose uint32_t arithmetic wraps modulo 2^32, so the same seed
// gives the same bytes on every run.
std::vector<unsigned char> pseudoRandom(size_t len, uint32_t seed)
{
    std::vector<unsigned char> v(len);
    uint32_t x = seed;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after very short
        // periods.
        b = (unsigned char)(x >> 16);
    }
    return v;
}

// hashlib prints its hex digits in lower case, while the digests compared here are in upper case.
std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'f')
            c = char(c - 'a' + 'A');
    return s;
}

} // namespace

TEST(Md5, rfc1321_test_suite)
{
    struct Case {
        const char *text;
        const char *digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hexDigest(c.text, std::strlen(c.text)), c.digest) << "'" << c.text << "'";
}

TEST(Md5, pieces_of_1_63_64_65_give_the_one_shot_digest)
{
    auto data = pseudoRandom(5000, 7);
    std::string whole = hexDigest(data.data(), data.size());
    // These sizes sit around the 64-byte block: one short of it, exact, and one over, so the fill
    // level of the buffer shifts between calls.
    for (size_t piece : {1u, 63u, 64u, 65u})
        EXPECT_EQ(hexDigestPieces(data.data(), data.size(), {piece}), whole) << piece;
    // The zeros require that an empty update changes nothing. One round of the list takes 4289
    // bytes; in the second the 4096 is cut to 518.
    EXPECT_EQ(hexDigestPieces(data.data(), data.size(), {0, 1, 0, 63, 64, 65, 0, 4096}), whole);
}

TEST(Md5, final_clears_the_whole_context)
{
    vuq_md5_context ctx;
    MD5_Initialize(&ctx);
    // 29 bytes are less than a block, so they are still waiting in the context when MD5_Final
    // runs.
    MD5_Update(&ctx, "some bytes left in the buffer", 29);
    unsigned char d[16];
    MD5_Final(d, &ctx);
    vuq_md5_context zero;
    // memset also clears any padding between the members, which the memcmp over the whole struct
    // looks at.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(Md5, reset_restarts_a_used_context)
{
    vuq_md5_context ctx;
    MD5_Initialize(&ctx);
    MD5_Update(&ctx, "xyz", 3);
    MD5_Reset(&ctx);
    MD5_Update(&ctx, "abc", 3);
    unsigned char d[16];
    MD5_Final(d, &ctx);
    EXPECT_STREQ(vuq_util_printMD5(d), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Md5, encode_and_decode_are_little_endian)
{
    uint32_t words[2] = {0x04030201u, 0xA0B0C0D0u};
    unsigned char bytes[8];
    // The length counts bytes, not words: 8 covers both entries.
    _MD5_encode(bytes, words, 8);
    const unsigned char want[8] = {1, 2, 3, 4, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(std::memcmp(bytes, want, 8), 0);
    uint32_t back[2];
    _MD5_decode(back, bytes, 8);
    EXPECT_EQ(back[0], words[0]);
    EXPECT_EQ(back[1], words[1]);
}

// Lengths around the padding edges (55/56/63/64 and their multiples) and a few MiB fed in odd
// pieces, each checked against Python's hashlib over the same bytes.
TEST(Md5, agrees_with_python_hashlib)
{
    std::vector<size_t> lengths;
    // 55 bytes plus the 0x80 byte and the 8-byte length fill one block exactly, while 56 need a
    // second. Each base is tried with two neighbours on either side, for example 53 to 57.
    for (size_t base : {55u, 56u, 63u, 64u, 119u, 120u, 127u, 128u})
        for (int d = -2; d <= 2; ++d)
            lengths.push_back(size_t(int(base) + d));
    for (int i = 0; i < 12; ++i)
        lengths.push_back(size_t(rand() % 300));
    const size_t big = (3u << 20) + 12345u;
    auto data = pseudoRandom(big, 20240601u);

    std::string dir = ::testing::TempDir();
    std::string path = dir + "/md5_python_input.bin";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);

    std::string lens;
    for (size_t l : lengths)
        lens += std::to_string(l) + ",";
    lens += std::to_string(big);
    // The script hashes one prefix of the file per length and prints one line each in the order
    // given, so want[i] belongs to lengths[i] and the last line to big.
    std::string cmd = "python3 -c \"import hashlib,sys; d=open(sys.argv[1],'rb').read(); "
                      "[print(hashlib.md5(d[:int(n)]).hexdigest()) for n in sys.argv[2].split(',')]\" '" +
                      path + "' " + lens;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> want;
    char line[128];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        want.push_back(upper(s));
    }
    // The exit status shows a missing interpreter or a script that raised an error here, before
    // any digest is compared.
    ASSERT_EQ(pclose(p), 0);
    ASSERT_EQ(want.size(), lengths.size() + 1);

    for (size_t i = 0; i < lengths.size(); ++i)
        EXPECT_EQ(hexDigest(data.data(), lengths[i]), want[i]) << "length " << lengths[i];
    EXPECT_EQ(hexDigest(data.data(), big), want.back());
    // Apart from 61440, which is 960 blocks, no size is a multiple of 64, so the pieces keep
    // starting at changing offsets within a block.
    EXPECT_EQ(hexDigestPieces(data.data(), big, {1, 7, 61, 65537, 4093, 127, 61440, 3}), want.back());
    std::remove(path.c_str());
}

TEST(Md5, update_timing_fills_slot_6_above_debug_level_0)
{
    vuq_util_init_performancetest();
    testing::internal::CaptureStdout();
    // The level goes up only for the measured calls and back to 0 afterwards, because later tests
    // expect no trace output.
    vuq_setDebugLevel(1);
    hexDigest("abc", 3);
    vuq_util_print_performancetest();
    vuq_setDebugLevel(0);
    std::string out = testing::internal::GetCapturedStdout();
    // One call of the test's own plus the two updates inside MD5_Final.
    EXPECT_NE(out.find("MD5_Update: count 3, average"), std::string::npos) << out;
}
