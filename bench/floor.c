/*
 * floor: the system calls of zeb32's transfer steps and nothing else, for
 * `./run bench`. A bare FTP client on plain sockets that logs on, opens a
 * passive data connection and then moves the file with exactly the calls
 * that one driver step of the library makes, at the library's sizes, with
 * no library code around them. What zeb32 needs beyond this client is the
 * library's own cost; what this client needs beyond curl is the cost of the
 * step's design.
 *
 *   floor [-b SIZE] [-s] PORT USER PASS get REMOTE LOCAL
 *   floor [-b SIZE] [-s] PORT USER PASS put LOCAL REMOTE
 *
 *   -b SIZE   upload block, as BlockSize (default 1024)
 *   -s        the sizes only: leave out the polls and yields of a step
 *
 * A download step: a zero-timeout poll of the data socket, one receive of
 * at most 4095 bytes (the room of the receive ring), one write of what it
 * delivered, and the yield of the blocking loop. An upload step: a poll of
 * the control socket for writability, one read of SIZE bytes from the file,
 * a poll of the data socket for writability, the send, the yield after the
 * send and the yield of the blocking loop.
 *
 * Output: "section=SECONDS" (data connection to final reply) and
 * "bytes=N", as zebbench prints them.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { RingRoom = 4095 };

static int Control;
static char Reply[4096];

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void Fail(const char *what) {
    fprintf(stderr, "floor: %s\n", what);
    exit(1);
}

/* Reads one reply (the last line of a multi-line one) and returns its code. */
static int ReadReply(void) {
    size_t used = 0;
    for (;;) {
        ssize_t n = recv(Control, Reply + used, sizeof Reply - 1 - used, 0);
        if (n <= 0) Fail("control connection closed");
        used += (size_t)n;
        Reply[used] = 0;
        /* The reply is complete when its last line, "ddd " and a line end, has arrived. */
        char *line = Reply;
        for (char *end; (end = strstr(line, "\r\n")) != NULL; line = end + 2) {
            if (end - line >= 4 && line[3] == ' ') return atoi(line);
        }
        if (used == sizeof Reply - 1) Fail("reply too long");
    }
}

static int Command(const char *format, const char *argument) {
    char line[512];
    int n = snprintf(line, sizeof line, format, argument);
    if (send(Control, line, (size_t)n, 0) != n) Fail("send failed");
    return ReadReply();
}

static int Connect(unsigned short port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, (struct sockaddr *)&address, sizeof address) != 0) Fail("cannot connect");
    return s;
}

static int Passive(void) {
    if (Command("PASV\r\n", "") != 227) Fail("PASV refused");
    unsigned a, b, c, d, p1, p2;
    const char *open = strchr(Reply, '(');
    if (!open || sscanf(open, "(%u,%u,%u,%u,%u,%u)", &a, &b, &c, &d, &p1, &p2) != 6) Fail("bad PASV reply");
    return Connect((unsigned short)(p1 * 256 + p2));
}

static int Ready(int sock, short events) {
    struct pollfd entry = {.fd = sock, .events = events};
    return poll(&entry, 1, 0);
}

int main(int argc, char **argv) {
    int block = 1024, sizesOnly = 0, opt;
    while ((opt = getopt(argc, argv, "b:s")) != -1) {
        if (opt == 'b') block = atoi(optarg);
        else if (opt == 's') sizesOnly = 1;
        else return 2;
    }
    if (argc - optind != 6 || block < 1 || block > 65536) {
        fprintf(stderr, "usage: floor [-b SIZE] [-s] PORT USER PASS get|put FROM TO\n");
        return 2;
    }
    const char *port = argv[optind], *user = argv[optind + 1], *password = argv[optind + 2];
    const char *verb = argv[optind + 3], *from = argv[optind + 4], *to = argv[optind + 5];
    int download = strcmp(verb, "get") == 0;
    if (!download && strcmp(verb, "put") != 0) Fail("the command is get or put");

    Control = Connect((unsigned short)atoi(port));
    if (ReadReply() != 220) Fail("no greeting");
    if (Command("USER %s\r\n", user) != 331) Fail("USER refused");
    if (Command("PASS %s\r\n", password) != 230) Fail("login incorrect");
    if (Command("TYPE I\r\n", "") != 200) Fail("TYPE refused");

    static char buffer[65536];
    long long bytes = 0;
    double started = Now();
    int data = Passive();
    if (download) {
        int file = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0) Fail("cannot create the local file");
        if (Command("RETR %s\r\n", from) != 150) Fail("RETR refused");
        for (;;) {
            if (!sizesOnly) {
                if (Ready(data, POLLIN) == 0) {
                    sched_yield();
                    continue;
                }
            }
            ssize_t n = recv(data, buffer, RingRoom, 0);
            if (n < 0) Fail("receive failed");
            if (n == 0) break;
            if (write(file, buffer, (size_t)n) != n) Fail("write failed");
            bytes += n;
            if (!sizesOnly) sched_yield();
        }
        close(file);
    } else {
        int file = open(from, O_RDONLY);
        if (file < 0) Fail("cannot open the local file");
        if (Command("STOR %s\r\n", to) != 150) Fail("STOR refused");
        for (;;) {
            if (!sizesOnly && Ready(Control, POLLOUT) == 0) Fail("control socket not writable");
            ssize_t n = read(file, buffer, (size_t)block);
            if (n < 0) Fail("read failed");
            if (n == 0) break;
            if (!sizesOnly && Ready(data, POLLOUT) == 0) {
                struct pollfd entry = {.fd = data, .events = POLLOUT};
                poll(&entry, 1, -1);
            }
            for (ssize_t sent = 0; sent < n;) {
                ssize_t k = send(data, buffer + sent, (size_t)(n - sent), 0);
                if (k <= 0) Fail("send failed");
                sent += k;
                if (!sizesOnly) sched_yield();
            }
            bytes += n;
            if (!sizesOnly) sched_yield();
        }
        close(file);
    }
    close(data);
    int code = ReadReply();
    double section = Now() - started;
    if (code != 226 && code != 250) Fail("no 226 after the transfer");
    send(Control, "QUIT\r\n", 6, 0);
    ReadReply();
    close(Control);
    printf("section=%.6f\nbytes=%lld\n", section, bytes);
    return 0;
}
