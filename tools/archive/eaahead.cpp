// eaahead.cpp -- vuqarchive: the extended attributes of files taken over unread, read ahead

#include "tools/archive/eaahead.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/filelist.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/osdep.h"
#include "tools/archive/pipeline.h"

namespace {

// Files read ahead of the main thread at most (each result holds at most one attribute list),
// and the run of consecutive files a thread takes at a time: the files of one directory come
// together, and each thread keeps the handle of the directory it opened last.
constexpr int WINDOW = 1024;
constexpr int FILES_PER_CLAIM = 16;
constexpr int MAX_THREADS = 4;
constexpr int DESCRIPTORS_PER_THREAD = 4; // its directory handles, the file it reads
// The main thread wakes the threads waiting for room every so many files (well below the half
// window they wait for).
constexpr int NOTIFY_EVERY = 64;

struct job {
    uint32_t listPosition;
    const vuq_file_entry *entry;
};

struct slot {
    std::atomic<int> ready{0};
    vuq_osdep_eas_ahead *result = nullptr;
};

struct ahead {
    std::vector<job> jobs;
    std::vector<slot> ring{WINDOW};
    std::atomic<int> claimed{0};  // the next job a thread may take (in runs of FILES_PER_CLAIM)
    std::atomic<int> released{0}; // jobs before it are done with by the main thread
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
    int next = 0;          // the main thread's next job
    uint32_t reached = 0;  // the list position the main thread has reached
};

// The extended attributes read ahead of the main thread, one result per entry, with the threads
// that read them; lives to the end of the program: an exit may come from any step.
ahead *s_easAhead = nullptr;

void readEAsAheadLoop()
{
    vuq_osdep_opener *opener = vuq_osdep_newOpener();
    const int count = int(s_easAhead->jobs.size());
    for (;;) {
        int first = s_easAhead->claimed.fetch_add(FILES_PER_CLAIM);
        if (first >= count)
            return;
        int end = first + FILES_PER_CLAIM < count ? first + FILES_PER_CLAIM : count;
        for (int k = first; k < end; k++) {
            int released = s_easAhead->released.load(std::memory_order_acquire);
            if (k >= released + WINDOW) {
                // A thread that ran the window full sleeps until half of it is free again:
                // woken at every file the main thread takes, it would cost more than it reads.
                while (k >= released + WINDOW / 2) {
                    if (s_easAhead->stopping.load())
                        return;
                    s_easAhead->released.wait(released);
                    released = s_easAhead->released.load(std::memory_order_acquire);
                }
            }
            if (s_easAhead->stopping.load())
                return;
            slot &s = s_easAhead->ring[k % WINDOW];
            s.result = vuq_osdep_readEAsAhead(opener, s_easAhead->jobs[k].entry);
            s.ready.store(1, std::memory_order_release);
            s.ready.notify_one();
        }
    }
}

// Waits for the result of the main thread's next job and gives its slot back.
vuq_osdep_eas_ahead *takeNext()
{
    slot &s = s_easAhead->ring[s_easAhead->next % WINDOW];
    while (s.ready.load(std::memory_order_acquire) == 0)
        s.ready.wait(0, std::memory_order_acquire);
    vuq_osdep_eas_ahead *result = s.result;
    s.result = nullptr;
    s.ready.store(0, std::memory_order_relaxed);
    s_easAhead->next++;
    s_easAhead->released.store(s_easAhead->next, std::memory_order_release);
    if (s_easAhead->next % NOTIFY_EVERY == 0)
        s_easAhead->released.notify_all();
    return result;
}

void stopEaThreadsAtExit()
{
    if (s_easAhead == nullptr || s_easAhead->threads.empty())
        return;
    s_easAhead->stopping.store(true);
    s_easAhead->released.store(int(s_easAhead->jobs.size()) + WINDOW, std::memory_order_release);
    s_easAhead->released.notify_all();
    for (std::thread &t : s_easAhead->threads)
        t.join();
    s_easAhead->threads.clear();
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
    if (s_easAhead->jobs.empty() || s_easAhead->jobs.size() > size_t(INT32_MAX - 2 * WINDOW)) {
        delete s_easAhead; // no thread started and no exit handler registered yet
        s_easAhead = nullptr;
        return;
    }
    std::atexit(stopEaThreadsAtExit);
    for (int i = 0; i < threads; i++)
        s_easAhead->threads.emplace_back(readEAsAheadLoop);
}

void arc_eaahead_reach(uint32_t listPosition)
{
    if (s_easAhead == nullptr)
        return;
    s_easAhead->reached = listPosition;
    while (s_easAhead->next < int(s_easAhead->jobs.size()) &&
           s_easAhead->jobs[s_easAhead->next].listPosition < listPosition)
        vuq_osdep_freeEAsAhead(takeNext());
}

vuq_osdep_eas_ahead *arc_eaahead_take()
{
    if (s_easAhead == nullptr || s_easAhead->next >= int(s_easAhead->jobs.size()))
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
    stopEaThreadsAtExit();
}
