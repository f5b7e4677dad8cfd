// eaahead.h -- vuqarchive: the extended attributes of files that a -cf run takes over unread,
// and of directories, read ahead on threads of their own
//
// A -cf run over a tree that did not change reads no file's data, but still opens every file
// and directory to read its extended attributes: on a tree of small files that is most of the
// run. Threads
// open and read them ahead, in list order, a bounded window in front of the main thread. The
// main thread takes each result when it reaches the file and reports and stores it exactly as
// if it had read the attributes itself; a file it packs or compares instead is read as before
// (its attributes through the descriptor its data came through) and the result read ahead is
// dropped. What is stored is the same either way: the archive does not depend on the threads.

#ifndef VUQ_TOOLS_ARCHIVE_EAAHEAD_H
#define VUQ_TOOLS_ARCHIVE_EAAHEAD_H

#include <cstdint>

#include "platform/osdep.h"
#include "tools/archive/archive.h"

// Starts the threads when they can pay: a -cf run against a previous chapter that stores extra
// data, with more than one CPU, no -w and debug level 0. Else nothing is started.
void arc_eaahead_start(vuq_arc_run *run);
// The main thread has reached the list entry of this position; drops what was read ahead for
// the positions before it.
void arc_eaahead_reach(uint32_t listPosition);
// The entry at the position reached is a directory, or a file taken over unread: what was read
// ahead for it (for vuq_osdep_getExtraDataOf of the chapter's entry made from it, which frees
// it), or none when nothing was.
vuq_osdep_eas_ahead *arc_eaahead_take();
// Stops the threads (at the end of the file list).
void arc_eaahead_stop();

#endif
