// run.cpp -- vuqextract: open the archive under a shared lock, read its header and every chapter
// chunk, hand each selected chapter to the entry extraction, and report
//
// The archive is never changed. Positions are walked in 64 bits. The re-import script of -a is
// written under a temporary name and takes its own name only when the run has gone through, so
// that a run that fails never leaves half a script behind.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/chapters.h"
#include "engine/datafiles.h"
#include "engine/filelist.h"
#include "engine/records.h"
#include "engine/sections.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/os2/os2.h"
#include "platform/os2/paths.h"
#include "platform/osdep.h"
#include "tools/common/archivelock.h"
#include "tools/extract/extract.h"

namespace {

constexpr int IOBUFFER_SIZE = 16384;

[[noreturn]] void failWith(int code, const char *format, int value)
{
    fprintf(stderr, format, value);
    fflush(stderr);
    ext_exit(code);
}

[[noreturn]] void failWith2(int code, const char *format, int value, int value2)
{
    fprintf(stderr, format, value, value2);
    fflush(stderr);
    ext_exit(code);
}

void progress(const char *format, int value)
{
    if (vuq_getDebugLevel() > 1) {
        vuq_printTimeMillis();
        printf(format, value);
        fflush(stdout);
    }
}

// Local time of a stored time with the format; false when it cannot be converted.
bool formatLocalTime(uint32_t when, const char *format, char *out, size_t size)
{
    time_t t = time_t(when);
    struct tm *local = localtime(&t);
    if (local == nullptr || strftime(out, size, format, local) == 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool selected(int i)
{
    if (opt_extractall)
        return i >= opt_extract_from && i <= opt_extract_to;
    return i == opt_chapterno;
}

// The directory a chapter goes into: "." or the target with -c, "Chap%04d" with -a.
void makeChapterPath(int i, char *out, size_t size)
{
    if (!opt_extractall) {
        snprintf(out, size, "%s", s_path[0] != '\0' ? s_path : ".");
        return;
    }
    size_t len = strlen(s_path);
    if (len == 0)
        snprintf(out, size, "Chap%04d", i);
    else
        snprintf(out, size, "%s%sChap%04d", s_path, s_path[len - 1] == '/' ? "" : "/", i);
}

} // namespace

void ext_openArchive(vuq_ext_run *run)
{
    if (vuq_getDebugLevel() > 4) {
        printf("container file is  '%s'\n", run->archiveName);
        printf("trying to open archiv file\n");
        fflush(stdout);
    }
    run->archive = fopen(run->archiveName, "rb");
    if (run->archive == nullptr) {
        const int error = errno; // before the first message can change it
        fprintf(stderr, "could not open archive file '%s'\n", run->archiveName);
        fprintf(stderr, "reason: %s\n", strerror(error));
        fflush(stderr);
        ext_exit(VUQ_MSG_OPEN);
    }
    // A run of the archive tool rewrites the inventory at its end: wait until it is done rather
    // than read half-written records.
    int lock = vuq_tool_lockArchiveShared(run->archive, run->archiveName);
    if (lock != 0) {
        fprintf(stderr, "could not lock archive file '%s'\n", run->archiveName);
        fprintf(stderr, "reason: %s\n", strerror(-lock));
        fflush(stderr);
        ext_exit(VUQ_MSG_OPEN);
    }
    char *buffer = static_cast<char *>(vuq_malloc(IOBUFFER_SIZE, "IOBuffer"));
    if (buffer != nullptr) {
        if (setvbuf(run->archive, buffer, _IOFBF, IOBUFFER_SIZE) != 0)
            printf("Error: could not activate IO buffer\n\n");
        else if (vuq_getDebugLevel() > 6)
            printf("using IO buffer with %d bytes\n\n", IOBUFFER_SIZE);
    }
    struct stat st {};
    run->archiveSize = vuq_io_check_exist_file(run->archiveName, &st) == 0 ? uint64_t(st.st_size) : 0;
    fflush(stdout);
}

void ext_readArchiveHeader(vuq_ext_run *run)
{
    if (vuq_getDebugLevel() > 4) {
        printf("trying to read archiv header\n");
        fflush(stdout);
    }
    vuq_archive_chunk &arc = run->archiveChunk;
    int rc = vuq_io_readchunkarchive(run->archive, &arc);
    if (rc != 0)
        failWith(rc, "error %d reading archiv header\n", rc);

    vuq_setBlockSettings(arc.blockSize, uint16_t(arc.compression & 0xFF));
    // The high byte names the packing method; only zlib is built in. Unpacking another method's
    // blocks with zlib would "restore" every file as zeros.
    if ((arc.compression >> 8) != 0) {
        fprintf(stderr, "\nError: archiv '%s' uses %s compression method\n", run->archiveName, "BZIP2");
        fprintf(stderr, "Your VUQ is compiled with %s compression method\n", "ZLIB");
        fflush(stderr);
        ext_exit(VUQ_MSG_METHOD);
    }
    if (arc.blockSize < 512) {
        fprintf(stderr, "Error: archive '%s' has a damaged header (block size %u)\n", run->archiveName,
                unsigned(arc.blockSize));
        fflush(stderr);
        ext_exit(VUQ_MSG_CORRUPT);
    }

    char created[40];
    if (!formatLocalTime(arc.timestamp, "%a, %Y-%m-%d, %H:%M:%S", created, sizeof created)) {
        fprintf(stderr, "warning: creation date of archive header corrupt\n");
        fflush(stderr);
        snprintf(created, sizeof created, "[DATE ERROR]");
    }
    printf("Archiv Info:\n\n");
    printf("Creation:                 %s\n", created);
    printf("Block Size:               %d\n", int(currBlockSize));
    printf("Compression:              %d\n", int(currCompression));
    printf("VUQ version:              %s\n", arc.vuqver);
    printf("Archive Identcode:        %0lX\n", (unsigned long)arc.identCRC);
    printf("Comment:                  %s\n", arc.comment[0] != '\0' ? arc.comment : "[no comment]");
    printf("\n");
    fflush(stdout);

    vuq_block_init(currBlockSize, currCompression);
    char *internal = vuq_osdep_makeIntFileName(run->archiveName);
    rc = internal != nullptr ? vuq_df_init(&arc, run->archive, internal) : VUQ_MSG_NOTOK;
    if (rc != 0)
        failWith(rc, "Error: cannot set up the data files of the archive (%d)\n", rc);
}

void ext_prepareChapters(vuq_ext_run *run)
{
    const int count = run->archiveChunk.noOfChapters;
    if (opt_chapterno_reverse) {
        const int back = opt_chapterno;
        opt_chapterno = count - back - 1;
        if (opt_chapterno < 0) {
            fprintf(stderr,
                    "Error: archive file doesn't contain a chapter no %d (-c-%d counts back past chapter 0: "
                    "the archive holds %d chapter(s))\n",
                    opt_chapterno, back, count);
            fflush(stderr);
            ext_exit(VUQ_MSG_NOTOK);
        }
    }
    run->pAllChapters =
        static_cast<vuq_chapter *>(vuq_calloc(size_t(count) + 1, sizeof(vuq_chapter), "all chapters"));
    if (vuq_getDebugLevel() > 6)
        printf("Info: allocation memory for chapter list at 0x%lX with size 0x%lX\n",
               (unsigned long)(uintptr_t)run->pAllChapters, (unsigned long)(size_t(count) * sizeof(vuq_chapter)));
    if (run->pAllChapters == nullptr) {
        fprintf(stderr, "Error: couldn't allocate memory for chapter list\n");
        fflush(stderr);
        ext_exit(VUQ_MSG_NOMEM);
    }
    if (count == 0) {
        fprintf(stderr, "Error: cannot extract files from an empty archive file\n");
        fflush(stderr);
        ext_exit(VUQ_MSG_NOTOK);
    }
    run->chapterCount = count;
}

void ext_openScript(vuq_ext_run *run)
{
    run->script = nullptr;
    // A test run writes nothing, the script included.
    if (!opt_extractall || opt_testintegrity)
        return;
    // Written whole or not at all: under a temporary name until the run has gone through.
    snprintf(run->scriptTemp, sizeof run->scriptTemp, "%s.part", s_batch);
    // An old leftover (or a link of that name) is removed, never followed.
    (void)vuq_host_remove(run->scriptTemp);
    run->script = fopen(run->scriptTemp, "wx");
    if (run->script == nullptr) {
        const int error = errno;
        printf("could not open batch import file '%s'\n", s_batch);
        fflush(stdout);
        fprintf(stderr, "reason: %s\n", strerror(error));
        fflush(stderr);
        run->scriptTemp[0] = '\0';
        run->scriptFailed = 1; // the files are restored all the same, but -a promised a script
        return;
    }
    ext_noteScriptTemp(1);
    vuq_osdep_createBatchImportAll_start(run->script, run->archiveName, &run->archiveChunk);
}

// Reports that the main file ends before chapter `chapter` is complete.
static void reportShortFile(const vuq_ext_run *run, uint64_t minimum, const char *what, int chapter)
{
    fprintf(stderr, "error: archive size '%s' seems to be corrupt ...\n", run->archiveName);
    fprintf(stderr, "       file size (%llu bytes) should be at least %llu bytes\n",
            (unsigned long long)run->archiveSize, (unsigned long long)minimum);
    fprintf(stderr, "       to cover %s data of chapter %04u\n", what, unsigned(chapter));
}

// a + b + c, or UINT64_MAX when the sum does not fit (such a position cannot be in a file).
static uint64_t addPositions(uint64_t a, uint64_t b, uint64_t c)
{
    if (b > UINT64_MAX - a || c > UINT64_MAX - a - b)
        return UINT64_MAX;
    return a + b + c;
}

void ext_readAllChapters(vuq_ext_run *run)
{
    const int level = vuq_getDebugLevel();
    uint64_t position = run->archiveChunk.firstChapter;
    for (int i = 0; i < run->chapterCount; i++) {
        vuq_chapter &chapter = run->pAllChapters[i];
        if (level > 4) {
            printf("Info: reading chapter %d at archive file position 0x%llX\n", i, (unsigned long long)position);
            fflush(stdout);
        }
        int rc = VUQ_MSG_READ;
        uint64_t own = position;
        if (position <= uint64_t(LONG_MAX) && fseek(run->archive, long(position), SEEK_SET) == 0 &&
            vuq_io_doQuadAlign(run->archive) == 0) {
            long at = ftell(run->archive);
            own = at >= 0 ? uint64_t(at) : position;
            rc = vuq_io_readchunkchapter(run->archive, &chapter);
        }
        if (rc != 0)
            failWith(rc, "Error: reading chapter %d from archive file\n", i);
        if (level > 7)
            vuq_chap_print(&chapter);

        uint64_t bodyEnd = addPositions(position, VUQ_CHAPTER_CHUNK_SIZE, chapter.chapterSize);
        if (run->archiveSize < bodyEnd) {
            reportShortFile(run, bodyEnd, "body", i);
            if (i == 0) {
                fflush(stderr);
                ext_exit(VUQ_MSG_NOTOK);
            }
            fprintf(stderr, "-> therefore ignoring all chapters after %04u\n\n", unsigned(i - 1));
            fflush(stderr);
            run->chapterCount = i;
            break;
        }

        if (level > 1) {
            vuq_printTimeMillis();
            printf("reading all %u data file headers of chapter %d\n", unsigned(chapter.noOfDataFiles),
                   chapter.chapterNo);
            fflush(stdout);
        }
        rc = vuq_chap_readAllDataFileHeader(&chapter, run->archive);
        if (rc != 0)
            failWith(rc, "Error: reading data file header from chapter %d\n", i);

        uint64_t next = addPositions(own, chapter.chapterSize, VUQ_CHAPTER_CHUNK_SIZE);
        if (i + 1 < run->chapterCount) {
            uint64_t headerEnd = addPositions(next, VUQ_CHAPTER_CHUNK_SIZE, 0);
            if (run->archiveSize < headerEnd) {
                reportShortFile(run, headerEnd, "header", i + 1);
                fprintf(stderr, "-> therefore ignoring all chapters after %04u\n\n", unsigned(i));
                fflush(stderr);
                run->chapterCount = i + 1;
                break;
            }
        }
        position = next;
    }

    // A chapter or range asked for that the archive does not hold is an error, not an empty
    // success; so are chapters asked for that a damaged file no longer holds.
    for (int i = run->chapterCount; i < int(run->archiveChunk.noOfChapters); i++)
        if (opt_extractall && selected(i))
            run->lostChapters++;
    if (!opt_extractall && opt_chapterno >= run->chapterCount)
        failWith2(VUQ_MSG_NOTOK, "Error: archive file doesn't contain a chapter no %d (it holds chapters 0 to %d)\n",
                  opt_chapterno, run->chapterCount - 1);
    if (opt_extractall && opt_extract_from >= run->chapterCount)
        failWith2(VUQ_MSG_NOTOK, "Error: archive file doesn't contain chapters %d to %d\n", opt_extract_from,
                  opt_extract_to);
}

// Makes the directory a chapter is restored into. The target itself (-p) is the user's own and
// taken as the system shows it; the Chap%04d directory of -a lies inside the target, so, like
// every directory of a restore, it is made or taken only when it is a real directory: a
// symbolic link planted under that name would lead the whole chapter outside the target.
static void makeChapterDirectory(const char *chapterPath, int i)
{
    const char *user = s_path[0] != '\0' ? s_path : ".";
    int rc = 0;
    if (strcmp(user, ".") != 0) {
        char dir[VUQ_EXT_PATHLEN + 24];
        snprintf(dir, sizeof dir, "%s/", user);
        rc = vuq_os2_create_path(dir);
    }
    if (rc != 0) {
        fprintf(stderr, "Error: cannot create dir '%s'\n", chapterPath);
        fflush(stderr);
        ext_exit(VUQ_MSG_MKDIR);
    }
    // The target is opened once; the chapter directory is made below its handle and every entry
    // is reached through it, never through a link.
    char chapterDir[16] = "";
    if (opt_extractall)
        snprintf(chapterDir, sizeof chapterDir, "Chap%04d", i);
    int made = vuq_os2_openRestoreTarget(user, chapterDir, chapterPath);
    if (made != 0) {
        fprintf(stderr, "Error: cannot create dir '%s'\n", chapterPath);
        fprintf(stderr, "reason: %s\n", made == -VUQ_HOST_ELOOP ? "it is a symbolic link, not a directory"
                                                             : vuq_host_errorText(made));
        fflush(stderr);
        ext_exit(VUQ_MSG_MKDIR);
    }
}

// Reads the block records, file entries and per-file block lists of a selected chapter.
static void readInventory(vuq_ext_run *run, vuq_chapter &chapter, int i)
{
    progress("reading all block header of chapter %d\n", i);
    int rc = vuq_chap_readAllBlockHeader(&chapter, run->archive);
    if (rc != 0)
        failWith(rc, "Error: reading block header from chapter %d\n", chapter.chapterNo);
    vuq_chap_initFileHash(&chapter);
    progress("reading all file header of chapter %d\n", i);
    rc = vuq_chap_readAllFileEntries(&chapter, run->archive);
    if (rc != 0)
        failWith2(rc, "Error: reading all file entries of chapter %d resulted in %d\n", chapter.chapterNo, rc);
    progress("rebuilding block header lists for all files of chapter %d\n", i);
    rc = vuq_chap_rebuildBlockHeaderList(&chapter);
    if (rc != 0)
        failWith2(rc, "Error: rebuilding block header list of chapter %d resulted in %d\n", chapter.chapterNo,
                  rc);
}

// Marks the include masks that match an entry of the chapter, by the rule the selection used
// for this chapter (the masks' literal parts are still this chapter's). An entry left out by
// -em, a later exclude mask or a declined question still counts: the word named something.
static void noteMatchedMasks(vuq_ext_run *run, const vuq_chapter &chapter)
{
    vuq_filemask_list &masks = run->masks;
    run->maskMatched.resize(masks.maskCount, 0);
    for (uint16_t i = 0; i < masks.maskCount && i < VUQ_MAXMASKS; i++) {
        if (masks.maskModes[i] != 'I' || run->maskMatched[i])
            continue;
        for (const vuq_file_entry *e = chapter.pFileEntryList; e != nullptr; e = e->pNextFile) {
            // A directory entry is made only with -R: a word that reaches nothing else (a
            // pattern or a name in other case matching a directory) restores nothing.
            if (e->filenameExt == nullptr || ((e->attributes & VUQ_ATTR_DIRECTORY) != 0 && opt_extractdirs != 1))
                continue;
            if (vuq_list_maskMatches(masks.masks[i], masks.maskLiteral[i], e->filenameExt)) {
                run->maskMatched[i] = 1;
                break;
            }
        }
    }
}

void ext_extractChapters(vuq_ext_run *run)
{
    for (int i = 0; i < run->chapterCount; i++) {
        if (!selected(i)) {
            if (vuq_getDebugLevel() > 1) {
                printf("skipping chapter %d\n", i);
                fflush(stdout);
            }
            continue;
        }
        vuq_chapter &chapter = run->pAllChapters[i];
        char chapterPath[VUQ_EXT_PATHLEN + 16];
        makeChapterPath(i, chapterPath, sizeof chapterPath);
        if (vuq_getDebugLevel() > 1) {
            printf("reading content of chapter %d\n", i);
            fflush(stdout);
        }
        if (run->script != nullptr)
            vuq_osdep_createBatchImportAll_chapter(run->script, run->archiveName, chapterPath, &chapter);

        readInventory(run, chapter, i);
        if (!opt_testintegrity)
            makeChapterDirectory(chapterPath, i);

        printf(opt_testintegrity ? "Testing chapter %04d:\n" : "Extracting from chapter %04d:\n", i);
        fflush(stdout);
        if (opt_testintegrity)
            opt_overwrite = VUQ_OVERWRITE_ALL;
        ext_extractChapter(run, &chapter, chapterPath);
        noteMatchedMasks(run, chapter);
        run->processedChapters.push_back(i);
    }
}

// Reports every include mask that matched no entry of the chapters worked on, once, naming the
// chapter or the range of chapters; returns how many there were.
static uint32_t reportUnmatchedMasks(const vuq_ext_run *run)
{
    if (run->processedChapters.empty())
        return 0;
    const int first = run->processedChapters.front();
    const int last = run->processedChapters.back();
    uint32_t count = 0;
    for (uint16_t i = 0; i < run->masks.maskCount && i < run->maskMatched.size(); i++) {
        if (run->masks.maskModes[i] != 'I' || run->maskMatched[i])
            continue;
        if (first == last)
            fprintf(stderr, "Error: '%s' matches nothing in chapter %d\n", run->masks.masks[i], first);
        else
            fprintf(stderr, "Error: '%s' matches nothing in chapters %d to %d\n", run->masks.masks[i], first, last);
        count++;
    }
    fflush(stderr);
    return count;
}

// Closes the script and gives it its name; a script that could not be written whole is removed.
static void finishScript(vuq_ext_run *run)
{
    if (run->script == nullptr)
        return;
    vuq_osdep_createBatchImportAll_end(run->script, run->archiveName);
    bool good = fflush(run->script) == 0 && ferror(run->script) == 0;
    good = fclose(run->script) == 0 && good;
    run->script = nullptr;
    ext_noteScriptTemp(0);
    const int renamed = good ? vuq_host_rename(run->scriptTemp, s_batch) : 0;
    if (good && renamed == 0) {
        run->scriptTemp[0] = '\0';
        return;
    }
    const int error = good ? -renamed : errno;
    fprintf(stderr, "Error: could not write batch import file '%s'\nreason: %s\n", s_batch, strerror(error));
    fflush(stderr);
    (void)vuq_host_remove(run->scriptTemp);
    run->scriptTemp[0] = '\0';
    run->scriptFailed = 1; // the run did not deliver what -a promises
}

// One line of a failure list.
static void printFailedEntry(const vuq_file_entry *e)
{
    char when[40];
    if (!formatLocalTime(e->mtime, "%Y-%m-%d, %H:%M:%S", when, sizeof when))
        snprintf(when, sizeof when, "[DATE ERROR]");
    char remark[199] = ""; // ": " and the remark, at most 198 characters
    if (e->remark != nullptr && e->remark[0] != '\0')
        snprintf(remark, sizeof remark, ": %s", e->remark);
    printf("%s (%.0f bytes, %s)%s\n", e->filenameExt ? e->filenameExt : "", double(e->lenOri), when, remark);
}

static void printFailureList(vuq_ext_run *run, char action)
{
    for (int i : run->processedChapters)
        for (vuq_file_entry *e = run->pAllChapters[i].pFileEntryList; e != nullptr; e = e->pNextFile)
            if (e->action == action)
                printFailedEntry(e);
}

int ext_report(vuq_ext_run *run)
{
    fclose(run->archive);
    run->archive = nullptr;
    finishScript(run);

    if (run->failed != 0) {
        printf("\nWarning: following %lu file(s) could not be extracted:\n", (unsigned long)run->failed);
        printFailureList(run, VUQ_ACTION_FAILED);
    }
    if (run->extraFailed != 0) {
        printf("\nWarning: following %lu file(s) have been extracted, but the extra data failed:\n",
               (unsigned long)run->extraFailed);
        printFailureList(run, VUQ_ACTION_EXTRAFAILED);
    }
    if (run->lostChapters != 0)
        printf("\nWarning: %lu chapter(s) asked for could not be read: the archive file is damaged\n",
               (unsigned long)run->lostChapters);
    run->unmatchedMasks = reportUnmatchedMasks(run);
    if (run->refusedAtEof != 0)
        printf("\nWarning: %lu file(s) were not extracted: a question met the end of input "
               "(no terminal), which answers 'no'\n",
               (unsigned long)run->refusedAtEof);
    fflush(stdout);

    vuq_alloc_done();
    vuq_osdep_done();
    time_t now = time(nullptr);
    printf("\nVUQExtract: finished at %s\n", ctime(&now));
    printf("Needed %.0f seconds, ", difftime(now, run->startTime));
    printf("%s %lu files/directories, failed %lu, extra data failed %lu\n", opt_testintegrity ? "tested" : "extracted",
           (unsigned long)run->processed, (unsigned long)run->failed, (unsigned long)run->extraFailed);
    if (vuq_getDebugLevel() > 0)
        vuq_util_print_performancetest();
    fflush(stdout);
    if (run->failed != 0 || run->extraFailed != 0 || run->refusedAtEof != 0 || run->lostChapters != 0 ||
        run->scriptFailed != 0 || run->unmatchedMasks != 0)
        return VUQ_MSG_NOTOK;
    return VUQ_MSG_OK;
}
