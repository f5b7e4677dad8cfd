// packing.cpp -- vuqarchive: a file's data and its extra data as blocks of the chapter being written
//
// Every block is identified by the CRC-32 of its bytes, packed, looked up in the block table and
// written to the current data file only when the archive does not hold it yet. A block that
// cannot be written ends the run: the block table already counts it as stored, and a medium that
// refuses writes cannot take the inventory either; the archive header is then never rewritten,
// so the archive stays as it was.

#include <cstdio>
#include <cstring>

#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/datafiles.h"
#include "engine/extradata.h"
#include "engine/fileentry.h"
#include "engine/md5.h"
#include "engine/records.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/osdep.h"
#include "tools/archive/archive.h"
#include "tools/archive/pipeline.h"

const char *arc_lastPackError = "";

// Bytes of new blocks after which their writing out to the disk is started.
constexpr uint64_t WRITEBACK_EVERY = 8u << 20;

// Offers a packed block to the block table and writes it when it is new, keeping the chapter's
// and the run's counters. Returns 1 when the block was found stored, 0 when it was written.
static int storeBlock(vuq_chapter *pChapter, vuq_block_header *pBlock,
                      const vuq_file_entry *pEntry)
{
    int found = vuq_block_addBlockToTable(pBlock);
    pChapter->noOfBlockHeader++;
    if (found == 1) {
        ul8BlocksOldCount++;
        ul8BlocksOldLenOri += pBlock->lenOri;
        ul8BlocksOldLenZip += pBlock->lenZip;
        return 1;
    }
    FILE *stream = nullptr;
    int rc = vuq_df_getCheckedWriteHandle(&stream, &g_run.writeDataFileNo, pChapter, pBlock);
    if (rc == 0 && stream == nullptr)
        rc = VUQ_MSG_WRITE;
    long at = -1;
    if (rc == 0) {
        at = vuq_df_getWritePosition(stream);
        // The block's position and its end must fit the 32-bit positions of the archive.
        if (at < 0 || uint64_t(at) + pBlock->lenZip > VUQ_ARC_MAXPOS)
            rc = VUQ_MSG_DFSIZE;
    }
    if (rc == VUQ_MSG_DFSIZE) {
        vuq_block_removeBlockFromTable(pBlock);
        arc_stopAtPositionLimit(g_run.writeDataFileNo > 0 ? "a data file" : "the main file");
    }
    if (rc == 0) {
        pBlock->dataFileNo = uint16_t(g_run.writeDataFileNo);
        rc = vuq_io_writeBlockZipDataToFileAt(pBlock, stream, uint32_t(at));
        if (rc == 0)
            vuq_df_advanceWritePosition(stream, pBlock->lenZip);
    }
    if (rc == 0) {
        // The blocks go to the disk while the run goes on, not all at the sync before the
        // inventory is rewritten.
        static uint64_t sinceWriteback = 0;
        sinceWriteback += pBlock->lenZip;
        if (sinceWriteback >= WRITEBACK_EVERY) {
            sinceWriteback = 0;
            vuq_host_startWriteback(fileno(stream));
        }
    }
    if (rc != 0) {
        vuq_block_removeBlockFromTable(pBlock);
        fprintf(stderr, "Error: couldn't write block %lu of '%s' to data file %d: %s\n",
                (unsigned long)pBlock->blockNo, pEntry->filenameExt, g_run.writeDataFileNo,
                vuq_util_msgcode2print(rc));
        if (rc == VUQ_MSG_WRITE) {
            const int error = vuq_io_lastWriteError();
            fprintf(stderr, "reason: %s\n",
                    error != 0 ? vuq_host_errorText(error) : vuq_util_msgcode2print(VUQ_MSG_WRITE));
        }
        fflush(stderr);
        // Whether the archive could be put back is said by what puts it back.
        arc_failCommit(rc);
    }
    if (g_run.firstWrittenDataFile < 0)
        g_run.firstWrittenDataFile = g_run.writeDataFileNo;
    vuq_df_addFileSize(g_run.writeDataFileNo, pBlock->lenZip);
    pChapter->noOfBlocks++;
    pChapter->realSizeBlockData += pBlock->lenZip;
    ul8BlocksNewCount++;
    ul8BlocksNewLenOri += pBlock->lenOri;
    ul8BlocksNewLenZip += pBlock->lenZip;
    return 0;
}

// A file that fails leaves the chapter: its block records are uncounted, and the blocks it wrote
// as new are taken out of the block table and uncounted as the chapter's new blocks, so that no
// later block of the run refers to bytes that no block record of the archive owns. Their bytes
// stay behind in the data file as unused space.
static void withdrawBlocks(vuq_chapter *pChapter, vuq_file_entry *pEntry)
{
    pChapter->noOfBlockHeader -= pEntry->noOfBlocks;
    for (vuq_block_header *b = pEntry->pBlockList; b != nullptr; b = b->pNext) {
        if ((b->blockInfo & VUQ_BLOCKINFO_STORED) != 0) {
            ul8BlocksOldCount--;
            ul8BlocksOldLenOri -= b->lenOri;
            ul8BlocksOldLenZip -= b->lenZip;
            continue;
        }
        if (vuq_block_removeBlockFromTable(b) == 0) {
            pChapter->noOfBlocks--;
            pChapter->realSizeBlockData -= b->lenZip;
            ul8BlocksNewCount--;
            ul8BlocksNewLenOri -= b->lenOri;
            ul8BlocksNewLenZip -= b->lenZip;
        }
    }
}

// The block records of the files packed stay until the program ends, as many as the blocks of
// the run: they are carved from lasting room, not allocated one by one. A record that was not
// used (its read or packing failed) serves the next block.
static vuq_block_header *s_spareBlock = nullptr;

static vuq_block_header *newBlockRecord()
{
    vuq_block_header *b = s_spareBlock;
    if (b != nullptr) {
        s_spareBlock = nullptr;
        *b = vuq_block_header{};
        return b;
    }
    return static_cast<vuq_block_header *>(
        vuq_calloc_lasting(sizeof(vuq_block_header), "vuq_compressStream: new pBlock"));
}

static void unusedBlockRecord(vuq_block_header *b)
{
    s_spareBlock = b;
}

int vuq_compressFile(vuq_chapter *pChapter, vuq_file_entry *pEntry, FILE * /*archive*/,
                     const char *name, vuq_osdep_eas_ahead **eas)
{
    const int level = vuq_getDebugLevel();
    if (level > 4)
        printf("vuq_compressStream: startup\n");
    fflush(stdout);
    arc_lastPackError = "";
    if (eas != nullptr)
        *eas = nullptr;
    const bool withEAs = eas != nullptr && opt_extraData != 0;

    // The reads, their MD5 and (on the workers) their CRC-32 and packing come from the reader;
    // what is stored, where, and every line printed is decided here, block after block. The
    // file is opened below its word's directory without any link, and only when it is still
    // the file the scan saw.
    arc_fileReader reader;
    if (arc_reader_open(&reader, pEntry, name, &arc_lastPackError) != 0) {
        return VUQ_MSG_OPEN;
    }

    int result = 0;
    if (reader.changed) {
        // Not the size the scan found: nothing read from it could be a state it had.
        arc_lastPackError = VUQ_OSDEP_CHANGED_TEXT;
        result = VUQ_MSG_READ;
    }
    uint64_t position = 0;
    bool first = true;
    bool anyNew = false;
    int zeroReads = 0;
    while (result == 0 && position < pEntry->lenOri) {
        uint64_t left = pEntry->lenOri - position;
        uint32_t want = left < currBlockSize ? uint32_t(left) : currBlockSize;
        vuq_block_header *pBlock = newBlockRecord();
        if (pBlock == nullptr) {
            fprintf(stderr, "vuq_compressStream: couldn't allocate block header\n");
            fflush(stderr);
            arc_exit(VUQ_MSG_NOMEM);
        }
        pBlock->lenOri = uint16_t(want);
        if (level > 6)
            printf("vuq_compressStream: trying to read %d bytes at %.0f from %.0f\n", int(want),
                   double(position), double(pEntry->lenOri));

        arc_slot *slot = arc_reader_next(&reader, want);
        long got = slot->got;
        bool abandon = false;
        if (got != long(want)) {
            vuq_osdep_sleep(25);
            if (got == 0 && zeroReads > 4) {
                arc_lastPackError = "the file ended before its size was reached";
                abandon = true;
            } else if (got == 0) {
                zeroReads++;
                printf("Warning: got 0 bytes reading from file -> waiting for 500 msec\n");
                fflush(stdout);
                vuq_osdep_sleep(500);
                arc_reader_release(&reader, slot);
                unusedBlockRecord(pBlock);
                continue;
            } else if (got < 0) {
                arc_lastPackError = vuq_host_errorText(int(got));
                abandon = true;
            }
            // A short read of some bytes is used as it came; the next block starts behind it.
        } else {
            zeroReads = 0;
        }
        if (abandon) {
            fprintf(stderr, "Warning: couldn't read from file '%s'\n-> aborting its archiving\n",
                    pEntry->filenameExt);
            fflush(stderr);
            arc_reader_release(&reader, slot);
            unusedBlockRecord(pBlock);
            result = VUQ_MSG_READ;
            break;
        }

        pBlock->lenOri = uint16_t(got);
        pBlock->pOriData = slot->ori;
        pBlock->pZipData = slot->zip;
        int packed;
        if (slot->packed) {
            pBlock->crc32 = slot->crc;
            packed = vuq_block_takePacked(pBlock, slot->zrc, slot->packedLen) < 0 ? VUQ_MSG_ZLIB : 0;
        } else {
            pBlock->crc32 = vuq_crc32(0, slot->ori, size_t(got));
            packed = vuq_block_compressblock(pBlock);
        }
        if (packed != 0) {
            // zlib refused the block: it is not stored, and the file fails as a whole.
            arc_lastPackError = vuq_util_msgcode2print(VUQ_MSG_ZLIB);
            arc_reader_release(&reader, slot);
            unusedBlockRecord(pBlock);
            result = VUQ_MSG_ZLIB;
            break;
        }
        pBlock->blockNo = pEntry->noOfBlocks++;
        pBlock->fileNo = pEntry->fileNo;
        if (first) {
            pBlock->blockInfo |= VUQ_BLOCKINFO_FIRST;
            first = false;
        }
        if (position + uint64_t(got) == pEntry->lenOri)
            pBlock->blockInfo |= VUQ_BLOCKINFO_LAST;
        pBlock->blockType = VUQ_BLOCKTYPE_DATA;
        vuq_fe_addBlock(pEntry, pBlock);
        if (level > 5)
            printf("vuq_compressStream: now %lu blocks for file\n", (unsigned long)pEntry->noOfBlocks);

        int found = storeBlock(pChapter, pBlock, pEntry);
        if (found == 0) {
            anyNew = true;
            pEntry->lenZip += pBlock->lenZip;
        }
        if (level > 7)
            vuq_block_print(pBlock);
        if (level > 3)
            printf("vuq_compressStream: block %4lu, %5d -> %5d, ident %d, lenZip now %.0f bytes\n",
                   (unsigned long)pBlock->blockNo, int(pBlock->lenOri), int(pBlock->lenZip), found,
                   double(pEntry->lenZip));
        // The buffers go back to the reader: nothing may reach them through the record.
        pBlock->pOriData = nullptr;
        pBlock->pZipData = nullptr;
        arc_reader_release(&reader, slot);
        if (level > 0)
            fflush(stdout);
        position += uint64_t(got);
    }
    // The extended attributes are read next, through the descriptor the data came through;
    // a file that changed meanwhile (its size or times are not those it was opened with) is
    // not stored: what was read may be a mix of two states, none of which it ever had.
    if (result == 0 && !arc_reader_finish(&reader, withEAs)) {
        arc_lastPackError = VUQ_OSDEP_CHANGED_TEXT;
        result = VUQ_MSG_READ;
    }
    if (result != 0)
        withdrawBlocks(pChapter, pEntry);
    arc_reader_close(&reader, result == 0 && withEAs);
    if (eas != nullptr)
        *eas = reader.eas;

    if (result == 0) {
        if (level > 5)
            printf("vuq_compressStream: file has %lu blocks\n", (unsigned long)pEntry->noOfBlocks);
        MD5_Final(pEntry->md5, &reader.md5);
        if (level > 2) {
            printf("vuq_compressStream: MD5 checksum is ");
            for (int i = 0; i < 16; i++)
                printf("%02X", pEntry->md5[i]);
            printf("\n");
        }
        if (!anyNew) {
            pEntry->flags |= VUQ_FEFLAG_UNCHANGED;
            pChapter->noOfUnchangedFiles++;
            if (level > 5)
                printf("vuq_compressStream: file data same as in previous chapters\n");
        }
    }
    if (level > 4)
        printf("vuq_compressStream: finished\n");
    if (level > 0)
        fflush(stdout);
    return result;
}

// The text of a block's identity in the extra data messages.
#define ARC_BLOCK_ID(b) (unsigned long)(b)->fileNo, (unsigned long)(b)->blockNo, \
                        int(int8_t((b)->blockInfo)), int(int8_t((b)->blockType))

int vuq_addExtraData(vuq_chapter *pChapter, vuq_file_entry *pEntry, FILE * /*archive*/,
                     vuq_block_header *pFirstBlock, uint32_t *pLenExtra,
                     vuq_extra_header *pFirstHeader)
{
    const int level = vuq_getDebugLevel();
    if (level > 4)
        printf("vuq_addExtraData - startup\n");
    if (level > 6) {
        vuq_fe_printAllExtraHeader(pEntry);
        printf("vuq_addExtraData: before adding extra blocks file '%s' has %lu blocks\n",
               pEntry->filenameExt, (unsigned long)pEntry->noOfBlocks);
    }
    fflush(stdout);
    *pLenExtra = 0;
    int result = 0;
    vuq_block_header *current = pFirstBlock;
    vuq_extra_header *header = pFirstHeader;
    while (header != nullptr) {
        vuq_extra_header *nextHeader = header->pNext;
        if (level > 5)
            printf("vuq_addExtraData: proceeding with extra data header type %X\n", header->type);
        if (header->length > VUQ_EXTRAHEADER_SIZE)
            *pLenExtra += header->length - VUQ_EXTRAHEADER_SIZE;
        for (int i = 0; i < header->noOfBlocks; i++) {
            if (current == nullptr) {
                fprintf(stderr, "Internal error: missing block no %d (of %d) from extra data header type %X\n",
                        i, header->noOfBlocks, header->type);
                fflush(stderr);
                break;
            }
            if (level > 5)
                printf("vuq_addExtraData: proceeding with extra data block  (F%lu/B%lu/I%d/T%d)\n",
                       ARC_BLOCK_ID(current));
            if (i == 0 && (current->blockInfo & VUQ_BLOCKINFO_FIRST) == 0) {
                fprintf(stderr, "Internal error: first block (F%lu/B%lu/I%d/T%d) of extra header type %X misses flag FIRST\n",
                        ARC_BLOCK_ID(current), header->type);
                fflush(stderr);
                break;
            }
            if (i == header->noOfBlocks - 1 && (current->blockInfo & VUQ_BLOCKINFO_LAST) == 0) {
                fprintf(stderr, "Internal error: last block (F%lu/B%lu/I%d/T%d) of extra header type %X misses flag LAST\n",
                        ARC_BLOCK_ID(current), header->type);
                fflush(stderr);
                break;
            }
            if (level > 4)
                printf("vuq_addExtraData: trying to use block (F%lu/B%lu/I%d/T%d)\n", ARC_BLOCK_ID(current));
            vuq_block_header *pBlock = current;
            pBlock->blockNo = pEntry->noOfBlocks++;
            pBlock->fileNo = pEntry->fileNo;
            *pLenExtra += pBlock->lenOri;
            current = pBlock->pNext;
            pBlock->pNext = nullptr;
            vuq_fe_addBlock(pEntry, pBlock);
            if (level > 5)
                printf("vuq_addExtraData: now %lu blocks for file\n", (unsigned long)pEntry->noOfBlocks);
            storeBlock(pChapter, pBlock, pEntry);
            if (level > 7)
                vuq_block_print(pBlock);
            vuq_free(pBlock->pOriData);
            vuq_free(pBlock->pZipData);
            pBlock->pOriData = nullptr;
            pBlock->pZipData = nullptr;
            fflush(stdout);
        }
        header->pNext = nullptr;
        result = vuq_fe_addExtraHeader(pEntry, header);
        if (result != 0) {
            fprintf(stderr, "vuq_addExtraData: adding extra header to file '%s' failed\n",
                    pEntry->filenameUTF8);
            fflush(stderr);
        }
        pEntry->noOfExtraHeaders++;
        pEntry->lenExtra += header->length;
        if (level > 6)
            printf("vuq_addExtraData: after extra header now %lu bytes extra data\n",
                   (unsigned long)*pLenExtra);
        fflush(stdout);
        header = nextHeader;
    }
    if (current != nullptr) {
        fprintf(stderr, "Internal error: found unexpected additional extra data block (F%lu/B%lu/I%d/T%d)\n",
                ARC_BLOCK_ID(current));
        fflush(stderr);
    }
    if (level > 6)
        printf("vuq_addExtraData: after adding extra blocks file '%s' has %lu blocks\n",
               pEntry->filenameExt, (unsigned long)pEntry->noOfBlocks);
    if (level > 4)
        printf("vuq_addExtraData: finished\n");
    fflush(stdout);
    return result;
}

int vuq_expandExtraStream()
{
    return 0;
}
