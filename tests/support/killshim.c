/* killshim.c -- preloaded into a tool by the tests: counts its write-type calls, logs them and
 * stops the process with SIGKILL at an exact one
 *
 * What counts, at one level: the calls the program itself makes through the dynamic linker
 *   W  write, pwrite, pwrite64, writev, fwrite, fputs, fputc, putc (and fflush) on a regular file
 *   S  fsync, fdatasync (any descriptor: a directory is synced to make a new name durable)
 *   T  ftruncate, ftruncate64, truncate, truncate64
 *   R  rename, renameat
 * The C library's stdio reaches the kernel through internal symbols, never through these, so a
 * buffered fwrite counts once, where the program calls it; the bytes reach the kernel by the
 * next fflush, fseek or fclose of that stream. Writes to pipes, terminals and /dev/null (the
 * tool's own messages) do not count: their number would not change what is on the disk.
 *
 * Environment:
 *   VUQ_KILL_AT=N     SIGKILL instead of the N-th counted call (1 = before the first); the
 *                     calls before it are complete
 *   VUQ_KILL_SIGNAL=s the signal VUQ_KILL_AT raises instead of SIGKILL (a handler of the
 *                     program runs as if the signal had arrived just then)
 *   VUQ_KILL_AFTER_RENAME=1  when the VUQ_KILL_AT-th call is a rename, the signal comes just
 *                     after the rename is made instead of before it
 *   VUQ_FAIL_AT=N     the N-th counted call fails instead of being made: a write, flush or
 *                     truncate with ENOSPC, a sync with EIO (VUQ_FAIL_ERRNO=e for another
 *                     errno value); every other call is made as usual. "N-": every counted
 *                     call from the N-th on fails (a disk that has stopped working)
 *   VUQ_STOP_AT=N     SIGSTOP before the N-th counted call: the test waits for the stop
 *                     (waitpid with WUNTRACED), changes the world, and sends SIGCONT
 *   VUQ_STOP_AT_LOCK=1  SIGSTOP before every blocking flock(2), which is logged as
 *                     "<count> L <path> <operation> -1"
 *   VUQ_STOP_READ=name[:n]  SIGSTOP before the n-th (default the first) read(2) of a file whose
 *                     path is name or ends in "/name", on whichever thread makes it (reads do
 *                     not count as calls): the test changes the file and sends SIGCONT
 *   VUQ_STOP_EAS=name[:n]   the same before the n-th flistxattr(2) of such a file (the start
 *                     of reading its extended attributes through its descriptor)
 *   VUQ_SLOW_WRITES=us  every write(2) to a regular file waits us microseconds first: the
 *                     program's own thread that writes falls behind the threads that work
 *                     ahead of it
 *   VUQ_COUNT_FILE=p  one line per counted call, appended to p:
 *                     "<n> <op> <path> <offset> <length>"; offset and length are the logical
 *                     position in the file (stdio included) and the byte count, -1 where they
 *                     do not apply (for R the path is "old -> new"). An fsync of a descriptor
 *                     whose stdio stream still holds unwritten bytes logs an extra line
 *                     "<n> P <path> -1 <pending bytes>": such an fsync makes nothing durable.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long g_count;
static long g_slowWritesUs = 0;
static long g_killAt = -2; /* -2: not read yet, -1: never */
static int g_killSignal = SIGKILL;
static int g_killAfterRename = 0; /* VUQ_KILL_AFTER_RENAME */
static int g_inRename = 0;        /* the call being counted is a rename */
static long g_stopAt = -1;
static long g_failAt = -1;
static int g_failSyncsOnly = 0; /* VUQ_FAIL_SYNCS_ONLY=1: of the calls from VUQ_FAIL_AT only syncs fail */
static int g_failFrom;
static int g_failErrno;
static int g_stopAtLock;
static int g_log = -2;

/* Streams the program wrote through, so that an fsync can see what they still buffer. */
#define MAX_STREAMS 64
static FILE *g_streams[MAX_STREAMS];

static void *real(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (f == NULL)
        abort();
    return f;
}

#define REAL(ret, name, args) \
    static ret(*real_##name) args; \
    if (real_##name == NULL) \
        real_##name = (ret(*) args)real(#name)

static void setup(void)
{
    if (g_killAt != -2)
        return;
    int saved = errno;
    const char *k = getenv("VUQ_KILL_AT");
    g_killAt = k != NULL && *k != '\0' ? atol(k) : -1;
    const char *sig = getenv("VUQ_KILL_SIGNAL");
    if (sig != NULL && *sig != '\0')
        g_killSignal = atoi(sig);
    const char *afterRename = getenv("VUQ_KILL_AFTER_RENAME");
    g_killAfterRename = afterRename != NULL && *afterRename == '1';
    const char *stop = getenv("VUQ_STOP_AT");
    if (stop != NULL && *stop != '\0')
        g_stopAt = atol(stop);
    const char *fail = getenv("VUQ_FAIL_AT");
    if (fail != NULL && *fail != '\0')
        g_failAt = atol(fail);
    g_failFrom = fail != NULL && *fail != '\0' && fail[strlen(fail) - 1] == '-';
    const char *syncsOnly = getenv("VUQ_FAIL_SYNCS_ONLY");
    g_failSyncsOnly = syncsOnly != NULL && *syncsOnly == '1';
    const char *failErrno = getenv("VUQ_FAIL_ERRNO");
    if (failErrno != NULL && *failErrno != '\0')
        g_failErrno = atoi(failErrno);
    const char *lock = getenv("VUQ_STOP_AT_LOCK");
    g_stopAtLock = lock != NULL && *lock == '1';
    const char *slow = getenv("VUQ_SLOW_WRITES");
    if (slow != NULL && *slow != '\0')
        g_slowWritesUs = atol(slow);
    const char *p = getenv("VUQ_COUNT_FILE");
    g_log = -1;
    if (p != NULL && *p != '\0')
        g_log = open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    errno = saved;
}

static int regularFd(int fd)
{
    struct stat st;
    int saved = errno;
    int ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    errno = saved;
    return ok;
}

static void fdPath(int fd, char *out, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0)
        n = snprintf(out, size, "fd%d", fd);
    out[n] = '\0';
}

static void logLine(long n, char op, const char *path, long long offset, long long length)
{
    if (g_log < 0)
        return;
    char line[4200];
    int len = snprintf(line, sizeof line, "%ld %c %s %lld %lld\n", n, op, path, offset, length);
    if (len > (int)sizeof line - 1)
        len = (int)sizeof line - 1;
    /* the raw call: this library's own write would count itself */
    REAL(ssize_t, write, (int, const void *, size_t));
    int saved = errno;
    ssize_t w = real_write(g_log, line, (size_t)len);
    (void)w;
    errno = saved;
}

/* Counts one call; never returns when it is the one to stop at. */
static long step(void)
{
    setup();
    long n = ++g_count;
    if (n == g_stopAt)
        raise(SIGSTOP);
    if (n == g_killAt && !(g_killAfterRename && g_inRename)) {
        raise(g_killSignal);
        if (g_killSignal == SIGKILL)
            for (;;)
                pause();
    }
    return n;
}

/* Whether counted call n is the one to fail (errno then set to the failure's value). */
static int failing(long n, int isSync)
{
    if (n <= 0 || g_failAt <= 0 || (n != g_failAt && !(g_failFrom && n > g_failAt)))
        return 0;
    if (g_failSyncsOnly && !isSync)
        return 0;
    errno = g_failErrno != 0 ? g_failErrno : (isSync ? EIO : ENOSPC);
    return 1;
}

static long countFd(char op, int fd, long long offset, long long length)
{
    long n = step();
    if (g_log >= 0) {
        char path[4096];
        fdPath(fd, path, sizeof path);
        logLine(n, op, path, offset, length);
    }
    return n;
}

static long long fdOffset(int fd)
{
    int saved = errno;
    long long at = (long long)lseek(fd, 0, SEEK_CUR);
    errno = saved;
    return at;
}

static void noteStream(FILE *stream)
{
    for (int i = 0; i < MAX_STREAMS; i++) {
        if (g_streams[i] == stream)
            return;
        if (g_streams[i] == NULL) {
            g_streams[i] = stream;
            return;
        }
    }
}

/* The call's number, 0 when it does not count. */
static long countStream(FILE *stream, long long length)
{
    int fd = stream != NULL ? fileno(stream) : -1;
    if (!regularFd(fd))
        return 0;
    noteStream(stream);
    int saved = errno;
    long long at = (long long)ftello(stream);
    errno = saved;
    return countFd('W', fd, at, length);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    REAL(ssize_t, write, (int, const void *, size_t));
    setup();
    if (g_slowWritesUs > 0 && regularFd(fd))
        usleep((useconds_t)g_slowWritesUs);
    if (regularFd(fd) && failing(countFd('W', fd, fdOffset(fd), (long long)count), 0))
        return -1;
    return real_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    REAL(ssize_t, pwrite, (int, const void *, size_t, off_t));
    if (regularFd(fd) && failing(countFd('W', fd, (long long)offset, (long long)count), 0))
        return -1;
    return real_pwrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    REAL(ssize_t, pwrite64, (int, const void *, size_t, off64_t));
    if (regularFd(fd) && failing(countFd('W', fd, (long long)offset, (long long)count), 0))
        return -1;
    return real_pwrite64(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
    REAL(ssize_t, writev, (int, const struct iovec *, int));
    if (regularFd(fd)) {
        long long total = 0;
        for (int i = 0; i < iovcnt; i++)
            total += (long long)iov[i].iov_len;
        if (failing(countFd('W', fd, fdOffset(fd), total), 0))
            return -1;
    }
    return real_writev(fd, iov, iovcnt);
}

size_t fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream)
{
    REAL(size_t, fwrite, (const void *, size_t, size_t, FILE *));
    if (failing(countStream(stream, (long long)size * (long long)nmemb), 0))
        return 0;
    return real_fwrite(ptr, size, nmemb, stream);
}

int fputs(const char *s, FILE *stream)
{
    REAL(int, fputs, (const char *, FILE *));
    if (failing(countStream(stream, (long long)strlen(s)), 0))
        return EOF;
    return real_fputs(s, stream);
}

int fputc(int c, FILE *stream)
{
    REAL(int, fputc, (int, FILE *));
    if (failing(countStream(stream, 1), 0))
        return EOF;
    return real_fputc(c, stream);
}

int putc(int c, FILE *stream)
{
    REAL(int, putc, (int, FILE *));
    if (failing(countStream(stream, 1), 0))
        return EOF;
    return real_putc(c, stream);
}

int fflush(FILE *stream)
{
    REAL(int, fflush, (FILE *));
    /* Only a flush that has bytes to hand to the kernel is a write. */
    if (stream != NULL && __fpending(stream) > 0) {
        int fd = fileno(stream);
        if (regularFd(fd) && failing(countFd('W', fd, -1, (long long)__fpending(stream)), 0))
            return EOF;
    }
    return real_fflush(stream);
}

static void checkPending(long n, int fd)
{
    for (int i = 0; i < MAX_STREAMS && g_streams[i] != NULL; i++) {
        FILE *s = g_streams[i];
        /* A stream closed since is gone: its descriptor number may be reused, so only a
         * stream whose descriptor still answers with the same number is asked. */
        if (fcntl(fd, F_GETFD) >= 0 && fileno(s) == fd && __fpending(s) > 0) {
            char path[4096];
            fdPath(fd, path, sizeof path);
            logLine(n, 'P', path, -1, (long long)__fpending(s));
        }
    }
}

int fclose(FILE *stream)
{
    REAL(int, fclose, (FILE *));
    for (int i = 0; i < MAX_STREAMS; i++)
        if (g_streams[i] == stream) {
            /* keep the table dense */
            int last = i;
            while (last + 1 < MAX_STREAMS && g_streams[last + 1] != NULL)
                last++;
            g_streams[i] = g_streams[last];
            g_streams[last] = NULL;
            break;
        }
    return real_fclose(stream);
}

/* fsync and fdatasync: one step each, logged with what the stdio streams of that descriptor still
   held unwritten. */
static long countSync(int fd)
{
    long n = step();
    if (g_log >= 0) {
        char path[4096];
        fdPath(fd, path, sizeof path);
        logLine(n, 'S', path, -1, -1);
        checkPending(n, fd);
    }
    return n;
}

int fsync(int fd)
{
    REAL(int, fsync, (int));
    if (failing(countSync(fd), 1))
        return -1;
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    REAL(int, fdatasync, (int));
    if (failing(countSync(fd), 1))
        return -1;
    return real_fdatasync(fd);
}

int ftruncate(int fd, off_t length)
{
    REAL(int, ftruncate, (int, off_t));
    if (failing(countFd('T', fd, (long long)length, -1), 0))
        return -1;
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    REAL(int, ftruncate64, (int, off64_t));
    if (failing(countFd('T', fd, (long long)length, -1), 0))
        return -1;
    return real_ftruncate64(fd, length);
}

static long countPath(char op, const char *path, long long value)
{
    long n = step();
    logLine(n, op, path, value, -1);
    return n;
}

int truncate(const char *path, off_t length)
{
    REAL(int, truncate, (const char *, off_t));
    if (failing(countPath('T', path, (long long)length), 0))
        return -1;
    return real_truncate(path, length);
}

int truncate64(const char *path, off64_t length)
{
    REAL(int, truncate64, (const char *, off64_t));
    if (failing(countPath('T', path, (long long)length), 0))
        return -1;
    return real_truncate64(path, length);
}

static long countRename(const char *from, const char *to)
{
    char both[8300];
    snprintf(both, sizeof both, "%s -> %s", from, to);
    g_inRename = 1;
    long n = countPath('R', both, -1);
    g_inRename = 0;
    return n;
}

/* The rename's result, with the signal of VUQ_KILL_AFTER_RENAME raised after it. */
static int renamed(long n, int rc)
{
    if (g_killAfterRename && n == g_killAt) {
        int saved = errno;
        raise(g_killSignal);
        if (g_killSignal == SIGKILL)
            for (;;)
                pause();
        errno = saved;
    }
    return rc;
}

int rename(const char *from, const char *to)
{
    REAL(int, rename, (const char *, const char *));
    long n = countRename(from, to);
    return renamed(n, real_rename(from, to));
}

int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    REAL(int, renameat, (int, const char *, int, const char *));
    long n = countRename(from, to);
    return renamed(n, real_renameat(fromDir, from, toDir, to));
}

int flock(int fd, int operation)
{
    REAL(int, flock, (int, int));
    setup();
    if (g_stopAtLock && (operation & LOCK_NB) == 0 && (operation & (LOCK_SH | LOCK_EX)) != 0) {
        char path[4096];
        fdPath(fd, path, sizeof path);
        logLine(g_count, 'L', path, operation, -1);
        raise(SIGSTOP);
    }
    return real_flock(fd, operation);
}

/* ---- stops at the reads of one named file (VUQ_STOP_READ, VUQ_STOP_EAS) ---- */

struct namedStop {
    const char *var;
    char name[1024];
    long at;    /* 0: not asked for */
    long calls; /* calls on that file so far, counted atomically: readers run on threads */
};

static struct namedStop g_readStop = {"VUQ_STOP_READ", "", 0, 0};
static struct namedStop g_eaStop = {"VUQ_STOP_EAS", "", 0, 0};
static pthread_once_t g_namedOnce = PTHREAD_ONCE_INIT;

static void namedSetupOne(struct namedStop *s)
{
    const char *v = getenv(s->var);
    if (v == NULL || *v == '\0')
        return;
    snprintf(s->name, sizeof s->name, "%s", v);
    s->at = 1;
    char *colon = strrchr(s->name, ':');
    if (colon != NULL) {
        *colon = '\0';
        s->at = atol(colon + 1);
    }
}

static void namedSetup(void)
{
    int saved = errno;
    namedSetupOne(&g_readStop);
    namedSetupOne(&g_eaStop);
    errno = saved;
}

static void stopBefore(struct namedStop *s, int fd)
{
    pthread_once(&g_namedOnce, namedSetup);
    if (s->at <= 0 || fd < 0)
        return;
    int saved = errno;
    char path[4096];
    fdPath(fd, path, sizeof path);
    size_t len = strlen(path), nlen = strlen(s->name);
    int match = len >= nlen && strcmp(path + len - nlen, s->name) == 0 &&
                (len == nlen || path[len - nlen - 1] == '/');
    if (match && __atomic_add_fetch(&s->calls, 1, __ATOMIC_SEQ_CST) == s->at)
        raise(SIGSTOP);
    errno = saved;
}

ssize_t read(int fd, void *buf, size_t count)
{
    REAL(ssize_t, read, (int, void *, size_t));
    stopBefore(&g_readStop, fd);
    return real_read(fd, buf, count);
}

ssize_t flistxattr(int fd, char *list, size_t size)
{
    REAL(ssize_t, flistxattr, (int, char *, size_t));
    stopBefore(&g_eaStop, fd);
    return real_flistxattr(fd, list, size);
}
