// host.cpp -- the host layer over Linux/POSIX: every kernel call of the system is made here
//
// The mapping of the system's file model onto Linux, read in one place:
// - names: '/' separators, '\' an ordinary byte, no drive letters;
// - attributes: 0x10 = a directory, 0x01 = the owner write bit clear; nothing else is produced;
// - times: st_atime / st_mtime / st_ctime, set back exactly to the second with utimensat;
// - extended attributes: the xattrs of the user. namespace, one per attribute name;
// - directory listings sorted bytewise; symbolic links are never followed by lstat, opening,
//   creating, chmod, utimensat or the xattr calls; names below a restore target are resolved
//   by openat2 without following any link on the whole way.

#include "platform/os2/host.h"

#include "engine/ahead.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cctype>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <linux/openat2.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

const int VUQ_HOST_ENOENT = ENOENT;
const int VUQ_HOST_EEXIST = EEXIST;
const int VUQ_HOST_ENOTDIR = ENOTDIR;
const int VUQ_HOST_ELOOP = ELOOP;
const int VUQ_HOST_ENOTSUP = ENOTSUP;
const int VUQ_HOST_ENAMETOOLONG = ENAMETOOLONG;
const int VUQ_HOST_EINVAL = EINVAL;
const int VUQ_HOST_EACCES = EACCES;
const int VUQ_HOST_EPERM = EPERM;
const int VUQ_HOST_EROFS = EROFS;
const int VUQ_HOST_EIO = EIO;
const int VUQ_HOST_EISDIR = EISDIR;

namespace {

const char USER_PREFIX[] = "user.";
const size_t USER_PREFIX_LEN = sizeof USER_PREFIX - 1;

// setlocale(LC_CTYPE, "") once, before the code set or the case map is asked for, so both
// describe the same locale.
void ensureLocale()
{
    static bool done = false;
    if (!done) {
        done = true;
        std::setlocale(LC_CTYPE, "");
    }
}

void fillStatus(const struct stat &st, vuq_host_status *status)
{
    std::memset(status, 0, sizeof *status);
    if (S_ISREG(st.st_mode))
        status->kind = VUQ_HOST_KIND_FILE;
    else if (S_ISDIR(st.st_mode))
        status->kind = VUQ_HOST_KIND_DIRECTORY;
    else if (S_ISLNK(st.st_mode))
        status->kind = VUQ_HOST_KIND_SYMLINK;
    else
        status->kind = VUQ_HOST_KIND_OTHER;
    status->mode = uint32_t(st.st_mode);
    status->size = uint64_t(st.st_size);
    status->atime = int64_t(st.st_atime);
    status->mtime = int64_t(st.st_mtime);
    status->ctime = int64_t(st.st_ctime);
    uint32_t attr = 0;
    if (S_ISDIR(st.st_mode))
        attr |= 0x10;
    if ((st.st_mode & S_IWUSR) == 0)
        attr |= 0x01;
    status->attributes = attr;
    status->device = uint64_t(st.st_dev);
    status->inode = uint64_t(st.st_ino);
    status->links = uint32_t(st.st_nlink);
    status->owner = uint32_t(st.st_uid);
    status->group = uint32_t(st.st_gid);
    status->mtimeNs = uint32_t(st.st_mtim.tv_nsec);
    status->ctimeNs = uint32_t(st.st_ctim.tv_nsec);
}

int statResult(int rc, const struct stat &st, vuq_host_status *status)
{
    if (rc != 0) {
        int err = errno;
        std::memset(status, 0, sizeof *status);
        status->kind = VUQ_HOST_KIND_MISSING;
        return -err;
    }
    fillStatus(st, status);
    return 0;
}

// The file whose xattrs are read: an open descriptor, or (fd < 0) a path whose final link is
// not followed.
struct XattrSource {
    int fd;
    const char *path;
    ssize_t list(char *buf, size_t size) const
    {
        return fd >= 0 ? ::flistxattr(fd, buf, size) : ::llistxattr(path, buf, size);
    }
    ssize_t get(const char *name, void *buf, size_t size) const
    {
        return fd >= 0 ? ::fgetxattr(fd, name, buf, size) : ::lgetxattr(path, name, buf, size);
    }
};

// Names of the user. xattrs of a file, without the prefix, in the listed order.
int listUserNames(const XattrSource &path, std::vector<std::string> &names)
{
    names.clear();
    std::vector<char> buf;
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t need = path.list(nullptr, 0);
        if (need < 0)
            return -errno;
        if (need == 0)
            return 0;
        buf.resize(size_t(need) + 1);
        ssize_t got = path.list(buf.data(), buf.size());
        if (got < 0) {
            if (errno == ERANGE)
                continue; // the list grew in between: ask again
            return -errno;
        }
        for (ssize_t pos = 0; pos < got;) {
            const char *name = buf.data() + pos;
            size_t len = strnlen(name, size_t(got - pos));
            if (len > USER_PREFIX_LEN && std::strncmp(name, USER_PREFIX, USER_PREFIX_LEN) == 0)
                names.emplace_back(name + USER_PREFIX_LEN, len - USER_PREFIX_LEN);
            pos += ssize_t(len) + 1;
        }
        return 0;
    }
    return -ERANGE;
}

// The value of one xattr (full name) into value.
int readValue(const XattrSource &path, const std::string &fullName, std::vector<unsigned char> &value)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t need = path.get(fullName.c_str(), nullptr, 0);
        if (need < 0)
            return -errno;
        value.resize(size_t(need));
        if (need == 0)
            return 0;
        ssize_t got = path.get(fullName.c_str(), value.data(), value.size());
        if (got < 0) {
            if (errno == ERANGE)
                continue;
            return -errno;
        }
        value.resize(size_t(got));
        return 0;
    }
    return -ERANGE;
}

bool noXattrSupport(int err)
{
    return err == ENOTSUP || err == EOPNOTSUPP;
}

// Set once the kernel has answered that it has no openat2: every later call says so at once.
bool s_noOpenat2 = false;

// openat2 with the given resolve flags (resumed after signals). The descriptor, or -errno.
int openat2Call(int dir, const char *path, int flags, mode_t mode, uint64_t resolve)
{
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? uint64_t(mode) : 0; // the kernel refuses a mode without O_CREAT
    how.resolve = resolve;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
        if (fd >= 0)
            return int(fd);
        if (errno == EINTR)
            continue;
        if (errno == ENOSYS)
            s_noOpenat2 = true;
        return -errno;
    }
}

// Every open that may meet a FIFO or a device is made with O_NONBLOCK, so that it never waits
// for a writer or a carrier; a regular file whose data is then read or written is made blocking
// again here, so that it behaves plainly. The one place that decides it: a descriptor opened
// only for its status and attributes keeps the flag.
void usePlainly(int fd)
{
    ::fcntl(fd, F_SETFL, 0); // O_NONBLOCK was the only status flag of the open
}

// True when a relative name has a ".." component.
bool climbs(const char *name)
{
    for (const char *p = name; *p;) {
        const char *end = std::strchr(p, '/');
        size_t len = end ? size_t(end - p) : std::strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

} // namespace

const char *vuq_host_errorText(int error)
{
    return std::strerror(error < 0 ? -error : error);
}

// ---- path status ----

int vuq_host_lstat(const char *path, vuq_host_status *status)
{
    struct stat st;
    return statResult(::lstat(path, &st), st, status);
}

int vuq_host_stat(const char *path, vuq_host_status *status)
{
    struct stat st;
    return statResult(::stat(path, &st), st, status);
}

int vuq_host_fstat(int fd, vuq_host_status *status)
{
    struct stat st;
    return statResult(::fstat(fd, &st), st, status);
}

// ---- directory listing ----

namespace {

struct listedName {
    std::string name;
    vuq_host_status status;
};

int readDirectoryListed(const char *dir, vuq_host_namelist *list, bool withStatus)
{
    list->names = nullptr;
    list->status = nullptr;
    list->count = 0;
    DIR *d = ::opendir(dir);
    if (d == nullptr)
        return -errno;
    struct Closer {
        DIR *d;
        ~Closer()
        {
            if (d != nullptr)
                ::closedir(d);
        }
    } closer{d};
    std::vector<listedName> found;
    int result = 0;
    for (;;) {
        errno = 0;
        struct dirent *e = ::readdir(d);
        if (e == nullptr) {
            result = errno != 0 ? -errno : 0;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        found.push_back({e->d_name, {}});
        // Below the directory just read, not by its path again: one short lookup, and the
        // status is that of the name in this very directory.
        if (withStatus && vuq_host_lstatAt(::dirfd(d), e->d_name, &found.back().status) != 0)
            found.back().status.kind = VUQ_HOST_KIND_MISSING;
    }
    ::closedir(d);
    closer.d = nullptr;
    if (result != 0)
        return result;
    std::sort(found.begin(), found.end(), [](const listedName &a, const listedName &b) {
        return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    if (found.empty())
        return 0;
    char **names = static_cast<char **>(std::calloc(found.size(), sizeof(char *)));
    if (names == nullptr)
        return -ENOMEM;
    for (size_t i = 0; i < found.size(); ++i) {
        names[i] = static_cast<char *>(std::malloc(found[i].name.size() + 1));
        if (names[i] == nullptr) {
            vuq_host_namelist partial{names, nullptr, uint32_t(i)};
            vuq_host_freeNames(&partial);
            return -ENOMEM;
        }
        std::memcpy(names[i], found[i].name.c_str(), found[i].name.size() + 1);
    }
    list->names = names;
    list->count = uint32_t(found.size());
    if (withStatus) {
        auto *status = static_cast<vuq_host_status *>(std::malloc(found.size() * sizeof(vuq_host_status)));
        if (status == nullptr) {
            vuq_host_freeNames(list);
            return -ENOMEM;
        }
        for (size_t i = 0; i < found.size(); ++i)
            status[i] = found[i].status;
        list->status = status;
    }
    return 0;
}

// A listing without memory for its names is -ENOMEM, like any other failed reading.
int readDirectory(const char *dir, vuq_host_namelist *list, bool withStatus)
{
    try {
        return readDirectoryListed(dir, list, withStatus);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

} // namespace

int vuq_host_readDirectory(const char *dir, vuq_host_namelist *list)
{
    return readDirectory(dir, list, false);
}

int vuq_host_readDirectoryStatus(const char *dir, vuq_host_namelist *list)
{
    return readDirectory(dir, list, true);
}

void vuq_host_freeNames(vuq_host_namelist *list)
{
    if (list == nullptr || list->names == nullptr)
        return;
    for (uint32_t i = 0; i < list->count; ++i)
        std::free(list->names[i]);
    std::free(list->names);
    std::free(list->status);
    list->names = nullptr;
    list->status = nullptr;
    list->count = 0;
}

// ---- files ----

int vuq_host_openRead(const char *path)
{
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -errno;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return -EINVAL;
    }
    usePlainly(fd);
    return fd;
}

long vuq_host_read(int fd, void *buffer, size_t length)
{
    for (;;) {
        ssize_t got = ::read(fd, buffer, length);
        if (got >= 0)
            return long(got);
        if (errno != EINTR)
            return -errno;
    }
}

namespace {

// Writes all of buffer, at the descriptor's position (offset none) or at *offset (pwrite, the
// position untouched); a write interrupted by a signal goes on. 0 or -errno.
int writeAll(int fd, const void *buffer, size_t length, const uint64_t *offset)
{
    const unsigned char *p = static_cast<const unsigned char *>(buffer);
    uint64_t at = offset != nullptr ? *offset : 0;
    while (length > 0) {
        ssize_t put = offset != nullptr ? ::pwrite(fd, p, length, off_t(at)) : ::write(fd, p, length);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (put == 0)
            return -EIO;
        p += put;
        at += uint64_t(put);
        length -= size_t(put);
    }
    return 0;
}

} // namespace

int vuq_host_write(int fd, const void *buffer, size_t length)
{
    return writeAll(fd, buffer, length, nullptr);
}

namespace {

// The sync behind the writes. A sync on a descriptor of its own shares the open file with the
// caller's, and with it the kernel's note of a failed writeback: the first fsync that sees the
// failure takes it, so the failure is kept here for the caller's own syncs to report. The
// thread is the one thread of a unit of work ahead; the unit's lock guards these fields.
struct writeback {
    vuq_ahead *unit = nullptr;
    int fd = -1;       // the descriptor to sync next, or -1
    bool busy = false; // a sync asked for or running
    int error = 0;     // the first that failed: -errno
};
writeback *behind = nullptr; // made once, never freed: an exit may come at any step

void writebackLoop(vuq_ahead *unit, int thread, void *)
{
    std::unique_lock<std::mutex> hold = vuq_ahead_hold(unit);
    for (;;) {
        const bool go = vuq_ahead_waitThread(unit, hold, thread, [] { return behind->fd >= 0; });
        const int fd = behind->fd;
        int rc = 0;
        if (go) {
            hold.unlock();
            // A raw system call: it changes no byte and orders no commit (the caller's own syncs
            // do), so a tool that counts the program's calls into the C library must not find it
            // at whatever place the thread happened to reach.
            rc = ::syscall(SYS_fdatasync, fd) != 0 ? -errno : 0;
            ::close(fd);
            hold.lock();
        } else if (fd >= 0) {
            ::close(fd); // stopped before it began: the caller's own syncs do it
        }
        if (rc != 0 && behind->error == 0)
            behind->error = rc;
        behind->fd = -1;
        behind->busy = false;
        vuq_ahead_wakeMain(unit, behind);
        if (!go)
            return;
    }
}

// Waits for the sync behind the writes; its failure, if one failed.
int waitWriteback()
{
    if (behind == nullptr)
        return 0;
    std::unique_lock<std::mutex> hold = vuq_ahead_hold(behind->unit);
    vuq_ahead_waitMain(behind->unit, hold, behind, [] { return !behind->busy; });
    return behind->error;
}

} // namespace

int vuq_host_fsync(int fd)
{
    const int before = waitWriteback();
    if (::fsync(fd) != 0)
        return -errno;
    return before;
}

int vuq_host_fsyncOwn(int fd)
{
    waitWriteback();
    return ::fsync(fd) != 0 ? -errno : 0;
}

int vuq_host_writeAt(int fd, const void *buffer, size_t length, uint64_t offset)
{
    return writeAll(fd, buffer, length, &offset);
}

void vuq_host_startWriteback(int fd)
{
    static const bool running = [] {
        auto *w = new writeback;
        w->unit = vuq_ahead_new(VUQ_AHEAD_WRITEBACK);
        if (w->unit == nullptr)
            return false;
        behind = w;
        // No thread to spare: the syncs before the commit do it all.
        return vuq_ahead_start(w->unit, 1, writebackLoop, nullptr) == 1;
    }();
    if (!running)
        return;
    std::unique_lock<std::mutex> hold = vuq_ahead_hold(behind->unit);
    if (behind->busy || behind->unit->stopping.load())
        return;
    const int own = vuq_host_duplicate(fd);
    if (own < 0)
        return; // no descriptor to spare: only a hint
    behind->fd = own;
    behind->busy = true;
    vuq_ahead_wakeThread(behind->unit, 0);
}

int vuq_host_close(int fd)
{
    // Linux releases the descriptor even when close reports an error, so never retry.
    return ::close(fd) != 0 ? -errno : 0;
}

int vuq_host_unlink(const char *path)
{
    return ::unlink(path) != 0 ? -errno : 0;
}

int vuq_host_truncate(const char *path, int64_t length)
{
    return ::truncate(path, off_t(length)) != 0 ? -errno : 0;
}

int vuq_host_remove(const char *path)
{
    return ::remove(path) != 0 ? -errno : 0;
}

int vuq_host_rename(const char *from, const char *to)
{
    return ::rename(from, to) != 0 ? -errno : 0;
}

int vuq_host_statPath(const char *path, struct stat *status)
{
    return ::stat(path, status) != 0 ? -errno : 0;
}

// ---- the process and its surroundings ----

int vuq_host_guardStandardDescriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0)
            return -errno;
        // The lowest free number is the closed one, as the lower ones are open by now.
        if (opened != fd) {
            int moved = ::dup2(opened, fd);
            int err = errno;
            ::close(opened);
            if (moved < 0)
                return -err;
        }
    }
    return 0;
}

void vuq_host_ignoreWriteSignals()
{
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
}

namespace {

int changeSignalMask(int how, const int *signals, int count)
{
    sigset_t set;
    sigemptyset(&set);
    for (int i = 0; i < count; i++)
        sigaddset(&set, signals[i]);
    int rc = ::pthread_sigmask(how, &set, nullptr);
    return rc != 0 ? -rc : 0;
}

} // namespace

int vuq_host_blockSignals(const int *signals, int count)
{
    return changeSignalMask(SIG_BLOCK, signals, count);
}

int vuq_host_unblockSignals(const int *signals, int count)
{
    return changeSignalMask(SIG_UNBLOCK, signals, count);
}

int vuq_host_maskSignalsForHelpers(vuq_host_signalMask *saved)
{
    static_assert(sizeof(sigset_t) <= sizeof saved->bytes, "a signal mask fits");
    sigset_t all;
    sigfillset(&all);
    for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&all, own);
    sigset_t old;
    int rc = ::pthread_sigmask(SIG_BLOCK, &all, &old);
    if (rc != 0)
        return -rc;
    memcpy(saved->bytes, &old, sizeof old);
    return 0;
}

int vuq_host_restoreSignalMask(const vuq_host_signalMask *saved)
{
    sigset_t old;
    memcpy(&old, saved->bytes, sizeof old);
    int rc = ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc != 0 ? -rc : 0;
}

void vuq_host_catchSignals(const int *signals, int count, void (*handler)(int))
{
    for (int i = 0; i < count; i++)
        if (::signal(signals[i], handler) == SIG_IGN)
            ::signal(signals[i], SIG_IGN);
}

void vuq_host_dieOfSignal(int sig)
{
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void vuq_host_raiseSignal(int sig)
{
    ::raise(sig);
}

bool vuq_host_isTerminal(int fd)
{
    return ::isatty(fd) == 1;
}

long vuq_host_readStart(const char *path, void *buffer, size_t length, uint64_t *size)
{
    *size = 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -errno;
    struct stat st;
    long got = ::fstat(fd, &st) != 0 ? -errno : 0;
    if (got == 0) {
        *size = uint64_t(st.st_size);
        ssize_t n = ::pread(fd, buffer, length, 0);
        got = n < 0 ? -errno : long(n);
    }
    ::close(fd);
    return got;
}

int vuq_host_restoreStart(const char *path, const void *bytes, size_t length, uint64_t size)
{
    int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -errno;
    int rc = 0;
    struct stat st;
    std::vector<unsigned char> now(length);
    ssize_t got = 0;
    if (::fstat(fd, &st) != 0 || (got = ::pread(fd, now.data(), length, 0)) < 0)
        rc = -errno;
    bool same = rc == 0 && uint64_t(st.st_size) == size && size_t(got) == length &&
                std::memcmp(now.data(), bytes, length) == 0;
    if (rc == 0 && !same) {
        const unsigned char *p = static_cast<const unsigned char *>(bytes);
        size_t done = 0;
        while (rc == 0 && done < length) {
            ssize_t put = ::pwrite(fd, p + done, length - done, off_t(done));
            if (put < 0 && errno != EINTR)
                rc = -errno;
            else if (put == 0)
                rc = -EIO;
            else if (put > 0)
                done += size_t(put);
        }
        if (rc == 0 && ::ftruncate(fd, off_t(size)) != 0)
            rc = -errno;
        if (rc == 0 && ::fsync(fd) != 0)
            rc = -errno;
    }
    int closed = ::close(fd);
    return rc != 0 ? rc : (closed != 0 ? -errno : 0);
}

// ---- directories ----

int vuq_host_mkdir(const char *path)
{
    return ::mkdir(path, 0777) != 0 ? -errno : 0;
}

// ---- names below a directory, resolved without any symbolic link ----

int vuq_host_lstatAt(int dir, const char *name, vuq_host_status *status)
{
    struct stat st;
    return statResult(::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW), st, status);
}

int vuq_host_setTimesAt(int dir, const char *name, uint32_t atime, uint32_t mtime)
{
    struct timespec ts[2];
    ts[0].tv_sec = time_t(atime);
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = time_t(mtime);
    ts[1].tv_nsec = 0;
    if (::utimensat(dir, name, ts, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    return 0;
}

// 0 when the open descriptor is a regular file (its status in *st), else -errno: a link (only a
// path handle can be one), a directory or anything else is not made read-only.
static int statRegular(int fd, struct stat *st)
{
    if (::fstat(fd, st) != 0)
        return -errno;
    if (S_ISLNK(st->st_mode))
        return -ELOOP;
    if (S_ISDIR(st->st_mode))
        return -EISDIR;
    return S_ISREG(st->st_mode) ? 0 : -EINVAL;
}

int vuq_host_setReadOnlyAt(int dir, const char *name)
{
    // Through a descriptor opened without following a link, so the check and the chmod see the
    // same file.
    int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        struct stat st;
        int result = statRegular(fd, &st);
        if (result == 0 && ::fchmod(fd, st.st_mode & 07555) != 0)
            result = -errno;
        ::close(fd);
        return result;
    }
    int err = errno;
    if (err != EACCES)
        return -err;
    // A file the user may not read: a path handle of the file itself (never of a link's target),
    // changed through its /proc name, which leads to that very file.
    fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st;
    int result = statRegular(fd, &st);
    if (result == 0) {
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (::chmod(self, st.st_mode & 07555) != 0)
            result = -errno;
    }
    ::close(fd);
    return result;
}

// ---- reading what a scan saw, never through a link ----

const int VUQ_HOST_CWD = AT_FDCWD;

int vuq_host_openDirectory(const char *path)
{
    int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

namespace {

const uint64_t NO_LINKS_BENEATH = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;

// One openat2 that follows no link and never leaves dir, or -ENOSYS where the kernel has none.
int openat2NoLinks(int dir, const char *name, int flags)
{
    if (s_noOpenat2)
        return -ENOSYS;
    return openat2Call(dir, name, flags, 0, NO_LINKS_BENEATH);
}

// The directory handle dir opened anew with flags. The descriptor or -errno.
int openItself(int dir, int flags)
{
    int fd = openat2Call(dir, ".", flags, 0, RESOLVE_BENEATH);
    if (fd != -ENOSYS)
        return fd;
    fd = ::openat(dir, ".", flags | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

// The walk that refuses links, where the kernel has no openat2 or one call cannot answer:
// `name` below dir one component at a time, every directory on the way opened with
// O_PATH|O_DIRECTORY|O_NOFOLLOW relative to the one before, the last component with
// lastFlags|O_NOFOLLOW. A name has no ".." and does not start with '/', so dir is never left.
// With create, a missing directory on the way is made (0777 less the umask). The descriptor
// (dir itself opened anew for a name of nothing but "." components), or -errno: -ELOOP for a
// link on the way, -ENOTDIR for anything else that is no directory; *goodComponents (when
// given) then holds the number of leading components that were fine.
int walkNoLinks(int dir, const char *name, int lastFlags, bool create, int *goodComponents)
{
    int cur = dir;
    int good = 0;
    const char *p = name;
    int result = 0;
    for (;;) {
        const char *slash = std::strchr(p, '/');
        std::string part = slash ? std::string(p, size_t(slash - p)) : std::string(p);
        const bool last = slash == nullptr || slash[1] == '\0';
        p = slash ? slash + 1 : p + part.size();
        if (part.empty() || part == ".") {
            if (last)
                break;
            continue;
        }
        const int flags = (last ? lastFlags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(cur, part.c_str(), flags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(cur, part.c_str(), 0777) != 0 && errno != EEXIST) {
                result = -errno;
                break;
            }
            next = ::openat(cur, part.c_str(), flags);
        }
        if (next < 0) {
            result = -errno;
            struct stat st;
            if ((result == -ENOTDIR || result == -ELOOP) &&
                ::fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                result = S_ISLNK(st.st_mode) ? -ELOOP : -ENOTDIR;
            break;
        }
        if (cur != dir)
            ::close(cur);
        cur = next;
        good++;
        if (last)
            break;
    }
    if (goodComponents)
        *goodComponents = good;
    if (result != 0) {
        if (cur != dir)
            ::close(cur);
        return result;
    }
    return cur == dir ? openItself(dir, lastFlags) : cur;
}

// openat2's answer, or the walk where the kernel has none.
int openNoLinks(int dir, const char *name, int flags)
{
    if (name == nullptr || name[0] == '\0' || name[0] == '/' || climbs(name))
        return -EINVAL;
    int fd = openat2NoLinks(dir, name, flags);
    return fd != -ENOSYS ? fd : walkNoLinks(dir, name, flags, false, nullptr);
}

} // namespace

int vuq_host_openReadBelowAs(int dir, const char *name, int directory, int forData, vuq_host_status *status)
{
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (directory ? O_DIRECTORY : 0);
    int fd = openNoLinks(dir, name, flags);
    if (fd < 0)
        return fd;
    int rc = vuq_host_fstat(fd, status);
    if (rc != 0) {
        ::close(fd);
        return rc;
    }
    if (forData && status->kind == VUQ_HOST_KIND_FILE)
        usePlainly(fd);
    return fd;
}

FILE *vuq_host_streamOf(int fd)
{
    FILE *f = ::fdopen(fd, "rb");
    if (f == nullptr)
        ::close(fd);
    return f;
}

// ---- a restore through directory handles ----

int vuq_host_openDirectoryAt(int dir, const char *name, int create, int readable, int *goodComponents)
{
    if (goodComponents)
        *goodComponents = 0;
    if (name == nullptr || name[0] == '/' || climbs(name))
        return -EINVAL;
    const int lastFlags = (readable ? O_RDONLY : O_PATH) | O_DIRECTORY;
    if (name[0] == '\0')
        return openItself(dir, lastFlags);
    // Mostly the whole way exists: one call, no link anywhere on it.
    int fd = openat2NoLinks(dir, name, lastFlags);
    if (fd != -ENOSYS) {
        if (fd >= 0 || (fd != -ENOENT && fd != -ELOOP && fd != -ENOTDIR))
            return fd;
        if (fd == -ENOENT && !create && goodComponents == nullptr)
            return fd;
        // A restore goes depth first: mostly only the last directory is missing. It is made
        // through its parent's handle, reached the same way.
        const char *slash = std::strrchr(name, '/');
        if (fd == -ENOENT && create && slash != nullptr && slash[1] != '\0') {
            std::string parentName(name, size_t(slash - name));
            int parent = openat2NoLinks(dir, parentName.c_str(), O_PATH | O_DIRECTORY);
            if (parent >= 0) {
                int made = ::mkdirat(parent, slash + 1, 0777) == 0 || errno == EEXIST ? 0 : -errno;
                int next = made == 0 ? ::openat(parent, slash + 1, lastFlags | O_NOFOLLOW | O_CLOEXEC) : made;
                if (next < 0 && made == 0)
                    next = -errno;
                ::close(parent);
                if (next >= 0)
                    return next;
            }
        }
    }
    // One component at a time: to make what is missing, and to name the one at fault.
    return walkNoLinks(dir, name, lastFlags, create != 0, goodComponents);
}

int vuq_host_createFileAt(int dir, const char *name, int readWrite)
{
    int fd = ::openat(dir, name, (readWrite ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW |
                                     O_CLOEXEC | O_NOCTTY, 0666);
    return fd < 0 ? -errno : fd;
}

namespace {

int openChecked(int dir, const char *name, int flags, int wantKind, vuq_host_status *status)
{
    int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -errno;
    int rc = vuq_host_fstat(fd, status);
    if (rc != 0) {
        ::close(fd);
        return rc;
    }
    if (status->kind != wantKind) {
        ::close(fd);
        return -EINVAL;
    }
    usePlainly(fd);
    return fd;
}

} // namespace

int vuq_host_openWriteAt(int dir, const char *name, vuq_host_status *status)
{
    return openChecked(dir, name, O_WRONLY, VUQ_HOST_KIND_FILE, status);
}

int vuq_host_setModeOfAt(int dir, const char *name, uint32_t mode, uint64_t device, uint64_t inode)
{
    // A path handle of the name itself; its /proc name leads to that very file.
    int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st;
    int result = 0;
    if (::fstat(fd, &st) != 0)
        result = -errno;
    else if (!S_ISREG(st.st_mode) || uint64_t(st.st_dev) != device || uint64_t(st.st_ino) != inode)
        result = -EINVAL;
    if (result == 0) {
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (::chmod(self, mode_t(mode & 07777)) != 0)
            result = -errno;
    }
    ::close(fd);
    return result;
}

int vuq_host_openReadAt(int dir, const char *name, int directory, vuq_host_status *status)
{
    return openChecked(dir, name, O_RDONLY | (directory ? O_DIRECTORY : 0),
                       directory ? VUQ_HOST_KIND_DIRECTORY : VUQ_HOST_KIND_FILE, status);
}

namespace {

// The directory for unnamed files: $TMPDIR, else /tmp.
const char *tempDirectory()
{
    const char *tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

} // namespace

int vuq_host_createUnnamed(int dir)
{
    int base = dir;
    if (dir < 0) {
        base = ::open(tempDirectory(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (base < 0)
            return -errno;
    }
    int fd = ::openat(base, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    int err = errno;
    if (fd < 0 && (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)) {
        // No unnamed files on this file system: a new name, removed as soon as it is open.
        static unsigned counter = 0;
        for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
            char leaf[48];
            std::snprintf(leaf, sizeof leaf, ".vuqu-%ld-%u.tmp", long(::getpid()), ++counter);
            fd = ::openat(base, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            err = errno;
            if (fd >= 0)
                ::unlinkat(base, leaf, 0);
            else if (err != EEXIST)
                break;
        }
    }
    if (base != dir)
        ::close(base);
    return fd < 0 ? -err : fd;
}

int vuq_host_renameAt(int dir, const char *from, const char *to)
{
    return ::renameat(dir, from, dir, to) != 0 ? -errno : 0;
}

int vuq_host_nameUnnamed(int fd, const char *name, char *where, size_t whereSize)
{
    const char *tmp = tempDirectory();
    int base = ::open(tmp, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return -errno;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int rc = ::linkat(AT_FDCWD, self, base, name, AT_SYMLINK_FOLLOW) != 0 ? -errno : 0;
    ::close(base);
    if (rc == 0 && where != nullptr && whereSize > 0)
        std::snprintf(where, whereSize, "%s/%s", tmp, name);
    return rc;
}

int vuq_host_unlinkAt(int dir, const char *name)
{
    return ::unlinkat(dir, name, 0) != 0 ? -errno : 0;
}

long vuq_host_readAt(int fd, void *buffer, size_t length, uint64_t offset)
{
    for (;;) {
        ssize_t got = ::pread(fd, buffer, length, off_t(offset));
        if (got >= 0)
            return long(got);
        if (errno != EINTR)
            return -errno;
    }
}

int vuq_host_duplicate(int fd)
{
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return own >= 0 ? own : -errno;
}

int vuq_host_truncateFd(int fd, int64_t length)
{
    return ::ftruncate(fd, off_t(length)) != 0 ? -errno : 0;
}

int vuq_host_setOwnerFd(int fd, uint32_t owner, uint32_t group)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -errno;
    if (st.st_uid == uid_t(owner) && st.st_gid == gid_t(group))
        return 0;
    return ::fchown(fd, uid_t(owner), gid_t(group)) != 0 ? -errno : 0;
}

int vuq_host_setModeFd(int fd, uint32_t mode)
{
    return ::fchmod(fd, mode_t(mode & 07777)) != 0 ? -errno : 0;
}

int vuq_host_setTimesFd(int fd, uint32_t atime, uint32_t mtime)
{
    struct timespec ts[2];
    ts[0].tv_sec = time_t(atime);
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = time_t(mtime);
    ts[1].tv_nsec = 0;
    return ::futimens(fd, ts) != 0 ? -errno : 0;
}

int vuq_host_writeEAOf(int fd, const char *name, const void *value, uint32_t length)
{
    std::string full = std::string(USER_PREFIX) + name;
    if (::fsetxattr(fd, full.c_str(), value, length, 0) != 0) {
        int err = errno;
        return noXattrSupport(err) ? -ENOTSUP : -err;
    }
    return 0;
}

uint32_t vuq_host_userId()
{
    return uint32_t(::geteuid());
}

// ---- extended attributes ----

namespace {

int readEAsFrom(const XattrSource &path, vuq_host_ealist *list)
{
    list->items = nullptr;
    list->count = 0;
    std::vector<std::string> names;
    int rc = listUserNames(path, names);
    if (rc != 0)
        return noXattrSupport(-rc) ? 0 : rc;
    if (names.empty())
        return 0;
    vuq_host_ea *items = static_cast<vuq_host_ea *>(std::calloc(names.size(), sizeof(vuq_host_ea)));
    if (items == nullptr)
        return -ENOMEM;
    vuq_host_ealist built{items, 0};
    std::vector<unsigned char> value;
    for (const std::string &name : names) {
        rc = readValue(path, USER_PREFIX + name, value);
        if (rc == -ENODATA)
            continue; // removed since it was listed
        if (rc != 0) {
            vuq_host_freeEAs(&built);
            return rc;
        }
        vuq_host_ea &ea = items[built.count];
        ea.name = static_cast<char *>(std::malloc(name.size() + 1));
        ea.value = static_cast<unsigned char *>(std::malloc(value.size() + 1));
        if (ea.name == nullptr || ea.value == nullptr) {
            std::free(ea.name);
            std::free(ea.value);
            ea.name = nullptr;
            ea.value = nullptr;
            vuq_host_freeEAs(&built);
            return -ENOMEM;
        }
        std::memcpy(ea.name, name.c_str(), name.size() + 1);
        if (!value.empty())
            std::memcpy(ea.value, value.data(), value.size());
        ea.valueLength = uint32_t(value.size());
        built.count++;
    }
    if (built.count == 0) {
        std::free(items);
        return 0;
    }
    *list = built;
    return 0;
}

} // namespace

int vuq_host_readEAs(const char *path, vuq_host_ealist *list)
{
    return readEAsFrom(XattrSource{-1, path}, list);
}

int vuq_host_readEAsOf(int fd, vuq_host_ealist *list)
{
    return readEAsFrom(XattrSource{fd, nullptr}, list);
}

void vuq_host_freeEAs(vuq_host_ealist *list)
{
    if (list == nullptr || list->items == nullptr)
        return;
    for (uint32_t i = 0; i < list->count; ++i) {
        std::free(list->items[i].name);
        std::free(list->items[i].value);
    }
    std::free(list->items);
    list->items = nullptr;
    list->count = 0;
}

int vuq_host_writeEA(const char *path, const char *name, const void *value, uint32_t length)
{
    std::string full = std::string(USER_PREFIX) + name;
    if (::lsetxattr(path, full.c_str(), value, length, 0) != 0) {
        int err = errno;
        return noXattrSupport(err) ? -ENOTSUP : -err;
    }
    return 0;
}

// ---- streams ----

int vuq_host_lockStream(FILE *stream, int exclusive)
{
    int fd = ::fileno(stream);
    if (fd < 0)
        return -EBADF;
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR)
            return -errno;
    }
    return 0;
}

int vuq_host_tryLockStream(FILE *stream, int exclusive)
{
    int fd = ::fileno(stream);
    if (fd < 0)
        return -EBADF;
    while (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return VUQ_HOST_LOCKED;
        if (errno != EINTR)
            return -errno;
    }
    return 0;
}

int vuq_host_truncateStream(FILE *stream, int64_t length)
{
    if (std::fflush(stream) != 0)
        return -errno;
    int fd = ::fileno(stream);
    if (fd < 0)
        return -EBADF;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -errno;
    if (!S_ISREG(st.st_mode))
        return 0;
    return ::ftruncate(fd, off_t(length)) != 0 ? -errno : 0;
}

void vuq_host_discardStream(FILE *stream)
{
    ::__fpurge(stream);
}

int vuq_host_streamIdentity(FILE *stream, vuq_host_fileId *id, uint64_t *size)
{
    struct stat st {};
    int fd = ::fileno(stream);
    if (fd < 0)
        return -EBADF;
    if (::fstat(fd, &st) != 0)
        return -errno;
    *id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    *size = uint64_t(st.st_size);
    return 0;
}

int vuq_host_pathIdentity(const char *path, vuq_host_fileId *id)
{
    struct stat st {};
    if (::stat(path, &st) != 0)
        return -errno;
    *id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    return 0;
}

int vuq_host_statFollow(const char *path, const struct stat **status, vuq_host_fileId *id)
{
    static struct stat st;
    *status = nullptr;
    if (::stat(path, &st) != 0)
        return -errno;
    *status = &st;
    *id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    return 0;
}

int vuq_host_syncDirectoryOf(const char *path)
{
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int rc = ::fsync(fd) == 0 ? 0 : -errno;
    ::close(fd);
    // Some file systems cannot sync a directory; the file itself is synced all the same.
    if (rc == -EINVAL || rc == -ENOTSUP)
        rc = 0;
    return rc;
}

int vuq_host_syncStream(FILE *stream)
{
    if (std::fflush(stream) != 0)
        return -errno;
    int fd = ::fileno(stream);
    if (fd < 0)
        return -EBADF;
    return vuq_host_fsync(fd);
}

// ---- identification, case, time ----

int vuq_host_codeset(char *out, size_t size)
{
    if (size == 0)
        return -1;
    out[0] = '\0';
    ensureLocale();
    const char *set = ::nl_langinfo(CODESET);
    if (set == nullptr || set[0] == '\0')
        return -1;
    // The C/POSIX locale names plain ASCII; names there are bytes, which the UTF-8 table keeps.
    if (std::strcmp(set, "ANSI_X3.4-1968") == 0)
        set = "UTF-8";
    std::snprintf(out, size, "%s", set);
    return 0;
}

int vuq_host_systemName(char *release, size_t releaseSize, char *machine, size_t machineSize)
{
    if (releaseSize > 0)
        release[0] = '\0';
    if (machineSize > 0)
        machine[0] = '\0';
    struct utsname u;
    if (::uname(&u) != 0)
        return -errno;
    if (releaseSize > 0)
        std::snprintf(release, releaseSize, "%s", u.release);
    if (machineSize > 0)
        std::snprintf(machine, machineSize, "%s", u.machine);
    return 0;
}

void vuq_host_upperCaseMap(unsigned char table[256])
{
    ensureLocale();
    for (int i = 0; i < 256; ++i) {
        int u = std::toupper(i);
        table[i] = (u >= 0 && u <= 255) ? (unsigned char)u : (unsigned char)i;
    }
}

void *vuq_host_mapLasting(size_t size)
{
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    ::madvise(p, size, MADV_HUGEPAGE);
    return p;
}

void vuq_host_pageIn(void *p, size_t size)
{
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    ::madvise(p, size, MADV_POPULATE_WRITE);
}

uint64_t vuq_host_monotonicMicros()
{
    struct timespec ts;
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void vuq_host_sleepMillis(uint32_t millis)
{
    struct timespec want;
    want.tv_sec = time_t(millis / 1000u);
    want.tv_nsec = long(millis % 1000u) * 1000000L;
    struct timespec left;
    while (::nanosleep(&want, &left) != 0 && errno == EINTR)
        want = left;
}

int vuq_host_descriptorRoom()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > rlim_t(INT_MAX))
        return INT_MAX;
    const int most = int(limit.rlim_cur);
    int open = 0;
    for (int fd = 0; fd < most && fd < 4096; fd++)
        if (::fcntl(fd, F_GETFD) != -1)
            open++;
    return most - open;
}

int vuq_host_usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}
