// entries.cpp -- vuqextract: the entries of one chapter (selection, the path check, the overwrite
// decision, the restore of a file) and the directory pass that restores directories last
//
// Every entry is reached through the handle of its directory, resolved from the target without
// following any link. A file is written in place where nothing exists. Over an existing file it
// is restored under a temporary name beside it, given the existing file's owner, group and
// permission bits (the read-only state from the archive), and takes the place (replacing what
// was there, a symbolic link itself and never what it points to) only when every block was good
// and its MD5 matched. A file with several links, one whose owner cannot be given, or one in a
// directory the user may not write is verified first in a temporary file and then written into
// the existing file itself, cut only then. A damaged restore never replaces or cuts an existing
// file; where nothing existed the damaged file is kept, reported, without the archive's times,
// so that a later modified-only run does not take it for intact.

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
#include "platform/os2/paths.h"
#include "platform/osdep.h"
#include "tools/common/literalmask.h"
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
};

// One entry as it is restored: its safe name below the chapter path, the path opened, and a copy
// of the entry that carries the safe name into the platform layer.
struct Target {
    std::string safe;
    std::string full;
    vuq_file_entry work;
    bool exists = false;
    vuq_host_status status{};
    vuq_os2_place place; // its directory's handle and its name there, once resolved
    int created = -1;    // the new file, made where nothing was when the entry was looked at
    ~Target()
    {
        if (created >= 0)
            vuq_host_close(created);
        vuq_os2_closePlace(place);
    }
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
    if (!sameKind)
        return VUQ_MSG_NOTOK; // a link or something else in the way is never "unchanged"
    // The status taken through the directory's handle, never by the name again.
    struct stat st {};
    st.st_size = off_t(t.status.size);
    st.st_mtime = time_t(t.status.mtime);
    st.st_mode = mode_t(t.status.mode);
    // The change time cannot be set on this system, so a restored file never carries the
    // archived one: it is left out of the comparison.
    st.st_ctime = time_t(e->ctime);
    return vuq_file_checkattributeswithstat(e, &st, t.status.attributes & (VUQ_ATTR_READONLY | VUQ_ATTR_DIRECTORY));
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

// Why a directory on the way cannot be had, for its "reason: " line.
std::string directoryReason(const std::string &where, int rc)
{
    if (rc == -VUQ_HOST_ELOOP)
        return "'" + where + "' is a symbolic link, not a directory";
    if (rc == -VUQ_HOST_ENOTDIR)
        return "'" + where + "' exists and is no directory";
    return "'" + where + "': " + vuq_host_errorText(rc);
}

void reasonLine(const std::string &reason)
{
    fprintf(stderr, "reason: %s\n", reason.c_str());
    fflush(stderr);
}

// The directory the file goes into, made where missing, reached without any link. When it
// cannot be had, the file is what fails: the reason names the directory at fault.
bool makeParentDirs(ChapterWalk &w, Target &t)
{
    if (t.place.dir >= 0)
        return true;
    std::string failedAt;
    int rc = vuq_os2_openPlace(&t.work, w.chapterPath, true, t.place, &failedAt);
    if (rc == 0)
        return true;
    flushed("Error: cannot create file '%s'\n", t.full.c_str());
    reasonLine(directoryReason(failedAt, rc));
    flushed("%s", "       skipping file\n");
    return false;
}

// Restores the extra data (unless ignored), attributes and times of a good restore through its
// descriptor; the outcome is told by reportMetaData once the file is in its place.
int restoreMetaData(ChapterWalk &w, Target &t, int fd, char *remark)
{
    return vuq_os2_setMetaDataFd(&t.work, fd, t.full.c_str(), w.run->archive, opt_ignoreextra, remark);
}

void reportMetaData(ChapterWalk &w, vuq_file_entry *e, Target &t, int rc, const char *remark)
{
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

// How a file is restored.
enum class Way {
    NEW,     // nothing there: written in place
    REPLACE, // verified under a temporary name beside it, then renamed over it
    INPLACE, // verified in a temporary file, then written into the existing file (its links,
             // owner and directory stay what they were)
};

struct Output {
    Way way = Way::NEW;
    int fd = -1;          // what the stream is written to
    std::string tempLeaf; // the temporary name beside the file ("" when it has none)
};

bool refusedByDirectory(int rc)
{
    return rc == -VUQ_HOST_EACCES || rc == -VUQ_HOST_EPERM || rc == -VUQ_HOST_EROFS;
}

uint64_t s_tempCounter = 0;

// Creates what the stream is written to. 0, or -errno of the creation that failed.
int openOutput(Target &t, Output &out)
{
    const int dir = t.place.dir;
    if (!t.exists) {
        out.way = Way::NEW;
        out.fd = t.created >= 0 ? t.created : vuq_host_createFileAt(dir, t.place.leaf.c_str(), 0);
        t.created = -1;
        return out.fd < 0 ? out.fd : 0;
    }
    const bool regular = t.status.kind == VUQ_HOST_KIND_FILE;
    // The other names of a file with several links must see the restored content.
    out.way = regular && t.status.links > 1 ? Way::INPLACE : Way::REPLACE;
    if (s_tempCounter == 0)
        s_tempCounter = vuq_osdep_getPreciseTime() & 0xFFFFFFu;
    int rc = -VUQ_HOST_EEXIST;
    for (int attempt = 0; attempt < 1000 && rc == -VUQ_HOST_EEXIST; attempt++) {
        char leaf[40];
        snprintf(leaf, sizeof leaf, ".vuqx-%llx.tmp", (unsigned long long)++s_tempCounter);
        rc = vuq_host_createFileAt(dir, leaf, 1);
        if (rc >= 0) {
            out.fd = rc;
            out.tempLeaf = leaf;
            return 0;
        }
    }
    if (!regular || !refusedByDirectory(rc))
        return rc;
    // A directory the user may not write: the file itself is written, after the restore was
    // verified in a file of its own elsewhere.
    out.way = Way::INPLACE;
    out.fd = vuq_host_createUnnamed(-1);
    return out.fd < 0 ? out.fd : 0;
}

// The permission bits the restore takes over an existing file: the user's, with the read-only
// state of the archive.
uint32_t keptMode(const Target &t)
{
    uint32_t mode = t.status.mode & 07777;
    return (t.work.attributes & VUQ_ATTR_READONLY) ? (mode & ~0222u) : (mode | 0200u);
}

// Writes the verified bytes of `from` into the existing file, which is opened without following a
// link, must still be the file that was there, and is cut only now. 0, or a message code with
// *reason set; *cut tells whether the existing file was changed (then, after a failed write, the
// verified copy is the only whole one). From here on a signal waits for the end of the write
// and the report (ext_releaseSignals).
int writeInPlace(ChapterWalk &w, Target &t, int from, int *metaRc, char *remark, std::string &reason, bool *cut)
{
    *cut = false;
    ext_holdSignals();
    vuq_host_status now;
    const char *leaf = t.place.leaf.c_str();
    const uint32_t before = t.status.mode & 07777;
    int fd = vuq_host_openWriteAt(t.place.dir, leaf, &now);
    // The user's own read-only file (with other links, or in a directory the user may not
    // write): writable for the write, as a replacing restore would have it; its bits are set
    // again below, or put back when nothing was written.
    bool madeWritable = false;
    if (fd == -VUQ_HOST_EACCES && t.status.owner == vuq_host_userId() && (before & 0200) == 0) {
        int changed = vuq_host_setModeOfAt(t.place.dir, leaf, before | 0200, t.status.device, t.status.inode);
        if (changed == 0) {
            madeWritable = true;
            fd = vuq_host_openWriteAt(t.place.dir, leaf, &now);
        } else if (changed == -VUQ_HOST_EINVAL) {
            reason = "changed during the run";
            return VUQ_MSG_OPEN;
        }
    }
    if (fd < 0) {
        if (madeWritable)
            vuq_host_setModeOfAt(t.place.dir, leaf, before, t.status.device, t.status.inode);
        reason = vuq_host_errorText(fd);
        return VUQ_MSG_OPEN;
    }
    if (now.device != t.status.device || now.inode != t.status.inode) {
        vuq_host_close(fd);
        reason = "changed during the run";
        return VUQ_MSG_OPEN;
    }
    *cut = true;
    int rc = vuq_host_truncateFd(fd, 0);
    std::vector<unsigned char> buf(size_t(1) << 16);
    for (uint64_t at = 0; rc == 0;) {
        long got = vuq_host_readAt(from, buf.data(), buf.size(), at);
        if (got <= 0) {
            rc = int(got);
            break;
        }
        rc = vuq_host_write(fd, buf.data(), size_t(got));
        at += uint64_t(got);
    }
    if (rc == 0) {
        uint32_t mode = keptMode(t);
        if (mode != (now.mode & 07777))
            vuq_host_setModeFd(fd, mode | 0200u);
        *metaRc = restoreMetaData(w, t, fd, remark);
    }
    if (rc != 0 && madeWritable)
        vuq_host_setModeFd(fd, before);
    int closed = vuq_host_close(fd);
    if (rc == 0)
        rc = closed;
    if (rc != 0) {
        reason = vuq_host_errorText(rc);
        return VUQ_MSG_WRITE;
    }
    return VUQ_MSG_OK;
}

// Gives the verified temporary file the owner, group and permission bits of the file it replaces.
// False when the owner cannot be given (not root): the existing file is then written in place.
bool takeOwner(const Target &t, int fd)
{
    if (t.status.kind != VUQ_HOST_KIND_FILE)
        return true;
    if (vuq_host_setOwnerFd(fd, t.status.owner, t.status.group) != 0)
        return false;
    // Writable until its extended attributes are set; read-only comes with the times.
    vuq_host_setModeFd(fd, keptMode(t) | 0200u);
    return true;
}

// The name the verified copy of a failed in-place write is kept under: its temporary name beside
// the file, or a name given to the unnamed copy in $TMPDIR. "" when it cannot be kept.
std::string keepVerifiedCopy(const Target &t, const Output &out)
{
    if (!out.tempLeaf.empty())
        return t.full.substr(0, t.full.size() - t.place.leaf.size()) + out.tempLeaf;
    char where[4200];
    std::string leaf = ".vuqx-" + t.place.leaf;
    if (leaf.size() > 200)
        leaf.resize(200);
    int rc = -VUQ_HOST_EEXIST;
    for (int n = 1; n < 100 && rc == -VUQ_HOST_EEXIST; n++) {
        char name[256];
        if (n == 1)
            snprintf(name, sizeof name, "%s.kept", leaf.c_str());
        else
            snprintf(name, sizeof name, "%s-%d.kept", leaf.c_str(), n);
        rc = vuq_host_nameUnnamed(out.fd, name, where, sizeof where);
    }
    return rc == 0 ? std::string(where) : std::string();
}

void failWithReason(ChapterWalk &w, vuq_file_entry *e, const Target &t, const char *what,
                    const std::string &reason, int code)
{
    flushed(what, t.full.c_str());
    reasonLine(reason);
    flushed("%s", "       skipping file\n");
    failEntry(w, e);
    vuq_fe_addRemark(e, vuq_util_msgcode2print(code));
}

// The file part of extractFile outside test mode. False when the entry failed and nothing more
// is to be printed for it.
bool restoreFile(ChapterWalk &w, vuq_file_entry *e, Target &t)
{
    if (!makeParentDirs(w, t)) {
        failEntry(w, e);
        return false;
    }
    if (t.exists && (t.status.attributes & VUQ_ATTR_READONLY) && vuq_getDebugLevel() > 3)
        flushed("pFile: '%s' is readonly, try to change file attributes\n", t.full.c_str());
    const int dir = t.place.dir;
    const char *leaf = t.place.leaf.c_str();
    Output out;
    ext_pauseSignals(); // a file made here is noted before a signal can end the program
    int opened = openOutput(t, out);
    if (opened != 0) {
        ext_resumeSignals();
        failWithReason(w, e, t, "Error: cannot create file '%s'\n", vuq_host_errorText(opened), VUQ_MSG_OPEN);
        return false;
    }
    // Until it is finished, an early end of the program removes what was written.
    if (out.way == Way::NEW)
        ext_noteTempFile(dir, t.place.leaf);
    else if (!out.tempLeaf.empty())
        ext_noteTempFile(dir, out.tempLeaf);
    ext_resumeSignals();
    auto dropWritten = [&]() {
        ext_noteTempFile(-1, "");
        if (out.way == Way::NEW)
            vuq_host_unlinkAt(dir, leaf);
        else if (!out.tempLeaf.empty())
            vuq_host_unlinkAt(dir, out.tempLeaf.c_str());
    };

    int rc = vuq_expandStream(e, out.fd);
    int writeError = rc == VUQ_MSG_WRITE ? ext_lastWriteError() : 0;
    char remark[512] = "";
    int metaRc = 0;
    bool metaDone = false;
    std::string reason;
    if (rc == 0 && out.way == Way::REPLACE && !takeOwner(t, out.fd))
        out.way = Way::INPLACE; // the owner stays only on the file itself
    if (rc == 0 && out.way != Way::INPLACE) {
        metaRc = restoreMetaData(w, t, out.fd, remark);
        metaDone = true;
    }
    if (rc == 0 && out.way == Way::INPLACE) {
        bool cut = false;
        int placed = writeInPlace(w, t, out.fd, &metaRc, remark, reason, &cut);
        if (placed != VUQ_MSG_OK && !cut) {
            vuq_host_close(out.fd);
            dropWritten();
            failWithReason(w, e, t, "Error: cannot open file '%s' for writing\n", reason, VUQ_MSG_OPEN);
            return false;
        }
        if (placed != VUQ_MSG_OK) {
            // The existing file is cut and only partly written: the verified copy is now the
            // only whole one of the restore, so it stays, under a name the user is told.
            fprintf(stderr, "Error: writing '%s' failed: %s\n", t.full.c_str(), reason.c_str());
            fflush(stderr);
            flushed("Error: cannot write file '%s'\n", t.full.c_str());
            std::string kept = keepVerifiedCopy(t, out);
            ext_noteTempFile(-1, "");
            vuq_host_close(out.fd);
            flushed("       the existing file '%s' is incomplete\n", t.full.c_str());
            if (!kept.empty())
                flushed("       the restored content is kept whole in '%s'\n", kept.c_str());
            failEntry(w, e);
            vuq_fe_addRemark(e, reason.c_str());
            return false;
        }
        metaDone = true;
    }
    if (rc != 0 && out.way == Way::NEW && !opt_ignoreextra) {
        // A damaged new file keeps its extended attributes, not the archive's times.
        char note[512] = "";
        metaRc = vuq_os2_setExtraDataFd(&t.work, out.fd, t.full.c_str(), w.run->archive, 0, note);
    }
    int closed = vuq_host_close(out.fd);
    if (closed != 0 && rc == 0 && out.way != Way::INPLACE) {
        rc = VUQ_MSG_WRITE;
        writeError = closed;
    }
    if (rc == VUQ_MSG_WRITE) {
        // Nothing is wrong with the archive: the target cannot take the file. What was
        // written goes, an existing file stays as it was.
        const char *why = vuq_host_errorText(writeError != 0 ? writeError : -VUQ_HOST_EIO);
        fprintf(stderr, "Error: writing '%s' failed: %s\n", t.full.c_str(), why);
        fflush(stderr);
        dropWritten();
        flushed("Error: cannot write file '%s'\n", t.full.c_str());
        if (t.exists)
            flushed("       the existing file '%s' is kept unchanged\n", t.full.c_str());
        failEntry(w, e);
        vuq_fe_addRemark(e, why);
        return false;
    }
    if (rc == 0 && out.way == Way::REPLACE) {
        // Once renamed, the older file is gone: a signal waits until the restored one is
        // reported, so that the run never says the older file was kept.
        ext_holdSignals();
        int renamed = vuq_host_renameAt(dir, out.tempLeaf.c_str(), leaf);
        if (renamed != 0) {
            fprintf(stderr, "warning: cannot overwrite '%s' for extraction\n", t.full.c_str());
            fflush(stderr);
            dropWritten();
            failWithReason(w, e, t, "Error: cannot create file '%s'\n", vuq_host_errorText(renamed), VUQ_MSG_OPEN);
            return false;
        }
    }
    if (out.way == Way::INPLACE && !out.tempLeaf.empty())
        vuq_host_unlinkAt(dir, out.tempLeaf.c_str()); // the verified copy, written into the file
    ext_noteTempFile(-1, "");
    if (rc != 0) {
        flushed("Error unpacking file '%s'\n", t.full.c_str());
        flushed("%s", "      file is corrupted\n");
        failEntry(w, e);
        vuq_fe_addRemark(e, vuq_util_msgcode2print(rc));
        if (t.exists) {
            dropWritten();
            flushed("       the existing file '%s' is kept unchanged\n", t.full.c_str());
        } else {
            flushed("       the damaged file '%s' is kept, without the archive's times\n", t.full.c_str());
            if (metaRc != 0)
                flushed("\nError: cannot unpack extra data of file '%s'\n", t.full.c_str());
        }
        return true;
    }
    printf("extracted file '%s' (file ok", t.full.c_str());
    if (metaDone)
        reportMetaData(w, e, t, metaRc, remark);
    return true;
}

// Extract (or test) one file, then mark the directories on its path for the directory pass.
void extractFile(ChapterWalk &w, vuq_file_entry *e, Target &t)
{
    // A signal held back by an in-place write is delivered once the entry is reported.
    struct Release {
        ~Release() { ext_releaseSignals(); }
    } release;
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
            // Flushed with its ")" below: nothing is printed in between.
            printf("tested file '%s' (file ok", t.full.c_str());
        }
    } else if (!restoreFile(w, e, t)) {
        return;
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
    std::string failedAt;
    int rc = vuq_os2_makeDirectory(&t.work, w.chapterPath, &failedAt);
    if (rc != 0) {
        flushed("Error: cannot create dir '%s'\n", t.full.c_str());
        reasonLine(directoryReason(failedAt, rc));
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
    // One status query per entry, through the handle of its directory (reached without any
    // link), never through a final symbolic link. A directory on the way that is missing or no
    // directory: nothing exists there (the restore then makes the way or reports it). What is
    // on disk decides only for an entry to extract; of any other entry it shows only in the
    // trace, so a restore of a few entries of a large chapter looks only at those.
    t.exists = false;
    if (!t.safe.empty() && !opt_testintegrity && (e->action == VUQ_ACTION_EXTRACT || level > 5) &&
        vuq_os2_openPlace(&t.work, w.chapterPath, false, t.place, nullptr) == 0) {
        // A file to restore is made at once where nothing is: the exclusive creation is the
        // query, and it costs no second look-up of the name.
        if (e->action == VUQ_ACTION_EXTRACT && !isDirectory(e)) {
            ext_pauseSignals(); // made and noted, or neither
            t.created = vuq_host_createFileAt(t.place.dir, t.place.leaf.c_str(), 0);
            if (t.created >= 0)
                ext_noteTempFile(t.place.dir, t.place.leaf);
            ext_resumeSignals();
        }
        if (t.created < 0)
            t.exists = vuq_host_lstatAt(t.place.dir, t.place.leaf.c_str(), &t.status) == 0;
    } else if (!t.safe.empty() && opt_testintegrity && level > 5) {
        // Test mode writes nothing and overwrites "all": what is on disk changes no decision
        // and no line but this trace, so only the trace looks.
        t.exists = vuq_host_lstat(t.full.c_str(), &t.status) == 0;
    }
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
    // Test mode restores no directory: below the level of its traces the pass has nothing to do.
    if (w.dirs.empty() || (opt_testintegrity && level <= 4))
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
        // The directory itself is opened once, from its parent's handle and without following a
        // link; its extra data and times go through that descriptor.
        vuq_host_status st;
        bool isDir = false;
        int fd = -1;
        int opened = 0;
        std::string failedAt;
        if (opt_testintegrity) {
            // Nothing is restored: what is on disk shows only in the traces of the deepest level.
            if (level > 6)
                isDir = vuq_host_lstat(t.full.c_str(), &st) == 0 && st.kind == VUQ_HOST_KIND_DIRECTORY;
        } else if ((opened = vuq_os2_openPlace(&t.work, w.chapterPath, false, t.place, &failedAt)) == 0) {
            fd = vuq_host_openReadAt(t.place.dir, t.place.leaf.c_str(), 1, &st);
            if (fd == -VUQ_HOST_EACCES) // one the user may not read: its times through the parent
                isDir = vuq_host_lstatAt(t.place.dir, t.place.leaf.c_str(), &st) == 0 &&
                        st.kind == VUQ_HOST_KIND_DIRECTORY;
            else
                isDir = fd >= 0;
            if (fd < 0 && !isDir) {
                // What is there instead: a link, something else, or nothing.
                vuq_host_status there;
                opened = fd;
                if (vuq_host_lstatAt(t.place.dir, t.place.leaf.c_str(), &there) == 0)
                    opened = there.kind == VUQ_HOST_KIND_SYMLINK     ? -VUQ_HOST_ELOOP
                             : there.kind != VUQ_HOST_KIND_DIRECTORY ? -VUQ_HOST_ENOTDIR
                                                                     : fd;
                failedAt = t.full;
            }
        }
        const bool wanted = e->action == VUQ_ACTION_EXTRACT && w.declined.count(e) == 0;
        if (!wanted || !isDir) {
            // Made or written into in this run, now behind a link or replaced: its metadata
            // cannot be restored, and that is an error of its own. Merely gone: nothing to do.
            if (wanted && opened != 0 && opened != -VUQ_HOST_ENOENT) {
                flushed("Error: cannot restore dir '%s'\n", t.full.c_str());
                reasonLine(directoryReason(failedAt, opened));
                failEntry(w, e);
            } else if (level > 6) {
                flushed("not extracted dir '%s'\n", t.full.c_str());
            }
            if (fd >= 0)
                vuq_host_close(fd);
            vuq_os2_closePlace(t.place);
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
        int rc;
        const int openError = fd;
        if (fd >= 0) {
            rc = vuq_os2_setMetaDataFd(&t.work, fd, t.full.c_str(), w.run->archive, opt_ignoreextra, remark);
            vuq_host_close(fd);
        } else {
            rc = opt_ignoreextra ? 0 : vuq_os2_setExtraDataFd(&t.work, -1, t.full.c_str(), w.run->archive, 0, remark);
            vuq_host_setTimesAt(t.place.dir, t.place.leaf.c_str(), e->atime, e->mtime);
        }
        vuq_os2_closePlace(t.place);
        if (rc != 0) {
            flushed("Error: cannot unpack extra data of directory '%s'\n", t.full.c_str());
            if (openError < 0)
                reasonLine(directoryReason(t.full, openError));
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
    ChapterWalk w{run, chapter, chapterPath, {}, {}};
    // A word equal to a name of this chapter selects that entry, whatever bytes it holds; only
    // a word that names no entry is a pattern, and the directory of the chapter it starts with
    // is that directory ('Photos [2020]/*.jpg').
    vuq_chapter_names names;
    vuq_filemask_list *masks = &run->masks;
    for (uint16_t i = 0; i < masks->maskCount && i < VUQ_MAXMASKS; i++)
        names.ask(masks->masks[i]);
    for (vuq_file_entry *e = chapter->pFileEntryList; e != nullptr; e = e->pNextFile)
        names.add(e->filenameExt);
    for (uint16_t i = 0; i < masks->maskCount && i < VUQ_MAXMASKS; i++)
        masks->maskLiteral[i] = names.literalPart(masks->masks[i]);
    // Unpacking ahead needs the entries the masks select before the walk comes to them: the
    // selection (which prints nothing at the levels that unpack ahead) is made first for every
    // entry whose blocks are unpacked ahead; the walk makes it again, to the same result.
    if (ext_expandAheadPays()) {
        for (vuq_file_entry *e = chapter->pFileEntryList; e != nullptr; e = e->pNextFile)
            if (ext_expandAheadWants(e))
                selectEntry(w, e);
        ext_expandAheadStart(chapter);
    }
    for (vuq_file_entry *e = chapter->pFileEntryList; e != nullptr; e = e->pNextFile)
        processEntry(w, e);
    ext_expandAheadStop();
    restoreDirectories(w);
}
