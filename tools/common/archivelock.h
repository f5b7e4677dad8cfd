// archivelock.h -- the shared lock of a reading tool on the main file (header-only; used by
// vuqlist and vuqextract)

#ifndef VUQ_TOOLS_COMMON_ARCHIVELOCK_H
#define VUQ_TOOLS_COMMON_ARCHIVELOCK_H

#include <cstdio>

#include "platform/os2/host.h"
#include "platform/osdep.h"

// Takes the shared lock on the archive's stream. While a vuqarchive run holds its exclusive lock
// this waits until the run is done (it rewrites the inventory at its end); so that the user does
// not take the wait for a hang, one line on standard error says so, only when there is a wait.
// 0, or a negative errno value.
inline int vuq_tool_lockArchiveShared(FILE *archive, const char *name)
{
    int rc = vuq_host_tryLockStream(archive, 0);
    if (rc != VUQ_HOST_LOCKED)
        return rc;
    fprintf(stderr, "waiting for another program to release archive '%s' ...\n", name);
    fflush(stderr);
    return vuq_osdep_lockFile(archive, 0);
}

#endif
