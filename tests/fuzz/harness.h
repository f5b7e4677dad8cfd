// harness.h -- shared harness of the libFuzzer targets: exit trap, per-input memory arena, archive streams
//
// The engine ends the process on some damaged archives (after its error line), as the tools
// expect. Under the fuzzer that would stop the run, so the fuzz programs are linked with
// --wrap=exit: inside VUQFUZZ_RUN an exit of the engine jumps back to the harness and counts as
// a clean refusal. A real crash, overrun or undefined behaviour still stops the run.
//
// Every allocation of the engine (vuq_malloc, vuq_calloc, vuq_realloc) made while one input runs
// is recorded and released after it, so that what a damaged archive leaves behind (or what an
// exit in the middle of a reader drops) does not pile up over millions of inputs.

#ifndef VUQ_TESTS_FUZZ_HARNESS_H
#define VUQ_TESTS_FUZZ_HARNESS_H

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct vuq_archive_chunk;

namespace vuqfuzz {

extern std::jmp_buf g_exitJump;
extern volatile int g_trapExit;
extern volatile int g_exitCode;

// Code page tables and the platform layer, once per process (idempotent).
void initOnce();

// The engine's debug level for the current input (end() sets it back to 0); quiet when unchanged.
void setDebugLevel(int level);

// Start one input: allocations are recorded from here on.
void begin();
// End one input: close the streams handed out since begin, release every recorded allocation.
void end();

// A read-only stream over a copy of the bytes in an anonymous memory file (ordinary file
// semantics: seeking past the end works, reading there gives end of file). Closed by end().
// Null for an empty input.
FILE *memoryStream(const uint8_t *data, size_t size);

// vuq_df_init for this input; end() then closes the data files the engine opened. Targets that
// read blocks call this before any other engine allocation of the input.
int dfInit(vuq_archive_chunk *archive, FILE *mainStream, const char *mainPath);

// A stream handed out by the engine (a data file it opened) that end() must close, once.
void adoptStream(FILE *stream);

// A private directory of this process under the system's temporary directory (made once,
// removed when the process ends normally).
const std::string &scratchDir();

// Splits the input at the first occurrence of the 8-byte separator "VUQFUZZ|": the bytes before it
// and the bytes after it (empty when absent).
void splitInput(const uint8_t *data, size_t size, const uint8_t **first, size_t *firstSize,
                const uint8_t **second, size_t *secondSize);

} // namespace vuqfuzz

// Runs one statement as one input: the arena around it, and an exit of the engine inside it
// returns here. The statement should be a call, so that no local of the caller is changed
// between the jump's set-up and the jump.
#define VUQFUZZ_RUN(call)                                                                          \
    do {                                                                                           \
        vuqfuzz::begin();                                                                          \
        if (setjmp(vuqfuzz::g_exitJump) == 0) {                                                    \
            vuqfuzz::g_trapExit = 1;                                                               \
            call;                                                                                  \
        }                                                                                          \
        vuqfuzz::g_trapExit = 0;                                                                   \
        vuqfuzz::end();                                                                            \
    } while (0)

#endif
