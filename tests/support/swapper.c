/* swapper.c -- exchanges two names (a directory and a symbolic link) in a tight loop, for the
 * tests of links swapped in while a tool works on a tree.
 *
 * Usage: vuq_swapper A B MAX
 * Exchanges A and B with renameat2(RENAME_EXCHANGE) until SIGTERM or MAX pairs of exchanges, and
 * always an even number of times, so that it ends with both names as they were. Prints "ready"
 * after the first pair and the number of exchanges at the end; exits 0, or 1 when an exchange
 * fails. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

static volatile sig_atomic_t stop = 0;

static void on_term(int sig)
{
    (void)sig;
    stop = 1;
}

static int exchange(const char *a, const char *b)
{
    return (int)syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: vuq_swapper A B MAX\n");
        return 2;
    }
    long max = atol(argv[3]);
    signal(SIGTERM, on_term);
    long pairs = 0;
    while (!stop && pairs < max) {
        if (exchange(argv[1], argv[2]) != 0) {
            perror("renameat2");
            return 1;
        }
        if (exchange(argv[1], argv[2]) != 0) {
            perror("renameat2");
            return 1;
        }
        pairs++;
        /* Only once one pair is done: however loaded the machine, the run that follows meets a
         * loop that has already been exchanging. */
        if (pairs == 1) {
            printf("ready\n");
            fflush(stdout);
        }
    }
    printf("%ld\n", pairs * 2);
    return 0;
}
