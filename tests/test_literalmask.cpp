// test_literalmask.cpp -- how much of a mask word is a name of the chapter (tools/common/literalmask.h)

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/types.h"
#include "tools/common/literalmask.h"

namespace {

uint16_t literalPart(const std::vector<std::string> &names, const std::string &mask)
{
    vuq_chapter_names n;
    n.ask(mask.c_str());
    for (const std::string &name : names)
        n.add(name.c_str());
    return n.literalPart(mask.c_str());
}

// The rule written out over every name and every directory of the names, without looking at
// the words first: what literalPart must answer for any word it was asked about.
uint16_t byAllNames(const std::vector<std::string> &names, const std::string &m)
{
    std::unordered_set<std::string> files, dirs;
    for (const std::string &name : names) {
        files.insert(name);
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            dirs.insert(name.substr(0, slash));
    }
    const std::string dir = !m.empty() && m.back() == '/' ? m.substr(0, m.size() - 1) : m;
    if (!dir.empty() && dirs.count(dir) != 0)
        return VUQ_MASK_SUBTREE;
    if (files.count(m) != 0)
        return VUQ_MASK_LITERAL;
    for (size_t slash = m.rfind('/'); slash != std::string::npos && slash > 0; slash = m.rfind('/', slash - 1)) {
        if (dirs.count(m.substr(0, slash)) == 0)
            continue;
        if (m.find_first_of("*?[") >= slash)
            return 0;
        return uint16_t(slash + 1);
    }
    return 0;
}

TEST(LiteralMask, words_against_the_names_of_a_chapter)
{
    const std::vector<std::string> names = {"home/alice/Photos [2021]/p1.jpg", "home/alice/Photos [2021]/",
                                            "home/alice/report final.txt", "t/a[b", "*", "d*/x", "/abs/f", ""};
    struct Case {
        const char *mask;
        uint16_t want;
    };
    const Case cases[] = {
        {"*", VUQ_MASK_LITERAL},                           // a file named '*' is that file
        {"*.txt", 0},                                      // a pattern throughout
        {"t/a[b", VUQ_MASK_LITERAL},                       // a name that looks like a set
        {"home/alice/Photos [2021]", VUQ_MASK_SUBTREE},    // a directory, with or without its '/'
        {"home/alice/Photos [2021]/", VUQ_MASK_SUBTREE},
        {"home", VUQ_MASK_SUBTREE},
        {"home/alice/Photos [2021]/*.jpg", 25},            // the directory's head, then a pattern
        {"home/alice/Photos [2021]/sub/*", 25},            // the longest head that is a directory
        {"home/alice/*.txt", 0},                           // a head without pattern bytes stays pattern
        {"home/alice/Photos", 0},                          // a head of a name, no directory
        {"HOME/alice/report final.txt", 0},                // case counts for a name
        {"d*", VUQ_MASK_SUBTREE},                          // a directory named 'd*'
        {"d*/x", VUQ_MASK_LITERAL},
        {"d*/*", 3},
        {"/abs", VUQ_MASK_SUBTREE},                        // a name that starts with '/'
        {"", VUQ_MASK_LITERAL},                            // an empty name is a name
        {"/", 0},                                          // the empty directory is never meant
        {"zzz", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(literalPart(names, c.mask), c.want) << c.mask;
        EXPECT_EQ(byAllNames(names, c.mask), c.want) << c.mask;
    }
}

TEST(LiteralMask, many_words_at_once_answer_as_each_alone)
{
    // Names and words of a few bytes that often share heads, first bytes and lengths.
    std::mt19937 random(24);
    const std::string alphabet = "ab/*?[";
    auto word = [&](size_t most) {
        std::string w;
        for (size_t n = random() % (most + 1); n > 0; n--)
            w += alphabet[random() % alphabet.size()];
        return w;
    };
    for (int round = 0; round < 300; round++) {
        std::vector<std::string> names;
        for (int i = int(random() % 40); i > 0; i--)
            names.push_back(word(7));
        std::vector<std::string> masks;
        for (int i = 1 + int(random() % 12); i > 0; i--)
            masks.push_back(random() % 3 == 0 && !names.empty() ? names[random() % names.size()].substr(0, random() % 8)
                                                                : word(7));
        vuq_chapter_names n;
        for (const std::string &m : masks)
            n.ask(m.c_str());
        for (const std::string &name : names)
            n.add(name.c_str());
        for (const std::string &m : masks)
            ASSERT_EQ(n.literalPart(m.c_str()), byAllNames(names, m)) << "round " << round << " mask '" << m << "'";
    }
}

} // namespace
