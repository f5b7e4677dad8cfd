// extradata.h -- extra data headers of a file entry: attaching, cutting into blocks, joining
//
// Each stream of extra data of a file (on Linux its user extended attributes) is described by
// one vuq_extra_header. The stream is stored like file data, cut into packed extra-data blocks
// (block info VUQ_BLOCKINFO_EXTRA, first 0x01, last 0x02) whose block records follow the
// file-data blocks of the same entry; or, in archives of other writers, it is carried inside
// the file entry record as direct data. This system writes the block form and reads both.
// The headers are stored in the file entry record (ferecord.h).

#ifndef VUQ_ENGINE_EXTRADATA_H
#define VUQ_ENGINE_EXTRADATA_H

#include <cstdint>
#include <cstdio>

#include "engine/types.h"

// Block type given to the blocks of an extra data type: 0x0009 -> 1, 0x4453 -> 2,
// 0x5855 -> 3, 0x4C41 -> 4, every other type (0x3338 included) -> 0.
uint8_t vuq_fe_extraType2BlockType(uint16_t type);

// Appends the header at the end of the entry's extra header list (the header's own pNext is
// left as it is). noOfExtraHeaders and lenExtra are the caller's to keep.
// Returns 0; -7 for a null entry or header.
int vuq_fe_addExtraHeader(vuq_file_entry *pEntry, vuq_extra_header *pHeader);

// Fills a header whose type is set from a payload: length 18, lenOri, crc32 of the whole
// payload, and a chain (through pNext, from pFirstBlock) of packed extra-data blocks of at
// most the library block size (vuq_getBlockSize) each; noOfBlocks and lenZip count them.
// Each block gets its own copy of its piece (pOriData) and a packed buffer (pZipData) of
// max(piece, currBlockSize) + 4096 bytes; block, file and data file numbers stay 0 for the
// archive tool. A payload of 0 bytes leaves the header empty (length 0, no blocks).
// Returns 0; -7 for a null header or a null payload with a length; -13 when a block cannot
// be packed (the header is then emptied again and must not be stored); -16 when the payload
// needs more than 65535 blocks.
// A failed allocation ends the program with exit status -2.
int vuq_fe_createBuffer2ExtraHeader(vuq_extra_header *pHeader, const unsigned char *payload,
                                    uint32_t length);

// Joins the extra data of a header into one new buffer that the caller owns and releases
// with vuq_free: a copy of the direct data, or the header's noOfBlocks blocks from
// pFirstBlock read from their data files (vuq_io_readBlockZipDataFromFile) and unpacked.
// The joined length and CRC-32 must equal the header's lenOri and crc32.
// mainStream is the archive's main stream (may be null).
// Returns 0 with *ppBuffer and *pLength set (an empty stream gives a 1-byte buffer and length
// 0); on failure *ppBuffer is null and *pLength 0, and the result is -5 (a block cannot be
// read), -18 (a block is missing, of the wrong kind, damaged or cannot be unpacked, or the
// joined data differs from the header's length or CRC-32) or -7 (a null argument).
// The blocks keep no buffers afterwards. A failed allocation ends the program with -2.
int vuq_fe_createExtraHeader2Buffer(vuq_extra_header *pHeader, unsigned char **ppBuffer,
                                    uint32_t *pLength, FILE *mainStream);

// Debug dump of one header / of all headers of an entry on standard output.
void vuq_fe_printExtraHeader(const vuq_extra_header *pHeader);
void vuq_fe_printAllExtraHeader(const vuq_file_entry *pEntry);

#endif
