// alloc.h -- allocation wrappers of the engine and the tools, and the (inert) tracking hooks
//
// The wrappers behave exactly as the C library's malloc, calloc, realloc and free. The label
// names the allocation (for example "vuq_chap_readAllBlockHeader"); it is accepted and not used.
// They print nothing and never end the program: a caller whose allocation fails, and that cannot
// go on without it, ends the program through vuq_outOfMemory with a message naming what it
// allocated.

#ifndef VUQ_ENGINE_ALLOC_H
#define VUQ_ENGINE_ALLOC_H

#include <cstddef>

// The block, or null when the C library gives none.
void *vuq_malloc(size_t size, const char *label);
void *vuq_calloc(size_t count, size_t size, const char *label);
void *vuq_realloc(void *pointer, size_t size, const char *label);
// Release a block (null is allowed); returns 0.
int vuq_free(void *pointer);

// The end of a run that has no memory for what it must have: writes text (the caller's own
// message, line end included where it has one) on standard error, flushes both standard streams
// and exits with VUQ_MSG_NOMEM (-2). The exit handlers run as after any exit.
[[noreturn]] void vuq_outOfMemory(const char *text);
// The same with a message made from a printf format.
[[noreturn]] void vuq_outOfMemoryf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// vuq_calloc for a block the caller cannot go on without: the block, or vuq_outOfMemory(failText).
// Inline, so that the call of vuq_calloc is made from the caller's own object: the fuzz harness
// puts every vuq_calloc of an input into an arena by wrapping that symbol at link time, and a
// call made inside alloc.cpp would pass by the wrapper (and leak from input to input).
inline void *vuq_callocOrExit(size_t count, size_t size, const char *label, const char *failText)
{
    void *p = vuq_calloc(count, size, label);
    if (p == nullptr)
        vuq_outOfMemory(failText);
    return p;
}

// Zero-filled room of `size` bytes for a record that lives until the program ends and is never
// given to vuq_free (the file entries of a list or chapter): carved from large blocks of its
// own, which the system fills in 2 MiB pages where it can. Hundreds of thousands of entries on
// the C library's heap cost a page fault every 16 entries. Null when there is no memory.
void *vuq_calloc_lasting(size_t size, const char *label);
// The same for many small pieces: carved one after the other, in steps of 8 bytes (`packed`
// false: records) or of 1 (`packed` true: texts), from 64 KiB taken with vuq_calloc_lasting, a
// piece of its own for each kind and thread. Null when there is no memory.
void *vuq_calloc_lastingSmall(size_t size, bool packed, const char *label);

// Tracking hooks: each does nothing and returns 0. The tools call vuq_alloc_init (50000) at
// start-up, vuq_alloc_done before their final report and vuq_show_ptr at high debug levels.
int vuq_alloc_init(int count);
int vuq_alloc_done();
int vuq_show_ptr();
int vuq_set_mark();
int vuq_chk_mark();
int vuq_get_ptr_p(const void *pointer);
int vuq_get_ptr_ps(const void *pointer, size_t size);
int vuq_get_ptr_i(int index);
int vuq_set_ptr_i(int index);
int vuq_add_ptr(const void *pointer, size_t size, const char *label);
int vuq_chk_ptr(const void *pointer);
int vuq_free_ptr(const void *pointer);

#endif
