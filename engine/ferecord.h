// ferecord.h -- the file entry record: writer and reader
//
// One record per file entry in a chapter's "VUQF" section, back to back. Little-endian:
//   0 hea16CRC(2, over bytes 2..end)  2 fileNo(4)  6 chapterNo(2)  8 lenOri(8)  16 lenZip(8)
//   24 md5(16)  40 ctime(4)  44 mtime(4)  48 atime(4)  52 attributes(4)  56 noOfBlocks(4)
//   60 reserved(1)  61 flags(1)  62 noOfExtraHeaders(2)  64 lenExtra(2)  66 lenUTF8(2)
//   68 filenameUTF8 (lenUTF8 bytes, no terminator), then noOfExtraHeaders extra headers of
//   lenExtra bytes in all, each: type(2) length(2) lenOri(4) lenZip(4) crc32(4) noOfBlocks(2)
//   and length - 18 bytes of direct data.

#ifndef VUQ_ENGINE_FERECORD_H
#define VUQ_ENGINE_FERECORD_H

#include <cstdint>
#include <cstdio>

#include "engine/types.h"

// Fixed part of a file entry record.
inline constexpr int VUQ_FERECORD_FIXED_SIZE = 68;
// Longest stored name: a name read back must fit the codec's 1024-byte scratch text.
inline constexpr int VUQ_FERECORD_MAXNAME = 1023;

// Writes the entry as one record at the stream's current position and sets its hea16CRC.
// Sets VUQ_FEFLAG_EXTRADATA when headers follow (warning when it was missing); writes as many
// headers as the list holds up to noOfExtraHeaders and corrects noOfExtraHeaders to that.
// Returns 0; -7 for a null stream or entry; -1 when nothing was written because the record
// would not read back: a header's length below 18, extra headers of more than 65535 bytes,
// a header announcing direct data without any, or a name longer than VUQ_FERECORD_MAXNAME
// bytes (error line on standard error);
// -6 on a short write.
int vuq_io_writeFileEntry(FILE *stream, vuq_file_entry *pEntry);

// Reads one record at the stream's current position into a zeroed entry: the stored fields,
// filenameUTF8 (a new text, the stored bytes up to the first zero byte), and the extra headers
// with copies of their direct data, attached with vuq_fe_addExtraHeader. pNextFile and
// pNextHash become none. A header check mismatch is a warning on standard error only.
// Returns 0 or the answer of the last vuq_fe_addExtraHeader; -5 on a short read; -18 for a
// damaged record (a name longer than VUQ_FERECORD_MAXNAME, extra headers that do not fit
// lenExtra, a header length below 18) with a clear line on standard error; -7 for a null
// stream or entry. A failed allocation ends the program with exit status -2.
int vuq_io_readFileEntry(FILE *stream, vuq_file_entry *pEntry);

#endif
