// pipeline.cpp -- vuqarchive: files read ahead and blocks packed on every CPU, taken in file order
//
// The readers and the packing workers are the threads of one unit of work ahead (engine/ahead.h):
// the readers take the files to read as its ordered jobs, the workers the blocks to pack from a
// queue kept here. The unit's lock guards every queue and flag below; the bytes of a slot belong
// to whoever holds the slot (the reader or the main thread while filling it, one worker while
// packing it, the main thread after it was packed), and each hand-over goes through the lock.

#include "tools/archive/pipeline.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <zlib.h>

#include "engine/ahead.h"
#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/filelist.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/osdep.h"

namespace {

// Blocks in flight per worker: enough for the readers to get well ahead of the main thread, so
// that the workers stay busy through a large file (its MD5 is sequential, one reader reads it)
// and the file after it is read while the main thread still stores the last one; few enough to
// keep memory small (on 15 CPUs about 20 MB of buffers).
constexpr int READER_SLOTS_PER_WORKER = 12;
constexpr int OWN_SLOTS_PER_WORKER = 2;
// Files the readers may be ahead of the main thread.
constexpr size_t FEED_WINDOW = 128;
// Readers, one per CPUS_PER_READER CPUs: one keeps the workers busy with large files; small
// files cost an open, a read and a close each, which one thread cannot do as fast as the main
// thread takes them. Each reader claims READ_GROUP consecutive files at a time, so neighbours in
// a directory are read by one thread, through its own directory handle.
constexpr int MAX_READERS = 4;
constexpr int CPUS_PER_READER = 4;
constexpr size_t READ_GROUP = 8;
// Descriptors a reader may hold at once (its directory handles, the file it reads, one it
// stopped on).
constexpr int DESCRIPTORS_PER_READER = 4;
constexpr size_t WINDOW_SLACK = 16;
// From this many CPUs on, the workers leave a CPU to the main thread and one to each reader: one
// thread per CPU. The main thread takes every step in file order: a worker that takes its CPU,
// or a reader's, holds up the whole run, while the workers wait for work much of the time anyway.
constexpr int CPUS_FOR_BUDGET = 8;
// Blocks up to this size the reader packs itself: packing them costs less than the hand-over
// to a worker and back. Larger ones would hold up the reader, which alone opens and reads.
constexpr uint32_t SMALL_BLOCK = 512;

struct job {
    uint32_t listPosition;
    const vuq_file_entry *entry; // the list entry: its name, kind and what the scan saw
};

// What the reader has of one file.
struct feed {
    int reader = -1;       // the unit's number of the reader that took it, once one has
    bool cancel = false;   // the main thread no longer wants it
    bool opened = false;   // open tried: fd or openError set
    bool finished = false; // the reader is done with it
    int fd = -1;           // open descriptor (closed by the reader when read to its size)
    int openError = 0;
    uint64_t size = 0;     // as fstat found it when it was opened
    vuq_host_status status{}; // all that fstat found then
    bool changed = false;  // read whole and closed: it changed while it was read
    uint64_t position = 0; // bytes read
    vuq_md5_context md5{};
    vuq_osdep_eas_ahead *eas = nullptr; // read through fd once the data was read whole
    arc_slot *head = nullptr;
    arc_slot *tail = nullptr;
};

struct pipeline {
    vuq_ahead *unit = nullptr; // its lock, waits and stop; the readers' jobs

    int workers = 0; // 0: everything on the main thread
    arc_slot *work = nullptr; // slots to pack, oldest first
    arc_slot *workTail = nullptr;

    // the readers
    bool readAhead = false;
    bool readEAs = false; // the readers read a whole file's extended attributes too
    std::vector<job> jobs;
    std::vector<feed> ring; // feed of job j at ring[j % FEED_WINDOW]
    size_t released = 0;    // jobs before this one the main thread is done with
    struct reader {
        int thread = 0;                // its number in the unit
        arc_slot *free = nullptr;      // its own buffers: a reader never waits for another's
        bool wantsSlot = false;        // waiting for a free buffer (or a cancel)
        vuq_osdep_opener *opener = nullptr; // its own handle of the word's directory
    } readers[MAX_READERS];
    int readerCount = 0;

    // the main thread's own read-ahead buffers
    arc_slot *ownFree = nullptr;
    int ownLimit = 1;
    vuq_packer mainPacker{};
    uint32_t reached = 0;
};

// The files read ahead and the blocks in flight of the run, with the threads that read and pack
// them: made by arc_pipeline_start (or by the first arc_reader_open of a packing outside a run),
// it lives to the end of the program, since an exit may come from any step.
pipeline *s_blocksAhead = nullptr;

// Each hand-over wakes only the thread that waits for it: with several readers and every
// worker on one lock, waking everyone at every file cost more than the reading.
void wakeMain(const void *on)
{
    vuq_ahead_wakeMain(s_blocksAhead->unit, on);
}

template <class Ready> void mainWait(std::unique_lock<std::mutex> &hold, const void *on, Ready ready)
{
    vuq_ahead_waitMain(s_blocksAhead->unit, hold, on, ready);
}

std::unique_lock<std::mutex> holdLock()
{
    return vuq_ahead_hold(s_blocksAhead->unit);
}

// A feed was cancelled: its reader, if one took it and waits for a buffer, goes on.
void wakeReaderForCancel(const feed &f)
{
    if (f.reader >= 0 && s_blocksAhead->readers[f.reader].wantsSlot)
        vuq_ahead_wakeThread(s_blocksAhead->unit, s_blocksAhead->readers[f.reader].thread);
}

// Up to `count` block buffers, as many as there is memory for (*made of them); the run needs
// one, every one more only lets more blocks be in flight.
arc_slot *newSlots(int count, bool own, int reader, int *made)
{
    const size_t room = size_t(currBlockSize) + VUQ_BLOCK_BUFFER_EXTRA;
    arc_slot *list = nullptr;
    *made = 0;
    for (int i = 0; i < count; i++) {
        auto *s = static_cast<arc_slot *>(vuq_calloc(1, sizeof(arc_slot), "vuq_archive: block in flight"));
        // Not cleared: only the bytes a read or the packing put there are ever looked at, and
        // clearing some 20 MB of buffers held up the start of the run on the main thread.
        auto *ori = static_cast<unsigned char *>(vuq_malloc(room, "vuq_compressStream: block for ori"));
        auto *zip = static_cast<unsigned char *>(vuq_malloc(room, "vuq_compressStream: block for zip"));
        if (s == nullptr || ori == nullptr || zip == nullptr) {
            vuq_free(s);
            vuq_free(ori);
            vuq_free(zip);
            break;
        }
        (*made)++;
        s->ori = ori;
        s->zip = zip;
        s->own = own;
        s->reader = uint8_t(reader);
        s->next = list;
        list = s;
    }
    return list;
}

void pushSlot(arc_slot *&head, arc_slot *&tail, arc_slot *s)
{
    s->next = nullptr;
    if (tail == nullptr)
        head = s;
    else
        tail->next = s;
    tail = s;
}

arc_slot *popSlot(arc_slot *&head, arc_slot *&tail)
{
    arc_slot *s = head;
    head = s->next;
    if (head == nullptr)
        tail = nullptr;
    s->next = nullptr;
    return s;
}

// CRC-32 and packing of the got bytes; what a worker does with a slot.
void packSlot(vuq_packer *packer, arc_slot *s)
{
    const uint32_t len = uint32_t(s->got);
    s->crc = uint32_t(crc32(0L, s->ori, len));
    s->zrc = vuq_packer_pack(packer, s->zip, currBlockSize + VUQ_BLOCK_BUFFER_EXTRA, s->ori, len,
                             int(currCompression), &s->packedLen);
    // Most files are one block: their MD5 is made here, on any CPU, not by the one reader.
    if (s->wholeFile) {
        MD5_Initialize(&s->md5);
        MD5_Update(&s->md5, s->ori, len);
    }
}

void packingWorkerLoop(vuq_ahead *unit, int, void *)
{
    vuq_packer packer;
    vuq_packer_init(&packer);
    std::unique_lock<std::mutex> hold = vuq_ahead_hold(unit);
    while (vuq_ahead_waitWork(unit, hold, [] { return s_blocksAhead->work != nullptr; })) {
        arc_slot *s = s_blocksAhead->work;
        s_blocksAhead->work = s->nextWork;
        if (s_blocksAhead->work == nullptr)
            s_blocksAhead->workTail = nullptr;
        hold.unlock();
        packSlot(&packer, s);
        hold.lock();
        s->packed = true;
        wakeMain(s);
    }
    hold.unlock();
    vuq_packer_end(&packer);
}

// Hands a read slot on: to the workers, or, without workers, leaves it for the main thread to
// pack with the engine's own functions. A read that got nothing has nothing to pack.
// Called with the lock held when there are workers.
void submitLocked(arc_slot *s)
{
    s->packed = false;
    if (s->got <= 0 || s_blocksAhead->workers == 0) {
        s->packed = s->got <= 0;
        return;
    }
    s->nextWork = nullptr;
    if (s_blocksAhead->workTail == nullptr)
        s_blocksAhead->work = s;
    else
        s_blocksAhead->workTail->nextWork = s;
    s_blocksAhead->workTail = s;
    vuq_ahead_wakeWork(s_blocksAhead->unit);
}

// The readers' jobs: the files in list order, claimed a group at a time. The main thread takes
// them in list order and each reader goes through its own in increasing order, so its oldest
// job is always the next one of its own that is taken: it never waits for a buffer held by a
// job that cannot be taken before it.
void readerLoop(vuq_ahead *unit, int thread, void *context)
{
    const int r = int(reinterpret_cast<intptr_t>(context));
    auto &me = s_blocksAhead->readers[r];
    vuq_osdep_opener *opener = me.opener;
    vuq_packer readerPacker;
    vuq_packer_init(&readerPacker);
    // Its directory handles and its packer go with the thread, whichever way its loop ends.
    struct Release {
        vuq_packer *packer;
        vuq_osdep_opener *opener;
        ~Release()
        {
            vuq_packer_end(packer);
            vuq_osdep_freeOpener(opener);
        }
    } release{&readerPacker, opener};
    std::unique_lock<std::mutex> hold = vuq_ahead_hold(unit);
    size_t j;
    while (vuq_ahead_claim(unit, hold, thread, &j)) {
        feed &f = s_blocksAhead->ring[j % FEED_WINDOW];
        const vuq_file_entry *entry = s_blocksAhead->jobs[j].entry;
        f.reader = r;
        if (f.cancel) {
            f.finished = true;
            wakeMain(&f);
            continue;
        }
        hold.unlock();
        vuq_host_status status;
        int fd = -1;
        const char *reason = "";
        int rc = vuq_osdep_openScannedAt(opener, entry, 1, &fd, &reason, &status);
        const uint64_t size = status.size;
        if (rc != 0 || fd < 0) {
            hold.lock();
            f.opened = true;
            f.openError = rc != 0 ? rc : -1;
            f.finished = true;
            wakeMain(&f);
            continue;
        }
        // The main thread reads the MD5 only once the feed is finished.
        MD5_Initialize(&f.md5);
        hold.lock();
        f.fd = fd;
        f.size = size;
        f.status = status;
        uint64_t position = 0;
        bool full = true;
        // One hand-over per read: the first also tells that the file is open, the last that
        // the reader is done with it. A file read whole is closed here; one the reader stopped
        // on stays open for the main thread, which goes on reading it.
        while (full && position < size) {
            if (me.free == nullptr && !f.cancel) {
                me.wantsSlot = true;
                vuq_ahead_waitThread(unit, hold, thread, [&f, &me] { return f.cancel || me.free != nullptr; });
                me.wantsSlot = false;
            }
            if (unit->stopping.load())
                return;
            if (f.cancel)
                break;
            arc_slot *s = me.free;
            me.free = s->next;
            hold.unlock();
            uint64_t left = size - position;
            s->want = left < currBlockSize ? uint32_t(left) : currBlockSize;
            s->got = vuq_host_read(fd, s->ori, s->want);
            s->wholeFile = position == 0 && s->got > 0 && uint64_t(s->got) == size;
            if (s->got > 0) {
                if (!s->wholeFile)
                    MD5_Update(&f.md5, s->ori, uint32_t(s->got));
                position += uint64_t(s->got);
            }
            full = s->got == long(s->want);
            // A small block costs less to pack here than to hand to a worker and back.
            bool small = s->got > 0 && s->got <= long(SMALL_BLOCK);
            if (small)
                packSlot(&readerPacker, s);
            // Read whole: its extended attributes are read next through the same descriptor,
            // here rather than on the main thread, which then has nothing left to close.
            // Without extra data, nothing more is read through it.
            // Then one look at its status tells whether data and attributes are one state of it.
            vuq_osdep_eas_ahead *eas = nullptr;
            const bool closed = full && position == size;
            bool changed = false;
            if (closed) {
                if (s_blocksAhead->readEAs)
                    eas = vuq_osdep_readEAsAheadOf(fd);
                changed = !vuq_osdep_unchangedSince(fd, &status);
                vuq_host_close(fd);
            }
            hold.lock();
            if (closed) {
                f.eas = eas;
                f.fd = -1;
                f.changed = changed;
            }
            f.opened = true;
            pushSlot(f.head, f.tail, s);
            if (small)
                s->packed = true;
            else
                submitLocked(s);
            if (!full || position == size) {
                f.position = position;
                f.finished = true;
            }
            wakeMain(&f);
        }
        if (!f.finished) {
            f.opened = true;
            f.position = position;
            f.finished = true;
            wakeMain(&f);
        }
    }
}

// Waits until slot s is packed. A worker that found no memory for zlib's state leaves the block
// to the main thread, whose packer is made already: as on one CPU, it is packed then.
void waitPacked(std::unique_lock<std::mutex> &hold, arc_slot *s)
{
    mainWait(hold, s, [s] { return s->packed; });
    if (s->zrc == Z_MEM_ERROR && s->got > 0) {
        hold.unlock();
        packSlot(&s_blocksAhead->mainPacker, s);
        hold.lock();
    }
}

// Gives a slot back to its pool. Called with the lock held.
void freeSlotLocked(arc_slot *s)
{
    if (s->own) {
        s->next = s_blocksAhead->ownFree;
        s_blocksAhead->ownFree = s;
    } else {
        auto &owner = s_blocksAhead->readers[s->reader];
        s->next = owner.free;
        owner.free = s;
        if (owner.wantsSlot)
            vuq_ahead_wakeThread(s_blocksAhead->unit, owner.thread);
    }
}

// The main thread is done with the front job: the reader is stopped on it, what it read is
// dropped (or was taken over: `keepFd` then leaves the descriptor to the caller).
// Stops the reader on the front job and waits until it has let go of its feed.
feed &stopFrontLocked(std::unique_lock<std::mutex> &hold)
{
    feed &f = s_blocksAhead->ring[s_blocksAhead->released % FEED_WINDOW];
    f.cancel = true;
    wakeReaderForCancel(f);
    mainWait(hold, &f, [&f] { return f.finished; });
    return f;
}

void releaseFrontLocked(std::unique_lock<std::mutex> &hold, bool keepFd)
{
    feed &f = stopFrontLocked(hold);
    while (f.head != nullptr) {
        arc_slot *s = popSlot(f.head, f.tail);
        waitPacked(hold, s);
        freeSlotLocked(s);
    }
    if (!keepFd && f.fd >= 0) {
        int fd = f.fd;
        hold.unlock();
        vuq_host_close(fd);
        hold.lock();
    }
    if (!keepFd)
        vuq_osdep_freeEAsAhead(f.eas);
    f = feed{};
    s_blocksAhead->released++;
    vuq_ahead_releaseLocked(s_blocksAhead->unit, s_blocksAhead->released);
}

// The main thread's own buffers, as many of `count` as there is memory for (ownLimit then
// counts them); without one the run cannot go on.
arc_slot *ownSlots(int count)
{
    int made = 0;
    arc_slot *list = newSlots(count, true, 0, &made);
    if (made == 0) {
        fprintf(stderr, "vuq_compressStream: couldn't allocate input buffer\n");
        fflush(stderr);
        arc_exit(VUQ_MSG_NOMEM);
    }
    s_blocksAhead->ownLimit = made;
    return list;
}

// The unit of the pipeline, with the readers' jobs (none when nothing is read ahead).
void makeUnit(size_t jobs)
{
    s_blocksAhead->unit = vuq_ahead_new(VUQ_AHEAD_BLOCKS, jobs, FEED_WINDOW, READ_GROUP, WINDOW_SLACK);
    if (s_blocksAhead->unit == nullptr) {
        fprintf(stderr, "vuq_compressStream: couldn't allocate input buffer\n");
        fflush(stderr);
        arc_exit(VUQ_MSG_NOMEM);
    }
}

} // namespace

void arc_pipeline_start(vuq_arc_run *run)
{
    s_blocksAhead = new pipeline; // lives to the end of the program: an exit may come from any step
    vuq_packer_init(&s_blocksAhead->mainPacker);
    int cpus = vuq_host_usableCpus();
    // The debug levels count and print the work of every block on the main thread.
    if (vuq_serialAtThisDebugLevel())
        cpus = 1;
    s_blocksAhead->workers = cpus > 1 ? cpus : 0;
    // Reading ahead only pays when the run packs what it meets; a run that may take files over
    // from the previous chapter, or that waits after each file, reads each file when it is
    // reached.
    s_blocksAhead->readAhead = s_blocksAhead->workers > 0 && opt_waitMillis <= 0 &&
                   (opt_compareMethod == VUQ_COMPARE_EXACT || run->pPrevChapter == nullptr);
    s_blocksAhead->readEAs = opt_extraData != 0;
    if (s_blocksAhead->readAhead) {
        vuq_file_list *list = &run->fileList;
        uint32_t position = 0;
        for (vuq_file_entry *e = vuq_list_getFirstFile(list); e != nullptr;
             e = vuq_list_getNextFile(list), position++) {
            if (e->action == VUQ_ACTION_ADD && (e->attributes & 0x50) == 0 && e->filenameExt != nullptr)
                s_blocksAhead->jobs.push_back({position, e});
        }
        s_blocksAhead->readAhead = !s_blocksAhead->jobs.empty();
    }
    if (s_blocksAhead->readAhead) {
        // Each reader holds descriptors of its own; without room for one, the main thread reads.
        s_blocksAhead->readerCount = std::min(std::clamp(cpus / CPUS_PER_READER, 1, MAX_READERS),
                                  arc_threadsForDescriptors(DESCRIPTORS_PER_READER));
        s_blocksAhead->readAhead = s_blocksAhead->readerCount > 0;
        if (s_blocksAhead->readAhead && cpus >= CPUS_FOR_BUDGET)
            s_blocksAhead->workers = cpus - s_blocksAhead->readerCount - 1;
    }
    makeUnit(s_blocksAhead->readAhead ? s_blocksAhead->jobs.size() : 0);
    // Workers that cannot be started only mean less packing ahead; with none, the main thread
    // reads and packs everything itself.
    if (s_blocksAhead->workers > 0)
        s_blocksAhead->workers =
            vuq_ahead_start(s_blocksAhead->unit, s_blocksAhead->workers, packingWorkerLoop, nullptr);
    if (s_blocksAhead->workers == 0)
        s_blocksAhead->readAhead = false;
    s_blocksAhead->ownLimit = s_blocksAhead->workers > 0 ? OWN_SLOTS_PER_WORKER * s_blocksAhead->workers : 1;
    s_blocksAhead->ownFree = ownSlots(s_blocksAhead->ownLimit);
    if (!s_blocksAhead->readAhead)
        return;
    s_blocksAhead->ring.resize(FEED_WINDOW);
    const int slots = std::max(2, READER_SLOTS_PER_WORKER * s_blocksAhead->workers / s_blocksAhead->readerCount);
    int readers = 0;
    for (int r = 0; r < s_blocksAhead->readerCount; r++) {
        auto &rd = s_blocksAhead->readers[r];
        rd.opener = vuq_osdep_newOpener();
        int made = 0;
        rd.free = newSlots(slots, false, r, &made);
        if (made == 0)
            break; // no memory for a reader's buffers: fewer readers, or the main thread reads
        rd.thread = s_blocksAhead->unit->started;
        if (vuq_ahead_start(s_blocksAhead->unit, 1, readerLoop, reinterpret_cast<void *>(intptr_t(r))) == 0)
            break;
        readers++;
    }
    // The jobs go to the readers that run, whichever they are; with none, the main thread reads.
    s_blocksAhead->readerCount = readers;
    s_blocksAhead->readAhead = readers > 0;
}

int arc_threadsForDescriptors(int perThread)
{
    constexpr int forTheRun = 16;
    const int room = vuq_host_descriptorRoom();
    return room > forTheRun ? (room - forTheRun) / perThread : 0;
}

void arc_pipeline_stop()
{
    if (s_blocksAhead == nullptr)
        return;
    {
        std::unique_lock<std::mutex> hold = holdLock();
        while (s_blocksAhead->readAhead && s_blocksAhead->released < s_blocksAhead->jobs.size())
            releaseFrontLocked(hold, false);
    }
    vuq_ahead_stop(s_blocksAhead->unit);
}

void arc_pipeline_reach(uint32_t listPosition)
{
    s_blocksAhead->reached = listPosition;
    if (!s_blocksAhead->readAhead)
        return;
    std::unique_lock<std::mutex> hold = holdLock();
    while (s_blocksAhead->released < s_blocksAhead->jobs.size() &&
           s_blocksAhead->jobs[s_blocksAhead->released].listPosition < listPosition)
        releaseFrontLocked(hold, false);
}

int arc_reader_open(arc_fileReader *r, const vuq_file_entry *entry, const char *name,
                    const char **reason)
{
    if (s_blocksAhead == nullptr) {
        // Packing outside a run (no arc_pipeline_start): everything on this thread.
        s_blocksAhead = new pipeline;
        makeUnit(0);
        s_blocksAhead->ownFree = ownSlots(1);
    }
    *r = arc_fileReader{};
    r->size = entry->lenOri;
    if (s_blocksAhead->readAhead) {
        std::unique_lock<std::mutex> hold = holdLock();
        if (s_blocksAhead->released < s_blocksAhead->jobs.size() &&
            s_blocksAhead->jobs[s_blocksAhead->released].listPosition == s_blocksAhead->reached &&
            s_blocksAhead->jobs[s_blocksAhead->released].entry->filenameExt == name) {
            feed &f = s_blocksAhead->ring[s_blocksAhead->released % FEED_WINDOW];
            mainWait(hold, &f, [&f] { return f.opened || f.finished; });
            // Read ahead under the size this run found: take it. A file that changed its size
            // since, or could not be opened then, is opened again now.
            if (f.openError == 0 && f.opened && f.size == r->size) {
                r->feed = &f;
                r->opened = f.status;
                return 0;
            }
            releaseFrontLocked(hold, false);
        }
    }
    int fd = -1;
    int rc = vuq_osdep_openScannedAt(nullptr, entry, 1, &fd, reason, &r->opened);
    if (rc != 0)
        return rc;
    r->fd = fd;
    // Read to the size the scan found, a file of another size would be stored as a state it
    // never had (the head of a longer one, or cut short).
    r->changed = r->opened.size != r->size;
    MD5_Initialize(&r->md5);
    return 0;
}

// Stops the reader on the file's feed and takes what it leaves: the descriptor (still open
// when the reader stopped before the size), the position reached and the MD5 so far. Queued
// reads that were not handed out are dropped.
static void takeOverFeed(arc_fileReader *r, std::unique_lock<std::mutex> &hold)
{
    feed &f = stopFrontLocked(hold); // the front job's feed is the one taken over
    r->fd = f.fd;
    r->eas = f.eas;
    r->ahead = f.position;
    r->md5 = f.md5;
    r->changed = r->changed || f.changed;
    r->feed = nullptr;
    releaseFrontLocked(hold, true);
}

arc_slot *arc_reader_next(arc_fileReader *r, uint32_t want)
{
    if (r->feed != nullptr) {
        std::unique_lock<std::mutex> hold = holdLock();
        feed &f = *static_cast<feed *>(r->feed);
        mainWait(hold, &f, [&f] { return f.head != nullptr || f.finished; });
        if (f.head != nullptr) {
            arc_slot *s = popSlot(f.head, f.tail);
            waitPacked(hold, s);
            // The reader is done with a file it read whole in one block; its MD5 came with the
            // packing.
            if (s->wholeFile)
                f.md5 = s->md5;
            if (s->want != want) {
                fprintf(stderr, "Internal error: read ahead %u bytes where %u were wanted\n",
                        unsigned(s->want), unsigned(want));
                fflush(stderr);
                abort();
            }
            return s;
        }
        takeOverFeed(r, hold);
    }
    if (r->queue == nullptr) {
        // Everything read so far was handed out: read ahead from here, up to the first read
        // that is not full (the caller decides what follows it).
        r->stopped = false;
        while (r->queued < s_blocksAhead->ownLimit && s_blocksAhead->ownFree != nullptr && !r->stopped &&
               r->ahead < r->size) {
            arc_slot *s = s_blocksAhead->ownFree;
            s_blocksAhead->ownFree = s->next;
            uint64_t left = r->size - r->ahead;
            s->want = r->queue == nullptr ? want : (left < currBlockSize ? uint32_t(left) : currBlockSize);
            s->got = vuq_host_read(r->fd, s->ori, s->want);
            s->wholeFile = false;
            if (s->got > 0) {
                MD5_Update(&r->md5, s->ori, uint32_t(s->got));
                r->ahead += uint64_t(s->got);
            }
            r->stopped = s->got != long(s->want);
            pushSlot(r->queue, r->queueTail, s);
            r->queued++;
            if (s_blocksAhead->workers > 0) {
                std::unique_lock<std::mutex> hold = holdLock();
                submitLocked(s);
            } else {
                submitLocked(s);
            }
        }
    }
    arc_slot *s = popSlot(r->queue, r->queueTail);
    r->queued--;
    if (s_blocksAhead->workers > 0) {
        std::unique_lock<std::mutex> hold = holdLock();
        waitPacked(hold, s);
    }
    return s;
}

void arc_reader_release(arc_fileReader * /*r*/, arc_slot *slot)
{
    if (slot->own && s_blocksAhead->workers == 0) {
        freeSlotLocked(slot);
        return;
    }
    std::unique_lock<std::mutex> hold = holdLock();
    freeSlotLocked(slot);
}

bool arc_reader_finish(arc_fileReader *r, bool withEAs)
{
    if (r->feed != nullptr) {
        std::unique_lock<std::mutex> hold = holdLock();
        takeOverFeed(r, hold);
    }
    // A reader that closed the file has looked at it already (r->changed holds what it found).
    if (r->fd < 0)
        return !r->changed;
    if (withEAs && r->eas == nullptr)
        r->eas = vuq_osdep_readEAsAheadOf(r->fd);
    if (!vuq_osdep_unchangedSince(r->fd, &r->opened))
        r->changed = true;
    return !r->changed;
}

void arc_reader_close(arc_fileReader *r, bool keepEAs)
{
    if (r->feed != nullptr) {
        std::unique_lock<std::mutex> hold = holdLock();
        takeOverFeed(r, hold);
    }
    while (r->queue != nullptr) {
        arc_slot *s = popSlot(r->queue, r->queueTail);
        r->queued--;
        std::unique_lock<std::mutex> hold(s_blocksAhead->unit->lock, std::defer_lock);
        if (s_blocksAhead->workers > 0) {
            hold.lock();
            waitPacked(hold, s);
        }
        freeSlotLocked(s);
    }
    if (!keepEAs) {
        vuq_osdep_freeEAsAhead(r->eas);
        r->eas = nullptr;
    }
    if (r->fd >= 0)
        vuq_host_close(r->fd);
    r->fd = -1;
}
