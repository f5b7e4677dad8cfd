// alloc.cpp -- allocation wrappers over the C library, and the inert tracking hooks

#include "engine/alloc.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "engine/ahead.h"
#include "engine/types.h"
#include "platform/os2/host.h"

void *vuq_malloc(size_t size, const char *)
{
    return std::malloc(size);
}

void *vuq_calloc(size_t count, size_t size, const char *)
{
    return std::calloc(count, size);
}

void *vuq_realloc(void *pointer, size_t size, const char *)
{
    return std::realloc(pointer, size);
}

int vuq_free(void *pointer)
{
    std::free(pointer);
    return 0;
}

namespace {

[[noreturn]] void endForNoMemory()
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(VUQ_MSG_NOMEM);
}

} // namespace

void vuq_outOfMemory(const char *text)
{
    std::fputs(text, stderr);
    endForNoMemory();
}

void vuq_outOfMemoryf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    endForNoMemory();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// Small enough that the block paged in ahead costs little memory on a small run (the 64 MiB a
// first run over 250 MB may take), large enough for two 2 MiB pages.
constexpr size_t LASTING_BLOCK = size_t(4) << 20;

// Each thread carves from a block of its own: no lock.

// The next block, mapped and paged in by a thread of its own while the current one is used:
// the system clears every page it hands out, and on the caller's thread that cost as much as
// filling the entries. The thread is the one thread of a unit of work ahead, started at the
// first block taken; the unit's lock guards the two fields.
struct spareBlock {
    vuq_ahead *unit = nullptr;
    void *block = nullptr; // paged in, not taken yet
    bool asked = false;    // the thread is to prepare the next
    bool busy = false;     // asked, or being prepared
};
spareBlock *s_spare = nullptr; // made once, never freed: an exit may come at any step

void prepareSpares(vuq_ahead *unit, int thread, void *)
{
    std::unique_lock<std::mutex> hold = vuq_ahead_hold(unit);
    while (vuq_ahead_waitThread(unit, hold, thread, [] { return s_spare->asked; })) {
        s_spare->asked = false;
        hold.unlock();
        void *block = vuq_host_mapLasting(LASTING_BLOCK);
        if (block != nullptr)
            vuq_host_pageIn(block, LASTING_BLOCK);
        hold.lock();
        s_spare->block = block;
        s_spare->busy = false;
    }
}

void *takeBlock()
{
    static const bool running = [] {
        auto *s = new (std::nothrow) spareBlock;
        if (s == nullptr)
            return false;
        s->unit = vuq_ahead_new(VUQ_AHEAD_MEMORY);
        if (s->unit == nullptr)
            return false;
        s_spare = s;
        // No thread to be had: the blocks are paged in as used.
        return vuq_ahead_start(s->unit, 1, prepareSpares, nullptr) == 1;
    }();
    void *block = nullptr;
    if (running) {
        std::unique_lock<std::mutex> hold = vuq_ahead_hold(s_spare->unit);
        block = s_spare->block;
        s_spare->block = nullptr;
        // While one is being prepared, the next is mapped here and none more is asked for.
        if (!s_spare->busy) {
            s_spare->busy = true;
            s_spare->asked = true;
            vuq_ahead_wakeThread(s_spare->unit, 0);
        }
    }
    if (block == nullptr)
        block = vuq_host_mapLasting(LASTING_BLOCK);
    return block;
}

} // namespace
#endif

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// A thread's block that pieces are carved from, one after the other.
struct carvedBlock {
    char *next = nullptr;
    size_t left = 0;
};

// `size` bytes of b, which is first refilled with blockSize bytes from take when it has fewer
// left; null when take gives none.
void *carve(carvedBlock &b, size_t size, size_t blockSize, void *(*take)(size_t, const char *),
            const char *label)
{
    if (b.left < size) {
        void *block = take(blockSize, label);
        b.next = static_cast<char *>(block);
        b.left = block != nullptr ? blockSize : 0;
        if (block == nullptr)
            return nullptr;
    }
    void *room = b.next;
    b.next += size;
    b.left -= size;
    return room;
}

thread_local carvedBlock t_lasting;
thread_local carvedBlock t_records;
thread_local carvedBlock t_texts;
constexpr size_t SMALL_BLOCK = 65536;

} // namespace
#endif

void *vuq_calloc_lasting(size_t size, const char *label)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under the sanitizers every record is an allocation of its own, watched at its bounds.
    return vuq_calloc(1, size, label);
#else
    size = (size + 15) & ~size_t(15);
    if (size == 0 || size > LASTING_BLOCK / 64)
        return vuq_calloc(1, size, label);
    void *room = carve(t_lasting, size, LASTING_BLOCK, [](size_t, const char *) { return takeBlock(); }, label);
    return room != nullptr ? room : vuq_calloc(1, size, label);
#endif
}

void *vuq_calloc_lastingSmall(size_t size, bool packed, const char *label)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return vuq_calloc(1, size, label);
#else
    if (!packed)
        size = (size + 7) & ~size_t(7);
    if (size == 0 || size > SMALL_BLOCK / 16)
        return vuq_calloc(1, size, label);
    // Lasting blocks are 16-byte aligned.
    return carve(packed ? t_texts : t_records, size, SMALL_BLOCK, vuq_calloc_lasting, label);
#endif
}

// The hooks keep the call sites of a pointer tracker that this build does not carry.
int vuq_alloc_init(int) { return 0; }
int vuq_alloc_done() { return 0; }
int vuq_show_ptr() { return 0; }
int vuq_set_mark() { return 0; }
int vuq_chk_mark() { return 0; }
int vuq_get_ptr_p(const void *) { return 0; }
int vuq_get_ptr_ps(const void *, size_t) { return 0; }
int vuq_get_ptr_i(int) { return 0; }
int vuq_set_ptr_i(int) { return 0; }
int vuq_add_ptr(const void *, size_t, const char *) { return 0; }
int vuq_chk_ptr(const void *) { return 0; }
int vuq_free_ptr(const void *) { return 0; }
