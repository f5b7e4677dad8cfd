// records.h -- base records of the container (archive chunk, chapter chunk, chunk header, block
// record) with their writers and readers, block data input/output, and the record I/O layer
//
// Layout of the main file: the 158-byte archive chunk at 0, two gap bytes, then the chapters from
// 160 on. Each chapter is its 278-byte chapter chunk followed by four sections, each opened by a
// 16-byte chunk header ("VUQB" block data, "VUQH" block records, "VUQF" file entries, "VUQD" data
// file headers); every chunk starts at a multiple of 4. Every record but the chunk header carries
// the header check hea16CRC (vuq_crc16 over the bytes after the field); a mismatch on reading is
// a warning on standard error, never a failure.
//
// Every operation works on an open binary stream of the caller; none opens or closes a file or
// ends the program. Results: 0, or VUQ_MSG_READ (-5), VUQ_MSG_WRITE (-6), VUQ_MSG_MAGIC (-4),
// VUQ_MSG_VERSION (-17), VUQ_MSG_NULL (-7) for a null argument, VUQ_MSG_NOTFOUND (-15).

#ifndef VUQ_ENGINE_RECORDS_H
#define VUQ_ENGINE_RECORDS_H

#include <cstdint>
#include <cstdio>

#include "engine/types.h"

struct stat;

// ---- archive chunk (158 bytes at offset 0) ----

// Rewind, set ownFilePosition (0), compute the header check over offsets 10..157 and write the
// chunk. 0, or -6 when not all 158 bytes reached the file (vuq_io_writedata reports it).
int vuq_io_writechunkarchive(FILE *stream, vuq_archive_chunk *archive);
// Rewind and read the chunk into archive. 0; -5 short read; -4 wrong magic (message on standard
// error); -17 chunk version other than 6 (two lines on standard error). On -4 and -17 the fields
// after the magic are not filled.
int vuq_io_readchunkarchive(FILE *stream, vuq_archive_chunk *archive);

// ---- chapter chunk (278 bytes) ----

// Write the chapter's disk fields at the current position (header check over offsets 10..277)
// and set its ownFilePosition. 0 or -6.
int vuq_io_writechunkchapter(FILE *stream, vuq_chapter *chapter);
// Read a chapter chunk at the current position into the disk fields of chapter and set its
// ownFilePosition; the memory-only fields stay as they were. 0; -5; -4; -17.
int vuq_io_readchunkchapter(FILE *stream, vuq_chapter *chapter);

// ---- chunk header (16 bytes, no header check) ----

// Write a chunk header at the current position and set its ownFilePosition. 0 or -6.
int vuq_io_writechunkblock(FILE *stream, vuq_data_chunk *chunk);
// Read a chunk header at the current position and set its ownFilePosition. 0; -5; -4 when the
// magic is none of "VUQB", "VUQH", "VUQF", "VUQD" (which one is expected is the caller's test).
int vuq_io_readchunkblock(FILE *stream, vuq_data_chunk *chunk);

// Fill a chunk header in memory: magic, size, count; reserved fields and ownFilePosition 0.
// Returns 0, or -7 for a null chunk.
int vuq_block_datachunk_init(vuq_data_chunk *chunk, uint32_t magic, uint32_t size, uint32_t count);

// ---- block record (26 bytes) ----

// Write the block's record at the current position (header check over offsets 2..25) and set its
// fileStartHeader. 0 or -6.
int vuq_io_writeBlockHeader(FILE *stream, vuq_block_header *block);
// Read a block record at the current position into the disk fields of block and set its
// fileStartHeader; every other memory-only field stays as it was. 0 or -5.
int vuq_io_readBlockHeader(FILE *stream, vuq_block_header *block);
// Decode the 26 bytes of a block record at buf, read from file position `position`, into the
// disk fields of block and set its fileStartHeader; a wrong header check is warned about on
// standard error, as by vuq_io_readBlockHeader. For readers that take a section in one read.
void vuq_io_decodeBlockHeader(const unsigned char *buf, uint32_t position, vuq_block_header *block);

// Labelled dump of a block record on standard output (callers use it above debug level 7).
void vuq_block_print(const vuq_block_header *block);

// ---- block data ----

// Set fileStartData to the stream's current position and write lenZip bytes of pZipData there.
// The caller has placed the stream at the end of the receiving data file and set dataFileNo.
// 0 or -6 (-7 for a null block, stream or buffer).
int vuq_io_writeBlockZipDataToFile(vuq_block_header *block, FILE *stream);
// The same with the position given: `at` is where the stream stands (known to the caller, so
// that no block costs a query of the stream's position).
int vuq_io_writeBlockZipDataToFileAt(vuq_block_header *block, FILE *stream, uint32_t at);
// Read lenZip bytes at fileStartData of data file dataFileNo (stream from vuq_df_getReadHandle)
// into pZipData, which must hold lenZip bytes. 0; -5 when there is no stream for that data file,
// the seek fails or fewer bytes come (no stream is touched when there is none); -7 null block or
// buffer.
int vuq_io_readBlockZipDataFromFile(vuq_block_header *block);
// Write or read lenOri bytes of pOriData at the stream's current position. 0, -6 or -5.
int vuq_io_writeBlockOriDataToFile(vuq_block_header *block, FILE *stream);
int vuq_io_readBlockOriDataFromFile(vuq_block_header *block, FILE *stream);

// The read stream of data file n (0 = the archive's own stream), or null when n is out of range.
// Supplied by the data file table in the full library and by the create tool itself.
FILE *vuq_df_getReadHandle(int n);

// ---- record input and output ----

// 0 (the default): every record write is flushed and reported at once. 1: record writes stay
// in the stream's buffer; the caller must flush the stream and check the flush (and its sync)
// before anything that relies on the records is written.
void vuq_io_setWritesBuffered(int on);

// Read up to length bytes; returns the number read. A stream error is reported with the
// system's text and its indicators are cleared so the stream stays usable; a short read prints
// a warning on standard output.
int vuq_io_readdata(void *buffer, int length, FILE *stream);
// Write length bytes and flush the stream at once; returns the number of bytes known to have
// reached the file: when the flush fails (a full disk, a closed pipe) the result is 0, so the
// caller never takes a record that is still only in the buffer for written. Errors and short
// writes print an error line.
int vuq_io_writedata(const void *buffer, int length, FILE *stream);
// Why the last vuq_io_writedata that fell short failed: the system's errno value of its write
// or flush as it was at once (the error lines it prints after may change errno), 0 when it
// gave no reason. Kept until the next one that falls short.
int vuq_io_lastWriteError(void);
// A write, flush or close of a stream made outside vuq_io_writedata failed with `error` (errno):
// kept as the reason vuq_io_lastWriteError gives.
void vuq_io_noteWriteError(int error);
// Write one whole record with vuq_io_writedata: 0, or -6 after the line "tried to write %d bytes
// but could only %d bytes" on standard output when not all of it reached the file.
int vuq_io_writerecord(const void *buffer, int length, FILE *stream);

// Ask the C library's stat about path. 0 when it exists (its status copied into *status when
// status is given), -15 when it does not (the caller's status record is left untouched).
int vuq_io_check_exist_file(const char *path, struct stat *status);

// Move the stream forward to the next multiple of 4 when it is not at one; writes nothing (a
// seek past the end leaves a gap that the next write fills with zeros). 0, or -5 when the
// position cannot be told or the seek fails.
int vuq_io_doQuadAlign(FILE *stream);

#endif
