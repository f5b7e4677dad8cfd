// ahead.cpp -- work done ahead of the main thread on helper threads (see ahead.h)

#include "engine/ahead.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <system_error>

#include "platform/os2/host.h"

namespace {

// Every unit made, for the stop at the end of the process.
std::mutex s_unitsLock;
std::vector<vuq_ahead *> *s_units = nullptr;

void stopAllAtExit()
{
    vuq_ahead_stopAll();
}

bool enrol(vuq_ahead *a)
{
    std::lock_guard<std::mutex> g(s_unitsLock);
    if (s_units == nullptr) {
        s_units = new (std::nothrow) std::vector<vuq_ahead *>;
        if (s_units == nullptr || std::atexit(stopAllAtExit) != 0) {
            delete s_units;
            s_units = nullptr;
            return false;
        }
    }
    try {
        s_units->push_back(a);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void leave(vuq_ahead *a)
{
    std::lock_guard<std::mutex> g(s_unitsLock);
    if (s_units != nullptr)
        s_units->erase(std::remove(s_units->begin(), s_units->end(), a), s_units->end());
}

// The least wakeAt of the threads asleep on the window; the lock is held.
void recomputeNextWakeLocked(vuq_ahead *a)
{
    size_t least = SIZE_MAX;
    for (int i = 0; i < a->started; i++)
        if (a->helpers[i].wakeAt != 0 && a->helpers[i].wakeAt < least)
            least = a->helpers[i].wakeAt;
    a->nextWake.store(least);
}

} // namespace

vuq_ahead *vuq_ahead_new(vuq_ahead_rank rank, size_t jobs, size_t window, size_t run, size_t slack)
{
    auto *a = new (std::nothrow) vuq_ahead;
    if (a == nullptr)
        return nullptr;
    a->rank = rank;
    a->jobs = jobs;
    a->window = std::max<size_t>(window, 1);
    a->run = std::max<size_t>(run, 1);
    a->slack = std::min(slack, a->window - 1);
    if (jobs > 0) {
        a->done.reset(new (std::nothrow) std::atomic<unsigned char>[a->window]);
        if (a->done == nullptr) {
            delete a;
            return nullptr;
        }
        for (size_t i = 0; i < a->window; i++)
            a->done[i].store(0, std::memory_order_relaxed);
    }
    if (!enrol(a)) {
        delete a;
        return nullptr;
    }
    return a;
}

int vuq_ahead_start(vuq_ahead *a, int count, vuq_ahead_body body, void *context)
{
    int started = 0;
    // A helper never takes a signal from outside: its handler (which removes what a run leaves
    // half made and ends the program) runs on the thread whose steps it interrupts, between two
    // of them, never beside them.
    vuq_host_signalMask saved;
    const bool masked = vuq_host_maskSignalsForHelpers(&saved) == 0;
    struct Restore {
        bool masked;
        const vuq_host_signalMask &saved;
        ~Restore()
        {
            if (masked)
                vuq_host_restoreSignalMask(&saved);
        }
    } restore{masked, saved};
    std::unique_lock<std::mutex> hold(a->lock);
    for (int i = 0; i < count && a->started < VUQ_AHEAD_MAX_THREADS && !a->stopping.load(); i++) {
        try {
            a->threads.emplace_back(body, a, a->started, context);
        } catch (const std::system_error &) {
            break;
        } catch (const std::bad_alloc &) {
            break;
        }
        a->started++;
        started++;
    }
    return started;
}

void vuq_ahead_take(std::unique_lock<std::mutex> &hold)
{
    for (int i = 0; i < 100; i++) {
        if (hold.try_lock())
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    hold.lock();
}

std::unique_lock<std::mutex> vuq_ahead_hold(vuq_ahead *a)
{
    std::unique_lock<std::mutex> hold(a->lock, std::defer_lock);
    vuq_ahead_take(hold);
    return hold;
}

bool vuq_ahead_claim(vuq_ahead *a, std::unique_lock<std::mutex> &hold, int thread, size_t *job)
{
    vuq_ahead::helper &me = a->helpers[thread];
    if (a->stopping.load())
        return false;
    if (me.next == me.end) {
        me.next = a->claimed.fetch_add(a->run);
        if (me.next >= a->jobs) {
            me.next = me.end = 0;
            return false;
        }
        me.end = std::min(me.next + a->run, a->jobs);
    }
    const size_t j = me.next++;
    if (j >= a->released.load() + a->window) {
        const bool held = hold.owns_lock();
        if (!held)
            vuq_ahead_take(hold);
        // Ahead by the whole window: go on once it has room for `slack` jobs past this one.
        me.wakeAt = j + 1 + a->slack - a->window;
        if (me.wakeAt < a->nextWake.load())
            a->nextWake.store(me.wakeAt);
        me.waits.wait(hold, [a, &me] { return a->stopping.load() || a->released.load() >= me.wakeAt; });
        me.wakeAt = 0;
        recomputeNextWakeLocked(a);
        if (!held)
            hold.unlock();
        if (a->stopping.load())
            return false;
    }
    *job = j;
    return true;
}

void vuq_ahead_releaseLocked(vuq_ahead *a, size_t upTo)
{
    a->released.store(upTo);
    if (upTo < a->nextWake.load())
        return;
    for (int i = 0; i < a->started; i++)
        if (a->helpers[i].wakeAt != 0 && upTo >= a->helpers[i].wakeAt)
            a->helpers[i].waits.notify_one();
}

void vuq_ahead_release(vuq_ahead *a, size_t upTo)
{
    a->released.store(upTo);
    // A thread going to sleep on the window publishes its wakeAt before it looks at `released`
    // once more: either it sees this store, or this load sees its wakeAt.
    if (upTo < a->nextWake.load())
        return;
    std::unique_lock<std::mutex> hold = vuq_ahead_hold(a);
    vuq_ahead_releaseLocked(a, upTo);
}

void vuq_ahead_finish(vuq_ahead *a, size_t job)
{
    std::atomic<unsigned char> &d = a->done[job % a->window];
    d.store(1);
    // The main thread publishes what it waits for before it looks at the flag once more: either
    // it sees the flag, or this sees that it waits; the notice goes under the lock, so that it
    // cannot come between its look and its sleep.
    if (a->mainWaitsOn.load() == &d) {
        std::lock_guard<std::mutex> g(a->lock);
        a->mainWaits.notify_one();
    }
}

void vuq_ahead_waitDone(vuq_ahead *a, size_t job)
{
    std::atomic<unsigned char> &d = a->done[job % a->window];
    // A result due any moment costs less to wait for awake than a sleep and a wake-up.
    for (int i = 0; i < 200 && d.load(std::memory_order_acquire) == 0; i++) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    if (d.load(std::memory_order_acquire) == 0) {
        std::unique_lock<std::mutex> hold = vuq_ahead_hold(a);
        vuq_ahead_waitMain(a, hold, &d, [&d] { return d.load() != 0; });
    }
    d.store(0, std::memory_order_relaxed);
}

void vuq_ahead_stop(vuq_ahead *a)
{
    if (a == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(a->lock);
        a->stopping.store(true);
        for (int i = 0; i < a->started; i++)
            a->helpers[i].waits.notify_all();
        a->workWaits.notify_all();
    }
    for (std::thread &t : a->threads) {
        if (!t.joinable())
            continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach(); // the process ends from inside one of the unit's own threads
        else
            t.join();
    }
    a->threads.clear();
}

void vuq_ahead_free(vuq_ahead *a)
{
    if (a == nullptr)
        return;
    vuq_ahead_stop(a);
    leave(a);
    delete a;
}

bool vuq_ahead_running(const vuq_ahead *a)
{
    return a != nullptr && !a->threads.empty();
}

void vuq_ahead_stopAll()
{
    std::vector<vuq_ahead *> units;
    {
        std::lock_guard<std::mutex> g(s_unitsLock);
        if (s_units == nullptr)
            return;
        units = *s_units;
    }
    std::stable_sort(units.begin(), units.end(),
                     [](const vuq_ahead *x, const vuq_ahead *y) { return x->rank < y->rank; });
    for (vuq_ahead *a : units)
        vuq_ahead_stop(a);
}
