/*
 * floor: the system calls of zeb32's transfer steps and nothing else, for
 * `./run bench`. A bare FTP client on plain sockets that logs on, opens a
 * passive data connection and then moves the file with exactly the calls
 * that one driver step of the library makes, at the library's sizes, with
 * no library code around them. What zeb32 needs beyond this client is the
 * library's own cost; what this client needs beyond curl is the cost of the
 * step's design.
 *
 *   floor [-b SIZE] [-s | -z SIZE] PORT USER PASS get REMOTE LOCAL
 *   floor [-b SIZE] [-s | -z SIZE] PORT USER PASS put LOCAL REMOTE
 *   floor -n N PORT USER PASS mput PREFIX REMOTEDIR
 *
 *   -b SIZE   upload block, as BlockSize (default 1024)
 *   -s        the sizes only: leave out the polls and yields of a step
 *   -z SIZE   the zero-copy floor of the bulk path: a blocking data socket,
 *             a download by splice() from the socket into a pipe of SIZE
 *             bytes and from the pipe into the file, SIZE bytes a call; an
 *             upload by sendfile() of SIZE bytes a call; no polls, no yields
 *   -n N      mput: N small files PREFIX0000.dat ... uploaded into REMOTEDIR
 *             with blocking calls alone (PASV, connect, STOR, one write of
 *             each file, close, the 226), the floor of the small-file case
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
#include <sys/sendfile.h>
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

/* The zero-copy floor: what the bulk path's calls cost with nothing around them. */
static long long SpliceDownload(int data, int file, int size) {
    int ends[2];
    if (pipe(ends) != 0) Fail("no pipe");
    fcntl(ends[1], F_SETPIPE_SZ, size);
    long long bytes = 0;
    for (;;) {
        ssize_t n = splice(data, NULL, ends[1], NULL, (size_t)size, SPLICE_F_MOVE);
        if (n < 0) Fail("splice from the socket failed");
        if (n == 0) break;
        for (ssize_t left = n; left > 0;) {
            ssize_t w = splice(ends[0], NULL, file, NULL, (size_t)left, SPLICE_F_MOVE);
            if (w <= 0) Fail("splice into the file failed");
            left -= w;
        }
        bytes += n;
    }
    close(ends[0]);
    close(ends[1]);
    return bytes;
}

static long long SendFileUpload(int data, int file, int size) {
    long long bytes = 0;
    for (;;) {
        ssize_t n = sendfile(data, file, NULL, (size_t)size);
        if (n < 0) Fail("sendfile failed");
        if (n == 0) break;
        bytes += n;
    }
    return bytes;
}

/* The small files: per file the round trips every client needs and nothing else. */
static long long SmallUploads(int count, const char *prefix, const char *directory) {
    static char content[1 << 20];
    long long bytes = 0;
    for (int i = 0; i < count; ++i) {
        char local[600], remote[600];
        snprintf(local, sizeof local, "%s%04d.dat", prefix, i);
        const char *slash = strrchr(prefix, '/');
        snprintf(remote, sizeof remote, "%s/%s%04d.dat", directory, slash ? slash + 1 : prefix, i);
        int file = open(local, O_RDONLY);
        if (file < 0) Fail("cannot open a small file");
        ssize_t n = read(file, content, sizeof content);
        close(file);
        if (n < 0) Fail("read failed");
        int data = Passive();
        if (Command("STOR %s\r\n", remote) != 150) Fail("STOR refused");
        if (n > 0 && send(data, content, (size_t)n, 0) != n) Fail("send failed");
        close(data);
        if (ReadReply() != 226) Fail("no 226 after a small file");
        bytes += n;
    }
    return bytes;
}

static int Ready(int sock, short events) {
    struct pollfd entry = {.fd = sock, .events = events};
    return poll(&entry, 1, 0);
}

int main(int argc, char **argv) {
    int block = 1024, sizesOnly = 0, zeroCopy = 0, files = 0, opt;
    while ((opt = getopt(argc, argv, "b:sz:n:")) != -1) {
        if (opt == 'n') files = atoi(optarg);
        else
        if (opt == 'b') block = atoi(optarg);
        else if (opt == 's') sizesOnly = 1;
        else if (opt == 'z') zeroCopy = atoi(optarg);
        else return 2;
    }
    if (argc - optind != 6 || block < 1 || block > 65536 || zeroCopy < 0) {
        fprintf(stderr, "usage: floor [-b SIZE] [-s | -z SIZE] [-n N] PORT USER PASS get|put|mput FROM TO\n");
        return 2;
    }
    const char *port = argv[optind], *user = argv[optind + 1], *password = argv[optind + 2];
    const char *verb = argv[optind + 3], *from = argv[optind + 4], *to = argv[optind + 5];
    int download = strcmp(verb, "get") == 0, small = strcmp(verb, "mput") == 0;
    if (!download && !small && strcmp(verb, "put") != 0) Fail("the command is get, put or mput");

    Control = Connect((unsigned short)atoi(port));
    if (ReadReply() != 220) Fail("no greeting");
    if (Command("USER %s\r\n", user) != 331) Fail("USER refused");
    if (Command("PASS %s\r\n", password) != 230) Fail("login incorrect");
    if (Command("TYPE I\r\n", "") != 200) Fail("TYPE refused");

    static char buffer[65536];
    long long bytes = 0;
    double started = Now();
    if (small) {
        bytes = SmallUploads(files, from, to);
        printf("section=%.6f\nbytes=%lld\n", Now() - started, bytes);
        send(Control, "QUIT\r\n", 6, 0);
        ReadReply();
        close(Control);
        return 0;
    }
    int data = Passive();
    if (download) {
        int file = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0) Fail("cannot create the local file");
        if (Command("RETR %s\r\n", from) != 150) Fail("RETR refused");
        if (zeroCopy) bytes = SpliceDownload(data, file, zeroCopy);
        for (; !zeroCopy;) {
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
        if (zeroCopy) bytes = SendFileUpload(data, file, zeroCopy);
        for (; !zeroCopy;) {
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
