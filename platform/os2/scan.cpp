// scan.cpp -- directory scan into a file list, and the directory reader beneath it
//
// Linux: every directory is read whole and its names sorted bytewise, so two runs over the same
// tree give the same list. Only regular files and directories are taken; symbolic links (never
// followed), FIFOs, sockets and devices are skipped with a message naming each. Dot files are
// ordinary files. A directory that cannot be read is reported and the scan goes on.
//
// A recursive scan on more than one CPU reads the listings of the subdirectories it is about to
// enter on a few threads ahead of it (the read-ahead below). Only the reading moves: every entry,
// match and message is still made on the main thread in listing order, from the same reading of
// the system it would have made itself, only earlier.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/alloc.h"
#include "engine/fileentry.h"
#include "engine/ferecord.h"
#include "engine/filelist.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/os2/os2.h"
#include "platform/osdep.h"

namespace {

// Attribute set of the last opening: 0x16 with hidden entries, else 0x10. Linux has no hidden
// or system files, so it changes nothing in what is listed.
uint32_t s_searchAttr = 0x16;
// Why the last vuq_os2_opendir gave none: 0, or a negative errno value when the directory
// exists but cannot be read.
int s_openError = 0;

void freeDirList(vuq_os2_direntry *entry)
{
    while (entry) {
        vuq_os2_direntry *next = entry->pNextEntry;
        free(entry->entryName);
        free(entry);
        entry = next;
    }
}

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

// The cursor entry of a listing, cursor advanced; none at the end.
vuq_os2_direntry *nextEntry(vuq_os2_dirlist *list)
{
    if (!list || !list->pCurrEntry)
        return nullptr;
    vuq_os2_direntry *entry = list->pCurrEntry;
    list->pCurrEntry = entry->pNextEntry;
    return entry;
}

// The mask a path is matched with: a wildcard without a separator is matched against the
// name part of a nested path ('*' also runs over separators).
std::string maskFor(const std::string &path, const char *wildcard)
{
    bool pathNested = path.find('/') != std::string::npos;
    bool wildSep = strchr(wildcard, '/') != nullptr;
    if (pathNested && !wildSep)
        return std::string("*/").append(wildcard);
    return wildcard;
}

// Whether a path of the scan matches. With VUQ_SCAN_LITERALDIR the scanned directory (`root`
// bytes of the path, its separator included) is no part of what is matched.
bool pathMatches(const std::string &path, size_t root, const char *wildcard, int scanFlags, int level)
{
    std::string nestedMask;
    const char *mask = wildcard;
    const char *text = path.c_str();
    if ((scanFlags & VUQ_SCAN_LITERALDIR) != 0 && root > 0) {
        text += root;
    } else {
        nestedMask = maskFor(path, wildcard);
        mask = nestedMask.c_str();
    }
    // A lone '*' matches every text, whatever its case: the matcher's copies of the two are
    // spared where no trace shows the match.
    if (level <= 6 && mask[0] == '*' && mask[1] == 0)
        return true;
    int match = vuq_osdep_matchFilename(mask, text);
    if (level > 6) {
        printf("vuq_os2_makeFileList: %d = match('%s', '%s')\n", match, mask, text);
        fflush(stdout);
    }
    return match != 0;
}

// What a listing reads from the system: the status of the directory named (followed: the user
// may name a directory through a link; the scan never descends into one, each entry's status is
// read without following) and its names with their statuses.
struct listingRead {
    int statRc = 0;
    bool isDirectory = false;
    int readRc = 0;
    vuq_host_namelist names{};
};

// The name a listing reads: a trailing '/' dropped, "/" kept.
std::string listingName(const char *dir)
{
    std::string name = dir;
    if (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name;
}

void readListing(const std::string &name, listingRead *r)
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
bool lackedResources(const listingRead &r)
{
    for (int rc : {r.statRc, r.readRc})
        if (rc == -EMFILE || rc == -ENFILE || rc == -ENOMEM)
            return true;
    return false;
}

// The listing made from a reading, which it consumes. None when the name is no directory, cannot
// be read (s_openError says why) or memory runs out.
vuq_os2_dirlist *buildListing(listingRead *r)
{
    if (!r->isDirectory)
        return nullptr;
    if (r->readRc != 0) {
        s_openError = r->readRc;
        return nullptr;
    }
    vuq_host_namelist &names = r->names;
    auto *list = static_cast<vuq_os2_dirlist *>(calloc(1, sizeof(vuq_os2_dirlist)));
    if (!list) {
        vuq_host_freeNames(&names);
        return nullptr;
    }
    vuq_os2_direntry *last = nullptr;
    for (uint32_t i = 0; i < names.count; i++) {
        auto *e = static_cast<vuq_os2_direntry *>(calloc(1, sizeof(vuq_os2_direntry)));
        char *copy = e ? strdup(names.names[i]) : nullptr;
        if (!e || !copy) {
            free(e);
            freeDirList(list->pFirstEntry);
            free(list);
            vuq_host_freeNames(&names);
            return nullptr;
        }
        e->entryName = copy;
        // Size and attributes of the entry itself, a link not followed.
        const vuq_host_status &est = names.status[i];
        if (est.kind != VUQ_HOST_KIND_MISSING) {
            e->entrySize = uint32_t(est.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : est.size);
            e->entryAttr = est.attributes;
            e->status = est;
            e->statusKnown = true;
        }
        if (last)
            last->pNextEntry = e;
        else
            list->pFirstEntry = e;
        last = e;
    }
    vuq_host_freeNames(&names);
    list->pCurrEntry = list->pFirstEntry;
    return list;
}

// ---- listings read ahead ----
//
// One lock guards the queue, the counts and every job's state. A job's reading belongs to its
// worker while it runs and to the main thread once it is done; each hand-over goes through the
// lock. A worker that has read a listing queues the listings of its subdirectories itself, so
// the threads run ahead of the scan by whole subtrees, not by one level. The queue is ordered by
// each job's place in the walk (the positions of its names from the top, compared as a byte
// string), so a thread always takes the queued listing the scan will ask for first.

enum jobState { JOB_QUEUED, JOB_RUNNING, JOB_DONE, JOB_TAKEN };

struct listingJob {
    std::string name;  // as the listing reads it
    std::string place; // four bytes, most significant first, per level: the position of the name
    jobState state = JOB_QUEUED;
    bool dropped = false; // the scan will not ask for it: freed by its worker when done
    bool takenHere = false; // taken by the main thread, which alone sets and reads it
    listingRead result;
    // With a reading done on a thread: the jobs of its subdirectories, one per name (null for
    // a name it has none for). The scan takes them with the reading.
    std::vector<listingJob *> below;
};

struct walkOrder {
    bool operator()(const listingJob *a, const listingJob *b) const { return a->place < b->place; }
};

using jobSet = std::set<listingJob *, walkOrder>;

// Puts a job in one of the ordered sets (just before *at when `hinted`: where it belongs) and
// *at on it. A job that finds no memory for it stays out: out of the queue, the main thread
// reads it itself when it comes to it; out of `done`, it is never put back.
bool enterLocked(jobSet &set, listingJob *j, bool hinted, jobSet::iterator *at)
{
    try {
        *at = hinted ? set.insert(*at, j) : set.insert(j).first;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool enterLocked(jobSet &set, listingJob *j)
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

struct readAhead {
    std::mutex lock;
    std::condition_variable workersWait; // a job queued, the window moved, or stopping
    std::condition_variable mainWaits;   // the job the main thread waits for is done
    jobSet queue;
    jobSet done; // read and not taken (see enterLocked)
    int inWindow = 0; // jobs running plus jobs done and not taken
    int window = 0;
    uint64_t namesHeld = 0; // names in jobs done and not taken
    int idle = 0;           // threads waiting for a job
    const listingJob *awaited = nullptr; // running, the main thread waits for it
    bool stopping = false;
    int wanted = 0; // threads to start at the first submission
    vuq_file_entry **hash = nullptr; // of the list the scan fills
    // Names the scan is done with, freed by the threads that allocated them: freed on the main
    // thread, every one would go back to another thread's heap under that heap's lock. The
    // threads take `toFree` whole; the main thread fills `pending`, which alone it touches, and
    // hands it over when `toFree` has been taken.
    std::vector<vuq_host_namelist> toFree;
    std::vector<vuq_host_namelist> pending;
    uint64_t namesPending = 0;
    std::vector<std::thread> threads;
};

// The read-ahead of the scan running, or none.
readAhead *s_ahead = nullptr;

// Names handed over to be freed that the threads have not taken by then: the scan frees them
// itself.
constexpr uint64_t NAMES_PENDING = 1u << 15;

void freeAll(std::vector<vuq_host_namelist> *lists)
{
    for (vuq_host_namelist &names : *lists)
        vuq_host_freeNames(&names);
    lists->clear();
}

// The lock is held for a few steps on the queue at a time: a thread that finds it taken tries
// again a little before it sleeps, which also spares the holder a wake-up call at its release.
void takeLock(std::unique_lock<std::mutex> &hold)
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

std::unique_lock<std::mutex> holdLock(std::mutex &m)
{
    std::unique_lock<std::mutex> hold(m, std::defer_lock);
    takeLock(hold);
    return hold;
}

bool roomLocked(const readAhead *a)
{
    return a->inWindow < a->window && a->namesHeld < NAMES_AHEAD;
}

// Whether the window holds a reading the scan needs later than the first one queued. The
// window fills with the subtrees of later siblings while the main thread reads a listing
// itself; the subdirectories it then queues come first.
bool evictableLocked(const readAhead *a)
{
    return !a->queue.empty() && !a->done.empty() && *a->done.rbegin() != a->awaited &&
           (*a->queue.begin())->place < (*a->done.rbegin())->place;
}

bool workAvailableLocked(const readAhead *a)
{
    return !a->queue.empty() && (roomLocked(a) || evictableLocked(a));
}

void freeJobs(std::vector<listingJob *> *jobs);
void dropJobsLocked(readAhead *a, std::vector<listingJob *> *jobs);

// A reading done and not taken goes back to the queue, read again when its turn comes; what was
// queued or read below it is dropped.
void evictLocked(readAhead *a, listingJob *j)
{
    a->done.erase(j);
    a->inWindow--;
    a->namesHeld -= j->result.names.count;
    vuq_host_freeNames(&j->result.names);
    j->result = listingRead{};
    dropJobsLocked(a, &j->below);
    j->state = JOB_QUEUED;
    enterLocked(a->queue, j);
}

void freeJob(listingJob *j)
{
    vuq_host_freeNames(&j->result.names);
    freeJobs(&j->below);
    delete j;
}

// Jobs never queued, or taken out of the queue and of the window.
void freeJobs(std::vector<listingJob *> *jobs)
{
    for (listingJob *j : *jobs)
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
bool makeJobs(const listingRead &r, const char *dir, size_t dirLen, bool withSeparator,
              const std::string &place, bool nearFirst, std::vector<listingJob *> *jobs)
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
            auto *j = new listingJob;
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
bool queueLocked(readAhead *a, const std::vector<listingJob *> &jobs)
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

void workerLoop(readAhead *a)
{
    std::vector<vuq_host_namelist> garbage;
    std::unique_lock<std::mutex> hold = holdLock(a->lock);
    for (;;) {
        a->idle++;
        a->workersWait.wait(hold, [a] { return a->stopping || workAvailableLocked(a); });
        a->idle--;
        if (a->stopping)
            return;
        while (!roomLocked(a) && evictableLocked(a))
            evictLocked(a, *a->done.rbegin());
        if (!roomLocked(a))
            continue;
        listingJob *j = *a->queue.begin();
        a->queue.erase(a->queue.begin());
        j->state = JOB_RUNNING;
        a->inWindow++;
        garbage.swap(a->toFree);
        // Whoever woke this thread woke one: the next takes the next job.
        bool wakeNext = a->idle > 0 && workAvailableLocked(a);
        hold.unlock();
        if (wakeNext)
            a->workersWait.notify_one();
        freeAll(&garbage);
        std::vector<listingJob *> below;
        try {
            readListing(j->name, &j->result);
            if (j->result.isDirectory && j->result.readRc == 0)
                makeJobs(j->result, j->name.data(), j->name.size(), true, j->place, false, &below);
        } catch (const std::bad_alloc &) {
            vuq_host_freeNames(&j->result.names);
            j->result.readRc = -ENOMEM;
        }
        takeLock(hold);
        if (j->dropped || a->stopping) {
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
        bool wakeMain = a->awaited == j;
        wakeNext = queued && a->idle > 0 && workAvailableLocked(a);
        if (wakeMain || wakeNext) {
            hold.unlock();
            if (wakeMain)
                a->mainWaits.notify_one();
            if (wakeNext)
                a->workersWait.notify_one();
            takeLock(hold);
        }
    }
}

// Ends the threads: a job being read is finished first. Jobs still queued stay queued (the main
// thread reads those itself); nothing is read ahead any more.
void haltThreads(readAhead *a)
{
    {
        std::unique_lock<std::mutex> hold = holdLock(a->lock);
        a->stopping = true;
    }
    a->workersWait.notify_all();
    for (std::thread &t : a->threads)
        t.join();
    a->threads.clear();
}

// An exit from inside the scan (memory gone) must not leave threads running under it.
void haltAtExit()
{
    if (s_ahead != nullptr)
        haltThreads(s_ahead);
}

// A read-ahead for one recursive scan, or none where it cannot matter or would change what the
// scan prints (the traces of the directory reader above level 4).
readAhead *startReadAhead(int scanFlags, vuq_file_entry **hash)
{
    if ((scanFlags & VUQ_SCAN_RECURSE) == 0 || vuq_serialAtThisDebugLevel(4))
        return nullptr;
    int cpus = vuq_host_usableCpus();
    if (cpus < 2)
        return nullptr;
    static bool handlerSet = false;
    if (!handlerSet) {
        if (std::atexit(haltAtExit) != 0)
            return nullptr;
        handlerSet = true;
    }
    auto *a = new (std::nothrow) readAhead;
    if (a == nullptr)
        return nullptr;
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

void stopReadAhead(readAhead *a)
{
    if (a == nullptr)
        return;
    haltThreads(a);
    freeAll(&a->toFree);
    freeAll(&a->pending);
    // Every job was dropped by the scan level that queued it; none is left.
    delete a;
}

// Queue the listings of the subdirectories a listing the main thread read itself holds. One job
// per name of the reading in *jobs, null where there is none.
void submitSubdirectories(readAhead *a, const listingRead &r, const char *dir, size_t dirLen,
                          bool withSeparator, const std::string &place, std::vector<listingJob *> *jobs)
{
    if (a == nullptr || a->stopping)
        return;
    if (!makeJobs(r, dir, dirLen, withSeparator, place, true, jobs))
        return;
    if (std::all_of(jobs->begin(), jobs->end(), [](const listingJob *j) { return j == nullptr; }))
        return;
    bool wake;
    {
        std::unique_lock<std::mutex> hold = holdLock(a->lock);
        wake = queueLocked(a, *jobs) && a->idle > 0;
    }
    if (a->threads.empty() && a->wanted > 0) {
        // Started at the first directory that has subdirectories. Threads that cannot be
        // started only mean less reading ahead; with none the queue stays for the main thread.
        pageInHash(a->hash);
        for (int i = 0; i < a->wanted; i++) {
            try {
                a->threads.emplace_back(workerLoop, a);
            } catch (const std::system_error &) {
                break;
            }
        }
        a->wanted = 0;
    }
    if (wake)
        a->workersWait.notify_one();
}

// The reading of a queued job for the main thread, which is about to list `name`: true with
// the reading in *r and the jobs of its subdirectories in *below when a thread read it; false
// when the main thread must read it itself (not started yet, or it failed for want of
// resources).
bool takeReading(readAhead *a, listingJob *j, const std::string &name, listingRead *r,
                 std::vector<listingJob *> *below)
{
    if (a == nullptr || j == nullptr || j->name != name)
        return false;
    std::unique_lock<std::mutex> hold = holdLock(a->lock);
    if (j->state == JOB_QUEUED) {
        a->queue.erase(j);
        j->state = JOB_TAKEN;
        j->takenHere = true;
        return false;
    }
    if (j->state == JOB_RUNNING) {
        a->awaited = j;
        a->mainWaits.wait(hold, [j] { return j->state != JOB_RUNNING; });
        a->awaited = nullptr;
    }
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
    bool wake = a->idle > 0 && workAvailableLocked(a) && (roomy || a->idle == int(a->threads.size()));
    hold.unlock();
    if (wake)
        a->workersWait.notify_one();
    return true;
}

// The jobs of a listing whose scan level is done with it: what it did not take is not wanted,
// nor is anything queued below a reading it did not take.
void dropJobsLocked(readAhead *a, std::vector<listingJob *> *jobs)
{
    for (listingJob *&j : *jobs) {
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

void dropJobs(readAhead *a, std::vector<listingJob *> *jobs)
{
    if (a == nullptr || jobs->empty())
        return;
    // No thread looks at a job the main thread has taken: those go without the lock.
    bool others = false;
    for (listingJob *&j : *jobs) {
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
        std::unique_lock<std::mutex> hold = holdLock(a->lock);
        int held = a->inWindow;
        dropJobsLocked(a, jobs);
        wake = a->inWindow < held && a->idle > 0 && workAvailableLocked(a);
    }
    if (wake)
        a->workersWait.notify_all();
}

// Names the scan is done with: to the threads to be freed while they run, else freed here.
void releaseNames(readAhead *a, vuq_host_namelist *names)
{
    if (names->count == 0)
        return;
    if (a != nullptr && !a->threads.empty() && a->namesPending < NAMES_PENDING) {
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

// The reading of the listing of `dir`, taken from the read-ahead when a thread has made it
// (with the jobs of its subdirectories in *below), else made here.
void readForScan(const char *dir, uint16_t hidden, listingJob *job, listingRead *r,
                 std::vector<listingJob *> *below)
{
    s_searchAttr = hidden ? 0x16 : 0x10;
    s_openError = 0;
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_opendir - startup (with '%s')\n", dir ? dir : "");
        fflush(stdout);
    }
    if (!dir || !*dir)
        return;
    std::string name = listingName(dir);
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_opendir: dir modified to '%s'\n", name.c_str());
        fflush(stdout);
    }
    bool ahead = takeReading(s_ahead, job, name, r, below);
    if (ahead && lackedResources(*r)) {
        vuq_host_freeNames(&r->names);
        *r = listingRead{};
        dropJobs(s_ahead, below);
        ahead = false;
    }
    if (!ahead) {
        readListing(name, r);
        if (lackedResources(*r) && s_ahead != nullptr && !s_ahead->threads.empty()) {
            // The threads hold descriptors and listings of their own: without them this reading
            // is the one a scan alone would make, and so are its messages.
            haltThreads(s_ahead);
            vuq_host_freeNames(&r->names);
            *r = listingRead{};
            readListing(name, r);
        }
    }
}

// vuq_os2_opendir: the listing of a directory read here.
vuq_os2_dirlist *openListing(const char *dir, uint16_t hidden)
{
    listingRead r;
    readForScan(dir, hidden, nullptr, &r, nullptr);
    return buildListing(&r);
}

int scanDirectory(const char *dir, size_t root, const char *wildcard, int scanFlags,
                  vuq_file_list *list, uint32_t *count, const std::string &place, listingJob *job);

// What the scan expects a name to be stored as (the stored form of its directory's path, then
// the name), with that text's CRC-32: the list's name hash needs the CRC of the stored name, and
// the scan has made it already to load the hash chain ahead.
struct nameHint {
    const std::string *prefix;
    const char *name;
    size_t nameLen;
    uint32_t crc;

    // True with the CRC in *crc when the entry's stored name is the text expected.
    bool names(const vuq_file_entry *entry, uint32_t *crcOut) const
    {
        size_t p = prefix->size();
        if (entry->filenameUTF8 == nullptr || entry->lenUTF8 != p + nameLen ||
            memcmp(entry->filenameUTF8, prefix->data(), p) != 0 ||
            memcmp(entry->filenameUTF8 + p, name, nameLen) != 0)
            return false;
        *crcOut = crc;
        return true;
    }
};

void addEntry(vuq_file_entry **entryOut, const char *name, uint32_t attributes, vuq_file_list *list,
              const nameHint *hint);

// Bytes of every scanned name that name the directory the scan started in (with its '/').
uint16_t s_baseLength = 0;

// Keeps what the scan saw with the entry: reading it later must meet the same file.
void keepScanStatus(vuq_file_entry *entry, const vuq_host_status &st)
{
    if (entry == nullptr || entry->action == VUQ_ACTION_FAILED)
        return;
    vuq_scan_status &s = entry->scan;
    s.kind = uint8_t(st.kind);
    s.baseLength = s_baseLength;
    s.mode = st.mode;
    s.device = st.device;
    s.inode = st.inode;
    s.size = st.size;
    s.atime = st.atime;
    s.mtime = st.mtime;
    s.ctime = st.ctime;
}

// One name of a listing: taken, recursed into, or skipped with its message. Adds to *running.
// `known` is the status the directory listing read for the name, or none.
// The name is at position `at` of the listing of the directory at `place` in the walk; `job` is
// the listing of the path queued to be read ahead, or none.
void scanName(const std::string &path, size_t root, const char *wildcard, int scanFlags,
              vuq_file_list *list, uint32_t *running, const vuq_host_status *known,
              const std::string &place, uint32_t at, listingJob *job, const nameHint *hint)
{
    int level = vuq_getDebugLevel();
    vuq_host_status st;
    // The listing has read every name's status already: one lstat per entry.
    int rc = 0;
    if (known != nullptr)
        st = *known;
    else
        rc = vuq_host_lstat(path.c_str(), &st);
    if (rc != 0) {
        fprintf(stderr, "warning: skipping '%s': %s\n", path.c_str(), vuq_host_errorText(rc));
        fflush(stderr);
        return;
    }
    uint32_t attr = st.attributes;
    if (level > 4) {
        // The attribute query with its own trace; the bits are those of the status just read.
        vuq_os2_getFileMode(path.c_str());
        printf("result of vuq_os2_getFileMode(): ulAttr = %ld\n", long(attr));
        fflush(stdout);
    }
    bool isDir = st.kind == VUQ_HOST_KIND_DIRECTORY;
    if (isDir && (scanFlags & VUQ_SCAN_RECURSE)) {
        vuq_file_entry *entry = nullptr;
        addEntry(&entry, path.c_str(), attr, list, hint);
        if (!entry)
            return;
        keepScanStatus(entry, st);
        if (entry->action == VUQ_ACTION_FAILED)
            return; // its name cannot be stored, nor can any name below it
        if (level > 6) {
            printf("vuq_os2_makeFileList: next dir:  %s(0x%lX)\n", path.c_str(), (unsigned long)attr);
            fflush(stdout);
        }
        uint32_t below = 0;
        scanDirectory(path.c_str(), root, wildcard, scanFlags, list, &below,
                      s_ahead != nullptr ? placeBelow(place, at) : std::string(), job);
        entry->noOfFilesInDir = below;
        if (level > 4) {
            printf("vuq_os2_makeFileList: dir %s has %lu files to archive\n", path.c_str(),
                   (unsigned long)below);
            fflush(stdout);
        }
        *running += below;
        return;
    }
    if (!pathMatches(path, root, wildcard, scanFlags, level)) {
        if (level > 6) {
            printf("skip file: %s(0x%lX)\n", path.c_str(), (unsigned long)attr);
            fflush(stdout);
        }
        return;
    }
    if (!isDir && st.kind != VUQ_HOST_KIND_FILE) {
        // Links are not archived (and never followed); FIFOs, sockets and devices have no data
        // that could be restored.
        fprintf(stderr, "warning: skipping %s '%s'\n", vuq_osdep_skippedKind(st.kind, st.mode), path.c_str());
        fflush(stderr);
        return;
    }
    if (level > 6) {
        printf("next file: %s(0x%lX)\n", path.c_str(), (unsigned long)attr);
        fflush(stdout);
    }
    vuq_file_entry *entry = nullptr;
    addEntry(&entry, path.c_str(), attr, list, hint);
    keepScanStatus(entry, st);
    if (entry && entry->action != VUQ_ACTION_FAILED)
        (*running)++;
}

int scanDirectory(const char *dir, size_t root, const char *wildcard, int scanFlags,
                  vuq_file_list *list, uint32_t *count, const std::string &place, listingJob *job)
{
    int level = vuq_getDebugLevel();
    vuq_trace(4, "vuq_os2_makeFileList - startup\n");
    fflush(stdout);
    if (level > 4) {
        printf("vuq_os2_makeFileList arguments:\n");
        printf("- dir:              '%s'\n", dir);
        printf("- wildcard:         '%s'\n", wildcard);
        printf("- doFlags:          '%d'\n", scanFlags);
        printf("- pFileList:        '%lX'\n", (unsigned long)(uintptr_t)list);
        fflush(stdout);
    }
    uint32_t running = 0;
    bool here = dir[0] == 0 || strcmp(dir, ".") == 0;
    // An empty directory text means the current directory; its paths are the names alone.
    // One job per name of the reading (none for a name that is no directory), in its order.
    listingRead r;
    std::vector<listingJob *> jobs;
    readForScan(here ? "." : dir, (scanFlags & VUQ_SCAN_HIDDEN) ? 1 : 0, job, &r, &jobs);
    bool jobsMade = !jobs.empty(); // by the thread that read it
    if (!r.isDirectory || r.readRc != 0) {
        if (r.isDirectory) {
            s_openError = r.readRc;
            fprintf(stderr, "vuq_os2_makeFileList: Error: cannot read directory '%s': %s\n", dir,
                    vuq_host_errorText(s_openError));
            fflush(stderr);
        } else {
            printf("vuq_os2_makeFileList: Error: %s is no directory\n", dir);
        }
        dropJobs(s_ahead, &jobs);
        vuq_host_freeNames(&r.names);
        *count = 0;
        vuq_trace(4, "vuq_os2_makeFileList - finished\n");
        fflush(stdout);
        return 0;
    }
    if (level > 1) {
        printf("scanning directory '%s'\n", dir);
        fflush(stdout);
    }
    size_t dirLen = here ? 0 : strlen(dir);
    bool withSeparator = dirLen > 0 && dir[dirLen - 1] != '/';
    if ((scanFlags & VUQ_SCAN_RECURSE) != 0 && !jobsMade)
        submitSubdirectories(s_ahead, r, dir, dirLen, withSeparator, place, &jobs);
    const vuq_host_namelist &names = r.names;
    // Every path of this directory is built in one buffer: its prefix stays, each name replaces
    // the one before.
    std::string path(dir, dirLen);
    if (withSeparator)
        path.push_back('/');
    const size_t prefixLen = path.size();
    // Each name goes into the list's name hash, whose chains are cache misses: the chain of the
    // name after next is asked for, the next one's loaded, while this one is added. The CRC-32
    // that finds the chain is made from the stored form of this directory's path and the name,
    // and is handed on to the hash when the entry's stored name is that text. Where calls are
    // counted (debug levels above 0) the hash makes its own and the hint is that of the path.
    const bool hinted = !vuq_serialAtThisDebugLevel();
    std::string stored;
    uint32_t prefix;
    if (hinted) {
        stored = path;
        vuq_util_cleanIntPath(stored.data());
        stored.resize(strlen(stored.c_str()));
        if (!stored.empty())
            stored.push_back('/');
        prefix = vuq_crc32(0, stored.data(), stored.size());
    } else {
        prefix = withSeparator ? vuq_crc32(vuq_crc32(0, dir, dirLen), "/", 1) : vuq_crc32(0, dir, dirLen);
    }
    auto crcOf = [prefix, &names](uint32_t i) {
        return vuq_crc32(prefix, names.names[i], strlen(names.names[i]));
    };
    uint32_t crcs[3] = {0, 0, 0}; // of name i at i % 3
    if (hinted && names.count > 0)
        crcs[0] = crcOf(0);
    crcs[1] = names.count > 1 ? crcOf(1) : 0;
    if (names.count > 0)
        vuq_list_hashPrefetchSlot(list->pFileHash, crcs[1]);
    for (uint32_t i = 0; i < names.count; i++) {
        const char *name = names.names[i];
        if (i + 1 < names.count) {
            vuq_list_hashPrefetch(list->pFileHash, crcs[(i + 1) % 3]);
            if (i + 2 < names.count) {
                crcs[(i + 2) % 3] = crcOf(i + 2);
                vuq_list_hashPrefetchSlot(list->pFileHash, crcs[(i + 2) % 3]);
            }
        }
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        size_t nameLen = strlen(name);
        path.resize(prefixLen);
        path.append(name, nameLen);
        const vuq_host_status &known = names.status[i];
        nameHint hint{&stored, name, nameLen, crcs[i % 3]};
        scanName(path, root, wildcard, scanFlags, list, &running,
                 known.kind != VUQ_HOST_KIND_MISSING ? &known : nullptr, place, i,
                 i < jobs.size() ? jobs[i] : nullptr, hinted ? &hint : nullptr);
    }
    dropJobs(s_ahead, &jobs);
    releaseNames(s_ahead, &r.names);
    *count = running;
    vuq_trace(4, "vuq_os2_makeFileList - finished\n");
    fflush(stdout);
    return 0;
}

} // namespace

// ---- directory reader ----

vuq_os2_dirlist *vuq_os2_opendir(const char *dir, uint16_t hidden)
{
    return openListing(dir, hidden);
}

vuq_os2_dirent *vuq_os2_readdir(vuq_os2_dirlist *list)
{
    static vuq_os2_dirent record;
    vuq_os2_direntry *e = nextEntry(list);
    if (!e)
        return nullptr;
    memset(&record, 0, sizeof record);
    // Linux names have at most 255 bytes; the record holds 259.
    size_t len = strnlen(e->entryName, sizeof record.entryName - 1);
    memcpy(record.entryName, e->entryName, len);
    record.recordLength = uint32_t(len);
    record.nameLength = uint32_t(len);
    record.entrySize = e->entrySize;
    record.entryAttr = e->entryAttr;
    record.entryTime = e->entryTime;
    record.entryDate = e->entryDate;
    return &record;
}

char *vuq_os2_readd(vuq_os2_dirlist *list)
{
    vuq_os2_dirent *record = vuq_os2_readdir(list);
    return record ? record->entryName : nullptr;
}

void vuq_os2_closedir(vuq_os2_dirlist *list)
{
    if (!list)
        return;
    freeDirList(list->pFirstEntry);
    free(list);
}

int vuq_os2_IsFileSystemFAT(const char *path)
{
    (void)path;
    return 0; // names on Linux file systems are never folded to lower case
}

// ---- scan ----

int vuq_os2_makeFileList(const char *dir, const char *wildcard, int scanFlags, vuq_file_list *list,
                         uint32_t *count)
{
    uint32_t dummy = 0;
    if (!count)
        count = &dummy;
    if (!dir || !wildcard || !list) {
        fputs("vuq_os2_makeFileList: Error: cannot work with a NULL pointer\n", stdout);
        fflush(stdout);
        *count = 0;
        return 0;
    }
    // The paths of the current directory are the names alone: nothing to leave out of a match.
    bool here = dir[0] == 0 || strcmp(dir, ".") == 0;
    size_t dirLen = strlen(dir);
    size_t root = here ? 0 : dirLen + (dir[dirLen - 1] == '/' ? 0 : 1);
    s_baseLength = root <= 0xFFFF ? uint16_t(root) : 0;
    s_ahead = startReadAhead(scanFlags, list->pFileHash);
    int rc = scanDirectory(dir, root, wildcard, scanFlags, list, count, std::string(), nullptr);
    readAhead *a = s_ahead;
    s_ahead = nullptr;
    stopReadAhead(a);
    return rc;
}

const char *vuq_osdep_skippedKind(int kind, uint32_t mode)
{
    if (kind == VUQ_HOST_KIND_SYMLINK)
        return "symbolic link";
    switch (mode & 0170000) { // the file type bits of the status mode
    case 0010000:
        return "FIFO";
    case 0140000:
        return "socket";
    case 0020000:
        return "character device";
    case 0060000:
        return "block device";
    default:
        return "file of another kind";
    }
}

int vuq_osdep_makeFileList(const char *dir, const char *wildcard, int scanFlags, vuq_file_list *list,
                           uint32_t *count)
{
    return vuq_os2_makeFileList(dir, wildcard, scanFlags, list, count);
}

namespace {

void addEntry(vuq_file_entry **entryOut, const char *name, uint32_t attributes, vuq_file_list *list,
              const nameHint *hint)
{
    vuq_trace(4, "vuq_osdep_addFileToFileList - startup\n");
    fflush(stdout);
    if (entryOut)
        *entryOut = nullptr;
    if (!name || !list) {
        fputs("vuq_osdep_addFileToFileList: Error: cannot work with a NULL pointer\n", stdout);
        fflush(stdout);
        return;
    }
    auto *entry = static_cast<vuq_file_entry *>(
        vuq_calloc_lasting(sizeof(vuq_file_entry), "vuq_osdep_addFileToFileList"));
    if (!entry)
        vuq_outOfMemory("vuq_osdep_addFileToFileList: Error: couldn't allocate memory for new file in file list\n");
    // The whole name is kept: a cut name would be archived as another file.
    size_t len = strlen(name);
    auto *copy = static_cast<char *>(
        vuq_callocOrExit(len + 1, 1, "vuq_osdep_addFileToFileList: filenameExt",
                         "vuq_osdep_addFileToFileList: couldn't allocate memory for filename\n"));
    memcpy(copy, name, len + 1);
    entry->filenameExt = copy;
    entry->lenExt = uint16_t(len > 0xFFFF ? 0xFFFF : len);
    entry->attributes = attributes;
    entry->pNextFile = nullptr;
    entry->noOfFilesInDir = 0;
    // A name that no archive record can hold (its UTF-8 form may be longer than the name) is
    // never cut and stored as another name: the entry joins the list as failed, so that the run
    // lists it and does not end as a success. It is not hashed: no other entry can be it.
    if (vuq_fe_makeFilenameUTF8(entry) != 0 || !entry->filenameUTF8 ||
        entry->lenUTF8 > VUQ_FERECORD_MAXNAME) {
        fprintf(stderr, "warning: skipping '%s': name longer than %d bytes\n", name,
                VUQ_FERECORD_MAXNAME);
        fflush(stderr);
        if (!entry->filenameUTF8) {
            auto *raw = static_cast<char *>(
                vuq_callocOrExit(len + 1, 1, "vuq_osdep_addFileToFileList: filenameUTF8",
                                 "vuq_osdep_addFileToFileList: couldn't allocate memory for filename\n"));
            memcpy(raw, name, len + 1);
            entry->filenameUTF8 = raw;
            entry->lenUTF8 = entry->lenExt;
        }
        char remark[96];
        snprintf(remark, sizeof remark, "name longer than %d bytes in the archive", VUQ_FERECORD_MAXNAME);
        vuq_fe_addRemark(entry, remark);
        entry->action = VUQ_ACTION_FAILED;
    } else if (entry->lenUTF8 == 0) {
        // Nothing is left of the name once it is made relative (".", "..", "/"): no entry can be
        // stored under it. The caller says why.
        vuq_fe_addRemark(entry, "no name is left to store it under");
        entry->action = VUQ_ACTION_FAILED;
    } else {
        entry->action = VUQ_ACTION_ADD;
    }
    uint32_t crc = 0;
    if (hint != nullptr && hint->names(entry, &crc)) {
        vuq_list_addToFileListCRC(list, entry, crc);
        if (entry->action == VUQ_ACTION_ADD)
            vuq_list_addFileToHashCRC(list, entry, crc);
    } else {
        vuq_list_addToFileList(list, entry);
        if (entry->action == VUQ_ACTION_ADD)
            vuq_list_addFileToHash(list, entry);
    }
    if (entryOut)
        *entryOut = entry;
    vuq_trace(4, "vuq_osdep_addFileToFileList - finished\n");
    fflush(stdout);
}

} // namespace

void vuq_osdep_addFileToFileList(vuq_file_entry **entryOut, const char *name, uint32_t attributes,
                                 vuq_file_list *list)
{
    addEntry(entryOut, name, attributes, list, nullptr);
}
