/* failsync.c -- runs a program in which every fdatasync(2) fails with EIO, as on a disk that
 * failed while the data was written out, while fsync(2) and everything else still work
 *
 * Usage: vuq_failsync PROGRAM [ARG...]
 * The failure comes from a seccomp filter, so it reaches raw system calls too, which a preloaded
 * library would not see. Exits 77 where no such filter can be set (the test then skips).
 *
 * VUQ_FAILSYNC_ONLY=N: only the N-th fdatasync of the program (all its threads counted) fails;
 * every other one is made. This process then stays to answer each fdatasync (a seccomp user
 * notification) and ends with the program's status.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__)
#define FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FILTER_ARCH AUDIT_ARCH_AARCH64
#endif

#ifdef FILTER_ARCH
/* Passes a descriptor over a socket (SCM_RIGHTS). */
static int sendFd(int sock, int fd)
{
    char byte = 0;
    struct iovec io = {&byte, 1};
    char space[CMSG_SPACE(sizeof(int))];
    memset(space, 0, sizeof space);
    struct msghdr msg = {0};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
    return sendmsg(sock, &msg, 0) == 1 ? 0 : -1;
}

static int receiveFd(int sock)
{
    char byte = 0;
    struct iovec io = {&byte, 1};
    char space[CMSG_SPACE(sizeof(int))];
    struct msghdr msg = {0};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    if (recvmsg(sock, &msg, 0) != 1)
        return -1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (c == NULL || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return fd;
}

enum { FILTER_LENGTH = 7 };

/* The filter that answers every fdatasync of this architecture with `action` and lets every other
 * call go on, in `filter`. */
static struct sock_fprog syncFilter(struct sock_filter filter[FILTER_LENGTH], unsigned action)
{
    const struct sock_filter program[FILTER_LENGTH] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    memcpy(filter, program, sizeof program);
    struct sock_fprog fprog = {FILTER_LENGTH, filter};
    return fprog;
}

/* The program with only its nth fdatasync failing: the child installs a filter that hands every
 * fdatasync to this process, which counts them and lets all but the nth go on. */
static int failOnly(long nth, char **argv)
{
    int sock[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0)
        return 77;
    pid_t child = fork();
    if (child < 0)
        return 77;
    if (child == 0) {
        close(sock[0]);
        struct sock_filter filter[FILTER_LENGTH];
        struct sock_fprog program = syncFilter(filter, SECCOMP_RET_USER_NOTIF);
        int listener = -1;
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
            listener = (int)syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                                    &program);
        if (listener < 0) {
            fprintf(stderr, "vuq_failsync: cannot set the filter: %s\n", strerror(errno));
            _exit(77);
        }
        if (sendFd(sock[1], listener) != 0)
            _exit(77);
        close(listener);
        close(sock[1]);
        execvp(argv[0], argv);
        fprintf(stderr, "vuq_failsync: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    close(sock[1]);
    int listener = receiveFd(sock[0]);
    close(sock[0]);
    long count = 0;
    while (listener >= 0) {
        struct pollfd wait = {listener, POLLIN, 0};
        if (poll(&wait, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if ((wait.revents & POLLIN) == 0)
            break; /* POLLHUP: no thread of the program is left */
        struct seccomp_notif request;
        memset(&request, 0, sizeof request);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0)
            continue; /* the caller is gone already, or a signal came */
        struct seccomp_notif_resp response;
        memset(&response, 0, sizeof response);
        response.id = request.id;
        if (++count == nth)
            response.error = -EIO;
        else
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        ;
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        kill(getpid(), WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
#endif

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: vuq_failsync PROGRAM [ARG...]\n");
        return 2;
    }
#ifdef FILTER_ARCH
    const char *only = getenv("VUQ_FAILSYNC_ONLY");
    if (only != NULL && *only != '\0')
        return failOnly(atol(only), argv + 1);
    struct sock_filter filter[FILTER_LENGTH];
    struct sock_fprog program = syncFilter(filter, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA));
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        fprintf(stderr, "vuq_failsync: cannot set the filter: %s\n", strerror(errno));
        return 77;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "vuq_failsync: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
#else
    fprintf(stderr, "vuq_failsync: no filter for this architecture\n");
    return 77;
#endif
}
