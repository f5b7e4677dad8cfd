// fileentry.h -- file entries: creation from a file's status, the two name forms, remarks, block lists
//
// A vuq_file_entry serves a file list (scan), the chapter being written and a
// chapter read back. The stored record is ferecord.h's; extra data headers are
// extradata.h's.

#ifndef VUQ_ENGINE_FILEENTRY_H
#define VUQ_ENGINE_FILEENTRY_H

#include <cstdint>
#include <cstdio>

#include "engine/types.h"

struct stat;

// Fills a zeroed entry from the C library status record of the file: fileNo,
// sizes (lenOri is the full 64-bit st_size, so files of 2 GiB and more are
// measured whole), times, reserved 0xFF, everything else zero; filenameExt
// becomes a copy of name. attributes, filenameUTF8, lenUTF8, pNextHash and
// pExtraHeader are left as the caller's zeroed allocation has them.
// Returns 0; -7 for a null entry, name or status. A failed name copy ends the
// program with exit status -2.
int vuq_fe_newFileEntry(vuq_file_entry *pEntry, const char *name, const struct stat *pStat,
                        uint32_t fileNo);

// vuq_fe_newFileEntry followed by vuq_fe_makeFilenameUTF8 for an entry of the list entry's name
// (its filenameExt, whose UTF-8 form it holds): the two names are the list entry's own texts,
// shared, not copied. Names live as long as their entries and are never changed or released.
// Returns vuq_fe_newFileEntry's result; filenameUTF8 stays none when no UTF-8 name can be made.
int vuq_fe_newFileEntryOfList(vuq_file_entry *pEntry, const vuq_file_entry *listEntry,
                              const struct stat *pStat, uint32_t fileNo);

// Zero-filled room of `size` bytes (8-byte aligned) for a record that lives until the program
// ends and is never released (file entries): carved from large blocks in steps of 8 bytes, not
// the 16 of vuq_calloc_lasting. Null when there is no memory. Under the sanitizers each record
// is an allocation of its own.
void *vuq_fe_lastingRecord(size_t size, const char *label);

// Room of `room` bytes (at least len + 1) holding the len bytes of text and zeros behind them,
// for a name that lives until the program ends and is never released: names of hundreds of
// thousands of entries are carved from large blocks (under the sanitizers each is an allocation
// of its own). A failed allocation ends the program after failText (exit status -2).
char *vuq_fe_lastingName(const char *text, size_t len, size_t room, const char *failText);

// Makes filenameUTF8 and lenUTF8 from filenameExt: converted to UTF-8 when a
// code page table is active, else copied and VUQ_FEFLAG_RAWNAME set; then
// made relative with vuq_util_cleanIntPath. Where that text is the end of filenameExt (a name
// that conversion leaves as it is), filenameUTF8 points into filenameExt: one copy. Returns 0; -7 for a null entry or
// a null filenameExt. A failed allocation ends the program with exit status -2.
int vuq_fe_makeFilenameUTF8(vuq_file_entry *pEntry);

// Makes filenameExt and lenExt from filenameUTF8 (converted back unless
// VUQ_FEFLAG_RAWNAME is set; a raw entry that already has an OS name keeps
// it). Returns 0; -7 for a null entry or a null filenameUTF8. A failed
// allocation ends the program with exit status -2.
int vuq_fe_makeFilenameCP(vuq_file_entry *pEntry);

// Replaces the entry's remark by a copy of text (the old remark is released).
// A null entry or text changes nothing.
void vuq_fe_addRemark(vuq_file_entry *pEntry, const char *text);

// Appends one single block record (its pNext none) to the entry's block list.
// A null entry, a null block or a block that is still linked is refused with
// a line on standard output and nothing changes. noOfBlocks is not changed:
// the callers count.
void vuq_fe_addBlock(vuq_file_entry *pEntry, vuq_block_header *pBlock);

// Writes the block records of the entry's block list at the stream's current
// position, in list order, and adds their number to *pBlockCount (when given).
// A count that differs from noOfBlocks, or a block of another file number, is
// reported and the writing goes on.
// Returns 0; -7 for a null entry; the block record writer's code (-6 for a
// short write) at the first failing record, *pBlockCount then unchanged.
int vuq_fe_writeAllBlockHeader(vuq_file_entry *pEntry, FILE *stream, uint32_t *pBlockCount);

// Debug dump of an entry on standard output.
void vuq_fe_print(const vuq_file_entry *pEntry);

#endif
