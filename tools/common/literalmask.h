// literalmask.h -- how much of a mask word is a name of a chapter rather than a pattern
// (header-only; used by vuqextract and vuqlist)

#ifndef VUQ_TOOLS_COMMON_LITERALMASK_H
#define VUQ_TOOLS_COMMON_LITERALMASK_H

#include <cstring>
#include <string>
#include <unordered_set>

#include "engine/types.h"

// The names of one chapter's entries and the directories they lie in. A word that is a name
// the user can see in the chapter means that name, whatever bytes it holds: a file 't/a[b' or a
// directory 'Photos [2020]' would otherwise be read as a pattern that matches something else.
class vuq_chapter_names {
public:
    // Takes one entry's name ('/' separators; a trailing '/' of a directory is kept as given).
    void add(const char *name)
    {
        if (name == nullptr)
            return;
        names_.insert(name);
        for (const char *slash = strchr(name, '/'); slash != nullptr; slash = strchr(slash + 1, '/'))
            directories_.emplace(name, size_t(slash - name));
    }

    // VUQ_MASK_SUBTREE when the mask, with or without a trailing '/', is a directory of the names
    // (that directory and everything below it, as the archive tool takes a directory word);
    // VUQ_MASK_LITERAL when the mask is one of the names; n when its longest head that is a
    // directory of the names holds a pattern byte ('*', '?' or '['): n bytes are that head and
    // its '/'; 0 when the mask is a pattern throughout. A head without pattern bytes stays part
    // of the pattern, so that it still matches regardless of case, as every mask does.
    uint16_t literalPart(const char *mask) const
    {
        const std::string m = mask;
        const std::string directory = !m.empty() && m.back() == '/' ? m.substr(0, m.size() - 1) : m;
        if (!directory.empty() && directories_.count(directory) != 0)
            return VUQ_MASK_SUBTREE;
        if (names_.count(m) != 0)
            return VUQ_MASK_LITERAL;
        for (size_t slash = m.rfind('/'); slash != std::string::npos && slash > 0;
             slash = m.rfind('/', slash - 1)) {
            if (directories_.count(m.substr(0, slash)) == 0)
                continue;
            if (m.find_first_of("*?[") >= slash || slash + 1 >= VUQ_MASK_SUBTREE)
                return 0;
            return uint16_t(slash + 1);
        }
        return 0;
    }

private:
    std::unordered_set<std::string> names_;
    std::unordered_set<std::string> directories_;
};

#endif
