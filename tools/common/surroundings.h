// surroundings.h -- what all four tools do about the process they run in: closed standard
// descriptors, file size limits, a reader of the output that goes away (header-only)

#ifndef VUQ_TOOLS_COMMON_SURROUNDINGS_H
#define VUQ_TOOLS_COMMON_SURROUNDINGS_H

#include <cstdio>
#include <cstdlib>

#include "engine/output.h"
#include "engine/types.h"
#include "platform/os2/host.h"

// The first step of every tool, before anything is opened. A closed standard descriptor is
// opened on /dev/null: otherwise the archive (or a restored file) would get its number and take
// the run's own output lines. SIGXFSZ and SIGPIPE are ignored, so that a file size limit is a
// write error like a full disk and a broken standard output is seen at the end of the run, which
// never stops half way. Without /dev/null nothing is safe to open: the program ends with -3.
// Standard output that is no terminal is written in batches (engine/output.h).
inline void vuq_tool_guardSurroundings()
{
    if (vuq_host_guardStandardDescriptors() != 0)
        std::exit(VUQ_MSG_OPEN);
    vuq_host_ignoreWriteSignals();
    vuq_out_holdStandardOutput();
}

// The exit status of a run that ends with `status`: when it is 0 but some of the standard output
// could not be written (its reader went away, a full disk), an error line on standard error and
// -1, so that a caller never takes an incomplete report for a complete one. Flushes both streams.
inline int vuq_tool_finalStatus(int status)
{
    bool lost = vuq_out_flush() != 0 || std::ferror(stdout) != 0;
    if (lost) {
        std::fprintf(stderr, "Error: writing standard output failed; what this run printed is incomplete\n");
        if (status == VUQ_MSG_OK)
            status = VUQ_MSG_NOTOK;
    }
    std::fflush(stderr);
    return status;
}

#endif
