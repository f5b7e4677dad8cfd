// safety.h -- vuqarchive: the few system calls its safety rests on, behind functions of its own
//
// The host layer (platform/os2/host.h) is the place for every call into the kernel, but it has
// no lock that refuses instead of waiting, no device-and-inode identity of a file, no sync of
// a directory and no status in the form vuq_fe_newFileEntry takes. Until the host layer offers
// them, these functions are the only kernel calls of vuqarchive, all in safety.cpp and nowhere
// else in the tool; each maps onto a host function to come, with the same contract:
//   arc_sys_tryLockExclusive -> vuq_host_tryLockStream(FILE *, int exclusive)
//   arc_sys_streamIdentity   -> vuq_host_fstatStream(FILE *, vuq_host_status *) with device and
//                               inode added to vuq_host_status
//   arc_sys_pathIdentity     -> vuq_host_stat(const char *, vuq_host_status *), device and inode
//   arc_sys_statPath         -> vuq_host_statRaw(const char *, struct stat *)
//   arc_sys_syncDirectoryOf  -> vuq_host_syncDirectoryOf(const char *)
// Every one returns 0 or a negative errno value, as the host layer's functions do (the lock
// also ARC_SYS_LOCKED).

#ifndef VUQ_TOOLS_ARCHIVE_SAFETY_H
#define VUQ_TOOLS_ARCHIVE_SAFETY_H

#include <cstdint>
#include <cstdio>

struct stat;

// Identity of a file: the same device and inode are the same file, by whatever name.
struct arc_fileId {
    uint64_t device;
    uint64_t inode;
};

// Result of arc_sys_tryLockExclusive when another open file description holds a lock (positive,
// so that it is told apart from every -errno).
inline constexpr int ARC_SYS_LOCKED = 1;

// Try to take an exclusive lock (flock) on the stream's file without waiting: 0 when taken,
// ARC_SYS_LOCKED when another holds a lock on it, another negative errno value when the file
// cannot be locked at all. The lock lasts until the stream is closed or the process ends.
int arc_sys_tryLockExclusive(FILE *stream);

// Identity and current size of the stream's file (fstat). 0 or -errno.
int arc_sys_streamIdentity(FILE *stream, arc_fileId *id, uint64_t *size);

// Identity of the file a path names, following symbolic links (stat). 0 or -errno.
int arc_sys_pathIdentity(const char *path, arc_fileId *id);

// Status of a path following symbolic links (stat), in the form the engine's
// vuq_fe_newFileEntry takes; also its identity. Through *status a status valid until the next
// call: 0, or -errno with *status none.
int arc_sys_statPath(const char *path, const struct stat **status, arc_fileId *id);

// Make the directory entry of a file durable: fsync the directory that holds `path` ("." for a
// name without '/'). A file system that cannot sync a directory (EINVAL, ENOTSUP) counts as
// done. 0 or -errno.
int arc_sys_syncDirectoryOf(const char *path);

#endif
