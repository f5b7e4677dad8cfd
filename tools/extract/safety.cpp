// safety.cpp -- vuqextract: what keeps a restore inside its target and never half-done: safe
// names below the target, temporary names beside a restored file, the clean end of the program,
// and the data files that cannot be read
//
// Names in an archive are outside input. Whatever a name holds ('/' at its start, ".."
// components), the path that is opened is built from its harmless components only, so it lies
// below the target; the platform layer checks each directory of it again without following
// symbolic links.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/ahead.h"
#include "engine/datafiles.h"
#include "engine/output.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/osdep.h"
#include "tools/common/surroundings.h"
#include "tools/extract/extract.h"

namespace {

std::string tempFile;       // the restore being written (its name in tempDir), removed at an early end
bool cleanupInstalled = false;

// What a signal handler may read: the temporary file's name is published only once it is
// complete (its text stays unchanged while tempNoted is set), the script's name likewise.
volatile sig_atomic_t tempNoted = 0;
const char *volatile tempPath = nullptr;
volatile sig_atomic_t tempDir = -1; // the handle of its directory
volatile sig_atomic_t scriptNoted = 0;
// While an existing file is written in place, its old content is already going and the new one
// is whole only in the verified copy: a signal then waits until the write is done. The signals
// are blocked on this thread; one that another thread takes meanwhile is kept here and raised
// again at the end of the write.
volatile sig_atomic_t holding = 0;
volatile sig_atomic_t heldSignal = 0;

// SIGPIPE is not among them: it is ignored, a reader of the output that goes away (| head) only
// loses the rest of the output, and the run finishes its restore with a non-zero status.
const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

std::vector<int> dataFileState; // per data file: 0 not looked at, 1 usable, -1 not readable

void forgetTempFile()
{
    tempNoted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tempPath = nullptr;
    tempDir = -1;
    tempFile.clear();
}

void removeTemporaries()
{
    // An end in the middle of an in-place write keeps the verified copy: it may be the only
    // whole one.
    if (!tempFile.empty() && tempDir >= 0 && !holding)
        vuq_host_unlinkAt(tempDir, tempFile.c_str());
    forgetTempFile();
    if (g_ext.script != nullptr) {
        fclose(g_ext.script);
        g_ext.script = nullptr;
    }
    if (g_ext.scriptTemp[0] != '\0') {
        scriptNoted = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        (void)vuq_host_remove(g_ext.scriptTemp);
        g_ext.scriptTemp[0] = '\0';
    }
}

void say(const char *text)
{
    (void)vuq_host_write(2, text, strlen(text));
}

// A run killed by a signal removes the file it was writing and the unfinished script, says so,
// then dies of the same signal. Only async-signal-safe calls: unlink, write, signal, raise.
void cleanupOnSignal(int sig)
{
    const int saved = errno;
    if (holding) {
        heldSignal = sig;
        errno = saved;
        return;
    }
    char number[12];
    size_t n = sizeof number - 1;
    number[n] = '\0';
    unsigned value = unsigned(sig);
    do {
        number[--n] = char('0' + value % 10);
        value /= 10;
    } while (value != 0 && n > 0);
    say("\nError: stopped by signal ");
    say(number + n);
    say(" before the run was finished\n");
    if (tempNoted && tempPath != nullptr && tempDir >= 0) {
        vuq_host_unlinkAt(tempDir, tempPath);
        say("       the file being restored is not restored: what was written of it is removed, "
            "an existing file in its place is kept as it was\n");
    }
    if (scriptNoted)
        vuq_host_unlink(g_ext.scriptTemp);
    tempNoted = 0;
    scriptNoted = 0;
    vuq_host_dieOfSignal(sig);
    errno = saved;
}

} // namespace

std::string ext_safeName(const char *name)
{
    std::string out;
    if (name == nullptr)
        return out;
    const char *p = name;
    while (*p != '\0') {
        const char *end = strchr(p, '/');
        size_t len = end != nullptr ? size_t(end - p) : strlen(p);
        bool skip = len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.');
        if (!skip) {
            if (!out.empty())
                out += '/';
            out.append(p, len);
        }
        p += len;
        if (*p == '/')
            p++;
    }
    return out;
}

int ext_isSuspiciousName(const char *utf8)
{
    if (utf8 == nullptr)
        return 0;
    // An absolute name, or one the archiver would have stored without its head. Empty or "."
    // components further in ("a//b", "a/./b", which older archives hold) lead nowhere else.
    if (utf8[0] == '/' || (utf8[0] == '.' && utf8[1] == '/'))
        return 1;
    size_t len = strlen(utf8);
    if (strstr(utf8, "../") != nullptr || strcmp(utf8, "..") == 0)
        return 1;
    return len >= 3 && strcmp(utf8 + len - 3, "/..") == 0;
}

std::string ext_fullName(const char *chapterPath, const std::string &relName)
{
    if (chapterPath == nullptr || strcmp(chapterPath, ".") == 0 || chapterPath[0] == '\0')
        return relName;
    std::string full = chapterPath;
    if (full.back() != '/')
        full += '/';
    return full + relName;
}

void ext_noteTempFile(int dir, const std::string &name)
{
    forgetTempFile();
    if (name.empty() || dir < 0)
        return;
    tempFile = name;
    tempPath = tempFile.c_str();
    tempDir = dir;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tempNoted = 1;
}

void ext_noteScriptTemp(int written)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    scriptNoted = written != 0 && g_ext.scriptTemp[0] != '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void ext_pauseSignals()
{
    if (!holding)
        vuq_host_blockSignals(CLEANUP_SIGNALS, int(sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0]));
}

void ext_resumeSignals()
{
    if (!holding)
        vuq_host_unblockSignals(CLEANUP_SIGNALS, int(sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0]));
}

void ext_holdSignals()
{
    if (holding)
        return;
    heldSignal = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    holding = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    vuq_host_blockSignals(CLEANUP_SIGNALS, int(sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0]));
}

void ext_releaseSignals()
{
    if (!holding)
        return;
    // What was printed about the file reaches the output before a signal that waited ends the
    // program (the handler cannot write what standard output holds back).
    vuq_out_flush();
    fflush(stderr);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    holding = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // A signal that waited is delivered here, its handler ends the program.
    vuq_host_unblockSignals(CLEANUP_SIGNALS, int(sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0]));
    const int sig = heldSignal;
    if (sig != 0) {
        heldSignal = 0;
        vuq_host_raiseSignal(sig);
    }
}

static void atExitCleanup()
{
    // No helper thread may still make a file while its temporaries are removed.
    vuq_ahead_stopAll();
    removeTemporaries();
}

void ext_installCleanup()
{
    // The engine ends the program itself on some failures: its exit removes our temporaries too.
    if (!cleanupInstalled) {
        atexit(atExitCleanup);
        // A signal that was ignored when we started (nohup, a background job) stays ignored.
        vuq_host_catchSignals(CLEANUP_SIGNALS, int(sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0]),
                              cleanupOnSignal);
        cleanupInstalled = true;
    }
}

[[noreturn]] void ext_exit(int code)
{
    fflush(stdout);
    fflush(stderr);
    removeTemporaries();
    exit(vuq_tool_finalStatus(code));
}

int ext_dataFileUsable(int n)
{
    if (n == 0)
        return 1; // the archive's own stream
    if (n < 0 || n >= vuq_df_getFileCount())
        return 0;
    if (dataFileState.size() <= size_t(n))
        dataFileState.resize(size_t(n) + 1, 0);
    if (dataFileState[n] == 0) {
        // The data file table would end the whole run on a data file it cannot open; a missing
        // data file only costs the files whose blocks it holds.
        vuq_datafile_header *header = vuq_df_getCurrDataFile(n);
        const char *path = header != nullptr ? vuq_df_createDFName(header) : nullptr;
        // The same open the table makes (a data file may well be a link to another disk).
        FILE *probe = path != nullptr ? fopen(path, "rb") : nullptr;
        if (probe != nullptr) {
            fclose(probe);
            dataFileState[n] = 1;
        } else {
            fprintf(stderr, "Error: data file '%s' cannot be read (%s): its blocks are missing\n",
                    path != nullptr ? path : (header != nullptr ? header->filename : "?"),
                    path != nullptr ? strerror(errno) : "damaged name");
            fflush(stderr);
            dataFileState[n] = -1;
        }
    }
    return dataFileState[n] == 1;
}
