// scanahead.h -- the listings of the directories a recursive scan is about to enter, read ahead
// on threads
//
// The walk (scan.cpp) asks for every listing it reads through vuq_os2_scanAheadTake, in walk
// order, on the main thread; the threads only read earlier what the walk would read itself. What
// the walk makes of a reading (entries, matches, messages) does not depend on who read it.
// Every call takes the read-ahead of the running scan, or none (null): with none, a listing is
// read by the caller and nothing is queued.

#ifndef VUQ_PLATFORM_OS2_SCANAHEAD_H
#define VUQ_PLATFORM_OS2_SCANAHEAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/types.h"
#include "platform/os2/host.h"

// What a listing reads from the system: the status of the directory named (followed: the user
// may name a directory through a link; the scan never descends into one, each entry's status is
// read without following) and its names with their statuses.
struct vuq_os2_listingRead {
    int statRc = 0;
    bool isDirectory = false;
    int readRc = 0;
    vuq_host_namelist names{};
};

// The read-ahead of one scan, and one listing queued in it (both opaque to the walk).
struct vuq_os2_scanAhead;
struct vuq_os2_listingJob;

// The read-ahead for one scan with these VUQ_SCAN_* flags, whose list has the name hash `hash`;
// none (null) where it cannot matter (no recursion, one CPU, no memory) or would change what the
// scan prints (the traces of the directory reader above debug level 4). No thread is started
// yet: they start at the first submission.
vuq_os2_scanAhead *vuq_os2_scanAheadStart(int scanFlags, vuq_file_entry **hash);

// Queues the listings of the subdirectories named in a reading the main thread made itself, the
// listing of `dir` (dirLen bytes; '/' is put between it and a name when withSeparator) at
// `place` in the walk. *jobs gets one job per name of the reading, null where there is none; the
// walk hands each on to the take of that subdirectory and the vector to the drop when it is done
// with the listing. Nothing is queued (and *jobs stays empty) when the threads are stopping or
// memory runs out: the walk then reads those listings itself.
void vuq_os2_scanAheadSubmit(vuq_os2_scanAhead *ahead, const vuq_os2_listingRead &r, const char *dir,
                             size_t dirLen, bool withSeparator, const std::string &place,
                             std::vector<vuq_os2_listingJob *> *jobs);

// The reading of the listing named `name` (see vuq_os2_listingName) into *r, which must be
// empty. When `job` (of that name, or null) was read by a thread, *r is its reading and *below
// the jobs its thread queued for its subdirectories (as a submission gives them); else *r is read
// here and *below stays empty. A reading a thread made that failed for want of descriptors or
// memory is made again here; one made here that failed so while threads run is made again once
// every thread has stopped, as a scan alone would make it.
void vuq_os2_scanAheadTake(vuq_os2_scanAhead *ahead, vuq_os2_listingJob *job, const std::string &name,
                           vuq_os2_listingRead *r, std::vector<vuq_os2_listingJob *> *below);

// The walk is done with a listing: the jobs in *jobs (of its submission or its take) it has not
// taken are not wanted, nor is anything queued below them; *jobs is left empty. The names of
// *names (its reading; null for none) are freed, by the threads that allocated them while they
// run (freed on the main thread, each would go back to another thread's heap under its lock).
void vuq_os2_scanAheadDrop(vuq_os2_scanAhead *ahead, std::vector<vuq_os2_listingJob *> *jobs,
                           vuq_host_namelist *names);

// Ends the read-ahead of a scan whose every listing has been dropped: stops its threads (a
// listing being read is finished first) and frees what it holds. Nothing for none.
void vuq_os2_scanAheadStop(vuq_os2_scanAhead *ahead);

// The name a listing of `dir` reads: a trailing '/' dropped, "/" kept.
std::string vuq_os2_listingName(const char *dir);

// The place in the walk of the name at position `at` of the listing at `place`: jobs are read in
// the order of their places, the one the walk will ask for first before any other.
std::string vuq_os2_scanAheadPlaceBelow(const std::string &place, uint32_t at);

#endif
