// repair.cpp -- vuqarchive: mend what an interrupted run can leave behind, before this run
// writes anything
//
// A run commits in steps (commit.cpp): the chapter chunk decides what a chapter holds, the
// archive header decides which chapters count. A few values live in a second place as well and
// are rewritten a moment before or after the step that makes them true: the size and count in
// a chapter's block data chunk header, and the archive header's totals (archiveSize and
// dataFilesCount). A run killed in between leaves such a copy stale; a run killed before it
// committed leaves bytes no chapter refers to behind the end of the main file and of the data
// file it wrote to, and the data files it began. The chapter chunks are the truth; each stale
// copy is rewritten from them and what no chapter refers to is cut off or removed, with one line
// saying so.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "engine/blocks.h"
#include "engine/datafiles.h"
#include "engine/dfheader.h"
#include "engine/records.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "tools/archive/archive.h"

// `error`: why, an errno value of either sign; 0 when a line above has given the reason.
static void failRepair(vuq_arc_run *run, const char *what, int error)
{
    fprintf(stderr,
            "Error: archive '%s' was left by an interrupted run and %s cannot be repaired;\n"
            "       the run is stopped before anything else is written\n",
            run->archiveName, what);
    if (error != 0)
        fprintf(stderr, "reason: %s\n", vuq_host_errorText(error));
    fflush(stderr);
    arc_exit(VUQ_MSG_WRITE);
}

// Why a record write of the engine failed, for failRepair.
static int writeError()
{
    const int error = vuq_io_lastWriteError();
    return error != 0 ? error : VUQ_HOST_EIO;
}

// Block data chunk headers whose size or count differ from their chapter chunk's: rewritten.
static int repairBlockDataHeaders(vuq_arc_run *run, std::string *done)
{
    int repaired = 0;
    for (int i = 0; i < run->archiveChunk.noOfChapters; i++) {
        const vuq_chapter &chapter = run->pAllChapters[i];
        vuq_data_chunk chunk{};
        int rc = VUQ_MSG_READ;
        if (fseek(run->archive, long(chapter.fileStartBlockData), SEEK_SET) == 0)
            rc = vuq_io_readchunkblock(run->archive, &chunk);
        if (rc != 0 || chunk.magic != VUQ_MAGIC_BLOCKDATA)
            continue; // a damaged chapter is the readers' to report, not a stale copy
        if (chunk.size == chapter.sizeBlockDataChunk && chunk.count == chapter.noOfBlocks)
            continue;
        chunk.size = uint32_t(chapter.sizeBlockDataChunk);
        chunk.count = chapter.noOfBlocks;
        rc = VUQ_MSG_WRITE;
        if (fseek(run->archive, long(chapter.fileStartBlockData), SEEK_SET) == 0)
            rc = vuq_io_writechunkblock(run->archive, &chunk);
        if (rc != 0)
            failRepair(run, "a block data header", rc == VUQ_MSG_WRITE ? writeError() : errno);
        char what[64];
        snprintf(what, sizeof what, "%sthe block data header of chapter %d", done->empty() ? "" : ", ",
                 chapter.chapterNo);
        *done += what;
        repaired++;
    }
    return repaired;
}

// The archive header's totals, computed from the chapters as the final rewrite of a run does.
static void repairTotals(vuq_arc_run *run, uint64_t end, std::string *done)
{
    vuq_archive_chunk &a = run->archiveChunk;
    const uint64_t size = end - VUQ_ARCHIVE_CHUNK_SIZE;
    const uint16_t count = uint16_t(vuq_df_getFileCount() - 1);
    if (a.archiveSize == size && a.dataFilesCount == count)
        return;
    a.archiveSize = size;
    a.dataFilesCount = count;
    if (vuq_io_writechunkarchive(run->archive, &a) != 0)
        failRepair(run, "the archive header", writeError());
    *done += done->empty() ? "the archive header's totals" : ", the archive header's totals";
}

// Bytes behind the end of the last chapter belong to no chapter: a run appends there and
// cuts them off again when it fails; only a killed run leaves them. The main file keeps `keep`
// bytes (mainFileKeep); `size` is what it holds.
static void trimMainFile(vuq_arc_run *run, long size, uint64_t keep, std::string *done)
{
    if (size < 0 || uint64_t(size) <= keep)
        return;
    if (fflush(run->archive) != 0)
        failRepair(run, "the end of the main file", errno);
    const int cut = vuq_host_truncate(run->archiveName, int64_t(keep));
    if (cut != 0)
        failRepair(run, "the end of the main file", cut);
    arc_noteArchiveSize(keep);
    char what[96];
    snprintf(what, sizeof what, "%s%lu unused bytes cut off the main file", done->empty() ? "" : ", ",
             (unsigned long)(uint64_t(size) - keep));
    *done += what;
}

// What the main file keeps: everything up to the end of the last chapter, and never less than
// the end of a block a chapter refers to, should a damaged record place one there.
static uint64_t mainFileKeep(uint64_t end)
{
    const uint64_t stored = vuq_block_storedEnd(0);
    return stored > end ? stored : end;
}

static long mainFileSize(vuq_arc_run *run)
{
    if (fflush(run->archive) != 0 || fseek(run->archive, 0, SEEK_END) != 0)
        return -1;
    return ftell(run->archive);
}

// A file too short for a whole head that begins as the head of a data file does (a "VUQD" chunk
// header with size, count and reserved words 0): a run was killed while it began it.
static bool startsAsDataFile(const char *path, uint64_t size)
{
    unsigned char start[VUQ_DATA_CHUNK_SIZE] = {};
    const size_t want = size < sizeof start ? size_t(size) : sizeof start;
    FILE *stream = fopen(path, "rb");
    if (stream == nullptr)
        return false;
    const bool read = fread(start, 1, want, stream) == want;
    fclose(stream);
    static const unsigned char head[VUQ_DATA_CHUNK_SIZE] = {'V', 'U', 'Q', 'D'};
    return read && memcmp(start, head, want) == 0;
}

// A data file as it lies on the disk: its size, and its head record when it has a whole one.
struct df_on_disk {
    std::string path;
    uint64_t size = 0;
    bool exists = false;
    bool headRead = false;
    vuq_datafile_header head{};
};

static df_on_disk readOnDisk(const char *path)
{
    df_on_disk d;
    d.path = path;
    struct stat st {};
    if (vuq_io_check_exist_file(path, &st) != 0)
        return d;
    d.exists = true;
    d.size = uint64_t(st.st_size);
    if (!S_ISREG(st.st_mode))
        return d; // no data file (a directory in its place): nothing to read, nothing to warn about
    if (d.size < uint64_t(VUQ_DATA_CHUNK_SIZE + VUQ_DFHEADER_FIXED_SIZE))
        return d; // no whole head: not read, so that no reader warns about the short file
    FILE *stream = fopen(path, "rb");
    if (stream == nullptr)
        return d;
    vuq_data_chunk chunk{};
    d.headRead = vuq_io_readchunkblock(stream, &chunk) == 0 && chunk.magic == VUQ_MAGIC_DATAFILE &&
                 vuq_io_readDataFile(stream, &d.head, VUQ_DFMODE_DATAFILE) == 0;
    fclose(stream);
    return d;
}

// The path of data file n of this archive, whether or not a chapter names it.
static std::string dataFilePath(int n)
{
    vuq_datafile_header h{};
    snprintf(h.filename, sizeof h.filename, "%s_%04d", vuq_df_getCurrDataFilename(0), n);
    const char *path = vuq_df_createDFName(&h);
    return path != nullptr ? path : "";
}

// Data files a run began but never committed: numbered on from the last one the chapters name,
// with this archive's head (or a head the run was killed while writing), and no block of a
// chapter in them.
static std::vector<std::string> begunDataFiles(vuq_arc_run *run)
{
    std::vector<std::string> begun;
    if (run->archiveChunk.dataFilesSize == 0)
        return begun;
    const size_t headSize = VUQ_DATA_CHUNK_SIZE + VUQ_DFHEADER_FIXED_SIZE + strlen(vuq_df_getCurrDataFilename(0));
    for (int n = vuq_df_getFileCount(); n <= 0xFFFF; n++) {
        const std::string path = dataFilePath(n);
        if (path.empty())
            break;
        const df_on_disk d = readOnDisk(path.c_str());
        if (!d.exists)
            break;
        const bool ours = d.headRead && d.head.identCRC == run->archiveChunk.identCRC && d.head.datFil_No == n;
        if (!ours && !(d.size < headSize && startsAsDataFile(path.c_str(), d.size)))
            break;
        if (vuq_block_storedEnd(uint16_t(n)) != 0)
            break;
        begun.push_back(path);
    }
    return begun;
}

// Whether the chapter that began data file `reg` is the last one: then every run that wrote to
// the file was a run of that chapter, and the size its record holds is the file's size at the
// last run that counts.
static bool begunByLastChapter(const vuq_arc_run *run, const vuq_datafile_header *reg)
{
    if (run->pLastChapter == nullptr)
        return false;
    for (const vuq_datafile_header *h = run->pLastChapter->pDataFileList; h != nullptr; h = h->nxtFileData)
        if (h == reg)
            return true;
    return false;
}

// The head record rewritten with the size the file keeps, synced before the file is cut: a run
// killed between the two then finds bytes behind the size the head records, and cuts them.
// 0, or why it failed (an errno value of either sign).
static int rewriteHeadSize(df_on_disk &d, uint64_t keep)
{
    FILE *stream = fopen(d.path.c_str(), "r+b");
    if (stream == nullptr)
        return errno;
    d.head.curDataSize = uint32_t(keep);
    int error = 0;
    if (fseek(stream, long(VUQ_DATA_CHUNK_SIZE), SEEK_SET) != 0)
        error = errno;
    else if (vuq_io_writeDataFile(stream, &d.head, VUQ_DFMODE_DATAFILE) != 0)
        error = writeError();
    else
        error = vuq_host_syncStream(stream);
    if (fclose(stream) != 0 && error == 0)
        error = errno;
    return error;
}

// Bytes of a data file behind the size the archive's chapters give it belong to a run that was
// killed: it appended blocks there, and rewrote the head with the new size when it closed the
// file (at a rollover, or at its end before it committed). Only the last data file is ever
// written, and a run closes it after its last block, so only the head of a last data file that
// records the file's whole size can hold such a size. That head is not believed when the run
// that wrote it is known to have been interrupted (it began a data file, or left bytes behind
// the main file) or when the record of the chapter that began the file holds the size exactly;
// the size is then the larger of that record and the end of the furthest block a chapter refers
// to. The size kept is never below either of the two: a damaged size must not cost stored data.
static void trimDataFiles(vuq_arc_run *run, bool interrupted, std::string *done)
{
    const int count = vuq_df_getFileCount();
    bool changed = false;
    for (int n = 1; n < count; n++) {
        vuq_datafile_header *reg = vuq_df_getCurrDataFile(n);
        const char *name = reg != nullptr ? vuq_df_createDFName(reg) : nullptr;
        if (name == nullptr)
            continue;
        df_on_disk d = readOnDisk(name);
        if (!d.headRead)
            continue;
        uint64_t keep = vuq_df_getRecordedSize(n);
        if (d.head.ownFilePositionDF > keep)
            keep = d.head.ownFilePositionDF;
        const bool closedLast = n == count - 1 && d.head.curDataSize >= d.size;
        const bool headBelieved = !closedLast || !(interrupted || begunByLastChapter(run, reg));
        if (headBelieved && d.head.curDataSize > keep)
            keep = d.head.curDataSize;
        if (d.size <= keep)
            continue;
        const uint64_t stored = vuq_block_storedEnd(uint16_t(n));
        if (stored > keep)
            keep = stored;
        if (d.size <= keep)
            continue;
        if (d.head.curDataSize > keep)
            if (const int error = rewriteHeadSize(d, keep); error != 0)
                failRepair(run, "the head of a data file", error);
        const int cut = vuq_host_truncate(d.path.c_str(), int64_t(keep));
        if (cut != 0)
            failRepair(run, "the end of a data file", cut);
        if (arc_syncPath(d.path.c_str()) != 0)
            failRepair(run, "the end of a data file", 0);
        reg->curDataSize = uint32_t(keep);
        changed = true;
        char what[96];
        snprintf(what, sizeof what, "%s%lu unused bytes cut off data file %d", done->empty() ? "" : ", ",
                 (unsigned long)(d.size - keep), n);
        *done += what;
    }
    if (changed)
        arc_noteDataFiles(); // a failing run puts the last data file back to its size from now on
}

// Data files an interrupted run began hold only its own blocks: removed, the last first.
static void removeBegunDataFiles(vuq_arc_run *run, const std::vector<std::string> &begun, std::string *done)
{
    const int first = vuq_df_getFileCount();
    for (size_t k = begun.size(); k-- > 0;)
        if (const int gone = vuq_host_unlink(begun[k].c_str()); gone != 0)
            failRepair(run, "a data file no chapter refers to", gone);
    if (begun.empty())
        return;
    char what[128];
    if (begun.size() == 1)
        snprintf(what, sizeof what, "%sdata file %d removed (no chapter refers to it)", done->empty() ? "" : ", ",
                 first);
    else
        snprintf(what, sizeof what, "%sdata files %d to %d removed (no chapter refers to them)",
                 done->empty() ? "" : ", ", first, first + int(begun.size()) - 1);
    *done += what;
}

void arc_repairInterruptedRun(vuq_arc_run *run)
{
    const uint64_t end = run->pLastChapter != nullptr ? run->oldChapterEnd : VUQ_ARCHIVE_CHUNK_SIZE;
    std::string done;
    // What tells of an interrupted run is looked at before anything is mended: the data files
    // are mended first (each step safe to be cut short), so that a repair killed half-way still
    // finds what it needs.
    const std::vector<std::string> begun = begunDataFiles(run);
    const long mainSize = mainFileSize(run);
    const uint64_t mainKeep = mainFileKeep(end);
    const bool interrupted = !begun.empty() || (mainSize >= 0 && uint64_t(mainSize) > mainKeep);
    repairBlockDataHeaders(run, &done);
    repairTotals(run, end, &done);
    trimDataFiles(run, interrupted, &done);
    removeBegunDataFiles(run, begun, &done);
    trimMainFile(run, mainSize, mainKeep, &done);
    if (done.empty())
        return;
    if (arc_syncStream(run->archive) != 0)
        failRepair(run, "the main file", 0);
    printf("repaired archive after an interrupted run: %s\n", done.c_str());
    fflush(stdout);
}
