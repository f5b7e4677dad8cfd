// expand.cpp -- vuqextract: turn one file entry's blocks back into the file's bytes
//
// Every file-data block is read from the data file that holds it, unpacked, checked by length
// and CRC-32, hashed and written, one block at a time; the walk ends at the first extra-data
// block. A block that cannot be read or does not check is replaced by as many zero bytes, so
// the rest of the file keeps its place; every block is tried. The same walk serves the test
// mode, which writes nothing.

#include <cstdio>
#include <cstring>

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
        printf("vuq_expandStream: Error reading data (F%lu/B%lu/D%u) from archive file\n", (unsigned long)b->fileNo,
               (unsigned long)b->blockNo, unsigned(b->dataFileNo));
        fflush(stdout);
        fprintf(stderr, "Error: reading file data block (F%lu/B%lu/D%u) of file '%s' failed (using %u zero bytes instead)\n",
                (unsigned long)b->fileNo, (unsigned long)b->blockNo, unsigned(b->dataFileNo), name,
                unsigned(b->lenOri));
        fflush(stderr);
        memset(b->pOriData, 0, b->lenOri);
        return VUQ_MSG_READ;
    }
    if (vuq_block_uncompressblock(b) != 0) {
        fprintf(stderr, "Error: unpacking file data block (F%lu/B%lu/D%u) from file '%s' failed (using %u zero bytes instead)\n",
                (unsigned long)b->fileNo, (unsigned long)b->blockNo, unsigned(b->dataFileNo), name,
                unsigned(b->lenOri));
        fflush(stderr);
        memset(b->pOriData, 0, b->lenOri);
        return VUQ_MSG_CORRUPT;
    }
    return VUQ_MSG_OK;
}

} // namespace

int ext_lastWriteError()
{
    return lastWriteError;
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
        b->pOriData = ori;
        b->pZipData = zip;
        if (level > 6)
            printf("vuq_expandStream: reading file data block (%X bytes) at file position %lX\n", unsigned(b->lenZip),
                   (unsigned long)b->fileStartData);
        traced();

        int rc = unpackBlock(b, name, level);
        if (rc != 0)
            result = rc;
        totalOri += b->lenOri;
        if (!(b->blockInfo & VUQ_BLOCKINFO_STORED))
            totalZip += b->lenZip;
        MD5_Update(&md5, ori, b->lenOri);
        if (fd != -1 && b->lenOri > 0) {
            int w = vuq_host_write(fd, ori, b->lenOri);
            if (w != 0) {
                // A full disk or a file size limit: the rest of the file cannot be written
                // either. The caller says so once and removes what was written.
                lastWriteError = w;
                result = VUQ_MSG_WRITE;
                break;
            }
        }
        b = b->pNext;
        if (b != nullptr && level > 4)
            traceBlock(b);
        traced();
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
    for (vuq_block_header *p = pEntry->pBlockList; p != nullptr && p->pOriData == ori; p = p->pNext) {
        p->pOriData = nullptr;
        p->pZipData = nullptr;
    }
    if (level > 4)
        printf("vuq_expandStream - finished\n");
    traced();
    return result;
}
