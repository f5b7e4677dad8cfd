// blocks.cpp -- block table, packing and unpacking

#include "engine/blocks.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "engine/alloc.h"
#include "engine/datafiles.h"
#include "engine/util.h"
#include "platform/osdep.h"

namespace {

// The table keeps one entry of its own per distinct stored block, not the block records: an
// archive of many chapters holds the same blocks again and again in record after record (every
// unchanged file refers to the blocks an earlier chapter stored), and a run must cost what is
// stored, not how many chapters refer to it. Entries live in pages that never move, are chained
// by index in two ways: by the low 16 bits of the CRC-32 in the order they were entered (a new
// block is compared with them in that order and takes the position of the first that holds the
// same bytes), and by their position (data file and offset), so that a record read from the
// archive finds the block it names at once.
struct table_entry {
    uint32_t crc32;
    uint32_t fileStartData; // a live entry: index into liveBlocks instead
    uint32_t nextSameCRC;   // entry number + 1, 0 for none
    uint32_t nextSamePos;
    uint32_t fileNo;        // of the record that stored the block, for the trace lines
    uint32_t blockNo;
    uint32_t nextHint;      // entry + 1 that the record after this one named last time
    uint16_t lenOri;
    uint16_t lenZip;
    uint16_t dataFileNo;
    uint8_t live;           // a block of this run: its position is read from its record
    uint8_t removed;
};
static_assert(sizeof(table_entry) <= 36, "one table entry per stored block stays small");

constexpr uint32_t PAGE_BITS = 13;
constexpr uint32_t PAGE_SIZE = 1u << PAGE_BITS;

std::vector<table_entry *> pages;
uint32_t entryCount = 0;                // entries made (removed ones included)
uint32_t crcHead[VUQ_BLOCK_TABLESIZE];  // entry number + 1
uint32_t crcTail[VUQ_BLOCK_TABLESIZE];
std::vector<uint32_t> posHead;          // entry number + 1, a power of two of buckets
// Blocks entered by this run before their bytes were written: the caller sets their position
// in the record after the write, so the table reads it from there.
std::vector<vuq_block_header *> liveBlocks;
uint32_t liveCount = 0;
// Chapter after chapter names the same stored blocks in the same order (unchanged files take
// over the records of the chapter before), so the entry the record after a block named last
// time is tried before the position index: entry + 1 of the record read last.
uint32_t lastNamed = 0;

uint32_t blockCount = 0;
uint32_t blocksSaved = 0;
uint32_t tableBlockSize = 61440;
uint32_t tableCompression = 5;

table_entry &entryAt(uint32_t n) { return pages[n >> PAGE_BITS][n & (PAGE_SIZE - 1)]; }

vuq_block_header *liveRecord(const table_entry &e) { return liveBlocks[e.fileStartData]; }

uint32_t entryPosition(const table_entry &e) { return e.live ? liveRecord(e)->fileStartData : e.fileStartData; }
uint16_t entryDataFile(const table_entry &e) { return e.live ? liveRecord(e)->dataFileNo : e.dataFileNo; }

uint32_t posBucket(uint16_t dataFileNo, uint32_t position)
{
    uint64_t key = (uint64_t(dataFileNo) << 32) | position;
    key *= 0x9E3779B97F4A7C15ull;
    return uint32_t(key >> 32) & uint32_t(posHead.size() - 1);
}

void linkPosition(uint32_t n)
{
    table_entry &e = entryAt(n);
    uint32_t &head = posHead[posBucket(e.dataFileNo, e.fileStartData)];
    e.nextSamePos = head;
    head = n + 1;
}

// Keeps the position chains short, at most one entry per bucket on average: before entry
// `entries` is linked, the buckets double when they are no more than the entries before it.
void growPositions(uint32_t entries)
{
    if (posHead.size() > entries)
        return;
    posHead.assign(posHead.empty() ? 4096 : posHead.size() * 2, 0);
    for (uint32_t n = 0; n < entries; n++) {
        const table_entry &e = entryAt(n);
        if (!e.live && !e.removed)
            linkPosition(n);
    }
}

// Appends a new entry for the block at the end of its CRC chain. A block of this run (position
// 0) is live; a record read from the archive is entered by its position.
void enterBlock(vuq_block_header *pBlock)
{
    if ((entryCount >> PAGE_BITS) >= pages.size()) {
        auto *page = static_cast<table_entry *>(
            vuq_callocOrExit(PAGE_SIZE, sizeof(table_entry), "vuq_block: table page",
                             "Error: couldn't allocate memory for the block table\n"));
        pages.push_back(page);
    }
    const uint32_t n = entryCount++;
    table_entry &e = entryAt(n);
    e = table_entry{};
    e.crc32 = pBlock->crc32;
    e.lenOri = pBlock->lenOri;
    e.lenZip = pBlock->lenZip;
    e.fileNo = pBlock->fileNo;
    e.blockNo = pBlock->blockNo;
    const uint32_t slot = pBlock->crc32 & 0xFFFF;
    if (crcTail[slot] != 0)
        entryAt(crcTail[slot] - 1).nextSameCRC = n + 1;
    else
        crcHead[slot] = n + 1;
    crcTail[slot] = n + 1;
    if (pBlock->fileStartData == 0) {
        e.live = 1;
        e.fileStartData = uint32_t(liveBlocks.size());
        liveBlocks.push_back(pBlock);
        liveCount++;
    } else {
        e.fileStartData = pBlock->fileStartData;
        e.dataFileNo = pBlock->dataFileNo;
        growPositions(n);
        linkPosition(n);
    }
    blockCount++;
}

// A stand-in record for a table entry, for the comparison of stored bytes.
vuq_block_header storedRecord(const table_entry &e)
{
    if (e.live)
        return *liveRecord(e);
    vuq_block_header b{};
    b.crc32 = e.crc32;
    b.lenOri = e.lenOri;
    b.lenZip = e.lenZip;
    b.fileNo = e.fileNo;
    b.blockNo = e.blockNo;
    b.dataFileNo = e.dataFileNo;
    b.fileStartData = e.fileStartData;
    return b;
}

bool sameIdentity(const table_entry &e, const vuq_block_header *b)
{
    return e.crc32 == b->crc32 && e.lenOri == b->lenOri && e.lenZip == b->lenZip;
}

bool namesEntry(const table_entry &e, const vuq_block_header *b)
{
    return !e.removed && !e.live && e.fileStartData == b->fileStartData && e.dataFileNo == b->dataFileNo &&
           sameIdentity(e, b);
}

// Notes that the record read last named entry n, after the one read before it.
void noteNamed(uint32_t n)
{
    if (lastNamed != 0)
        entryAt(lastNamed - 1).nextHint = n + 1;
    lastNamed = n + 1;
}

// The entry that holds the block a record read from the archive names, by position; -1 when
// the table has none; -2 when the record is itself a block of this run in the table.
long findByPosition(const vuq_block_header *b)
{
    // Blocks this run has written are not in the position chains (their position came later).
    if (liveCount > 0) {
        for (uint32_t n = crcHead[b->crc32 & 0xFFFF]; n != 0;) {
            const table_entry &e = entryAt(n - 1);
            if (e.live && !e.removed) {
                if (liveRecord(e) == b)
                    return -2;
                if (sameIdentity(e, b) && entryPosition(e) == b->fileStartData &&
                    entryDataFile(e) == b->dataFileNo)
                    return long(n - 1);
            }
            n = e.nextSameCRC;
        }
    }
    if (!posHead.empty()) {
        for (uint32_t n = posHead[posBucket(b->dataFileNo, b->fileStartData)]; n != 0;) {
            const table_entry &e = entryAt(n - 1);
            if (namesEntry(e, b))
                return long(n - 1);
            n = e.nextSamePos;
        }
    }
    return -1;
}

// Call statistics of packing and unpacking, over the whole run.
struct call_stats {
    unsigned long count;
    unsigned long sum;
    unsigned long max;
};
call_stats packStats;
call_stats unpackStats;

void account(call_stats &stats, uint64_t start, int slot, const char *name)
{
    unsigned long took = (unsigned long)(uint32_t)(vuq_osdep_getPreciseTime() - start);
    stats.count++;
    stats.sum += took;
    if (took > stats.max)
        stats.max = took;
    char text[VUQ_PERF_SLOTLEN];
    snprintf(text, sizeof text, "%s: count %lu, average %lu, max %lu, sum %lu\n", name, stats.count,
             stats.sum / stats.count, stats.max, stats.sum);
    vuq_util_set_performancetest(slot, text);
}

inline unsigned long ul(uint32_t v) { return (unsigned long)v; }

// Room of a block buffer, as announced to zlib.
inline uint32_t bufferRoom() { return currBlockSize + VUQ_BLOCK_BUFFER_EXTRA; }

// Reads the len packed bytes of a block from its data file into buf; traceOld prints the trace
// line of the stored ("old") block. Returns the number of bytes got (len on success), or -1 when
// the data file has no stream.
long readStoredBytes(const vuq_block_header *b, unsigned char *buf, uint32_t len, bool traceOld)
{
    FILE *in = vuq_df_getReadHandle(b->dataFileNo);
    if (in == nullptr)
        return -1;
    if (fseek(in, (long)b->fileStartData, SEEK_SET) != 0) {
        clearerr(in);
        return 0;
    }
    if (traceOld && vuq_getDebugLevel() > 6)
        printf("vuq_block_compareBlockData: reading old block B%lu/F%lu/D%u (%x bytes) at file "
               "position %lx/%lx\n",
               ul(b->blockNo), ul(b->fileNo), (unsigned)b->dataFileNo, (unsigned)len,
               ul(b->fileStartData), (unsigned long)ftell(in));
    size_t got = fread(buf, 1, len, in);
    if (got != len)
        clearerr(in);
    return (long)got;
}

} // namespace

void vuq_setBlockSettings(uint16_t blockSize, uint16_t compression)
{
    currBlockSize = blockSize;
    currCompression = compression;
    vuq_setBlockSize(blockSize);
    vuq_setCompression(compression);
}

void vuq_block_init(uint32_t blockSize, uint32_t compression)
{
    if (vuq_getDebugLevel() > 4)
        printf("vuq_block_init - startup\n");
    for (table_entry *page : pages)
        vuq_free(page);
    pages.clear();
    entryCount = 0;
    memset(crcHead, 0, sizeof crcHead);
    memset(crcTail, 0, sizeof crcTail);
    posHead.clear();
    liveBlocks.clear();
    liveCount = 0;
    lastNamed = 0;
    blockCount = 0;
    blocksSaved = 0;
    tableBlockSize = blockSize;
    tableCompression = compression;
    if (vuq_getDebugLevel() > 4)
        printf("vuq_block_init - finished\n");
}

uint32_t vuq_block_getBlockCount(void) { return blockCount; }
uint32_t vuq_block_getBlocksSaved(void) { return blocksSaved; }

uint64_t vuq_block_storedEnd(uint16_t dataFileNo)
{
    uint64_t end = 0;
    for (uint32_t n = 0; n < entryCount; n++) {
        const table_entry &e = entryAt(n);
        if (e.live || e.removed || e.dataFileNo != dataFileNo)
            continue;
        const uint64_t blockEnd = uint64_t(e.fileStartData) + e.lenZip;
        if (blockEnd > end)
            end = blockEnd;
    }
    return end;
}

void vuq_block_storedEnds(uint64_t *ends, size_t count)
{
    for (size_t n = 0; n < count; n++)
        ends[n] = 0;
    for (uint32_t n = 0; n < entryCount; n++) {
        const table_entry &e = entryAt(n);
        if (e.live || e.removed || e.dataFileNo >= count)
            continue;
        const uint64_t blockEnd = uint64_t(e.fileStartData) + e.lenZip;
        if (blockEnd > ends[e.dataFileNo])
            ends[e.dataFileNo] = blockEnd;
    }
}

static int foundStored(vuq_block_header *pBlock, int debug)
{
    pBlock->blockInfo |= VUQ_BLOCKINFO_STORED;
    blocksSaved++;
    if (debug > 5)
        printf("vuq_block_addBlockToTable - finished\n");
    return 1;
}

static int enteredNew(vuq_block_header *pBlock, int debug)
{
    enterBlock(pBlock);
    if (debug > 5) {
        printf("vuq_block_addBlockToTable: now %lu in block table\n", ul(blockCount));
        printf("vuq_block_addBlockToTable - finished\n");
    }
    return 0;
}

int vuq_block_addBlockToTable(vuq_block_header *pBlock)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 5)
        printf("vuq_block_addBlockToTable - startup\n");
    if (pBlock == nullptr) {
        printf("Error adding block - block is null\n");
        return 0;
    }
    if (pBlock->sameCRC != nullptr) {
        printf("Error adding block - block->sameCRC is not NULL\n");
        return 0;
    }
    const uint32_t slot = pBlock->crc32 & 0xFFFF;
    if (crcHead[slot] == 0 && debug > 5)
        printf("vuq_block_addBlockToTable: F%lu/B%lu/D%u: first block with lo-CRC %lX\n",
               ul(pBlock->fileNo), ul(pBlock->blockNo), (unsigned)pBlock->dataFileNo, ul(slot));

    if (pBlock->fileStartData != 0) {
        // A record read from the archive names its bytes by position: the block it names is
        // the one stored there, whatever else shares its CRC-32.
        long n = -1;
        if (liveCount == 0 && lastNamed != 0) {
            const uint32_t hint = entryAt(lastNamed - 1).nextHint;
            if (hint != 0 && namesEntry(entryAt(hint - 1), pBlock))
                n = long(hint - 1);
        }
        if (n < 0)
            n = findByPosition(pBlock);
        if (n == -2) {
            printf("Error adding block - block is already in the block table\n");
            return 0;
        }
        if (n < 0) {
            enteredNew(pBlock, debug);
            noteNamed(entryCount - 1);
            return 0;
        }
        noteNamed(uint32_t(n));
        if (debug > 5) {
            const table_entry &e = entryAt(uint32_t(n));
            printf("vuq_block_addBlockToTable: F%lu/B%lu/D%u: found other block F%lu/B%lu/D%u "
                   "with same lo-word of CRC %lX\n",
                   ul(pBlock->fileNo), ul(pBlock->blockNo), (unsigned)pBlock->dataFileNo,
                   ul(e.fileNo), ul(e.blockNo), (unsigned)entryDataFile(e), ul(slot));
            printf("vuq_block_addBlockToTable: block data pointer identical -> no write to disk\n");
        }
        return foundStored(pBlock, debug);
    }

    // A new block: compared, in the order they were entered, with the stored blocks of its
    // CRC-32 and lengths; the first that holds the same packed bytes is the one it refers to.
    for (uint32_t n = crcHead[slot]; n != 0;) {
        const table_entry &e = entryAt(n - 1);
        n = e.nextSameCRC;
        if (e.removed)
            continue;
        // A record keeps the CRC-32 and lengths it was entered with: an entry of others is not
        // this block, and where no trace shows it, neither its record nor a copy of it is read
        // (each a cache miss of its own, for every block of a chain).
        if (debug <= 5 && !sameIdentity(e, pBlock))
            continue;
        if (e.live && liveRecord(e) == pBlock) {
            // Entered already: it is its own stored data.
            printf("Error adding block - block is already in the block table\n");
            return 0;
        }
        vuq_block_header stored = storedRecord(e);
        if (debug > 5)
            printf("vuq_block_addBlockToTable: F%lu/B%lu/D%u: found other block F%lu/B%lu/D%u "
                   "with same lo-word of CRC %lX\n",
                   ul(pBlock->fileNo), ul(pBlock->blockNo), (unsigned)pBlock->dataFileNo,
                   ul(stored.fileNo), ul(stored.blockNo), (unsigned)stored.dataFileNo, ul(slot));
        if (!sameIdentity(e, pBlock)) {
            if (debug > 5)
                printf("vuq_block_addBlockToTable: data size (zip or ori) differs\n");
            continue;
        }
        if (debug > 8 && pBlock->pZipData != nullptr)
            vuq_block_dumpblock(pBlock->pZipData, pBlock->lenZip);
        if (vuq_block_compareBlockData(pBlock, &stored) != 1) {
            if (debug > 5)
                printf("vuq_block_addBlockToTable: binary data differs (different block "
                       "content)\n");
            continue;
        }
        if (debug > 5)
            printf("vuq_block_addBlockToTable: block data identical -> no write to disk\n");
        pBlock->fileStartData = stored.fileStartData;
        pBlock->dataFileNo = stored.dataFileNo;
        return foundStored(pBlock, debug);
    }
    return enteredNew(pBlock, debug);
}

// Takes entry n out of its CRC chain (and its position chain) for good.
static void unlinkEntry(uint32_t n)
{
    table_entry &e = entryAt(n);
    const uint32_t slot = e.crc32 & 0xFFFF;
    uint32_t prev = 0;
    for (uint32_t k = crcHead[slot]; k != 0 && k != n + 1; k = entryAt(k - 1).nextSameCRC)
        prev = k;
    if (prev == 0)
        crcHead[slot] = e.nextSameCRC;
    else
        entryAt(prev - 1).nextSameCRC = e.nextSameCRC;
    if (crcTail[slot] == n + 1)
        crcTail[slot] = prev;
    if (e.live) {
        liveBlocks[e.fileStartData] = nullptr;
        liveCount--;
    } else {
        uint32_t *link = &posHead[posBucket(e.dataFileNo, e.fileStartData)];
        while (*link != 0 && *link != n + 1)
            link = &entryAt(*link - 1).nextSamePos;
        if (*link != 0)
            *link = e.nextSamePos;
    }
    e.removed = 1;
    blockCount--;
}

int vuq_block_removeBlockFromTable(vuq_block_header *pBlock)
{
    if (pBlock == nullptr) {
        printf("vuq_block_removeBlockFromTable: cannot remove a NULL block\n");
        return VUQ_MSG_NULL;
    }
    for (uint32_t n = crcHead[pBlock->crc32 & 0xFFFF]; n != 0;) {
        const table_entry &e = entryAt(n - 1);
        if (e.live && liveRecord(e) == pBlock) {
            unlinkEntry(n - 1);
            return VUQ_MSG_OK;
        }
        n = e.nextSameCRC;
    }
    // A record read from the archive was entered by what it names, not as itself.
    if (pBlock->fileStartData != 0 && !(pBlock->blockInfo & VUQ_BLOCKINFO_STORED)) {
        long n = findByPosition(pBlock);
        if (n >= 0 && !entryAt(uint32_t(n)).live) {
            unlinkEntry(uint32_t(n));
            return VUQ_MSG_OK;
        }
    }
    return VUQ_MSG_NOTFOUND;
}

int vuq_block_compareBlockData(vuq_block_header *pNew, vuq_block_header *pStored)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 5)
        printf("vuq_block_compareBlockData - startup\n");
    if (pNew == nullptr || pStored == nullptr)
        return VUQ_MSG_READ;
    const uint32_t size = tableBlockSize + VUQ_BLOCK_BUFFER_EXTRA;
    const uint32_t len = pNew->lenZip;
    if (len > size || pStored->lenZip > size) {
        // A length from a damaged record: never read past the comparison buffers.
        fprintf(stderr,
                "vuq_block_compareBlockData: Error: packed length %u of block F%lu/B%lu/D%u "
                "exceeds the block buffer (%lu bytes)\n",
                (unsigned)(len > size ? len : pStored->lenZip), ul(pStored->fileNo),
                ul(pStored->blockNo), (unsigned)pStored->dataFileNo, ul(size));
        return VUQ_MSG_READ;
    }
    unsigned char *oldZip =
        (unsigned char *)vuq_callocOrExit(size, 1, "vuq_block_compareBlockData: old buffer zip",
                                          "vuq_block_compareBlockData: calloc() for old block failed\n");
    // Reading may move the stream that is being written (the stored block may lie in the
    // data file written last, or in the main file): note where it stands to put it back.
    FILE *writeStream = nullptr;
    long writePos = -1;
    const int writeNo = vuq_df_getCurrWriteFileNo();
    if (writeNo >= 0 && writeNo < vuq_df_getFileCount()) {
        writeStream = vuq_df_getReadHandle(writeNo);
        if (writeStream != nullptr)
            writePos = ftell(writeStream);
    }
    int result = 1;
    unsigned char *newZip = pNew->pZipData;
    unsigned char *newOwned = nullptr;
    long got = readStoredBytes(pStored, oldZip, len, true);
    if (got != (long)len) {
        fprintf(stderr,
                "vuq_block_compareBlockData: Error: got %d instead of %d bytes while reading "
                "packed data of old block F%lu/B%lu/D%u\n",
                (int)(got < 0 ? 0 : got), (int)len, ul(pStored->fileNo), ul(pStored->blockNo),
                (unsigned)pStored->dataFileNo);
        result = VUQ_MSG_READ;
    } else if (newZip == nullptr) {
        newOwned = (unsigned char *)vuq_callocOrExit(size, 1, "vuq_block_compareBlockData: new buffer zip",
                                                     "vuq_block_compareBlockData: calloc(zip) for new block failed\n");
        if (debug > 6)
            printf("vuq_block_compareBlockData: reading new block (%x bytes) at file position %lX\n",
                   (unsigned)len, ul(pNew->fileStartData));
        got = readStoredBytes(pNew, newOwned, len, false);
        if (got != (long)len) {
            fprintf(stderr,
                    "vuq_block_compareBlockData: Error: got %d instead of %d bytes while reading "
                    "packed data of new block F%lu/B%lu/D%u\n",
                    (int)(got < 0 ? 0 : got), (int)len, ul(pNew->fileNo), ul(pNew->blockNo),
                    (unsigned)pNew->dataFileNo);
            result = VUQ_MSG_READ;
        }
        newZip = newOwned;
    }
    if (writeStream != nullptr && writePos >= 0)
        fseek(writeStream, writePos, SEEK_SET);

    if (result == 1 && memcmp(oldZip, newZip, len) != 0) {
        result = 0;
        if (debug > 6) {
            uint32_t i = 0;
            while (oldZip[i] == newZip[i])
                i++;
            printf("vuq_block_compareBlockData: found difference at byte %X: %2X <-> %2X\n",
                   (unsigned)i, (unsigned)oldZip[i], (unsigned)newZip[i]);
        }
    }
    vuq_free(newOwned);
    vuq_free(oldZip);
    if (debug > 5)
        printf("vuq_block_compareBlockData - finished\n");
    return result;
}

// The run's own packer (used by the thread that calls vuq_pack) and one inflate stream.
// Setting up zlib's compressor for every block costs about a quarter of the packing time; a
// reset stream produces the same bytes as compress2 and uncompress, with the same result codes.
static vuq_packer mainPacker;
static vuq_unpacker mainUnpacker; // the unpacking of the calling thread (all zero: not set up)

void vuq_packer_init(vuq_packer *packer)
{
    std::memset(packer, 0, sizeof *packer);
}

void vuq_packer_end(vuq_packer *packer)
{
    if (packer->ready)
        deflateEnd(&packer->stream);
    vuq_packer_init(packer);
}

int vuq_packer_pack(vuq_packer *packer, unsigned char *dst, unsigned long room,
                    const unsigned char *src, unsigned long len, int level,
                    unsigned long *packedLen)
{
    *packedLen = 0;
    if (!packer->ready || packer->level != level) {
        vuq_packer_end(packer);
        int rc = deflateInit(&packer->stream, level);
        if (rc != Z_OK)
            return rc;
        packer->ready = 1;
        packer->level = level;
    } else if (deflateReset(&packer->stream) != Z_OK) {
        return Z_STREAM_ERROR;
    }
    z_stream &zs = packer->stream;
    zs.next_in = const_cast<Bytef *>(src);
    zs.avail_in = uInt(len);
    zs.next_out = dst;
    zs.avail_out = uInt(room);
    int rc = deflate(&zs, Z_FINISH);
    *packedLen = zs.total_out;
    if (rc == Z_STREAM_END)
        return Z_OK;
    return rc == Z_OK ? Z_BUF_ERROR : rc;
}

// Adler-32 as zlib computes it (RFC 1950), 32 bytes a step where the processor has AVX2. zlib's
// own, inside inflate, took a tenth of the time of a restore: more than the CRC-32 check.
namespace {

constexpr uint32_t ADLER_BASE = 65521;

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) uint64_t laneSum(__m256i v)
{
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
    uint64_t sum = 0;
    for (uint32_t lane : lanes)
        sum += lane;
    return sum;
}

__attribute__((target("avx2"))) uint32_t adlerWide(uint32_t adler, const unsigned char *p, size_t len)
{
    uint64_t s1 = adler & 0xFFFF;
    uint64_t s2 = adler >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (len >= 32) {
        // 1024 steps keep every 32-bit lane below its limit.
        const size_t steps = len / 32 < 1024 ? len / 32 : 1024;
        len -= steps * 32;
        __m256i sum = zero;      // the bytes so far, in four 64-bit lanes
        __m256i before = zero;   // the sums before each step: each counts 32 times in s2
        __m256i weighted = zero; // each byte times its distance from the step's end
        for (size_t i = 0; i < steps; i++, p += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            before = _mm256_add_epi32(before, sum);
            sum = _mm256_add_epi32(sum, _mm256_sad_epu8(bytes, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
        }
        s2 = (s2 + s1 * 32 * steps + 32 * laneSum(before) + laneSum(weighted)) % ADLER_BASE;
        s1 = (s1 + laneSum(sum)) % ADLER_BASE;
    }
    for (; len > 0; len--) {
        s1 += *p++;
        s2 += s1;
    }
    return uint32_t(((s2 % ADLER_BASE) << 16) | (s1 % ADLER_BASE));
}

bool wideAdler()
{
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return wide;
}
#endif

} // namespace

uint32_t vuq_block_adler32(const unsigned char *p, size_t len)
{
#if defined(__x86_64__) || defined(__i386__)
    if (wideAdler())
        return adlerWide(1, p, len);
#endif
    uLong adler = adler32(0L, Z_NULL, 0);
    for (size_t done = 0; done < len;) {
        const uInt n = uInt(len - done < 0x40000000u ? len - done : 0x40000000u);
        adler = adler32(adler, p + done, n);
        done += n;
    }
    return uint32_t(adler);
}

void vuq_unpacker_init(vuq_unpacker *unpacker)
{
    std::memset(unpacker, 0, sizeof *unpacker);
}

void vuq_unpacker_end(vuq_unpacker *unpacker)
{
    if (unpacker->ready)
        inflateEnd(&unpacker->stream);
    vuq_unpacker_init(unpacker);
}

// uncompress, byte for byte and code for code: zlib's two-byte header checked as inflate checks
// it, the deflate data inflated raw, and the Adler-32 after it compared here, where it costs
// less. What inflate would answer for each way a stream can be damaged is answered the same.
int vuq_unpacker_unpack(vuq_unpacker *unpacker, unsigned char *dst, unsigned long *room,
                        const unsigned char *src, unsigned long len)
{
    const uLong space = *room;
    *room = 0;
    // Input that ends before the header or the trailer is whole: inflate's buffer error, which
    // uncompress calls damaged data while the output has room.
    const int cutShort = space > 0 ? Z_DATA_ERROR : Z_BUF_ERROR;
    if (len < 2)
        return cutShort;
    const unsigned cmf = src[0];
    const unsigned flg = src[1];
    // Header check, method 8 (deflate), window of at most 32 KiB; a preset dictionary cannot be
    // given, so it is damaged data too.
    if ((cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) + 8 > 15 || (flg & 0x20) != 0)
        return Z_DATA_ERROR;
    z_stream &zs = unpacker->stream;
    if (!unpacker->ready) {
        std::memset(&zs, 0, sizeof zs);
        int rc = inflateInit2(&zs, -MAX_WBITS);
        if (rc != Z_OK)
            return rc;
        unpacker->ready = 1;
    } else if (inflateReset(&zs) != Z_OK) {
        return Z_STREAM_ERROR;
    }
    zs.next_in = const_cast<Bytef *>(src + 2);
    zs.avail_in = uInt(len - 2);
    zs.next_out = dst;
    zs.avail_out = uInt(space);
    int rc = inflate(&zs, Z_FINISH);
    *room = zs.total_out;
    if (rc != Z_STREAM_END) {
        // As uncompress: a stream that ends early or wants a dictionary is damaged data; a full
        // output buffer is a buffer error.
        if (rc == Z_NEED_DICT || ((rc == Z_BUF_ERROR || rc == Z_OK) && zs.avail_out > 0))
            return Z_DATA_ERROR;
        return rc == Z_OK ? Z_BUF_ERROR : rc;
    }
    if (zs.avail_in < 4)
        return zs.avail_out > 0 ? Z_DATA_ERROR : Z_BUF_ERROR;
    const Bytef *t = zs.next_in;
    const uint32_t stored = uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3];
    return stored == vuq_block_adler32(dst, zs.total_out) ? Z_OK : Z_DATA_ERROR;
}

static int unpackBytes(Bytef *dest, uLongf *destLen, const Bytef *source, uLong sourceLen)
{
    return vuq_unpacker_unpack(&mainUnpacker, dest, destLen, source, sourceLen);
}

int vuq_pack(vuq_block_header *pBlock)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 5)
        printf("vuq_pack - startup\n");
    uint64_t start = debug > 0 ? vuq_osdep_getPreciseTime() : 0;
    uLongf room = bufferRoom();
    if (debug > 6) {
        printf("vuq_pack: starting compress2() with compression level %d\n", (int)currCompression);
        printf("          source buffer  0x%lX\n", (unsigned long)(uintptr_t)pBlock->pOriData);
        printf("          source length  0x%lX\n", (unsigned long)pBlock->lenOri);
        printf("          dest buffer    0x%lX\n", (unsigned long)(uintptr_t)pBlock->pZipData);
        printf("          dest length    0x%lX\n", (unsigned long)room);
    }
    unsigned long packed = 0;
    int rc = vuq_packer_pack(&mainPacker, pBlock->pZipData, room, pBlock->pOriData, pBlock->lenOri,
                             (int)currCompression, &packed);
    if (debug > 0)
        account(packStats, start, VUQ_PERF_PACK, "vuq_pack");
    if (vuq_block_takePacked(pBlock, rc, packed) < 0)
        return VUQ_MSG_ZLIB;
    if (debug > 6) {
        printf("  packing block data from %5d to %5d", (int)pBlock->lenOri, (int)pBlock->lenZip);
        if (pBlock->lenOri == 0 || pBlock->lenZip == 0)
            printf("  (0%%)\n");
        else
            printf("  (%d%%)\n", (int)(100.0 * pBlock->lenZip / pBlock->lenOri - 100.0));
    }
    if (debug > 5)
        printf("vuq_pack - finished\n");
    return pBlock->lenZip;
}

int vuq_block_takePacked(vuq_block_header *pBlock, int rc, unsigned long room)
{
    if (rc != Z_OK) {
        fprintf(stderr, "%s error: %d\n", "compress2", rc);
        fflush(stderr);
        pBlock->lenZip = 0;
        return VUQ_MSG_ZLIB;
    }
    if (room > 0xFFFF) {
        // lenZip has 16 bits: a cut length would store a block that can never be unpacked.
        fprintf(stderr,
                "vuq_pack: error: block of %u bytes packs to %lu bytes, more than a block record "
                "can hold (65535); use a smaller block size\n",
                (unsigned)pBlock->lenOri, (unsigned long)room);
        fflush(stderr);
        pBlock->lenZip = 0;
        return VUQ_MSG_ZLIB;
    }
    pBlock->lenZip = (uint16_t)room;
    return pBlock->lenZip;
}

int vuq_unpack(vuq_block_header *pBlock)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 5)
        printf("vuq_unpack - startup\n");
    uint64_t start = debug > 0 ? vuq_osdep_getPreciseTime() : 0;
    uLongf room = bufferRoom();
    if (debug > 6) {
        printf("vuq_unpack: starting uncompress()\n");
        printf("            source buffer  0x%lX\n", (unsigned long)(uintptr_t)pBlock->pZipData);
        printf("            source length  0x%lX\n", (unsigned long)pBlock->lenZip);
        printf("            dest buffer    0x%lX\n", (unsigned long)(uintptr_t)pBlock->pOriData);
        printf("            dest length    0x%lX\n", (unsigned long)room);
    }
    if (debug > 5)
        printf("vuq_unpack: start of uncompress()\n");
    int rc = unpackBytes(pBlock->pOriData, &room, pBlock->pZipData, pBlock->lenZip);
    if (debug > 0)
        account(unpackStats, start, VUQ_PERF_UNPACK, "vuq_unpack");
    if (rc != Z_OK) {
        fprintf(stderr, "%s error: %d\n", "uncompress", rc);
        fflush(stderr);
        return VUQ_MSG_ZLIB;
    }
    if (debug > 5)
        printf("vuq_unpack - finished\n");
    // The full length: cut to 16 bits, an overlong result could pass for lenOri.
    return (int)room;
}

int vuq_block_compressblock(vuq_block_header *pBlock)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 5)
        printf("vuq_block_compressblock - startup\n");
    if (pBlock == nullptr) {
        printf("vuq_block_compressblock: error: block is null\n");
        return VUQ_MSG_NULL;
    }
    if (debug > 8) {
        printf("vuq_block_compressblock: dumping data before zipping\n");
        vuq_block_dumpblock(pBlock->pOriData, pBlock->lenOri);
    }
    if (pBlock->lenOri > currBlockSize) {
        fprintf(stderr, "vuq_block_compressblock: error: block of %u bytes exceeds the block size %lu\n",
                (unsigned)pBlock->lenOri, ul(currBlockSize));
        pBlock->lenZip = 0;
        return VUQ_MSG_ZLIB;
    }
    if (vuq_pack(pBlock) < 0)
        return VUQ_MSG_ZLIB;
    if (debug > 8) {
        printf("vuq_block_compressblock: dumping zipped data\n");
        vuq_block_dumpblock(pBlock->pZipData, pBlock->lenZip);
    }
    if (debug > 5)
        printf("vuq_block_compressblock - finished\n");
    return VUQ_MSG_OK;
}

int vuq_block_uncompressblock(vuq_block_header *pBlock)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 5)
        printf("vuq_block_uncompressblock - startup\n");
    if (pBlock == nullptr) {
        printf("vuq_block_uncompressblock: error: block is null\n");
        return VUQ_MSG_NULL;
    }
    // Lengths come from the archive: a record beyond the buffers is damaged, and nothing may
    // be read or checked past them.
    if (pBlock->lenOri > currBlockSize || pBlock->lenZip > bufferRoom()) {
        fprintf(stderr,
                "vuq_block_uncompressblock: Error: data block F%lu/B%lu/D%u has lengths %u/%u "
                "beyond the block size %lu (damaged block record)\n",
                ul(pBlock->fileNo), ul(pBlock->blockNo), (unsigned)pBlock->dataFileNo,
                (unsigned)pBlock->lenOri, (unsigned)pBlock->lenZip, ul(currBlockSize));
        return VUQ_MSG_NOTOK;
    }
    if (debug > 8) {
        printf("vuq_block_uncompressblock: dumping zipped data before unzipping\n");
        vuq_block_dumpblock(pBlock->pZipData, pBlock->lenZip);
    }
    int got = vuq_unpack(pBlock);
    if (got < 0)
        return VUQ_MSG_ZLIB;
    if (debug > 8) {
        printf("vuq_block_uncompressblock: dumping data after unzipping\n");
        vuq_block_dumpblock(pBlock->pOriData, pBlock->lenOri);
    }
    int result = VUQ_MSG_OK;
    if (got != (int)pBlock->lenOri) {
        result = VUQ_MSG_NOTOK;
        if (debug > 0)
            fprintf(stderr,
                    "vuq_block_uncompressblock: Error: unpacking data block F%lu/B%lu/D%u resulted "
                    "in %d instead of %d bytes\n",
                    ul(pBlock->fileNo), ul(pBlock->blockNo), (unsigned)pBlock->dataFileNo, got,
                    (int)pBlock->lenOri);
    }
    uint32_t crc = vuq_crc32(0, pBlock->pOriData, pBlock->lenOri);
    if (crc != pBlock->crc32) {
        result = VUQ_MSG_NOTOK;
        if (debug > 0)
            fprintf(stderr,
                    "vuq_block_uncompressblock: Error: unpacking data block F%lu/B%lu/D%u resulted "
                    "in CRC 0x%lX instead of 0x%lX\n",
                    ul(pBlock->fileNo), ul(pBlock->blockNo), (unsigned)pBlock->dataFileNo, ul(crc),
                    ul(pBlock->crc32));
    }
    if (debug > 5)
        printf("vuq_block_uncompressblock - finished\n");
    return result;
}

void vuq_block_printHashInfo(void)
{
    if (vuq_getDebugLevel() > 4)
        printf("vuq_block_printHashInfo - startup\n");
    static uint32_t classes[101];
    memset(classes, 0, sizeof classes);
    unsigned long total = 0;
    int longest = 0;
    for (uint32_t slot = 0; slot < VUQ_BLOCK_TABLESIZE; slot++) {
        int len = 0;
        for (uint32_t n = crcHead[slot]; n != 0; n = entryAt(n - 1).nextSameCRC)
            len++;
        total += (unsigned long)len;
        int cls = len > 100 ? 100 : len;
        classes[cls]++;
        if (cls > longest)
            longest = cls;
    }
    printf("\nBlock Header Hashtable Infos:\n\n");
    printf("Table has %d size and contains %d block header\n\n", (int)VUQ_BLOCK_TABLESIZE, (int)total);
    printf("Length   Count\n");
    printf("------   -----\n");
    for (int len = 1; len <= longest; len++)
        printf("   %3d: %6d\n", len, (int)classes[len]);
    if (vuq_getDebugLevel() > 4)
        printf("vuq_block_printHashInfo - finished\n");
    fflush(stdout);
}

void vuq_block_setBlockType(vuq_block_header *pBlock, uint8_t blockType, uint8_t blockInfo)
{
    if (vuq_getDebugLevel() > 4)
        printf("vuq_block_setBlockType - startup\n");
    if (pBlock != nullptr) {
        pBlock->blockType = blockType;
        pBlock->blockInfo = blockInfo;
    }
    if (vuq_getDebugLevel() > 4)
        printf("vuq_block_setBlockType - finished\n");
}
