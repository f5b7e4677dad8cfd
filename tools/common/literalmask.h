// literalmask.h -- how much of a mask word is a name of a chapter rather than a pattern
// (header-only; used by vuqextract and vuqlist)

#ifndef VUQ_TOOLS_COMMON_LITERALMASK_H
#define VUQ_TOOLS_COMMON_LITERALMASK_H

#include <bitset>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/types.h"

// The names of one chapter's entries and the directories they lie in, as far as the mask words
// ask about them. A word that is a name the user can see in the chapter means that name,
// whatever bytes it holds: a file 't/a[b' or a directory 'Photos [2020]' would otherwise be read
// as a pattern that matches something else.
//
// Only the few texts the words could be (the word, the word without a trailing '/', each head of
// it before a '/') are kept, and a name is looked at only as far as it could be one of them: a
// chapter of many names costs a byte compare for each name that starts with no byte a word
// starts with (for '*' nearly all of them), not a set of every name and directory.
//
// Use: ask() for every word, then add() for every name of the chapter, then literalPart().
class vuq_chapter_names {
public:
    // Takes one mask word whose literal part is asked for later.
    void ask(const char *mask)
    {
        if (mask == nullptr)
            return;
        const std::string_view m = mask;
        want(m, AS_NAME);
        if (!m.empty() && m.back() == '/')
            want(m.substr(0, m.size() - 1), AS_DIRECTORY);
        else
            want(m, AS_DIRECTORY);
        for (size_t slash = m.rfind('/'); slash != std::string_view::npos && slash > 0; slash = m.rfind('/', slash - 1))
            want(m.substr(0, slash), AS_DIRECTORY);
    }

    // Takes one entry's name ('/' separators; a trailing '/' of a directory is kept as given).
    void add(const char *name)
    {
        if (name == nullptr || queries_.empty() || !firstBytes_[static_cast<unsigned char>(name[0])])
            return;
        size_t length = 0;
        for (; name[length] != '\0'; length++) {
            if (name[length] == '/' && hasLength(length))
                mark(std::string_view(name, length), AS_DIRECTORY);
        }
        if (hasLength(length))
            mark(std::string_view(name, length), AS_NAME);
    }

    // VUQ_MASK_SUBTREE when the mask, with or without a trailing '/', is a directory of the names
    // (that directory and everything below it, as the archive tool takes a directory word);
    // VUQ_MASK_LITERAL when the mask is one of the names; n when its longest head that is a
    // directory of the names holds a pattern byte ('*', '?' or '['): n bytes are that head and
    // its '/'; 0 when the mask is a pattern throughout. A head without pattern bytes stays part
    // of the pattern, so that it still matches regardless of case, as every mask does. The mask
    // must have been given to ask() before the names were added.
    uint16_t literalPart(const char *mask) const
    {
        const std::string_view m = mask;
        const std::string_view directory = !m.empty() && m.back() == '/' ? m.substr(0, m.size() - 1) : m;
        if (!directory.empty() && found(directory, AS_DIRECTORY))
            return VUQ_MASK_SUBTREE;
        if (found(m, AS_NAME))
            return VUQ_MASK_LITERAL;
        for (size_t slash = m.rfind('/'); slash != std::string_view::npos && slash > 0;
             slash = m.rfind('/', slash - 1)) {
            if (!found(m.substr(0, slash), AS_DIRECTORY))
                continue;
            if (m.find_first_of("*?[") >= slash || slash + 1 >= VUQ_MASK_SUBTREE)
                return 0;
            return uint16_t(slash + 1);
        }
        return 0;
    }

private:
    enum : unsigned { AS_NAME = 1, AS_DIRECTORY = 2 };
    static constexpr size_t SHORT = 1024; // lengths below this are filtered by lengths_

    struct query {
        unsigned wanted = 0; // AS_NAME, AS_DIRECTORY: what the words ask the text to be
        unsigned found = 0;  // what the names showed it to be, of what was wanted
    };

    void want(std::string_view text, unsigned as)
    {
        auto at = queries_.find(text);
        if (at == queries_.end()) {
            const std::string &kept = texts_.emplace_back(text);
            at = queries_.emplace(std::string_view(kept), query{}).first;
            firstBytes_.set(static_cast<unsigned char>(text.empty() ? '\0' : text[0]));
            if (text.size() < SHORT)
                lengths_.set(text.size());
            else
                anyLong_ = true;
        }
        at->second.wanted |= as;
    }

    bool hasLength(size_t length) const { return length < SHORT ? lengths_[length] : anyLong_; }

    void mark(std::string_view text, unsigned as)
    {
        auto at = queries_.find(text);
        if (at != queries_.end())
            at->second.found |= at->second.wanted & as;
    }

    bool found(std::string_view text, unsigned as) const
    {
        auto at = queries_.find(text);
        return at != queries_.end() && (at->second.found & as) != 0;
    }

    std::deque<std::string> texts_; // what the views of queries_ point into; never moves
    std::unordered_map<std::string_view, query> queries_;
    std::bitset<256> firstBytes_;
    std::bitset<SHORT> lengths_;
    bool anyLong_ = false;
};

#endif
