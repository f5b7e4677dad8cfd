// safety.h -- vuqarchive: the few system calls its safety rests on, behind functions of its own
//
// Each is a thin wrapper over the host layer (platform/os2/host.h), where every call into the
// kernel is made; each returns 0 or a negative errno value (the lock also ARC_SYS_LOCKED).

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
