// chapters.h -- chapters in memory: file entry list, name hash, data file headers, dumps
//
// The chapter chunk's bytes are written and read in records.cpp; the chapter's
// sections in sections.cpp. The name hash uses the file lists' scheme
// (filelist.h): exact names, slot from the CRC-32 of the UTF-8 name.

#ifndef VUQ_ENGINE_CHAPTERS_H
#define VUQ_ENGINE_CHAPTERS_H

#include <cstdint>

#include "engine/types.h"

// Fills a new chapter record: magic "VUQC", version 6, lenChunk 270, host
// 0x0600, the current time, the texts cut to their fields (version 23, name
// 31, codepage 39, comment 79 characters; null texts give empty fields), all
// sizes, positions, counters, lists and the hash zero or none.
void vuq_chap_init(vuq_chapter *pChapter, uint16_t chapterNo, const char *name,
                   const char *comment, const char *version, const char *codepage);

// Gives the chapter a new, empty name hash of 65536 chains (an old one is
// not released). A failed allocation ends the program with exit status -2.
void vuq_chap_initFileHash(vuq_chapter *pChapter);

// Enters the entry into the chapter's name hash (chain end).
// Returns 0; -22 when the name is already in the hash (nothing changed); -7
// for a null chapter, entry or entry name, or a chapter without hash.
int vuq_chap_addFileToHash(vuq_chapter *pChapter, vuq_file_entry *pEntry);
// The same for an entry whose name's CRC-32 (of the lenUTF8 bytes of filenameUTF8, start 0) the
// caller has made already: crc must be that value.
int vuq_chap_addFileToHashCRC(vuq_chapter *pChapter, vuq_file_entry *pEntry, uint32_t crc);

// Unlinks the hashed entry of the same name as pEntry (which may be another
// record). Returns 0; -15 when no entry of that name is hashed; -7 for a null
// chapter, entry or entry name, or a chapter without hash.
int vuq_chap_removeFileFromHash(vuq_chapter *pChapter, vuq_file_entry *pEntry);

// Looks the probe's UTF-8 name up in the hash (only filenameUTF8 and lenUTF8
// of the probe are read). Returns 0 and stores the entry found in *ppFound;
// -1 when the name is absent (*ppFound untouched) or the chapter has no hash;
// -7 for a null chapter, probe, probe name or result place. Timed in slot 0.
int vuq_chap_findfile(vuq_chapter *pChapter, const vuq_file_entry *pProbe,
                      vuq_file_entry **ppFound);

// Appends a single entry (its pNextFile none) to the chapter's list and counts
// it; does not hash it. Returns 0; -7 for a null chapter or entry, or an entry
// that still has a successor (chapter unchanged).
int vuq_chap_addFileEntry(vuq_chapter *pChapter, vuq_file_entry *pEntry);

// Removes the last entry of the list and uncounts it (not from the hash).
// Returns 0 (also for an empty chapter); -7 for a null chapter.
int vuq_chap_removeFileEntry(vuq_chapter *pChapter);

// Appends a data file header to pDataFileList and sets its nxtFileData to
// none; does not count it (callers raise noOfDataFiles).
// Returns 0; -7 for a null chapter or header.
int vuq_chap_addDataFileHeader(vuq_chapter *pChapter, vuq_datafile_header *pHeader);

// Gives action 'K' to every file-list entry whose UTF-8 name is exactly the
// name of an entry of the chapter (through a name hash: names are never taken
// as masks, and names that differ in case are different files). Works with
// or without the chapter's own hash. Moves the file list's cursor.
// Returns 0; -1 for a null chapter or file list.
int vuq_chap_checkFileListWithChapter(vuq_chapter *pChapter, vuq_file_list *pList);

// Writes the statistics of the chapter's name hash (chain lengths) on
// standard output; above debug level 8 also every hashed name.
void vuq_chap_printHashInfo(const vuq_chapter *pChapter);

// Dump of the chapter record on standard output.
void vuq_chap_print(const vuq_chapter *pChapter);

// Dump of the archive header record on standard output.
void vuq_arc_print(const vuq_archive_chunk *pArchive);

#endif
