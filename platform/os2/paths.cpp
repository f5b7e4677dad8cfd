// paths.cpp -- attribute bits of a path, and the file system work of a restore: directories below
// the target, the output file, attributes and times
//
// Linux: 0x10 is a directory, 0x01 an owner write bit that is clear; hidden, system and archive
// bits are never produced and ignored on restore. Times are restored to the second (atime and
// mtime; the change time cannot be set). Below the target, no symbolic link is ever followed and
// no name leaves the target directory: a path is resolved by the host in one call that follows
// no link (a restore runs per file, so per-level checks would cost a call per directory each
// time), and checked one level at a time only where that call fails, to name what is at fault.

#include "platform/os2/paths.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/os2/os2.h"
#include "platform/osdep.h"

namespace {

void trace(int above, const char *text)
{
    if (vuq_getDebugLevel() > above) {
        fputs(text, stdout);
        fflush(stdout);
    }
}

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

// The first n components joined, relative to the target.
std::string relativePath(const vuq_os2_restorepath &path, size_t n)
{
    std::string p;
    for (size_t i = 0; i < n; i++) {
        if (i)
            p.push_back('/');
        p += path.components[i];
    }
    return p;
}

// The target as the host layer takes it: "" for the current directory.
std::string targetBase(const vuq_os2_restorepath &path)
{
    return path.prefix.empty() ? std::string() : path.prefix.substr(0, path.prefix.size() - 1);
}

// A handle of the directory of the first n components (n >= 1), resolved in one call without
// following any link; -errno where that fails (the caller then walks one level at a time).
int openRestoreDir(const vuq_os2_restorepath &path, size_t n)
{
    return vuq_host_openDirectoryBelow(targetBase(path).c_str(), relativePath(path, n).c_str());
}

// The first `count` components checked (and made) one level at a time by path, each with its
// own lstat: the form that tells which component is at fault.
int walkRestoreDirs(const vuq_os2_restorepath &path, size_t count, bool create, std::string *failedAt)
{
    for (size_t n = 1; n <= count; n++) {
        std::string dir = componentPath(path, n);
        int rc;
        if (create) {
            rc = vuq_host_ensureDirectory(dir.c_str());
        } else {
            vuq_host_status st;
            rc = vuq_host_lstat(dir.c_str(), &st);
            if (rc == 0 && st.kind == VUQ_HOST_KIND_SYMLINK)
                rc = -VUQ_HOST_ELOOP;
            else if (rc == 0 && st.kind != VUQ_HOST_KIND_DIRECTORY)
                rc = -VUQ_HOST_ENOTDIR;
        }
        if (rc != 0) {
            if (failedAt)
                *failedAt = dir;
            return rc;
        }
    }
    return 0;
}

// Sets the times and the read-only bit of the entry `name` of a directory handle (or, with a
// negative handle, of the path `full`), when it is of the entry's kind; failures are silent.
void applyAttrTimes(const vuq_file_entry *entry, int dir, const char *name, const std::string &full)
{
    bool isDir = isDirectoryEntry(entry);
    vuq_host_status st;
    int rc = dir >= 0 ? vuq_host_lstatAt(dir, name, &st) : vuq_host_lstat(full.c_str(), &st);
    if (rc != 0)
        return;
    if (st.kind != (isDir ? VUQ_HOST_KIND_DIRECTORY : VUQ_HOST_KIND_FILE))
        return; // never through a link, never onto something of another kind
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_SetPathAttrTimes: setting file stamps and file attributes for '%s'\n",
               full.c_str());
        fflush(stdout);
    }
    if (dir >= 0)
        vuq_host_setTimesAt(dir, name, entry->atime, entry->mtime);
    else
        vuq_host_setTimes(full.c_str(), entry->atime, entry->mtime);
    // Read-only is a file's property here; a directory keeps its write bits.
    if (!isDir && (entry->attributes & VUQ_ATTR_READONLY)) {
        if (dir >= 0)
            vuq_host_setReadOnlyAt(dir, name);
        else
            vuq_host_setReadOnly(full.c_str());
    }
    trace(4, "vuq_os2_SetPathAttrTimes - finished\n");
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

int vuq_os2_checkRestoreDirs(const vuq_os2_restorepath &path, size_t count, bool create,
                             std::string *failedAt)
{
    if (count > path.components.size())
        count = path.components.size();
    if (count == 0)
        return 0;
    // Mostly the whole way exists: one call resolves it without following any link.
    int dir = openRestoreDir(path, count);
    if (dir >= 0) {
        vuq_host_close(dir);
        return 0;
    }
    // A new directory in one that exists (a restore goes depth first): made through the
    // parent's handle.
    if (create && dir == -VUQ_HOST_ENOENT && count > 1) {
        int parent = openRestoreDir(path, count - 1);
        if (parent >= 0) {
            int rc = vuq_host_mkdirAt(parent, path.components[count - 1].c_str());
            vuq_host_close(parent);
            if (rc == 0)
                return 0;
        }
    }
    // Anything else (several levels to make, a link or a file in the way, no such resolving
    // in the kernel) is decided one level at a time, which also names the component at fault.
    return walkRestoreDirs(path, count, create, failedAt);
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
    trace(6, "vuq_os2_getFileMode: before LSSTAT()\n");
    vuq_host_status st;
    if (vuq_host_lstat(p.c_str(), &st) != 0) {
        trace(6, "vuq_os2_getFileMode: LSSTAT() returned with error\n");
        return 0;
    }
    trace(6, "vuq_os2_getFileMode: after LSSTAT()\n");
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
    trace(4, "vuq_os2_create_path - startup\n");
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
        trace(4, "vuq_os2_create_path - finished\n");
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
            fflush(stderr);
            return VUQ_MSG_MKDIR;
        }
    }
    trace(4, "vuq_os2_create_path - finished\n");
    return VUQ_MSG_OK;
}

int vuq_osdep_createPath(vuq_file_entry *entry, const char *target)
{
    trace(4, "vuq_osdep_createPath - startup\n");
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
    trace(4, "vuq_osdep_createPath - jumping to vuq OS specific function\n");
    // The walk below is the restore form of vuq_os2_create_path: one level at a time, never
    // through a link, never outside the target.
    trace(4, "vuq_os2_create_path - startup\n");
    std::string failedAt;
    int rc = vuq_os2_checkRestoreDirs(path, count, true, &failedAt);
    if (rc != 0) {
        reportDirectory("vuq_osdep_createPath", failedAt, rc);
        return VUQ_MSG_MKDIR;
    }
    trace(4, "vuq_os2_create_path - finished\n");
    return VUQ_MSG_OK;
}

// ---- the output file ----

int vuq_osdep_createFile(vuq_file_entry *entry, const char *target, int *fd)
{
    trace(4, "vuq_osdep_createFile - startup\n");
    if (fd)
        *fd = -1;
    vuq_os2_restorepath path;
    if (!fd || !entry || isDirectoryEntry(entry)) {
        trace(4, "vuq_osdep_createFile - finished\n");
        return VUQ_MSG_OPEN;
    }
    if (vuq_os2_makeRestorePath(entry, target, path) != 0) {
        reportEscapingName("vuq_osdep_createFile", entry);
        trace(4, "vuq_osdep_createFile - finished\n");
        return VUQ_MSG_OPEN;
    }
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_osdep_createFile: trying to create '%s'\n", path.full.c_str());
        fflush(stdout);
    }
    // Mostly a new file in directories that exist: created in one call that follows no link on
    // the whole way. Anything in the way, a link or no such resolving in the kernel: the walk
    // below decides, removes what must go, and reports.
    int fast = vuq_host_createFileBelow(targetBase(path).c_str(),
                                        relativePath(path, path.components.size()).c_str());
    if (fast >= 0) {
        *fd = fast;
        trace(4, "vuq_osdep_createFile - finished\n");
        return VUQ_MSG_OK;
    }
    std::string failedAt;
    int rc = walkRestoreDirs(path, path.components.size() - 1, false, &failedAt);
    int result = VUQ_MSG_OK;
    if (rc != 0) {
        reportDirectory("vuq_osdep_createFile", failedAt, rc);
        result = VUQ_MSG_OPEN;
    } else {
        // An existing file (or link) at the path is removed, never written through.
        rc = vuq_host_createFile(path.full.c_str());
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
    trace(4, "vuq_osdep_createFile - finished\n");
    return result;
}

// ---- attributes and times ----

void vuq_os2_SetPathAttrTimes(vuq_file_entry *entry, const char *target)
{
    // No flush here: nothing of this goes to standard error, so the caller's unfinished line
    // keeps its place without one.
    trace(4, "vuq_os2_SetPathAttrTimes - startup\n");
    vuq_os2_restorepath path;
    if (vuq_os2_makeRestorePath(entry, target, path) != 0)
        return;
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_SetPathAttrTimes: file attributes for '%s' are 0x%lx\n", path.full.c_str(),
               (unsigned long)entry->attributes);
        fflush(stdout);
    }
    size_t above = path.components.empty() ? 0 : path.components.size() - 1;
    if (above > 0) {
        // The directory above, reached in one call without following any link, and the entry
        // set through its handle: nothing can be swapped in between.
        int dir = openRestoreDir(path, above);
        if (dir >= 0) {
            applyAttrTimes(entry, dir, path.components.back().c_str(), path.full);
            vuq_host_close(dir);
            return;
        }
        if (walkRestoreDirs(path, above, false, nullptr) != 0)
            return;
    }
    applyAttrTimes(entry, -1, nullptr, path.full);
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
