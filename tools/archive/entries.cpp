// entries.cpp -- vuqarchive: the entries of the file list archived one by one into the chapter
//
// Each entry marked for adding becomes a file entry of the chapter: numbered, named, its blocks
// taken over from the previous chapter or packed from the file, its extra data stored, and one
// line printed for it. An entry that cannot be archived (its file gone, replaced, unreadable, its
// name too long) fails alone: it is left out of the chapter, so that the file numbers stay dense,
// and kept with its reason for the closing lists. What the chapter itself cannot survive (no
// memory, a block that cannot be written) ends the run.

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "engine/alloc.h"
#include "engine/chapters.h"
#include "engine/compare.h"
#include "engine/datafiles.h"
#include "engine/ferecord.h"
#include "engine/fileentry.h"
#include "engine/filelist.h"
#include "engine/records.h"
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
        vuq_fe_lastingRecord(sizeof(vuq_file_entry), "vuq_archive: new file entry"));
    if (entry == nullptr) {
        fprintf(stderr, "Error: couldn't allocate memory for %s '%s'\n", kind(listEntry), name);
        fflush(stderr);
        arc_exit(VUQ_MSG_NOMEM);
    }
    // Both names are the list entry's texts: the scan made the UTF-8 one from this very name.
    int rc = vuq_fe_newFileEntryOfList(entry, listEntry, st, run->nextFileNo++);
    if (rc != 0) {
        fprintf(stderr, "Error: vuq_fe_newFileEntry(..) gave: %s\n", vuq_util_msgcode2print(rc));
        fflush(stderr);
        arc_exit(rc);
    }
    // The name is checked before anything is packed: the record writer at the end of the run
    // would refuse it, and with it the whole chapter.
    if (entry->filenameUTF8 == nullptr || strlen(entry->filenameUTF8) > size_t(VUQ_FERECORD_MAXNAME)) {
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
    if (level > 1) {
        printf("found file with same attributes in previous chapter -> assuming both are identical\n");
        fflush(stdout);
    }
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
    if (level > 1)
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

// The status a regular file's scan kept, in the form a file entry is made from.
static const struct stat *scanStatus(const vuq_scan_seen &scan, struct stat *st)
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
    vuq_host_fileId id{};
    int error = vuq_host_statFollow(listEntry->filenameExt, &st, &id);
    if (error != 0)
        return error;
    return vuq_osdep_sameAsScanned(listEntry, id.device, id.inode) ? 0 : 1;
}

// Archives one list entry marked for adding.
static void archiveEntry(vuq_arc_run *run, vuq_file_entry *listEntry)
{
    const int level = vuq_getDebugLevel();
    const char *name = listEntry->filenameExt;
    if (level > 1) {
        vuq_printTimeMillis();
        printf("trying to add %s '%s'\n", kind(listEntry), name);
        fflush(stdout);
    }

    const struct stat *st = nullptr;
    vuq_host_fileId id{};
    struct stat scanned;
    // A regular file keeps the status its directory listing read: asking again costs a system
    // call per file. Whether it is still that file is checked when it is opened (same device,
    // inode and kind), and a file gone or replaced by then is reported as a second look would
    // have reported it (scanLookAgain).
    const bool fromScan = listEntry->scan.kind == VUQ_HOST_KIND_FILE;
    int error = 0;
    if (fromScan) {
        const vuq_scan_seen &seen = *vuq_osdep_scanSeen(listEntry->scan);
        st = scanStatus(seen, &scanned);
        id = {seen.device, seen.inode};
    } else {
        error = vuq_host_statFollow(name, &st, &id);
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
                vuq_list_hashPrefetch(run->currChapter.pFileHash, run->currChapter.fileHashSize,
                                      e->pNextFile->nameCRC);
                if (e->pNextFile->pNextFile != nullptr)
                    vuq_list_hashPrefetchSlot(run->currChapter.pFileHash, run->currChapter.fileHashSize,
                                              e->pNextFile->pNextFile->nameCRC);
            }
            archiveEntry(run, e);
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
