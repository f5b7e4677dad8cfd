// pipeline.h -- vuqarchive: files read ahead and blocks packed on every CPU, taken in file order
//
// Only pure work leaves the main thread: reading a file's blocks ahead (with its MD5, which is
// sequential within the file) and the CRC-32 and zlib packing of each block. Everything that
// decides what goes where -- the block table, the writes to the data files, the file entries and
// every output line -- stays on the main thread, which takes the blocks strictly in file order.
// The archive is therefore byte for byte the one a single thread writes.
//
// Reader threads open the files the run will pack, each its share in list order, and read their
// blocks for as long as every read is full; the first read that is not (a short or an empty read, an
// error) stops it for that file, and the main thread goes on from there exactly as a plain
// read loop would, with its waits and messages. A fixed number of block buffers is in flight.

#ifndef VUQ_TOOLS_ARCHIVE_PIPELINE_H
#define VUQ_TOOLS_ARCHIVE_PIPELINE_H

#include <cstdint>

#include "engine/md5.h"
#include "platform/os2/host.h"
#include "platform/osdep.h"
#include "tools/archive/archive.h"

// One read of a file: its bytes, and once packed, their CRC-32 and packed form.
struct arc_slot {
    unsigned char *ori;      // currBlockSize + 4096 bytes
    unsigned char *zip;      // currBlockSize + 4096 bytes
    uint32_t want;           // bytes asked for
    long got;                // what the read returned: want, fewer, 0, or -errno
    uint32_t crc;            // CRC-32 (start 0) of the got bytes
    int zrc;                 // zlib's result of packing them
    unsigned long packedLen; // packed length
    bool packed;             // CRC and packing done (always true for got <= 0)
    bool wholeFile;          // the whole file, read by the reader: md5 is its MD5 context
    vuq_md5_context md5;     // (packing a whole file's one block makes its MD5 too)
    bool own;                // one of the main thread's buffers (else a reader's)
    uint8_t reader;          // which reader's, when not own
    arc_slot *next;          // in a file's queue of reads, or in a free list
    arc_slot *nextWork;      // in the workers' queue
};

// Sets up the workers for the run (as many as the CPUs the process may use) and, when the run
// packs every file it meets (no comparison with a previous chapter, no -w, debug level 0),
// the reader over the entries of the file list marked for adding. With one CPU nothing is
// started and everything runs on the main thread.
void arc_pipeline_start(vuq_arc_run *run);
// How many threads that hold `perThread` descriptors each the descriptor limit leaves room for,
// beside those the run keeps for itself (archive and data files, the scan's handles, the main
// thread's opens): where it leaves too few, a run works as on one CPU rather than fail for want
// of a descriptor. 0 or more.
int arc_threadsForDescriptors(int perThread);
// Stops the reader and the workers (at the end of the file list).
void arc_pipeline_stop();
// The main thread has reached the list entry of this position (0, 1, ... in list order).
void arc_pipeline_reach(uint32_t listPosition);

// The blocks of one file, in order, for the main thread.
struct arc_fileReader {
    int fd = -1;
    uint64_t size = 0;     // the size the reads go to
    uint64_t ahead = 0;    // bytes the reads handed out or queued have reached
    vuq_md5_context md5{};
    void *feed = nullptr;  // the reader's feed of this file, while there is one
    vuq_osdep_eas_ahead *eas = nullptr; // the extended attributes, when the reader read them
    arc_slot *queue = nullptr;     // own read-ahead, oldest first
    arc_slot *queueTail = nullptr;
    int queued = 0;
    bool stopped = false;  // the last read queued was not full: read no further ahead
    vuq_host_status opened{}; // the file's status when it was opened for the reads
    bool changed = false;  // it is no longer the state the reads began from (or the scan saw)
};

// Opens the file of `entry` (the chapter's new entry, lenOri from the run) for reading up to its
// lenOri bytes, taking over what the reader has read of it when the reader opened that very
// file (the list entry whose name is `name`) with that very size. 0, or -3 with *reason the
// text why it cannot be opened.
int arc_reader_open(arc_fileReader *r, const vuq_file_entry *entry, const char *name,
                    const char **reason);
// The next read, of `want` bytes at the position the caller has reached, CRC-32 and packing
// done. Never null.
arc_slot *arc_reader_next(arc_fileReader *r, uint32_t want);
// Gives a slot back after its block was stored.
void arc_reader_release(arc_fileReader *r, arc_slot *slot);
// After the last read of the file: true when what was read is one state of the file, false
// when it changed while it was read (its size, modification or change time, to the
// nanosecond, differ from those it was opened with) or had changed since the scan. With
// `withEAs` its extended attributes are read too, through the same descriptor and before that
// last look, into r->eas (a reader that read the whole file has read them already).
bool arc_reader_finish(arc_fileReader *r, bool withEAs);
// Drops every read still ahead and closes the file. The extended attributes read through its
// descriptor (by arc_reader_finish, or by a reader that read the whole file) are left in
// r->eas with `keepEAs` (the caller's then, for vuq_osdep_getExtraDataOf), else dropped.
void arc_reader_close(arc_fileReader *r, bool keepEAs);

#endif
