// listing.h -- the list tool's lines for an archive header, a chapter and a file entry
//
// Human-readable lines of the chapter list and the file lists, and the raw
// lines "A:", "C:" and "F:" that scripts parse. A raw line is the type letter
// and ':', then its fields joined by ':', each field written as its length in
// upper-case hexadecimal, ':' and the text; a field is always written whole,
// so its length prefix is always the length of the text that follows.
// All of them print to standard output; only the warnings about times that
// cannot be converted go to standard error.

#ifndef VUQ_ENGINE_LISTING_H
#define VUQ_ENGINE_LISTING_H

#include <string>

#include "engine/types.h"

// Chapter line(s) of the chapter list. level 0 short, 1 medium, 2 long:
// levels 0 and 1 print one line, level 2 two; levels 1 and 2 add the comment
// line when the chapter has a comment. Flushes standard output; returns the
// flush result.
int vuq_chap_printChapterInfo(const vuq_chapter *chapter, int level);

// One "C:" raw line of the chapter (twelve fields). Flushes standard output;
// returns the flush result.
int vuq_chap_printChapterInfoRaw(const vuq_chapter *chapter);

// One "A:" raw line of the archive header (nine fields). Flushes standard
// output; returns the flush result.
int vuq_arc_printArchiveInfoRaw(const vuq_archive_chunk *archive);

// One file line of a file list (level 0, 1 or 2); at level 2 followed by one
// line per extra data header. Does not flush; returns the last print's result.
int vuq_fe_printFileEntryInfo(const vuq_file_entry *entry, int level);

// One line of the 32-digit MD5 digest and the displayed name. Does not flush;
// returns the print's result.
int vuq_fe_printFileEntryHashAndName(const vuq_file_entry *entry);

// One "F:" raw line of the file entry (fourteen fields). Flushes standard
// output; returns the flush result.
int vuq_fe_printFileEntryInfoRaw(const vuq_file_entry *entry);

// Appends one raw field, "%X:%s" of the text's full length and the whole
// text, to a raw line. Never cuts the text.
void vuq_listing_appendRawField(std::string &line, const char *text);

// Packing ratio in percent: 100 - packed * 100 / size, in double precision,
// cut toward zero; 0 when size is 0.
int vuq_listing_ratio(double size, double packed);

// The ratio column of the file and block lines: "n.a." when size is 0,
// else vuq_listing_ratio as "%3d%%".
std::string vuq_listing_ratioText(double size, double packed);

#endif
