// repair.cpp -- vuqarchive: mend what an interrupted run can leave behind, before this run
// writes anything
//
// A run commits in steps (inventory.cpp): the chapter chunk decides what a chapter holds, the
// archive header decides which chapters count. A few values live in a second place as well and
// are rewritten a moment before or after the step that makes them true: the size and count in
// a chapter's block data chunk header, and the archive header's totals (archiveSize and
// dataFilesCount). A run killed in between leaves such a copy stale, and bytes no chapter
// refers to behind the end of the main file or of the last data file. The chapter chunks are
// the truth; each stale copy is rewritten from them, with one line saying so.

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "engine/blocks.h"
#include "engine/datafiles.h"
#include "engine/dfheader.h"
#include "engine/records.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "tools/archive/archive.h"

static void failRepair(vuq_arc_run *run, const char *what)
{
    fprintf(stderr,
            "Error: archive '%s' was left by an interrupted run and %s cannot be repaired;\n"
            "       the run is stopped before anything else is written\n",
            run->archiveName, what);
    fflush(stderr);
    arc_exit(VUQ_MSG_WRITE);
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
            failRepair(run, "a block data header");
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
        failRepair(run, "the archive header");
    *done += done->empty() ? "the archive header's totals" : ", the archive header's totals";
}

// Bytes behind the end of the last chapter belong to no chapter: a run appends there and
// cuts them off again when it fails; only a killed run leaves them.
static void trimMainFile(vuq_arc_run *run, uint64_t end, std::string *done)
{
    long size = -1;
    if (fseek(run->archive, 0, SEEK_END) == 0)
        size = ftell(run->archive);
    // Never below a block a chapter refers to, should a damaged record place one there.
    const uint64_t stored = vuq_block_storedEnd(0);
    if (stored > end)
        end = stored;
    if (size < 0 || uint64_t(size) <= end)
        return;
    if (fflush(run->archive) != 0 || vuq_host_truncate(run->archiveName, int64_t(end)) != 0)
        failRepair(run, "the end of the main file");
    arc_noteArchiveSize(end);
    char what[96];
    snprintf(what, sizeof what, "%s%lu unused bytes cut off the main file", done->empty() ? "" : ", ",
             (unsigned long)(uint64_t(size) - end));
    *done += what;
}

// The last data file's head records its size when a run closed it, before that run committed;
// bytes behind it are those of a run killed while it wrote blocks.
static void trimLastDataFile(vuq_arc_run *run, std::string *done)
{
    const int n = vuq_df_getFileCount() - 1;
    if (n < 1)
        return;
    vuq_datafile_header *reg = vuq_df_getCurrDataFile(n);
    const char *name = reg != nullptr ? vuq_df_createDFName(reg) : nullptr;
    if (name == nullptr)
        return;
    const std::string path = name;
    struct stat st {};
    if (vuq_io_check_exist_file(path.c_str(), &st) != 0)
        return;
    FILE *stream = vuq_df_getReadHandle(n);
    vuq_data_chunk chunk{};
    vuq_datafile_header head{};
    bool read = stream != nullptr && fseek(stream, 0, SEEK_SET) == 0 &&
                vuq_io_readchunkblock(stream, &chunk) == 0 && chunk.magic == VUQ_MAGIC_DATAFILE &&
                vuq_io_readDataFile(stream, &head, VUQ_DFMODE_DATAFILE) == 0;
    if (stream != nullptr)
        fclose(stream);
    reg->fileHandle = nullptr;
    reg->fileStatus = VUQ_DATAFILE_CLOSED;
    if (!read)
        return;
    // Never below a block that a chapter refers to: a damaged size in the head must not cost
    // stored data.
    uint64_t keep = head.curDataSize;
    const uint64_t stored = vuq_block_storedEnd(uint16_t(n));
    if (stored > keep)
        keep = stored;
    if (uint64_t(st.st_size) <= keep)
        return;
    if (vuq_host_truncate(path.c_str(), int64_t(keep)) != 0)
        failRepair(run, "the end of the last data file");
    reg->curDataSize = uint32_t(keep);
    arc_noteDataFiles(); // a failing run puts the data file back to its size from now on
    char what[96];
    snprintf(what, sizeof what, "%s%lu unused bytes cut off data file %d", done->empty() ? "" : ", ",
             (unsigned long)(uint64_t(st.st_size) - keep), n);
    *done += what;
}

void arc_repairInterruptedRun(vuq_arc_run *run)
{
    const uint64_t end = run->pLastChapter != nullptr ? run->oldChapterEnd : VUQ_ARCHIVE_CHUNK_SIZE;
    std::string done;
    repairBlockDataHeaders(run, &done);
    repairTotals(run, end, &done);
    trimMainFile(run, end, &done);
    trimLastDataFile(run, &done);
    if (done.empty())
        return;
    if (arc_syncStream(run->archive) != 0)
        failRepair(run, "the main file");
    printf("repaired archive after an interrupted run: %s\n", done.c_str());
    fflush(stdout);
}
