// walk.cpp -- the archive walk shared by the archive and data file targets: read, list, test and look up as the tools do

#include "tests/fuzz/walk.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/chapters.h"
#include "engine/datafiles.h"
#include "engine/extradata.h"
#include "engine/listing.h"
#include "engine/md5.h"
#include "engine/records.h"
#include "engine/sections.h"
#include "engine/types.h"
#include "engine/util.h"
#include "tests/fuzz/harness.h"

unsigned char *vuqfuzz::blockBuffer()
{
    // As the extract tool sizes them: the largest block a 16-bit record can describe.
    size_t room = size_t(currBlockSize) + VUQ_BLOCK_BUFFER_EXTRA;
    if (room < 65536 + VUQ_BLOCK_BUFFER_EXTRA)
        room = 65536 + VUQ_BLOCK_BUFFER_EXTRA;
    return static_cast<unsigned char *>(vuq_calloc(room, 1, "fuzz block buffer"));
}

// The extract tool's walk over one entry's file-data blocks (its test mode): read, unpack,
// check, hash; a block that fails is counted, never trusted.
void vuqfuzz::testFileData(vuq_file_entry *entry, unsigned char *zip, unsigned char *ori, bool dataFiles)
{
    vuq_md5_context md5;
    MD5_Initialize(&md5);
    uint64_t total = 0;
    for (vuq_block_header *b = entry->pBlockList; b != nullptr; b = b->pNext) {
        if (b->blockInfo & VUQ_BLOCKINFO_EXTRA)
            break;
        b->pZipData = zip;
        b->pOriData = ori;
        int rc = VUQ_MSG_READ;
        if (dataFiles || b->dataFileNo == 0)
            rc = vuq_io_readBlockZipDataFromFile(b);
        if (rc == 0)
            rc = vuq_block_uncompressblock(b);
        if (rc != 0)
            std::memset(ori, 0, b->lenOri);
        MD5_Update(&md5, ori, b->lenOri);
        total += b->lenOri;
        b->pZipData = nullptr;
        b->pOriData = nullptr;
    }
    unsigned char digest[16];
    MD5_Final(digest, &md5);
    (void)total;
}

void vuqfuzz::joinExtraData(vuq_file_entry *entry, FILE *archive)
{
    int n = 0;
    for (vuq_extra_header *h = entry->pExtraHeader; h != nullptr && n < entry->noOfExtraHeaders;
         h = h->pNext, n++) {
        unsigned char *buffer = nullptr;
        uint32_t length = 0;
        if (vuq_fe_createExtraHeader2Buffer(h, &buffer, &length, archive) == 0)
            vuq_free(buffer);
    }
}

namespace {

// The archive tool offers each new block to the table; one that looks like a stored block has
// the stored bytes read back and compared.
void offerLookalikes(vuq_chapter *chapter)
{
    static unsigned char zip[65536 + VUQ_BLOCK_BUFFER_EXTRA];
    int offered = 0;
    for (vuq_block_header *b = chapter->pBlockHeaderList; b != nullptr && offered < 8; b = b->pNext) {
        if (b->blockInfo & VUQ_BLOCKINFO_STORED)
            continue;
        vuq_block_header fresh{};
        fresh.crc32 = b->crc32;
        fresh.lenOri = b->lenOri;
        fresh.lenZip = b->lenZip;
        fresh.pZipData = zip;
        if (vuq_block_addBlockToTable(&fresh) == 0)
            vuq_block_removeBlockFromTable(&fresh);
        offered++;
    }
}

void listChapter(const vuq_chapter *chapter)
{
    for (int level = 0; level < 3; level++)
        vuq_chap_printChapterInfo(chapter, level);
    vuq_chap_printChapterInfoRaw(chapter);
    for (const vuq_file_entry *e = chapter->pFileEntryList; e != nullptr; e = e->pNextFile) {
        for (int level = 0; level < 3; level++)
            vuq_fe_printFileEntryInfo(e, level);
        vuq_fe_printFileEntryHashAndName(e);
        vuq_fe_printFileEntryInfoRaw(e);
    }
}

} // namespace

void vuqfuzz::walkArchive(FILE *archive, const char *mainPath, bool dataFiles)
{
    vuq_archive_chunk arc{};
    if (vuq_io_readchunkarchive(archive, &arc) != 0)
        return;
    vuq_setBlockSettings(arc.blockSize, uint16_t(arc.compression & 0xFF));
    vuq_arc_printArchiveInfoRaw(&arc);
    vuq_block_init(currBlockSize, currCompression);
    if (vuqfuzz::dfInit(&arc, archive, mainPath) != 0)
        return;
    // The extract tool refuses other methods and impossible block sizes before any block.
    const bool unpack = (arc.compression >> 8) == 0 && arc.blockSize >= 512;

    const int count = arc.noOfChapters;
    auto *chapters = static_cast<vuq_chapter *>(vuq_calloc(size_t(count) + 1, sizeof(vuq_chapter), "chapters"));
    int read = 0;
    uint64_t position = arc.firstChapter;
    for (int i = 0; i < count; i++) {
        vuq_chapter &c = chapters[i];
        if (position > uint64_t(LONG_MAX) || std::fseek(archive, long(position), SEEK_SET) != 0 ||
            vuq_io_doQuadAlign(archive) != 0)
            break;
        long own = std::ftell(archive);
        if (own < 0 || vuq_io_readchunkchapter(archive, &c) != 0)
            break;
        if (vuq_chap_readAllDataFileHeader(&c, archive) != 0)
            break;
        read++;
        // The list tool walks on whatever the size says; a position past the file ends the walk.
        if (c.chapterSize > uint64_t(LONG_MAX))
            position = UINT64_MAX;
        else
            position = uint64_t(own) + VUQ_CHAPTER_CHUNK_SIZE + c.chapterSize;
    }
    vuq_df_checkAllDataFile();

    unsigned char *zip = vuqfuzz::blockBuffer();
    unsigned char *ori = vuqfuzz::blockBuffer();
    for (int i = 0; i < read; i++) {
        vuq_chapter &c = chapters[i];
        if (vuq_chap_readAllBlockHeader(&c, archive) != 0)
            continue;
        vuq_chap_initFileHash(&c);
        if (vuq_chap_readAllFileEntries(&c, archive) != 0)
            continue;
        if (vuq_chap_rebuildBlockHeaderList(&c) != 0)
            continue;
        listChapter(&c);
        offerLookalikes(&c);
        if (!unpack)
            continue;
        for (vuq_file_entry *e = c.pFileEntryList; e != nullptr; e = e->pNextFile) {
            if (!(e->attributes & VUQ_ATTR_DIRECTORY))
                vuqfuzz::testFileData(e, zip, ori, dataFiles);
            vuqfuzz::joinExtraData(e, archive);
        }
    }
}

