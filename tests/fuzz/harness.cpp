// harness.cpp -- shared harness of the libFuzzer targets: exit trap, per-input memory arena, archive streams

#include "tests/fuzz/harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "engine/blocks.h"
#include "engine/codepage.h"
#include "engine/datafiles.h"
#include "engine/types.h"
#include "engine/util.h"
#include "platform/osdep.h"

// The tool-module globals the engine reads; each target sets them from the archive it reads.
uint32_t currBlockSize = 61440;
uint32_t currCompression = 5;

namespace vuqfuzz {

std::jmp_buf g_exitJump;
volatile int g_trapExit = 0;
volatile int g_exitCode = 0;

namespace {

bool g_initialized = false;
bool g_recording = false;
bool g_dfUsed = false; // the data file table was set up for the current input
// Live allocations of the engine made during the current input.
std::unordered_set<void *> *g_live = nullptr;
// The header of data file 0 of the stand-in table set up after an input (see end()).
vuq_datafile_header *g_standInHeader = nullptr;
std::vector<FILE *> *g_streams = nullptr;

void ensureSets()
{
    if (g_live == nullptr) {
        g_live = new std::unordered_set<void *>;
        g_streams = new std::vector<FILE *>;
    }
}

} // namespace

void initOnce()
{
    if (g_initialized)
        return;
    g_initialized = true;
    ensureSets();
    static char codepage[64] = "UTF-8";
    vuq_utf8_inittables(codepage);
    vuq_osdep_init();
}

void setDebugLevel(int level)
{
    if (vuq_getDebugLevel() != level)
        vuq_setDebugLevel(level);
}

void begin()
{
    initOnce();
    g_recording = true;
}

int dfInit(vuq_archive_chunk *archive, FILE *mainStream, const char *mainPath)
{
    g_dfUsed = true;
    int rc = vuq_df_init(archive, mainStream, mainPath);
    if (g_standInHeader != nullptr && vuq_df_getCurrDataFile(0) != g_standInHeader) {
        std::free(g_standInHeader); // the stand-in table is gone now
        g_standInHeader = nullptr;
    }
    return rc;
}

void adoptStream(FILE *stream)
{
    if (stream == nullptr)
        return;
    for (FILE *s : *g_streams)
        if (s == stream)
            return;
    g_streams->push_back(stream);
}

void end()
{
    g_recording = false;
    setDebugLevel(0);
    // The block table's storage was allocated for this input: empty the table now, through the
    // engine, so that the next set-up does not release storage the arena gives back below.
    vuq_block_init(vuq_getBlockSize(), vuq_getCompression());
    if (g_dfUsed && (g_standInHeader == nullptr || vuq_df_getCurrDataFile(0) != g_standInHeader)) {
        // Data files the engine opened for this input: their headers are still in the arena.
        int count = vuq_df_getFileCount();
        for (int n = 0; n < count; n++) {
            vuq_datafile_header *h = vuq_df_getCurrDataFile(n);
            if (h == nullptr || h->fileHandle == nullptr)
                continue;
            if (h->fileStatus == VUQ_DATAFILE_OPENREAD || h->fileStatus == VUQ_DATAFILE_OPENREADWRITE)
                adoptStream(h->fileHandle);
            h->fileHandle = nullptr;
            h->fileStatus = VUQ_DATAFILE_CLOSED;
        }
        // The table itself is about to be released with the arena: put a stand-in table of the
        // process in its place (made outside the arena), so that the next set-up releases that
        // one and never a block of this input.
        vuq_archive_chunk standIn{};
        vuq_df_init(&standIn, nullptr, "vuqfuzz.vuq");
        g_standInHeader = vuq_df_getCurrDataFile(0);
    }
    g_dfUsed = false;
    for (FILE *s : *g_streams)
        std::fclose(s);
    g_streams->clear();
    for (void *p : *g_live)
        std::free(p);
    g_live->clear();
}

FILE *memoryStream(const uint8_t *data, size_t size)
{
    int fd = memfd_create("vuqfuzz", 0);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            std::perror("write");
            std::abort();
        }
        done += size_t(n);
    }
    lseek(fd, 0, SEEK_SET);
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        std::perror("fdopen");
        std::abort();
    }
    g_streams->push_back(f);
    return f;
}

const std::string &scratchDir()
{
    static std::string dir; // removed with what lies in it when the process ends
    if (dir.empty()) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/vuqfuzz-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = buf.data();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
    }
    return dir;
}

void splitInput(const uint8_t *data, size_t size, const uint8_t **first, size_t *firstSize,
                const uint8_t **second, size_t *secondSize)
{
    static const char sep[] = "VUQFUZZ|";
    const size_t sepLen = sizeof sep - 1;
    *first = data;
    *firstSize = size;
    *second = data + size;
    *secondSize = 0;
    if (size < sepLen)
        return;
    for (size_t i = 0; i + sepLen <= size; i++) {
        if (std::memcmp(data + i, sep, sepLen) == 0) {
            *firstSize = i;
            *second = data + i + sepLen;
            *secondSize = size - i - sepLen;
            return;
        }
    }
}

} // namespace vuqfuzz

// ---- link-time wrappers (-Wl,--wrap=...) ----

using vuqfuzz::g_live;
using vuqfuzz::g_recording;

extern "C" {

[[noreturn]] void __real_exit(int code);
[[noreturn]] void __wrap_exit(int code)
{
    if (vuqfuzz::g_trapExit) {
        vuqfuzz::g_trapExit = 0;
        vuqfuzz::g_exitCode = code;
        std::fflush(stdout);
        std::longjmp(vuqfuzz::g_exitJump, 1);
    }
    __real_exit(code);
}

// vuq_malloc(size_t, const char *), vuq_calloc(size_t, size_t, const char *),
// vuq_realloc(void *, size_t, const char *), vuq_free(void *)
void *__real__Z10vuq_mallocmPKc(size_t size, const char *label);
void *__real__Z10vuq_callocmmPKc(size_t count, size_t size, const char *label);
void *__real__Z11vuq_reallocPvmPKc(void *pointer, size_t size, const char *label);
int __real__Z8vuq_freePv(void *pointer);

void *__wrap__Z10vuq_mallocmPKc(size_t size, const char *label)
{
    void *p = __real__Z10vuq_mallocmPKc(size, label);
    if (p != nullptr && g_recording)
        g_live->insert(p);
    return p;
}

void *__wrap__Z10vuq_callocmmPKc(size_t count, size_t size, const char *label)
{
    void *p = __real__Z10vuq_callocmmPKc(count, size, label);
    if (p != nullptr && g_recording)
        g_live->insert(p);
    return p;
}

void *__wrap__Z11vuq_reallocPvmPKc(void *pointer, size_t size, const char *label)
{
    bool recorded = pointer != nullptr && g_live != nullptr && g_live->erase(pointer) != 0;
    void *p = __real__Z11vuq_reallocPvmPKc(pointer, size, label);
    if (p == nullptr) {
        if (recorded)
            g_live->insert(pointer); // the old block is still there
        return p;
    }
    if (g_recording || recorded)
        g_live->insert(p);
    return p;
}

int __wrap__Z8vuq_freePv(void *pointer)
{
    if (pointer == nullptr)
        return 0;
    if (g_live != nullptr)
        g_live->erase(pointer);
    return __real__Z8vuq_freePv(pointer);
}

} // extern "C"
