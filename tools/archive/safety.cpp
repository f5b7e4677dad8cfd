// safety.cpp -- vuqarchive: what keeps a run from harming the archive: the exclusive lock, the
// archive's own files recognised by device and inode, durable writes, the 32-bit position limit,
// and the clean end of a run that fails before it counts
//
// The host layer has no lock that refuses instead of waiting and no sync of a directory; these
// two, and the device and inode of a file's status, are asked of the system here directly.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/datafiles.h"
#include "engine/types.h"
#include "platform/os2/host.h"
#include "tools/archive/archive.h"

namespace {

struct FileIdentity {
    dev_t device;
    ino_t inode;
};

// The main file's identity, and the data files' as far as they were looked up.
FileIdentity mainIdentity{};
bool haveMain = false;
std::vector<FileIdentity> dataIdentity;
int dataLooked = 1; // the next data file number to look up

// Size of the main file when this run opened it, and whether the bytes behind it may be cut
// off again at a failure (until the chapter chunk is rewritten nothing on the disk refers to
// them).
long originalSize = -1;
bool mayTruncate = false;

} // namespace

static void noteOpenedArchive(FILE *archive)
{
    struct stat st {};
    if (fstat(fileno(archive), &st) == 0) {
        mainIdentity = {st.st_dev, st.st_ino};
        haveMain = true;
        originalSize = long(st.st_size);
    }
}

void arc_allowTruncate(int allow)
{
    mayTruncate = allow != 0 && originalSize >= 0;
}

[[noreturn]] void arc_exit(int code)
{
    fflush(stdout);
    fflush(stderr);
    if (code != 0 && mayTruncate && g_run.archive != nullptr) {
        // What this run appended is referred to by nothing: give the space back, so that a
        // later run does not grow the archive behind it.
        mayTruncate = false;
        if (fflush(g_run.archive) != 0)
            clearerr(g_run.archive);
        vuq_host_truncate(g_run.archiveName, originalSize);
    }
    exit(code);
}

[[noreturn]] void arc_stopAtPositionLimit(const char *what)
{
    fprintf(stderr,
            "Error: %s of archive '%s' would pass 4 GiB - 1 bytes, the largest position\n"
            "       the archive format holds; the run is stopped and nothing of it is kept.\n"
            "       For more data create an archive with data files (vuqcreate -f<size>).\n",
            what, g_run.archiveName);
    fflush(stderr);
    arc_exit(VUQ_MSG_DFSIZE);
}

int arc_lockArchive(FILE *archive)
{
    noteOpenedArchive(archive);
    if (flock(fileno(archive), LOCK_EX | LOCK_NB) == 0)
        return 0;
    return errno == EWOULDBLOCK ? -1 : -errno;
}

int arc_isOwnFile(const struct stat *pStat)
{
    if (haveMain && pStat->st_dev == mainIdentity.device && pStat->st_ino == mainIdentity.inode)
        return 1;
    // Data files appear in the table as chapters are read and as the run begins new ones.
    const int count = vuq_df_getFileCount();
    for (; dataLooked < count; dataLooked++) {
        vuq_datafile_header *header = vuq_df_getCurrDataFile(dataLooked);
        const char *path = header != nullptr ? vuq_df_createDFName(header) : nullptr;
        struct stat st {};
        if (path != nullptr && stat(path, &st) == 0)
            dataIdentity.push_back({st.st_dev, st.st_ino});
    }
    for (const FileIdentity &id : dataIdentity)
        if (pStat->st_dev == id.device && pStat->st_ino == id.inode)
            return 1;
    return 0;
}

int arc_syncStream(FILE *stream)
{
    int rc = vuq_host_syncStream(stream);
    if (rc != 0) {
        fprintf(stderr, "Error: writing archive file '%s' to the disk failed: %s\n",
                g_run.archiveName, vuq_host_errorText(rc));
        fflush(stderr);
        return VUQ_MSG_WRITE;
    }
    return 0;
}

// The directory entry of a new file is durable only once its directory is synced.
static int syncDirectoryOf(const char *path)
{
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    int rc = fsync(fd) == 0 ? 0 : -errno;
    close(fd);
    // Some file systems cannot sync a directory; the file itself is synced all the same.
    if (rc == -EINVAL || rc == -ENOTSUP)
        rc = 0;
    return rc;
}

int arc_syncPath(const char *path)
{
    int fd = vuq_host_openRead(path);
    int rc = fd;
    if (fd >= 0) {
        rc = vuq_host_fsync(fd);
        int closed = vuq_host_close(fd);
        if (rc == 0)
            rc = closed;
    }
    if (rc == 0)
        rc = syncDirectoryOf(path);
    if (rc != 0) {
        fprintf(stderr, "Error: writing data file '%s' to the disk failed: %s\n", path,
                vuq_host_errorText(rc));
        fflush(stderr);
        return VUQ_MSG_WRITE;
    }
    return 0;
}
