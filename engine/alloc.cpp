// alloc.cpp -- allocation wrappers over the C library, and the inert tracking hooks

#include "engine/alloc.h"

#include <cstdlib>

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
