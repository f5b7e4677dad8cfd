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
#include <memory>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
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

// Reads the packed bytes of a block into its pZipData, as vuq_io_readBlockZipDataFromFile does,
// but without a seek where the stream already stands at the block: the blocks of a chapter lie
// one after the other, and every seek of a stream is a system call. Below the levels of that
// reader's traces, which the reader itself then prints.
int readPacked(vuq_block_header *b, int level)
{
    if (level > 5)
        return vuq_io_readBlockZipDataFromFile(b);
    FILE *stream = vuq_df_getReadHandle(b->dataFileNo);
    if (stream == nullptr)
        return VUQ_MSG_READ;
    const long at = long(b->fileStartData);
    if ((feof(stream) || ferror(stream) || ftell(stream) != at) && fseek(stream, at, SEEK_SET) != 0) {
        clearerr(stream);
        return VUQ_MSG_READ;
    }
    return vuq_io_readdata(b->pZipData, b->lenZip, stream) == b->lenZip ? VUQ_MSG_OK : VUQ_MSG_READ;
}

// Reads and unpacks one block into its pOriData. 0; -5 unreadable; -18 damaged (both reported).
int unpackBlock(vuq_block_header *b, const char *name, int level)
{
    int rc = VUQ_MSG_READ;
    if (ext_dataFileUsable(b->dataFileNo))
        rc = readPacked(b, level);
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
constexpr size_t RESULTS_PER_THREAD = 16;
constexpr size_t MAX_RESULTS = 256; // about 35 MB of buffers (peak of a restore of 254 MB: 47 MiB)
constexpr size_t BLOCKS_PER_CLAIM = 4;
// A file whose blocks are all this small the main thread unpacks itself: its buffered read and
// a small inflate cost less than the hand-over (a file of a few bytes is all hand-over).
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

// The MD5 of one entry's file-data blocks, made on the threads in block order: whichever thread
// finds the next block unpacked hashes it, and every block after it that is unpacked too. The
// main thread releases a block only once it is hashed. It takes the MD5 over for good where a
// thread cannot go on (a block left to the main thread), and where the walk leaves the file
// before its end. Guarded by the unit's lock.
struct fileChain {
    size_t first = 0;        // its first job
    size_t count = 0;        // its jobs: every file-data block of the entry
    size_t hashed = 0;       // blocks hashed so far
    bool busy = false;       // a thread is hashing (or, with mainHashes, the main thread)
    bool mainHashes = false; // the main thread took the MD5 over
    vuq_md5_context md5{};
};

struct blockJob {
    const vuq_file_entry *entry;
    vuq_block_header *block;
    size_t chain;
};

struct blockResult {
    unsigned char *zip = nullptr;
    unsigned char *ori = nullptr;
    aheadOutcome outcome = AHEAD_TO_MAIN;
    int zrc = 0;
    // The job whose result is in place. A place is taken by job j + window only once job j was
    // released, but a file's MD5 may reach job j while the place still holds job j - window.
    std::atomic<size_t> unpacked{SIZE_MAX};
};

struct blocksAhead {
    vuq_ahead *unit = nullptr;
    std::vector<blockJob> jobs;
    std::unordered_set<const vuq_file_entry *> withJobs; // the entries whose blocks are jobs
    std::vector<fileChain> chains;
    std::unique_ptr<blockResult[]> results; // job j at j % window
    size_t window = 0;
    size_t next = 0; // the main thread's next job
    // Per data file: a descriptor of the threads' own, published by the main thread once it has
    // read from that data file itself, or -1.
    std::vector<std::atomic<int>> dataFiles;
    int descriptors = 0;
    unsigned long room = 0; // unpacked bytes a block may take, as the engine allows
};

blocksAhead *s_blocksAhead = nullptr;

// Whether an entry's file-data blocks are unpacked ahead: not a directory, and a block of more
// than SMALL_BLOCK bytes.
bool wantedAhead(const vuq_file_entry *e)
{
    if ((e->attributes & VUQ_ATTR_DIRECTORY) != 0)
        return false;
    for (const vuq_block_header *b = e->pBlockList; b != nullptr && !(b->blockInfo & VUQ_BLOCKINFO_EXTRA); b = b->pNext)
        if (b->lenOri > SMALL_BLOCK || b->lenZip > SMALL_BLOCK)
            return true;
    return false;
}

aheadOutcome unpackAhead(const blockJob &job, blockResult &r, vuq_unpacker *unpacker)
{
    vuq_block_header *b = job.block;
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
    return outcome;
}

// Hashes the blocks of chain c that are next and unpacked, unless another thread does, and
// publishes job `mine` (just unpacked) as soon as it is hashed, or as it is when it is not next:
// the main thread, woken for it, then mostly finds it hashed too.
void hashChain(vuq_ahead *unit, std::unique_lock<std::mutex> &hold, fileChain &c, size_t mine)
{
    blocksAhead *a = s_blocksAhead;
    bool published = false;
    vuq_ahead_take(hold);
    if (!c.busy) {
        c.busy = true;
        while (c.hashed < c.count) {
            const size_t k = c.first + c.hashed;
            blockResult &r = a->results[k % a->window];
            if (r.unpacked.load(std::memory_order_acquire) != k || r.outcome == AHEAD_TO_MAIN)
                break;
            hold.unlock();
            MD5_Update(&c.md5, r.ori, a->jobs[k].block->lenOri);
            vuq_ahead_take(hold);
            c.hashed++;
            vuq_ahead_wakeMain(unit, &c);
            if (k == mine) {
                hold.unlock();
                vuq_ahead_finish(unit, mine); // takes the lock itself when the main thread waits
                published = true;
                vuq_ahead_take(hold);
            }
        }
        c.busy = false;
        vuq_ahead_wakeMain(unit, &c);
    }
    hold.unlock();
    if (!published)
        vuq_ahead_finish(unit, mine);
}

void unpackingLoop(vuq_ahead *unit, int thread, void *)
{
    blocksAhead *a = s_blocksAhead;
    vuq_unpacker unpacker;
    vuq_unpacker_init(&unpacker);
    std::unique_lock<std::mutex> hold(unit->lock, std::defer_lock);
    size_t j;
    while (vuq_ahead_claim(unit, hold, thread, &j)) {
        blockResult &r = a->results[j % a->window];
        r.outcome = unpackAhead(a->jobs[j], r, &unpacker);
        r.unpacked.store(j, std::memory_order_release);
        if (r.outcome == AHEAD_TO_MAIN)
            vuq_ahead_finish(unit, j);
        else
            hashChain(unit, hold, a->chains[a->jobs[j].chain], j);
    }
    vuq_unpacker_end(&unpacker);
}

// The main thread takes the MD5 of chain c over from the threads (none is hashing it afterwards).
void takeChainOver(fileChain &c)
{
    vuq_ahead *unit = s_blocksAhead->unit;
    std::unique_lock<std::mutex> hold = vuq_ahead_hold(unit);
    if (c.mainHashes)
        return;
    vuq_ahead_waitMain(unit, hold, &c, [&c] { return !c.busy; });
    c.busy = true;
    c.mainHashes = true;
}

// The main thread is done with its next job: its place is free for the job a window later.
void releaseNext()
{
    blocksAhead *a = s_blocksAhead;
    a->next++;
    vuq_ahead_release(a->unit, a->next);
}

// What the main thread has of one block of the file it restores.
struct takenBlock {
    blockResult *result = nullptr; // unpacked ahead, or null: the main thread unpacks it
    fileChain *chain = nullptr;    // the file's MD5 when its blocks are jobs, or null
};

// Block b of entry e, one of withJobs: what was unpacked ahead for it. Jobs of entries the walk
// passed without restoring them (or left before their end) are dropped on the way.
takenBlock takeAhead(const vuq_file_entry *e, const vuq_block_header *b)
{
    blocksAhead *a = s_blocksAhead;
    if (a == nullptr || !vuq_ahead_running(a->unit))
        return {};
    while (a->next < a->jobs.size() && a->jobs[a->next].entry != e) {
        takeChainOver(a->chains[a->jobs[a->next].chain]);
        vuq_ahead_waitDone(a->unit, a->next);
        releaseNext();
    }
    if (a->next >= a->jobs.size() || a->jobs[a->next].block != b)
        return {};
    takenBlock t;
    t.chain = &a->chains[a->jobs[a->next].chain];
    vuq_ahead_waitDone(a->unit, a->next);
    blockResult &r = a->results[a->next % a->window];
    if (r.outcome == AHEAD_TO_MAIN) {
        // The main thread reads it, and hashes it and the rest of the file, in order.
        takeChainOver(*t.chain);
        releaseNext();
        return t;
    }
    t.result = &r;
    return t;
}

// The main thread is done with a block it took unpacked: once the file's MD5 has it, its place
// goes back.
void doneWith(const takenBlock &t)
{
    blocksAhead *a = s_blocksAhead;
    fileChain &c = *t.chain;
    const size_t k = a->next - c.first;
    {
        std::unique_lock<std::mutex> hold = vuq_ahead_hold(a->unit);
        vuq_ahead_waitMain(a->unit, hold, &c, [&c, k] { return c.mainHashes || c.hashed > k; });
    }
    releaseNext();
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
    return wantedAhead(e);
}

static void startAhead(const vuq_chapter *chapter)
{
    const int cpus = vuq_host_usableCpus();
    auto *a = new blocksAhead;
    s_blocksAhead = a; // freed by ext_expandAheadStop, also when it is not started
    for (const vuq_file_entry *e = chapter->pFileEntryList; e != nullptr; e = e->pNextFile) {
        if (e->action != VUQ_ACTION_EXTRACT || !wantedAhead(e))
            continue;
        fileChain c;
        c.first = a->jobs.size();
        for (vuq_block_header *b = e->pBlockList; b != nullptr && !(b->blockInfo & VUQ_BLOCKINFO_EXTRA); b = b->pNext)
            a->jobs.push_back({e, b, a->chains.size()});
        c.count = a->jobs.size() - c.first;
        MD5_Initialize(&c.md5);
        a->chains.push_back(c);
        a->withJobs.insert(e);
    }
    const int threads = std::min(cpus - 1, VUQ_AHEAD_MAX_THREADS);
    a->window = std::min(RESULTS_PER_THREAD * size_t(threads), MAX_RESULTS);
    if (!a->jobs.empty())
        a->unit = vuq_ahead_new(VUQ_AHEAD_BLOCKS, a->jobs.size(), a->window, BLOCKS_PER_CLAIM, a->window / 4);
    if (a->unit == nullptr) {
        ext_expandAheadStop();
        return;
    }
    a->room = vuq_getBlockSize() + VUQ_BLOCK_BUFFER_EXTRA;
    size_t size = size_t(vuq_getBlockSize()) + VUQ_BLOCK_BUFFER_EXTRA;
    if (size < 65536 + VUQ_BLOCK_BUFFER_EXTRA)
        size = 65536 + VUQ_BLOCK_BUFFER_EXTRA;
    a->results.reset(new (std::nothrow) blockResult[a->window]);
    if (a->results == nullptr) {
        ext_expandAheadStop();
        return;
    }
    for (size_t i = 0; i < a->window; i++) {
        a->results[i].zip = static_cast<unsigned char *>(vuq_malloc(size, "vuq_expandStream: block for zip"));
        a->results[i].ori = static_cast<unsigned char *>(vuq_malloc(size, "vuq_expandStream: block for ori"));
        if (a->results[i].zip == nullptr || a->results[i].ori == nullptr) {
            ext_expandAheadStop();
            return;
        }
    }
    a->dataFiles = std::vector<std::atomic<int>>(size_t(std::max(vuq_df_getFileCount(), 1)));
    for (auto &fd : a->dataFiles)
        fd.store(-1);
    if (vuq_ahead_start(a->unit, threads, unpackingLoop, nullptr) == 0)
        ext_expandAheadStop();
}

void ext_expandAheadStart(const vuq_chapter *chapter)
{
    ext_expandAheadStop();
    if (!ext_expandAheadPays())
        return;
    // Without memory for the jobs or the buffers, the main thread unpacks everything itself, as
    // on one CPU.
    try {
        startAhead(chapter);
    } catch (const std::bad_alloc &) {
        ext_expandAheadStop();
    }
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
    for (size_t i = 0; a->results != nullptr && i < a->window; i++) {
        vuq_free(a->results[i].zip);
        vuq_free(a->results[i].ori);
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
    // Every trace step flushes what it printed; below the trace levels nothing was printed
    // since the flush above, and a flush of nothing costs a locked call per block.
    const auto traced = [level] {
        if (level > 4)
            fflush(stdout);
    };
    const char *name = pEntry->filenameExt ? pEntry->filenameExt : "";

    takeBuffers();
    unsigned char *zip = zipBuffer;
    unsigned char *ori = oriBuffer;

    if (level > 7)
        vuq_fe_print(pEntry);
    if (level > 4)
        printf("vuq_expandStream: file '%s' has %lu  blocks to unpack\n", name, (unsigned long)pEntry->noOfBlocks);
    traced();

    vuq_md5_context md5;
    MD5_Initialize(&md5);
    const fileChain *chain = nullptr; // the MD5 made on the threads, when they unpack the file
    // Only an entry whose blocks are jobs takes them. One that became an entry to restore after
    // the selection before the walk (a path marked later) has none, and must not drop the jobs
    // of the entries after it.
    const bool wanted = s_blocksAhead != nullptr && s_blocksAhead->withJobs.count(pEntry) != 0;
    int result = VUQ_MSG_OK;
    uint64_t totalOri = 0;
    uint64_t totalZip = 0;
    vuq_block_header *b = pEntry->pBlockList;
    if (b != nullptr && level > 4)
        traceBlock(b);
    traced();
    while (b != nullptr) {
        if (b->blockInfo & VUQ_BLOCKINFO_EXTRA) {
            if (pEntry->pExtraHeader == nullptr && level > 4)
                printf("vuq_expandStream: warning: pointer to extra data block list was not set for '%s'\n", name);
            traced();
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
        traced();

        const unsigned char *data = ori;
        const takenBlock taken = wanted ? takeAhead(pEntry, b) : takenBlock{};
        const blockResult *ahead = taken.result;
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
        } else {
            b->pOriData = ori;
            b->pZipData = zip;
            int rc = unpackBlock(b, name, level);
            if (rc != 0)
                result = rc;
            if (rc != VUQ_MSG_READ)
                publishDataFile(b->dataFileNo);
        }
        // The threads hash a file whose blocks they unpack, unless the main thread took it over.
        if (taken.chain == nullptr)
            MD5_Update(&md5, data, b->lenOri);
        else if (taken.chain->mainHashes)
            MD5_Update(&taken.chain->md5, data, b->lenOri);
        chain = taken.chain;
        totalOri += b->lenOri;
        if (!(b->blockInfo & VUQ_BLOCKINFO_STORED))
            totalZip += b->lenZip;
        int w = 0;
        if (fd != -1 && b->lenOri > 0)
            w = vuq_host_write(fd, data, b->lenOri);
        if (ahead != nullptr)
            doneWith(taken);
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
        traced();
    }

    if (chain != nullptr && result != VUQ_MSG_WRITE) {
        // Every block the walk met is hashed (the main thread waited for each). A walk that a
        // failed write ended early has no MD5 to compare, and a thread may still hash the
        // blocks after it.
        md5 = chain->md5;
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
    traced();
    return result;
}
