// list.h -- settings of one vuqlist run and the file listing of one chapter

#ifndef VUQ_TOOLS_LIST_H
#define VUQ_TOOLS_LIST_H

#include <cstdio>

#include "engine/types.h"

// Longest file mask taken from the command line.
inline constexpr int VUQ_LIST_MASKLEN = 259;

// What the command line asked for.
struct vuq_list_settings {
    char mask[VUQ_LIST_MASKLEN + 1]; // file mask, empty for none
    int level;                       // 0 short, 1 medium, 2 long
    int selectedChapter;             // index in the archive, -1 = none
    bool chapterGiven;               // -c or -c- was given
    bool countBack;                  // -c-<n>: selectedChapter counts back from the last chapter
    bool raw;                        // -lr
    bool allocations;                // -la
    bool changedOnly;                // -lc
    bool hashes;                     // -lh
    bool blocks;                     // -lb
    bool allChapterFiles;            // a mask without a chapter: files of every chapter
};

// Lists the file entries of one chapter (its title, heading, one line per
// matching entry, optionally their blocks, and the chapter's totals), reading
// them from the archive into a copy of the chapter record. index is the
// chapter's place in the archive. A chapter whose file entries or block
// records cannot be read ends the program with the engine's result code after
// an error line on standard error.
void listChapterFiles(FILE *archive, const vuq_chapter *chapter, int index,
                      const vuq_list_settings &settings);

#endif
