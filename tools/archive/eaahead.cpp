// eaahead.cpp -- vuqarchive: the extended attributes of files taken over unread, read ahead

#include "tools/archive/eaahead.h"

#include <vector>

#include "engine/ahead.h"
#include "engine/filelist.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/osdep.h"
#include "tools/archive/pipeline.h"

namespace {

// Files read ahead of the main thread at most (each result holds at most one attribute list),
// and the run of consecutive files a thread takes at a time: the files of one directory come
// together, and each thread keeps the handle of the directory it opened last. A thread that ran
// the window full sleeps until half of it is free again: woken at every file the main thread
// takes, it would cost more than it reads.
constexpr size_t WINDOW = 1024;
constexpr size_t FILES_PER_CLAIM = 16;
constexpr int MAX_THREADS = 4;
constexpr int DESCRIPTORS_PER_THREAD = 4; // its directory handles, the file it reads

struct job {
    uint32_t listPosition;
    const vuq_file_entry *entry;
};

struct ahead {
    vuq_ahead *unit = nullptr;
    std::vector<job> jobs;
    std::vector<vuq_osdep_eas_ahead *> results = std::vector<vuq_osdep_eas_ahead *>(WINDOW); // job k at k % WINDOW
    size_t next = 0;       // the main thread's next job
    uint32_t reached = 0;  // the list position the main thread has reached
};

// The extended attributes read ahead of the main thread, one result per entry, with the threads
// that read them; lives to the end of the program: an exit may come from any step.
ahead *s_easAhead = nullptr;

void readEAsAheadLoop(vuq_ahead *unit, int thread, void *)
{
    vuq_osdep_opener *opener = vuq_osdep_newOpener();
    std::unique_lock<std::mutex> hold(unit->lock, std::defer_lock);
    size_t k;
    while (vuq_ahead_claim(unit, hold, thread, &k)) {
        s_easAhead->results[k % WINDOW] = vuq_osdep_readEAsAhead(opener, s_easAhead->jobs[k].entry);
        vuq_ahead_finish(unit, k);
    }
    vuq_osdep_freeOpener(opener);
}

// Waits for the result of the main thread's next job and gives its place back.
vuq_osdep_eas_ahead *takeNext()
{
    const size_t k = s_easAhead->next;
    vuq_ahead_waitDone(s_easAhead->unit, k);
    vuq_osdep_eas_ahead *result = s_easAhead->results[k % WINDOW];
    s_easAhead->results[k % WINDOW] = nullptr;
    s_easAhead->next++;
    vuq_ahead_release(s_easAhead->unit, s_easAhead->next);
    return result;
}

} // namespace

void arc_eaahead_start(vuq_arc_run *run)
{
    int cpus = vuq_host_usableCpus();
    if (!opt_extraData || opt_compareMethod != VUQ_COMPARE_FAST || run->pPrevChapter == nullptr ||
        opt_waitMillis > 0 || vuq_serialAtThisDebugLevel() || cpus < 2)
        return;
    int threads = cpus - 1 < MAX_THREADS ? cpus - 1 : MAX_THREADS;
    // Fewer threads, or none, where the descriptor limit leaves no room for them.
    const int affordable = arc_threadsForDescriptors(DESCRIPTORS_PER_THREAD);
    if (affordable < threads)
        threads = affordable;
    if (threads <= 0)
        return;
    s_easAhead = new ahead;
    vuq_file_list *list = &run->fileList;
    uint32_t position = 0;
    for (vuq_file_entry *e = vuq_list_getFirstFile(list); e != nullptr;
         e = vuq_list_getNextFile(list), position++) {
        // Directories too: their attributes are read at every run.
        const bool file = (e->attributes & 0x50) == 0 && e->scan.kind == VUQ_HOST_KIND_FILE;
        const bool dir = (e->attributes & 0x50) == VUQ_ATTR_DIRECTORY && e->scan.kind == VUQ_HOST_KIND_DIRECTORY;
        if (e->action == VUQ_ACTION_ADD && e->filenameExt != nullptr && (file || dir))
            s_easAhead->jobs.push_back({position, e});
    }
    if (!s_easAhead->jobs.empty())
        s_easAhead->unit = vuq_ahead_new(VUQ_AHEAD_EAS, s_easAhead->jobs.size(), WINDOW, FILES_PER_CLAIM,
                                         WINDOW / 2);
    if (s_easAhead->unit == nullptr || vuq_ahead_start(s_easAhead->unit, threads, readEAsAheadLoop, nullptr) == 0) {
        vuq_ahead_free(s_easAhead->unit); // no thread to wait for: the main thread reads them all
        delete s_easAhead;
        s_easAhead = nullptr;
    }
}

void arc_eaahead_reach(uint32_t listPosition)
{
    if (s_easAhead == nullptr)
        return;
    s_easAhead->reached = listPosition;
    while (s_easAhead->next < s_easAhead->jobs.size() &&
           s_easAhead->jobs[s_easAhead->next].listPosition < listPosition)
        vuq_osdep_freeEAsAhead(takeNext());
}

vuq_osdep_eas_ahead *arc_eaahead_take()
{
    if (s_easAhead == nullptr || s_easAhead->next >= s_easAhead->jobs.size())
        return nullptr;
    // The chapter's entry is made from the list entry at the position reached.
    if (s_easAhead->jobs[s_easAhead->next].listPosition != s_easAhead->reached)
        return nullptr;
    return takeNext();
}

void arc_eaahead_stop()
{
    if (s_easAhead == nullptr)
        return;
    arc_eaahead_reach(UINT32_MAX);
    vuq_ahead_stop(s_easAhead->unit);
}
