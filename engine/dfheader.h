// dfheader.h -- the data file header record: its two stored forms, dump and status names
//
// One record layout serves both forms: the main-file form (mode VUQ_DFMODE_MAIN)
// in a chapter's "VUQD" section carries the data file's own name; the data-file
// form (VUQ_DFMODE_DATAFILE) at offset 16 of every data file carries the main
// file's name. 26 fixed bytes, then the name without terminator.

#ifndef VUQ_ENGINE_DFHEADER_H
#define VUQ_ENGINE_DFHEADER_H

#include <cstdint>
#include <cstdio>

#include "engine/types.h"

// Longest name a header can hold (its name fields keep a terminator behind it).
inline constexpr int VUQ_DFNAME_MAX = 261;

// Writes pHeader as one record at the stream's current position, in the
// main-file form for mode VUQ_DFMODE_MAIN and in the data-file form otherwise.
// Sets pHeader->hea16CRC and the position field of the form
// (ownFilePositionMain / ownFilePositionDF).
// Returns 0; -7 for a null stream or header; -1 when the name length of the
// form does not fit the record (nothing written); -6 when the write is short.
int vuq_io_writeDataFile(FILE *stream, vuq_datafile_header *pHeader, int mode);

// Reads one record of the given form from the stream's current position into
// pHeader. The name of the form is filled, the other name emptied; the
// position field of the form is set to the position just behind the record;
// fileHandle and nxtFileData become none and fileStatus VUQ_DATAFILE_NEW.
// A header check mismatch is a warning only.
// Returns 0; -7 for a null stream or header; -5 when the fixed part or the
// name cannot be read in full, or the record is damaged (a name longer than
// 261 bytes, a name holding a zero byte, or in the main-file form a name that
// is not a plain file name): a clear error line is printed on standard error.
int vuq_io_readDataFile(FILE *stream, vuq_datafile_header *pHeader, int mode);

// Debug dump of a header on standard output; label may be null or empty.
void vuq_df_printDFHeadder(const vuq_datafile_header *pHeader, const char *label);

// The constant name of a data file status ("VUQ_DATAFILE_NEW", ...), or
// "[unknown]" for any other value.
const char *vuq_df_status2print(uint16_t status);

// 1 when name is a plain file name that may be opened beside the main file:
// not empty, no '/', no '\', not "." or ".."; else 0. Names read from an
// archive are outside input and pass this test before they name a file.
int vuq_df_isPlainName(const char *name);

#endif
