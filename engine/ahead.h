// ahead.h -- work done ahead of the main thread on helper threads: the one place threads start
//
// Every decision of a run is made on the main thread, in the order the run meets things; helper
// threads only do earlier what the main thread would do itself when it comes to it (read a file,
// its extended attributes, a directory's listing, pack a block) or what nobody waits for (page in
// memory, sync written data behind the writes). What a run prints and stores does not depend on
// them: with one CPU none is started and the same work is done in place.
//
// A unit (vuq_ahead) is a group of helper threads with one lock, one stop and, for ordered work,
// one job list:
//
//   - Jobs are numbered 0 to jobs-1 in the order the main thread takes them. A thread claims the
//     next `run` jobs at a time (neighbours in the list, the files of one directory, go to one
//     thread, which keeps its directory handle), and never works further ahead than `window`
//     jobs past the first job the main thread has not released: it then sleeps until the window
//     has room for `slack` jobs past the one it claimed, not at every job the main thread
//     finishes. Each thread works
//     through its jobs in increasing order, so a thread that waits for a resource of its own
//     (a buffer) holds it only in jobs the main thread takes first: no thread waits for one the
//     main thread cannot give back.
//   - A job's result lives where the caller keeps it (a ring of `window` places, job j at
//     j % window). For a result that is handed over whole, vuq_ahead_finish publishes it and
//     vuq_ahead_waitDone waits for it, without the lock when it is already there.
//   - Work without an order (blocks to pack) is a queue the caller keeps under the unit's lock:
//     its threads sleep in vuq_ahead_waitWork, vuq_ahead_wakeWork wakes one.
//
// One wait idiom: every wait is on a condition under the unit's lock, and every hand-over wakes
// only the thread that waits for it (the main thread waits for one thing at a time, named by
// a pointer: vuq_ahead_waitMain and vuq_ahead_wakeMain; a helper thread waits on its own
// condition variable: vuq_ahead_waitThread, vuq_ahead_wakeThread). With several threads on one
// lock, waking everyone at every hand-over cost more than the work. The lock is held for a few
// steps at a time, so vuq_ahead_hold tries a little before it sleeps.
//
// One stop: vuq_ahead_stop sets the unit stopping, wakes every thread and joins them; a thread
// finishes the job it does (every wait of a helper ends at the stop), and what was not done the
// main thread does itself or no longer needs. At the end of the process, whatever way it ends
// (a return from main, an exit from deep inside a step), vuq_ahead_stopAll stops every unit
// still running, in the order of their ranks below, before anything puts the archive back:
// the tools' exit paths and roll-backs call it first, and it runs at exit as well. A signal that
// ends the process ends the helpers with it; they hold nothing that must be put back (they read,
// or sync what was written). Never end the process while holding a unit's lock.

#ifndef VUQ_ENGINE_AHEAD_H
#define VUQ_ENGINE_AHEAD_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The order in which vuq_ahead_stopAll stops the units: first those that read for the run (the
// blocks read and packed, the attributes and the listings read ahead), then those that serve the
// process (memory paged in ahead), last the sync behind the writes, which the roll-back must find
// finished.
enum vuq_ahead_rank {
    VUQ_AHEAD_BLOCKS,
    VUQ_AHEAD_EAS,
    VUQ_AHEAD_LISTINGS,
    VUQ_AHEAD_MEMORY,
    VUQ_AHEAD_WRITEBACK,
};

struct vuq_ahead;

// Threads one unit may have.
constexpr int VUQ_AHEAD_MAX_THREADS = 64;

// What a helper thread runs: `thread` is its number in the unit (0, 1, ... in the order started).
using vuq_ahead_body = void (*)(vuq_ahead *a, int thread, void *context);

struct vuq_ahead {
    std::mutex lock;
    std::atomic<bool> stopping{false};
    vuq_ahead_rank rank = VUQ_AHEAD_BLOCKS;

    // ordered jobs (none when jobs is 0)
    size_t jobs = 0;
    size_t window = 0;
    size_t run = 1;
    size_t slack = 0;
    std::atomic<size_t> claimed{0};   // the first job no thread has claimed
    std::atomic<size_t> released{0};  // jobs before it the main thread is done with
    std::atomic<size_t> nextWake{SIZE_MAX}; // the least `wakeAt` of the threads asleep
    std::unique_ptr<std::atomic<unsigned char>[]> done; // per place of the ring: job finished

    // waits
    std::condition_variable mainWaits;
    std::atomic<const void *> mainWaitsOn{nullptr}; // what the main thread waits for, or null
    std::condition_variable workWaits;
    struct helper {
        std::condition_variable waits;
        size_t next = 0, end = 0; // its claimed jobs not yet begun
        size_t wakeAt = 0;        // asleep until `released` is this far, or 0
    };
    helper helpers[VUQ_AHEAD_MAX_THREADS]; // the first `started` are in use
    int started = 0;
    std::vector<std::thread> threads;
};

// A unit of this rank; with `jobs` > 0 an ordered job list (window >= 1, run >= 1, slack below
// the window).
// Registered for vuq_ahead_stopAll. Null when there is no memory for it. It lives to the end of
// the program: an exit may come from any step, and must find it.
vuq_ahead *vuq_ahead_new(vuq_ahead_rank rank, size_t jobs = 0, size_t window = 1, size_t run = 1,
                         size_t slack = 0);

// Starts `count` helper threads running body(a, n, context), numbered on from those started
// before (at most VUQ_AHEAD_MAX_THREADS in all). Returns how many started: threads that cannot be had only mean less work ahead.
int vuq_ahead_start(vuq_ahead *a, int count, vuq_ahead_body body, void *context);

// The unit's lock, taken (a few tries before it sleeps).
std::unique_lock<std::mutex> vuq_ahead_hold(vuq_ahead *a);
void vuq_ahead_take(std::unique_lock<std::mutex> &hold);

// ---- ordered jobs (helper threads, the lock held) ----

// The next job of this thread in *job, after waiting for the window to reach it; false when the
// unit stops or no job is left. `hold` may be held or not: it is taken only to wait, and left as
// it was.
bool vuq_ahead_claim(vuq_ahead *a, std::unique_lock<std::mutex> &hold, int thread, size_t *job);

// ---- ordered jobs (the main thread) ----

// The main thread is done with every job before `upTo`: the window moves. Without the lock, or
// (the Locked form) with it.
void vuq_ahead_release(vuq_ahead *a, size_t upTo);
void vuq_ahead_releaseLocked(vuq_ahead *a, size_t upTo);

// The result of `job` is in place (a helper thread, without the lock): wakes the main thread if it
// waits for it.
void vuq_ahead_finish(vuq_ahead *a, size_t job);
// Waits until `job` is finished (the main thread, without the lock), and makes its place in the
// ring free again for the job `window` later.
void vuq_ahead_waitDone(vuq_ahead *a, size_t job);

// ---- waits (the lock held) ----

// The main thread waits until ready(); `on` names what it waits for.
template <class Ready>
void vuq_ahead_waitMain(vuq_ahead *a, std::unique_lock<std::mutex> &hold, const void *on, Ready ready)
{
    if (ready())
        return;
    a->mainWaitsOn.store(on);
    a->mainWaits.wait(hold, ready);
    a->mainWaitsOn.store(nullptr);
}

// What the main thread may wait for as `on` has changed: wakes it if it waits for that.
inline void vuq_ahead_wakeMain(vuq_ahead *a, const void *on)
{
    if (a->mainWaitsOn.load() == on)
        a->mainWaits.notify_one();
}

// A helper thread waits until ready() or the stop; false at the stop.
template <class Ready>
bool vuq_ahead_waitThread(vuq_ahead *a, std::unique_lock<std::mutex> &hold, int thread, Ready ready)
{
    a->helpers[thread].waits.wait(hold, [a, &ready] { return a->stopping.load() || ready(); });
    return !a->stopping.load();
}

inline void vuq_ahead_wakeThread(vuq_ahead *a, int thread)
{
    a->helpers[thread].waits.notify_one();
}

// A helper thread of a work queue waits until ready() or the stop; false at the stop.
template <class Ready> bool vuq_ahead_waitWork(vuq_ahead *a, std::unique_lock<std::mutex> &hold, Ready ready)
{
    a->workWaits.wait(hold, [a, &ready] { return a->stopping.load() || ready(); });
    return !a->stopping.load();
}

inline void vuq_ahead_wakeWork(vuq_ahead *a)
{
    a->workWaits.notify_one();
}

inline void vuq_ahead_wakeAllWork(vuq_ahead *a)
{
    a->workWaits.notify_all();
}

// ---- the stop ----

// Stops the unit's threads and joins them (not the calling thread, when it is one of them). The
// unit takes no more work; it may be started again only as a new unit.
void vuq_ahead_stop(vuq_ahead *a);
// Stops the unit and frees it (for a unit made anew for each piece of work, as each scan makes
// one); null is allowed.
void vuq_ahead_free(vuq_ahead *a);
// Whether the unit has threads running.
bool vuq_ahead_running(const vuq_ahead *a);
// Stops every unit still running, in the order of their ranks.
void vuq_ahead_stopAll();

#endif
