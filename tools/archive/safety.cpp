// safety.cpp -- vuqarchive: what keeps a run from harming the archive: the exclusive lock, the
// archive's own files recognised by device and inode, durable writes, the 32-bit position limit,
// and the clean end of a run that fails before it counts
//
// The system calls it rests on (the lock, the identities, the syncs) are made in the host layer
// (platform/os2/host.h) and called here directly, each with its 0 or -errno result.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/ahead.h"
#include "engine/datafiles.h"
#include "engine/types.h"
#include "platform/os2/host.h"
#include "tools/archive/archive.h"
#include "tools/common/surroundings.h"

// ---- what the run keeps for its safety ----

namespace {

// The main file's identity, and the data files' as far as they were looked up.
vuq_host_fileId mainIdentity{};
bool haveMain = false;
std::vector<vuq_host_fileId> dataIdentity;
int dataLooked = 1; // the next data file number to look up

// Size of the main file when this run opened it, and whether the bytes behind it may be cut
// off again at a failure (until the chapter chunk is rewritten nothing on the disk refers to
// them).
int64_t originalSize = -1;
bool mayTruncate = false;
// Data files 1 .. this count - 1 existed before the run; -1 until the run has checked them.
int dataFilesAtStart = -1;
// The last of them as the run found it: its size and its first bytes, which hold its head
// record (rewritten with the new size when the run begins the next data file). A failed run
// puts both back, so that the file is again what the archive's chapters describe.
std::string lastDataPath;
std::vector<unsigned char> lastDataStart;
uint64_t lastDataSize = 0;
bool haveLastData = false;
// Bytes of the main file that the commit rewrites in place (the archive header; with -l also the
// last chapter's chunk and its block data header), as they were: a failed run writes them back.
struct keptBytes {
    uint64_t offset;
    std::vector<unsigned char> bytes;
    bool switches; // the record whose new form makes the chapter count
};
std::vector<keptBytes> inPlace;
// The run has begun to write (arc_allowTruncate(1)): before that there is nothing to put back.
bool writing = false;
bool putBackDone = false;
int putBackResult = 0;
// The record that makes the chapter count is not as it was after the putting back (its new
// form, or torn), or its old form written back could not be confirmed on the disk: the chapter
// may count for the readers, now or after a crash.
bool switchLeft = false;

bool sameFile(const vuq_host_fileId &a, const vuq_host_fileId &b)
{
    return a.device == b.device && a.inode == b.inode;
}

} // namespace

static void noteOpenedArchive(FILE *archive)
{
    uint64_t size = 0;
    if (vuq_host_streamIdentity(archive, &mainIdentity, &size) == 0) {
        haveMain = true;
        originalSize = int64_t(size);
    }
}

void arc_noteArchiveSize(uint64_t size)
{
    if (originalSize >= 0)
        originalSize = int64_t(size);
}

void arc_noteDataFiles()
{
    dataFilesAtStart = vuq_df_getFileCount();
    haveLastData = false;
    if (dataFilesAtStart < 2)
        return;
    const char *path = vuq_df_createDFName(vuq_df_getCurrDataFile(dataFilesAtStart - 1));
    if (path == nullptr)
        return;
    lastDataPath = path;
    // The head record of a data file holds at most a 64 KiB name behind its fixed part.
    lastDataStart.resize(70 * 1024);
    long got = vuq_host_readStart(path, lastDataStart.data(), lastDataStart.size(), &lastDataSize);
    if (got >= 0) {
        lastDataStart.resize(size_t(got));
        haveLastData = true;
    }
}

static void rollBack();

void arc_allowTruncate(int allow)
{
    static bool handlerSet = false;
    if (allow != 0 && !handlerSet) {
        atexit(rollBack);
        handlerSet = true;
    }
    if (allow != 0)
        writing = true;
    mayTruncate = allow != 0 && originalSize >= 0;
}

int arc_keepInPlace(uint64_t offset, size_t length, int switches)
{
    if (!mayTruncate || offset >= uint64_t(originalSize))
        return 0; // behind the old end: cut off with the rest
    length = size_t(std::min<uint64_t>(length, uint64_t(originalSize) - offset));
    keptBytes kept{offset, std::vector<unsigned char>(length), switches != 0};
    long got = vuq_host_readAt(fileno(g_run.archive), kept.bytes.data(), length, offset);
    if (got < 0)
        return int(got);
    if (size_t(got) != length)
        return -VUQ_HOST_EIO;
    inPlace.push_back(std::move(kept));
    return 0;
}

// Whether the main file holds `kept` as it was noted.
static bool holdsKept(int fd, const keptBytes &kept)
{
    std::vector<unsigned char> now(kept.bytes.size());
    long got = vuq_host_readAt(fd, now.data(), now.size(), kept.offset);
    return got == long(now.size()) && now == kept.bytes;
}

// Puts the archive back as the run found it: the bytes the commit rewrote in place written back,
// the main file cut to its old size, the last data file put back (head and size), the data files
// the run began removed, and all of it synced. Nothing this run appended is referred to by any
// chapter that counts, so nothing of value goes. Done once: 0 when everything is back and on
// the disk, else the first failure (-errno).
static int putBack()
{
    if (putBackDone)
        return putBackResult;
    putBackDone = true;
    if (!writing || g_run.archive == nullptr)
        // Nothing to put back: the run has written nothing (a command-line error, an archive
        // refused as it was read), or the archive is closed after its commit.
        return putBackResult = 0;
    if (!mayTruncate)
        // The commit is on the disk, or the archive was opened without a size to go back to.
        return putBackResult = originalSize < 0 ? -VUQ_HOST_EIO : 0;
    mayTruncate = false;
    int rc = 0;
    auto keep = [&rc](int result) {
        if (rc == 0 && result != 0)
            rc = result;
    };
    // What the stream still holds must never reach the file, not even at the exit: it would
    // land on the bytes put back.
    const int fd = fileno(g_run.archive);
    vuq_host_discardStream(g_run.archive);
    bool switchWritten = false; // the new form of the record that makes the chapter count reached the file
    for (auto kept = inPlace.rbegin(); kept != inPlace.rend(); ++kept) {
        if (kept->switches && !holdsKept(fd, *kept))
            switchWritten = true;
        int written = vuq_host_writeAt(fd, kept->bytes.data(), kept->bytes.size(), kept->offset);
        keep(written);
        // What the file holds there now decides, not whether the write succeeded: a failed
        // write of the new form may have left nothing of it, or part of it.
        if (written != 0 && kept->switches && !holdsKept(fd, *kept))
            switchLeft = true;
    }
    if (switchWritten && !switchLeft) {
        // The new form may be what the disk holds: the old one must be on the disk before what
        // the new one refers to is cut off, or a crash could leave the chapter pointing at
        // nothing.
        const int synced = vuq_host_fsyncOwn(fd);
        keep(synced);
        if (synced != 0)
            switchLeft = true;
    }
    if (switchLeft) {
        // The chapter counts for every reader and cannot be taken back: what it refers to (the
        // bytes behind the old end, the data files) must stay as it is.
        keep(vuq_host_fsyncOwn(fd));
        fflush(stderr);
        return putBackResult = rc;
    }
    // A later run would otherwise grow the archive behind these bytes.
    keep(vuq_host_truncateFd(fd, originalSize));
    // The blocks whose sync behind the writes may have failed are cut off just now: only this
    // sync's own result tells whether the archive is back on the disk.
    keep(vuq_host_fsyncOwn(fd));
    // Every other stream is flushed before the last data file is put back (a failed flush drops
    // its bytes), so that the exit writes nothing behind it.
    fflush(nullptr);
    if (haveLastData) {
        int restored = vuq_host_restoreStart(lastDataPath.c_str(), lastDataStart.data(), lastDataStart.size(),
                                             lastDataSize);
        if (restored != 0)
            fprintf(stderr, "Error: data file '%s' could not be put back to its %llu bytes: %s\n",
                    lastDataPath.c_str(), (unsigned long long)lastDataSize, vuq_host_errorText(restored));
        keep(restored);
    }
    // Data files this run began hold only its own blocks.
    if (dataFilesAtStart >= 1) {
        std::string removed; // the names are made in one buffer of the engine
        for (int n = vuq_df_getFileCount() - 1; n >= dataFilesAtStart; n--) {
            const char *path = vuq_df_createDFName(vuq_df_getCurrDataFile(n));
            if (path == nullptr)
                continue;
            int gone = vuq_host_unlink(path);
            if (gone != -VUQ_HOST_ENOENT)
                keep(gone);
            if (gone == 0)
                removed = path;
        }
        if (!removed.empty())
            keep(vuq_host_syncDirectoryOf(removed.c_str()));
    }
    fflush(stderr);
    return putBackResult = rc;
}

static void sayWhatIsLeft(int rc);

// The exit handler: a run that ends before its inventory counts (the engine ends it itself on a
// few failures) gives back what it appended, and says what is left when it cannot.
static void rollBack()
{
    // Every helper thread ends before the archive is put back: the sync behind the writes holds
    // a descriptor of it.
    vuq_ahead_stopAll();
    if (putBackDone)
        return; // arc_exit or arc_failCommit has put it back and said so
    const int rc = putBack();
    if (rc != 0)
        sayWhatIsLeft(rc);
}

// The line on what a failed run left when the archive could not be put back all the way (rc).
// What the readers may find decides the words: the chapter may count only when the record that
// makes it count is no longer as it was and could not be written back, or not confirmed.
static void sayWhatIsLeft(int rc)
{
    if (!switchLeft)
        fprintf(stderr,
                "       this run's chapter does not count, but the archive could not be put back all the\n"
                "       way (%s): the chapters before it are as they were; the next run mends\n"
                "       the rest before it writes\n",
                vuq_host_errorText(rc));
    else
        fprintf(stderr,
                "Error: this run's chapter was written, but it could not be confirmed on the disk, and the\n"
                "       archive could not be put back as it was (%s): check the archive with\n"
                "       'vuqextract -t'; archive again what its last chapter does not hold\n",
                vuq_host_errorText(rc));
    fflush(stderr);
}

[[noreturn]] void arc_exit(int code)
{
    fflush(stdout);
    fflush(stderr);
    vuq_ahead_stopAll();
    if (code != 0) {
        int rc = putBack();
        if (rc != 0)
            sayWhatIsLeft(rc);
    }
    exit(vuq_tool_finalStatus(code));
}

[[noreturn]] void arc_failCommit(int code)
{
    fflush(stdout);
    fflush(stderr);
    vuq_ahead_stopAll();
    const int rc = putBack();
    if (rc == 0) {
        fprintf(stderr, "       the archive is left as it was; this run's chapter does not count\n");
        fflush(stderr);
    } else {
        sayWhatIsLeft(rc);
    }
    exit(vuq_tool_finalStatus(code));
}

[[noreturn]] void arc_stopAtPositionLimit(const char *what)
{
    fprintf(stderr,
            "Error: %s of archive '%s' would pass 4 GiB - 1 bytes, the largest position\n"
            "       the archive format holds; the run is stopped and nothing of it is kept.\n",
            what, g_run.archiveName);
    // With data files the main file holds only the inventories: more data files do not help.
    if (g_run.archiveChunk.dataFilesSize != 0)
        fprintf(stderr, "       The inventories of all chapters fill the main file; start a new archive\n"
                        "       (vuqcreate) for the next chapters.\n");
    else
        fprintf(stderr, "       For more data create an archive with data files (vuqcreate -f<size>).\n");
    fflush(stderr);
    arc_exit(VUQ_MSG_DFSIZE);
}

int arc_lockArchive(FILE *archive)
{
    noteOpenedArchive(archive);
    return vuq_host_tryLockStream(archive, 1);
}

int arc_isOwnFile(const vuq_host_fileId *pId)
{
    if (haveMain && sameFile(*pId, mainIdentity))
        return 1;
    // Data files appear in the table as chapters are read and as the run begins new ones.
    const int count = vuq_df_getFileCount();
    for (; dataLooked < count; dataLooked++) {
        vuq_datafile_header *header = vuq_df_getCurrDataFile(dataLooked);
        const char *path = header != nullptr ? vuq_df_createDFName(header) : nullptr;
        vuq_host_fileId id{};
        // Not through vuq_host_statFollow: its status record is still in use by the caller.
        if (path != nullptr && vuq_host_pathIdentity(path, &id) == 0)
            dataIdentity.push_back(id);
    }
    for (const vuq_host_fileId &id : dataIdentity)
        if (sameFile(*pId, id))
            return 1;
    return 0;
}

int arc_syncStream(FILE *stream)
{
    int rc = vuq_host_syncStream(stream);
    if (rc != 0) {
        fprintf(stderr, "Error: writing archive file '%s' to the disk failed\nreason: %s\n",
                g_run.archiveName, vuq_host_errorText(rc));
        fflush(stderr);
        return VUQ_MSG_WRITE;
    }
    return 0;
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
        rc = vuq_host_syncDirectoryOf(path); // a new file's name is durable only then
    if (rc != 0) {
        fprintf(stderr, "Error: writing data file '%s' to the disk failed\nreason: %s\n", path,
                vuq_host_errorText(rc));
        fflush(stderr);
        return VUQ_MSG_WRITE;
    }
    return 0;
}
