// expand.cpp -- vuqextract: turn one file entry's blocks back into the file's bytes
//
// Every file-data block is read from the data file that holds it, unpacked, checked by length
// and CRC-32, hashed and written, one block at a time; the walk ends at the first extra-data
// block. A block that cannot be read or does not check is replaced by as many zero bytes, so
// the rest of the file keeps its place; every block is tried. The same walk serves the test
// mode, which writes nothing.
//
// With more than one CPU the blocks are read, unpacked and checked ahead of the main thread on
// the threads of a unit of work ahead (engine/ahead.h). Its jobs are the file-data blocks of the
// entries the chapter's masks select, in the order the walk restores them; a thread reads a
// block through a descriptor of its own of the data file (pread: no file position is shared),
// unpacks it with an inflate stream of its own and checks its length and CRC-32, and makes the
// MD5 of a file of one block. The main thread takes each result when it comes to that block and
// reports, hashes and writes it exactly as if it had unpacked it itself: every message is
// printed there, in the same place. What a thread cannot do alone goes back to the main thread,
// which then reads the block as before: a block of a data file the main thread has not read from
// yet (opening it and its messages come first), or one whose record gives lengths beyond the
// buffers (its message comes from the engine). The blocks of an entry the walk then does not
// restore (declined, unchanged, refused) are dropped.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <zlib.h>

#include "engine/ahead.h"
#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/datafiles.h"
#include "engine/fileentry.h"
#include "engine/md5.h"
#include "engine/records.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "tools/extract/extract.h"

namespace {

void traceBlock(const vuq_block_header *b)
{
    printf("vuq_expandStream: now working with block F%lu/B%lu/D%u, block info %d, block type %d\n",
           (unsigned long)b->fileNo, (unsigned long)b->blockNo, unsigned(b->dataFileNo), int(b->blockInfo),
           int(b->blockType));
}

// The two block buffers are kept for the whole run: a restore of many small files would
// otherwise spend its time clearing fresh buffers.
unsigned char *zipBuffer = nullptr;
unsigned char *oriBuffer = nullptr;

int lastWriteError = 0;

unsigned char *takeBuffer(size_t size, const char *label)
{
    unsigned char *p = static_cast<unsigned char *>(vuq_calloc(size, 1, label));
    if (p == nullptr) {
        fprintf(stderr, "vuq_expandStream: couldn't allocate memory (%db) for data buffer\n", int(size));
        fflush(stderr);
        ext_exit(VUQ_MSG_NOMEM);
    }
    return p;
}

// Room for the largest block a 16-bit record can describe, whatever the archive's block size.
void takeBuffers()
{
    if (zipBuffer != nullptr)
        return;
    size_t size = size_t(vuq_getBlockSize()) + VUQ_BLOCK_BUFFER_EXTRA;
    if (size < 65536 + VUQ_BLOCK_BUFFER_EXTRA)
        size = 65536 + VUQ_BLOCK_BUFFER_EXTRA;
    zipBuffer = takeBuffer(size, "vuq_expandStream: block for zip");
    oriBuffer = takeBuffer(size, "vuq_expandStream: block for ori");
}

void reportUnreadable(const vuq_block_header *b, const char *name)
{
    printf("vuq_expandStream: Error reading data (F%lu/B%lu/D%u) from archive file\n", (unsigned long)b->fileNo,
           (unsigned long)b->blockNo, unsigned(b->dataFileNo));
    fflush(stdout);
    fprintf(stderr, "Error: reading file data block (F%lu/B%lu/D%u) of file '%s' failed (using %u zero bytes instead)\n",
            (unsigned long)b->fileNo, (unsigned long)b->blockNo, unsigned(b->dataFileNo), name, unsigned(b->lenOri));
    fflush(stderr);
}

void reportDamaged(const vuq_block_header *b, const char *name)
{
    fprintf(stderr, "Error: unpacking file data block (F%lu/B%lu/D%u) from file '%s' failed (using %u zero bytes instead)\n",
            (unsigned long)b->fileNo, (unsigned long)b->blockNo, unsigned(b->dataFileNo), name, unsigned(b->lenOri));
    fflush(stderr);
}

// Reads and unpacks one block into its pOriData. 0; -5 unreadable; -18 damaged (both reported).
int unpackBlock(vuq_block_header *b, const char *name)
{
    int rc = VUQ_MSG_READ;
    if (ext_dataFileUsable(b->dataFileNo))
        rc = vuq_io_readBlockZipDataFromFile(b);
    if (rc != 0) {
        reportUnreadable(b, name);
        memset(b->pOriData, 0, b->lenOri);
        return VUQ_MSG_READ;
    }
    if (vuq_block_uncompressblock(b) != 0) {
        reportDamaged(b, name);
        memset(b->pOriData, 0, b->lenOri);
        return VUQ_MSG_CORRUPT;
    }
    return VUQ_MSG_OK;
}

// ---- the blocks unpacked ahead ----

// Results in flight per thread, and the blocks a thread claims at a time (the blocks of
// neighbouring small files, or a run of one large file's).
constexpr size_t RESULTS_PER_THREAD = 8;
constexpr size_t MAX_RESULTS = 256; // about 35 MB of buffers
constexpr size_t BLOCKS_PER_CLAIM = 4;
// Blocks up to this size the main thread unpacks itself: its buffered read and a small inflate
// cost less than the hand-over (a file of a few bytes is all hand-over).
constexpr uint32_t SMALL_BLOCK = 512;
// Data files the threads get descriptors of their own for; the blocks of others are read on the
// main thread.
constexpr int MAX_DATA_FILE_DESCRIPTORS = 64;
constexpr int DESCRIPTORS_KEPT_FREE = 32;

enum aheadOutcome : uint8_t {
    AHEAD_TO_MAIN,    // left to the main thread, which reads the block itself
    AHEAD_OK,
    AHEAD_UNREADABLE, // zero bytes in its place
    AHEAD_ZLIB,       // zlib failed with zrc: zero bytes in its place
    AHEAD_DAMAGED,    // length or CRC-32 differ: zero bytes in its place
};

struct blockJob {
    const vuq_file_entry *entry;
    vuq_block_header *block;
    bool wholeFile; // the entry's only file-data block
};

struct blockResult {
    unsigned char *zip = nullptr;
    unsigned char *ori = nullptr;
    aheadOutcome outcome = AHEAD_TO_MAIN;
    int zrc = 0;
    bool md5Made = false;
    vuq_md5_context md5{};
};

struct blocksAhead {
    vuq_ahead *unit = nullptr;
    std::vector<blockJob> jobs;
    std::vector<blockResult> results; // job j at j % window
    size_t next = 0;                  // the main thread's next job
    // Per data file: a descriptor of the threads' own, published by the main thread once it has
    // read from that data file itself, or -1.
    std::vector<std::atomic<int>> dataFiles;
    int descriptors = 0;
    unsigned long room = 0; // unpacked bytes a block may take, as the engine allows
};

blocksAhead *s_blocksAhead = nullptr;

// Whether a file-data block is unpacked ahead (small ones are not: see SMALL_BLOCK).
bool isJob(const vuq_block_header *b)
{
    return b->lenOri > SMALL_BLOCK || b->lenZip > SMALL_BLOCK;
}

aheadOutcome unpackAhead(const blockJob &job, blockResult &r, vuq_unpacker *unpacker)
{
    vuq_block_header *b = job.block;
    r.md5Made = false;
    // Lengths beyond the buffers: the engine's check reports the damaged record.
    if (b->lenOri > vuq_getBlockSize() || b->lenZip > s_blocksAhead->room)
        return AHEAD_TO_MAIN;
    const size_t n = b->dataFileNo;
    const int fd = n < s_blocksAhead->dataFiles.size() ? s_blocksAhead->dataFiles[n].load(std::memory_order_acquire) : -1;
    if (fd < 0)
        return AHEAD_TO_MAIN;
    aheadOutcome outcome = AHEAD_OK;
    size_t got = 0;
    while (got < b->lenZip) {
        long part = vuq_host_readAt(fd, r.zip + got, b->lenZip - got, uint64_t(b->fileStartData) + got);
        if (part <= 0)
            break;
        got += size_t(part);
    }
    if (got != b->lenZip) {
        outcome = AHEAD_UNREADABLE;
    } else {
        unsigned long unpacked = s_blocksAhead->room;
        r.zrc = vuq_unpacker_unpack(unpacker, r.ori, &unpacked, r.zip, b->lenZip);
        if (r.zrc != Z_OK)
            outcome = AHEAD_ZLIB;
        else if (unpacked != b->lenOri || vuq_crc32(0, r.ori, b->lenOri) != b->crc32)
            outcome = AHEAD_DAMAGED;
    }
    if (outcome != AHEAD_OK)
        memset(r.ori, 0, b->lenOri);
    if (job.wholeFile) {
        MD5_Initialize(&r.md5);
        MD5_Update(&r.md5, r.ori, b->lenOri);
        r.md5Made = true;
    }
    return outcome;
}

void unpackingLoop(vuq_ahead *unit, int thread, void *)
{
    vuq_unpacker unpacker;
    vuq_unpacker_init(&unpacker);
    std::unique_lock<std::mutex> hold(unit->lock, std::defer_lock);
    size_t j;
    while (vuq_ahead_claim(unit, hold, thread, &j)) {
        blockResult &r = s_blocksAhead->results[j % unit->window];
        r.outcome = unpackAhead(s_blocksAhead->jobs[j], r, &unpacker);
        vuq_ahead_finish(unit, j);
    }
    vuq_unpacker_end(&unpacker);
}

// The main thread is done with its next job.
void releaseNext()
{
    s_blocksAhead->next++;
    vuq_ahead_release(s_blocksAhead->unit, s_blocksAhead->next);
}

// What was unpacked ahead for block b of entry e, or null when the main thread reads it itself.
// Jobs of entries the walk passed without restoring them are dropped on the way.
blockResult *takeAhead(const vuq_file_entry *e, const vuq_block_header *b)
{
    blocksAhead *a = s_blocksAhead;
    if (a == nullptr || !vuq_ahead_running(a->unit) || !isJob(b))
        return nullptr;
    while (a->next < a->jobs.size() && a->jobs[a->next].entry != e) {
        vuq_ahead_waitDone(a->unit, a->next);
        releaseNext();
    }
    if (a->next >= a->jobs.size() || a->jobs[a->next].block != b)
        return nullptr;
    vuq_ahead_waitDone(a->unit, a->next);
    blockResult &r = a->results[a->next % a->unit->window];
    if (r.outcome == AHEAD_TO_MAIN) {
        releaseNext();
        return nullptr;
    }
    return &r;
}

// After the main thread read a block of data file n itself: the threads may read that data
// file from now on, through a descriptor of their own.
void publishDataFile(int n)
{
    blocksAhead *a = s_blocksAhead;
    if (a == nullptr || n < 0 || size_t(n) >= a->dataFiles.size() || a->dataFiles[size_t(n)].load() >= 0)
        return;
    if (a->descriptors >= MAX_DATA_FILE_DESCRIPTORS || vuq_host_descriptorRoom() < DESCRIPTORS_KEPT_FREE ||
        !ext_dataFileUsable(n))
        return;
    FILE *stream = vuq_df_getReadHandle(n);
    if (stream == nullptr)
        return;
    const int fd = vuq_host_duplicate(fileno(stream));
    if (fd < 0)
        return;
    a->descriptors++;
    a->dataFiles[size_t(n)].store(fd, std::memory_order_release);
}

} // namespace

int ext_lastWriteError()
{
    return lastWriteError;
}

bool ext_expandAheadPays()
{
    // The debug levels print the steps of every block on the main thread; -w waits after each
    // file.
    return vuq_host_usableCpus() > 1 && !vuq_serialAtThisDebugLevel() && opt_waitmillis <= 0;
}

bool ext_expandAheadWants(const vuq_file_entry *e)
{
    if ((e->attributes & VUQ_ATTR_DIRECTORY) != 0)
        return false;
    for (const vuq_block_header *b = e->pBlockList; b != nullptr && !(b->blockInfo & VUQ_BLOCKINFO_EXTRA); b = b->pNext)
        if (isJob(b))
            return true;
    return false;
}

void ext_expandAheadStart(const vuq_chapter *chapter)
{
    ext_expandAheadStop();
    if (!ext_expandAheadPays())
        return;
    const int cpus = vuq_host_usableCpus();
    auto *a = new blocksAhead;
    for (const vuq_file_entry *e = chapter->pFileEntryList; e != nullptr; e = e->pNextFile) {
        if (e->action != VUQ_ACTION_EXTRACT || (e->attributes & VUQ_ATTR_DIRECTORY) != 0)
            continue;
        const size_t first = a->jobs.size();
        size_t blocks = 0;
        for (vuq_block_header *b = e->pBlockList; b != nullptr && !(b->blockInfo & VUQ_BLOCKINFO_EXTRA); b = b->pNext) {
            blocks++;
            if (isJob(b))
                a->jobs.push_back({e, b, false});
        }
        if (blocks == 1 && a->jobs.size() == first + 1)
            a->jobs[first].wholeFile = true;
    }
    const int threads = std::min(cpus - 1, VUQ_AHEAD_MAX_THREADS);
    const size_t window = std::min(RESULTS_PER_THREAD * size_t(threads), MAX_RESULTS);
    if (!a->jobs.empty())
        a->unit = vuq_ahead_new(VUQ_AHEAD_BLOCKS, a->jobs.size(), window, BLOCKS_PER_CLAIM, window / 4);
    if (a->unit == nullptr) {
        delete a;
        return;
    }
    a->room = vuq_getBlockSize() + VUQ_BLOCK_BUFFER_EXTRA;
    size_t size = size_t(vuq_getBlockSize()) + VUQ_BLOCK_BUFFER_EXTRA;
    if (size < 65536 + VUQ_BLOCK_BUFFER_EXTRA)
        size = 65536 + VUQ_BLOCK_BUFFER_EXTRA;
    a->results.resize(window);
    for (blockResult &r : a->results) {
        r.zip = takeBuffer(size, "vuq_expandStream: block for zip");
        r.ori = takeBuffer(size, "vuq_expandStream: block for ori");
    }
    a->dataFiles = std::vector<std::atomic<int>>(size_t(std::max(vuq_df_getFileCount(), 1)));
    for (auto &fd : a->dataFiles)
        fd.store(-1);
    s_blocksAhead = a;
    if (vuq_ahead_start(a->unit, threads, unpackingLoop, nullptr) == 0)
        ext_expandAheadStop();
}

void ext_expandAheadStop()
{
    blocksAhead *a = s_blocksAhead;
    if (a == nullptr)
        return;
    vuq_ahead_free(a->unit);
    s_blocksAhead = nullptr;
    for (auto &fd : a->dataFiles)
        if (fd.load() >= 0)
            vuq_host_close(fd.load());
    for (blockResult &r : a->results) {
        vuq_free(r.zip);
        vuq_free(r.ori);
    }
    delete a;
}

int vuq_expandStream(vuq_file_entry *pEntry, int fd)
{
    const int level = vuq_getDebugLevel();
    lastWriteError = 0;
    if (level > 4)
        printf("vuq_expandStream - startup\n");
    fflush(stdout);
    const char *name = pEntry->filenameExt ? pEntry->filenameExt : "";

    takeBuffers();
    unsigned char *zip = zipBuffer;
    unsigned char *ori = oriBuffer;

    if (level > 7)
        vuq_fe_print(pEntry);
    if (level > 4)
        printf("vuq_expandStream: file '%s' has %lu  blocks to unpack\n", name, (unsigned long)pEntry->noOfBlocks);
    fflush(stdout);

    vuq_md5_context md5;
    MD5_Initialize(&md5);
    int result = VUQ_MSG_OK;
    uint64_t totalOri = 0;
    uint64_t totalZip = 0;
    vuq_block_header *b = pEntry->pBlockList;
    if (b != nullptr && level > 4)
        traceBlock(b);
    fflush(stdout);
    while (b != nullptr) {
        if (b->blockInfo & VUQ_BLOCKINFO_EXTRA) {
            if (pEntry->pExtraHeader == nullptr && level > 4)
                printf("vuq_expandStream: warning: pointer to extra data block list was not set for '%s'\n", name);
            fflush(stdout);
            break;
        }
        if (level > 7)
            vuq_block_print(b);
        if (level > 4)
            printf("vuq_expandStream: unpacking file data block (F%lu/B%lu/D%u)\n", (unsigned long)b->fileNo,
                   (unsigned long)b->blockNo, unsigned(b->dataFileNo));
        if (level > 6)
            printf("vuq_expandStream: reading file data block (%X bytes) at file position %lX\n", unsigned(b->lenZip),
                   (unsigned long)b->fileStartData);
        fflush(stdout);

        const unsigned char *data = ori;
        blockResult *ahead = takeAhead(pEntry, b);
        if (ahead != nullptr) {
            // Reported here, as the main thread's own unpacking would have.
            data = ahead->ori;
            if (ahead->outcome == AHEAD_UNREADABLE) {
                reportUnreadable(b, name);
                result = VUQ_MSG_READ;
            } else if (ahead->outcome == AHEAD_ZLIB) {
                fprintf(stderr, "%s error: %d\n", "uncompress", ahead->zrc);
                fflush(stderr);
                reportDamaged(b, name);
                result = VUQ_MSG_CORRUPT;
            } else if (ahead->outcome == AHEAD_DAMAGED) {
                reportDamaged(b, name);
                result = VUQ_MSG_CORRUPT;
            }
            if (ahead->md5Made)
                md5 = ahead->md5;
            else
                MD5_Update(&md5, data, b->lenOri);
        } else {
            b->pOriData = ori;
            b->pZipData = zip;
            int rc = unpackBlock(b, name);
            if (rc != 0)
                result = rc;
            if (rc != VUQ_MSG_READ)
                publishDataFile(b->dataFileNo);
            MD5_Update(&md5, ori, b->lenOri);
        }
        totalOri += b->lenOri;
        if (!(b->blockInfo & VUQ_BLOCKINFO_STORED))
            totalZip += b->lenZip;
        int w = 0;
        if (fd != -1 && b->lenOri > 0)
            w = vuq_host_write(fd, data, b->lenOri);
        if (ahead != nullptr)
            releaseNext();
        if (w != 0) {
            // A full disk or a file size limit: the rest of the file cannot be written either.
            // The caller says so once and removes what was written.
            lastWriteError = w;
            result = VUQ_MSG_WRITE;
            break;
        }
        b = b->pNext;
        if (b != nullptr && level > 4)
            traceBlock(b);
        fflush(stdout);
    }

    unsigned char digest[16];
    MD5_Final(digest, &md5);
    if (result != VUQ_MSG_WRITE && (memcmp(digest, pEntry->md5, 16) != 0 || totalOri != pEntry->lenOri)) {
        fprintf(stderr, "unpacking file '%s' didn't result in all original values:\n", name);
        fprintf(stderr, "expected: md5 0x%s, length %.0f, zipped %.0f\n", vuq_util_printMD5(pEntry->md5),
                double(pEntry->lenOri), double(pEntry->lenZip));
        fprintf(stderr, "     got: md5 0x%s, length %.0f, zipped %.0f\n", vuq_util_printMD5(digest), double(totalOri),
                double(totalZip));
        fflush(stderr);
        result = VUQ_MSG_CORRUPT;
    }

    // The block records keep no data beyond this call.
    for (vuq_block_header *p = pEntry->pBlockList; p != nullptr; p = p->pNext) {
        if (p->pOriData == ori) {
            p->pOriData = nullptr;
            p->pZipData = nullptr;
        }
    }
    if (level > 4)
        printf("vuq_expandStream - finished\n");
    fflush(stdout);
    return result;
}
