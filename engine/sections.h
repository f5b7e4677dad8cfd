// sections.h -- a chapter's inventory sections: block records, file entries, data file headers
//
// Each section is a 16-byte chunk header ("VUQH", "VUQF", "VUQD") followed by its records back
// to back; positions and counts come from the chapter chunk. The readers seek to the recorded
// positions themselves and check every count against the section's size and the file before
// anything is allocated; the writers write at the stream's current position behind the chunk
// header that the caller has written.

#ifndef VUQ_ENGINE_SECTIONS_H
#define VUQ_ENGINE_SECTIONS_H

#include <cstdint>
#include <cstdio>

#include "engine/types.h"

// Reads the chapter's noOfBlockHeader block records into one zeroed array of count + 1
// records hung from pBlockHeaderList (linked through pNext, chapterNo set, buffers and
// sameCRC none) and offers every record without VUQ_BLOCKINFO_STORED to the block table.
// The block table must be set up (vuq_block_init) and currBlockSize set.
// Returns 0; -7 null chapter; the chunk header reader's code; -4 a chunk header other than
// "VUQH"; -18 a damaged section (count larger than the section or the file, or a record whose
// lenOri exceeds currBlockSize or whose lenZip exceeds currBlockSize + 4096); -2 no memory;
// the record reader's code (-5).
int vuq_chap_readAllBlockHeader(vuq_chapter *pChapter, FILE *stream);

// Reads the chapter's block records as vuq_chap_readAllBlockHeader does and offers every record
// without VUQ_BLOCKINFO_STORED to the block table, but keeps none of them: for the chapters whose
// file entries a run never reads, whose records matter only for the blocks they name. The
// chapter's pBlockHeaderList stays as it was. A damaged record ends the reading with the
// records before it offered. Returns as vuq_chap_readAllBlockHeader (never -2).
int vuq_chap_offerAllBlockHeader(vuq_chapter *pChapter, FILE *stream);

// Bytes of block record sections (chunk headers and records) read by the two readers above
// since the program started.
uint64_t vuq_chap_getBlockSectionBytes(void);

// Reads the chapter's noOfFiles file entry records into entries linked from pFileEntryList,
// each with its OS-code-page name, entered into the chapter's name hash when it has one.
// Returns 0; -7 null chapter. Every other failure ends the process after a line on standard
// error: -4 no "VUQF" chunk header, -18 a count larger than the section or the file, the
// record reader's code, -22 a name twice in a hashed chapter, -2 no memory.
int vuq_chap_readAllFileEntries(vuq_chapter *pChapter, FILE *stream);

// Hands the chapter's block records (read before) to its file entries (read before) by file
// number, and sets each extra data header's pFirstBlock to the first block of its stream.
// Returns 0; -1 when block records are left after the last file entry, or when the chapter
// has block records but no file entries.
int vuq_chap_rebuildBlockHeaderList(vuq_chapter *pChapter);

// Reads the chapter's noOfDataFiles data file header records (main-file form) into one zeroed
// array of count + 1, gives each the current main file's name, registers each in the data file
// table (vuq_df_init must have run) and appends it to the chapter's pDataFileList.
// Returns 0 (nothing is read when the count is 0); -7 null chapter; the chunk header reader's
// code; -4 a chunk header other than "VUQD"; -18 a count larger than the section or the file;
// -2 no memory; the record reader's code.
int vuq_chap_readAllDataFileHeader(vuq_chapter *pChapter, FILE *stream);

// Writes the block records of every file entry in list order.
// Returns 0; -7 null chapter; the first failing write's code; -12 when the number written
// differs from noOfBlockHeader (the count that the section's chunk header carries), after an
// error line: the section must not be taken as complete.
int vuq_chap_writeAllBlockHeader(vuq_chapter *pChapter, FILE *stream);

// Writes the file entry record of every entry in list order.
// Returns 0; -7 null chapter; the first failing write's code; -12 when the number written
// differs from noOfFiles, after an error line.
int vuq_chap_writeAllFileEntries(vuq_chapter *pChapter, FILE *stream);

// Writes every data file header of pDataFileList in main-file form.
// Returns 0; -7 null chapter; the first failing write's code; -12 when the number written
// differs from noOfDataFiles, after an error line.
int vuq_chap_writeAllDatFilesHeader(vuq_chapter *pChapter, FILE *stream);

#endif
