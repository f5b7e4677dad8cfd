// compare.cpp -- unchanged-file detection, block takeover and parent-directory marking

#include "engine/compare.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/alloc.h"
#include "engine/chapters.h"
#include "engine/fileentry.h"
#include "engine/md5.h"
#include "engine/records.h"
#include "engine/util.h"
#include "platform/osdep.h"

namespace {

// Timing statistics of one timed operation: call count, sum and maximum of the microseconds.
struct TimingSlot {
    uint32_t count;
    uint32_t sum;
    uint32_t max;
};

TimingSlot s_timeMark;
TimingSlot s_timeCrc;
TimingSlot s_timeMd5;

void recordTiming(TimingSlot &t, int slot, const char *name, uint64_t start)
{
    if (vuq_getDebugLevel() <= 0)
        return;
    uint32_t elapsed = uint32_t(vuq_osdep_getPreciseTime()) - uint32_t(start);
    t.count++;
    t.sum += elapsed;
    if (elapsed > t.max)
        t.max = elapsed;
    char text[199];
    snprintf(text, sizeof text, "%s: count %lu, average %lu, max %lu, sum %lu\n", name,
             (unsigned long)t.count, (unsigned long)(t.sum / t.count), (unsigned long)t.max,
             (unsigned long)t.sum);
    vuq_util_set_performancetest(slot, text);
}

void traceResult(const char *name, int result)
{
    if (vuq_getDebugLevel() > 4) {
        printf("%s: files are %s\n", name, result == 0 ? "equal" : "not equal");
        fflush(stdout);
    }
}

// Null-argument message after the start line; the operation then returns -7 at once.
int refuseNull(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
    return VUQ_MSG_NULL;
}

// The working buffer of the comparison fn; without it the run cannot go on.
unsigned char *readBuffer(const char *fn)
{
    auto *buf = static_cast<unsigned char *>(
        vuq_calloc(size_t(vuq_getBlockSize()) + 16, 1, fn));
    if (!buf)
        vuq_outOfMemoryf("%s: couldn't allocate buffer memory for file reading\n", fn);
    return buf;
}

// One piece of a block comparison: the block size or what is left of lenOri.
uint32_t pieceLength(uint64_t left)
{
    uint64_t bs = vuq_getBlockSize();
    return uint32_t(left < bs ? left : bs);
}

} // namespace

int vuq_file_checkattributes(vuq_file_entry *pNew, vuq_file_entry *pOld)
{
    vuq_trace(4, "vuq_file_checkattributes - startup\n");
    if (!pNew)
        return refuseNull("vuq_file_checkattributes: cannot test a NULL new file\n");
    if (!pOld)
        return refuseNull("vuq_file_checkattributes: cannot test against a NULL old file\n");

    int result = VUQ_MSG_OK;
    uint64_t bs = vuq_getBlockSize();
    uint64_t needed = bs ? (pOld->lenOri + bs - 1) / bs : 0;
    // noOfBlocks also counts extra-data blocks, so more than needed is fine.
    if (pOld->lenOri != 0 && pOld->noOfBlocks < needed) {
        printf("warning: file '%s' of previous chapter is corrupt:\n",
               pOld->filenameUTF8 ? pOld->filenameUTF8 : "");
        printf("         file size %.0f, expected at least %lu block(s), got %lu\n",
               double(pOld->lenOri), (unsigned long)needed, (unsigned long)pOld->noOfBlocks);
        fflush(stdout);
        result = VUQ_MSG_NOTOK;
    } else {
        bool sameName = pNew->filenameUTF8 && pOld->filenameUTF8 &&
                        pNew->lenUTF8 == pOld->lenUTF8 &&
                        memcmp(pNew->filenameUTF8, pOld->filenameUTF8, pNew->lenUTF8) == 0 &&
                        strcmp(pNew->filenameUTF8, pOld->filenameUTF8) == 0;
        if (!sameName || pNew->lenOri != pOld->lenOri || pNew->ctime != pOld->ctime ||
            pNew->mtime != pOld->mtime || pNew->attributes != pOld->attributes)
            result = VUQ_MSG_NOTOK;
    }
    traceResult("vuq_file_checkattributes", result);
    vuq_trace(4, "vuq_file_checkattributes - finished\n");
    return result;
}

int vuq_file_checkattributeswithstat(vuq_file_entry *pEntry, const struct stat *pStat,
                                     uint32_t attributes)
{
    vuq_trace(4, "vuq_file_checkattributeswithstat - startup\n");
    if (!pEntry)
        return refuseNull("vuq_file_checkattributeswithstat: cannot test against a NULL old file\n");
    if (!pStat)
        return refuseNull(
            "vuq_file_checkattributeswithstat: cannot test against a NULL stat structure\n");

    bool detail = vuq_getDebugLevel() > 6;
    int result = VUQ_MSG_OK;
    uint64_t size = uint64_t(int64_t(pStat->st_size));
    uint32_t ctime = uint32_t(pStat->st_ctime);
    uint32_t mtime = uint32_t(pStat->st_mtime);
    if (pEntry->lenOri != size) {
        if (detail)
            printf("vuq_file_checkattributeswithstat: size is different (%.0f/%lu)\n",
                   double(pEntry->lenOri), (unsigned long)size);
        result = VUQ_MSG_NOTOK;
    }
    if (pEntry->ctime != ctime) {
        if (detail)
            printf("vuq_file_checkattributeswithstat: ctime is different (%lu/%lu)\n",
                   (unsigned long)pEntry->ctime, (unsigned long)ctime);
        result = VUQ_MSG_NOTOK;
    }
    if (pEntry->mtime != mtime) {
        if (detail)
            printf("vuq_file_checkattributeswithstat: mtime is different (%lu/%lu)\n",
                   (unsigned long)pEntry->mtime, (unsigned long)mtime);
        result = VUQ_MSG_NOTOK;
    }
    if (pEntry->attributes != attributes) {
        if (detail)
            printf("vuq_file_checkattributeswithstat: file attributes are different (%lX/%lX)\n",
                   (unsigned long)pEntry->attributes, (unsigned long)attributes);
        result = VUQ_MSG_NOTOK;
    }
    if (detail)
        fflush(stdout);
    traceResult("vuq_file_checkattributeswithstat", result);
    vuq_trace(4, "vuq_file_checkattributeswithstat - finished\n");
    return result;
}

namespace {

// Whether both entries claim the same size; fn names the comparison in the trace line.
bool sameSize(const vuq_file_entry *pNew, const vuq_file_entry *pOld, const char *fn)
{
    if (pNew->lenOri == pOld->lenOri)
        return true;
    if (vuq_getDebugLevel() > 6) {
        printf("%s: size is different (n: %.0f/o: %.0f)\n", fn, double(pNew->lenOri),
               double(pOld->lenOri));
        fflush(stdout);
    }
    return false;
}

// Reads the new entry's file (of the old entry's size) in the pieces its data blocks are cut
// into. After each read, and before its result is looked at, hasPiece() says whether the old
// entry has something to compare the piece with; each piece read whole goes to
// takePiece(piece, data, len), which answers whether it is still equal. fn names the comparison
// in its lines, what names it in the read warning. Every failure to open or read counts as
// "different": the file is then packed the normal way.
template <class HasPiece, class TakePiece>
int readPieces(const vuq_file_entry *pNew, const char *fn, const char *what, HasPiece hasPiece,
               TakePiece takePiece)
{
    // Opened even for an empty file: one that is gone or unreadable is never "equal".
    // Only the regular file the scan saw, reached without a link: a FIFO that took its place
    // would block the run, and a link is not what was archived. Anything else counts as
    // "different", and the packing that follows reports it.
    FILE *f = vuq_osdep_openScannedStream(pNew);
    if (!f)
        return VUQ_MSG_NOTOK;
    unsigned char *buf = readBuffer(fn);

    int result = VUQ_MSG_OK;
    uint64_t done = 0;
    for (uint32_t piece = 0; done < pNew->lenOri; piece++) {
        uint32_t len = pieceLength(pNew->lenOri - done);
        if (vuq_getDebugLevel() > 6) {
            printf("%s: reading block %lu with %.0f bytes\n", fn, (unsigned long)piece,
                   double(len));
            fflush(stdout);
        }
        int got = vuq_io_readdata(buf, int(len), f);
        if (!hasPiece()) {
            result = VUQ_MSG_NOTOK;
            break;
        }
        if (got < 0 || uint32_t(got) != len) {
            if (got == 0) {
                fprintf(stderr, "Warning: couldn't read from file '%s'\n-> aborting its %s check\n",
                        pNew->filenameExt, what);
                fflush(stderr);
            }
            result = VUQ_MSG_NOTOK;
            break;
        }
        if (!takePiece(piece, buf, len)) {
            result = VUQ_MSG_NOTOK;
            break;
        }
        done += len;
    }
    fclose(f);
    vuq_free(buf);
    return result;
}

// Compares the CRC of each piece with the old entry's data block of that piece.
int compareBlockCrcs(vuq_file_entry *pNew, vuq_file_entry *pOld)
{
    if (!sameSize(pNew, pOld, "vuq_file_checkfileswithcrc"))
        return VUQ_MSG_NOTOK;
    const vuq_block_header *pBlock = pOld->pBlockList;
    return readPieces(
        pNew, "vuq_file_checkfileswithcrc", "CRC",
        // The data blocks come first in the list; an extra-data block is no block for a piece.
        [&] { return pBlock && !(pBlock->blockInfo & VUQ_BLOCKINFO_EXTRA); },
        [&](uint32_t piece, const unsigned char *data, uint32_t len) {
            if (vuq_crc32(0, data, len) != pBlock->crc32) {
                if (vuq_getDebugLevel() > 1) {
                    printf("Info: block %lu has a different crc\n", (unsigned long)piece);
                    fflush(stdout);
                }
                return false;
            }
            pBlock = pBlock->pNext;
            return true;
        });
}

// Digests the whole file and compares it with the old entry's MD5.
int compareMd5(vuq_file_entry *pNew, vuq_file_entry *pOld)
{
    vuq_md5_context ctx;
    MD5_Initialize(&ctx);
    if (!sameSize(pNew, pOld, "vuq_file_checkfileswithmd5"))
        return VUQ_MSG_NOTOK;
    int result = readPieces(
        pNew, "vuq_file_checkfileswithmd5", "md5", [] { return true; },
        [&](uint32_t, const unsigned char *data, uint32_t len) {
            MD5_Update(&ctx, data, len);
            return true;
        });
    unsigned char digest[16];
    MD5_Final(digest, &ctx);
    // A file that could not be read whole is different whatever its partial digest says.
    if (result == VUQ_MSG_OK && memcmp(digest, pOld->md5, sizeof digest) != 0) {
        if (vuq_getDebugLevel() > 1) {
            printf("Info: both files have different md5 checksums\n");
            fflush(stdout);
        }
        result = VUQ_MSG_NOTOK;
    }
    return result;
}

} // namespace

int vuq_file_checkfileswithcrc(vuq_file_entry *pNew, vuq_file_entry *pOld)
{
    vuq_trace(4, "vuq_file_checkfileswithcrc - startup\n");
    if (!pNew)
        return refuseNull("vuq_file_checkfileswithcrc: cannot test a NULL new file\n");
    if (!pOld)
        return refuseNull("vuq_file_checkfileswithcrc: cannot test a NULL old file\n");
    uint64_t start = vuq_util_timerStart();
    int result = compareBlockCrcs(pNew, pOld);
    recordTiming(s_timeCrc, VUQ_PERF_FILE_CHECKWITHCRC, "vuq_file_checkfileswithcrc", start);
    traceResult("vuq_file_checkfileswithcrc", result);
    vuq_trace(4, "vuq_file_checkfileswithcrc - finished\n");
    return result;
}

int vuq_file_checkfileswithmd5(vuq_file_entry *pNew, vuq_file_entry *pOld)
{
    vuq_trace(4, "vuq_file_checkfileswithmd5 - startup\n");
    if (!pNew)
        return refuseNull("vuq_file_checkfileswithmd5: cannot test a NULL new file\n");
    if (!pOld)
        return refuseNull("vuq_file_checkfileswithmd5: cannot test a NULL old file\n");
    uint64_t start = vuq_util_timerStart();
    int result = compareMd5(pNew, pOld);
    recordTiming(s_timeMd5, VUQ_PERF_FILE_CHECKWITHMD5, "vuq_file_checkfileswithmd5", start);
    traceResult("vuq_file_checkfileswithmd5", result);
    vuq_trace(4, "vuq_file_checkfileswithmd5 - finished\n");
    return result;
}

int vuq_file_copyheaderlist(vuq_chapter *pChapter, vuq_file_entry *pNew, vuq_file_entry *pOld)
{
    vuq_trace(4, "vuq_file_copyheaderlist - startup\n");
    if (!pChapter)
        return refuseNull("vuq_file_copyheaderlist: cannot work with a NULL chapter\n");
    if (!pNew)
        return refuseNull("vuq_file_copyheaderlist: cannot copy headers to a NULL file\n");
    if (!pOld)
        return refuseNull("vuq_file_copyheaderlist: cannot copy headers from a NULL file\n");

    for (const vuq_block_header *pOldBlock = pOld->pBlockList;
         pOldBlock && !(pOldBlock->blockInfo & VUQ_BLOCKINFO_EXTRA); pOldBlock = pOldBlock->pNext) {
        if (vuq_getDebugLevel() > 7) {
            printf("vuq_file_copyheaderlist: trying to copy block %lu/%lu\n",
                   (unsigned long)pOldBlock->blockNo, (unsigned long)pOldBlock->fileNo);
            fflush(stdout);
        }
        // Records that stay until the program ends, as many as the files taken over.
        auto *pBlock = static_cast<vuq_block_header *>(
            vuq_calloc_lasting(sizeof(vuq_block_header), "vuq_compressStream: new pBlock"));
        if (pBlock == nullptr)
            vuq_outOfMemory("vuq_file_copyheaderlist: couldn't allocate block header\n");
        // The copy points at data stored by an earlier chapter; its block info stays as it was.
        pBlock->blockNo = pOldBlock->blockNo;
        pBlock->fileNo = pNew->fileNo;
        pBlock->dataFileNo = pOldBlock->dataFileNo;
        pBlock->crc32 = pOldBlock->crc32;
        pBlock->lenOri = pOldBlock->lenOri;
        pBlock->lenZip = pOldBlock->lenZip;
        pBlock->fileStartData = pOldBlock->fileStartData;
        pBlock->blockInfo = pOldBlock->blockInfo;
        pBlock->blockType = pOldBlock->blockType;
        pBlock->chapterNo = pChapter->chapterNo;
        vuq_fe_addBlock(pNew, pBlock);
        pNew->noOfBlocks++;
        pChapter->noOfBlockHeader++;
    }
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_file_copyheaderlist: added %lu of %lu blocks to the new file\n",
               (unsigned long)pNew->noOfBlocks, (unsigned long)pOld->noOfBlocks);
        fflush(stdout);
    }
    pNew->lenOri = pOld->lenOri;
    memcpy(pNew->md5, pOld->md5, sizeof pNew->md5);
    pNew->reserved = pOld->reserved;
    pNew->lenZip = 0;
    pNew->flags = uint8_t(pOld->flags | VUQ_FEFLAG_UNCHANGED);
    // The extra data is fetched and stored anew by the archive tool.
    pNew->noOfExtraHeaders = 0;
    pNew->lenExtra = 0;
    vuq_trace(4, "vuq_file_copyheaderlist - finished\n");
    return VUQ_MSG_OK;
}

namespace {

// The directory handled last and its chapter: consecutive files of one directory skip the walk.
std::string s_lastDir;
const vuq_chapter *s_lastChapter = nullptr;
uint16_t s_lastChapterNo = 0;

void markDirectories(vuq_chapter *pChapter, std::string path)
{
    int level = vuq_getDebugLevel();
    for (;;) {
        if (level > 5) {
            printf("vuq_file_markpath2extract: created dummy file entry for path '%s'\n",
                   path.c_str());
            fflush(stdout);
        }
        vuq_file_entry probe{};
        probe.filenameUTF8 = path.data();
        probe.lenUTF8 = uint16_t(path.size());
        vuq_file_entry *pFound = nullptr;
        if (vuq_chap_findfile(pChapter, &probe, &pFound) == 0 && pFound) {
            if (level > 5) {
                printf("vuq_file_markpath2extract: path found in chapter -> marking for extraction\n");
                fflush(stdout);
            }
            pFound->action = VUQ_ACTION_EXTRACT;
        } else if (level > 2) {
            printf("warning: dir '%s' not found in current chapter %04u\n", path.c_str(),
                   unsigned(pChapter->chapterNo));
            fflush(stdout);
        }
        size_t cut = path.rfind('/');
        if (cut == std::string::npos)
            break;
        path.resize(cut);
        if (level > 5) {
            printf("vuq_file_markpath2extract: cut path to '%s'\n", path.c_str());
            fflush(stdout);
        }
    }
}

} // namespace

int vuq_file_markpath2extract(vuq_chapter *pChapter, vuq_file_entry *pEntry)
{
    vuq_trace(4, "vuq_file_markpath2extract - startup\n");
    if (!pChapter)
        return refuseNull("vuq_file_markpath2extract: cannot test against a NULL chapter\n");
    if (!pEntry)
        return refuseNull("vuq_file_markpath2extract: cannot test a NULL file\n");
    if (vuq_getDebugLevel() > 7)
        vuq_chap_printHashInfo(pChapter);

    // Working copies are sized by the name itself: names reach the archive's limit of 1023 bytes.
    std::string name = pEntry->filenameUTF8 ? pEntry->filenameUTF8 : "";
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_file_markpath2extract: process filename '%s'\n", name.c_str());
        fflush(stdout);
    }
    uint64_t start = vuq_util_timerStart();

    size_t cut = name.rfind('/');
    if (cut != std::string::npos) {
        std::string dir = name.substr(0, cut);
        if (vuq_getDebugLevel() > 4) {
            printf("vuq_file_markpath2extract: extracted path '%s'\n", dir.c_str());
            fflush(stdout);
        }
        if (dir != s_lastDir || pChapter != s_lastChapter ||
            pChapter->chapterNo != s_lastChapterNo) {
            s_lastDir = dir;
            s_lastChapter = pChapter;
            s_lastChapterNo = pChapter->chapterNo;
            markDirectories(pChapter, dir);
        }
    }
    recordTiming(s_timeMark, VUQ_PERF_FILE_MARKPATH2EXTRACT, "vuq_file_markpath2extract", start);
    vuq_trace(4, "vuq_file_markpath2extract - finished\n");
    return VUQ_MSG_OK;
}
