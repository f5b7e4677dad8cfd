// blocks.h -- block table (deduplication against every stored block), packing and unpacking
//
// Every piece of file data and extra data is stored as a block of at most the archive's block
// size, packed on its own with zlib and identified by the CRC-32 of its original bytes. The
// process-wide block table holds every block already stored in the archive (those read from
// the chapters and those written in this run) in 65536 chains indexed by the low 16 bits of
// the CRC-32; a new block whose CRC-32, both lengths and packed bytes equal a stored block is
// referenced again instead of being written.
//
// The two data buffers of a block belong to whoever fills it; each must offer
// currBlockSize + 4096 bytes (the room announced to zlib). A block in the table is never
// trusted to still hold its bytes in memory: comparisons read the stored bytes back through
// the data file table (datafiles.h).

#ifndef VUQ_ENGINE_BLOCKS_H
#define VUQ_ENGINE_BLOCKS_H

#include <cstddef>
#include <cstdint>

#include <zlib.h>

#include "engine/types.h"

// Extra room of every block buffer beyond the block size.
inline constexpr uint32_t VUQ_BLOCK_BUFFER_EXTRA = 4096;

// Number of chains of the block table.
inline constexpr uint32_t VUQ_BLOCK_TABLESIZE = 65536;

// 1 when every block of blockSize original bytes, whatever its content, packs to a length that
// the 16-bit lenZip of a block record can hold (zlib's compressBound); 0 otherwise. Under a
// block size that fails this test, incompressible data cannot be stored: vuq_pack refuses such
// a block (-13) rather than cut its length, and its file fails; vuqcreate refuses such a block
// size for new archives. Default 61440 passes; 65535 does not.
inline int vuq_block_sizeFitsRecord(uint32_t blockSize)
{
    return blockSize > 0 && compressBound(blockSize) <= 0xFFFFu;
}

// The block size and packing level of the archive, as its header gives them, for everything
// that packs, unpacks, compares or cuts blocks: sets currBlockSize and currCompression (which
// packing and unpacking read) and the library settings vuq_setBlockSize and vuq_setCompression
// (which the comparisons, the extra data and the expansion read) in one step, so that they never
// differ. Each tool calls it once, right after reading the archive header, before any block is
// touched; vuq_block_init is then given the same two values.
void vuq_setBlockSettings(uint16_t blockSize, uint16_t compression);

// Empties the block table, zeroes the block counters and keeps the block size (which sizes
// the comparison buffers: blockSize + 4096) and the compression level (kept, read by nothing).
// Called once by the archive, list and extract tools after the archive chunk is read and
// before any chapter is read; a later call starts over and releases nothing.
void vuq_block_init(uint32_t blockSize, uint32_t compression);

// Offers a block to the table.
// A block read from an archive (fileStartData not 0) is the same as a stored block of equal
// crc32, lenOri, lenZip, fileStartData and dataFileNo. A new block (fileStartData 0, pZipData
// holding its lenZip packed bytes) is the same as a stored block of equal crc32 and lengths
// whose stored packed bytes, read back from its data file, equal its own.
// Returns 1 when identical data is stored already: the block got VUQ_BLOCKINFO_STORED, a new
// block got the stored block's fileStartData and dataFileNo; it is not entered and must not be
// written. Returns 0 when the block was entered as new (appended to its chain) and must be
// written; the caller then sets its dataFileNo and fileStartData in this very record before it
// offers the next block. Also 0, with nothing entered and an error line, for a null block or a
// block that is already linked into a chain.
int vuq_block_addBlockToTable(vuq_block_header *pBlock);

// Takes a block out of the table again: for a block entered as new whose bytes could not be
// written, so that no later block is matched against bytes that are not in the archive.
// Returns 0 when it was removed; -15 when it is not in the table; -7 for a null block.
int vuq_block_removeBlockFromTable(vuq_block_header *pBlock);

// Compares the packed bytes of a new block with those of a stored block, reading the stored
// ones from data file stored->dataFileNo at stored->fileStartData (and the new one's likewise
// when its pZipData is none). The stream of the data file written last is put back to where
// it was, so the next write goes where it would have gone.
// Returns 1 equal, 0 different, -5 when a read failed or a length does not fit the comparison
// buffer (counts as different: the new block is stored).
int vuq_block_compareBlockData(vuq_block_header *pNew, vuq_block_header *pStored);

// Packs the block's lenOri bytes of pOriData into pZipData with vuq_pack and sets lenZip.
// Returns 0; -7 for a null block; -13 when zlib fails or the packed form would not fit the
// 16-bit lenZip (error line on standard error; lenZip is then 0 and the block must not be
// stored).
int vuq_block_compressblock(vuq_block_header *pBlock);

// Unpacks the block's lenZip bytes of pZipData into pOriData with vuq_unpack and checks that
// the result has lenOri bytes and the CRC-32 crc32 (lenOri is not changed).
// Returns 0; -1 when the length or the CRC-32 is wrong, or when lenOri or lenZip exceed the
// buffers (a damaged block record); -13 when zlib reports an error; -7 for a null block.
int vuq_block_uncompressblock(vuq_block_header *pBlock);

// Statistics of the block table (chain lengths) on standard output.
void vuq_block_printHashInfo(void);

// Sets the block's type and block info bytes.
void vuq_block_setBlockType(vuq_block_header *pBlock, uint8_t blockType, uint8_t blockInfo);

// zlib compress2 of lenOri bytes of pOriData into pZipData, room currBlockSize + 4096, level
// currCompression. Returns the packed length (0 .. 65535) and sets lenZip to it; on a zlib
// error, or when the packed length exceeds 65535, prints "%s error: %d\n" or the size error on
// standard error, sets lenZip to 0 and returns -13. Timed in performance slot 7.
int vuq_pack(vuq_block_header *pBlock);

// zlib uncompress of lenZip bytes of pZipData into pOriData, room currBlockSize + 4096.
// Returns the unpacked length, whole (never cut to 16 bits, so that an overlong result cannot
// pass for lenOri); on a zlib error prints "%s error: %d\n" on standard error and returns -13.
// lenOri is not changed. Timed in performance slot 8.
int vuq_unpack(vuq_block_header *pBlock);

// The Adler-32 of len bytes (zlib's adler32 from its start value), as the trailer of a zlib
// stream holds it.
uint32_t vuq_block_adler32(const unsigned char *p, size_t len);

// One thread's deflate stream, set up on its first block and reset between blocks: a reset
// stream gives the same bytes as compress2 at the same level, without setting up zlib's
// compressor for every block. Each packing thread owns one; nothing in it is shared.
struct vuq_packer {
    z_stream stream;
    int ready;  // 1 once deflateInit succeeded
    int level;  // the level it was set up for
};

// An unused packer (all zero), to be handed to vuq_packer_pack.
void vuq_packer_init(vuq_packer *packer);
// Releases the packer's zlib state; it may be used again afterwards.
void vuq_packer_end(vuq_packer *packer);
// Packs len bytes of src into dst, which has room bytes, at zlib level `level`, as compress2
// would. Returns zlib's result (Z_OK, or Z_BUF_ERROR when room is too small, or another code)
// and sets *packedLen to the bytes produced. Touches nothing but the packer and dst: safe on
// any thread as long as no two threads share a packer.
int vuq_packer_pack(vuq_packer *packer, unsigned char *dst, unsigned long room,
                    const unsigned char *src, unsigned long len, int level,
                    unsigned long *packedLen);

// One thread's inflate stream, set up on its first block and reset between blocks (as
// vuq_packer for packing): each unpacking thread owns one.
struct vuq_unpacker {
    z_stream stream;
    int ready; // 1 once inflateInit succeeded
};

void vuq_unpacker_init(vuq_unpacker *unpacker);
void vuq_unpacker_end(vuq_unpacker *unpacker);
// Unpacks len bytes of src into dst, which has *room bytes, as zlib's uncompress would: Z_OK
// with the unpacked length in *room, or zlib's error (a stream that ends early or wants a
// dictionary is Z_DATA_ERROR, a full dst Z_BUF_ERROR). Prints nothing and touches nothing but the
// unpacker and dst: safe on any thread as long as no two threads share an unpacker.
int vuq_unpacker_unpack(vuq_unpacker *unpacker, unsigned char *dst, unsigned long *room,
                        const unsigned char *src, unsigned long len);

// The checks and messages that follow a pack of pBlock's bytes made by vuq_packer_pack (zrc its
// result, packedLen its length): on success sets lenZip and returns it; on a zlib error, or a
// packed length beyond the 16 bits of lenZip, prints the same error lines as vuq_pack, sets
// lenZip to 0 and returns -13.
int vuq_block_takePacked(vuq_block_header *pBlock, int zrc, unsigned long packedLen);

// Counters since vuq_block_init: blocks entered into the table, and blocks found stored.
uint32_t vuq_block_getBlockCount(void);
uint32_t vuq_block_getBlocksSaved(void);

// The end (position + packed length) of the furthest block the table holds in data file
// `dataFileNo` as read from the archive, 0 when it holds none there: the bytes of that file up
// to here belong to chapters. Blocks of this run are not counted.
uint64_t vuq_block_storedEnd(uint16_t dataFileNo);
// The same for data files 0 .. count - 1 in one pass over the table: ends[n] for data file n.
void vuq_block_storedEnds(uint64_t *ends, size_t count);

#endif
