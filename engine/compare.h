// compare.h -- unchanged-file detection against the previous chapter, block takeover, and the
// marking of the directories on an extracted file's path
//
// The archive tool asks one of the three comparisons (attributes, block CRCs, whole-file MD5)
// whether a file still holds the data of its entry in the previous chapter; on "equal" the new
// entry takes over copies of the old entry's file-data block records and nothing is read or
// written for it. The extract tool compares an existing file on disk with its entry and marks
// the chapter's directory entries on the path of every file it extracts.

#ifndef VUQ_ENGINE_COMPARE_H
#define VUQ_ENGINE_COMPARE_H

#include <cstdint>

#include "engine/types.h"

struct stat;

// Compares by attributes: equal when the UTF-8 names (byte for byte), lenOri, ctime, mtime and
// attributes agree. An old entry with fewer blocks than its lenOri needs at the library block
// size is reported as corrupt and counts as different.
// Returns 0 equal, -1 different, -7 a null entry.
int vuq_file_checkattributes(vuq_file_entry *pNew, vuq_file_entry *pOld);

// Compares an entry with a file on disk: lenOri with st_size, ctime with st_ctime, mtime with
// st_mtime and attributes with `attributes` (the file's attribute bits); atime is not compared.
// Returns 0 equal, -1 different, -7 a null entry or status record.
int vuq_file_checkattributeswithstat(vuq_file_entry *pEntry, const struct stat *pStat,
                                     uint32_t attributes);

// Compares by the CRC-32 of every block: reads the new entry's file (filenameExt) in pieces of
// the library block size and compares each piece's CRC-32 with the old entry's block in step.
// Stops at the first difference. A file that cannot be opened or read, or that ends early,
// counts as different. Timed in performance slot 3.
// Returns 0 equal, -1 different, -7 a null entry.
int vuq_file_checkfileswithcrc(vuq_file_entry *pNew, vuq_file_entry *pOld);

// Compares by the MD5 of the whole file with the old entry's md5. A file that cannot be opened
// or read, or that ends early, counts as different. Timed in performance slot 4.
// Returns 0 equal, -1 different, -7 a null entry.
int vuq_file_checkfileswithmd5(vuq_file_entry *pNew, vuq_file_entry *pOld);

// Gives the new entry copies of the old entry's file-data block records (up to the first
// extra-data block), each with the new entry's file number and the chapter's number and the old
// block info unchanged; counts them in the new entry's noOfBlocks and the chapter's
// noOfBlockHeader. The new entry takes lenOri, md5 and reserved of the old one, lenZip 0, the
// old flags plus VUQ_FEFLAG_UNCHANGED, and no extra data headers (they are fetched anew).
// Returns 0, -7 a null argument. A failed allocation ends the program with exit status -2.
int vuq_file_copyheaderlist(vuq_chapter *pChapter, vuq_file_entry *pNew, vuq_file_entry *pOld);

// Gives action 'X' to every directory entry of the chapter on the path of the entry's UTF-8
// name ('a/b/c/f' marks 'a/b/c', 'a/b' and 'a'). Consecutive files of one directory of one
// chapter walk the path once. Names of any length are handled. Timed in performance slot 2.
// Returns 0, -7 a null argument.
int vuq_file_markpath2extract(vuq_chapter *pChapter, vuq_file_entry *pEntry);

#endif
