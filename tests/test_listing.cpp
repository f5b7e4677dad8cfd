// test_listing.cpp -- the list tool's lines for archive headers, chapters and file entries
//
// The raw lines are taken apart here by their length prefixes, independently
// of the code that writes them; the human-readable lines are compared whole.
// TZ=UTC is set by the test runner, so dates are fixed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/listing.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Splits one raw line "T:len:text:len:text...\n" into its fields by their
// length prefixes; fails the test when the line is malformed.
std::vector<std::string> parseRaw(const std::string &line, char type)
{
    std::vector<std::string> fields;
    EXPECT_GE(line.size(), 3u);
    EXPECT_EQ(line[0], type);
    EXPECT_EQ(line[1], ':');
    EXPECT_EQ(line.back(), '\n');
    // Skips the type letter and its colon; end below leaves out the newline.
    size_t pos = 2;
    size_t end = line.size() - 1;
    while (pos < end) {
        size_t colon = line.find(':', pos);
        // The colon must lie before the newline. A last field that is empty still passes: its "0:"
        // ends exactly at end, and the loop stops after storing "".
        if (colon == std::string::npos || colon >= end) {
            ADD_FAILURE() << "no length prefix at " << pos;
            break;
        }
        // Prefixes are hexadecimal, so "1A" means 26 bytes. The text is taken by this length and
        // not searched for ':', which lets a field contain colons itself.
        size_t len = std::stoul(line.substr(pos, colon - pos), nullptr, 16);
        if (colon + 1 + len > end) {
            ADD_FAILURE() << "field runs past the line end at " << pos;
            break;
        }
        fields.push_back(line.substr(colon + 1, len));
        pos = colon + 1 + len;
        // A separator stands between fields, not after the last one.
        if (pos < end) {
            EXPECT_EQ(line[pos], ':');
            ++pos;
        }
    }
    return fields;
}

// 2021-03-04 05:06:07 UTC
constexpr uint32_t kStamp = 1614834367;

// The two data sizes differ on purpose. The raw line's ratio uses sizeBlockDataChunk: 2400 + 600
// of 10000 leaves 70. The readable lines use realSizeBlockData: 2000 + 600 leaves 74.
vuq_chapter makeChapter()
{
    vuq_chapter c{};
    c.chapterNo = 12;
    std::strcpy(c.name, "x");
    c.creationTime = kStamp;
    c.ownFilePosition = 0xA0;
    c.chapterSize = 5000;
    std::strcpy(c.comment, "");
    c.noOfFiles = 7;
    c.noOfUnchangedFiles = 2;
    c.lenOriAllFiles = 10000;
    c.sizeBlockDataChunk = 2400;
    c.realSizeBlockData = 2000;
    c.sizeBlockHeader = 600;
    std::strcpy(c.vuqver, "V0.6.3");
    std::strcpy(c.codepage, "UTF-8");
    c.hostSystem = VUQ_HOST_UNIX;
    return c;
}

// e points into name of the same object, so a fixture must not be copied or have its name changed:
// the pointers would still refer to the old text.
struct EntryFixture {
    vuq_file_entry e{};
    std::string name;
    vuq_extra_header h1{};
    vuq_extra_header h2{};

    explicit EntryFixture(const std::string &n) : name(n)
    {
        e.chapterNo = 3;
        e.fileNo = 41;
        e.ctime = kStamp;
        // The three times lie a minute apart, so a swapped field shows up in the output.
        e.mtime = kStamp + 60;
        e.atime = kStamp + 120;
        e.attributes = 0x20;
        e.lenOri = 2000;
        e.lenZip = 500;
        for (int i = 0; i < 16; ++i)
            e.md5[i] = static_cast<unsigned char>(i);
        // The last three bytes replace 0D 0E 0F, which gives the short digest column "..0A0B0C" a
        // value found nowhere else as a tail.
        e.md5[13] = 0x0A;
        e.md5[14] = 0x0B;
        e.md5[15] = 0x0C;
        e.filenameExt = name.data();
        e.filenameUTF8 = name.data();
        e.lenUTF8 = static_cast<uint16_t>(name.size());
    }
};

std::string rawOfChapter(const vuq_chapter &c)
{
    // Googletest allows one stdout capture at a time, so each must be read back before the next
    // begins.
    CaptureStdout();
    vuq_chap_printChapterInfoRaw(&c);
    return GetCapturedStdout();
}

std::string rawOfEntry(const vuq_file_entry &e)
{
    CaptureStdout();
    vuq_fe_printFileEntryInfoRaw(&e);
    return GetCapturedStdout();
}

TEST(RawLines, chapter_line_fields_in_order_with_exact_lengths)
{
    vuq_chapter c = makeChapter();
    std::string line = rawOfChapter(c);
    // rfind with position 0 tests for a prefix. The literal checks the lengths themselves, which
    // parseRaw uses up: "2:12" for the number, "1:x" for the name.
    EXPECT_EQ(line.rfind("C:2:12:1:x:", 0), 0u) << line;
    std::vector<std::string> f = parseRaw(line, 'C');
    // An ASSERT, because the checks below index into f.
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(f[2], "20210304_050607");
    EXPECT_EQ(f[3], "A0");
    EXPECT_EQ(f[4], "5000");
    EXPECT_EQ(f[5], ""); // empty comment: "0:" and nothing more
    // An empty field still writes its prefix, so "0:" and the separator after it appear as "0::".
    EXPECT_NE(line.find(":4:5000:0::1:7:"), std::string::npos) << line;
    EXPECT_EQ(f[6], "7");
    EXPECT_EQ(f[7], "10000");
    EXPECT_EQ(f[8], "2400");
    EXPECT_EQ(f[9], "70"); // 100 - (2400 + 600) * 100 / 10000
    EXPECT_EQ(f[10], "V0.6.3");
    EXPECT_EQ(f[11], "Unix");
}

TEST(RawLines, chapter_ratio_and_host_edges)
{
    // The ratio is 100 minus the packed share, cut only at the end. For 1 of 3 bytes 100 - 33.33
    // is 66.67 and prints 66; dividing in whole numbers first would give 67. For 150 + 50 of 100
    // it is 100 - 200 = -100. The last case lies far below the int range and is held at its lower
    // limit.
    struct Case {
        uint64_t lenOri;
        uint64_t dataChunk;
        uint32_t header;
        uint16_t host;
        const char *ratio;
        const char *hostText;
    } cases[] = {
        {0, 100, 20, VUQ_HOST_OS2, "0", "OS/2"},                 // nothing archived: ratio 0
        {100, 150, 50, VUQ_HOST_WIN32, "-100", "Win32"},         // packed larger: negative
        {12345678901ull, 0, 0, 0x1234, "100", "unknown"},        // eleven digits shown whole
        {3, 1, 0, VUQ_HOST_UNIX, "66", "Unix"},                  // cut toward zero
        {1, 0xFFFFFFFFFFull, 0, VUQ_HOST_UNIX, "-2147483648", "Unix"}, // damaged sizes stay in int
    };
    for (const Case &k : cases) {
        // Fields not set below keep makeChapter's values. Its realSizeBlockData of 2000 must not
        // affect the raw ratio, as the 100 for an empty data chunk shows.
        vuq_chapter c = makeChapter();
        c.lenOriAllFiles = k.lenOri;
        c.sizeBlockDataChunk = k.dataChunk;
        c.sizeBlockHeader = k.header;
        c.hostSystem = k.host;
        std::vector<std::string> f = parseRaw(rawOfChapter(c), 'C');
        ASSERT_EQ(f.size(), 12u);
        EXPECT_EQ(f[7], std::to_string(k.lenOri));
        EXPECT_EQ(f[9], k.ratio) << k.lenOri;
        EXPECT_EQ(f[11], k.hostText);
    }
}

TEST(RawLines, archive_line)
{
    vuq_archive_chunk a{};
    a.blockSize = 1024;
    // Printed in decimal: 0x0105 is 256 + 5 = 261.
    a.compression = 0x0105;
    a.timestamp = kStamp;
    a.noOfChapters = 3;
    // Larger than 32 bits can hold, so a narrowed size would show.
    a.archiveSize = 5000000000ull;
    a.dataFilesCount = 2;
    a.dataFilesSize = 65536;
    std::strcpy(a.vuqver, "V0.6.3");
    // The colon tests the length prefix and "%s" tests that the text is printed as data, not used
    // as a format.
    std::strcpy(a.comment, "a: %s comment");
    CaptureStdout();
    vuq_arc_printArchiveInfoRaw(&a);
    std::string line = GetCapturedStdout();
    std::vector<std::string> f = parseRaw(line, 'A');
    std::vector<std::string> want = {"1024", "261", "20210304_050607", "3", "5000000000",
                                     "2", "65536", "V0.6.3", "a: %s comment"};
    EXPECT_EQ(f, want);
}

TEST(RawLines, file_line_fields_and_extra_words)
{
    // Quotes, a colon, a blank and "%s" must all come through unchanged.
    EntryFixture x("dir/a b'c\":d%s.txt");
    std::vector<std::string> f = parseRaw(rawOfEntry(x.e), 'F');
    ASSERT_EQ(f.size(), 14u);
    EXPECT_EQ(f[0], "3");
    EXPECT_EQ(f[1], "41");
    EXPECT_EQ(f[2], "20210304_050607");
    EXPECT_EQ(f[3], "20210304_050707");
    EXPECT_EQ(f[4], "20210304_050807");
    // Attributes are printed in hex, the sizes after them in decimal.
    EXPECT_EQ(f[5], "20");
    EXPECT_EQ(f[6], "2000");
    EXPECT_EQ(f[7], "500");
    EXPECT_EQ(f[8], "000102030405060708090A0B0C0A0B0C");
    EXPECT_EQ(f[9], x.name);
    EXPECT_EQ(f[10], "0");
    EXPECT_EQ(f[11], ""); // no extra header: empty words, length 0
    EXPECT_EQ(f[12], "0");
    EXPECT_EQ(f[13], "0");

    x.h1.type = VUQ_EXTRATYPE_OS2EA;
    x.h1.lenOri = 300;
    x.e.pExtraHeader = &x.h1;
    // The count is stored apart from the chain, so both have to be set together.
    x.e.noOfExtraHeaders = 1;
    std::string line = rawOfEntry(x.e);
    EXPECT_NE(line.find(":1:1:8:OS/2 EAs:3:300:3:300\n"), std::string::npos) << line;

    x.h2.type = 0x7777;
    // 300 + 4294967295 is 4294967595, which wraps to 299.
    x.h2.lenOri = 0xFFFFFFFFu; // the sum is kept in 32 bits
    x.h1.pNext = &x.h2;
    x.e.noOfExtraHeaders = 2;
    f = parseRaw(rawOfEntry(x.e), 'F');
    ASSERT_EQ(f.size(), 14u);
    EXPECT_EQ(f[11], "OS/2 EAs, [unknown]");
    EXPECT_EQ(f[12], "299");
}

TEST(RawLines, directory_name_gets_slash)
{
    // The stored name has no slash. The raw line adds it and counts it in the prefix, otherwise
    // parseRaw would cut the field at "some dir".
    EntryFixture x("some dir");
    x.e.attributes = VUQ_ATTR_DIRECTORY;
    x.e.lenOri = 0;
    x.e.lenZip = 0;
    std::vector<std::string> f = parseRaw(rawOfEntry(x.e), 'F');
    ASSERT_EQ(f.size(), 14u);
    EXPECT_EQ(f[5], "10");
    EXPECT_EQ(f[9], "some dir/");
}

// A script relies on each length prefix: a field far longer than a line
// buffer must come out whole, with its real length.
TEST(RawLines, long_fields_are_never_cut)
{
    // 1022 and 1023 lie just below 1024, where a fixed buffer with a terminator would fill up; the
    // larger two are well beyond it.
    for (size_t len : {1022u, 1023u, 1500u, 4000u}) {
        std::string name(len, 'n');
        // A colon right after the prefix's own colon, and a closing byte that is not valid UTF-8:
        // both are content and must be copied as they are.
        name[0] = ':';
        name[len - 1] = '\xff';
        EntryFixture x(name);
        std::string line = rawOfEntry(x.e);
        std::vector<std::string> f = parseRaw(line, 'F');
        ASSERT_EQ(f.size(), 14u) << len;
        EXPECT_EQ(f[9], name);
        char prefix[32];
        // Upper-case hex without leading zeros, so 1500 becomes ":5DC:".
        std::snprintf(prefix, sizeof prefix, ":%zX:", len);
        EXPECT_NE(line.find(prefix + name), std::string::npos);
    }
}

TEST(RawLines, raw_field_prefix_is_full_length_in_hex)
{
    std::string line;
    vuq_listing_appendRawField(line, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(line, "1A:abcdefghijklmnopqrstuvwxyz");
    // The function appends, so the line has to be emptied between checks.
    line.clear();
    vuq_listing_appendRawField(line, "");
    EXPECT_EQ(line, "0:");
}

TEST(ChapterLines, medium_short_and_long)
{
    vuq_chapter c = makeChapter();
    // Percent signs in both texts would garble the line if either were used as a format.
    std::strcpy(c.name, "100% name");
    std::strcpy(c.comment, "50% comment");
    CaptureStdout();
    // Level 1 is the chapter line followed by the comment; level 0 below drops the comment.
    vuq_chap_printChapterInfo(&c, 1);
    std::string medium = GetCapturedStdout();
    EXPECT_EQ(medium, "  12  2021-03-04 05:06      7      10000       2600   74%  100% name           \n"
                      "      50% comment                                                           \n");
    CaptureStdout();
    vuq_chap_printChapterInfo(&c, 0);
    EXPECT_EQ(GetCapturedStdout(),
              "  12  2021-03-04 05:06      7      10000       2600   74%  100% name           \n");
    CaptureStdout();
    // Level 2 adds the seconds, the version and the codepage, and moves the name to a second line.
    // "7/5" is 7 files, of which 7 - 2 unchanged leaves 5.
    vuq_chap_printChapterInfo(&c, 2);
    EXPECT_EQ(GetCapturedStdout(),
              "  12  2021-03-04 05:06:07  7/5                     10000       2600      74%\n"
              "      V0.6.3               100% name                                   UTF-8\n"
              "      50% comment                                                           \n");
}

TEST(ChapterLines, empty_chapter_has_ratio_zero_and_no_comment_line)
{
    vuq_chapter c = makeChapter();
    // With no original bytes there is nothing to divide by, so the ratio is 0% although 2600
    // packed bytes are still listed. The comment is empty, which also drops its line at level 1.
    c.lenOriAllFiles = 0;
    c.noOfFiles = 0;
    c.noOfUnchangedFiles = 0;
    CaptureStdout();
    vuq_chap_printChapterInfo(&c, 1);
    EXPECT_EQ(GetCapturedStdout(),
              "  12  2021-03-04 05:06      0          0       2600    0%  x                   \n");
}

TEST(FileLines, levels_digest_and_ratio_texts)
{
    EntryFixture x("dir/Read.TXT");
    CaptureStdout();
    // The time shown is mtime, 05:07, not ctime, 05:06. The digest is cut to its last three bytes,
    // and 500 of 2000 gives 75%.
    vuq_fe_printFileEntryInfo(&x.e, 1);
    EXPECT_EQ(GetCapturedStdout(), "21-03-04 05:07  ..0A0B0C       2000        500   75%  dir/Read.TXT\n");

    x.e.lenZip = 0; // every block found stored already
    CaptureStdout();
    vuq_fe_printFileEntryInfo(&x.e, 0);
    EXPECT_EQ(GetCapturedStdout(), "21-03-04 05:07  ..0A0B0C       2000          0  100%  dir/Read.TXT\n");

    // The two headers differ in their ratio: 50 of 200 gives 75%, while the second has no original
    // bytes and shows "n.a.". The checksum is printed in hex.
    x.h1.type = VUQ_EXTRATYPE_OS2EA;
    x.h1.crc32 = 0xBEEF;
    x.h1.lenOri = 200;
    x.h1.lenZip = 50;
    x.h2.type = VUQ_EXTRATYPE_WIN83;
    x.h1.pNext = &x.h2;
    x.e.pExtraHeader = &x.h1;
    x.e.noOfExtraHeaders = 2;
    CaptureStdout();
    // Level 2 adds the seconds and a line for each extra header in chain order.
    vuq_fe_printFileEntryInfo(&x.e, 2);
    EXPECT_EQ(GetCapturedStdout(),
              "21-03-04 05:07:07  ..0A0B0C       2000          0  100%  dir/Read.TXT\n"
              "                       BEEF        200         50   75%  [OS/2 EAs]\n"
              "                          0          0          0  n.a.  [Win 8.3 Shortname]\n");

    CaptureStdout();
    // Prints the whole digest and the name; the extra headers are still attached but add no lines
    // here.
    vuq_fe_printFileEntryHashAndName(&x.e);
    EXPECT_EQ(GetCapturedStdout(), "000102030405060708090A0B0C0A0B0C  dir/Read.TXT\n");
}

TEST(FileLines, directory_shows_slash_and_na)
{
    EntryFixture x("sub");
    x.e.attributes = VUQ_ATTR_DIRECTORY;
    // A size of 0 makes the ratio "n.a." in a file line, where a chapter line prints 0%.
    x.e.lenOri = 0;
    x.e.lenZip = 0;
    CaptureStdout();
    vuq_fe_printFileEntryInfo(&x.e, 1);
    EXPECT_EQ(GetCapturedStdout(), "21-03-04 05:07  ..0A0B0C          0          0  n.a.  sub/\n");
}

TEST(FileLines, long_displayed_name_is_shown_whole)
{
    // Far longer than a usual line buffer. Searching for the name together with its newline shows
    // that nothing was cut off or added at the end.
    std::string name(5000, 'q');
    EntryFixture x(name);
    CaptureStdout();
    vuq_fe_printFileEntryInfo(&x.e, 2);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(name + "\n"), std::string::npos);
    CaptureStdout();
    vuq_fe_printFileEntryHashAndName(&x.e);
    EXPECT_NE(GetCapturedStdout().find(name + "\n"), std::string::npos);
}

} // namespace
