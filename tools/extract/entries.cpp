// entries.cpp -- vuqextract: the entries of one chapter (selection, the path check, the overwrite
// decision, the restore of a file) and the directory pass that restores directories last
//
// A file is written in place where nothing exists. Over an existing file it is restored under a
// temporary name beside it and takes the place (replacing what was there, a symbolic link itself
// and never what it points to) only when every block was good and its MD5 matched. A damaged
// restore never replaces an existing file; where nothing existed the damaged file is kept,
// reported, without the archive's times, so that a later modified-only run does not take it
// for intact.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/compare.h"
#include "engine/fileentry.h"
#include "engine/filelist.h"
#include "engine/records.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/osdep.h"
#include "tools/extract/extract.h"

namespace {

const char *const OVERWRITE_TEXT[] = {"'ask user'\n", "'overwrite this'\n", "'don't overwrite this'\n",
                                      "'overwrite all'\n", "'overwrite none'\n", "'overwrite only modified'\n"};

// What one chapter's walk needs besides the run.
struct ChapterWalk {
    vuq_ext_run *run;
    vuq_chapter *chapter;
    const char *chapterPath;
    std::vector<vuq_diritem> dirs;
    std::unordered_set<const vuq_file_entry *> declined; // the user said no to its path
    std::string lastParent; // directory made for the previous file (each file is checked again
                            // without following links when it is created)
};

// One entry as it is restored: its safe name below the chapter path, the path opened, and a copy
// of the entry that carries the safe name into the platform layer.
struct Target {
    std::string safe;
    std::string full;
    vuq_file_entry work;
    bool exists = false;
    vuq_host_status status{};
};

bool isDirectory(const vuq_file_entry *e)
{
    return (e->attributes & VUQ_ATTR_DIRECTORY) != 0;
}

const char *nameOf(const vuq_file_entry *e)
{
    return e->filenameExt != nullptr ? e->filenameExt : "";
}

void flushed(const char *format, const char *text)
{
    printf(format, text);
    fflush(stdout);
}

void failEntry(ChapterWalk &w, vuq_file_entry *e)
{
    e->action = VUQ_ACTION_FAILED;
    w.run->failed++;
}

// Selection: modified-only mode first, then the masks.
void selectEntry(ChapterWalk &w, vuq_file_entry *e)
{
    if (opt_extractmode == VUQ_EXTRACTMODE_MODIFIEDONLY && (e->flags & VUQ_FEFLAG_UNCHANGED)) {
        if (vuq_getDebugLevel() > 4)
            flushed("unchanged to previous chapters -> skip '%s'\n", nameOf(e));
        e->action = VUQ_ACTION_IGNORE;
        return;
    }
    vuq_list_checkWithFileMask(e, &w.run->masks);
}

// A name that would climb out of the target, or that cleaning changes, is asked about.
// Whatever the answer, only its safe name below the target is ever written.
void checkPath(ChapterWalk &w, vuq_file_entry *e, const Target &t)
{
    if (!ext_isSuspiciousName(e->filenameUTF8))
        return;
    fprintf(stderr, "warning: filename '%s' may contain a malicious path.\n", nameOf(e));
    fflush(stderr);
    if (opt_testintegrity)
        return; // nothing is written: the entry is tested like any other
    bool selected = e->action == VUQ_ACTION_EXTRACT && !isDirectory(e);
    int answer = vuq_util_prompt_user("Extract this file nevertheless? (y)es, (n)o?", "yn");
    if (answer != 'y') {
        if (selected && vuq_util_prompt_at_eof())
            w.run->refusedAtEof++;
        e->action = VUQ_ACTION_IGNORE;
        w.declined.insert(e);
        return;
    }
    if (!t.safe.empty()) {
        printf("       extracting it as '%s' below the target\n", t.safe.c_str());
        fflush(stdout);
    }
}

// -om: 0 when the file on disk has the entry's size, mtime and attributes.
int compareWithDisk(vuq_file_entry *e, const Target &t)
{
    bool sameKind = t.status.kind == (isDirectory(e) ? VUQ_HOST_KIND_DIRECTORY : VUQ_HOST_KIND_FILE);
    struct stat st {};
    if (!sameKind || vuq_io_check_exist_file(t.full.c_str(), &st) != 0)
        return VUQ_MSG_NOTOK; // a link or something else in the way is never "unchanged"
    // The change time cannot be set on this system, so a restored file never carries the
    // archived one: it is left out of the comparison.
    st.st_ctime = time_t(e->ctime);
    return vuq_file_checkattributeswithstat(e, &st, vuq_osdep_getFileMode(t.full.c_str()));
}

void decideModified(vuq_file_entry *e, const Target &t)
{
    if (compareWithDisk(e, t) == 0) {
        if (vuq_getDebugLevel() > 0)
            flushed("skip unchanged file '%s'\n", nameOf(e));
        e->action = VUQ_ACTION_IGNORE;
    } else if (vuq_getDebugLevel() > 4) {
        flushed("file is modified against backup ('%s')\n", nameOf(e));
    }
}

void localText(uint32_t when, char *out, size_t size)
{
    time_t t = time_t(when);
    struct tm *local = localtime(&t);
    if (local == nullptr || strftime(out, size, "%Y-%m-%d, %H:%M:%S", local) == 0)
        snprintf(out, size, "[DATE ERROR]");
}

void askOverwrite(ChapterWalk &w, vuq_file_entry *e, const Target &t)
{
    char onDisk[40], inArchive[40];
    localText(uint32_t(t.status.mtime), onDisk, sizeof onDisk);
    localText(e->mtime, inArchive, sizeof inArchive);
    std::string question(strlen(nameOf(e)) + 400, '\0');
    int n = snprintf(question.data(), question.size(),
                     "'%s' (%llu bytes, %s) does already exist.\nArchive version (%.0f bytes, %s).\nOverwrite it: %s? ",
                     nameOf(e), (unsigned long long)t.status.size, onDisk, double(e->lenOri), inArchive,
                     "(y)es, (n)o, (m)odified only, (A)ll, (N)one");
    question.resize(n > 0 ? size_t(n) : 0);
    int answer = vuq_util_prompt_user(question.c_str(), "ynmAN");
    switch (answer) {
    case 'y':
        break;
    case 'A':
        opt_overwrite = VUQ_OVERWRITE_ALL;
        break;
    case 'N':
        opt_overwrite = VUQ_OVERWRITE_NONE;
        e->action = VUQ_ACTION_IGNORE;
        break;
    case 'm':
        opt_overwrite = VUQ_OVERWRITE_MODIFIED;
        decideModified(e, t);
        break;
    default:
        e->action = VUQ_ACTION_IGNORE;
        if (vuq_util_prompt_at_eof() && !isDirectory(e))
            w.run->refusedAtEof++;
        break;
    }
}

// What to do with an existing target, by the overwrite mode.
void decideOverwrite(ChapterWalk &w, vuq_file_entry *e, const Target &t)
{
    switch (opt_overwrite) {
    case VUQ_OVERWRITE_THIS:
    case VUQ_OVERWRITE_NOTTHIS:
    case VUQ_OVERWRITE_ALL:
        break;
    case VUQ_OVERWRITE_NONE:
        e->action = VUQ_ACTION_IGNORE;
        break;
    case VUQ_OVERWRITE_MODIFIED:
        decideModified(e, t);
        break;
    default:
        askOverwrite(w, e, t);
        break;
    }
}

// Makes the directories above a file, once for a run of files in one directory.
bool makeParentDirs(ChapterWalk &w, const Target &t)
{
    size_t slash = t.safe.rfind('/');
    if (slash == std::string::npos)
        return true; // directly in the chapter path: nothing to make
    std::string parent = t.safe.substr(0, slash);
    if (parent == w.lastParent)
        return true;
    w.lastParent.clear();
    if (vuq_osdep_createPath(const_cast<vuq_file_entry *>(&t.work), w.chapterPath) != 0)
        return false;
    w.lastParent = parent;
    return true;
}

// Restores the extra data (unless ignored), attributes and times of a good restore.
void restoreMetaData(ChapterWalk &w, vuq_file_entry *e, Target &t)
{
    char remark[512] = "";
    int rc = vuq_osdep_setMetaData(&t.work, w.chapterPath, w.run->archive, 0, opt_ignoreextra, remark);
    if (opt_ignoreextra)
        return;
    if (rc != 0) {
        flushed("\nError: cannot unpack extra data of file '%s'\n", t.full.c_str());
        if (e->action != VUQ_ACTION_FAILED) {
            e->action = VUQ_ACTION_EXTRAFAILED;
            w.run->extraFailed++;
        }
    } else if (remark[0] != '\0') {
        fputs(remark, stdout);
    }
}

// A damaged restore: an existing file is kept as it was; where nothing existed the damaged file
// takes the place (its zeroed blocks reported) with its extended attributes but without the
// archive's times and attributes.
void keepOrDropDamaged(ChapterWalk &w, Target &t, const std::string &written)
{
    ext_noteTempFile("");
    if (t.exists) {
        vuq_host_unlink(written.c_str());
        flushed("       the existing file '%s' is kept unchanged\n", t.full.c_str());
        return;
    }
    flushed("       the damaged file '%s' is kept, without the archive's times\n", t.full.c_str());
    if (!opt_ignoreextra) {
        char remark[512] = "";
        if (vuq_osdep_setExtraData(&t.work, w.chapterPath, w.run->archive, 0, remark) != 0)
            flushed("\nError: cannot unpack extra data of file '%s'\n", t.full.c_str());
    }
}

// Extract (or test) one file, then mark the directories on its path for the directory pass.
void extractFile(ChapterWalk &w, vuq_file_entry *e, Target &t)
{
    if (vuq_getDebugLevel() > 1) {
        vuq_printTimeMillis();
        flushed("trying to extract file/dir '%s'\n", t.full.c_str());
    }
    if (opt_testintegrity) {
        int rc = vuq_expandStream(e, -1);
        if (rc != 0) {
            flushed("Error unpacking file '%s'\n", t.full.c_str());
            flushed("%s", "      file is corrupted\n");
            failEntry(w, e);
            vuq_fe_addRemark(e, vuq_util_msgcode2print(rc));
        } else {
            flushed("tested file '%s' (file ok", t.full.c_str());
        }
    } else {
        if (!makeParentDirs(w, t)) {
            flushed("Error: cannot create dir '%s'\n", t.full.c_str());
            flushed("%s", "       skipping dir\n");
            failEntry(w, e);
            return;
        }
        // A read-only file needs no change of its mode: the verified restore is renamed over it.
        if (t.exists && (t.status.attributes & VUQ_ATTR_READONLY) && vuq_getDebugLevel() > 3)
            flushed("pFile: '%s' is readonly, try to change file attributes\n", t.full.c_str());
        // Over an existing file the restore goes to a temporary name first and takes the place
        // only once it is verified; where nothing exists it is written in place.
        std::string writeRel = t.exists ? ext_tempNameBeside(w.chapterPath, t.safe) : t.safe;
        std::string writeFull = ext_fullName(w.chapterPath, writeRel);
        vuq_file_entry out = t.work;
        out.filenameExt = writeRel.data();
        int fd = -1;
        if (vuq_osdep_createFile(&out, w.chapterPath, &fd) != 0) {
            flushed("Error: cannot create file '%s'\n", t.full.c_str());
            flushed("%s", "       skipping file\n");
            failEntry(w, e);
            return;
        }
        // Until it is finished, an early end of the program removes what was written.
        ext_noteTempFile(writeFull);
        int rc = vuq_expandStream(e, fd);
        int writeError = rc == VUQ_MSG_WRITE ? ext_lastWriteError() : 0;
        int closed = vuq_host_close(fd);
        if (closed != 0 && rc == 0) {
            rc = VUQ_MSG_WRITE;
            writeError = closed;
        }
        if (rc == VUQ_MSG_WRITE) {
            // Nothing is wrong with the archive: the target cannot take the file. What was
            // written goes, an existing file stays as it was.
            const char *reason = vuq_host_errorText(writeError != 0 ? writeError : -5);
            fprintf(stderr, "Error: writing '%s' failed: %s\n", t.full.c_str(), reason);
            fflush(stderr);
            vuq_host_unlink(writeFull.c_str());
            ext_noteTempFile("");
            flushed("Error: cannot write file '%s'\n", t.full.c_str());
            if (t.exists)
                flushed("       the existing file '%s' is kept unchanged\n", t.full.c_str());
            failEntry(w, e);
            vuq_fe_addRemark(e, reason);
            return;
        }
        if (rc == 0 && t.exists && rename(writeFull.c_str(), t.full.c_str()) != 0) {
            const int error = errno;
            fprintf(stderr, "warning: cannot overwrite '%s' for extraction\n", t.full.c_str());
            fprintf(stderr, "reason: %s\n", strerror(error));
            fflush(stderr);
            vuq_host_unlink(writeFull.c_str());
            ext_noteTempFile("");
            flushed("Error: cannot create file '%s'\n", t.full.c_str());
            flushed("%s", "       skipping file\n");
            failEntry(w, e);
            vuq_fe_addRemark(e, vuq_util_msgcode2print(VUQ_MSG_OPEN));
            return;
        }
        if (rc != 0) {
            flushed("Error unpacking file '%s'\n", t.full.c_str());
            flushed("%s", "      file is corrupted\n");
            failEntry(w, e);
            vuq_fe_addRemark(e, vuq_util_msgcode2print(rc));
            keepOrDropDamaged(w, t, writeFull);
        } else {
            ext_noteTempFile("");
            printf("extracted file '%s' (file ok", t.full.c_str());
            restoreMetaData(w, e, t);
        }
        ext_noteTempFile("");
    }
    if (e->action == VUQ_ACTION_EXTRACT)
        w.run->processed++;
    printf(")\n");
    fflush(stdout);
    vuq_file_markpath2extract(w.chapter, e);
}

// -R: make a directory entry, also an empty one.
void makeDirectory(ChapterWalk &w, vuq_file_entry *e, Target &t)
{
    e->action = VUQ_ACTION_EXTRACT;
    if (opt_testintegrity) {
        w.run->processed++;
        return;
    }
    // Counted once, by the directory pass that gives it its times.
    if (vuq_osdep_createPath(&t.work, w.chapterPath) != 0) {
        flushed("Error: cannot create dir '%s'\n", t.full.c_str());
        flushed("%s", "       skipping dir\n");
        failEntry(w, e);
    }
}

void processEntry(ChapterWalk &w, vuq_file_entry *e)
{
    const int level = vuq_getDebugLevel();
    Target t;
    t.safe = ext_safeName(e->filenameExt);
    t.full = ext_fullName(w.chapterPath, t.safe);
    t.work = *e;
    t.work.filenameExt = t.safe.data();

    selectEntry(w, e);
    checkPath(w, e, t);
    if (isDirectory(e))
        w.dirs.push_back(vuq_diritem{e, nullptr});

    // A name of nothing but separators and dots names the target itself: never restored.
    if (t.safe.empty()) {
        if (e->action == VUQ_ACTION_EXTRACT && !isDirectory(e)) {
            fprintf(stderr, "Error: entry '%s' has no name to restore it under\n", nameOf(e));
            fflush(stderr);
            failEntry(w, e);
        }
        w.declined.insert(e);
    }

    if (level > 5)
        flushed("program mode is %s", OVERWRITE_TEXT[opt_overwrite >= 0 && opt_overwrite <= 5 ? opt_overwrite : 0]);
    // One status query per entry, never through a final symbolic link.
    t.exists = !t.safe.empty() && vuq_host_lstat(t.full.c_str(), &t.status) == 0;
    if (t.exists && level > 5)
        flushed("file '%s' exists on hard drive already\n", nameOf(e));
    if (t.exists && e->action == VUQ_ACTION_EXTRACT)
        decideOverwrite(w, e, t);
    if (level > 3) {
        printf("pFile: '%s', action: %c, opt_extractdirs: %d\n", t.full.c_str(), e->action ? e->action : ' ',
               opt_extractdirs);
        fflush(stdout);
    }

    bool declined = w.declined.count(e) != 0;
    if (e->action == VUQ_ACTION_EXTRACT && !isDirectory(e))
        extractFile(w, e, t);
    else if (opt_extractdirs == 1 && isDirectory(e) && !declined)
        makeDirectory(w, e, t);

    if (opt_waitmillis > 0)
        vuq_osdep_sleep(uint32_t(opt_waitmillis));
}

// The directory pass: every directory marked for extraction gets its extra data, attributes and
// times after everything inside it was written, deepest first.
void restoreDirectories(ChapterWalk &w)
{
    const int level = vuq_getDebugLevel();
    if (w.dirs.empty())
        return;
    if (level > 4)
        flushed("found %s directories\n", std::to_string(w.dirs.size()).c_str());
    if (level > 5)
        flushed("copying %s directory entries for sorting\n", std::to_string(w.dirs.size()).c_str());
    if (w.dirs.size() > 1)
        qsort(w.dirs.data(), w.dirs.size(), sizeof(vuq_diritem), vuq_extract_cmpDirItems);

    for (size_t i = 0; i < w.dirs.size(); i++) {
        vuq_file_entry *e = w.dirs[i].pFileEntry;
        Target t;
        t.safe = ext_safeName(e->filenameExt);
        t.full = ext_fullName(w.chapterPath, t.safe);
        t.work = *e;
        t.work.filenameExt = t.safe.data();
        if (level > 4) {
            printf("checking dir (%c) '%s'\n", e->action ? e->action : ' ', t.full.c_str());
            fflush(stdout);
        }
        vuq_host_status st;
        bool isDir = vuq_host_lstat(t.full.c_str(), &st) == 0 && st.kind == VUQ_HOST_KIND_DIRECTORY;
        if (e->action != VUQ_ACTION_EXTRACT || !isDir || w.declined.count(e) != 0) {
            if (level > 6)
                flushed("not extracted dir '%s'\n", t.full.c_str());
            continue;
        }
        if (level > 6) {
            printf("(%d) file attributes for dir '%s': %lu\n", int(i), t.full.c_str(),
                   (unsigned long)vuq_osdep_getFileMode(t.full.c_str()));
            fflush(stdout);
        }
        if (opt_testintegrity)
            continue;
        if (level > 4) {
            vuq_printTimeMillis();
            flushed("setting meta data for dir '%s'\n", t.full.c_str());
        }
        char remark[512] = "";
        int rc = vuq_osdep_setMetaData(&t.work, w.chapterPath, w.run->archive, 0, opt_ignoreextra, remark);
        if (rc != 0) {
            flushed("Error: cannot unpack extra data of directory '%s'\n", t.full.c_str());
            e->action = VUQ_ACTION_EXTRAFAILED;
            w.run->extraFailed++;
        } else {
            w.run->processed++;
            flushed("extracted dir '%s' (all CRCs ok", t.full.c_str());
        }
        if (e->pExtraHeader != nullptr)
            fputs(remark, stdout);
        printf(")\n");
        fflush(stdout);
    }
}

} // namespace

int vuq_extract_cmpDirItems(const void *a, const void *b)
{
    const vuq_file_entry *ea = static_cast<const vuq_diritem *>(a)->pFileEntry;
    const vuq_file_entry *eb = static_cast<const vuq_diritem *>(b)->pFileEntry;
    const char *na = ea->filenameUTF8 != nullptr ? ea->filenameUTF8 : "";
    const char *nb = eb->filenameUTF8 != nullptr ? eb->filenameUTF8 : "";
    return strcmp(nb, na);
}

void ext_extractChapter(vuq_ext_run *run, vuq_chapter *chapter, const char *chapterPath)
{
    ChapterWalk w{run, chapter, chapterPath, {}, {}, {}};
    // A word equal to a name of this chapter selects that entry, whatever bytes it holds; only
    // a word that names no entry is a pattern.
    std::unordered_set<std::string> names;
    for (vuq_file_entry *e = chapter->pFileEntryList; e != nullptr; e = e->pNextFile)
        if (e->filenameExt != nullptr)
            names.insert(e->filenameExt);
    vuq_filemask_list *masks = &run->masks;
    for (uint16_t i = 0; i < masks->maskCount && i < VUQ_MAXMASKS; i++)
        masks->maskLiteral[i] = names.count(masks->masks[i]) != 0 ? 1 : 0;
    for (vuq_file_entry *e = chapter->pFileEntryList; e != nullptr; e = e->pNextFile)
        processEntry(w, e);
    restoreDirectories(w);
}
