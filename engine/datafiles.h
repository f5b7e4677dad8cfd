// datafiles.h -- the process-wide data file table: naming, checks, read/write streams, rollover, closing
//
// Data file 0 is the main archive file (its stream is the tool's own archive
// stream); data files 1, 2, ... lie beside it, named "<main>_%04d". Each data
// file n >= 1 holds a "VUQD" chunk header (size 0, count 0), its header record
// in the data-file form (dfheader.h), then compressed block bytes back to back.
//
// Data file numbers come from block records and chapters, i.e. from the
// archive: every operation that takes a number checks it against the table.

#ifndef VUQ_ENGINE_DATAFILES_H
#define VUQ_ENGINE_DATAFILES_H

#include <cstdint>
#include <cstdio>

#include "engine/types.h"

// Sets the table up for an opened archive: size limit and ident from the
// archive chunk, the main file's directory and name split from mainPath
// (internal form), and data file 0 registered with the main stream, status
// VUQ_DATAFILE_OPENREADWRITE. A second call starts a new table.
// Returns 0; -7 for a null archive chunk or path; -1 (message on standard
// error) when the directory has more than 259 characters, the name is empty
// or longer than 261 characters, or, with a size limit, the name is longer
// than 252 characters or holds a '\' (data file names must stay plain).
// A failed allocation ends the program with exit status -2.
int vuq_df_init(vuq_archive_chunk *pArchive, FILE *mainStream, const char *mainPath);

// The path under which the data file is opened: its own name alone when the
// main path is empty or ".", else main path, '/' (unless it ends in '/' or
// ':') and the name. One static buffer, overwritten by the next call.
// None for a null header, a name that is not a plain file name (see
// vuq_df_isPlainName; error line on standard error), or a path too long.
const char *vuq_df_createDFName(const vuq_datafile_header *pHeader);

// Stores a chapter number in the table (shown by vuq_df_printGlData only).
void vuq_df_setChapNo(uint16_t chapterNo);

// Appends the header to the table (grown by 10 when full). Its datFil_No is
// not consulted. Returns 0; -7 for a null header; -5 when the table already
// holds 65536 data files. A failed allocation ends the program with -2.
int vuq_df_addDataFile(vuq_datafile_header *pHeader);

// Checks data file n (1 .. count-1) after the chapters are read: existence,
// its "VUQD" head, its record, and that it belongs to this archive.
// Returns 0; -1 for n out of range; -15 when the file is missing (error line
// on standard error); -5 when its head record cannot be read or is damaged.
// Ends the program with -1 when the file has no "VUQD" head, with -20 when
// its identCRC is not the archive's. Number, main name, size: warnings only.
// The size it expects is what the archive says the file holds now: the size
// its own head records (rewritten each time a run closes the file), and never
// less than the size the chapter that began it recorded, the end of the
// furthest block a chapter refers to (the block table must hold every
// chapter's blocks) or the end of the head itself. Only a file shorter than
// that is warned about; bytes behind it are an interrupted run's, for the
// archive tool's repair to cut. The header's curDataSize becomes that size.
int vuq_df_checkDataFile(int n);

// vuq_df_checkDataFile for n = 1 .. count-1, all of them; the result of the
// first check that failed (0 when all passed or there is no data file).
int vuq_df_checkAllDataFile(void);

// Allocates and fills the header of data file n (not added to the table):
// limit, ident and main name from the table, status VUQ_DATAFILE_NEW, own
// name the main name for n = 0, else name when given, else "<main>_%04d".
// dir is not used. Returns the header; none for n outside 0..65535.
// A failed allocation ends the program with exit status -2.
vuq_datafile_header *vuq_df_createNewDataFile(int n, const char *dir, const char *name);

// Writes the head of a new data file at offset 0 of stream (chunk header
// "VUQD" and the record in the data-file form), flushes it, and sets the
// recorded size of data file n to the position behind it. Returns 0; -7 for a
// null header or stream, -5 for n out of range; -6 when the head cannot be
// written or flushed (error line on standard error, recorded size unchanged):
// the caller ends the run.
int vuq_df_writeNewDataFile(int n, vuq_datafile_header *pHeader, FILE *stream);

// Stream for reading data file n (opened "rb" when not open yet; the caller
// seeks). None for n out of range (message) or a damaged name. A file that
// cannot be opened ends the program with exit status -3.
FILE *vuq_df_getReadHandle(int n);

// Stream for reading and writing data file n, at its end when newly opened.
// Only a data file begun in this run is created ("w+b"); a data file named by
// the archive is reopened ("r+b"), so a missing one ends the program with -3
// and a clear error instead of being created empty. None for n out of range
// (message) or a damaged name.
FILE *vuq_df_getReadWriteHandle(int n);

// Gives the stream and number of the data file that receives pBlock's
// lenZip compressed bytes at its end, beginning a new data file first
// (closing the current one, recording the new one in the chapter) when the
// block would pass the size limit. *pDataFileNo is the number of the previous
// call or -1; on return it is the data file to write.
// Returns 0; -7 for a null place, chapter or block; -6 when at a rollover the
// current data file's head cannot be rewritten or the new one's head cannot be
// written; -19 when the block would carry the file past the 4 GiB positions
// of block records. A number passed in that is not below the count ends the
// program with -1.
int vuq_df_getCheckedWriteHandle(FILE **ppStream, int *pDataFileNo, vuq_chapter *pChapter,
                                 const vuq_block_header *pBlock);

// Number of the data file written last (count - 1).
int vuq_df_getCurrWriteFileNo(void);

// Number of entries in the table, the main file included.
int vuq_df_getFileCount(void);

// Header of data file n; none for n out of range.
vuq_datafile_header *vuq_df_getCurrDataFile(int n);

// Own name (without directory) of data file n; "" for n out of range.
const char *vuq_df_getCurrDataFilename(int n);

// The size data file n had in its header when it was registered: for a header
// read from a chapter the size that chapter recorded, for one begun in this
// run 0; 0 for n out of range. vuq_df_checkDataFile and the size bookkeeping
// change curDataSize, never this.
uint32_t vuq_df_getRecordedSize(int n);

// Where the data file written last stands, known without asking the stream: set by
// vuq_df_getCheckedWriteHandle (which positions it at the end), moved on by each block written
// there. Asking the stream for its position costs a system call per block; a seek, which
// appending does not need, would also empty the stream's buffer.
// The position at which the next block written to `stream` (the stream that
// vuq_df_getCheckedWriteHandle gave) lands: the known one, or ftell when there is none.
long vuq_df_getWritePosition(FILE *stream);
// length bytes were written to `stream` at the known position.
void vuq_df_advanceWritePosition(FILE *stream, uint32_t length);
// Forget the known position (the stream was moved, closed or reopened).
void vuq_df_forgetWritePosition(void);

// 0 when length more bytes fit data file n under the size limit (reaching it
// exactly is allowed, no limit always fits); -19 when they would pass it;
// -5 for n out of range.
int vuq_df_checkSizeToAdd(int n, uint32_t length);

// Adds length to / sets the recorded size of data file n (n out of range:
// message, nothing changed).
void vuq_df_addFileSize(int n, uint32_t length);
void vuq_df_setFileSize(int n, uint32_t size);

// Closes data file n (1 .. count-1): an open read/write file gets its real
// size recorded and its head record rewritten with it, then is closed.
// Returns 0; the rewrite's code (-6) when the head cannot be rewritten or the
// stream reports a write error at the close; -5 for n out of range.
int vuq_df_closeDataFile(int n);

// Debug dump of the table on standard output.
void vuq_df_printGlData(void);

#endif
