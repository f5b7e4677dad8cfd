// test_wildcard.cpp -- wildcardfit: one table of (pattern, text, expected)

#include <gtest/gtest.h>

#include <cstring>

#include "engine/wildcard.h"

namespace {

struct Case {
    const char *pattern;
    const char *text;
    int expected;
};

const Case kCases[] = {
    // empty pattern, stars and '?'
    {"", "", 1},
    {"", "a", 0},
    {"*", "", 1},
    {"*", "anything/at/all", 1},
    {"**", "", 1},
    {"?", "", 0},
    {"?", "a", 1},
    {"?", "ab", 0},
    {"*?", "", 0},
    {"*?", "x", 1},
    {"**x", "abx", 1},
    {"*?*", "ab", 1},
    // plain characters and case
    {"abc", "abc", 1},
    {"abc", "abd", 0},
    {"abc", "ab", 0},
    {"ab", "abc", 0},
    {"*.TXT", "file.txt", 0},
    {"a\\b", "a\\b", 1},
    // '*' and '?' run over '/'
    {"a*c", "ac", 1},
    {"a*c", "abc", 1},
    {"a*c", "abcd", 0},
    {"a*c", "abcbc", 1},
    {"*.txt", "dir/file.txt", 1},
    {"*.txt", "file.txt.bak", 0},
    {"a?c", "a/c", 1},
    {"*/*.c", "src/x.c", 1},
    {"*/*.c", "x.c", 0},
    {"*a*", "bab", 1},
    {"*ab", "aab", 1},
    {"a*b*c", "axxbyyc", 1},
    {"a*b*c", "axxbyy", 0},
    // sets
    {"[!abc]", "d", 1},
    {"[!abc]", "a", 0},
    {"[abc]", "b", 1},
    {"[abc]", "", 0},
    {"[a-c]x", "bx", 1},
    {"[a-c]x", "dx", 0},
    {"[a-c-e]", "d", 1},
    {"[a-c-e]", "-", 0}, // both dashes stand in ranges (a-c, c-e)
    {"[c-a]", "b", 0},
    {"[c-a]", "-", 1},
    {"[c-a]", "c", 1},
    {"[a-a]", "a", 1},
    {"[a-a]", "-", 1},
    {"[-a]", "-", 1},
    {"[a-]", "-", 1},
    {"[]]", "]", 1},
    {"[]a]", "a", 1},
    {"[!]]", "a", 1},
    {"[!]]", "]", 0},
    {"*[xy]z", "abyz", 1},
    {"*[xy]z", "abz", 0},
    {"x[0-9][0-9]", "x42", 1},
    {"x[0-9][0-9]", "x4a", 0},
    // ranges compare as signed bytes
    {"[a-\xe9]", "b", 0},
    {"[a-\xe9]", "-", 1},
    {"[\xe0-\xef]", "\xe9", 1},
    {"[\xe0-\xef]", "\xf0", 0},
    // a set without its closing ']' matches nothing and never reads past the pattern
    {"[abc", "a", 0},
    {"[a-c", "b", 0},
    {"x[", "x", 0},
    {"x[", "xy", 0},
    {"*[a", "xa", 0},
    {"[!", "a", 0},
};

} // namespace

TEST(Wildcard, table_of_patterns)
{
    for (const Case &c : kCases)
        EXPECT_EQ(wildcardfit(c.pattern, c.text), c.expected)
            << "pattern '" << c.pattern << "' text '" << c.text << "'";
}

TEST(Wildcard, leaves_both_strings_unchanged)
{
    char pattern[] = "*[a-c]?x*";
    char text[] = "zzbqxend";
    EXPECT_EQ(wildcardfit(pattern, text), 1);
    EXPECT_STREQ(pattern, "*[a-c]?x*");
    EXPECT_STREQ(text, "zzbqxend");
}

// An unterminated set at the very end of an exactly sized heap block: ASan catches any read past.
TEST(Wildcard, unterminated_set_at_the_end_of_a_heap_block)
{
    const char src[] = "ab[!x-";
    char *pattern = new char[sizeof src];
    std::memcpy(pattern, src, sizeof src);
    EXPECT_EQ(wildcardfit(pattern, "abq"), 0);
    EXPECT_EQ(wildcardfit(pattern, "ab"), 0);
    delete[] pattern;

    // A '-' right before the end after a byte from 0x80 up: the terminator is no range end.
    const char high[] = "[\xc0-";
    pattern = new char[sizeof high];
    std::memcpy(pattern, high, sizeof high);
    EXPECT_EQ(wildcardfit(pattern, "\xd0"), 0);
    EXPECT_EQ(wildcardfit(pattern, "-"), 0);
    delete[] pattern;
}
