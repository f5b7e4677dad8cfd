// alloc.cpp -- allocation wrappers over the C library, and the inert tracking hooks

#include "engine/alloc.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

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
struct lastingBlock {
    char *next = nullptr;
    size_t left = 0;
};
thread_local lastingBlock t_lasting;

// The next block, mapped and paged in by a thread of its own while the current one is used:
// the system clears every page it hands out, and on the caller's thread that cost as much as
// filling the entries.
std::atomic<void *> s_spare{nullptr};
std::atomic<bool> s_preparing{false};

void prepareSpare()
{
    void *block = vuq_host_mapLasting(LASTING_BLOCK);
    if (block != nullptr)
        vuq_host_pageIn(block, LASTING_BLOCK);
    s_spare.store(block);
    s_preparing.store(false);
}

void *takeBlock()
{
    void *block = s_spare.exchange(nullptr);
    if (block == nullptr)
        block = vuq_host_mapLasting(LASTING_BLOCK);
    if (!s_preparing.exchange(true)) {
        try {
            std::thread(prepareSpare).detach();
        } catch (...) {
            s_preparing.store(false); // no thread to be had: the blocks are paged in as used
        }
    }
    return block;
}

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
    lastingBlock &b = t_lasting;
    if (b.left < size) {
        void *block = takeBlock();
        if (block == nullptr)
            return vuq_calloc(1, size, label);
        b.next = static_cast<char *>(block);
        b.left = LASTING_BLOCK;
    }
    void *room = b.next;
    b.next += size;
    b.left -= size;
    return room;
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
