// startup.h -- the start-up lines and set-up that vuqarchive and vuqextract run first (header-only)

#ifndef VUQ_TOOLS_COMMON_STARTUP_H
#define VUQ_TOOLS_COMMON_STARTUP_H

#include <cstdio>
#include <ctime>

#include "engine/alloc.h"
#include "engine/codepage.h"
#include "engine/types.h"
#include "platform/osdep.h"

// Prints "<program> <version>: startup at <local time>", the parts used and the build line, then
// sets up the allocation hooks, the code page tables and the OS layer and prints the OS and its
// code page followed by an empty line. Flushes standard output after the build line and at the
// end. Returns the start time.
inline time_t vuq_tool_startup(const char *program)
{
    time_t start = time(nullptr);
    printf("%s %s: startup at %s", program, VUQ_VERSION_TEXT, ctime(&start));
    printf("Using %s and a few source parts of %s and %s\n", "zlib-1.2.1", "zip-2.3", "unzip-5.50");
    vuq_osdep_version_local();
    fflush(stdout);
    vuq_alloc_init(50000);
    vuq_utf8_inittables(vuq_osdep_getCodepage());
    vuq_osdep_init();
    printf("Current OS:          '%s'\n", vuq_osdep_getOS());
    printf("Current OS codepage: '%s'\n", vuq_osdep_getCodepage());
    printf("\n");
    fflush(stdout);
    return start;
}

#endif
