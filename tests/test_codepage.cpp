// test_codepage.cpp -- code page tables, selection, name escapes and byte-exact round trips

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "engine/alloc.h"
#include "engine/codepage.h"

namespace {

// Select a table from a code page text (a writable copy, as the tools hand in).
std::string select(const char *text)
{
    // The buffer must be writable because the call changes the text in place. The chosen table is
    // global and stays in force for later conversions until the next selection.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", text);
    testing::internal::CaptureStdout();
    vuq_utf8_inittables(buf);
    return testing::internal::GetCapturedStdout();
}

std::string toUTF8(const std::string &name)
{
    // The result belongs to the caller and goes back through vuq_free. The check is an EXPECT
    // because a fatal ASSERT is not allowed in a function that returns a value; the "<null>" text
    // lets the test run on.
    char *s = vuq_utf8_createStringUTF8(name.c_str());
    EXPECT_NE(s, nullptr);
    if (s == nullptr)
        return "<null>";
    std::string r(s);
    vuq_free(s);
    return r;
}

std::string toCP(const std::string &utf8)
{
    char *s = vuq_utf8_createStringCP(utf8.c_str());
    EXPECT_NE(s, nullptr);
    if (s == nullptr)
        return "<null>";
    std::string r(s);
    vuq_free(s);
    return r;
}

std::string hex(const std::string &s)
{
    std::string out;
    char b[4];
    // The unsigned type matters: a negative char such as 0xE2 would widen to FFFFFFE2 and no
    // longer fit into two digits.
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

std::string allBytes()
{
    std::string s;
    // Zero is left out because it would end the name, which is handed over as a C string.
    for (int i = 1; i < 256; ++i)
        s += char(i);
    return s;
}

const char *const kWarning = "Warning: no codepage found or codepage not implemented here.\n"
                             "         Therefore no conversion to/from UTF-8 possible.\n\n";

} // namespace

TEST(Codepage, selection_by_code_set)
{
    // The code set is the part behind the dot, and an @ suffix is dropped from the text itself.
    // Spelling counts apart from case: ISO8859-1 without its first hyphen gets no table, and the
    // converted name then stays the given text instead of UTF-8.
    struct Case {
        const char *text;
        const char *changed; // the text after the call
        const char *convertedTo;
        bool table;
    } cases[] = {
        {"cp850", "CP850", "UTF-8", true},
        {"cp437", "CP437", "UTF-8", true},
        {"en_US.ISO-8859-15@euro", "EN_US.ISO-8859-15", "UTF-8", true},
        {"iso-8859-1", "ISO-8859-1", "UTF-8", true},
        {"US-ASCII", "US-ASCII", "UTF-8", true},
        {"CP1252", "CP1252", "UTF-8", true},
        {"UTF-8", "UTF-8", "UTF-8", true},
        {"de_DE.utf-8", "DE_DE.UTF-8", "UTF-8", true},
        {"cp852", "CP852", "CP852", false},
        {"en_US", "EN_US", "EN_US", false},
        {"ISO8859-1", "ISO8859-1", "ISO8859-1", false},
        {"", "", "", false},
    };
    for (const Case &c : cases) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.text);
        testing::internal::CaptureStdout();
        vuq_utf8_inittables(buf);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_STREQ(buf, c.changed) << c.text;
        EXPECT_STREQ(vuq_utf8_getConvertedCP(), c.convertedTo) << c.text;
        // Whether a table is active shows only in the conversions: both return null without one,
        // even for plain "x".
        char *s = vuq_utf8_createStringUTF8("x");
        EXPECT_EQ(s != nullptr, c.table) << c.text;
        vuq_free(s);
        s = vuq_utf8_createStringCP("x");
        EXPECT_EQ(s != nullptr, c.table) << c.text;
        vuq_free(s);
        EXPECT_EQ(out, c.table ? std::string() : std::string(kWarning)) << c.text;
    }
}

TEST(Codepage, cp1004_uses_cp1252_with_a_warning)
{
    std::string out = select("cp1004");
    EXPECT_EQ(out, "Warning: codepage 'CP1004' not yet implemented, therefore using 'cp1252' instead.\n\n");
    // Byte 0x80 becoming the euro sign proves that the cp1252 table is really in use and not just
    // named in the warning.
    EXPECT_EQ(hex(toUTF8("\x80")), "E282AC");
}

// Every byte 0x01..0xFF of each table against Python's codecs (a byte without a character in
// Windows-1252 stands for the code point of its own value).
TEST(Codepage, tables_agree_with_python_codecs)
{
    // Prints one line per table: the name to select, a colon, then the UTF-8 hex of each byte.
    // UTF-8 is compared with latin-1 because that table treats each byte as a character of its
    // own.
    const char *cmd =
        "python3 -c \""
        "import sys\n"
        "def t(enc):\n"
        "  out=''\n"
        "  for b in range(1,256):\n"
        "    try: c=bytes([b]).decode(enc)\n"
        "    except UnicodeDecodeError: c=chr(b)\n"
        "    out+=c.encode('utf-8').hex().upper()+' '\n"
        "  return out\n"
        "for n,e in [('cp437','cp437'),('cp850','cp850'),('cp1252','cp1252'),('ISO-8859-1','latin-1'),"
        "('ISO-8859-15','iso8859_15'),('UTF-8','latin-1')]: print(n+':'+t(e))\n"
        "\"";
    FILE *p = popen(cmd, "r");
    ASSERT_NE(p, nullptr);
    std::map<std::string, std::string> want;
    // A character takes at most three UTF-8 bytes here, so a line has about 255 * 7 = 1785
    // characters and one fgets reads it whole.
    static char line[8192];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        s.pop_back();
        size_t colon = s.find(':');
        want[s.substr(0, colon)] = s.substr(colon + 1);
    }
    ASSERT_EQ(pclose(p), 0);
    // Without this check, missing output would leave the loop below with nothing to compare and
    // the test would pass.
    ASSERT_EQ(want.size(), 6u);
    for (const auto &[name, expected] : want) {
        select(name.c_str());
        std::string got;
        for (int b = 1; b < 256; ++b)
            got += hex(toUTF8(std::string(1, char(b)))) + " ";
        EXPECT_EQ(got, expected) << name;
    }
}

TEST(Codepage, us_ascii_quotes)
{
    select("US-ASCII");
    EXPECT_EQ(hex(toUTF8("'")), "E28099");
    EXPECT_EQ(hex(toUTF8("`")), "E28098");
    EXPECT_EQ(hex(toUTF8("\xE9")), "C3A9");
    EXPECT_EQ(toCP("\xE2\x80\x99"), "'");
    // In this table byte 0x27 stands for U+2019, so a plain U+0027 has no byte left and must be
    // escaped.
    EXPECT_EQ(toCP("'"), "_%27");
    EXPECT_EQ(toCP("a'b"), "a_%27_b");
}

TEST(Codepage, name_escapes)
{
    // A character the table lacks becomes % and its hex code point. One underscore opens a run of
    // escapes and another closes it if text follows, so a, U+20AC, U+2019, b gives a_%20AC%2019_b.
    // Some literals are split because a following b or 5 would be read as part of the hex escape.
    struct Case {
        const char *codepage;
        const char *utf8;
        const char *expected;
    } cases[] = {
        {"cp437", "a\xE2\x82\xAC\xE2\x80\x99" "b", "a_%20AC%2019_b"},
        {"cp437", "ab\xE2\x82\xAC", "ab_%20AC"},                 // no trailing '_'
        {"cp437", "\xF0\x9F\x98\x80", "_%1F600"},               // four-byte character
        {"cp850", "\xC3\xA4", "\x84"},                          // found by the search
        {"cp850", "x\xC3\xA4y", "x\x84y"},
        {"ISO-8859-15", "\xE2\x82\xAC", "\xA4"},
        {"ISO-8859-15", "\xC2\xA4", "_%A4"},                    // the currency sign is gone
        {"ISO-8859-1", "\xC2\x80\xC3\xBF", "\x80\xFF"},
        {"cp1252", "\xE2\x82\xAC" "5", "\x80" "5"},
        {"cp1252", "\xC2\x81", "\x81"},                         // undefined position back to itself
        {"UTF-8", "\xC3\x83\xC2\xA9", "\xC3\xA9"},
        {"UTF-8", "\xE2\x82\xAC", "_%20AC"},
        {"UTF-8", "\x80", "\x80"},                              // stray continuation byte
        {"UTF-8", "\xC0", "\xC0"},
        {"UTF-8", "a\xE0\x80\x80" "b", "a_%0_b"},                // overlong zero never cuts the name
        {"cp437", "\xF0\x80\x80\x80" "c", "_%0_c"},
    };
    for (const Case &c : cases) {
        select(c.codepage);
        EXPECT_EQ(hex(toCP(c.utf8)), hex(c.expected)) << c.codepage << " " << hex(c.utf8);
    }
}

// A name made on a UTF-8 system is stored with each byte as one character and comes back byte for
// byte, whatever it holds (invalid UTF-8 included).
TEST(Codepage, utf8_table_round_trips_every_byte)
{
    select("UTF-8");
    std::string all = allBytes();
    EXPECT_EQ(toCP(toUTF8(all)), all);
    // Single bytes are tried as well, so that a lone lead or continuation byte is converted
    // without neighbours.
    for (int b = 1; b < 256; ++b) {
        std::string one(1, char(b));
        EXPECT_EQ(toCP(toUTF8(one)), one) << b;
    }
    EXPECT_EQ(hex(toUTF8("\xC3\xA9")), "C383C2A9");
    // Mixes bytes that never occur in UTF-8, sequences cut short, an encoded surrogate and a
    // five-byte form. Each byte is converted by itself, so none of these may be rejected or
    // repaired.
    const std::string invalid = "dir/\xFF\xFE caf\xC3 \xE2\x82 \xED\xA0\x80 \xF8\x88\x80\x80\x80 \xC3";
    EXPECT_EQ(hex(toCP(toUTF8(invalid))), hex(invalid));
}

TEST(Codepage, every_table_round_trips_all_bytes)
{
    for (const char *cp : {"cp437", "cp850", "cp1252", "ISO-8859-1", "ISO-8859-15", "US-ASCII", "UTF-8"}) {
        select(cp);
        std::string all = allBytes();
        // This holds only if a table gives 255 different characters; if two bytes shared one, the
        // second would come back as the first.
        EXPECT_EQ(hex(toCP(toUTF8(all))), hex(all)) << cp;
    }
}

TEST(Codepage, long_names_are_never_cut)
{
    select("cp437");
    std::string euros;
    for (int i = 0; i < 3000; ++i)
        euros += "\xE2\x82\xAC";
    std::string out = toCP(euros);
    // The 3000 escapes form one run: one opening underscore, five characters each and no closing
    // underscore at the end, 15001 in total.
    EXPECT_EQ(out.size(), 1u + 3000u * 5u);
    EXPECT_EQ(out.substr(0, 6), "_%20AC");

    select("UTF-8");
    std::string high(2000, '\xE9');
    std::string utf8 = toUTF8(high);
    EXPECT_EQ(utf8.size(), 4000u);
    EXPECT_EQ(toCP(utf8), high);
}

// A multi-byte sequence cut short by the terminator is taken byte by byte and never read past.
TEST(Codepage, incomplete_sequence_at_the_end)
{
    select("UTF-8");
    for (const char *src : {"ab\xE2\x82", "ab\xF0", "ab\xF0\x9F\x98", "\xDF"}) {
        size_t n = std::strlen(src) + 1;
        // The block is exactly as long as the text with its terminator, so a memory checker can
        // notice a read of even one byte beyond it.
        char *heap = new char[n];
        std::memcpy(heap, src, n);
        EXPECT_EQ(hex(toCP(heap)), hex(src));
        delete[] heap;
    }
}

TEST(Codepage, null_code_page_ends_with_minus_7)
{
    // The call ends the process, so it runs in a child. An exit status keeps eight bits, which
    // turns -7 into 249.
    EXPECT_EXIT(vuq_utf8_inittables(nullptr), testing::ExitedWithCode(256 - 7),
                "vuq_utf8_inittables: error: codepage is NULL");
}
