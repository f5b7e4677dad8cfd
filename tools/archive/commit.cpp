// commit.cpp -- vuqarchive: the chapter's sections written, then the inventory rewritten in
// place and committed
//
// The order of the final writes is what keeps a killed or failing run harmless: every block and
// section is made durable first, then the chunk headers and the chapter chunk are rewritten and
// made durable, and the archive header, which alone makes a new chapter count, comes last. A
// write or sync that fails on the way ends the run with -6 and its reason, and the archive is
// put back as it was (arc_failCommit), the bytes rewritten in place included.

#include <cerrno>
#include <cstdio>

#include "engine/blocks.h"
#include "engine/datafiles.h"
#include "engine/records.h"
#include "engine/sections.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "tools/archive/archive.h"

// ---- the sections ----

// A write or flush of the commit failed: `what` (one line) and the system's reason on a line of
// its own (`error` an errno value of either sign; 0, none known, gives the text of -6), then the
// run ends with -6 and the archive is put back as it was (arc_failCommit says whether it was).
[[noreturn]] static void failWrite(const char *what, int error)
{
    fputs(what, stderr);
    fprintf(stderr, "reason: %s\n",
            error != 0 ? vuq_host_errorText(error) : vuq_util_msgcode2print(VUQ_MSG_WRITE));
    fflush(stderr);
    arc_failCommit(VUQ_MSG_WRITE);
}

// A record write of the engine failed (vuq_io_writedata kept why): -6 with its reason; any other
// code (an internal error) with that code's text.
[[noreturn]] static void failRecordWrite(const char *what, int rc)
{
    if (rc == VUQ_MSG_WRITE)
        failWrite(what, vuq_io_lastWriteError());
    fputs(what, stderr);
    fprintf(stderr, "reason: %s\n", vuq_util_msgcode2print(rc));
    fflush(stderr);
    arc_failCommit(rc);
}

static long archivePosition(vuq_arc_run *run)
{
    long at = ftell(run->archive);
    if (at < 0) {
        fprintf(stderr, "Error: cannot tell the position in archive file '%s'\n", run->archiveName);
        fflush(stderr);
        arc_failCommit(VUQ_MSG_WRITE);
    }
    return at;
}

// Writes one section: aligned chunk header, then the records by `writer`.
static void writeSection(vuq_arc_run *run, vuq_data_chunk *chunk, const char *chunkError,
                         const char *banner, int (*writer)(vuq_chapter *, FILE *))
{
    const int level = vuq_getDebugLevel();
    long noted = archivePosition(run);
    // What the stream holds goes out first: a full disk then shows here, with its reason, and
    // not as a failed seek of the alignment.
    if (fflush(run->archive) != 0)
        failWrite(chunkError, errno);
    // A seek to where the stream stands: after a flush the C library no longer knows its
    // position and would ask the kernel for it again at every record of the section.
    if (vuq_io_doQuadAlign(run->archive) != 0 || fseek(run->archive, archivePosition(run), SEEK_SET) != 0)
        failWrite(chunkError, errno);
    if (uint64_t(archivePosition(run)) + VUQ_DATA_CHUNK_SIZE > VUQ_ARC_MAXPOS)
        arc_stopAtPositionLimit("the chapter's inventory");
    int rc = vuq_io_writechunkblock(run->archive, chunk);
    if (rc != 0)
        failRecordWrite(chunkError, rc);
    if (level > 2) {
        vuq_printTimeMillis();
        fputs(banner, stdout);
    }
    fflush(stdout);
    rc = writer(&run->currChapter, run->archive);
    if (rc != 0) {
        char what[96];
        snprintf(what, sizeof what, "Error: writing the inventory of chapter %d failed\n",
                 run->currChapter.chapterNo);
        failRecordWrite(what, rc);
    }
    run->bytesWritten += double(archivePosition(run) - noted);
}

// Closes the data file the blocks went to: its last blocks and its head written, checked.
static void closeDataFile()
{
    const int n = vuq_df_getCurrWriteFileNo();
    vuq_datafile_header *header = vuq_df_getCurrDataFile(n);
    if (header != nullptr && header->fileStatus == VUQ_DATAFILE_OPENREADWRITE &&
        header->fileHandle != nullptr && fflush(header->fileHandle) != 0) {
        const int error = errno;
        char what[VUQ_ARC_NAMELEN + 64];
        snprintf(what, sizeof what, "Error: writing data file '%s' failed\n", header->filename);
        failWrite(what, error);
    }
    int rc = vuq_df_closeDataFile(n);
    if (rc != 0) {
        char what[64];
        snprintf(what, sizeof what, "Error: closing data file %d failed\n", n);
        failRecordWrite(what, rc);
    }
}

void arc_writeSections(vuq_arc_run *run)
{
    const int level = vuq_getDebugLevel();
    if (run->archiveChunk.dataFilesSize != 0)
        closeDataFile();
    if (level > 1)
        vuq_block_printHashInfo();

    writeSection(run, &run->chunkBlockHeader, "Error writing block header chunk\n",
                 "write all block header ========================================\n",
                 vuq_chap_writeAllBlockHeader);
    vuq_block_datachunk_init(&run->chunkFileEntries, VUQ_MAGIC_FILEENTRY, 0, 0);
    writeSection(run, &run->chunkFileEntries, "Error writing file entry chunk\n",
                 "write all file entries ========================================\n",
                 vuq_chap_writeAllFileEntries);
    writeSection(run, &run->chunkDataFiles, "Error writing data files data chunk\n",
                 "write all data files header ===================================\n",
                 vuq_chap_writeAllDatFilesHeader);
    run->endOfChapter = uint64_t(archivePosition(run));
    // Every position of the inventory is 32 bits wide; a chapter that ends beyond them could
    // never be read back.
    if (run->endOfChapter > VUQ_ARC_MAXPOS)
        arc_stopAtPositionLimit("the chapter's inventory");

    if (level > 6)
        printf("end of file at 0x%lX\n", (unsigned long)run->endOfChapter);
    printf("\n");
    if (level > 1)
        vuq_printTimeMillis();
    printf("now updating archive inventory\n");
    fflush(stdout);
}

// ---- the final rewrite ----

static void setFinalSizes(vuq_arc_run *run)
{
    const int level = vuq_getDebugLevel();
    vuq_chapter &c = run->currChapter;
    vuq_archive_chunk &a = run->archiveChunk;
    const uint64_t E = run->endOfChapter;
    const uint32_t posB = run->chunkBlockData.ownFilePosition;
    const uint32_t posH = run->chunkBlockHeader.ownFilePosition;
    const uint32_t posF = run->chunkFileEntries.ownFilePosition;
    const uint32_t posD = run->chunkDataFiles.ownFilePosition;

    a.archiveSize = E - VUQ_ARCHIVE_CHUNK_SIZE;
    a.firstChapter = VUQ_FIRST_CHAPTER_POS;
    a.lastChapter = c.ownFilePosition;
    a.dataFilesCount = uint16_t(vuq_df_getFileCount() - 1);

    run->chunkBlockData.size = posH - posB - VUQ_DATA_CHUNK_SIZE;
    run->chunkBlockData.count = c.noOfBlocks;
    run->chunkBlockHeader.size = posF - posH - VUQ_DATA_CHUNK_SIZE;
    run->chunkBlockHeader.count = c.noOfBlockHeader;
    run->chunkFileEntries.size = posD - posF - VUQ_DATA_CHUNK_SIZE;
    run->chunkFileEntries.count = 0;
    run->chunkDataFiles.size = uint32_t(E - posD - VUQ_DATA_CHUNK_SIZE);
    run->chunkDataFiles.count = 0;

    c.fileStartBlockData = posB;
    c.fileStartBlockHeader = posH;
    c.fileStartFileEntries = posF;
    c.fileStartDataFiles = posD;
    c.sizeBlockDataChunk = run->chunkBlockData.size;
    c.sizeBlockHeader = run->chunkBlockHeader.size;
    c.sizeFileEntries = run->chunkFileEntries.size;
    c.sizeDataFiles = run->chunkDataFiles.size;
    c.chapterSize = E - c.ownFilePosition - VUQ_CHAPTER_CHUNK_SIZE;

    if (level > 6) {
        printf("chapter start   is 0x%lX\n", (unsigned long)c.ownFilePosition);
        printf("chunk size      is 0x%x\n", VUQ_CHAPTER_CHUNK_SIZE);
        printf("-> chapter size is 0x%llX\n", (unsigned long long)c.chapterSize);
    }
    if (level > 4)
        printf("and write them again ===========================================\n");
    fflush(stdout);
}

// A rewrite of the commit failed: its line with the reason, then the archive is put back.
[[noreturn]] static void failRewrite(vuq_arc_run *run, const char *what, int rc, int error)
{
    char line[VUQ_ARC_NAMELEN + 96];
    snprintf(line, sizeof line, "Error: rewriting the %s of archive file '%s' failed\n", what,
             run->archiveName);
    if (rc == VUQ_MSG_WRITE && error == 0)
        error = vuq_io_lastWriteError();
    if (rc == VUQ_MSG_WRITE)
        failWrite(line, error);
    failRecordWrite(line, rc);
}

// Moves to a record of the inventory and writes it there by `write`; a seek that fails (it
// writes out what the stream holds) is a write error too.
template <typename Record>
static void rewriteAt(vuq_arc_run *run, uint32_t position, Record *record, int (*write)(FILE *, Record *),
                      const char *what)
{
    if (fseek(run->archive, long(position), SEEK_SET) != 0)
        failRewrite(run, what, VUQ_MSG_WRITE, errno);
    int rc = write(run->archive, record);
    if (rc != 0)
        failRewrite(run, what, rc, 0);
}

static void rewriteChunkHeader(vuq_arc_run *run, vuq_data_chunk *chunk, const char *label)
{
    if (vuq_getDebugLevel() > 6)
        printf("chunk '%s' at %lX again ...\n", label, (unsigned long)chunk->ownFilePosition);
    rewriteAt(run, chunk->ownFilePosition, chunk, vuq_io_writechunkblock, label);
}

// Every byte written so far, on the disk (arc_syncStream prints the error and reason lines).
static void syncArchive(vuq_arc_run *run)
{
    if (arc_syncStream(run->archive) != 0)
        arc_failCommit(VUQ_MSG_WRITE);
}

// Data files written by this run: every one from the first that took a block to the last, and
// the one before it, whose head the run rewrote when it found it full.
static void syncDataFiles(vuq_arc_run *run)
{
    if (run->archiveChunk.dataFilesSize == 0 || run->firstWrittenDataFile < 1)
        return;
    for (int n = run->firstWrittenDataFile > 1 ? run->firstWrittenDataFile - 1 : 1; n < vuq_df_getFileCount(); n++) {
        vuq_datafile_header *header = vuq_df_getCurrDataFile(n);
        const char *path = header != nullptr ? vuq_df_createDFName(header) : nullptr;
        if (path == nullptr) {
            fprintf(stderr, "Error: data file %d of archive file '%s' has no name\n", n, run->archiveName);
            fflush(stderr);
            arc_failCommit(VUQ_MSG_WRITE);
        }
        if (arc_syncPath(path) != 0)
            arc_failCommit(VUQ_MSG_WRITE);
    }
}

// The bytes the commit is about to rewrite in place, as they are on the disk: a failure from
// here on writes them back. (Those of a new chapter lie behind the old end and are cut off.)
static void keepInPlace(vuq_arc_run *run)
{
    const struct {
        uint64_t offset;
        size_t length;
        int switches;
    } places[] = {
        {0, VUQ_ARCHIVE_CHUNK_SIZE, !opt_lastChapter},
        {run->currChapter.ownFilePosition, VUQ_CHAPTER_CHUNK_SIZE, opt_lastChapter},
        {run->chunkBlockData.ownFilePosition, VUQ_DATA_CHUNK_SIZE, 0},
        {run->chunkBlockHeader.ownFilePosition, VUQ_DATA_CHUNK_SIZE, 0},
        {run->chunkFileEntries.ownFilePosition, VUQ_DATA_CHUNK_SIZE, 0},
        {run->chunkDataFiles.ownFilePosition, VUQ_DATA_CHUNK_SIZE, 0},
    };
    for (const auto &place : places) {
        int rc = arc_keepInPlace(place.offset, place.length, place.switches);
        if (rc != 0) {
            fprintf(stderr, "Error: reading archive file '%s' before its inventory is rewritten failed\n"
                            "reason: %s\n", run->archiveName, vuq_host_errorText(rc));
            fflush(stderr);
            arc_failCommit(VUQ_MSG_READ);
        }
    }
}

void arc_rewriteInventory(vuq_arc_run *run)
{
    setFinalSizes(run);
    // 1. Blocks and sections on the disk before anything points at them. Nothing the archive's
    // chapters refer to has changed yet.
    syncDataFiles(run);
    syncArchive(run);
    keepInPlace(run);

    // 2. The chapter: its chunk headers (synced), then its chunk. For a reopened last chapter
    // the chunk is the switch from the old sections to the new ones; the size and count in its
    // block data header change a moment before, the archive header's totals a moment after: a
    // run killed in between leaves those copies stale, and the next run rewrites them from the
    // chapter chunk (repair.cpp) before it writes anything else. A run that fails in between
    // writes back what it changed.
    rewriteChunkHeader(run, &run->chunkBlockData, "block data");
    rewriteChunkHeader(run, &run->chunkBlockHeader, "block header");
    rewriteChunkHeader(run, &run->chunkFileEntries, "file entry");
    rewriteChunkHeader(run, &run->chunkDataFiles, "data files header");
    syncArchive(run);
    if (vuq_getDebugLevel() > 6)
        printf("chunk 'chapter' at %lX again ...\n", (unsigned long)run->currChapter.ownFilePosition);
    rewriteAt(run, run->currChapter.ownFilePosition, &run->currChapter, vuq_io_writechunkchapter,
              "chapter chunk");
    syncArchive(run);

    // 3. The archive header last: only now does a new chapter count.
    if (vuq_getDebugLevel() > 6)
        printf("chunk 'archive' at %lX again ...\n", 0ul);
    rewriteAt(run, 0, &run->archiveChunk, vuq_io_writechunkarchive, "archive header");
    syncArchive(run);
    // On the disk: from here on nothing is put back.
    arc_allowTruncate(0);
    fflush(stdout);
    // Every byte is synced already; a close that reports an error can lose none of them.
    if (fclose(run->archive) != 0) {
        fprintf(stderr, "Warning: closing archive file '%s' reported: %s (the chapter is written and\n"
                        "         synced)\n",
                run->archiveName, vuq_host_errorText(errno));
        fflush(stderr);
    }
    run->archive = nullptr;
}
