// output.cpp -- standard output written in batches when no one watches it on a terminal

#include "engine/output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/os2/host.h"

namespace {

constexpr size_t HOLD_BYTES = 64 * 1024;
constexpr uint64_t HOLD_MICROS = 100000;

// What stdout holds. Both streams' writers use it, and glibc locks each stream on its own.
struct held {
    std::mutex lock;
    char bytes[HOLD_BYTES];
    size_t used = 0;
    uint64_t lastWrite = 0;
    bool failed = false;
};

held *s_held = nullptr;

// Writes the held bytes to descriptor 1; false when that failed. The caller holds the lock.
bool writeHeld(held &h)
{
    h.lastWrite = vuq_host_monotonicMicros();
    if (h.used == 0)
        return true;
    const int rc = vuq_host_write(1, h.bytes, h.used);
    h.used = 0;
    if (rc != 0)
        h.failed = true;
    return rc == 0;
}

ssize_t writeOut(void *, const char *buf, size_t size)
{
    held &h = *s_held;
    std::lock_guard<std::mutex> guard(h.lock);
    bool ok = true;
    if (h.used + size > HOLD_BYTES)
        ok = writeHeld(h);
    if (size >= HOLD_BYTES) {
        if (vuq_host_write(1, buf, size) != 0) {
            h.failed = true;
            ok = false;
        }
        h.lastWrite = vuq_host_monotonicMicros();
    } else {
        memcpy(h.bytes + h.used, buf, size);
        h.used += size;
        if (vuq_host_monotonicMicros() - h.lastWrite >= HOLD_MICROS && !writeHeld(h))
            ok = false;
    }
    return ok ? ssize_t(size) : -1;
}

ssize_t writeErr(void *, const char *buf, size_t size)
{
    {
        std::lock_guard<std::mutex> guard(s_held->lock);
        writeHeld(*s_held);
    }
    return vuq_host_write(2, buf, size) == 0 ? ssize_t(size) : -1;
}

void flushAtExit()
{
    vuq_out_flush();
}

} // namespace

void vuq_out_holdStandardOutput()
{
    if (s_held != nullptr || vuq_host_isTerminal(1))
        return;
    auto *h = new (std::nothrow) held;
    if (h == nullptr)
        return;
    FILE *out = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, writeOut, nullptr, nullptr});
    FILE *err = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, writeErr, nullptr, nullptr});
    if (out == nullptr || err == nullptr || atexit(flushAtExit) != 0) {
        if (out != nullptr)
            fclose(out);
        if (err != nullptr)
            fclose(err);
        delete h;
        return;
    }
    // Unbuffered: each print reaches writeOut at once, so the stream itself never holds bytes
    // that the exit would write after flushAtExit has run.
    setvbuf(out, nullptr, _IONBF, 0);
    setvbuf(err, nullptr, _IONBF, 0);
    fflush(stdout);
    fflush(stderr);
    s_held = h;
    stdout = out;
    stderr = err;
}

int vuq_out_flush()
{
    fflush(stdout);
    if (s_held == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(s_held->lock);
    writeHeld(*s_held);
    return s_held->failed ? -1 : 0;
}
