// sections.cpp -- a chapter's inventory sections: readers, writers and the per-file block rebuild

#include "engine/sections.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/chapters.h"
#include "engine/datafiles.h"
#include "engine/dfheader.h"
#include "engine/extradata.h"
#include "engine/ferecord.h"
#include "engine/fileentry.h"
#include "engine/filelist.h"
#include "engine/records.h"
#include "engine/util.h"

namespace {

// Moves a chapter's block records, file entries and data file headers between the archive stream
// and linked lists in memory. A reader seeks to the position recorded in the chapter, accepts the
// chunk header, tests the count with countFits and then takes the records one after another. The
// writers walk the same lists in order and compare the number written with the chapter's count at
// the end. Block records and file entries are read independently of each other, so
// vuq_chap_rebuildBlockHeaderList has to run after both to join them by file number.
inline unsigned long ul(uint32_t v) { return (unsigned long)v; }

// Bytes between pos and the end of the stream (0 when pos lies behind it, -1 when the stream
// cannot tell); the stream's position is left where it was.
long long bytesBehind(FILE *stream, uint64_t pos)
{
    // The position is saved first because the only way used here to learn the length is to move to
    // the end. Callers go on reading after the check, so it is put back before the result of the
    // second ftell is looked at.
    long here = ftell(stream);
    if (here < 0 || fseek(stream, 0, SEEK_END) != 0)
        return -1;
    long end = ftell(stream);
    fseek(stream, here, SEEK_SET);
    if (end < 0)
        return -1;
    // The comparison comes before the subtraction because both operands are unsigned: with end 100
    // and pos 116 the difference would wrap to a huge number instead of giving 0.
    return (uint64_t)end > pos ? (long long)((uint64_t)end - pos) : 0;
}

// A count from the archive must fit both the section's recorded size and the file: otherwise
// it is a damaged archive, never an allocation of a wrapped or huge size.
bool countFits(FILE *stream, const vuq_data_chunk &chunk, uint64_t count, uint64_t recordSize)
{
    // Both factors are 64 bits wide and the callers pass 32-bit counts, so the product of a count
    // and a small record size cannot wrap. For 10 records of 26 bytes need is 260, and a section
    // recorded with 259 bytes is refused.
    const uint64_t need = count * recordSize;
    if (need > chunk.size)
        return false;
    // The recorded size comes from the archive as well and proves nothing about the file, so the
    // bytes really present behind the chunk header are tested too. A stream that cannot tell its
    // length gives -1 and counts as not fitting.
    long long left = bytesBehind(stream, (uint64_t)chunk.ownFilePosition + VUQ_DATA_CHUNK_SIZE);
    return left >= 0 && need <= (uint64_t)left;
}

// Does not return, so the checks that call it need no return of their own and the code below them
// may rely on the condition having held. The message code becomes the exit status.
void endProcess(int code)
{
    fflush(stdout);
    fflush(stderr);
    exit(code);
}

} // namespace

// ---- block records ----

namespace {

// Shared by both block readers and never reset. It grows by the chunk header once the magic is
// accepted, then by one record size per record obtained, including a record that is afterwards
// refused for its lengths. A reading that fails midway therefore still leaves its part in the sum.
uint64_t blockSectionBytes = 0;

// Records taken in one read: the section is read sequentially in pieces of this many.
constexpr uint32_t RECORDS_PER_READ = 2520; // 65520 bytes

// Reads the chapter's block record section (chunk header, then noOfBlockHeader records in
// stored order) and hands each record to take(index, record), which may keep it. `into` gives
// the record to fill for an index. Returns 0 or the code of the failure, after its line.
template <typename Into, typename Take>
int readBlockRecords(vuq_chapter *pChapter, FILE *stream, Into &into, Take take)
{
    // The two parameters separate storage from use: into.ready is asked once for room, into.at
    // names the record to fill, and take sees it after it has been checked and completed. at may
    // return the same address every time, so nothing in this function looks back at an earlier
    // record.
    const int debug = vuq_getDebugLevel();
    fseek(stream, (long)pChapter->fileStartBlockHeader, SEEK_SET);
    if (debug > 6)
        printf("Info: reading block chunk at archive file position 0x%ld\n", (long)pChapter->fileStartBlockHeader);
    vuq_data_chunk chunk = {};
    int rc = vuq_io_readchunkblock(stream, &chunk);
    // Two different failures meet here. When the read itself succeeded but the magic is another
    // one, rc is still VUQ_MSG_OK, so the return below has to substitute VUQ_MSG_MAGIC or the
    // caller would see success.
    if (rc != VUQ_MSG_OK || chunk.magic != VUQ_MAGIC_BLOCKHEADER) {
        printf("vuq_chap_readAllBlockHeader: error reading block header chunk\n");
        fflush(stdout);
        return rc != VUQ_MSG_OK ? rc : VUQ_MSG_MAGIC;
    }
    blockSectionBytes += VUQ_DATA_CHUNK_SIZE;
    const uint32_t count = pChapter->noOfBlockHeader;
    if (!countFits(stream, chunk, count, VUQ_BLOCK_RECORD_SIZE)) {
        fprintf(stderr,
                "vuq_chap_readAllBlockHeader: Error: chapter %u claims %lu block headers, more than "
                "its block header section holds (%lu bytes): damaged archive\n",
                (unsigned)pChapter->chapterNo, ul(count), ul(chunk.size));
        fflush(stderr);
        return VUQ_MSG_CORRUPT;
    }
    // Asked only after countFits has accepted the count, so an allocation made in ready is bounded
    // by what the file really holds.
    if (!into.ready(count)) {
        printf("Error: couldn't allocate memory for block header list\n");
        fflush(stdout);
        return VUQ_MSG_NOMEM;
    }
    // Serves twice: as the place to start reading, and as the base from which each record's own
    // file position is computed for the decoder.
    const uint32_t first = pChapter->fileStartBlockHeader + VUQ_DATA_CHUNK_SIZE;
    fseek(stream, (long)first, SEEK_SET);
    if (debug > 2) {
        vuq_printTimeMillis();
        printf("vuq_chap_readAllBlockHeader: trying to read %lu block header\n", ul(count));
    }
    // Static to keep some 64 KB off the stack. Each instantiation of the template has one such
    // buffer, and each refill overwrites it, so calls of the same reader must not overlap.
    static unsigned char piece[RECORDS_PER_READ * VUQ_BLOCK_RECORD_SIZE];
    uint32_t inPiece = 0, used = 0;
    // Record by record where the record reader's own trace shows, else in pieces.
    const bool recordByRecord = vuq_serialAtThisDebugLevel(5);
    for (uint32_t i = 0; i < count; i++) {
        if (debug > 6)
            printf("vuq_chap_readAllBlockHeader: trying to read block header no %lu of 0..%lu\n", ul(i),
                   ul(count - 1));
        vuq_block_header *b = into.at(i);
        if (recordByRecord) {
            rc = vuq_io_readBlockHeader(stream, b);
        } else {
            // The piece is used up, or nothing has been read yet (both are 0 at the start). With
            // 6000 records the refills happen at i = 0, 2520 and 5040 and ask for 2520, 2520 and
            // 960 records, so the read never runs past the section's last record.
            if (used == inPiece) {
                const uint32_t want = count - i < RECORDS_PER_READ ? count - i : RECORDS_PER_READ;
                // With the record size as element size, fread counts whole records only; a record
                // cut off by the end of the file is not included in got.
                const size_t got = fread(piece, VUQ_BLOCK_RECORD_SIZE, want, stream);
                // A short read is not an error yet: the records that did arrive are still handed
                // out, and the failure is reported at the first index that has none. The stream's
                // end and error marks are cleared so that they do not stay behind for later users.
                if (got < want)
                    clearerr(stream);
                inPiece = uint32_t(got);
                used = 0;
            }
            // A refill that brought nothing leaves used and inPiece both at 0, which is the one
            // way to reach VUQ_MSG_READ here.
            rc = used < inPiece ? VUQ_MSG_OK : VUQ_MSG_READ;
            if (rc == VUQ_MSG_OK)
                vuq_io_decodeBlockHeader(piece + size_t(used) * VUQ_BLOCK_RECORD_SIZE,
                                         first + i * VUQ_BLOCK_RECORD_SIZE, b);
            used++;
        }
        if (rc != VUQ_MSG_OK) {
            printf("vuq_chap_readAllBlockHeader: error reading block header no %lu\n", ul(i));
            fflush(stdout);
            return rc;
        }
        blockSectionBytes += VUQ_BLOCK_RECORD_SIZE;
        // Every later use sizes its buffers by the block size: a record beyond it is damaged.
        if (b->lenOri > currBlockSize || b->lenZip > currBlockSize + VUQ_BLOCK_BUFFER_EXTRA) {
            fprintf(stderr,
                    "vuq_chap_readAllBlockHeader: Error: block header no %lu (F%lu/B%lu) of chapter %u "
                    "has lengths %u/%u beyond the block size %lu: damaged archive\n",
                    ul(i), ul(b->fileNo), ul(b->blockNo), (unsigned)pChapter->chapterNo,
                    (unsigned)b->lenOri, (unsigned)b->lenZip, ul(currBlockSize));
            fflush(stderr);
            return VUQ_MSG_CORRUPT;
        }
        // These fields describe the record in memory, not in the archive. They are set for every
        // record because the offering reader fills the same one again and again, and a value left
        // from the record before must not reach take.
        b->chapterNo = pChapter->chapterNo;
        b->pOriData = nullptr;
        b->pZipData = nullptr;
        b->pNext = nullptr;
        b->sameCRC = nullptr;
        // Reached only by records that were read completely and passed the length check.
        take(i, b);
    }
    return VUQ_MSG_OK;
}

// Offers a record to the block table unless it names a block stored by another record.
void offerRecord(uint32_t i, vuq_block_header *b)
{
    // A record with this flag refers to data that another record already stands for, so offering
    // it would enter the same block a second time.
    if (!(b->blockInfo & VUQ_BLOCKINFO_STORED)) {
        if (vuq_getDebugLevel() > 5)
            printf("vuq_chap_readAllBlockHeader: trying to add block header no %lu to block table\n", ul(i));
        vuq_block_addBlockToTable(b);
    }
}

} // namespace

uint64_t vuq_chap_getBlockSectionBytes(void) { return blockSectionBytes; }

// Works in two passes: readBlockRecords fills the array, then the loop links and offers the
// records. On any failure pBlockHeaderList is left untouched, and the same holds for a count of 0,
// where the loop makes no turn.
int vuq_chap_readAllBlockHeader(vuq_chapter *pChapter, FILE *stream)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 4)
        printf("vuq_chap_readAllBlockHeader - startup\n");
    if (pChapter == nullptr || stream == nullptr) {
        printf("vuq_chap_readAllBlockHeader: cannot work with a NULL chapter\n");
        return VUQ_MSG_NULL;
    }
    if (debug > 7)
        vuq_chap_print(pChapter);
    // One array for the chapter's records, one more than the count; kept with the chapter.
    struct {
        vuq_block_header *blocks = nullptr;
        bool ready(uint32_t count)
        {
            // The extra record means that even a count of 0 asks for a non-empty array, so a null
            // result can be read as lack of memory and nothing else.
            blocks = (vuq_block_header *)vuq_calloc((size_t)count + 1, sizeof(vuq_block_header),
                                                    "vuq_chap_readAllBlockHeader");
            return blocks != nullptr;
        }
        vuq_block_header *at(uint32_t i) { return &blocks[i]; }
    } array;
    // The records are all read before any is offered: a damaged record later in the section
    // leaves the table as it was.
    int rc = readBlockRecords(pChapter, stream, array, [](uint32_t, vuq_block_header *) {});
    if (rc != VUQ_MSG_OK)
        return rc;
    const uint32_t count = pChapter->noOfBlockHeader;
    vuq_block_header *blocks = array.blocks;
    if (debug > 2) {
        vuq_printTimeMillis();
        printf("vuq_chap_readAllBlockHeader: now processing %lu block header\n", ul(count));
    }
    uint32_t prevFile = 0;
    for (uint32_t i = 0; i < count; i++) {
        vuq_block_header *b = &blocks[i];
        if (debug > 4 && b->fileNo != prevFile)
            printf("vuq_chap_readAllBlockHeader: read first block for file number %lu\n", ul(b->fileNo));
        prevFile = b->fileNo;
        // b->pNext is still null at this moment; the next turn sets it. The last record keeps its
        // null, which ends the chain.
        offerRecord(i, b);
        if (i == 0) {
            // The list head is also the start of the single allocation holding all the records, so
            // a record can be unlinked but not freed by itself.
            pChapter->pBlockHeaderList = b;
            if (debug > 4)
                printf("vuq_chap_readAllBlockHeader: setting first block header to chapter (0x%lX)\n",
                       (unsigned long)(uintptr_t)b);
        } else {
            blocks[i - 1].pNext = b;
            if (debug > 5)
                printf("vuq_chap_readAllBlockHeader: appending block header (%lu/%lu) to (%lu/%lu)\n",
                       ul(b->fileNo), ul(b->blockNo), ul(blocks[i - 1].fileNo), ul(blocks[i - 1].blockNo));
        }
        if (debug > 7)
            vuq_block_print(b);
    }
    if (debug > 4)
        printf("vuq_chap_readAllBlockHeader - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// Offers while reading, where vuq_chap_readAllBlockHeader waits for the whole section. That saves
// the array but means that an error return does not imply an unchanged block table.
int vuq_chap_offerAllBlockHeader(vuq_chapter *pChapter, FILE *stream)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 4)
        printf("vuq_chap_offerAllBlockHeader - startup\n");
    if (pChapter == nullptr || stream == nullptr) {
        printf("vuq_chap_offerAllBlockHeader: cannot work with a NULL chapter\n");
        return VUQ_MSG_NULL;
    }
    if (debug > 7)
        vuq_chap_print(pChapter);
    // One record in memory at a time: the table keeps what it needs of it.
    struct {
        // Lives on this function's stack and is overwritten by the following record, so its
        // address must not be kept beyond the call of take.
        vuq_block_header record{};
        // Nothing has to be allocated, whatever the count, so the out-of-memory return of
        // readBlockRecords cannot occur for this reader.
        bool ready(uint32_t) { return true; }
        vuq_block_header *at(uint32_t) { return &record; }
    } one;
    int rc = readBlockRecords(pChapter, stream, one, [debug](uint32_t i, vuq_block_header *b) {
        offerRecord(i, b);
        if (debug > 7)
            vuq_block_print(b);
    });
    if (rc != VUQ_MSG_OK)
        return rc;
    if (debug > 4)
        printf("vuq_chap_offerAllBlockHeader - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// Walks the file entries rather than pBlockHeaderList: once the per-file lists have been built,
// they are what leads to each block record.
int vuq_chap_writeAllBlockHeader(vuq_chapter *pChapter, FILE *stream)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 4)
        printf("vuq_chap_writeAllBlockHeader - startup\n");
    if (pChapter == nullptr || stream == nullptr) {
        printf("vuq_chap_writeAllBlockHeader: cannot save file entries of a NULL chapter\n");
        return VUQ_MSG_NULL;
    }
    uint32_t total = 0;
    if (pChapter->pFileEntryList == nullptr) {
        if (debug > 1)
            printf("warning: no block lists to save\n");
        // Without entries only a chapter that also promises no blocks is complete. Otherwise
        // control falls through with total still 0; a promised count of 5 then fails the
        // comparison 0 != 5 below.
        if (pChapter->noOfBlockHeader == 0) {
            fflush(stdout);
            return VUQ_MSG_OK;
        }
    } else {
        // The order decides whether the section can be used again: vuq_chap_rebuildBlockHeaderList
        // goes through the entries once, forwards, and needs the records in the same file order.
        for (vuq_file_entry *e = pChapter->pFileEntryList; e != nullptr; e = e->pNextFile) {
            if (debug > 4)
                printf("vuq_chap_writeAllBlockHeader: writing block header list of file %s\n",
                       e->filenameExt ? e->filenameExt : "");
            if (debug > 7)
                vuq_fe_print(e);
            // One total is passed through all entries, so the callee has to add to it rather than
            // set it for the comparison at the end to hold.
            int rc = vuq_fe_writeAllBlockHeader(e, stream, &total);
            if (rc != VUQ_MSG_OK) {
                printf("vuq_chap_writeAllBlockHeader: Error saving file entry\n");
                fflush(stdout);
                return rc;
            }
        }
        if (debug > 2)
            printf("vuq_chap_writeAllBlockHeader: %lu block headers (of %lu file entries) saved\n", ul(total),
                   ul(pChapter->noOfFiles));
    }
    if (total != pChapter->noOfBlockHeader) {
        // The section's chunk header and the chapter promise noOfBlockHeader records.
        printf("vuq_chap_writeAllBlockHeader: Error: block header count is differing: %lu != %lu\n", ul(total),
               ul(pChapter->noOfBlockHeader));
        fflush(stdout);
        return VUQ_MSG_INTERNAL;
    }
    if (debug > 4)
        printf("vuq_chap_writeAllBlockHeader - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// ---- file entries ----

int vuq_chap_readAllFileEntries(vuq_chapter *pChapter, FILE *stream)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 4) {
        vuq_printTimeMillis();
        printf("vuq_chap_readAllFileEntries - startup\n");
    }
    // The only failure that comes back to the caller. From here on errors end the process, so a
    // caller never has to deal with a half-read entry list.
    if (pChapter == nullptr || stream == nullptr) {
        printf("vuq_chap_readAllFileEntries: cannot read file entries of a NULL chapter\n");
        return VUQ_MSG_NULL;
    }
    // The entries are linked through a file list of their own, whose hash never holds a name:
    // each one is appended. Where the calls are timed and traced (debug levels above 0) the
    // list's own operation does it; else they are linked here, without a lookup each.
    vuq_file_list list = {};
    const bool listed = debug > 0;
    if (listed)
        vuq_list_initFileList(&list);
    if (debug > 4)
        printf("vuq_chap_readAllFileEntries: trying to read the file entry chunk at file position 0x%lX\n",
               ul(pChapter->fileStartFileEntries));
    fseek(stream, (long)pChapter->fileStartFileEntries, SEEK_SET);
    vuq_io_doQuadAlign(stream);
    vuq_data_chunk chunk = {};
    int rc = vuq_io_readchunkblock(stream, &chunk);
    // A chunk header that could not be read and one with a wrong magic are treated alike and both
    // end with VUQ_MSG_MAGIC, whereas the block and data file readers pass on the read's own code.
    if (rc != VUQ_MSG_OK || chunk.magic != VUQ_MAGIC_FILEENTRY) {
        fprintf(stderr, "bad archive - expected magic %X but got %lX\n", (unsigned)VUQ_MAGIC_FILEENTRY,
                (unsigned long)chunk.magic);
        endProcess(VUQ_MSG_MAGIC);
    }
    const uint32_t count = pChapter->noOfFiles;
    // Entries vary in length with their names, so the fixed part gives only a lower bound. A count
    // that passes can still run into the end of the data, which then shows up as a failure of
    // vuq_io_readFileEntry.
    if (!countFits(stream, chunk, count, VUQ_FERECORD_FIXED_SIZE)) {
        fprintf(stderr,
                "vuq_chap_readAllFileEntries: Error: chapter %u claims %lu file entries, more than its "
                "file entry section holds (%lu bytes): damaged archive\n",
                (unsigned)pChapter->chapterNo, ul(count), ul(chunk.size));
        endProcess(VUQ_MSG_CORRUPT);
    }
    // The count is bounded by the section's size: the hash is made large enough at once (each
    // insert below asks for room for noOfFiles + 1 names).
    if (pChapter->pFileHash != nullptr)
        vuq_list_hashGrow(&pChapter->pFileHash, &pChapter->fileHashSize, uint64_t(count) + 1);
    for (uint32_t i = 0; i < count; i++) {
        if (debug > 6)
            printf("vuq_chap_readAllFileEntries: trying to read file entry no %lu at file position 0x%lX\n",
                   ul(i), (unsigned long)ftell(stream));
        auto *e = (vuq_file_entry *)vuq_fe_lastingRecord(sizeof(vuq_file_entry), "vuq_chap_readAllFileEntries: file entry");
        if (e == nullptr)
            vuq_outOfMemory("vuq_chap_readAllFileEntries: Error: couldn't allocate memory for file entry");
        // The stream is not repositioned between entries: each one starts where the one before
        // ended. After a failed entry the start of the next is unknown, so there is no skipping
        // over it.
        rc = vuq_io_readFileEntry(stream, e);
        if (rc != VUQ_MSG_OK) {
            fprintf(stderr, "vuq_chap_readAllFileEntries: Error trying to read file entry no %ld\n", (long)i);
            endProcess(rc);
        }
        // The name's CRC-32 serves the prefetch of its chain and both inserts below.
        const uint32_t crc = vuq_crc32(0, e->filenameUTF8, e->lenUTF8);
        // Started before the name conversion below, so that the memory access can proceed while
        // that work is done. The hash pointer and size are taken from the chapter each time
        // because growing the hash changes them.
        vuq_list_hashPrefetch(pChapter->pFileHash, pChapter->fileHashSize, crc);
        if (debug > 7) {
            printf("vuq_chap_readAllFileEntries: nach vuq_io_readFileEntry()\n");
            vuq_fe_print(e);
            vuq_fe_printAllExtraHeader(e);
        }
        if (e->flags & VUQ_FEFLAG_RAWNAME) {
            // The OS name is the stored name, byte for byte: one text serves both.
            e->filenameExt = e->filenameUTF8;
            // The two name fields now share one text, so a change through one shows in the other
            // and it must not be freed twice. strlen relies on the stored name being terminated.
            e->lenExt = (uint16_t)strlen(e->filenameExt);
        } else {
            vuq_fe_makeFilenameCP(e);
        }
        if (listed) {
            vuq_list_addToFileListCRC(&list, e, crc);
        } else {
            // Appending at the tail keeps the stored order; a null pLastFile means that the list
            // is still empty. Only the predecessor's link is written, so the end of the chain
            // depends on the new entry's own pNextFile being null.
            if (list.pLastFile != nullptr)
                list.pLastFile->pNextFile = e;
            else
                list.pFirstFile = e;
            list.pLastFile = e;
            list.fileCount++;
        }
        if (pChapter->pFileHash != nullptr) {
            if (debug > 7)
                printf("vuq_chap_readAllFileEntries: adding '%s' to hashtable\n", e->filenameUTF8);
            // Uses the chapter's hash, not that of the local list, and this is where a name
            // occurring twice is noticed. A chapter without a hash takes its entries without that
            // test.
            rc = vuq_chap_addFileToHashCRC(pChapter, e, crc);
            if (rc != VUQ_MSG_OK) {
                fprintf(stderr, "error: %s", vuq_util_msgcode2print(rc));
                endProcess(rc);
            }
        }
        if (debug > 6)
            vuq_fe_print(e);
    }
    if (debug > 2)
        printf("vuq_chap_readAllFileEntries: found %lu file(s) within the chapter no %d\n", ul(count),
               (int)pChapter->chapterNo);
    // The chapter gets the list only now that every entry is in it. A count of 0 stores null, and
    // a list that the chapter had before is replaced, not extended.
    pChapter->pFileEntryList = list.pFirstFile;
    // Only the helper's hash is given up; the entries themselves live on in the chapter's list.
    // When the list was linked by hand the pointer is still null from its initialisation.
    vuq_free(list.pFileHash);
    if (debug > 4)
        printf("vuq_chap_readAllFileEntries - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

int vuq_chap_writeAllFileEntries(vuq_chapter *pChapter, FILE *stream)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 4)
        printf("vuq_chap_writeAllFileEntries - startup\n");
    if (pChapter == nullptr || stream == nullptr) {
        printf("vuq_chap_writeAllFileEntries: cannot save file entries of a NULL chapter\n");
        return VUQ_MSG_NULL;
    }
    uint32_t written = 0;
    // As with the block records, an empty list is complete only if the chapter promises no
    // entries. With a promised count above 0 the function goes on to the comparison and fails
    // there.
    if (pChapter->pFileEntryList == nullptr) {
        printf("warning: no file entry to save\n");
        if (pChapter->noOfFiles == 0) {
            fflush(stdout);
            return VUQ_MSG_OK;
        }
    } else {
        for (vuq_file_entry *e = pChapter->pFileEntryList; e != nullptr; e = e->pNextFile) {
            if (debug > 4)
                printf("vuq_chap_writeAllFileEntries: writing file entry for file '%s'\n",
                       e->filenameExt ? e->filenameExt : "");
            if (debug > 7)
                vuq_fe_print(e);
            // An error stops the writing at once, and the entries already written stay in the
            // stream, so the section is unusable after any result other than VUQ_MSG_OK.
            int rc = vuq_io_writeFileEntry(stream, e);
            if (rc != VUQ_MSG_OK) {
                printf("vuq_chap_writeAllFileEntries: Error saving file entry\n");
                fflush(stdout);
                return rc;
            }
            written++;
            if (debug > 7)
                vuq_fe_printAllExtraHeader(e);
        }
        if (debug > 2)
            printf("vuq_chap_writeAllFileEntries: %lu file entries saved\n", ul(pChapter->noOfFiles));
    }
    // The reader takes exactly noOfFiles records, so a list that is longer or shorter than this
    // number would yield an archive whose entries cannot be read back as they were.
    if (written != pChapter->noOfFiles) {
        printf("vuq_chap_writeAllFileEntries: Error: file entry count is differing: %lu != %lu\n", ul(written),
               ul(pChapter->noOfFiles));
        fflush(stdout);
        return VUQ_MSG_INTERNAL;
    }
    if (debug > 4)
        printf("vuq_chap_writeAllFileEntries - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// ---- per-file block lists ----

int vuq_chap_rebuildBlockHeaderList(vuq_chapter *pChapter)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 4) {
        vuq_printTimeMillis();
        printf("vuq_chap_rebuildBlockHeaderList - startup\n");
    }
    if (pChapter == nullptr)
        return VUQ_MSG_NULL;
    // Both lists are walked in step and entry moves forwards only, so entries and blocks must each
    // come in rising file number order. With entries 1, 2, 3 and blocks of files 1, 1, 3, the
    // first two go to entry 1, entry 2 is passed without blocks, and the last goes to entry 3.
    vuq_file_entry *entry = pChapter->pFileEntryList;
    if (entry == nullptr) {
        printf("vuq_chap_rebuildBlockHeaderList: Error: couldn't add block header because of no file entries\n");
        fflush(stdout);
        // A chapter with neither entries nor blocks carries on to a normal return: the loop below
        // makes no turn, so the null entry is not dereferenced.
        if (pChapter->pBlockHeaderList != nullptr)
            return VUQ_MSG_NOTOK;
    }
    if (debug > 4) {
        unsigned long chain = 0;
        for (const vuq_block_header *b = pChapter->pBlockHeaderList; b != nullptr; b = b->pNext)
            chain++;
        printf("vuq_chap_rebuildBlockHeaderList: chapter says it has %lu blocks\n", ul(pChapter->noOfBlockHeader));
        printf("vuq_chap_rebuildBlockHeaderList: counting from block list: ");
        printf("found %lu blocks\n", chain);
        printf("vuq_chap_rebuildBlockHeaderList: starting with first block header of chapter (0x%lX)\n",
               (unsigned long)(uintptr_t)pChapter->pBlockHeaderList);
    }
    // The extra header of the current entry whose stream was opened last. It belongs to one entry
    // and is reset whenever the walk moves to the next.
    vuq_extra_header *extra = nullptr;
    bool extraStarted = false; // the entry's headers have been entered (and may all be passed)
    unsigned long attached = 0;
    vuq_block_header *next = nullptr;
    for (vuq_block_header *b = pChapter->pBlockHeaderList; b != nullptr; b = next) {
        // Fetched before the block is handed over: its pNext is cleared below and from then on
        // belongs to the entry's own chain, so the rest of the chapter's blocks would be lost.
        next = b->pNext;
        if (debug > 4) {
            printf("vuq_chap_rebuildBlockHeaderList: trying to use block header (%lu/%lu, info %d, type %d)\n",
                   ul(b->fileNo), ul(b->blockNo), (int)b->blockInfo, (int)b->blockType);
            printf("                                 for current file no %lu\n\n", ul(entry->fileNo));
        }
        if (debug > 7)
            vuq_block_print(b);
        // A loop rather than a single step, since several entries in a row may own no blocks, for
        // example empty files.
        while (b->fileNo > entry->fileNo) {
            if (debug > 4)
                printf("vuq_chap_rebuildBlockHeaderList: current block file no (%lu) higher than current file "
                       "no %lu\n", ul(b->fileNo), ul(entry->fileNo));
            extra = nullptr;
            extraStarted = false;
            // The block names a file beyond the last entry. Blocks handed over before this point
            // stay with their entries, so a failure does not restore the chapter's original chain.
            if (entry->pNextFile == nullptr) {
                printf("vuq_chap_rebuildBlockHeaderList: Error: no more file entries after %lu of %lu blocks\n",
                       attached, ul(pChapter->noOfBlockHeader));
                printf("vuq_chap_rebuildBlockHeaderList: current block file no (%lu), current file no %lu\n",
                       ul(b->fileNo), ul(entry->fileNo));
                fflush(stdout);
                return VUQ_MSG_NOTOK;
            }
            entry = entry->pNextFile;
            if (debug > 4)
                printf("vuq_chap_rebuildBlockHeaderList: switched to next file no %lu\n", ul(entry->fileNo));
        }
        // Cuts the block out of the chapter-wide chain before the entry links it. As that chain is
        // taken apart on the way, the function is to be run once for each reading of the block
        // records.
        b->pNext = nullptr;
        vuq_fe_addBlock(entry, b);
        attached++;
        if ((b->blockInfo & VUQ_BLOCKINFO_FIRST) && (b->blockInfo & VUQ_BLOCKINFO_EXTRA)) {
            // The first block of an extra data stream: it opens the next header that owns blocks.
            if (extra == nullptr && !extraStarted)
                extra = entry->pExtraHeader;
            else if (extra != nullptr)
                extra = extra->pNext;
            // Separates a null extra that means "not begun" from one that means "no header left".
            // Without it, a further stream after the last header would start again at the entry's
            // first header.
            extraStarted = true;
            // Headers without blocks have no stream to match. With noOfBlocks of 0, 2, 0, 1 the
            // first stream goes to the second header and the next one to the fourth. The pNext
            // test ends the search at the last header, whatever its count.
            while (extra != nullptr && extra->noOfBlocks == 0 && extra->pNext != nullptr) {
                if (debug > 6)
                    printf("vuq_chap_rebuildBlockHeaderList: skipping extra header with type '%X'\n",
                           (unsigned)extra->type);
                extra = extra->pNext;
            }
            if (extra != nullptr) {
                // A first block that is already set is kept, so only an empty field is filled.
                if (extra->pFirstBlock == nullptr)
                    extra->pFirstBlock = b;
                if (debug > 4)
                    printf("vuq_chap_rebuildBlockHeaderList: found extra data block, adding to extra header "
                           "(type %X)\n", (unsigned)extra->type);
                if (debug > 7)
                    vuq_fe_printExtraHeader(extra);
            }
        }
    }
    if (debug > 4)
        printf("vuq_chap_rebuildBlockHeaderList - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// ---- data file headers ----

int vuq_chap_readAllDataFileHeader(vuq_chapter *pChapter, FILE *stream)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 4)
        printf("vuq_chap_readAllDataFileHeader - startup\n");
    if (pChapter == nullptr || stream == nullptr) {
        printf("vuq_chap_readAllDataFileHeader: cannot work with a NULL chapter\n");
        return VUQ_MSG_NULL;
    }
    if (debug > 7)
        vuq_chap_print(pChapter);
    const uint32_t count = pChapter->noOfDataFiles;
    // Tested before any seek, because a chapter without data files need not have such a section
    // and its recorded position has no meaning then.
    if (count == 0) {
        if (debug > 4)
            printf("vuq_chap_readAllDataFileHeader - finished\n");
        return VUQ_MSG_OK;
    }
    fseek(stream, (long)pChapter->fileStartDataFiles, SEEK_SET);
    if (debug > 6)
        printf("Info: reading data files chunk at archive file position 0x%ld\n", (long)pChapter->fileStartDataFiles);
    vuq_data_chunk chunk = {};
    int rc = vuq_io_readchunkblock(stream, &chunk);
    if (rc != VUQ_MSG_OK || chunk.magic != VUQ_MAGIC_DATAFILE) {
        printf("vuq_chap_readAllDataFileHeader: error reading data files header chunk\n");
        fflush(stdout);
        return rc != VUQ_MSG_OK ? rc : VUQ_MSG_MAGIC;
    }
    if (!countFits(stream, chunk, count, VUQ_DFHEADER_FIXED_SIZE)) {
        fprintf(stderr,
                "vuq_chap_readAllDataFileHeader: Error: chapter %u claims %lu data file headers, more than "
                "its data file section holds (%lu bytes): damaged archive\n",
                (unsigned)pChapter->chapterNo, ul(count), ul(chunk.size));
        fflush(stderr);
        return VUQ_MSG_CORRUPT;
    }
    // All headers share this one allocation and are later linked from the chapter's list, so it
    // has to stay alive as long as that list is used.
    auto *headers = (vuq_datafile_header *)vuq_calloc((size_t)count + 1, sizeof(vuq_datafile_header),
                                                      "vuq_chap_readAllDataFileHeader");
    if (headers == nullptr) {
        printf("Error: couldn't allocate memory for data files header list\n");
        fflush(stdout);
        return VUQ_MSG_NOMEM;
    }
    fseek(stream, (long)pChapter->fileStartDataFiles + VUQ_DATA_CHUNK_SIZE, SEEK_SET);
    if (debug > 2) {
        vuq_printTimeMillis();
        printf("vuq_chap_readAllDataFileHeader: trying to read %u data file header\n", (unsigned)count);
    }
    const char *mainName = vuq_df_getCurrDataFilename(0);
    for (uint32_t i = 0; i < count; i++) {
        if (debug > 6)
            printf("vuq_chap_readAllDataFileHeader: trying to read data file header no %u of 0..%u\n",
                   (unsigned)i, (unsigned)(count - 1));
        // Must use the same mode as vuq_chap_writeAllDatFilesHeader, since the mode selects the
        // form of the record. A failure here leaves before the second loop, so no header of a
        // damaged section has been registered.
        rc = vuq_io_readDataFile(stream, &headers[i], VUQ_DFMODE_MAIN);
        if (rc != VUQ_MSG_OK) {
            printf("vuq_chap_readAllDataFileHeader: error reading data file header no %u\n", (unsigned)i);
            fflush(stdout);
            return rc;
        }
        // The main file may have been renamed since: its data files follow its current name.
        snprintf(headers[i].mainfilename, sizeof headers[i].mainfilename, "%s", mainName ? mainName : "");
        // Measured on the copy, not on mainName: snprintf cuts a name that is too long for the
        // field, and the length has to match what was stored.
        headers[i].lenmainfilename = (uint16_t)strlen(headers[i].mainfilename);
        if (debug > 6)
            vuq_df_printDFHeadder(&headers[i], "vuq_chap_readAllDataFileHeader");
    }
    if (debug > 2) {
        vuq_printTimeMillis();
        printf("vuq_chap_readAllDataFileHeader: now processing %u data file header\n", (unsigned)count);
    }
    // A separate pass, so that the data file table and the chapter's list are touched only after
    // every record has been read.
    for (uint32_t i = 0; i < count; i++) {
        vuq_df_addDataFile(&headers[i]);
        if (vuq_chap_addDataFileHeader(pChapter, &headers[i]) != VUQ_MSG_OK) {
            fprintf(stderr, "vuq_chap_readAllDataFileHeader: internal error in vuq_chap_addDataFileHeader(..)\n");
            fflush(stderr);
        }
    }
    if (debug > 4)
        printf("vuq_chap_readAllDataFileHeader - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

int vuq_chap_writeAllDatFilesHeader(vuq_chapter *pChapter, FILE *stream)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 4)
        printf("vuq_chap_writeAllDatFilesHeader - startup\n");
    if (pChapter == nullptr || stream == nullptr) {
        printf("vuq_chap_writeAllDatFilesHeader: cannot save data files header of a NULL chapter\n");
        return VUQ_MSG_NULL;
    }
    unsigned written = 0;
    // An empty list needs no special case: written stays 0, which is accepted when the chapter
    // promises no data files and refused by the comparison below when it does.
    for (vuq_datafile_header *h = pChapter->pDataFileList; h != nullptr; h = h->nxtFileData, written++) {
        if (debug > 4)
            printf("vuq_chap_writeAllDatFilesHeader: writing data files header no %d\n", (int)written);
        if (debug > 6)
            vuq_df_printDFHeadder(h, "vuq_chap_writeAllDatFilesHeader");
        int rc = vuq_io_writeDataFile(stream, h, VUQ_DFMODE_MAIN);
        if (rc != VUQ_MSG_OK) {
            printf("vuq_chap_writeAllDatFilesHeader: Error saving data files header\n");
            fflush(stdout);
            return rc;
        }
    }
    if (written != pChapter->noOfDataFiles) {
        fprintf(stderr, "vuq_chap_writeAllDatFilesHeader: Error: expected %d, but found %u data files header\n",
                (int)pChapter->noOfDataFiles, written);
        fflush(stderr);
        return VUQ_MSG_INTERNAL;
    }
    if (debug > 4) {
        printf("vuq_chap_writeAllDatFilesHeader: %u file entries saved\n", (unsigned)pChapter->noOfDataFiles);
        printf("vuq_chap_writeAllDatFilesHeader - finished\n");
    }
    fflush(stdout);
    return VUQ_MSG_OK;
}
