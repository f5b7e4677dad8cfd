// extradata.cpp -- extra data headers: attaching, cutting into packed blocks, joining, dumps

#include "engine/extradata.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/records.h"
#include "engine/util.h"

namespace {

// Widens to the type that %lu and %lX expect, whatever type uint32_t is on the platform.
inline unsigned long ul(uint32_t v) { return (unsigned long)v; }

// Releases a chain of blocks made by cutting: their two buffers and the records.
void releaseCutBlocks(vuq_block_header *b)
{
    // The successor is read before the record is released, because pNext is gone afterwards. A
    // null start does nothing. Each block must own both buffers alone.
    while (b != nullptr) {
        vuq_block_header *next = b->pNext;
        vuq_free(b->pOriData);
        vuq_free(b->pZipData);
        vuq_free(b);
        b = next;
    }
}

} // namespace

// Types without a block type of their own share VUQ_BLOCKTYPE_DATA, so the block type alone does
// not mark a block as extra data; the VUQ_BLOCKINFO_EXTRA flag does that.
uint8_t vuq_fe_extraType2BlockType(uint16_t type)
{
    switch (type) {
    case VUQ_EXTRATYPE_OS2EA:
        return VUQ_BLOCKTYPE_OS2EA;
    case VUQ_EXTRATYPE_NTSD:
        return VUQ_BLOCKTYPE_NTSD;
    case VUQ_EXTRATYPE_UNIX:
        return VUQ_BLOCKTYPE_UNIX;
    case VUQ_EXTRATYPE_OS2ACL:
        return VUQ_BLOCKTYPE_OS2ACL;
    default:
        return VUQ_BLOCKTYPE_DATA;
    }
}

// The entry links to the header itself, not to a copy, so the header must live as long as the list
// does. vuq_fe_printAllExtraHeader goes by noOfExtraHeaders and shows the new header only after
// the caller has raised that count.
int vuq_fe_addExtraHeader(vuq_file_entry *pEntry, vuq_extra_header *pHeader)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 4)
        printf("vuq_fe_addExtraHeader - startup\n");
    if (pEntry == nullptr) {
        printf("vuq_fe_addExtraHeader: cannot add extra data header to a NULL file entry\n");
        return VUQ_MSG_NULL;
    }
    if (pHeader == nullptr) {
        printf("vuq_fe_addExtraHeader: cannot add a NULL extra data header to a file entry\n");
        return VUQ_MSG_NULL;
    }
    if (debug > 6)
        printf("vuq_fe_addExtraHeader: trying to add extra header (type %X) - should be %d. header\n",
               (unsigned)pHeader->type, (int)pEntry->noOfExtraHeaders);
    // A header whose pNext is already set brings its followers into the list with it.
    if (pEntry->pExtraHeader == nullptr) {
        pEntry->pExtraHeader = pHeader;
        if (debug > 6)
            printf("vuq_fe_addExtraHeader: extra header added as first header\n");
    } else {
        vuq_extra_header *last = pEntry->pExtraHeader;
        // The walk ends at the tail or at pHeader itself, whichever comes first. In a list A, B,
        // adding B again stops at B, and the test below tells this from a normal tail.
        while (last->pNext != nullptr && last != pHeader)
            last = last->pNext;
        if (last == pHeader) {
            // Attached already: appending it again would close the list into a ring.
            printf("vuq_fe_addExtraHeader: extra header is already attached\n");
            // The list is left as it was.
            return VUQ_MSG_NOTOK;
        }
        last->pNext = pHeader;
        if (debug > 6)
            printf("vuq_fe_addExtraHeader: extra header added as second or later header\n");
    }
    if (debug > 6)
        printf("vuq_fe_addExtraHeader: pFile->pExtraHeader: 0x%lX\n",
               (unsigned long)(uintptr_t)pEntry->pExtraHeader);
    if (debug > 4)
        printf("vuq_fe_addExtraHeader - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// The chain is built in local variables and reaches the header only after every block has been
// packed, so a failure never leaves a half-built chain in it.
int vuq_fe_createBuffer2ExtraHeader(vuq_extra_header *pHeader, const unsigned char *payload,
                                    uint32_t length)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 4)
        printf("vuq_fe_createBuffer2ExtraHeader - startup\n");
    // A null payload is accepted when the length is 0, which describes an empty stream.
    if (pHeader == nullptr || (payload == nullptr && length > 0)) {
        printf("vuq_fe_createBuffer2ExtraHeader: cannot work with a NULL header or payload\n");
        return VUQ_MSG_NULL;
    }
    // Everything but type is reset, and old pointers are dropped without being released, so the
    // header must not own data or blocks at this point. pNext is cleared too: call this before
    // vuq_fe_addExtraHeader, or the rest of the entry's list is cut off.
    pHeader->length = 0;
    pHeader->lenOri = 0;
    pHeader->pData = nullptr;
    pHeader->pNext = nullptr;
    pHeader->crc32 = 0;
    pHeader->lenZip = 0;
    pHeader->noOfBlocks = 0;
    pHeader->pFirstBlock = nullptr;
    if (length == 0) {
        if (debug > 4)
            printf("vuq_fe_createBuffer2ExtraHeader - finished\n");
        return VUQ_MSG_OK;
    }
    // The block count is rounded up: 100000 bytes at a block size of 32768 give 4. The 1ull makes
    // the sum 64 bits wide so that a length near the 32-bit limit cannot wrap, and the zero test
    // comes before the division.
    const uint32_t blockSize = vuq_getBlockSize();
    // The remaining length is counted in 32 bits: a stream longer than 65535 bytes is stored
    // whole, never cut.
    if (blockSize == 0 || (length + blockSize - 1ull) / blockSize > 0xFFFFu) {
        fprintf(stderr, "vuq_fe_createBuffer2ExtraHeader: extra data of %lu bytes needs more than "
                        "65535 blocks\n", ul(length));
        return VUQ_MSG_EXTRADATA;
    }
    // The header's type has to be set before the call, because every block takes its block type
    // from it.
    const uint8_t blockType = vuq_fe_extraType2BlockType(pHeader->type);
    const uint32_t zipRoomBase = currBlockSize + VUQ_BLOCK_BUFFER_EXTRA;

    vuq_block_header *first = nullptr;
    vuq_block_header *prev = nullptr;
    uint32_t done = 0;
    // 16 bits are enough, since more than 65535 blocks were refused above.
    uint16_t count = 0;
    uint32_t lenZip = 0;
    // For 100000 bytes and a block size of 32768, the pieces are three times 32768 and then 1696.
    // done grows by at least one byte per round, so the loop ends.
    while (done < length) {
        uint32_t piece = length - done < blockSize ? length - done : blockSize;
        auto *b = (vuq_block_header *)vuq_callocOrExit(1, sizeof(vuq_block_header),
                                                 "vuq_fe_createBuffer2ExtraHeader: new pBlock",
                                                 "vuq_fe_createBuffer2ExtraHeader: couldn't allocate block header\n");
        // The block owns a copy of its piece, so the caller may release the payload after the
        // call.
        b->pOriData = (unsigned char *)vuq_callocOrExit(
            piece, 1, "vuq_fe_createBuffer2ExtraHeader: data buffer for extra data",
            "vuq_fe_createBuffer2ExtraHeader: couldn't allocate buffer memory\n");
        memcpy(b->pOriData, payload + done, piece);
        // Only 16 bits of the piece length are kept here, so this relies on a library block size
        // of at most 65535.
        b->lenOri = (uint16_t)piece;
        // The block's CRC covers the unpacked bytes of this piece; the header gets a separate one
        // over the whole payload.
        b->crc32 = vuq_crc32(0, b->pOriData, piece);
        b->blockInfo = VUQ_BLOCKINFO_EXTRA;
        b->blockType = blockType;
        // vuq_pack announces currBlockSize + 4096 bytes of room: the buffer offers at least that.
        uint32_t zipRoom = (piece > currBlockSize ? piece + VUQ_BLOCK_BUFFER_EXTRA : zipRoomBase);
        b->pZipData = (unsigned char *)vuq_callocOrExit(
            zipRoom, 1, "vuq_fe_createBuffer2ExtraHeader: buffer for zipped extra data",
            "vuq_fe_createBuffer2ExtraHeader: callocs for buffer (zipped extra data) failed\n");
        // The block is linked in before it is packed, so that releaseCutBlocks also reaches it
        // when packing fails.
        if (first == nullptr)
            first = b;
        else
            prev->pNext = b;
        prev = b;
        // Both buffers, lenOri and blockType have to be in place before this call; lenZip is read
        // from the block only after it succeeds.
        int rc = vuq_block_compressblock(b);
        if (rc != VUQ_MSG_OK) {
            fprintf(stderr, "vuq_fe_createBuffer2ExtraHeader: Error: packing extra data failed\n");
            fflush(stderr);
            // Releases the blocks already packed as well as the failing one. The header still has
            // the zeros set at the start. The caller gets VUQ_MSG_ZLIB whatever rc was.
            releaseCutBlocks(first);
            pHeader->pFirstBlock = nullptr;
            return VUQ_MSG_ZLIB;
        }
        count++;
        lenZip += b->lenZip;
        done += piece;
    }
    // The length is above 0 here, so the loop ran at least once and neither pointer is null. The
    // last block is known only now. A single block gets both flags, and the |= keeps
    // VUQ_BLOCKINFO_EXTRA.
    first->blockInfo |= VUQ_BLOCKINFO_FIRST;
    prev->blockInfo |= VUQ_BLOCKINFO_LAST;
    // A length equal to the fixed size says that no direct data follows, which sends
    // vuq_fe_createExtraHeader2Buffer down the block path.
    pHeader->length = VUQ_EXTRAHEADER_SIZE;
    pHeader->lenOri = length;
    pHeader->crc32 = vuq_crc32(0, payload, length);
    pHeader->noOfBlocks = count;
    pHeader->lenZip = lenZip;
    pHeader->pFirstBlock = first;
    if (debug > 4)
        printf("vuq_fe_createBuffer2ExtraHeader - finished\n");
    return VUQ_MSG_OK;
}

// Direct data is copied and returned early. Otherwise blocks are read, unpacked and appended one
// by one; the first failure leaves the loop through result, and the cleanup at the end serves
// success and failure alike.
int vuq_fe_createExtraHeader2Buffer(vuq_extra_header *pHeader, unsigned char **ppBuffer,
                                    uint32_t *pLength, FILE *mainStream)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 4)
        printf("vuq_fe_createExtraHeader2Buffer - startup\n");
    if (ppBuffer == nullptr || pLength == nullptr)
        return VUQ_MSG_NULL;
    *ppBuffer = nullptr;
    *pLength = 0;
    if (pHeader == nullptr)
        return VUQ_MSG_NULL;
    if (debug > 7)
        vuq_fe_printExtraHeader(pHeader);

    // length counts the fixed header part as well: with 18 fixed bytes, a length of 30 means 12
    // bytes of direct data. A length of 18 or less leads to the blocks.
    if (pHeader->length > VUQ_EXTRAHEADER_SIZE) {
        // Direct data: the caller gets its own copy; the header keeps its buffer.
        uint32_t n = pHeader->length - VUQ_EXTRAHEADER_SIZE;
        // A length that announces direct data without a buffer behind it is an error; the outputs
        // were already set to null and 0.
        if (pHeader->pData == nullptr) {
            fprintf(stderr, "vuq_fe_createExtraHeader2Buffer: Error: extra header (type %X) has no "
                            "direct data\n", (unsigned)pHeader->type);
            return VUQ_MSG_CORRUPT;
        }
        auto *copy = (unsigned char *)vuq_callocOrExit(
            n, 1, "vuq_fe_createExtraHeader2Buffer: buffer for extra data",
            "vuq_fe_createExtraHeader2Buffer: Error: couldn't allocate memory for extra data buffer\n");
        memcpy(copy, pHeader->pData, n);
        if (debug > 4)
            printf("vuq_fe_createExtraHeader2Buffer: found direct data with %lu bytes extra data\n",
                   ul(n));
        *ppBuffer = copy;
        *pLength = n;
        return VUQ_MSG_OK;
    }

    // One packed buffer of this size serves all blocks in turn, so lenZip of each block is checked
    // against it before the read.
    const uint32_t room = currBlockSize + VUQ_BLOCK_BUFFER_EXTRA;
    auto *zip = (unsigned char *)vuq_calloc(room, 1, "vuq_fe_createExtraHeader2Buffer: block for zip");
    if (zip == nullptr)
        vuq_outOfMemoryf("vuq_fe_createExtraHeader2Buffer: couldn't allocate memory (%db) for data buffer\n",
                         (int)room);
    // Even an empty stream hands back a buffer, so that success is never a null pointer.
    auto *out = (unsigned char *)vuq_callocOrExit(
        1, 1, "vuq_fe_createExtraHeader2Buffer: buffer for extra data",
        "vuq_fe_createExtraHeader2Buffer: Error: couldn't allocate memory for extra data buffer\n");
    uint32_t outLen = 0;
    int result = VUQ_MSG_OK;
    vuq_block_header *b = pHeader->pFirstBlock;
    uint32_t seen = 0;
    // The header's count drives the loop, not the end of the chain. A chain that ends early is an
    // error, while blocks linked beyond the count are not looked at.
    for (; seen < pHeader->noOfBlocks; seen++, b = b->pNext) {
        if (b == nullptr) {
            printf("vuq_fe_createExtraHeader2Buffer: internal error - expected %d blocks, found %d\n",
                   (int)pHeader->noOfBlocks, (int)seen);
            result = VUQ_MSG_CORRUPT;
            break;
        }
        if (!(b->blockInfo & VUQ_BLOCKINFO_EXTRA)) {
            printf("vuq_fe_createExtraHeader2Buffer: internal error - expected extra data block, "
                   "found block type %d\n", (int)b->blockInfo);
            result = VUQ_MSG_CORRUPT;
            break;
        }
        // The block type is compared only for this type and the NTSD type below; for other header
        // types any block type is accepted.
        if (pHeader->type == VUQ_EXTRATYPE_OS2EA && b->blockType != VUQ_BLOCKTYPE_OS2EA) {
            printf("vuq_fe_createExtraHeader2Buffer: internal error - block type %d found in OS/2 EA data\n",
                   (int)b->blockType);
            result = VUQ_MSG_CORRUPT;
            break;
        }
        if (pHeader->type == VUQ_EXTRATYPE_NTSD && b->blockType != VUQ_BLOCKTYPE_NTSD) {
            printf("vuq_fe_createExtraHeader2Buffer: internal error - block type %d found in NT SD data\n",
                   (int)b->blockType);
            result = VUQ_MSG_CORRUPT;
            break;
        }
        // Lengths from the archive: never read or unpack past the buffers, never join more
        // than the header announces.
        if (b->lenZip > room || b->lenOri > currBlockSize ||
            (uint64_t)outLen + b->lenOri > pHeader->lenOri) {
            // For example, with 40000 bytes joined, a block of 32768 and a header total of 65536,
            // the sum 72768 is too large and the block is refused. The sum is made in 64 bits so
            // that it cannot wrap.
            fprintf(stderr, "vuq_fe_createExtraHeader2Buffer: Error: extra data block (%lu/%lu) has "
                            "lengths %u/%u that do not fit (damaged block record)\n",
                    ul(b->fileNo), ul(b->blockNo), (unsigned)b->lenOri, (unsigned)b->lenZip);
            result = VUQ_MSG_CORRUPT;
            break;
        }
        // The main stream is positioned only for blocks with data file number 0. For other blocks,
        // or without a main stream, no seek is done here.
        if (mainStream != nullptr && b->dataFileNo == 0)
            fseek(mainStream, (long)b->fileStartData, SEEK_SET);
        if (debug > 6)
            printf("vuq_fe_createExtraHeader2Buffer: reading extra data block (%X bytes) at file "
                   "position %lX\n", (unsigned)b->lenZip, ul(b->fileStartData));
        // The block borrows the buffers of this function for the read and the unpacking. Its own
        // pointers are kept and must be put back on every way out, or it would point at released
        // memory.
        unsigned char *savedZip = b->pZipData;
        unsigned char *savedOri = b->pOriData;
        b->pZipData = zip;
        int rc = vuq_io_readBlockZipDataFromFile(b);
        if (rc != VUQ_MSG_OK) {
            // Only pZipData has been exchanged so far, so only that pointer needs restoring.
            b->pZipData = savedZip;
            fprintf(stderr, "vuq_fe_createExtraHeader2Buffer: Error reading extra data (%lu/%lu) from "
                            "archive file\n", ul(b->fileNo), ul(b->blockNo));
            result = VUQ_MSG_READ;
            break;
        }
        // Each block unpacks into a fresh zeroed buffer of room bytes, which exceeds the limit of
        // currBlockSize checked for lenOri above.
        b->pOriData = (unsigned char *)vuq_calloc(room, 1, "vuq_fe_createExtraBuffer: block for ori");
        if (b->pOriData == nullptr)
            vuq_outOfMemoryf("vuq_fe_createExtraHeader2Buffer: couldn't allocate memory (%db) for data "
                             "output buffer\n", (int)room);
        rc = vuq_block_uncompressblock(b);
        if (rc == VUQ_MSG_OK) {
            // Without this test, an empty first block would ask vuq_realloc for 0 bytes. The
            // single byte allocated at the start is not counted in outLen and gets overwritten by
            // the first real data.
            if (b->lenOri > 0) {
                auto *grown = (unsigned char *)vuq_realloc(
                    out, outLen + b->lenOri, "vuq_fe_createExtraHeader2Buffer: realloc extra data buffer");
                if (grown == nullptr)
                    vuq_outOfMemory("vuq_fe_createExtraHeader2Buffer: Error: couldn't reallocate memory "
                                    "for extra data buffer\n");
                out = grown;
                if (debug > 6)
                    printf("vuq_fe_createExtraHeader2Buffer: copying %u bytes to buffer position %u\n",
                           (unsigned)b->lenOri, (unsigned)outLen);
                // The copy goes to the old end of the data, so outLen may move on only afterwards.
                memcpy(out + outLen, b->pOriData, b->lenOri);
                outLen += b->lenOri;
            }
        } else {
            fprintf(stderr, "vuq_fe_createExtraHeader2Buffer: Error: unpacking extra data block (%lu/%lu) "
                            "from archive\n", ul(b->fileNo), ul(b->blockNo));
            result = VUQ_MSG_CORRUPT;
        }
        // The block keeps no buffer of this join: the shared one is released below.
        vuq_free(b->pOriData);
        b->pOriData = savedOri;
        b->pZipData = savedZip;
        if (result != VUQ_MSG_OK)
            break;
    }
    // The limit in the loop stops only joins that grow too long; this comparison also finds those
    // that end too short, for instance when noOfBlocks is lower than the data needs.
    if (result == VUQ_MSG_OK) {
        uint32_t crc = vuq_crc32(0, out, outLen);
        if (outLen != pHeader->lenOri || crc != pHeader->crc32) {
            fprintf(stderr, "vuq_fe_createExtraHeader2Buffer: Error: joined extra data (type %X) has %lu "
                            "bytes and CRC 0x%08lX, its header says %lu bytes and CRC 0x%08lX\n",
                    (unsigned)pHeader->type, ul(outLen), ul(crc), ul(pHeader->lenOri), ul(pHeader->crc32));
            result = VUQ_MSG_CORRUPT;
        }
    }
    // On failure the partly joined data is released, so the caller receives null and 0 and has
    // nothing to free.
    if (result != VUQ_MSG_OK) {
        vuq_free(out);
        out = nullptr;
        outLen = 0;
    }
    if (debug > 4)
        printf("vuq_fe_createExtraHeader2Buffer: found extra data (type %X) with %lu bytes extra data\n",
               (unsigned)pHeader->type, ul(outLen));
    *ppBuffer = out;
    *pLength = outLen;
    // Released only after the loop, when no block points at it any more.
    vuq_free(zip);
    if (debug > 4)
        printf("vuq_fe_createExtraHeader2Buffer - finished\n");
    fflush(stdout);
    return result;
}

// Prints this one header without following pNext; vuq_fe_printAllExtraHeader does the walking.
void vuq_fe_printExtraHeader(const vuq_extra_header *pHeader)
{
    if (vuq_getDebugLevel() > 4)
        printf("vuq_fe_printExtraHeader - startup\n");
    if (pHeader == nullptr) {
        printf("vuq_fe_printExtraHeader: cannot print a NULL extra data header\n");
        return;
    }
    const char *rule = "-------------------------------------------------------------\n";
    printf("Extra Data Header:\n");
    printf("%s", rule);
    printf("extra header type:        %d\n", (int)pHeader->type);
    printf("extra header length:      %d\n", (int)pHeader->length);
    printf("original data length:     %lu\n", ul(pHeader->lenOri));
    printf("zipped data length:       %lu\n", ul(pHeader->lenZip));
    printf("crc32:                    0x%lX\n", ul(pHeader->crc32));
    printf("number of blocks:         %d\n", (int)pHeader->noOfBlocks);
    printf("pointer to first block:   0x%lX\n", (unsigned long)(uintptr_t)pHeader->pFirstBlock);
    // Computed as a signed number: an empty header with length 0 shows -18, not a huge value.
    printf("length of direct data:    %d\n", (int)pHeader->length - VUQ_EXTRAHEADER_SIZE);
    printf("%s", rule);
    if (vuq_getDebugLevel() > 4)
        printf("vuq_fe_printExtraHeader - finished\n");
    fflush(stdout);
}

void vuq_fe_printAllExtraHeader(const vuq_file_entry *pEntry)
{
    if (vuq_getDebugLevel() > 4)
        printf("vuq_fe_printAllExtraHeader - startup\n");
    if (pEntry == nullptr) {
        printf("vuq_fe_printAllExtraHeader: cannot print extra data header of a NULL file entry\n");
        return;
    }
    const char *rule = "-------------------------------------------------------------\n";
    printf("File '%s' has %d extra header\n", pEntry->filenameUTF8 ? pEntry->filenameUTF8 : "",
           (int)pEntry->noOfExtraHeaders);
    printf("%s", rule);
    const vuq_extra_header *h = pEntry->pExtraHeader;
    // The entry's count decides how many rounds are made. With a count of 3 and a single linked
    // header, that header is printed and then indexes 1 and 2 are reported as NULL, since h stays
    // null once the list has ended.
    for (int i = 0; i < pEntry->noOfExtraHeaders; i++) {
        if (h == nullptr) {
            printf("error - extra header %d is NULL\n", i);
            printf("%s", rule);
            continue;
        }
        vuq_fe_printExtraHeader(h);
        h = h->pNext;
    }
    if (vuq_getDebugLevel() > 4)
        printf("vuq_fe_printAllExtraHeader - finished\n");
    fflush(stdout);
}
