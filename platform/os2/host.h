// host.h -- the host layer: the one place that talks to the Linux kernel (POSIX calls)
//
// Everything the platform layer needs from the system, in our own plain terms: directory listing,
// path status, times and the read-only bit, extended attributes (user.* xattrs), file open and
// create without following links, directories, code set, system text, case map, timer, sleep.
// No POSIX header is included outside host.cpp. Failures come back as a negative errno value
// (for example -ENOENT is -2): compare against the VUQ_HOST_E constants below.
//
// Host results are 0 or -errno, and their numbers are the numbers of the engine's VUQ_MSG_ codes
// (-2 is ENOENT and VUQ_MSG_NOMEM, -5 EIO and VUQ_MSG_READ, -13 EACCES and VUQ_MSG_ZLIB). Never
// return one where a VUQ_MSG_ code is expected, nor hand one to a tool's end of run: where a host
// failure leaves the host layer's callers, give the VUQ_MSG_ code of what failed (VUQ_MSG_OPEN,
// VUQ_MSG_READ, VUQ_MSG_WRITE ...) and print the reason with vuq_host_errorText.
//
// Who may call what:
// - Every system call of the programs is made in host.cpp, and only there. A new one goes there
//   too, with a -errno result.
// - The engine and the tools reach the system through the platform layer: the vuq_osdep_
//   operations of platform/osdep.h, and for vuqextract's restore through directory handles the
//   place and metadata calls of platform/os2/paths.h. The C library's streams, through which
//   they read and write the archive's records, are theirs to open and use.
// - The platform layer (platform/os2/) is built on this file and may call all of it.
// - The engine's core, which the create tool links without the platform layer, uses only
//   mapLasting and pageIn (the allocator), write, isTerminal and monotonicMicros (the output)
//   and statPath (the record input/output).
// - Where a tool needs the host layer itself, for its own file streams, descriptors, syncs and
//   the end of its process, it uses these functions and no others:
//     status:       lstat, stat, lstatAt, statFollow, pathIdentity, streamIdentity, readDirectory
//                   and freeNames;
//     descriptors:  read, write, readAt, duplicate, writeAt, close, fsync, fsyncOwn, startWriteback,
//                   truncate, truncateFd, openRead;
//     a restore:    the calls through a directory handle or a descriptor: createFileAt,
//                   openWriteAt, openReadAt, setModeOfAt, setModeFd, setOwnerFd, setTimesAt,
//                   createUnnamed, nameUnnamed, renameAt, unlinkAt, userId;
//     names:        remove, rename, unlink, syncDirectoryOf, readStart, restoreStart;
//     streams:      tryLockStream, syncStream, truncateStream, discardStream;
//     the process:  guardStandardDescriptors, ignoreWriteSignals, catchSignals, dieOfSignal,
//                   raiseSignal, blockSignals, unblockSignals, maskSignalsForHelpers,
//                   restoreSignalMask, usableCpus, descriptorRoom,
//                   errorText.
//   A tool calls them directly, through no wrapper of its own.
// - The one exception: the extract tool creates its target directory with vuq_os2_create_path
//   of platform/os2/os2.h directly.

#ifndef VUQ_PLATFORM_OS2_HOST_H
#define VUQ_PLATFORM_OS2_HOST_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct stat; // the C library's status record, as the engine's file entries take it

// errno values the callers test for (negated in results).
extern const int VUQ_HOST_ENOENT;
extern const int VUQ_HOST_EEXIST;
extern const int VUQ_HOST_ENOTDIR;
extern const int VUQ_HOST_ELOOP;
extern const int VUQ_HOST_ENOTSUP;
extern const int VUQ_HOST_ENAMETOOLONG;
extern const int VUQ_HOST_EINVAL;
extern const int VUQ_HOST_EACCES;
extern const int VUQ_HOST_EPERM;
extern const int VUQ_HOST_EROFS;
extern const int VUQ_HOST_EIO;
extern const int VUQ_HOST_EISDIR;

// Text of an errno value (positive or negative), as strerror gives it.
const char *vuq_host_errorText(int error);

// ---- path status ----

// Kind of a path.
inline constexpr int VUQ_HOST_KIND_MISSING = 0;
inline constexpr int VUQ_HOST_KIND_FILE = 1;      // regular file
inline constexpr int VUQ_HOST_KIND_DIRECTORY = 2;
inline constexpr int VUQ_HOST_KIND_SYMLINK = 3;   // only from vuq_host_lstat
inline constexpr int VUQ_HOST_KIND_OTHER = 4;     // FIFO, socket, device

struct vuq_host_status {
    int kind;            // VUQ_HOST_KIND_
    uint32_t mode;       // st_mode as the kernel gives it
    uint64_t size;       // st_size
    int64_t atime;       // st_atime, st_mtime, st_ctime (seconds since 1970)
    int64_t mtime;
    int64_t ctime;
    uint32_t attributes; // archive bits: 0x10 directory, 0x01 when the owner write bit is clear
    uint64_t device;     // st_dev and st_ino: the same pair is the same file
    uint64_t inode;
    uint32_t links;      // st_nlink
    uint32_t owner;      // st_uid, st_gid
    uint32_t group;
    uint32_t mtimeNs;    // the nanoseconds of st_mtime and st_ctime: a file written twice in
    uint32_t ctimeNs;    // one second shows it only there
};

// Status of a path without following a final symbolic link. 0, or -errno (the status is then
// zero-filled with kind MISSING).
int vuq_host_lstat(const char *path, vuq_host_status *status);
// Status of a path following symbolic links (for paths the user names, e.g. a target directory).
int vuq_host_stat(const char *path, vuq_host_status *status);
// Status of an open descriptor.
int vuq_host_fstat(int fd, vuq_host_status *status);

// ---- directory listing ----

// The names of one directory ("." and ".." left out), sorted bytewise (strcmp order) so that a
// scan is reproducible. names and every name are malloc'ed; release with vuq_host_freeNames.
struct vuq_host_namelist {
    char **names;
    vuq_host_status *status; // with vuq_host_readDirectoryStatus: each name's, else none
    uint32_t count;
};

// Read all names of a directory. The path itself may be a symbolic link to a directory (the caller
// decides whether to follow it). 0, or -errno with an empty list (-ENOMEM when memory runs out).
int vuq_host_readDirectory(const char *dir, vuq_host_namelist *list);
// The same, with the status of every name as vuq_host_lstatAt gives it below the directory read
// (kind VUQ_HOST_KIND_MISSING for a name whose status could not be read).
int vuq_host_readDirectoryStatus(const char *dir, vuq_host_namelist *list);
void vuq_host_freeNames(vuq_host_namelist *list);

// ---- files ----

// Open an existing regular file for reading, never through a final symbolic link and without
// blocking on a FIFO; checks with fstat that it is a regular file. The descriptor, or -errno
// (-ELOOP for a symbolic link, -EINVAL for anything but a regular file).
int vuq_host_openRead(const char *path);
// Read up to length bytes (resumed after signals). Bytes read (0 at the end), or -errno.
long vuq_host_read(int fd, void *buffer, size_t length);
// Write all length bytes (resumed after signals and short writes). 0, or -errno (-ENOSPC ...).
int vuq_host_write(int fd, const void *buffer, size_t length);
// Flush the file's data to the device, after the sync behind the writes (vuq_host_startWriteback)
// has ended. 0, or -errno (also of a sync behind the writes that failed).
int vuq_host_fsync(int fd);
// Start making the file's data durable behind the writes, on a thread of its own, without
// waiting for it: a sync costs about what was written since the last one (the device's own
// cache included), so the fsync before a commit then finds little left to wait for. At most one
// runs at a time; a call while one runs does nothing. A failure is kept: every later
// vuq_host_fsync and vuq_host_syncStream of the process reports it (vuq_host_fsyncOwn not).
void vuq_host_startWriteback(int fd);
// vuq_host_fsync that reports only this sync's own result, not a kept failure of a sync behind
// the writes: for a file put back to what it was before the writes whose sync failed (the
// bytes that failure concerned are gone with them). 0, or -errno.
int vuq_host_fsyncOwn(int fd);
// Write all length bytes at offset (pwrite, resumed after signals and short writes); the file
// position is left alone. 0, or -errno.
int vuq_host_writeAt(int fd, const void *buffer, size_t length, uint64_t offset);
// Close a descriptor; a failed close (a late write error) is reported. 0 or -errno.
int vuq_host_close(int fd);
// Remove a non-directory (a symbolic link itself, never its target). 0 or -errno.
int vuq_host_unlink(const char *path);
// Cut the file a path names to length bytes (truncate). 0 or -errno.
int vuq_host_truncate(const char *path, int64_t length);
// remove(3): a non-directory (a symbolic link itself, never its target) or an empty directory.
// 0 or -errno.
int vuq_host_remove(const char *path);
// rename(2) of a path (a link at `to` is replaced itself, never followed). 0 or -errno.
int vuq_host_rename(const char *from, const char *to);
// Status of a path following symbolic links (stat) in the C library's form. 0 or -errno.
int vuq_host_statPath(const char *path, struct stat *status);

// ---- directories ----

// Create one directory with mode 0777 less the umask. 0 or -errno (-EEXIST when something is there).
int vuq_host_mkdir(const char *path);
// ---- entries of a directory handle ----

// Status of the entry `name` of an open directory handle, a link not followed. 0 or -errno
// (status zero-filled with kind MISSING).
int vuq_host_lstatAt(int dir, const char *name, vuq_host_status *status);
// Set the last-access and last-write times of the entry `name` of a directory handle exactly to
// the second (utimensat, a final link not followed). 0 or -errno.
int vuq_host_setTimesAt(int dir, const char *name, uint32_t atime, uint32_t mtime);
// Clear every write bit of the regular file `name` of a directory handle (the restore of the
// read-only attribute), also of a file the process may not read. A symbolic link, a directory
// or any other kind is refused with -ELOOP, -EISDIR or -EINVAL and left unchanged. 0 or -errno.
int vuq_host_setReadOnlyAt(int dir, const char *name);

// ---- reading what a scan saw, never through a link ----

// The current directory as a directory handle.
extern const int VUQ_HOST_CWD;
// A handle (O_PATH) of a directory the user named, links in its path followed. The handle, or
// -errno (-ENOTDIR for something else than a directory). Release with vuq_host_close.
int vuq_host_openDirectory(const char *path);
// Open `name` below the directory handle `dir` for reading (a directory when `directory`, which
// then serves the *At calls and the xattr calls), with no symbolic link followed in any of its
// components and never leaving dir (openat2 with RESOLVE_NO_SYMLINKS and RESOLVE_BENEATH, or a
// walk of O_NOFOLLOW opens one component at a time where the kernel has no openat2), without
// blocking on a FIFO: for data (forData: a regular file's descriptor then reads plainly, without
// O_NONBLOCK) or only for its status and xattrs (forData 0: left as opened). The status of what
// was opened (fstat) goes to *status. The descriptor, or -errno (-ELOOP: a link on the way).
int vuq_host_openReadBelowAs(int dir, const char *name, int directory, int forData, vuq_host_status *status);
// A read stream over a descriptor (fdopen "rb"); the stream owns it from then on. None on failure
// (the descriptor is then closed).
FILE *vuq_host_streamOf(int fd);

// ---- a restore through directory handles ----
//
// A restore opens its target once and reaches every directory below it relative to that
// handle, never through a link; files are created, renamed, removed and given their metadata
// through the handle of their directory or their own descriptor, so that nothing swapped in
// after a check is ever followed.

// Open the directory `name` below the handle `dir`, every component resolved without following
// a link and never leaving dir (openat2 with RESOLVE_NO_SYMLINKS and RESOLVE_BENEATH in one call
// where it can, else one O_NOFOLLOW open per component). With `create`, missing directories on
// the way are made (0777 less the umask). `readable`: a handle open for reading (its xattrs and
// times can be set through it), else a path handle. The handle, or -errno: -ELOOP for a link on
// the way, -ENOTDIR for anything else that is no directory; *goodComponents (when given) then
// holds the number of leading components that were fine.
int vuq_host_openDirectoryAt(int dir, const char *name, int create, int readable, int *goodComponents);
// Create the new file `name` in a directory handle with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0666 less
// the umask, for writing (and reading when readWrite). Anything there, a link included, gives
// -EEXIST. The descriptor, or -errno.
int vuq_host_createFileAt(int dir, const char *name, int readWrite);
// Open the existing regular file `name` of a directory handle for writing, without following a
// link and without cutting it; its status (fstat) in *status. The descriptor, or -errno (-ELOOP
// for a link, -EINVAL for anything but a regular file).
int vuq_host_openWriteAt(int dir, const char *name, vuq_host_status *status);
// Set the permission bits of the regular file `name` of a directory handle, a file that need not
// be readable or writable, only when it is the file (device, inode) given; never through a link.
// 0, -EINVAL when another file or no regular file is there, or -errno.
int vuq_host_setModeOfAt(int dir, const char *name, uint32_t mode, uint64_t device, uint64_t inode);
// Open the entry `name` of a directory handle for reading (a directory when `directory`) without
// following a link; its status in *status. The descriptor or -errno.
int vuq_host_openReadAt(int dir, const char *name, int directory, vuq_host_status *status);
// A new file without a name, for reading and writing, that vanishes when it is closed: in the
// directory handle dir, or in $TMPDIR (/tmp when unset) for dir < 0. The descriptor or -errno.
int vuq_host_createUnnamed(int dir);
// Give a file of vuq_host_createUnnamed(-1) the new name `name` in $TMPDIR (/tmp when unset), so
// that it outlives its descriptor; its path goes to where (whereSize bytes, cut). 0 or -errno
// (also when the file system made the file with a name removed at once: it cannot be named).
int vuq_host_nameUnnamed(int fd, const char *name, char *where, size_t whereSize);
// renameat within one directory handle (replacing a link itself, never its target). 0 or -errno.
int vuq_host_renameAt(int dir, const char *from, const char *to);
// unlinkat of a non-directory in a directory handle (async-signal-safe). 0 or -errno.
int vuq_host_unlinkAt(int dir, const char *name);
// Read up to length bytes at offset (pread, resumed after signals). Bytes read, or -errno.
long vuq_host_readAt(int fd, void *buffer, size_t length, uint64_t offset);
// A second descriptor of the same open file (closed on exec), which stays valid when the first is
// closed. The descriptor, or -errno.
int vuq_host_duplicate(int fd);
// Cut an open file to length bytes (ftruncate). 0 or -errno.
int vuq_host_truncateFd(int fd, int64_t length);
// Give an open file an owner and group (fchown; nothing is done when both are already so).
// 0 or -errno.
int vuq_host_setOwnerFd(int fd, uint32_t owner, uint32_t group);
// Set the permission bits (07777) of an open file (fchmod). 0 or -errno.
int vuq_host_setModeFd(int fd, uint32_t mode);
// Set the last-access and last-write times of an open file exactly to the second (futimens).
int vuq_host_setTimesFd(int fd, uint32_t atime, uint32_t mtime);
// Write the attribute "user." + name of an open file (fsetxattr). 0 or -errno (-ENOTSUP when
// the file system has no xattrs).
int vuq_host_writeEAOf(int fd, const char *name, const void *value, uint32_t length);
// The effective user id of the process.
uint32_t vuq_host_userId();

// ---- extended attributes (Linux xattrs in the user. namespace) ----

struct vuq_host_ea {
    char *name;              // without the "user." prefix
    unsigned char *value;
    uint32_t valueLength;
};
struct vuq_host_ealist {
    vuq_host_ea *items;      // in the order the file system lists them
    uint32_t count;
};

// Read every user.* attribute of a path, never through a final symbolic link. A file system without
// xattr support gives 0 and an empty list. 0, or -errno with an empty list. Release with
// vuq_host_freeEAs.
int vuq_host_readEAs(const char *path, vuq_host_ealist *list);
void vuq_host_freeEAs(vuq_host_ealist *list);
// vuq_host_readEAs of an open descriptor (flistxattr, fgetxattr): the file that was opened,
// whatever its name leads to meanwhile.
int vuq_host_readEAsOf(int fd, vuq_host_ealist *list);
// Write the attribute "user." + name with the value bytes unchanged, never through a symbolic link.
// 0 or -errno (-ENOTSUP when the file system has no xattrs).
int vuq_host_writeEA(const char *path, const char *name, const void *value, uint32_t length);

// ---- streams ----

// Lock a stream's file (flock): exclusive or shared, waiting for it. 0 or -errno.
int vuq_host_lockStream(FILE *stream, int exclusive);
// Flush a stream and its file's data to the device. 0 or -errno.
int vuq_host_syncStream(FILE *stream);
// Try to lock a stream's file (flock) without waiting: 0 when taken, VUQ_HOST_LOCKED when
// another open file holds a conflicting lock, another -errno when it cannot be locked at all.
inline constexpr int VUQ_HOST_LOCKED = 1;
int vuq_host_tryLockStream(FILE *stream, int exclusive);
// Cut a stream's file to length bytes (after flushing the stream); anything but a regular file
// (a device) has no length and is left as it is. 0 or -errno.
int vuq_host_truncateStream(FILE *stream, int64_t length);
// Drop what a stream holds and has not yet written (__fpurge): its bytes never reach the file,
// not even at the exit. For a stream whose file is being put back by other means.
void vuq_host_discardStream(FILE *stream);

// ---- identity and durability ----

// The same device and inode are the same file, by whatever name it is reached.
struct vuq_host_fileId {
    uint64_t device;
    uint64_t inode;
};
// Identity and current size of a stream's file (fstat). 0 or -errno.
int vuq_host_streamIdentity(FILE *stream, vuq_host_fileId *id, uint64_t *size);
// Identity of the file a path names, following symbolic links (stat). 0 or -errno.
int vuq_host_pathIdentity(const char *path, vuq_host_fileId *id);
// Status of a path following symbolic links (stat) in the C library's form, with its identity:
// *status points to a record valid until the next call. 0, or -errno with *status none.
int vuq_host_statFollow(const char *path, const struct stat **status, vuq_host_fileId *id);
// Make the directory entry of a file durable: fsync the directory that holds path ("." for a name
// without '/'). A file system that cannot sync a directory (EINVAL, ENOTSUP) counts as done.
// 0 or -errno.
int vuq_host_syncDirectoryOf(const char *path);

// ---- the process and its surroundings ----

// Open each of the descriptors 0, 1 and 2 that is closed on /dev/null (0 for reading, 1 and 2 for
// writing), so that no file the program opens later gets one of their numbers and receives what
// is meant for standard output. 0, or -errno when /dev/null cannot be opened.
int vuq_host_guardStandardDescriptors();
// Ignore SIGXFSZ and SIGPIPE for the rest of the process: a write past the file size limit fails
// with EFBIG and a write into a pipe without reader with EPIPE, both reported where the write is
// made, instead of ending the program half way.
void vuq_host_ignoreWriteSignals();
// Block the `count` signals of `signals` for the calling thread (pthread_sigmask): one that
// arrives meanwhile stays pending until vuq_host_unblockSignals, which delivers it. 0 or -errno.
int vuq_host_blockSignals(const int *signals, int count);
int vuq_host_unblockSignals(const int *signals, int count);
// The signal mask of a thread, as vuq_host_maskSignalsForHelpers keeps it.
struct vuq_host_signalMask {
    alignas(8) unsigned char bytes[128];
};
// Blocks on the calling thread every signal that is not raised by the processor for the thread
// itself (a fault, a bad instruction, abort), keeping its mask in *saved: threads it starts
// meanwhile inherit that mask, so a signal from outside always reaches the thread that runs the
// program's own steps and its handlers. 0 or -errno.
int vuq_host_maskSignalsForHelpers(vuq_host_signalMask *saved);
// Puts back the mask kept by vuq_host_maskSignalsForHelpers. 0 or -errno.
int vuq_host_restoreSignalMask(const vuq_host_signalMask *saved);
// Catch the `count` signals of `signals` with handler from now on; one that was ignored when the
// process started (nohup, a background job) stays ignored.
void vuq_host_catchSignals(const int *signals, int count, void (*handler)(int));
// For a signal handler (async-signal-safe): put back the default action of sig and raise it
// again, so that the process ends of that signal.
void vuq_host_dieOfSignal(int sig);
// Deliver sig to the calling thread now (raise).
void vuq_host_raiseSignal(int sig);
// Whether descriptor fd is a terminal.
bool vuq_host_isTerminal(int fd);
// The first bytes of a file (up to `length`) and its size, to put it back later with
// vuq_host_restoreStart. Bytes read into buffer (at most length) or -errno; *size its size.
long vuq_host_readStart(const char *path, void *buffer, size_t length, uint64_t *size);
// Put a file back into the state noted by vuq_host_readStart: the first `length` bytes written
// again in place, then the file cut to `size` and synced. Nothing is written when the file is in
// that state already. 0 or -errno.
int vuq_host_restoreStart(const char *path, const void *bytes, size_t length, uint64_t size);

// ---- identification, case, time ----

// The locale's code set after setlocale(LC_CTYPE, "") (done once per process): nl_langinfo(CODESET),
// with the C locale's "ANSI_X3.4-1968" reported as "UTF-8". Copied into out (size bytes, cut).
// 0, or -1 with out empty when there is none.
int vuq_host_codeset(char *out, size_t size);
// The kernel's release and machine (uname). 0, or -errno with both empty.
int vuq_host_systemName(char *release, size_t releaseSize, char *machine, size_t machineSize);
// Fill table[i] with toupper(i) under the locale's LC_CTYPE (set as for vuq_host_codeset).
void vuq_host_upperCaseMap(unsigned char table[256]);
// The number of CPUs this process may run on (sched_getaffinity; taskset sets it), at least 1.
int vuq_host_usableCpus();
// How many more descriptors this process may open now: its limit (RLIMIT_NOFILE) less those
// open (counted below the first 4096; above, a limit that high leaves plenty).
int vuq_host_descriptorRoom();
// `size` bytes of zeroed memory that are never given back, asked to be backed by huge pages
// (a hint only); none when the system has none.
void *vuq_host_mapLasting(size_t size);
// Has the system back `size` bytes at `p` (private anonymous memory: from vuq_host_mapLasting,
// or pages inside a large allocation) with memory now, without changing what they hold; nothing
// where it cannot.
void vuq_host_pageIn(void *p, size_t size);
// Microseconds of CLOCK_MONOTONIC.
uint64_t vuq_host_monotonicMicros();
// Sleep the given milliseconds, resumed after signals until the whole time has passed.
void vuq_host_sleepMillis(uint32_t millis);

#endif
