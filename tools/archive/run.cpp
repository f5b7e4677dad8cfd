// run.cpp -- vuqarchive: open and lock the archive, read its header and every chapter's inventory,
// and make the chapter of this run ready (a new one, or the last one reopened)
//
// Nothing in the archive is changed here but the new chapter's chunk and empty block data
// header, which lie behind the last chapter and count only once the archive header is
// rewritten at the very end of the run.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/chapters.h"
#include "engine/codepage.h"
#include "engine/datafiles.h"
#include "engine/ferecord.h"
#include "engine/filelist.h"
#include "engine/records.h"
#include "engine/sections.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/osdep.h"
#include "tools/archive/archive.h"

static void failWith(int code, const char *format, int value)
{
    fprintf(stderr, format, value);
    fflush(stderr);
    arc_exit(code);
}

void arc_openArchive(vuq_arc_run *run)
{
    if (vuq_getDebugLevel() > 4)
        printf("trying to open archiv file\n");
    run->archive = fopen(run->archiveName, "rb+");
    if (run->archive == nullptr) {
        const int error = errno;
        fprintf(stderr, "could not open archive file '%s'\nreason: %s\n", run->archiveName,
                vuq_host_errorText(error));
        fflush(stderr);
        arc_exit(VUQ_MSG_OPEN);
    }
    // Two runs writing one archive would interleave their chapters: the second waits for no one
    // and refuses at once.
    int locked = arc_lockArchive(run->archive);
    if (locked == VUQ_HOST_LOCKED)
        fprintf(stderr,
                "Error: archive file '%s' is in use by another program (it is locked);\n"
                "       try again when that run has finished\n",
                run->archiveName);
    else if (locked != 0)
        fprintf(stderr, "Error: archive file '%s' cannot be locked\nreason: %s\n", run->archiveName,
                vuq_host_errorText(locked));
    if (locked != 0) {
        fflush(stderr);
        arc_exit(VUQ_MSG_OPEN);
    }
    const int size = 16384;
    char *buffer = static_cast<char *>(vuq_calloc(size, 1, "IO buffer"));
    if (buffer != nullptr) {
        if (setvbuf(run->archive, buffer, _IOFBF, size) != 0)
            printf("Error: could not activate IO buffer\n\n");
        else if (vuq_getDebugLevel() > 6)
            printf("using IO buffer with %d bytes\n\n", size);
    }
    fflush(stdout);
}

void arc_readArchiveHeader(vuq_arc_run *run)
{
    const int level = vuq_getDebugLevel();
    if (level > 1) {
        vuq_printTimeMillis();
        printf("opening current archive file\n\n");
    }
    if (level > 4)
        printf("trying to read archiv header\n");
    fflush(stdout);
    vuq_io_doQuadAlign(run->archive);
    int rc = vuq_io_readchunkarchive(run->archive, &run->archiveChunk);
    if (rc != 0)
        failWith(rc, "error %d reading archiv header\n", rc);

    vuq_archive_chunk &arc = run->archiveChunk;
    vuq_setBlockSettings(arc.blockSize, uint16_t(arc.compression & 0xFF));
    if ((arc.compression >> 8) != 0) {
        fprintf(stderr, "\nError: archiv '%s' uses %s compression method\n", run->archiveName,
                "BZIP2");
        fprintf(stderr, "Your VUQ is compiled with %s compression method\n", "ZLIB");
        fflush(stderr);
        arc_exit(VUQ_MSG_METHOD);
    }
    // The header is outside input: a block size below the archive's range (a damaged header)
    // would cut files into empty blocks forever, a level above 9 fail every block, and a data
    // file size that vuqcreate never sets (0, or 64 KiB to 2 GiB - 1) would start data files
    // in an archive that has none, or data files that cannot hold one block.
    const uint32_t dfSize = arc.dataFilesSize;
    if (arc.blockSize < 512 || currCompression > 9 ||
        (dfSize != 0 && (dfSize < 65536 || dfSize > 2147483647u))) {
        fprintf(stderr,
                "Error: archive '%s' has a damaged header (block size %u, level %u, data file "
                "size %lu)\n",
                run->archiveName, unsigned(arc.blockSize), unsigned(currCompression),
                (unsigned long)dfSize);
        fflush(stderr);
        arc_exit(VUQ_MSG_CORRUPT);
    }

    if (level > 1)
        printf("archive file has %d chapters\n", arc.noOfChapters);
    if (level > 2) {
        printf("archive file created with block size %d\n", arc.blockSize);
        printf("archive file created with compression %d\n", int(currCompression));
        printf("archive file created with data files size %lu\n", (unsigned long)arc.dataFilesSize);
        printf("archive file created with VUQ version %s\n", arc.vuqver);
    }
    printf("\n");
    fflush(stdout);

    // An archive without chapters can only get its first chapter, and has nothing to compare.
    if (arc.noOfChapters == 0) {
        opt_newChapter = 1;
        opt_lastChapter = 0;
        opt_compareMethod = VUQ_COMPARE_EXACT;
    }
}

void arc_setupEngine(vuq_arc_run *run)
{
    // The archive's own files are never archived: they are told by device and inode when each
    // entry is reached (arc_isOwnFile), under whatever name the list holds them. The archive's
    // name is not used as a mask: masks match without regard to case and take '*', '?' and '['
    // as wildcards, so "a.vuq" would also leave out a file "A.VUQ", and "a.vuq_*" a file
    // "a.vuq_notes" that is no data file -- silently.

    vuq_block_init(currBlockSize, currCompression);
    vuq_block_datachunk_init(&run->chunkBlockData, VUQ_MAGIC_BLOCKDATA, 0, 0);
    vuq_block_datachunk_init(&run->chunkBlockHeader, VUQ_MAGIC_BLOCKHEADER, 0, 0);
    vuq_block_datachunk_init(&run->chunkDataFiles, VUQ_MAGIC_DATAFILE, 0, 0);
    char internal[VUQ_ARC_NAMELEN + 16];
    snprintf(internal, sizeof internal, "%s", vuq_osdep_makeIntFileName(run->archiveName));
    int rc = vuq_df_init(&run->archiveChunk, run->archive, internal);
    if (rc != 0)
        failWith(rc, "Error: cannot set up the data files of the archive (%d)\n", rc);
    run->firstWrittenDataFile = -1;
    run->writeDataFileNo = -1;
}

// The position where the chapter after `chapter` begins (its end, moved up to 4 on reading).
static uint64_t chapterEnd(const vuq_chapter &chapter)
{
    return uint64_t(chapter.ownFilePosition) + VUQ_CHAPTER_CHUNK_SIZE + chapter.chapterSize;
}

static uint64_t quadAligned(uint64_t position)
{
    return (position + 3) & ~uint64_t(3);
}

// Where the last chapter ends, so that this run writes behind it. A last chapter whose sections
// reach beyond its recorded end (a damaged chapterSize: the run would write over them, and a
// chapter written further on could not be found by the readers, who walk by that size), or that
// is said to reach beyond the end of the main file, is damaged: the run stops before it writes.
static uint64_t lastChapterEnd(vuq_arc_run *run, const vuq_chapter &last)
{
    const uint64_t end = chapterEnd(last);
    const uint64_t sections[][2] = {
        {last.fileStartBlockData, last.sizeBlockDataChunk},
        {last.fileStartBlockHeader, last.sizeBlockHeader},
        {last.fileStartFileEntries, last.sizeFileEntries},
        {last.fileStartDataFiles, last.sizeDataFiles},
    };
    bool damaged = false;
    for (const auto &section : sections)
        damaged = damaged || section[0] + VUQ_DATA_CHUNK_SIZE + section[1] > end;
    long fileSize = -1;
    if (fseek(run->archive, 0, SEEK_END) == 0)
        fileSize = ftell(run->archive);
    if (damaged || fileSize < 0 || end > uint64_t(fileSize)) {
        fprintf(stderr,
                "Error: the last chapter (%d) of archive '%s' is damaged: its size does not match\n"
                "       its sections or the file; the run is stopped before anything is written\n",
                last.chapterNo, run->archiveName);
        fflush(stderr);
        arc_exit(VUQ_MSG_CORRUPT);
    }
    return end;
}

// Reads the file entries of a chapter the comparison methods search (with its name hash) and
// hands its block records to them.
static void readCompareChapter(vuq_arc_run *run, vuq_chapter &chapter)
{
    const int level = vuq_getDebugLevel();
    vuq_chap_initFileHash(&chapter);
    if (level > 2) {
        vuq_printTimeMillis();
        printf("reading all %lu file entries of chapter %d\n", (unsigned long)chapter.noOfFiles,
               chapter.chapterNo);
        fflush(stdout);
    }
    int rc = vuq_chap_readAllFileEntries(&chapter, run->archive);
    if (rc != 0) {
        fprintf(stderr, "Error: reading all file entries of chapter %d resulted in %d\n",
                chapter.chapterNo, rc);
        fflush(stderr);
        arc_exit(rc);
    }
    if (level > 2) {
        vuq_printTimeMillis();
        printf("rebuilding block header list for each file of chapter %d\n", chapter.chapterNo);
        fflush(stdout);
    }
    rc = vuq_chap_rebuildBlockHeaderList(&chapter);
    if (rc != 0) {
        fprintf(stderr, "Error: rebuilding block header list of chapter %d resulted in %d\n",
                chapter.chapterNo, rc);
        fflush(stderr);
        arc_exit(rc);
    }
}

// Every data file the chapters name must be there and belong to this archive before anything is
// written: a block deduplicated against a block of a missing data file could never be restored.
// Each data file is checked (each failure gives its own line); a foreign one or one that is no
// data file at all ends the program in the check itself.
static void checkDataFiles(vuq_arc_run *run)
{
    int first = 0;
    int failed = 0;
    for (int n = 1; n < vuq_df_getFileCount(); n++) {
        int rc = vuq_df_checkDataFile(n);
        if (rc != 0) {
            failed++;
            if (first == 0)
                first = rc;
        }
    }
    if (failed == 0) {
        arc_noteDataFiles();
        return;
    }
    fprintf(stderr,
            "Error: %d data file(s) of archive '%s' missing or damaged (see above);\n"
            "       the run is stopped before anything is written\n",
            failed, run->archiveName);
    fflush(stderr);
    arc_exit(first);
}

// Every chapter stores its whole inventory (a block record per block of every file, a file
// entry per file) in the main file, whose positions are 32 bits; data files take only the
// blocks. An archive kept one chapter a night therefore fills its main file after about
// 4 GiB / (inventory of one chapter) chapters, and the run that would pass the limit must say
// so before it reads a single file, not after. The inventory is estimated from what is known
// before: the block records of the chapter the run compares with (the last chapter when it
// compares with none: the blocks of the tree as it was), with -l the whole inventory of the
// last chapter (written again behind it), and a file entry for every name the scan found.
// New block data in an archive without data files is not foreseen here; its own check stops
// the run when a block would pass the limit.
static void checkInventoryRoom(vuq_arc_run *run, int compareWith)
{
    const int count = run->archiveChunk.noOfChapters;
    uint64_t records = 0;
    uint64_t inventory = 0;
    const int reference = compareWith >= 0 ? compareWith : count - 1;
    if (reference >= 0)
        records += run->pAllChapters[reference].noOfBlockHeader;
    if (opt_lastChapter && count > 0) {
        const vuq_chapter &last = run->pAllChapters[count - 1];
        inventory += uint64_t(last.sizeBlockHeader) + last.sizeFileEntries + last.sizeDataFiles;
    }
    uint64_t names = 0;
    for (vuq_file_entry *e = run->fileList.pFirstFile; e != nullptr; e = e->pNextFile) {
        if (e->action == VUQ_ACTION_IGNORE)
            continue;
        inventory += uint64_t(VUQ_FERECORD_FIXED_SIZE) + e->lenUTF8;
        names++;
    }
    inventory += records * VUQ_BLOCK_RECORD_SIZE;
    // The chapter chunk, four chunk headers with their alignment, and room for the headers of
    // data files this run may begin.
    inventory += VUQ_CHAPTER_CHUNK_SIZE + 4 * (VUQ_DATA_CHUNK_SIZE + 4) + 16 * (VUQ_DFHEADER_FIXED_SIZE + 262);
    const uint64_t end = count > 0 ? quadAligned(run->oldChapterEnd) : VUQ_ARCHIVE_CHUNK_SIZE;
    if (vuq_getDebugLevel() > 1) {
        printf("inventory of this run: about %llu bytes (%llu block records, %llu names) behind %llu\n",
               (unsigned long long)inventory, (unsigned long long)records, (unsigned long long)names,
               (unsigned long long)end);
        fflush(stdout);
    }
    if (end + inventory <= VUQ_ARC_MAXPOS)
        return;
    fprintf(stderr,
            "Error: archive '%s' is full: the inventories of all chapters fill the main file.\n"
            "       It holds %llu bytes, and the inventory of this run (about %llu bytes: %llu block\n"
            "       records, %llu file entries) would take it past 4 GiB - 1 bytes, the largest\n"
            "       position the archive format holds. Every chapter stores its whole inventory in\n"
            "       the main file (data files take only the blocks). Nothing was written.\n"
            "       Start a new archive (vuqcreate) for the next chapters.\n",
            run->archiveName, (unsigned long long)end, (unsigned long long)inventory,
            (unsigned long long)records, (unsigned long long)names);
    fflush(stderr);
    arc_exit(VUQ_MSG_DFSIZE);
}

void arc_readChapters(vuq_arc_run *run)
{
    const int level = vuq_getDebugLevel();
    const int count = run->archiveChunk.noOfChapters;
    run->pLastChapter = nullptr;
    run->pPrevChapter = nullptr;
    if (count > 0) {
        size_t bytes = size_t(count) * sizeof(vuq_chapter);
        run->pAllChapters =
            static_cast<vuq_chapter *>(vuq_calloc(count, sizeof(vuq_chapter), "vuq_archive: pAllChapters"));
        if (level > 6)
            printf("Info: allocation memory for chapter list at 0x%lX with size 0x%lX\n",
                   (unsigned long)(uintptr_t)run->pAllChapters, (unsigned long)bytes);
        if (run->pAllChapters == nullptr) {
            fprintf(stderr, "Error: couldn't allocate memory for chapter list\n");
            fflush(stderr);
            arc_exit(VUQ_MSG_NOMEM);
        }
    }
    // The chapter whose file entries the comparison methods search: the last one for a new
    // chapter, the one before it when the last chapter is extended.
    const int compareWith =
        opt_compareMethod == VUQ_COMPARE_EXACT ? -1 : (opt_newChapter ? count - 1 : count - 2);

    // Only the chapters whose file entries are read keep their block records; of every other
    // chapter the block table takes what it needs (one entry per stored block), so that a run
    // costs what the archive stores, not how many chapters refer to it.
    const int lastKept = opt_lastChapter ? count - 1 : -1;
    const uint64_t sectionsStart = vuq_osdep_getPreciseTime();
    uint64_t sectionsTime = 0;

    uint64_t position = run->archiveChunk.firstChapter;
    for (int i = 0; i < count; i++) {
        vuq_chapter &chapter = run->pAllChapters[i];
        if (level > 4)
            printf("Info: reading chapter %d at archive file position 0x%lX\n", i,
                   (unsigned long)position);
        fflush(stdout);
        int rc = VUQ_MSG_READ;
        // Positions are 32 bits: a chapter said to begin beyond them is a damaged archive.
        if (position <= VUQ_ARC_MAXPOS && fseek(run->archive, long(position), SEEK_SET) == 0 &&
            vuq_io_doQuadAlign(run->archive) == 0)
            rc = vuq_io_readchunkchapter(run->archive, &chapter);
        if (rc != 0)
            failWith(rc, "Error: reading chapter %d from archive file\n", i);
        if (level > 7)
            vuq_chap_print(&chapter);

        if (level > 2) {
            vuq_printTimeMillis();
            printf("reading all %lu block headers of chapter %d\n",
                   (unsigned long)chapter.noOfBlockHeader, chapter.chapterNo);
            fflush(stdout);
        }
        const uint64_t started = vuq_osdep_getPreciseTime();
        if (i == compareWith || i == lastKept)
            rc = vuq_chap_readAllBlockHeader(&chapter, run->archive);
        else
            rc = vuq_chap_offerAllBlockHeader(&chapter, run->archive);
        sectionsTime += vuq_osdep_getPreciseTime() - started;
        if (rc != 0)
            failWith(rc, "Error: reading block header from chapter %d\n", i);

        if (level > 2) {
            vuq_printTimeMillis();
            printf("reading all %u data file headers of chapter %d\n",
                   unsigned(chapter.noOfDataFiles), chapter.chapterNo);
            fflush(stdout);
        }
        rc = vuq_chap_readAllDataFileHeader(&chapter, run->archive);
        if (rc != 0)
            failWith(rc, "Error: reading data file header from chapter %d\n", i);

        if (i == compareWith)
            readCompareChapter(run, chapter);
        position = chapterEnd(chapter);
    }
    if (level > 0 && count > 0) {
        printf("block sections: %llu bytes of %d chapter(s) read in %.3f s (all chapters %.3f s),"
               " %lu blocks in the table\n",
               (unsigned long long)vuq_chap_getBlockSectionBytes(), count, double(sectionsTime) / 1e6,
               double(vuq_osdep_getPreciseTime() - sectionsStart) / 1e6,
               (unsigned long)vuq_block_getBlockCount());
        fflush(stdout);
    }
    checkDataFiles(run);

    if (count > 0) {
        run->pLastChapter = &run->pAllChapters[count - 1];
        run->oldChapterEnd = lastChapterEnd(run, *run->pLastChapter);
        if (compareWith >= 0)
            run->pPrevChapter = &run->pAllChapters[compareWith];
    }
    checkInventoryRoom(run, compareWith);
}

// A write of the new chapter's chunk or block data header failed: the line, the system's reason
// (for a write error), and the archive put back.
[[noreturn]] static void failNewChapterWrite(const char *what, int rc, int error)
{
    fputs(what, stderr);
    if (rc == VUQ_MSG_WRITE)
        fprintf(stderr, "reason: %s\n",
                error != 0 ? vuq_host_errorText(error) : vuq_util_msgcode2print(VUQ_MSG_WRITE));
    fflush(stderr);
    arc_failCommit(rc);
}

void arc_beginNewChapter(vuq_arc_run *run)
{
    const int level = vuq_getDebugLevel();
    vuq_archive_chunk &arc = run->archiveChunk;
    if (level > 2) {
        vuq_printTimeMillis();
        printf("appending new chapter to archive file\n\n");
    }
    // The chapter count is 16 bits: one chapter more would make the archive count none.
    if (arc.noOfChapters == 0xFFFF) {
        fprintf(stderr, "Error: archive '%s' holds %u chapters, the most it can hold;\n"
                        "       add to the last chapter (-l) or begin a new archive\n",
                run->archiveName, unsigned(arc.noOfChapters));
        fflush(stderr);
        arc_exit(VUQ_MSG_NOTOK);
    }
    if (chapterName[0] == '\0')
        snprintf(chapterName, sizeof chapterName, "Chapter %04d", arc.noOfChapters);
    vuq_chap_init(&run->currChapter, arc.noOfChapters, chapterName, chapterComment,
                  VUQ_VERSION_TEXT, vuq_utf8_getConvertedCP());
    vuq_chap_initFileHash(&run->currChapter);
    // The chapter takes at most an entry for each of the list's: its hash is made that large.
    vuq_list_hashGrow(&run->currChapter.pFileHash, &run->currChapter.fileHashSize,
                      run->fileList.fileCount);
    if (level > 4)
        printf("trying to write new chapter header\n");

    uint64_t position = arc.noOfChapters == 0 ? VUQ_ARCHIVE_CHUNK_SIZE : run->oldChapterEnd;
    if (quadAligned(position) + VUQ_CHAPTER_CHUNK_SIZE + 4 + VUQ_DATA_CHUNK_SIZE > VUQ_ARC_MAXPOS)
        arc_stopAtPositionLimit("the new chapter");
    if (fseek(run->archive, long(position), SEEK_SET) != 0 || vuq_io_doQuadAlign(run->archive) != 0)
        failNewChapterWrite("Error writing chapter chunk\n", VUQ_MSG_WRITE, errno);
    if (level > 6)
        printf("Info: seek file position 0x%lX for new chapter\n", (unsigned long)ftell(run->archive));
    fflush(stdout);
    int rc = vuq_io_writechunkchapter(run->archive, &run->currChapter);
    if (rc != 0)
        failNewChapterWrite("Error writing chapter chunk\n", rc, vuq_io_lastWriteError());
    if (level > 6)
        printf("Info: new chapter written\n");
    arc.noOfChapters++;
    if (level > 6)
        printf("Info: chapter count now set to %d\n", arc.noOfChapters);
    vuq_io_doQuadAlign(run->archive);
    rc = vuq_io_writechunkblock(run->archive, &run->chunkBlockData);
    if (rc != 0)
        failNewChapterWrite("Error writing block data chunk\n", rc, vuq_io_lastWriteError());
    if (level > 6)
        printf("Info: new block data chunk written\n");
    fflush(stdout);
    // The chapter searched by the comparison methods is the last one before this (none for the
    // first chapter); it was read with its name hash above.
}

void arc_reopenLastChapter(vuq_arc_run *run)
{
    const int level = vuq_getDebugLevel();
    vuq_chapter &last = *run->pLastChapter;
    if (level > 2) {
        vuq_printTimeMillis();
        printf("using last chapter of archive file\n\n");
        fflush(stdout);
    }
    int rc = VUQ_MSG_READ;
    if (fseek(run->archive, long(last.fileStartBlockData), SEEK_SET) == 0)
        rc = vuq_io_readchunkblock(run->archive, &run->chunkBlockData);
    if (rc == 0 && run->chunkBlockData.magic != VUQ_MAGIC_BLOCKDATA)
        rc = VUQ_MSG_MAGIC;
    if (rc != 0)
        failWith(rc, "Error reading block data chunk from last chapter\n", 0);

    rc = vuq_chap_readAllFileEntries(&last, run->archive);
    if (rc != 0)
        failWith(rc, "Error: reading all file entries of last chapter resulted in %d\n", rc);
    rc = vuq_chap_rebuildBlockHeaderList(&last);
    if (rc != 0)
        failWith(rc, "Error: rebuilding block header list of last chapter resulted in %d\n", rc);
    // Directories that could not be read stay failed even when the chapter holds them already:
    // what lies in them now was not archived.
    std::vector<vuq_file_entry *> failedBefore;
    for (vuq_file_entry *e = vuq_list_getFirstFile(&run->fileList); e != nullptr;
         e = vuq_list_getNextFile(&run->fileList))
        if (e->action == VUQ_ACTION_FAILED)
            failedBefore.push_back(e);
    rc = vuq_chap_checkFileListWithChapter(&last, &run->fileList);
    if (rc != 0)
        failWith(rc, "Error: checking the file list against the last chapter resulted in %d\n", rc);
    for (vuq_file_entry *e : failedBefore)
        e->action = VUQ_ACTION_FAILED;

    // New blocks and sections go behind the chapter's old end, not over its old sections: until
    // the final rewrite of its chapter chunk the archive still describes the chapter as it was,
    // so a run that fails or is killed leaves it readable. The old sections become unused bytes
    // inside the chapter's block data section.
    uint64_t position = quadAligned(run->oldChapterEnd);
    if (position + 4 + 3 * VUQ_DATA_CHUNK_SIZE > VUQ_ARC_MAXPOS)
        arc_stopAtPositionLimit("the last chapter");
    if (fseek(run->archive, long(position), SEEK_SET) != 0)
        failWith(VUQ_MSG_READ, "Error: cannot move to the end of the last chapter\n", 0);
    if (level > 6)
        printf("Info: seek file position 0x%lX for appendig at last chapter\n",
               (unsigned long)position);
    fflush(stdout);
    run->currChapter = last;
    // The chapter before the last one is searched by the comparison methods (read above).
}

void arc_prepareArchiving(vuq_arc_run *run)
{
    const int level = vuq_getDebugLevel();
    if (opt_newChapter && opt_chapterTime) {
        // The command line has refused a time that does not convert.
        uint32_t seconds = 0;
        arc_chapterTime(chapterTimestamp, &seconds);
        run->currChapter.creationTime = seconds;
    }
    if (level > 4 && run->pPrevChapter != nullptr)
        vuq_chap_printHashInfo(run->pPrevChapter);
    if (level > 4) {
        vuq_printTimeMillis();
        printf("now starting archiving all files\n");
    }
    fflush(stdout);
    run->nextFileNo = run->currChapter.noOfFiles;
}
