// opening.cpp -- opening what the scan saw, for reading its data and its extended attributes
//
// A tree that is archived may be written by others while the run goes on. A name that the scan
// found is therefore never opened by its path again: the scanned word's directory (the user's
// own, links in its path followed) is opened once, the rest of the name is resolved below it
// without following a link in any component, and the file that was opened must be the one the
// scan saw (same device, inode and kind). Anything else is a change during the run: nothing is
// read from it.

#include <cstring>
#include <string>
#include <string_view>

#include "platform/os2/host.h"
#include "platform/os2/os2.h"
#include "platform/osdep.h"

// The directory handle of the word whose entries are being read: the entries of one word come
// one after the other, so one handle serves them all. One per thread that opens entries.
struct vuq_osdep_opener {
    std::string base;
    int handle = -1;
    // The directory of the last entry opened, below the word's directory: the entries of one
    // directory come one after the other too, and opening each name below it walks one
    // component instead of the whole path.
    std::string parentBase;
    std::string parent;
    int parentHandle = -1;
};

namespace {

vuq_osdep_opener s_opener; // the main thread's

int baseHandle(vuq_osdep_opener *opener, const std::string &base)
{
    if (base.empty())
        return VUQ_HOST_CWD;
    if (opener->handle >= 0 && base == opener->base)
        return opener->handle;
    if (opener->handle >= 0)
        vuq_host_close(opener->handle);
    opener->handle = -1;
    opener->base.clear();
    int fd = vuq_host_openDirectory(base.c_str());
    if (fd < 0)
        return fd;
    opener->base = base;
    opener->handle = fd;
    return fd;
}

void dropParent(vuq_osdep_opener *opener)
{
    if (opener->parentHandle >= 0)
        vuq_host_close(opener->parentHandle);
    opener->parentHandle = -1;
    opener->parent.clear();
    opener->parentBase.clear();
}

// The handle of `parent` below the word's directory `dir` (named `base`), opened the way the
// entries themselves are: no link in any component. -errno when it cannot be opened.
int parentHandle(vuq_osdep_opener *opener, int dir, const std::string &base, const std::string &parent)
{
    if (opener->parentHandle >= 0 && opener->parent == parent && opener->parentBase == base)
        return opener->parentHandle;
    dropParent(opener);
    vuq_host_status st;
    int fd = vuq_host_openReadBelowAs(dir, parent.c_str(), 1, 0, &st);
    if (fd < 0)
        return fd;
    opener->parentBase = base;
    opener->parent = parent;
    opener->parentHandle = fd;
    return fd;
}

} // namespace

vuq_osdep_opener *vuq_osdep_newOpener(void)
{
    return new vuq_osdep_opener;
}

void vuq_osdep_freeOpener(vuq_osdep_opener *opener)
{
    if (opener == nullptr)
        return;
    dropParent(opener);
    if (opener->handle >= 0)
        vuq_host_close(opener->handle);
    delete opener;
}

const char VUQ_OSDEP_CHANGED_TEXT[] = "changed during the run";

namespace {

int openScanned(vuq_osdep_opener *opener, const vuq_file_entry *entry, int forData, int *fd,
                const char **reason, vuq_host_status *status);

} // namespace

int vuq_osdep_openScanned(const vuq_file_entry *entry, int *fd, const char **reason)
{
    return openScanned(&s_opener, entry, 1, fd, reason, nullptr);
}

int vuq_osdep_openScannedAt(vuq_osdep_opener *opener, const vuq_file_entry *entry, int forData,
                            int *fd, const char **reason, vuq_host_status *status)
{
    return openScanned(opener != nullptr ? opener : &s_opener, entry, forData, fd, reason, status);
}

int vuq_os2_openScanned(const vuq_file_entry *entry, int forData, int *fd, const char **reason)
{
    return openScanned(&s_opener, entry, forData, fd, reason, nullptr);
}

int vuq_os2_openScannedBy(vuq_osdep_opener *opener, const vuq_file_entry *entry, int forData,
                          int *fd, const char **reason)
{
    return openScanned(opener, entry, forData, fd, reason, nullptr);
}

int vuq_osdep_stillAsScanned(const vuq_file_entry *entry, const vuq_host_status *status)
{
    if (entry == nullptr || entry->scan.kind != VUQ_HOST_KIND_FILE)
        return 1;
    const vuq_scan_seen &seen = *vuq_osdep_scanSeen(entry->scan);
    return status->size == seen.size && status->mtime == seen.mtime && status->ctime == seen.ctime;
}

int vuq_osdep_unchangedSince(int fd, const vuq_host_status *opened)
{
    vuq_host_status now;
    if (vuq_host_fstat(fd, &now) != 0)
        return 0;
    return now.size == opened->size && now.mtime == opened->mtime && now.mtimeNs == opened->mtimeNs &&
           now.ctime == opened->ctime && now.ctimeNs == opened->ctimeNs;
}

namespace {

int openScanned(vuq_osdep_opener *opener, const vuq_file_entry *entry, int forData, int *fd,
                const char **reason, vuq_host_status *status)
{
    *fd = -1;
    *reason = "";
    if (entry == nullptr || entry->filenameExt == nullptr || entry->filenameExt[0] == '\0') {
        *reason = vuq_host_errorText(-VUQ_HOST_ENOENT);
        return VUQ_MSG_OPEN;
    }
    const char *name = entry->filenameExt;
    const vuq_scan_status &scan = entry->scan;
    bool isDir = (entry->attributes & VUQ_ATTR_DIRECTORY) != 0;
    // A scanned entry below its word's directory; a name the user typed is taken as typed up
    // to its last component, which is never followed.
    size_t split = 0;
    if (scan.kind != 0 && scan.baseLength < strlen(name)) {
        split = scan.baseLength;
    } else {
        const char *slash = strrchr(name, '/');
        split = slash != nullptr ? size_t(slash - name) + 1 : 0;
    }
    size_t length = strlen(name);
    size_t end = length;
    while (end > split && name[end - 1] == '/')
        end--;
    std::string_view last(name + split, end - split);
    if (last.empty() || last == "." || last == "..")
        split = length; // the word's directory itself ("dir/" named as it is): the user's own
    std::string base(name, split);
    std::string rest = split == length ? std::string(".") : std::string(last);
    int dir = baseHandle(opener, base);
    if (dir < 0 && dir != VUQ_HOST_CWD) {
        *reason = vuq_host_errorText(dir);
        return VUQ_MSG_OPEN;
    }
    size_t slash = rest.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        int below = parentHandle(opener, dir, base, rest.substr(0, slash));
        if (below < 0) {
            *reason = below == -VUQ_HOST_ELOOP && scan.kind != 0 ? VUQ_OSDEP_CHANGED_TEXT
                                                                  : vuq_host_errorText(below);
            return VUQ_MSG_OPEN;
        }
        dir = below;
        rest.erase(0, slash + 1);
    }
    vuq_host_status st;
    int opened = vuq_host_openReadBelowAs(dir, rest.c_str(), isDir ? 1 : 0, forData, &st);
    if (opened < 0) {
        // A link where the scan saw a directory or the file itself: it was swapped in since.
        *reason = opened == -VUQ_HOST_ELOOP && scan.kind != 0 ? VUQ_OSDEP_CHANGED_TEXT
                                                               : vuq_host_errorText(opened);
        return VUQ_MSG_OPEN;
    }
    int wantKind = isDir ? VUQ_HOST_KIND_DIRECTORY : VUQ_HOST_KIND_FILE;
    bool same = st.kind == wantKind;
    if (scan.kind != 0)
        same = same && st.kind == scan.kind && st.device == vuq_osdep_scanSeen(scan)->device &&
               st.inode == vuq_osdep_scanSeen(scan)->inode;
    if (!same) {
        vuq_host_close(opened);
        *reason = scan.kind != 0 ? VUQ_OSDEP_CHANGED_TEXT : vuq_host_errorText(-VUQ_HOST_EINVAL);
        return VUQ_MSG_OPEN;
    }
    *fd = opened;
    if (status != nullptr)
        *status = st;
    return VUQ_MSG_OK;
}

} // namespace

FILE *vuq_osdep_openScannedStream(const vuq_file_entry *entry)
{
    int fd = -1;
    const char *reason = "";
    if (vuq_osdep_openScanned(entry, &fd, &reason) != 0)
        return nullptr;
    return vuq_host_streamOf(fd);
}

int vuq_osdep_sameAsScanned(const vuq_file_entry *entry, uint64_t device, uint64_t inode)
{
    if (entry == nullptr || entry->scan.kind == 0)
        return 1;
    const vuq_scan_seen *seen = vuq_osdep_scanSeen(entry->scan);
    return seen->device == device && seen->inode == inode;
}
