/*
 * zebbench: the zeb32 side of `./run bench`. A small client over the public
 * header that runs one benchmark case against a server and prints how long
 * the measured part took (after the login, before the goodbye), so that the
 * runner can tell the transfer from the session around it.
 *
 *   zebbench [options] PORT USER PASS COMMAND ARGS...
 *
 * Options:
 *   -a        active mode (PORT); passive (PASV) otherwise
 *   -b SIZE   upload block size (BlockSize), 128..8192
 *   -q        the pauses off: close pauses 0 %, login pauses 0 %, CloseDelay 0
 *   -k SIZE   the bulk transfer path with chunks of SIZE bytes, on every channel
 *   -d DIR    local directory of the transfers (default: the current one)
 *   -l FILE   debug log of channel 0 (the traces of every channel go there)
 *   -t N      multi: N threads, thread k driving the channels k, k+N, ...
 *             (default 1: every channel from the one thread)
 *   -s CA     FTPS: explicit TLS required (AUTH TLS, PROT P), the server's
 *             certificate checked against the CA file
 *   -c        the bulk path copies (ZEB_SET_BULK_COPY): reads and sends,
 *             receives and writes through its buffer, no sendfile, no splice
 *   -S BYTES  with -w, passive mode: SO_SNDBUF of BYTES on each data
 *             connection, set when a step first waits on that socket (the
 *             kernel then no longer sizes the send buffer by itself)
 *   -w        waits in zebWait between steps: a single-channel command runs
 *             in the caller-driven style (each operation armed, then stepped
 *             with zebDriver, zebWait on the channel between two steps);
 *             multi steps only the channels that zebWait names ready,
 *             instead of stepping every channel in turn
 *
 * Commands:
 *   login                     connect, log on, say goodbye
 *   get REMOTE LOCAL          one download
 *   put LOCAL REMOTE          one upload
 *   noop N                    N NOOPs (zebHello) on one connection
 *   pwd                       one PWD (zebCommand)
 *   mget N PREFIX             downloads PREFIX0000.dat ... in one session, each
 *                             into LocalDir under its name without directory
 *   mput N PREFIX REMOTEDIR   uploads PREFIX0000.dat ... into REMOTEDIR
 *   multi N REMOTE PREFIX     N channels at once from this one thread in the
 *                             caller-driven style, each downloading REMOTE
 *                             into PREFIXk.dat (with -t, from N threads)
 *
 * Output: one line "section=SECONDS", one "section_cpu=SECONDS" (the
 * process's user and system time over the same part; single-channel
 * commands only) (and "bytes=N" for transfers; with -s
 * "tls=PROTOCOL CIPHER" of the control connection, which the data
 * connections share). Exit 0
 * on success; on a failure the code and its text go to standard error.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zeb32.h"

/* The opt-in tuning settings; an older library answers -1 and keeps its
 * pauses, which the runner then sees in the times. */
#ifndef ZEB_SET_CLOSE_PAUSE
#define ZEB_SET_CLOSE_PAUSE 100
#endif
#ifndef ZEB_SET_LOGIN_PAUSE
#define ZEB_SET_LOGIN_PAUSE 101
#endif
#ifndef ZEB_SET_BULK_SIZE
#define ZEB_SET_BULK_SIZE 110
#endif
#ifndef ZEB_SET_BULK_COPY
#define ZEB_SET_BULK_COPY 117
#endif

#define MAX_CHANNELS 32

static const char *Server = "127.0.0.1";
static const char *Port, *User, *Password;
static int Active, PausesOff, BlockSize, BulkSize, Threads = 1, Waited, BulkCopy, SendBuffer;
static const char *LocalDir, *LogPath, *TlsCa;

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double CpuNow(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
           (double)u.ru_stime.tv_usec / 1e6;
}

/* With -w, an operation armed in the caller-driven style is stepped until it
 * ends, the thread sleeping in zebWait between two steps. */
static int32_t Finish(int32_t channel, int32_t r) {
    if (!Waited || r < 0) return r;
    int32_t sized = 0; /* the data socket whose send buffer -S has set */
    for (;;) {
        r = zebDriver(channel);
        if (r <= 0) return r;
        if (SendBuffer > 0) {
            int32_t waitsOn = zebGetInteger(channel, ZEB_GET_WAIT_SOCKET);
            if (waitsOn > 0 && waitsOn != sized && waitsOn != zebGetInteger(channel, ZEB_GET_CONTROL_SOCK)) {
                setsockopt(waitsOn, SOL_SOCKET, SO_SNDBUF, &SendBuffer, sizeof SendBuffer);
                sized = waitsOn;
            }
        }
        int32_t ready = channel;
        zebWait(&ready, 1, 1000);
    }
}

static int Fail(int32_t channel, const char *what, int32_t code) {
    char text[512];
    zebErrorText(channel, code, text, (int32_t)sizeof text);
    fprintf(stderr, "zebbench: %s on channel %d: %d %s\n", what, (int)channel, (int)code, text);
    return 1;
}

/* Channel settings before the connect; the library-wide ones are set once. */
static int Prepare(int32_t channel) {
    zebSetInteger(channel, ZEB_SET_SERVER_PORT, atoi(Port));
    zebSetInteger(channel, ZEB_SET_PASSIVE_MODE, Active ? 0 : 1);
    if (Waited) zebSetInteger(channel, ZEB_SET_AUTO_CALL, 0);
    if (BulkSize) {
        int32_t r = zebSetInteger(channel, ZEB_SET_BULK_SIZE, BulkSize);
        if (r <= 0) return Fail(channel, "bulk size", r);
    }
    if (BulkCopy && zebSetInteger(channel, ZEB_SET_BULK_COPY, 1) != 1) return Fail(channel, "bulk copies", -1);
    if (TlsCa) {
        zebSetInteger(channel, ZEB_SET_TLS_MODE, ZEB_TLS_EXPLICIT);
        if (zebSetString(channel, ZEB_STR_TLS_CA, TlsCa) < 0) {
            fprintf(stderr, "zebbench: cannot use CA file %s\n", TlsCa);
            return 1;
        }
    }
    if (LocalDir && zebSetLocalDir(channel, LocalDir) < 0) {
        fprintf(stderr, "zebbench: cannot use local directory %s\n", LocalDir);
        return 1;
    }
    return 0;
}

static void SetLibraryWide(void) {
    if (BlockSize) zebSetInteger(0, ZEB_SET_BLOCK_SIZE, BlockSize);
    if (PausesOff) {
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
        zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
        zebSetInteger(0, ZEB_SET_CLOSE_DELAY, 0);
    }
}

/* Connect, binary type, in the blocking style. */
static int Open(int32_t channel) {
    if (Prepare(channel)) return 1;
    int32_t r = Finish(channel, zebConnect(channel, Server, User, Password));
    if (r < 0) return Fail(channel, "connect", r);
    r = Finish(channel, zebSetMode(channel, 'B'));
    if (r < 0) return Fail(channel, "TYPE I", r);
    return 0;
}

static int Report(double started, long long bytes) {
    printf("section=%.6f\n", Now() - started);
    if (bytes >= 0) printf("bytes=%lld\n", bytes);
    return 0;
}

/* The channels of the multi command and the threads that drive them. */
static struct {
    int count;
    const char *remote, *prefix;
    char names[MAX_CHANNELS][300];
    int32_t result[MAX_CHANNELS];
    pthread_barrier_t phase;
    double started;
    int failed;
} Multi;

/* Arms one phase on the channels first, k, k + Threads, ..., and drives them
 * round-robin from this thread until each has ended. */
static void DrivePhase(int phase, int first) {
    int32_t channel, *result = Multi.result;
    for (channel = first; channel < Multi.count; channel += Threads) {
        switch (phase) {
        case 0: result[channel] = zebConnect(channel, Server, User, Password); break;
        case 1: result[channel] = zebSetMode(channel, 'B'); break;
        case 2:
            snprintf(Multi.names[channel], sizeof Multi.names[channel], "%s:%s%02d.dat", Multi.remote, Multi.prefix,
                     (int)channel);
            result[channel] = zebGetFile(channel, Multi.names[channel]);
            break;
        default: result[channel] = zebClose(channel); break;
        }
        if (result[channel] < 0) {
            Fail(channel, "arming", result[channel]);
            Multi.failed = 1;
            return;
        }
        result[channel] = 1;
    }
    int running = 0;
    for (channel = first; channel < Multi.count; channel += Threads) ++running;
    while (running > 0 && Waited) {
        int32_t ready[MAX_CHANNELS], count = 0;
        for (channel = first; channel < Multi.count; channel += Threads)
            if (result[channel] > 0) ready[count++] = channel;
        int32_t n = zebWait(ready, count, 1000);
        if (n < 0) {
            Fail(first, "waiting", n);
            Multi.failed = 1;
            return;
        }
        for (int32_t i = 0; i < n; ++i) {
            channel = ready[i];
            result[channel] = zebDriver(channel);
            if (result[channel] <= 0) --running;
        }
    }
    while (running > 0) {
        for (channel = first; channel < Multi.count; channel += Threads) {
            if (result[channel] <= 0) continue;
            result[channel] = zebDriver(channel);
            if (result[channel] <= 0) --running;
        }
    }
    for (channel = first; channel < Multi.count; channel += Threads)
        if (result[channel] < 0) {
            Fail(channel, "driving", result[channel]);
            Multi.failed = 1;
        }
}

/* Every phase starts on all threads at once and ends when the last thread
 * is through; the download phase is timed from its start to that end. */
static void *MultiThread(void *argument) {
    int first = (int)(intptr_t)argument;
    for (int phase = 0; phase < 4; ++phase) {
        pthread_barrier_wait(&Multi.phase);
        if (first == 0 && phase == 2) Multi.started = Now();
        pthread_barrier_wait(&Multi.phase);
        if (!Multi.failed) DrivePhase(phase, first);
        pthread_barrier_wait(&Multi.phase);
        if (first == 0 && phase == 2 && !Multi.failed) {
            long long bytes = 0, empty = 0;
            for (int32_t channel = 0; channel < Multi.count; ++channel) {
                bytes += (uint32_t)zebGetInteger(channel, ZEB_GET_FILE_BYTES_IN);
                empty += (uint32_t)zebGetInteger(channel, ZEB_GET_EMPTY_READS);
            }
            Report(Multi.started, bytes);
            /* How often a channel was looked at and had nothing yet. */
            printf("empty_polls=%lld\n", empty);
        }
    }
    return NULL;
}

static int RunMulti(int count, const char *remote, const char *prefix) {
    pthread_t threads[MAX_CHANNELS];
    Multi.count = count;
    Multi.remote = remote;
    Multi.prefix = prefix;
    if (Threads > count) Threads = count;
    for (int32_t channel = 0; channel < count; ++channel) {
        if (Prepare(channel)) return 1;
        zebSetInteger(channel, ZEB_SET_AUTO_CALL, 0);
    }
    pthread_barrier_init(&Multi.phase, NULL, (unsigned)Threads);
    /* Thread 0 is this one, so that -t 1 drives every channel from the
     * calling thread as before. */
    for (int k = 1; k < Threads; ++k)
        if (pthread_create(&threads[k], NULL, MultiThread, (void *)(intptr_t)k) != 0) {
            fprintf(stderr, "zebbench: cannot start thread %d\n", k);
            exit(1);
        }
    MultiThread((void *)(intptr_t)0);
    for (int k = 1; k < Threads; ++k) pthread_join(threads[k], NULL);
    pthread_barrier_destroy(&Multi.phase);
    return Multi.failed;
}

static int RunOne(const char *command, char **args, int argc) {
    int32_t r;
    char name[600];
    if (Open(0)) return 1;
    double started = Now(), cpu = CpuNow();
    long long bytes = -1;
    if (strcmp(command, "login") == 0) {
        /* nothing between the login and the goodbye */
    } else if (strcmp(command, "get") == 0 && argc == 2) {
        snprintf(name, sizeof name, "%s:%s", args[0], args[1]);
        if ((r = Finish(0, zebGetFile(0, name))) < 0) return Fail(0, "download", r);
        bytes = (uint32_t)zebGetInteger(0, ZEB_GET_FILE_BYTES_IN);
    } else if (strcmp(command, "put") == 0 && argc == 2) {
        snprintf(name, sizeof name, "%s:%s", args[0], args[1]);
        if ((r = Finish(0, zebPutFile(0, name))) < 0) return Fail(0, "upload", r);
        bytes = (uint32_t)zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT);
    } else if (strcmp(command, "noop") == 0 && argc == 1) {
        int n = atoi(args[0]);
        for (int i = 0; i < n; ++i)
            if ((r = Finish(0, zebHello(0))) < 0) return Fail(0, "NOOP", r);
    } else if (strcmp(command, "pwd") == 0 && argc == 0) {
        if ((r = Finish(0, zebCommand(0, "PWD"))) < 0) return Fail(0, "PWD", r);
    } else if (strcmp(command, "mget") == 0 && argc == 2) {
        int n = atoi(args[0]);
        bytes = 0;
        for (int i = 0; i < n; ++i) {
            /* The local file takes the remote name without its directory. */
            const char *slash = strrchr(args[1], '/');
            snprintf(name, sizeof name, "%s%04d.dat:%s%04d.dat", args[1], i, slash ? slash + 1 : args[1], i);
            if ((r = Finish(0, zebGetFile(0, name))) < 0) return Fail(0, "download", r);
            bytes += (uint32_t)zebGetInteger(0, ZEB_GET_FILE_BYTES_IN);
        }
    } else if (strcmp(command, "mput") == 0 && argc == 3) {
        int n = atoi(args[0]);
        bytes = 0;
        for (int i = 0; i < n; ++i) {
            snprintf(name, sizeof name, "%s%04d.dat:%s/%s%04d.dat", args[1], i, args[2], args[1], i);
            if ((r = Finish(0, zebPutFile(0, name))) < 0) return Fail(0, "upload", r);
            bytes += (uint32_t)zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT);
        }
    } else {
        fprintf(stderr, "zebbench: unknown command or wrong arguments: %s\n", command);
        return 2;
    }
    double section_cpu = CpuNow() - cpu;
    Report(started, bytes);
    printf("section_cpu=%.6f\n", section_cpu);
    if (TlsCa) {
        char info[160] = "";
        zebGetString(0, ZEB_STR_TLS_INFO, info, (int32_t)sizeof info - 1);
        printf("tls=%s\n", info);
    }
    if ((r = Finish(0, zebClose(0))) < 0) return Fail(0, "close", r);
    return 0;
}

int main(int argc, char **argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *option = argv[i];
        if (strcmp(option, "-a") == 0) Active = 1;
        else if (strcmp(option, "-q") == 0) PausesOff = 1;
        else if (strcmp(option, "-b") == 0 && i + 1 < argc) BlockSize = atoi(argv[++i]);
        else if (strcmp(option, "-k") == 0 && i + 1 < argc) BulkSize = atoi(argv[++i]);
        else if (strcmp(option, "-d") == 0 && i + 1 < argc) LocalDir = argv[++i];
        else if (strcmp(option, "-l") == 0 && i + 1 < argc) LogPath = argv[++i];
        else if (strcmp(option, "-t") == 0 && i + 1 < argc) Threads = atoi(argv[++i]);
        else if (strcmp(option, "-s") == 0 && i + 1 < argc) TlsCa = argv[++i];
        else if (strcmp(option, "-w") == 0) Waited = 1;
        else if (strcmp(option, "-c") == 0) BulkCopy = 1;
        else if (strcmp(option, "-S") == 0 && i + 1 < argc) SendBuffer = atoi(argv[++i]);
        else {
            fprintf(stderr, "zebbench: unknown option %s\n", option);
            return 2;
        }
    }
    if (argc - i < 4 || Threads < 1 || Threads > MAX_CHANNELS || (SendBuffer && (!Waited || Active))) {
        fprintf(stderr, "usage: zebbench [-a] [-q] [-b SIZE] [-k SIZE] [-c] [-d DIR] [-l LOG] [-t N] [-s CA] [-w [-S BYTES]] PORT USER PASS COMMAND ARGS...\n");
        return 2;
    }
    Port = argv[i];
    User = argv[i + 1];
    Password = argv[i + 2];
    const char *command = argv[i + 3];
    char **args = argv + i + 4;
    int rest = argc - i - 4;

    int channels = 1;
    if (strcmp(command, "multi") == 0) {
        channels = rest == 3 ? atoi(args[0]) : 0;
        if (channels < 1 || channels > MAX_CHANNELS) {
            fprintf(stderr, "zebbench: multi N REMOTE PREFIX, N from 1 to %d\n", MAX_CHANNELS);
            return 2;
        }
    }
    int32_t r = zebAttach(channels, 0);
    if (r < 0) return Fail(0, "attach", r);
    if (LogPath && zebSetString(0, ZEB_STR_OPEN_LOG, LogPath) < 0) {
        fprintf(stderr, "zebbench: cannot open log %s\n", LogPath);
        return 1;
    }
    SetLibraryWide();
    int status = channels > 1 || strcmp(command, "multi") == 0 ? RunMulti(channels, args[1], args[2])
                                                                 : RunOne(command, args, rest);
    zebRelease();
    return status;
}
