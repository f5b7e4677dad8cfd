// scanahead.cpp -- the listings of the directories a recursive scan is about to enter, read
// ahead on threads
//
// The scan walks the tree on the main thread, depth first, each directory in the bytewise order
// of its names. Reading a listing (the directory's status, its names, the status of every name)
// is most of its time on a tree of small directories, and it does not depend on anything the
// walk decides. So, with more than one CPU, up to MAX_THREADS threads (one fewer than the CPUs)
// read the listings the walk is about to ask for, and the walk takes each reading when it comes
// to the directory, exactly as if it had just made it itself. Every entry, match and message is
// still made on the main thread, in walk order.
//
// Work is a job per subdirectory: its name and its place in the walk, the positions of the names
// leading to it from the top, four bytes each, most significant first, so that comparing two
// places as byte strings gives their order in the walk. The walk submits the subdirectories of
// every listing it read itself; a thread that has read a listing submits those of its
// subdirectories itself, so the threads run ahead of the walk by whole subtrees, not by one
// level. The queue is ordered by place: a thread always takes the queued listing the walk will
// ask for first. The walk takes a job when it enters its directory: queued, it takes it out and
// reads the listing itself; being read, it waits for that thread; read, it takes the reading
// and the jobs queued below it. When it is done with a listing it drops the jobs of it that it
// did not take (it returned early, or a name was not entered), and everything queued below
// them.
//
// Memory is bounded by a window: at most WINDOW_PER_THREAD jobs per thread are being read or
// read and not yet taken, holding at most NAMES_AHEAD names between them. A thread that finds
// the window full while the queue holds a listing the walk needs before the last reading held
// (the walk read a listing itself and queued its subdirectories, which come first) evicts that
// last reading: it goes back to the queue and is read again when its turn comes. Names the walk
// is done with are handed back to be freed by the threads that allocated them (freed on the
// main thread, each would go back to another thread's heap under that heap's lock), at most
// NAMES_PENDING of them at a time; the rest the walk frees itself.
//
// The threads are those of one unit of work ahead (engine/ahead.h), whose lock guards the queue,
// the counts and every job's state. A job's reading belongs to its thread while it runs and to
// the main thread once it is done; each hand-over goes through the lock. The order of the work
// is not a sequence number here but a place in the tree, and the threads themselves add work,
// so the queue is kept here, under the unit's lock, in the unit's wait idiom: the threads sleep
// in its work wait (a job queued, the window moved, or the stop), the main thread waits for the
// one job it needs; each wakes one thread, which wakes the next while there is more work.
//
// The threads stop when the scan ends, when a listing the main thread reads fails for want of
// descriptors or memory (the threads hold some of both: the walk then reads it again alone, as
// a scan without threads would), and at an exit from inside the scan. Stopping, a thread
// finishes the listing it is reading; queued jobs stay queued, and the walk reads those itself.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "engine/ahead.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/os2/scanahead.h"
#include "platform/osdep.h"

namespace {

// dir + '/' + name, or dir + name when withSeparator is false; sized once and filled in place.
std::string joinPath(const char *dir, size_t dirLen, bool withSeparator, const char *name)
{
    size_t nameLen = strlen(name);
    size_t sep = withSeparator ? 1 : 0;
    std::string path(dirLen + sep + nameLen, '/');
    memcpy(path.data(), dir, dirLen);
    memcpy(path.data() + dirLen + sep, name, nameLen);
    return path;
}

// The name a listing reads: a trailing '/' dropped, "/" kept.
std::string listingName(const char *dir)
{
    std::string name = dir;
    if (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name;
}

void readListing(const std::string &name, vuq_os2_listingRead *r)
{
    vuq_host_status st;
    r->statRc = vuq_host_stat(name.c_str(), &st);
    r->isDirectory = r->statRc == 0 && st.kind == VUQ_HOST_KIND_DIRECTORY;
    if (r->isDirectory)
        r->readRc = vuq_host_readDirectoryStatus(name.c_str(), &r->names);
}

// A reading that failed for want of descriptors or memory says nothing of the directory: with
// threads reading ahead (each holding a descriptor and a listing), the same reading made alone
// may succeed.
bool lackedResources(const vuq_os2_listingRead &r)
{
    for (int rc : {r.statRc, r.readRc})
        if (rc == -EMFILE || rc == -ENFILE || rc == -ENOMEM)
            return true;
    return false;
}

enum jobState { JOB_QUEUED, JOB_RUNNING, JOB_DONE, JOB_TAKEN };

} // namespace

struct vuq_os2_listingJob {
    std::string name;  // as the listing reads it
    std::string place; // four bytes, most significant first, per level: the position of the name
    jobState state = JOB_QUEUED;
    bool dropped = false; // the scan will not ask for it: freed by its worker when done
    bool takenHere = false; // taken by the main thread, which alone sets and reads it
    vuq_os2_listingRead result;
    // With a reading done on a thread: the jobs of its subdirectories, one per name (null for
    // a name it has none for). The scan takes them with the reading.
    std::vector<vuq_os2_listingJob *> below;
};

namespace {

struct walkOrder {
    bool operator()(const vuq_os2_listingJob *a, const vuq_os2_listingJob *b) const
    {
        return a->place < b->place;
    }
};

using jobSet = std::set<vuq_os2_listingJob *, walkOrder>;

// Puts a job in one of the ordered sets (just before *at when `hinted`: where it belongs) and
// *at on it. A job that finds no memory for it stays out: out of the queue, the main thread
// reads it itself when it comes to it; out of `done`, it is never put back.
bool enterLocked(jobSet &set, vuq_os2_listingJob *j, bool hinted, jobSet::iterator *at)
{
    try {
        *at = hinted ? set.insert(*at, j) : set.insert(j).first;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool enterLocked(jobSet &set, vuq_os2_listingJob *j)
{
    auto at = set.end();
    return enterLocked(set, j, false, &at);
}

constexpr int MAX_THREADS = 8;
// Listings being read or read and not yet taken, per thread. Readings of later siblings wait in
// the window while the scan is deep inside an earlier one, so it must hold a few levels of
// them; with too few the threads stop and the main thread waits for nearly every listing.
constexpr int WINDOW_PER_THREAD = 64;
// Names held in readings not yet taken: what bounds the memory of the window when directories
// are large.
constexpr uint64_t NAMES_AHEAD = 1u << 17;
// A first subdirectory among the first few names of a listing the main thread read itself is
// reached before a thread could wake and read it, and waiting for one costs two hand-overs: the
// main thread reads it itself. Later ones wait for the whole subtree before them.
constexpr size_t FIRST_NEAR = 16;
// Room the scan makes in a full window before it wakes a thread: each wake-up is a system call
// on the scan's own thread, and a thread woken fills all the room there is (waking the next
// while there is more).
constexpr int WAKE_ROOM = 16;

} // namespace

struct vuq_os2_scanAhead {
    vuq_ahead *unit = nullptr; // its threads, lock, waits and stop
    jobSet queue;
    jobSet done; // read and not taken (see enterLocked)
    int inWindow = 0; // jobs running plus jobs done and not taken
    int window = 0;
    uint64_t namesHeld = 0; // names in jobs done and not taken
    int idle = 0;           // threads waiting for a job
    int wanted = 0; // threads to start at the first submission
    vuq_file_entry **hash = nullptr; // of the list the scan fills
    // Names the scan is done with, freed by the threads that allocated them: freed on the main
    // thread, every one would go back to another thread's heap under that heap's lock. The
    // threads take `toFree` whole; the main thread fills `pending`, which alone it touches, and
    // hands it over when `toFree` has been taken.
    std::vector<vuq_host_namelist> toFree;
    std::vector<vuq_host_namelist> pending;
    uint64_t namesPending = 0;
};

namespace {

// Names handed over to be freed that the threads have not taken by then: the scan frees them
// itself.
constexpr uint64_t NAMES_PENDING = 1u << 15;

void freeAll(std::vector<vuq_host_namelist> *lists)
{
    for (vuq_host_namelist &names : *lists)
        vuq_host_freeNames(&names);
    lists->clear();
}

std::unique_lock<std::mutex> holdLock(vuq_os2_scanAhead *a)
{
    return vuq_ahead_hold(a->unit);
}

// The reading the main thread waits for, or null.
const vuq_os2_listingJob *awaitedLocked(const vuq_os2_scanAhead *a)
{
    return static_cast<const vuq_os2_listingJob *>(a->unit->mainWaitsOn.load());
}

bool roomLocked(const vuq_os2_scanAhead *a)
{
    return a->inWindow < a->window && a->namesHeld < NAMES_AHEAD;
}

// Whether the window holds a reading the scan needs later than the first one queued. The
// window fills with the subtrees of later siblings while the main thread reads a listing
// itself; the subdirectories it then queues come first.
bool evictableLocked(const vuq_os2_scanAhead *a)
{
    return !a->queue.empty() && !a->done.empty() && *a->done.rbegin() != awaitedLocked(a) &&
           (*a->queue.begin())->place < (*a->done.rbegin())->place;
}

bool workAvailableLocked(const vuq_os2_scanAhead *a)
{
    return !a->queue.empty() && (roomLocked(a) || evictableLocked(a));
}

void freeJobs(std::vector<vuq_os2_listingJob *> *jobs);
void dropJobsLocked(vuq_os2_scanAhead *a, std::vector<vuq_os2_listingJob *> *jobs);

// A reading done and not taken goes back to the queue, read again when its turn comes; what was
// queued or read below it is dropped.
void evictLocked(vuq_os2_scanAhead *a, vuq_os2_listingJob *j)
{
    a->done.erase(j);
    a->inWindow--;
    a->namesHeld -= j->result.names.count;
    vuq_host_freeNames(&j->result.names);
    j->result = vuq_os2_listingRead{};
    dropJobsLocked(a, &j->below);
    j->state = JOB_QUEUED;
    enterLocked(a->queue, j);
}

void freeJob(vuq_os2_listingJob *j)
{
    vuq_host_freeNames(&j->result.names);
    freeJobs(&j->below);
    delete j;
}

// Jobs never queued, or taken out of the queue and of the window.
void freeJobs(std::vector<vuq_os2_listingJob *> *jobs)
{
    for (vuq_os2_listingJob *j : *jobs)
        if (j != nullptr)
            freeJob(j);
    jobs->clear();
}

// A place one level below `place`, at position `at` of its listing.
std::string placeBelow(const std::string &place, uint32_t at)
{
    std::string below = place;
    for (int shift = 24; shift >= 0; shift -= 8)
        below.push_back(char((at >> shift) & 0xFF));
    return below;
}

// The jobs for the subdirectories a reading lists, one per name (null for a name that is no
// directory). With `nearFirst` the first subdirectory gets none when it is among the first
// FIRST_NEAR names. `dir` (dirLen bytes, '/' added when withSeparator) is the directory's path as
// the scan joins it. False, with no jobs, when memory runs out.
bool makeJobs(const vuq_os2_listingRead &r, const char *dir, size_t dirLen, bool withSeparator,
              const std::string &place, bool nearFirst, std::vector<vuq_os2_listingJob *> *jobs)
{
    try {
        const vuq_host_namelist &names = r.names;
        jobs->assign(names.count, nullptr);
        bool first = true;
        for (uint32_t i = 0; i < names.count; i++) {
            if (names.status == nullptr || names.status[i].kind != VUQ_HOST_KIND_DIRECTORY)
                continue;
            const char *name = names.names[i];
            bool skip = strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
                        (nearFirst && first && i < FIRST_NEAR);
            first = false;
            if (skip)
                continue;
            auto *j = new vuq_os2_listingJob;
            (*jobs)[i] = j;
            j->name = listingName(joinPath(dir, dirLen, withSeparator, name).c_str());
            j->place = placeBelow(place, i);
        }
        return true;
    } catch (const std::bad_alloc &) {
        freeJobs(jobs);
        return false;
    }
}

// Queue jobs made by makeJobs; the lock is held. True when a thread may want waking for them.
bool queueLocked(vuq_os2_scanAhead *a, const std::vector<vuq_os2_listingJob *> &jobs)
{
    // The jobs of one listing follow each other in the walk: each goes in just before the one
    // after it, which costs no search.
    auto at = a->queue.end();
    bool any = false;
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
        if (*it != nullptr && enterLocked(a->queue, *it, any, &at))
            any = true;
    return any;
}

void listingWorkerLoop(vuq_ahead *unit, int, void *context)
{
    auto *a = static_cast<vuq_os2_scanAhead *>(context);
    std::vector<vuq_host_namelist> garbage;
    std::unique_lock<std::mutex> hold = holdLock(a);
    for (;;) {
        a->idle++;
        const bool go = vuq_ahead_waitWork(unit, hold, [a] { return workAvailableLocked(a); });
        a->idle--;
        if (!go)
            return;
        while (!roomLocked(a) && evictableLocked(a))
            evictLocked(a, *a->done.rbegin());
        if (!roomLocked(a))
            continue;
        vuq_os2_listingJob *j = *a->queue.begin();
        a->queue.erase(a->queue.begin());
        j->state = JOB_RUNNING;
        a->inWindow++;
        garbage.swap(a->toFree);
        // Whoever woke this thread woke one: the next takes the next job.
        bool wakeNext = a->idle > 0 && workAvailableLocked(a);
        hold.unlock();
        if (wakeNext)
            vuq_ahead_wakeWork(unit);
        freeAll(&garbage);
        std::vector<vuq_os2_listingJob *> below;
        try {
            readListing(j->name, &j->result);
            if (j->result.isDirectory && j->result.readRc == 0)
                makeJobs(j->result, j->name.data(), j->name.size(), true, j->place, false, &below);
        } catch (const std::bad_alloc &) {
            vuq_host_freeNames(&j->result.names);
            j->result.readRc = -ENOMEM;
        }
        vuq_ahead_take(hold);
        if (j->dropped || unit->stopping.load()) {
            // Not wanted, or nothing more is read ahead: what a later reading of the main
            // thread needs, it reads itself.
            freeJobs(&below);
            if (j->dropped) {
                a->inWindow--;
                freeJob(j);
                continue;
            }
        }
        j->state = JOB_DONE;
        enterLocked(a->done, j);
        a->namesHeld += j->result.names.count;
        j->below = std::move(below);
        bool queued = queueLocked(a, j->below);
        bool wakeMain = awaitedLocked(a) == j;
        wakeNext = queued && a->idle > 0 && workAvailableLocked(a);
        if (wakeMain || wakeNext) {
            hold.unlock();
            if (wakeMain)
                vuq_ahead_wakeMain(unit, j);
            if (wakeNext)
                vuq_ahead_wakeWork(unit);
            vuq_ahead_take(hold);
        }
    }
}

// Ends the threads: a job being read is finished first. Jobs still queued stay queued (the main
// thread reads those itself); nothing is read ahead any more.
void haltThreads(vuq_os2_scanAhead *a)
{
    vuq_ahead_stop(a->unit);
}

bool threadsRunning(const vuq_os2_scanAhead *a)
{
    return vuq_ahead_running(a->unit);
}

// A read-ahead for one recursive scan, or none where it cannot matter or would change what the
// scan prints (the traces of the directory reader above level 4).
vuq_os2_scanAhead *startReadAhead(int scanFlags, vuq_file_entry **hash)
{
    if ((scanFlags & VUQ_SCAN_RECURSE) == 0 || vuq_serialAtThisDebugLevel(4))
        return nullptr;
    int cpus = vuq_host_usableCpus();
    if (cpus < 2)
        return nullptr;
    auto *a = new (std::nothrow) vuq_os2_scanAhead;
    if (a == nullptr)
        return nullptr;
    a->unit = vuq_ahead_new(VUQ_AHEAD_LISTINGS);
    if (a->unit == nullptr) {
        delete a;
        return nullptr;
    }
    a->wanted = std::min(cpus - 1, MAX_THREADS);
    a->hash = hash;
    a->window = WINDOW_PER_THREAD * a->wanted;
    return a;
}

// The pages of a new name hash are mapped on first use, and the first read of one maps the
// shared zero page: the write that follows replaces it, and with threads of the process running
// on other CPUs each replacement stops every one of them to drop the old mapping. Paged in
// before the threads start, the hash costs the scan one plain fault per page.
void pageInHash(vuq_file_entry **table)
{
    if (table == nullptr)
        return;
    constexpr uintptr_t PAGE = 4096;
    uintptr_t from = (reinterpret_cast<uintptr_t>(table) + PAGE - 1) & ~(PAGE - 1);
    uintptr_t to = reinterpret_cast<uintptr_t>(table + VUQ_HASHSIZE) & ~(PAGE - 1);
    if (to > from)
        vuq_host_pageIn(reinterpret_cast<void *>(from), to - from);
}

void stopReadAhead(vuq_os2_scanAhead *a)
{
    if (a == nullptr)
        return;
    vuq_ahead_free(a->unit);
    freeAll(&a->toFree);
    freeAll(&a->pending);
    // Every job was dropped by the scan level that queued it; none is left.
    delete a;
}

// Queue the listings of the subdirectories a listing the main thread read itself holds. One job
// per name of the reading in *jobs, null where there is none.
void submitSubdirectories(vuq_os2_scanAhead *a, const vuq_os2_listingRead &r, const char *dir,
                          size_t dirLen, bool withSeparator, const std::string &place,
                          std::vector<vuq_os2_listingJob *> *jobs)
{
    if (a == nullptr || a->unit->stopping.load())
        return;
    if (!makeJobs(r, dir, dirLen, withSeparator, place, true, jobs))
        return;
    if (std::all_of(jobs->begin(), jobs->end(), [](const vuq_os2_listingJob *j) { return j == nullptr; }))
        return;
    bool wake;
    {
        std::unique_lock<std::mutex> hold = holdLock(a);
        wake = queueLocked(a, *jobs) && a->idle > 0;
    }
    if (!threadsRunning(a) && a->wanted > 0) {
        // Started at the first directory that has subdirectories. Threads that cannot be
        // started only mean less reading ahead; with none the queue stays for the main thread.
        pageInHash(a->hash);
        vuq_ahead_start(a->unit, a->wanted, listingWorkerLoop, a);
        a->wanted = 0;
    }
    if (wake)
        vuq_ahead_wakeWork(a->unit);
}

// The reading of a queued job for the main thread, which is about to list `name`: true with
// the reading in *r and the jobs of its subdirectories in *below when a thread read it; false
// when the main thread must read it itself (not started yet, or it failed for want of
// resources).
bool takeReading(vuq_os2_scanAhead *a, vuq_os2_listingJob *j, const std::string &name,
                 vuq_os2_listingRead *r, std::vector<vuq_os2_listingJob *> *below)
{
    if (a == nullptr || j == nullptr || j->name != name)
        return false;
    std::unique_lock<std::mutex> hold = holdLock(a);
    if (j->state == JOB_QUEUED) {
        a->queue.erase(j);
        j->state = JOB_TAKEN;
        j->takenHere = true;
        return false;
    }
    if (j->state == JOB_RUNNING)
        vuq_ahead_waitMain(a->unit, hold, j, [j] { return j->state != JOB_RUNNING; });
    if (j->state == JOB_QUEUED) {
        // Put back while the main thread waited for it: it reads it now itself.
        a->queue.erase(j);
        j->state = JOB_TAKEN;
        j->takenHere = true;
        return false;
    }
    if (j->state != JOB_DONE)
        return false;
    j->state = JOB_TAKEN;
    j->takenHere = true;
    if (a->toFree.empty() && !a->pending.empty()) {
        a->toFree.swap(a->pending);
        a->namesPending = 0;
    }
    a->done.erase(j);
    a->inWindow--;
    a->namesHeld -= j->result.names.count;
    *r = j->result;
    j->result.names = vuq_host_namelist{};
    *below = std::move(j->below);
    j->below.clear();
    // A thread idle with work queued waits for room: wake one once there is room enough, or
    // when no thread is reading at all.
    bool roomy = a->window - a->inWindow >= std::min(WAKE_ROOM, a->window);
    bool wake = a->idle > 0 && workAvailableLocked(a) && (roomy || a->idle == int(a->unit->threads.size()));
    hold.unlock();
    if (wake)
        vuq_ahead_wakeWork(a->unit);
    return true;
}

// The jobs of a listing whose scan level is done with it: what it did not take is not wanted,
// nor is anything queued below a reading it did not take.
void dropJobsLocked(vuq_os2_scanAhead *a, std::vector<vuq_os2_listingJob *> *jobs)
{
    for (vuq_os2_listingJob *&j : *jobs) {
        if (j == nullptr)
            continue;
        switch (j->state) {
        case JOB_QUEUED:
            a->queue.erase(j);
            freeJob(j);
            break;
        case JOB_RUNNING:
            j->dropped = true; // its worker frees it
            break;
        case JOB_DONE:
            a->done.erase(j);
            a->inWindow--;
            a->namesHeld -= j->result.names.count;
            dropJobsLocked(a, &j->below);
            freeJob(j);
            break;
        case JOB_TAKEN:
            freeJob(j);
            break;
        }
        j = nullptr;
    }
    jobs->clear();
}

void dropJobs(vuq_os2_scanAhead *a, std::vector<vuq_os2_listingJob *> *jobs)
{
    if (a == nullptr || jobs->empty())
        return;
    // No thread looks at a job the main thread has taken: those go without the lock.
    bool others = false;
    for (vuq_os2_listingJob *&j : *jobs) {
        if (j != nullptr && j->takenHere) {
            freeJob(j);
            j = nullptr;
        }
        others = others || j != nullptr;
    }
    if (!others) {
        jobs->clear();
        return;
    }
    bool wake;
    {
        std::unique_lock<std::mutex> hold = holdLock(a);
        int held = a->inWindow;
        dropJobsLocked(a, jobs);
        wake = a->inWindow < held && a->idle > 0 && workAvailableLocked(a);
    }
    if (wake)
        vuq_ahead_wakeAllWork(a->unit);
}

// Names the scan is done with: to the threads to be freed while they run, else freed here.
void releaseNames(vuq_os2_scanAhead *a, vuq_host_namelist *names)
{
    if (names->count == 0)
        return;
    if (a != nullptr && threadsRunning(a) && a->namesPending < NAMES_PENDING) {
        try {
            a->pending.push_back(*names);
            a->namesPending += names->count;
            *names = vuq_host_namelist{};
            return;
        } catch (const std::bad_alloc &) {
        }
    }
    vuq_host_freeNames(names);
}

} // namespace

vuq_os2_scanAhead *vuq_os2_scanAheadStart(int scanFlags, vuq_file_entry **hash)
{
    return startReadAhead(scanFlags, hash);
}

void vuq_os2_scanAheadSubmit(vuq_os2_scanAhead *ahead, const vuq_os2_listingRead &r, const char *dir,
                             size_t dirLen, bool withSeparator, const std::string &place,
                             std::vector<vuq_os2_listingJob *> *jobs)
{
    submitSubdirectories(ahead, r, dir, dirLen, withSeparator, place, jobs);
}

void vuq_os2_scanAheadTake(vuq_os2_scanAhead *ahead, vuq_os2_listingJob *job, const std::string &name,
                           vuq_os2_listingRead *r, std::vector<vuq_os2_listingJob *> *below)
{
    bool taken = takeReading(ahead, job, name, r, below);
    if (taken && lackedResources(*r)) {
        vuq_host_freeNames(&r->names);
        *r = vuq_os2_listingRead{};
        dropJobs(ahead, below);
        taken = false;
    }
    if (!taken) {
        readListing(name, r);
        if (lackedResources(*r) && ahead != nullptr && threadsRunning(ahead)) {
            // The threads hold descriptors and listings of their own: without them this reading
            // is the one a scan alone would make, and so are its messages.
            haltThreads(ahead);
            vuq_host_freeNames(&r->names);
            *r = vuq_os2_listingRead{};
            readListing(name, r);
        }
    }
}

void vuq_os2_scanAheadDrop(vuq_os2_scanAhead *ahead, std::vector<vuq_os2_listingJob *> *jobs,
                           vuq_host_namelist *names)
{
    dropJobs(ahead, jobs);
    if (names != nullptr)
        releaseNames(ahead, names);
}

void vuq_os2_scanAheadStop(vuq_os2_scanAhead *ahead)
{
    stopReadAhead(ahead);
}

std::string vuq_os2_listingName(const char *dir)
{
    return listingName(dir);
}

std::string vuq_os2_scanAheadPlaceBelow(const std::string &place, uint32_t at)
{
    return placeBelow(place, at);
}
