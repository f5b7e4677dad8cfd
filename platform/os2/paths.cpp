// paths.cpp -- attribute bits of a path, and the file system work of a restore: directories below
// the target, the output file, attributes and times
//
// Linux: 0x10 is a directory, 0x01 an owner write bit that is clear; hidden, system and archive
// bits are never produced and ignored on restore. Times are restored to the second (atime and
// mtime; the change time cannot be set). Below the target, no symbolic link is ever followed and
// no name leaves the target directory: the target is opened once, and for each entry its
// directory is reached from that handle in one kernel call that follows no link (or one
// O_NOFOLLOW step per component where the kernel cannot), the chapter directory included; the
// entries of one directory, which come one after the other, share its handle. What is done to
// the entry then goes through that handle or the entry's own descriptor, so nothing swapped in
// after the check is ever followed.

#include "platform/os2/paths.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/os2/os2.h"
#include "platform/osdep.h"

namespace {

// A path with one trailing '/' dropped (the root "/" stays itself).
std::string withoutTrailingSlash(const char *path)
{
    std::string p = path ? path : "";
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

bool isDirectoryEntry(const vuq_file_entry *entry)
{
    return (entry->attributes & VUQ_ATTR_DIRECTORY) != 0;
}

// The components of a name; false when the name is absolute or has a ".." component.
bool splitName(const std::string &name, std::vector<std::string> &components)
{
    components.clear();
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            components.push_back(part);
        start = end + 1;
    }
    return true;
}

// The path of the first n components below the target.
std::string componentPath(const vuq_os2_restorepath &path, size_t n)
{
    // No component: the target itself, without the '/' that joins it to the name.
    if (n == 0)
        return path.prefix.empty() ? std::string(1, '.')
                                   : path.prefix.substr(0, path.prefix.size() - 1);
    // Sized once and filled in place: the text is made once per directory level of a restore.
    size_t length = path.prefix.size() + (n - 1);
    for (size_t i = 0; i < n; i++)
        length += path.components[i].size();
    std::string p(length, '/');
    char *out = p.data();
    memcpy(out, path.prefix.data(), path.prefix.size());
    out += path.prefix.size();
    for (size_t i = 0; i < n; i++) {
        const std::string &c = path.components[i];
        memcpy(out, c.data(), c.size());
        out += c.size() + 1; // over the '/' already there
    }
    return p;
}

// ---- the target, opened once ----

// The target of the restore: the user's directory, opened once (links in its own path are the
// user's and followed), and the chapter directory below it that the chapter path adds ("" for
// none). Below the handle every directory, the chapter directory included, is resolved for each
// entry without following a link, so that a link swapped in on the way is met and refused.
struct RestoreRoot {
    std::string text;    // the target as callers name it (the chapter path), without a final '/'
    std::string user;    // the user's target
    std::string chapter; // the chapter directory below it, or ""
    int handle = -1;
    bool announced = false; // by vuq_os2_openRestoreTarget; else opened for one caller's target
    uint64_t device = 0, inode = 0;
};
RestoreRoot s_root;

// The handle of the directory last resolved below the root, by its path below the root's handle.
struct KeptDirectory {
    int root = -1;
    std::string below;
    int fd = -1;
};
KeptDirectory s_kept;

void dropKeptDirectory()
{
    if (s_kept.fd >= 0)
        vuq_host_close(s_kept.fd);
    s_kept = KeptDirectory{};
}

// "." and "" are the current directory (""); one final '/' is dropped.
std::string targetText(const char *target)
{
    std::string t = target ? target : "";
    if (t == ".")
        t.clear();
    while (t.size() > 1 && t.back() == '/')
        t.pop_back();
    return t;
}

void closeRoot()
{
    dropKeptDirectory(); // its key names this root's handle
    if (s_root.handle >= 0)
        vuq_host_close(s_root.handle);
    s_root = RestoreRoot{};
}

// Opens the user's target as the root (kept when it is the same text as before).
int openUserRoot(const std::string &user)
{
    if (s_root.handle >= 0 && s_root.user == user && s_root.announced)
        return 0;
    closeRoot();
    int fd = vuq_host_openDirectory(user.empty() ? "." : user.c_str());
    if (fd < 0)
        return fd;
    vuq_host_status st;
    if (vuq_host_fstat(fd, &st) == 0) {
        s_root.device = st.device;
        s_root.inode = st.inode;
    }
    s_root.handle = fd;
    s_root.user = user;
    return 0;
}

// The root handle for a target, and the components that lead from it to the target (the
// chapter directory, or none). A target that was not announced is opened for the caller and
// taken again only while its name still leads to the same directory. -errno when it cannot be
// opened.
int rootFor(const char *target, std::vector<std::string> &lead)
{
    lead.clear();
    std::string text = targetText(target);
    if (s_root.handle >= 0 && s_root.announced && text == s_root.text) {
        if (!s_root.chapter.empty())
            lead.push_back(s_root.chapter);
        return s_root.handle;
    }
    if (s_root.handle >= 0 && !s_root.announced && text == s_root.text) {
        vuq_host_status st;
        if (vuq_host_stat(text.empty() ? "." : text.c_str(), &st) == 0 && st.device == s_root.device &&
            st.inode == s_root.inode)
            return s_root.handle;
    }
    closeRoot();
    int rc = openUserRoot(text);
    if (rc != 0)
        return rc;
    s_root.text = text;
    return s_root.handle;
}

// The path shown for the first n components below the target (n = 0: the target itself).
std::string shownPath(const vuq_os2_restorepath &path, size_t n)
{
    return componentPath(path, n);
}

// A handle of the directory of the first n components below the target (n = 0: the target
// itself), resolved from the root without following any link, made where missing with
// `create`; readable for setting its xattrs and times. The handle, or -errno with *failedAt
// (when given) the path of the component at fault.
int openRestoreDir(const vuq_os2_restorepath &path, const char *target, size_t n, bool create,
                   bool readable, std::string *failedAt)
{
    std::vector<std::string> lead;
    int root = rootFor(target, lead);
    if (root < 0) {
        if (failedAt)
            *failedAt = shownPath(path, 0);
        return root;
    }
    std::string rel;
    for (const std::string &c : lead)
        rel += c + "/";
    for (size_t i = 0; i < n; i++)
        rel += path.components[i] + (i + 1 < n ? "/" : "");
    int good = 0;
    int fd = vuq_host_openDirectoryAt(root, rel.c_str(), create ? 1 : 0, readable ? 1 : 0,
                                      failedAt ? &good : nullptr);
    if (fd < 0 && failedAt) {
        size_t g = size_t(good);
        *failedAt = g < lead.size() ? shownPath(path, 0) : shownPath(path, g - lead.size() + 1);
    }
    return fd;
}

// The place of an entry: the handle of the directory that holds it and its name there (the
// entry "." of a directory is its own handle and "."). 0 or -errno (failedAt as above).
int openPlace(const vuq_os2_restorepath &path, const char *target, bool create, int *dir,
              std::string &leaf, std::string *failedAt)
{
    if (path.components.empty()) {
        leaf.assign(1, '.');
        *dir = openRestoreDir(path, target, 0, false, true, failedAt);
    } else {
        leaf = path.components.back();
        *dir = openRestoreDir(path, target, path.components.size() - 1, create, false, failedAt);
    }
    return *dir < 0 ? *dir : 0;
}

// Sets the times and the read-only bit of the entry `name` of a directory handle, when it is of
// the entry's kind (full names it in the trace); failures are silent.
void applyAttrTimes(const vuq_file_entry *entry, int dir, const char *name, const std::string &full)
{
    bool isDir = isDirectoryEntry(entry);
    vuq_host_status st;
    if (vuq_host_lstatAt(dir, name, &st) != 0)
        return;
    if (st.kind != (isDir ? VUQ_HOST_KIND_DIRECTORY : VUQ_HOST_KIND_FILE))
        return; // never through a link, never onto something of another kind
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_SetPathAttrTimes: setting file stamps and file attributes for '%s'\n",
               full.c_str());
        fflush(stdout);
    }
    vuq_host_setTimesAt(dir, name, entry->atime, entry->mtime);
    // Read-only is a file's property here; a directory keeps its write bits.
    if (!isDir && (entry->attributes & VUQ_ATTR_READONLY))
        vuq_host_setReadOnlyAt(dir, name);
    vuq_trace(4, "vuq_os2_SetPathAttrTimes - finished\n");
}

// Explains on standard error why a directory below the target was refused.
void reportDirectory(const char *who, const std::string &where, int rc)
{
    if (rc == -VUQ_HOST_ELOOP)
        fprintf(stderr, "%s: Error: '%s' is a symbolic link, not a directory\n", who, where.c_str());
    else if (rc == -VUQ_HOST_ENOTDIR)
        fprintf(stderr, "%s: Error: '%s' exists and is no directory\n", who, where.c_str());
    else
        fprintf(stderr, "vuq_os2_create_path: Error: couldn't create dir '%s'\n", where.c_str());
    fflush(stderr);
}

void reportEscapingName(const char *who, const vuq_file_entry *entry)
{
    fprintf(stderr, "%s: Error: name '%s' leads outside the target directory, not restored\n", who,
            entry && entry->filenameExt ? entry->filenameExt : "");
    fflush(stderr);
}

} // namespace

// ---- restore paths ----

int vuq_os2_makeRestorePath(const vuq_file_entry *entry, const char *target,
                            vuq_os2_restorepath &path)
{
    path = vuq_os2_restorepath{};
    if (!entry || !entry->filenameExt)
        return -1;
    std::string name = entry->filenameExt;
    if (!splitName(name, path.components))
        return -1;
    // A file needs a name of its own; a directory entry "." is the target itself.
    if (path.components.empty() && !isDirectoryEntry(entry))
        return -1;
    // An empty target means the current directory, never the root.
    if (target && *target && strcmp(target, ".") != 0) {
        path.prefix = target;
        path.prefix.push_back('/');
    }
    path.full = componentPath(path, path.components.size());
    return 0;
}

int vuq_os2_openRestoreTarget(const char *userTarget, const char *chapterDir, const char *targetText_)
{
    std::string user = targetText(userTarget);
    int rc = openUserRoot(user);
    if (rc != 0)
        return rc;
    s_root.announced = true;
    s_root.text = targetText(targetText_);
    s_root.chapter = chapterDir ? chapterDir : "";
    if (s_root.chapter.empty())
        return 0;
    // The chapter directory is made or taken only as a real directory: a link planted under its
    // name would lead the whole chapter outside the target.
    int fd = vuq_host_openDirectoryAt(s_root.handle, s_root.chapter.c_str(), 1, 0, nullptr);
    if (fd < 0)
        return fd;
    vuq_host_close(fd);
    return 0;
}

int vuq_os2_openPlace(const vuq_file_entry *entry, const char *target, bool create, vuq_os2_place &place,
                      std::string *failedAt)
{
    vuq_os2_closePlace(place);
    vuq_os2_restorepath path;
    if (vuq_os2_makeRestorePath(entry, target, path) != 0)
        return -VUQ_HOST_EINVAL;
    place.full = path.full;
    if (path.components.empty())
        return openPlace(path, target, create, &place.dir, place.leaf, failedAt);
    std::vector<std::string> lead;
    int root = rootFor(target, lead);
    if (root < 0)
        return openPlace(path, target, create, &place.dir, place.leaf, failedAt);
    std::string below;
    for (const std::string &c : lead)
        below += c + "/";
    for (size_t i = 0; i + 1 < path.components.size(); i++)
        below += path.components[i] + "/";
    if (s_kept.fd >= 0 && s_kept.root == root && s_kept.below == below) {
        place.dir = s_kept.fd;
        place.leaf = path.components.back();
        place.owned = false;
        return 0;
    }
    int rc = openPlace(path, target, create, &place.dir, place.leaf, failedAt);
    if (rc != 0)
        return rc;
    dropKeptDirectory();
    s_kept.root = root;
    s_kept.below = below;
    s_kept.fd = place.dir;
    place.owned = false;
    return 0;
}

int vuq_os2_makeDirectory(const vuq_file_entry *entry, const char *target, std::string *failedAt)
{
    vuq_os2_restorepath path;
    if (!entry || !isDirectoryEntry(entry) || vuq_os2_makeRestorePath(entry, target, path) != 0)
        return -VUQ_HOST_EINVAL;
    int fd = openRestoreDir(path, target, path.components.size(), true, false, failedAt);
    if (fd < 0)
        return fd;
    vuq_host_close(fd);
    return 0;
}

void vuq_os2_closePlace(vuq_os2_place &place)
{
    if (place.dir >= 0 && place.owned)
        vuq_host_close(place.dir);
    place.dir = -1;
    place.owned = true;
}

// ---- attribute bits ----

uint32_t vuq_os2_getFileMode(const char *path)
{
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_getFileMode - startup (with '%s')\n", path ? path : "");
        fflush(stdout);
    }
    if (!path)
        return 0;
    std::string p = withoutTrailingSlash(path);
    vuq_trace(6, "vuq_os2_getFileMode: before LSSTAT()\n");
    vuq_host_status st;
    if (vuq_host_lstat(p.c_str(), &st) != 0) {
        vuq_trace(6, "vuq_os2_getFileMode: LSSTAT() returned with error\n");
        return 0;
    }
    vuq_trace(6, "vuq_os2_getFileMode: after LSSTAT()\n");
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_getFileMode - finished (with ulAttr 0x%lX)\n",
               (unsigned long)((st.mode & 0xFFFF) << 16 | (st.attributes & 0xFFFF)));
        fflush(stdout);
    }
    return st.attributes & (VUQ_ATTR_READONLY | VUQ_ATTR_HIDDEN | VUQ_ATTR_SYSTEM |
                            VUQ_ATTR_DIRECTORY | VUQ_ATTR_ARCHIVE);
}

uint32_t vuq_osdep_getFileMode(const char *path)
{
    return vuq_os2_getFileMode(path);
}

long GetFileMode(const char *path)
{
    vuq_host_status st;
    if (!path || vuq_host_lstat(path, &st) != 0)
        return -1;
    return long(st.attributes);
}

// ---- directories ----

// The path is the user's own (the extract tool's target directory): existing components are taken
// as the system shows them, links included. Every missing directory is made; a component that
// exists but is no directory is an error.
int vuq_os2_create_path(const char *path)
{
    vuq_trace(4, "vuq_os2_create_path - startup\n");
    if (!path)
        return VUQ_MSG_MKDIR;
    std::string p = path;
    if (vuq_getDebugLevel() > 6) {
        printf("vuq_os2_create_path: strip filename from '%s'\n", p.c_str());
        fflush(stdout);
    }
    size_t last = p.rfind('/');
    if (last == std::string::npos) {
        if (vuq_getDebugLevel() > 6) {
            printf("vuq_os2_create_path: file '%s' has no path\n", p.c_str());
            fflush(stdout);
        }
        return VUQ_MSG_OK;
    }
    p.resize(last + 1);
    std::string dir = p.substr(0, last);
    vuq_host_status st;
    if (vuq_getDebugLevel() > 5) {
        printf("vuq_os2_create_path: checking '%s' with stat()\n", dir.c_str());
        fflush(stdout);
    }
    if (dir.empty() || (vuq_host_stat(dir.c_str(), &st) == 0 && st.kind == VUQ_HOST_KIND_DIRECTORY)) {
        if (vuq_getDebugLevel() > 5) {
            printf("vuq_os2_create_path: path '%s' already exists\n", dir.c_str());
            fflush(stdout);
        }
        vuq_trace(4, "vuq_os2_create_path - finished\n");
        return VUQ_MSG_OK;
    }
    if (vuq_getDebugLevel() > 5) {
        printf("vuq_os2_create_path: trying to create dir '%s'\n", p.c_str());
        fflush(stdout);
    }
    // The root needs no making: start after a leading '/'.
    for (size_t sep = p.find('/', p[0] == '/' ? 1 : 0); sep != std::string::npos;
         sep = p.find('/', sep + 1)) {
        std::string part = p.substr(0, sep);
        if (part.empty() || part.back() == '/')
            continue; // a doubled '/'
        if (vuq_getDebugLevel() > 6) {
            printf("vuq_os2_create_path: checking path '%s' for existence\n", part.c_str());
            fflush(stdout);
        }
        if (vuq_host_stat(part.c_str(), &st) == 0) {
            if (st.kind != VUQ_HOST_KIND_DIRECTORY) {
                fprintf(stderr, "vuq_os2_create_path: Error: '%s' exists and is no directory\n",
                        part.c_str());
                fflush(stderr);
                return VUQ_MSG_MKDIR;
            }
            if (vuq_getDebugLevel() > 6) {
                printf("vuq_os2_create_path: path '%s' already exists\n", part.c_str());
                fflush(stdout);
            }
            continue;
        }
        if (vuq_getDebugLevel() > 6) {
            printf("vuq_os2_create_path: call mkdir(..) for path '%s'\n", part.c_str());
            fflush(stdout);
        }
        int rc = vuq_host_mkdir(part.c_str());
        if (rc != 0 && !(rc == -VUQ_HOST_EEXIST && vuq_host_stat(part.c_str(), &st) == 0 &&
                         st.kind == VUQ_HOST_KIND_DIRECTORY)) {
            fprintf(stderr, "vuq_os2_create_path: Error: couldn't create dir '%s'\n", part.c_str());
            fprintf(stderr, "reason: %s\n", vuq_host_errorText(rc));
            fflush(stderr);
            return VUQ_MSG_MKDIR;
        }
    }
    vuq_trace(4, "vuq_os2_create_path - finished\n");
    return VUQ_MSG_OK;
}

int vuq_osdep_createPath(vuq_file_entry *entry, const char *target)
{
    vuq_trace(4, "vuq_osdep_createPath - startup\n");
    vuq_os2_restorepath path;
    if (vuq_os2_makeRestorePath(entry, target, path) != 0) {
        reportEscapingName("vuq_osdep_createPath", entry);
        return VUQ_MSG_MKDIR;
    }
    // A directory entry needs its whole path, a file the directories above its name.
    size_t count = path.components.size();
    if (!isDirectoryEntry(entry))
        count--;
    if (count == 0) {
        if (vuq_getDebugLevel() > 6) {
            printf("vuq_osdep_createPath: no path in '%s'\n", path.full.c_str());
            fflush(stdout);
        }
        return VUQ_MSG_OK;
    }
    if (vuq_getDebugLevel() > 6) {
        printf("vuq_osdep_createPath: path to create is '%s/'\n", componentPath(path, count).c_str());
        fflush(stdout);
    }
    vuq_trace(4, "vuq_osdep_createPath - jumping to vuq OS specific function\n");
    // The walk below is the restore form of vuq_os2_create_path: one level at a time, never
    // through a link, never outside the target.
    vuq_trace(4, "vuq_os2_create_path - startup\n");
    std::string failedAt;
    int rc = openRestoreDir(path, target, count, true, false, &failedAt);
    if (rc >= 0)
        vuq_host_close(rc);
    if (rc < 0) {
        reportDirectory("vuq_osdep_createPath", failedAt, rc);
        return VUQ_MSG_MKDIR;
    }
    vuq_trace(4, "vuq_os2_create_path - finished\n");
    return VUQ_MSG_OK;
}

// ---- the output file ----

int vuq_osdep_createFile(vuq_file_entry *entry, const char *target, int *fd)
{
    vuq_trace(4, "vuq_osdep_createFile - startup\n");
    if (fd)
        *fd = -1;
    vuq_os2_restorepath path;
    if (!fd || !entry || isDirectoryEntry(entry)) {
        vuq_trace(4, "vuq_osdep_createFile - finished\n");
        return VUQ_MSG_OPEN;
    }
    if (vuq_os2_makeRestorePath(entry, target, path) != 0) {
        reportEscapingName("vuq_osdep_createFile", entry);
        vuq_trace(4, "vuq_osdep_createFile - finished\n");
        return VUQ_MSG_OPEN;
    }
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_osdep_createFile: trying to create '%s'\n", path.full.c_str());
        fflush(stdout);
    }
    // The directory is reached from the target's handle without any link, and the file made
    // in it through that handle: whatever was at its name (a link included) is removed itself,
    // never followed.
    std::string failedAt;
    std::string leaf;
    int dir = -1;
    int rc = openPlace(path, target, false, &dir, leaf, &failedAt);
    int result = VUQ_MSG_OK;
    if (rc != 0) {
        reportDirectory("vuq_osdep_createFile", failedAt, rc);
        result = VUQ_MSG_OPEN;
    } else {
        vuq_host_status st;
        rc = 0;
        if (vuq_host_lstatAt(dir, leaf.c_str(), &st) == 0)
            rc = st.kind == VUQ_HOST_KIND_DIRECTORY ? -1 : vuq_host_unlinkAt(dir, leaf.c_str());
        if (rc == 0)
            rc = vuq_host_createFileAt(dir, leaf.c_str(), 0);
        vuq_host_close(dir);
        if (rc < 0) {
            if (vuq_getDebugLevel() > 4) {
                printf("vuq_osdep_createFile: Error: cannot create file '%s'\n", path.full.c_str());
                fflush(stdout);
            }
            result = VUQ_MSG_OPEN;
        } else {
            *fd = rc;
        }
    }
    vuq_trace(4, "vuq_osdep_createFile - finished\n");
    return result;
}

// ---- attributes and times ----

void vuq_os2_SetPathAttrTimes(vuq_file_entry *entry, const char *target)
{
    // No flush here: nothing of this goes to standard error, so the caller's unfinished line
    // keeps its place without one.
    vuq_trace(4, "vuq_os2_SetPathAttrTimes - startup\n");
    vuq_os2_restorepath path;
    if (vuq_os2_makeRestorePath(entry, target, path) != 0)
        return;
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_SetPathAttrTimes: file attributes for '%s' are 0x%lx\n", path.full.c_str(),
               (unsigned long)entry->attributes);
        fflush(stdout);
    }
    // The entry is set through the handle of its directory, reached without any link: nothing
    // can be swapped in between.
    std::string leaf;
    int dir = -1;
    if (openPlace(path, target, false, &dir, leaf, nullptr) != 0)
        return;
    applyAttrTimes(entry, dir, leaf.c_str(), path.full);
    vuq_host_close(dir);
}

int vuq_osdep_setMetaData(vuq_file_entry *entry, const char *target, FILE *archive, int testMode,
                          int ignoreExtra, char *message)
{
    int result = VUQ_MSG_OK;
    if (!ignoreExtra)
        result = vuq_osdep_setExtraData(entry, target, archive, testMode, message);
    // Attributes and times come last: a read-only file would refuse its extended attributes.
    vuq_os2_SetPathAttrTimes(entry, target);
    return result;
}

int vuq_os2_setMetaDataFd(vuq_file_entry *entry, int fd, const char *full, FILE *archive, int ignoreExtra,
                          char *message)
{
    int result = VUQ_MSG_OK;
    if (!ignoreExtra)
        result = vuq_os2_setExtraDataFd(entry, fd, full, archive, 0, message);
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_SetPathAttrTimes: setting file stamps and file attributes for '%s'\n", full);
        fflush(stdout);
    }
    // Read-only last but the times: a read-only file would refuse its extended attributes.
    vuq_host_status st;
    if (!isDirectoryEntry(entry) && (entry->attributes & VUQ_ATTR_READONLY) && vuq_host_fstat(fd, &st) == 0)
        vuq_host_setModeFd(fd, st.mode & 07555);
    vuq_host_setTimesFd(fd, entry->atime, entry->mtime);
    return result;
}

// ---- metadata queries without callers in the tools ----

long GetFileTime(const char *path)
{
    if (!path)
        return -1;
    if (strcmp(path, "-") == 0)
        return long(time(nullptr));
    vuq_host_status st;
    if (vuq_host_lstat(path, &st) != 0)
        return -1;
    return long(st.mtime);
}

long vuq_os2_filetime(const char *path, uint32_t *attributes, int64_t *size, uint32_t *atime,
                      uint32_t *mtime, uint32_t *ctime)
{
    if (!path)
        return 0;
    std::string p = withoutTrailingSlash(path);
    vuq_host_status st;
    if (vuq_host_lstat(p.c_str(), &st) != 0)
        return 0;
    if (attributes)
        *attributes = (st.mode & 0xFFFF) << 16 | (st.attributes & 0xFFFF);
    if (size)
        *size = st.kind == VUQ_HOST_KIND_FILE ? int64_t(st.size) : -1;
    if (atime)
        *atime = uint32_t(st.atime);
    if (mtime)
        *mtime = uint32_t(st.mtime);
    if (ctime)
        *ctime = uint32_t(st.ctime);
    return GetFileTime(p.c_str());
}

int vuq_os2_IsFileNameValid(const char *name)
{
    if (!name || !*name)
        return 0;
    vuq_host_status st;
    return vuq_host_lstat(name, &st) == -VUQ_HOST_ENAMETOOLONG ? 0 : 1;
}

namespace {

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// One path component in 8.3 form, appended to out.
void componentForFAT(const std::string &comp, std::string &out)
{
    if (comp == ".") {
        out += comp;
        return;
    }
    std::string c = comp;
    size_t mark = std::string::npos;
    for (size_t i = 0; i < c.size(); i++) {
        if (c[i] == '.') {
            c[i] = '_';
            mark = i;
        }
    }
    if (mark == std::string::npos) {
        size_t u = c.rfind('_');
        if (u != std::string::npos)
            mark = u;
    }
    if (mark != std::string::npos && mark != 0) {
        size_t extLen = c.size() - mark - 1;
        if (extLen <= 3 || (c.size() > 8 && mark > 3)) {
            out += c.substr(0, mark < 8 ? mark : 8);
            out += '.';
            out += c.substr(mark + 1, 3);
            return;
        }
    }
    out += c.substr(0, 8);
}

} // namespace

void vuq_os2_ChangeNameForFAT(char *name)
{
    if (!name)
        return;
    std::string in = name;
    std::string out;
    size_t pos = 0;
    if (in.size() >= 2 && ((in[0] >= 'A' && in[0] <= 'Z') || (in[0] >= 'a' && in[0] <= 'z')) &&
        in[1] == ':') {
        out += in.substr(0, 2);
        pos = 2;
    }
    size_t drive = out.size();
    if (pos < in.size() && isSeparator(in[pos]))
        out += in[pos++];
    while (pos < in.size()) {
        size_t end = pos;
        while (end < in.size() && !isSeparator(in[end]))
            end++;
        componentForFAT(in.substr(pos, end - pos), out);
        if (end >= in.size())
            break;
        out += in[end];
        pos = end + 1;
    }
    for (size_t i = drive; i < out.size(); i++) {
        if (strchr(":;,=+\"[]<>| \t", out[i]))
            out[i] = '_';
    }
    // The rewrite never grows a name: every component keeps at most its own length.
    memcpy(name, out.c_str(), out.size() + 1);
}
