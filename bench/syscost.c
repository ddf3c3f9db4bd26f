/*
 * syscost: what one system call costs on this machine, for the explanations
 * in docs/benchmarks.md. Prints "NAME MICROSECONDS" for a call that does
 * nothing (getppid), a yield (sched_yield, the zero-length sleep between
 * driver steps) and a zero-timeout poll of one socket, each the median of
 * five rounds of 200000 calls. It also prints "sleep62" and how much longer
 * than asked a sleep of 62 ms takes (the pause after every download),
 * the median of twenty.
 */
#define _GNU_SOURCE
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int Compare(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static int Pair[2];

static void Nothing(void) { (void)getppid(); }
static void Yield(void) { sched_yield(); }
static void Poll(void) {
    struct pollfd entry = {.fd = Pair[0], .events = POLLIN | POLLOUT};
    (void)poll(&entry, 1, 0);
}

static void Measure(const char *name, void (*call)(void)) {
    enum { Rounds = 5, Calls = 200000 };
    double rounds[Rounds];
    for (int r = 0; r < Rounds; ++r) {
        double started = Now();
        for (int i = 0; i < Calls; ++i) call();
        rounds[r] = (Now() - started) / Calls * 1e6;
    }
    qsort(rounds, Rounds, sizeof rounds[0], Compare);
    printf("%s %.3f\n", name, rounds[Rounds / 2]);
}

static void Overshoot(void) {
    enum { Sleeps = 20, Milliseconds = 62 };
    double late[Sleeps];
    for (int i = 0; i < Sleeps; ++i) {
        struct timespec pause = {0, Milliseconds * 1000000L};
        double started = Now();
        nanosleep(&pause, NULL);
        late[i] = (Now() - started) * 1e6 - Milliseconds * 1000.0;
    }
    qsort(late, Sleeps, sizeof late[0], Compare);
    printf("sleep62 %.3f\n", late[Sleeps / 2]);
}

int main(void) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, Pair) != 0) return 1;
    Measure("getppid", Nothing);
    Measure("sched_yield", Yield);
    Measure("poll", Poll);
    Overshoot();
    return 0;
}
