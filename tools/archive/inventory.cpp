// inventory.cpp -- vuqarchive: archiving the file list into the chapter, writing the chapter's
// sections, rewriting the inventory in place, and the closing report
//
// The order of the final writes is what keeps a killed or failing run harmless: every block and
// section is made durable first, then the chunk headers and the chapter chunk are rewritten and
// made durable, and the archive header, which alone makes a new chapter count, comes last. A
// write or sync that fails on the way ends the run with -6 and its reason, and the archive is
// put back as it was (arc_failCommit), the bytes rewritten in place included.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/stat.h>

#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/chapters.h"
#include "engine/compare.h"
#include "engine/datafiles.h"
#include "engine/ferecord.h"
#include "engine/fileentry.h"
#include "engine/filelist.h"
#include "engine/records.h"
#include "engine/sections.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/osdep.h"
#include "tools/archive/archive.h"
#include "tools/archive/eaahead.h"
#include "tools/archive/pipeline.h"

static const char *kind(const vuq_file_entry *e)
{
    return (e->attributes & VUQ_ATTR_DIRECTORY) ? "dir" : "file";
}

static const char *kindPadded(const vuq_file_entry *e)
{
    return (e->attributes & VUQ_ATTR_DIRECTORY) ? "dir " : "file";
}

// "added <kind> '<name>' (0b<extra>)" or "added <kind> '<name>' (<size>b, packed <n>%<extra>)",
// put together here and written at once: printf, which formats the size as a floating-point
// number, was a noticeable part of a run over many small files. A size of more than 2^53 bytes
// is written as that double prints, as before.
static void printAdded(const vuq_file_entry *listEntry, const char *name, const vuq_file_entry *entry,
                       const char *extra)
{
    static std::string line;
    char size[40];
    if (entry->lenOri <= (uint64_t(1) << 53))
        snprintf(size, sizeof size, "%llu", (unsigned long long)entry->lenOri);
    else
        snprintf(size, sizeof size, "%.0f", double(entry->lenOri));
    line.assign("added ").append(kindPadded(listEntry)).append(" '").append(name).append("' (").append(size);
    if (entry->lenOri == 0) {
        line.append("b");
    } else {
        int packed = 100 - int(double(entry->lenZip) * 100.0 / double(entry->lenOri));
        line.append("b, packed ").append(std::to_string(packed)).append("%");
    }
    line.append(extra).append(")\n");
    fwrite(line.data(), 1, line.size(), stdout);
}

void arc_startFirstDataFile(vuq_arc_run *run)
{
    if (run->archiveChunk.dataFilesSize == 0 || vuq_df_getFileCount() != 1)
        return;
    vuq_chapter &chapter = run->currChapter;
    vuq_datafile_header *header = vuq_df_createNewDataFile(1, nullptr, nullptr);
    if (header == nullptr) {
        fprintf(stderr, "Error: cannot begin data file 1\n");
        fflush(stderr);
        arc_exit(VUQ_MSG_NOTOK);
    }
    header->firstChap = chapter.chapterNo;
    header->lastChap = chapter.chapterNo;
    vuq_df_addDataFile(header);
    vuq_chap_addDataFileHeader(&chapter, header);
    chapter.noOfDataFiles++;
    FILE *stream = vuq_df_getReadWriteHandle(1);
    int rc = stream == nullptr ? VUQ_MSG_OPEN : vuq_df_writeNewDataFile(1, header, stream);
    if (rc != 0) {
        fprintf(stderr, "Error: cannot begin data file 1 (%s)\n", vuq_util_msgcode2print(rc));
        fflush(stderr);
        arc_exit(rc);
    }
    run->firstWrittenDataFile = 1;
}

// Takes an entry that failed to pack out of the chapter again, so that the file numbers stay
// dense: the next file gets this one's number.
static void withdrawEntry(vuq_arc_run *run, vuq_file_entry *entry)
{
    vuq_chapter &chapter = run->currChapter;
    if (chapter.pFileHash != nullptr) {
        int rc = vuq_chap_removeFileFromHash(&chapter, entry);
        if (rc != 0) {
            fprintf(stderr, "Error: %s\n", vuq_util_msgcode2print(rc));
            fflush(stderr);
        }
    }
    int rc = vuq_chap_removeFileEntry(&chapter);
    if (rc != 0) {
        fprintf(stderr, "Error: %s\n", vuq_util_msgcode2print(rc));
        fflush(stderr);
    }
    run->nextFileNo--;
}

// Records a failure in the list entry for the closing lists.
static void markFailed(vuq_file_entry *listEntry, char action, const vuq_file_entry *entry,
                       const char *remark)
{
    listEntry->action = action;
    if (entry != nullptr) {
        listEntry->mtime = entry->mtime;
        listEntry->lenOri = entry->lenOri;
    }
    if (remark != nullptr)
        vuq_fe_addRemark(listEntry, remark);
}

// Makes the chapter's file entry for a list entry: numbered, named, counted in the chapter.
// None when its name in the archive form is longer than a file entry record holds: the list
// entry then fails with that remark, the number is given back and nothing is in the chapter.
static vuq_file_entry *newChapterEntry(vuq_arc_run *run, vuq_file_entry *listEntry,
                                       const struct stat *st)
{
    vuq_chapter &chapter = run->currChapter;
    const char *name = listEntry->filenameExt;
    auto *entry = static_cast<vuq_file_entry *>(
        vuq_calloc_lasting(sizeof(vuq_file_entry), "vuq_archive: new file entry"));
    if (entry == nullptr) {
        fprintf(stderr, "Error: couldn't allocate memory for %s '%s'\n", kind(listEntry), name);
        fflush(stderr);
        arc_exit(VUQ_MSG_NOMEM);
    }
    int rc = vuq_fe_newFileEntry(entry, name, st, run->nextFileNo++);
    if (rc != 0) {
        fprintf(stderr, "Error: vuq_fe_newFileEntry(..) gave: %s\n", vuq_util_msgcode2print(rc));
        fflush(stderr);
        arc_exit(rc);
    }
    // The name is checked before anything is packed: the record writer at the end of the run
    // would refuse it, and with it the whole chapter.
    if (vuq_fe_makeFilenameUTF8(entry) != 0 || entry->filenameUTF8 == nullptr ||
        strlen(entry->filenameUTF8) > size_t(VUQ_FERECORD_MAXNAME)) {
        char remark[96];
        snprintf(remark, sizeof remark, "name longer than %d bytes in the archive", VUQ_FERECORD_MAXNAME);
        markFailed(listEntry, VUQ_ACTION_FAILED, entry, remark);
        if ((listEntry->attributes & VUQ_ATTR_DIRECTORY) != 0)
            listEntry->lenOri = 0; // a directory carries no data
        run->nextFileNo--;
        return nullptr;
    }
    entry->attributes = listEntry->attributes;
    entry->action = listEntry->action;
    entry->scan = listEntry->scan; // what is read for the entry must be what the scan saw
    if (vuq_getDebugLevel() > 6)
        printf("vuq_archive: file size after stat()/before stat64() %.0f\n", double(entry->lenOri));
    // The status the run has just read holds the size in 64 bits already; the second look (and
    // its trace lines) is kept for the debug levels that show it.
    if (vuq_getDebugLevel() > 4)
        vuq_osdep_setFileSize64(entry);

    if (chapter.pFileHash != nullptr) {
        // The list entry keeps the CRC-32 of its name once hashed (0: none kept).
        const bool known = listEntry->nameCRC != 0 && vuq_list_sameName(listEntry, entry);
        rc = known ? vuq_chap_addFileToHashCRC(&chapter, entry, listEntry->nameCRC)
                   : vuq_chap_addFileToHash(&chapter, entry);
        if (rc != 0) {
            fprintf(stderr, "Couldn't add '%s' to chapter hashtable\n", name);
            fprintf(stderr, "Error: %s", vuq_util_msgcode2print(rc));
            fflush(stderr);
            arc_exit(rc);
        }
    }
    rc = vuq_chap_addFileEntry(&chapter, entry);
    if (rc != 0) {
        fprintf(stderr, "Couldn't add '%s' to chapter file list\n", name);
        fprintf(stderr, "Error: %s", vuq_util_msgcode2print(rc));
        fflush(stderr);
        arc_exit(rc);
    }
    entry->chapterNo = chapter.chapterNo;
    return entry;
}

// Whether both times of an entry lie before the second its chapter was written (the chapter's
// creation time, taken when its run began or given with -t): only then do equal times show that
// the file did not change after it was read.
static bool olderThanChapter(const vuq_file_entry *entry, const vuq_chapter *chapter)
{
    return entry->mtime < chapter->creationTime && entry->ctime < chapter->creationTime;
}

// 0 when the file is unchanged against its entry in the previous chapter and has taken over
// that entry's blocks (*unread: without reading it); -1 when it must be packed.
static int takeOverUnchanged(vuq_arc_run *run, vuq_file_entry *entry, bool *unread)
{
    *unread = false;
    const int level = vuq_getDebugLevel();
    if (opt_compareMethod == VUQ_COMPARE_EXACT || run->pPrevChapter == nullptr)
        return -1;
    if (level > 4)
        printf("searching for '%s' in last chapter\n", entry->filenameExt);
    vuq_file_entry *found = nullptr;
    if (vuq_chap_findfile(run->pPrevChapter, entry, &found) != 0 || found == nullptr)
        return -1;
    if (level > 4)
        printf("file found in last chapter\n");
    int same = -1;
    switch (opt_compareMethod) {
    case VUQ_COMPARE_FAST:
        same = vuq_file_checkattributes(entry, found);
        *unread = same == 0;
        if (same == 0 && !olderThanChapter(found, run->pPrevChapter)) {
            *unread = false;
            // Times are kept to the second: a file written in the second its entry was made, or
            // later, may have changed again without a change of its times. Its content decides.
            if (level > 1)
                printf("'%s' was written when its entry was made -> comparing its content\n",
                       entry->filenameExt);
            same = vuq_file_checkfileswithcrc(entry, found);
        }
        break;
    case VUQ_COMPARE_CRC: same = vuq_file_checkfileswithcrc(entry, found); break;
    case VUQ_COMPARE_MD5: same = vuq_file_checkfileswithmd5(entry, found); break;
    default: break;
    }
    if (same != 0)
        return -1;
    if (level > 1)
        printf("found file with same attributes in previous chapter -> assuming both are identical\n");
    fflush(stdout);
    int rc = vuq_file_copyheaderlist(&run->currChapter, entry, found);
    if (rc != 0) {
        fprintf(stderr, "Error: taking over the blocks of '%s' gave: %s\n", entry->filenameExt,
                vuq_util_msgcode2print(rc));
        fflush(stderr);
        arc_exit(rc);
    }
    // Taken over unchanged: the chapter's "all/changed" must not count it as changed.
    run->currChapter.noOfUnchangedFiles++;
    return 0;
}

// A directory the previous chapter holds too is no change either: "all/changed" of a chapter
// in which nothing changed says so.
static void countUnchangedDirectory(vuq_arc_run *run, vuq_file_entry *entry)
{
    if (opt_compareMethod == VUQ_COMPARE_EXACT || run->pPrevChapter == nullptr)
        return;
    vuq_file_entry *found = nullptr;
    if (vuq_chap_findfile(run->pPrevChapter, entry, &found) == 0 && found != nullptr &&
        (found->attributes & VUQ_ATTR_DIRECTORY) != 0)
        run->currChapter.noOfUnchangedFiles++;
}

static void setChunkCounts(vuq_arc_run *run)
{
    run->chunkBlockData.count = run->currChapter.noOfBlocks;
    run->chunkBlockHeader.count = run->currChapter.noOfBlockHeader;
}

// Fetches and stores the extra data of an archived entry (`eas`: what was read for it already).
static void storeExtraData(vuq_arc_run *run, vuq_file_entry *listEntry, vuq_file_entry *entry,
                           vuq_osdep_eas_ahead *eas)
{
    const int level = vuq_getDebugLevel();
    if (level > 2)
        printf("get extra data from file\n");
    fflush(stdout);
    vuq_block_header *firstBlock = nullptr;
    vuq_extra_header *firstHeader = nullptr;
    int rc = vuq_osdep_getExtraDataOf(entry, eas, &firstBlock, &firstHeader, run->archive,
                                      run->extraText);
    if (rc == VUQ_MSG_EXTRADATA) {
        run->extraFailedCount++;
        markFailed(listEntry, VUQ_ACTION_EXTRAFAILED, entry, nullptr);
        if (listEntry->remark == nullptr && entry->remark != nullptr)
            vuq_fe_addRemark(listEntry, entry->remark);
        entry->flags &= uint8_t(~VUQ_FEFLAG_EXTRADATA);
        return;
    }
    if (rc != 0 || firstHeader == nullptr) {
        if (level > 4)
            printf("File '%s' has no extra data\n", entry->filenameExt);
        fflush(stdout);
        return;
    }
    uint32_t lenExtra = 0;
    rc = vuq_addExtraData(&run->currChapter, entry, run->archive, firstBlock, &lenExtra, firstHeader);
    if (rc != 0) {
        fprintf(stderr, "Error: vuq_addExtraData(..) gave: %s\n", vuq_util_msgcode2print(rc));
        fflush(stderr);
        arc_exit(rc);
    }
    setChunkCounts(run);
    run->currChapter.lenOriAllFiles += entry->lenExtra;
    if (level > 1)
        vuq_printTimeMillis();
}

// Archives one list entry marked for adding.
// The status a regular file's scan kept, in the form a file entry is made from.
static const struct stat *scanStatus(const vuq_scan_status &scan, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_mode = mode_t(scan.mode);
    st->st_dev = dev_t(scan.device);
    st->st_ino = ino_t(scan.inode);
    st->st_size = off_t(scan.size);
    st->st_atim.tv_sec = time_t(scan.atime);
    st->st_mtim.tv_sec = time_t(scan.mtime);
    st->st_ctim.tv_sec = time_t(scan.ctime);
    return st;
}

static void failStat(vuq_arc_run *run, vuq_file_entry *listEntry, int error)
{
    const char *name = listEntry->filenameExt;
    const char *reason = vuq_host_errorText(error);
    run->failedCount++;
    fprintf(stderr, "error trying stat() for %s '%s': ", kind(listEntry), name);
    fprintf(stderr, "%s: %s\n", name, reason);
    fflush(stderr);
    markFailed(listEntry, VUQ_ACTION_FAILED, nullptr, reason);
    if (opt_waitMillis > 0)
        vuq_osdep_sleep(uint32_t(opt_waitMillis));
}

static void failChanged(vuq_arc_run *run, vuq_file_entry *listEntry)
{
    const char *name = listEntry->filenameExt;
    run->failedCount++;
    fprintf(stderr, "Error: cannot archive %s '%s': %s\n", kind(listEntry), name, VUQ_OSDEP_CHANGED_TEXT);
    fflush(stderr);
    markFailed(listEntry, VUQ_ACTION_FAILED, nullptr, VUQ_OSDEP_CHANGED_TEXT);
    printf("error adding %s '%s'\n", kindPadded(listEntry), name);
    fflush(stdout);
    if (opt_waitMillis > 0)
        vuq_osdep_sleep(uint32_t(opt_waitMillis));
}

// After a file whose scanned status was used could not be opened: -errno when its name is
// gone, 1 when it leads to another file than the scan saw, 0 when it is still that file (the
// open failed for a reason of its own).
static int scanLookAgain(const vuq_file_entry *listEntry)
{
    const struct stat *st = nullptr;
    arc_fileId id{};
    int error = arc_sys_statPath(listEntry->filenameExt, &st, &id);
    if (error != 0)
        return error;
    return vuq_osdep_sameAsScanned(listEntry, id.device, id.inode) ? 0 : 1;
}

static void addEntry(vuq_arc_run *run, vuq_file_entry *listEntry)
{
    const int level = vuq_getDebugLevel();
    const char *name = listEntry->filenameExt;
    if (level > 1) {
        vuq_printTimeMillis();
        printf("trying to add %s '%s'\n", kind(listEntry), name);
        fflush(stdout);
    }

    const struct stat *st = nullptr;
    arc_fileId id{};
    struct stat scanned;
    // A regular file keeps the status its directory listing read: asking again costs a system
    // call per file. Whether it is still that file is checked when it is opened (same device,
    // inode and kind), and a file gone or replaced by then is reported as a second look would
    // have reported it (scanLookAgain).
    const bool fromScan = listEntry->scan.kind == VUQ_HOST_KIND_FILE;
    int error = 0;
    if (fromScan) {
        st = scanStatus(listEntry->scan, &scanned);
        id = {listEntry->scan.device, listEntry->scan.inode};
    } else {
        error = arc_sys_statPath(name, &st, &id);
    }
    if (error != 0) {
        failStat(run, listEntry, error);
        return;
    }
    // A name that now leads elsewhere than the scan found (a directory on its way swapped for a
    // link, the file replaced) is not archived: neither its status nor its data.
    if (!vuq_osdep_sameAsScanned(listEntry, id.device, id.inode)) {
        failChanged(run, listEntry);
        return;
    }
    // The archive must never swallow itself, under whatever name the file list reached it.
    if (arc_isOwnFile(&id)) {
        listEntry->action = VUQ_ACTION_IGNORE;
        printf("skipping %s '%s': it is a file of this archive\n", kind(listEntry), name);
        fflush(stdout);
        return;
    }

    vuq_chapter &chapter = run->currChapter;
    vuq_file_entry *entry = newChapterEntry(run, listEntry, st);
    if (entry == nullptr) {
        // A name the archive cannot hold fails on its own; the rest of the run goes on.
        run->failedCount++;
        fprintf(stderr, "Error: cannot archive %s '%s': %s\n", kind(listEntry), name, listEntry->remark);
        fflush(stderr);
        printf("error adding %s '%s'\n", kindPadded(listEntry), name);
        fflush(stdout);
        if (opt_waitMillis > 0)
            vuq_osdep_sleep(uint32_t(opt_waitMillis));
        return;
    }
    bool failed = false;
    bool unread = false; // taken over from the previous chapter without reading it
    vuq_osdep_eas_ahead *eas = nullptr; // its extended attributes, read with its data
    if ((entry->attributes & 0x50) != 0) {
        // Directories (and links) carry no data.
        entry->lenOri = 0;
        entry->lenZip = 0;
        memset(entry->md5, 0, sizeof entry->md5);
        entry->noOfBlocks = 0;
        countUnchangedDirectory(run, entry);
    } else if (takeOverUnchanged(run, entry, &unread) != 0) {
        unread = false;
        int rc = vuq_compressFile(&chapter, entry, run->archive, name, &eas);
        if (rc == VUQ_MSG_OPEN && fromScan) {
            int gone = scanLookAgain(listEntry);
            if (gone != 0) {
                withdrawEntry(run, entry);
                if (gone < 0)
                    failStat(run, listEntry, gone);
                else
                    failChanged(run, listEntry);
                return;
            }
        }
        if (rc != 0) {
            failed = true;
            run->failedCount++;
            entry->action = VUQ_ACTION_FAILED;
            if (rc == VUQ_MSG_OPEN || rc == VUQ_MSG_READ) {
                fprintf(stderr, "Error opening %s '%s': ", kind(listEntry), name);
                fprintf(stderr, "%s: %s\n", name, arc_lastPackError);
                fflush(stderr);
                markFailed(listEntry, VUQ_ACTION_FAILED, entry, arc_lastPackError);
                printf("%s\n", arc_lastPackError);
            } else {
                fprintf(stderr, "Error: couldn't read file content -> %s\n",
                        vuq_util_msgcode2print(rc));
                fflush(stderr);
                markFailed(listEntry, VUQ_ACTION_FAILED, entry, vuq_util_msgcode2print(rc));
            }
            withdrawEntry(run, entry);
        } else {
            // A file that failed is not in the chapter: neither its totals nor the statistics
            // count it.
            run->bytesRead += double(entry->lenOri);
            run->bytesWritten += double(entry->lenZip);
        }
    }

    setChunkCounts(run);
    if (!failed)
        chapter.lenOriAllFiles += entry->lenOri;
    run->extraText[0] = '\0';
    if (opt_extraData && !failed) {
        if (unread || (entry->attributes & VUQ_ATTR_DIRECTORY) != 0)
            eas = arc_eaahead_take();
        storeExtraData(run, listEntry, entry, eas);
    }
    // An entry taken over from the previous chapter comes with that entry's flags; its extra
    // data is stored anew or not at all, so the flag must say what this chapter holds.
    if (entry->noOfExtraHeaders == 0)
        entry->flags &= uint8_t(~VUQ_FEFLAG_EXTRADATA);

    if (failed) {
        printf("error adding %s '%s'\n", kindPadded(listEntry), name);
    } else {
        printAdded(listEntry, name, entry, run->extraText);
        run->archivedCount++;
    }
    fflush(stdout);
    if (opt_waitMillis > 0)
        vuq_osdep_sleep(uint32_t(opt_waitMillis));
}

void arc_archiveAllEntries(vuq_arc_run *run)
{
    const int level = vuq_getDebugLevel();
    vuq_file_list *list = &run->fileList;
    if (vuq_list_getFileCount(list) == 0) {
        printf("warning: nothing to archive ...\n");
        fflush(stdout);
        arc_exit(VUQ_MSG_NOTOK);
    }
    printf(opt_newChapter ? "Archiving into new chapter %04d:\n" : "Archiving into last chapter %04d:\n",
           run->currChapter.chapterNo);
    fflush(stdout);
    // Blocks and records collect in the streams' buffers; every byte is flushed and synced, and
    // each flush checked, before the inventory is rewritten (arc_rewriteInventory), and a data
    // file is flushed and checked when it is closed.
    vuq_io_setWritesBuffered(1);
    arc_pipeline_start(run);
    arc_eaahead_start(run);
    uint32_t position = 0;
    for (vuq_file_entry *e = vuq_list_getFirstFile(list); e != nullptr;
         e = vuq_list_getNextFile(list), position++) {
        arc_pipeline_reach(position);
        arc_eaahead_reach(position);
        // A recursive scan that could not read a directory added nothing below it: such a
        // directory fails rather than pass for an empty one.
        if (opt_recursive > 0 && (e->attributes & VUQ_ATTR_DIRECTORY) != 0 && e->noOfFilesInDir == 0 &&
            (e->action == VUQ_ACTION_ADD || e->action == VUQ_ACTION_KEEP)) {
            uint32_t mtime = 0;
            int error = arc_directoryReadError(e->filenameExt, &mtime);
            if (error != 0)
                arc_failUnreadableDirectory(e, error, mtime);
        }
        if (opt_recursive > 0 && opt_emptyDirs == 0 && (e->attributes & VUQ_ATTR_DIRECTORY) != 0 &&
            e->noOfFilesInDir == 0 && e->action != VUQ_ACTION_FAILED) {
            e->action = VUQ_ACTION_IGNORE;
            if (level > 2) {
                vuq_printTimeMillis();
                printf("skipping empty dir '%s'\n", e->filenameExt);
            }
        }
        switch (e->action) {
        case VUQ_ACTION_IGNORE:
            if (level > 6) {
                vuq_printTimeMillis();
                printf("skipping %s '%s'\n", kind(e), e->filenameExt);
            }
            break;
        case VUQ_ACTION_KEEP:
            if (level > 2) {
                vuq_printTimeMillis();
                printf("keeping %s '%s'\n", kind(e), e->filenameExt);
            }
            break;
        case VUQ_ACTION_ADD:
            // The next entry's name goes into the chapter's hash after this one is done: its
            // chain is loaded meanwhile (the list entry keeps the CRC of that very name).
            if (e->pNextFile != nullptr) {
                vuq_list_hashPrefetch(run->currChapter.pFileHash, e->pNextFile->nameCRC);
                if (e->pNextFile->pNextFile != nullptr)
                    vuq_list_hashPrefetchSlot(run->currChapter.pFileHash, e->pNextFile->pNextFile->nameCRC);
            }
            addEntry(run, e);
            break;
        case VUQ_ACTION_FAILED:
            // Failed before the run reached it: a directory the scan could not read.
            run->failedCount++;
            printf("error adding %s '%s'\n", kindPadded(e), e->filenameExt);
            break;
        default:
            printf("unknown action '%c': skipping %s '%s'\n", e->action, kind(e), e->filenameExt);
            break;
        }
        fflush(stdout);
        if (level > 7)
            vuq_show_ptr();
    }
    arc_eaahead_stop();
    arc_pipeline_stop();
}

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

static long tell(vuq_arc_run *run)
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
    long noted = tell(run);
    // What the stream holds goes out first: a full disk then shows here, with its reason, and
    // not as a failed seek of the alignment.
    if (fflush(run->archive) != 0)
        failWrite(chunkError, errno);
    // A seek to where the stream stands: after a flush the C library no longer knows its
    // position and would ask the kernel for it again at every record of the section.
    if (vuq_io_doQuadAlign(run->archive) != 0 || fseek(run->archive, tell(run), SEEK_SET) != 0)
        failWrite(chunkError, errno);
    if (uint64_t(tell(run)) + VUQ_DATA_CHUNK_SIZE > VUQ_ARC_MAXPOS)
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
    run->bytesWritten += double(tell(run) - noted);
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
    run->endOfChapter = uint64_t(tell(run));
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

static void finalValues(vuq_arc_run *run)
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
    finalValues(run);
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

// ---- the report ----

static void printListLine(const vuq_file_entry *e)
{
    char when[64];
    time_t t = time_t(e->mtime);
    struct tm *local = localtime(&t);
    if (local == nullptr || strftime(when, sizeof when, "%Y-%m-%d, %H:%M:%S", local) == 0) {
        snprintf(when, sizeof when, "[DATE ERROR]");
        fprintf(stderr, "warning: creation date of file '%s' corrupt\n", e->filenameExt);
        fflush(stderr);
    }
    printf("%s (%.0f bytes, %s)", e->filenameExt, double(e->lenOri), when);
    if (e->remark != nullptr)
        printf(": %s", e->remark);
    printf("\n");
}

static void printClosingLists(vuq_arc_run *run)
{
    vuq_file_list *list = &run->fileList;
    if (run->failedCount != 0) {
        printf("\nWarning: following %lu file(s) could not be archived:\n", (unsigned long)run->failedCount);
        for (vuq_file_entry *e = vuq_list_getFirstFile(list); e != nullptr; e = vuq_list_getNextFile(list))
            if (e->action == VUQ_ACTION_FAILED)
                printListLine(e);
    }
    if (run->extraFailedCount != 0) {
        printf("\nWarning: couldn't check for existence of extra data or archiving\n");
        printf("of extra data failed for following %lu file(s):\n", (unsigned long)run->extraFailedCount);
        for (vuq_file_entry *e = vuq_list_getFirstFile(list); e != nullptr; e = vuq_list_getNextFile(list))
            if (e->action == VUQ_ACTION_EXTRAFAILED)
                printListLine(e);
    }
    fflush(stdout);
}

int arc_report(vuq_arc_run *run)
{
    printClosingLists(run);
    vuq_alloc_done();
    printf("\n\nAdded %.0f new blocks (original: %.0fb, zipped: %.0fb),\n", double(ul8BlocksNewCount),
           double(ul8BlocksNewLenOri), double(ul8BlocksNewLenZip));
    printf("reused %.0f already archived blocks (original: %.0fb, zipped: %.0fb)\n",
           double(ul8BlocksOldCount), double(ul8BlocksOldLenOri), double(ul8BlocksOldLenZip));
    printf("\n");
    printf("Archived %lu files/directories, failed %lu, failed extra data %lu\n",
           (unsigned long)run->archivedCount, (unsigned long)run->failedCount,
           (unsigned long)run->extraFailedCount);
    time_t end = time(nullptr);
    double seconds = double(long(difftime(end, run->startTime)));
    printf("Needed %.0f seconds, read %.0f bytes", seconds, run->bytesRead);
    if (seconds > 0)
        printf(" (%.2f KB/s)", run->bytesRead / 1024 / seconds);
    printf(", written %.0f bytes", run->bytesWritten);
    if (seconds > 0)
        printf(" (%.2f KB/s)", run->bytesWritten / 1024 / seconds);
    printf("\n");
    printf("\nVUQArchive: finished at %s", ctime(&end));
    fflush(stdout);
    if (vuq_getDebugLevel() > 0)
        vuq_util_print_performancetest();
    return (run->failedCount != 0 || run->extraFailedCount != 0) ? VUQ_MSG_NOTOK : VUQ_MSG_OK;
}
