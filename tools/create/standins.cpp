// standins.cpp -- the create tool's own versions of the two services the record layer calls
// outside the utility base: it never reads block data and never prints timing statistics.

#include <cstdio>

#include "engine/records.h"
#include "platform/osdep.h"

// No data file table here: there is never a stream to read block data from.
FILE *vuq_df_getReadHandle(int)
{
    return nullptr;
}

// No timer here: the CRC-32 statistics stay zero and are never printed by this tool.
uint64_t vuq_osdep_getPreciseTime()
{
    return 0;
}
