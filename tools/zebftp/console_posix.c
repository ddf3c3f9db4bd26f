/* The console layer on POSIX systems. */
#define _XOPEN_SOURCE 700 /* realpath */

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "zebftp.h"

bool ConsoleIsTerminal(int stream) { return isatty(stream) == 1; }

int ConsoleWidth(void) {
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
    return 80;
}

/* The terminal settings to put back if the user interrupts the prompt:
 * leaving a shell without echo is the worst thing a password prompt can do. */
static int PromptTerminal = -1;
static struct termios PromptSaved;

static void RestoreAndExit(int signal) {
    if (PromptTerminal >= 0) tcsetattr(PromptTerminal, TCSAFLUSH, &PromptSaved);
    static const char newline[] = "\n";
    if (PromptTerminal >= 0) {
        ssize_t ignored = write(PromptTerminal, newline, 1);
        (void)ignored;
    }
    _exit(128 + signal);
}

bool ConsoleReadPassword(const char *prompt, char *buffer, size_t size) {
    /* The terminal itself, not standard input: commands may come from a pipe
     * while the password still comes from the person at the keyboard. */
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return false;
    struct termios saved;
    if (tcgetattr(tty, &saved) != 0) {
        close(tty);
        return false;
    }
    PromptTerminal = tty;
    PromptSaved = saved;
    struct sigaction action, oldInt, oldTerm, oldHup;
    memset(&action, 0, sizeof action);
    action.sa_handler = RestoreAndExit;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);
    sigaction(SIGHUP, &action, &oldHup);

    struct termios quiet = saved;
    quiet.c_lflag &= (tcflag_t) ~(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    tcsetattr(tty, TCSAFLUSH, &quiet);
    ssize_t ignored = write(tty, prompt, strlen(prompt));
    (void)ignored;

    size_t n = 0;
    bool ok = false;
    for (;;) {
        char c;
        ssize_t r = read(tty, &c, 1);
        if (r <= 0) break;
        if (c == '\n' || c == '\r') {
            ok = true;
            break;
        }
        if (n + 1 < size) buffer[n++] = c;
    }
    buffer[n] = 0;

    tcsetattr(tty, TCSAFLUSH, &saved);
    ignored = write(tty, "\n", 1);
    sigaction(SIGINT, &oldInt, NULL);
    sigaction(SIGTERM, &oldTerm, NULL);
    sigaction(SIGHUP, &oldHup, NULL);
    PromptTerminal = -1;
    close(tty);
    return ok;
}

static void (*InterruptCleanup)(void);

static void OnInterrupt(int signal) {
    if (InterruptCleanup) InterruptCleanup();
    _exit(128 + signal);
}

void ConsoleOnInterrupt(void (*cleanup)(void)) {
    InterruptCleanup = cleanup;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGHUP, &action, NULL);
    /* A reader of standard output that goes away (get NAME - | head) ends
     * the run the same way: its temporary file goes too. */
    sigaction(SIGPIPE, &action, NULL);
}

double ConsoleSeconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

bool GlobMatch(const char *pattern, const char *name) { return fnmatch(pattern, name, FNM_PERIOD) == 0; }

LocalKind LocalFileKind(const char *path) {
    struct stat info;
    if (lstat(path, &info) != 0) return ZF_LOCAL_NONE;
    if (S_ISLNK(info.st_mode) && stat(path, &info) != 0) return ZF_LOCAL_DANGLING;
    if (S_ISREG(info.st_mode)) return ZF_LOCAL_REGULAR;
    if (S_ISDIR(info.st_mode)) return ZF_LOCAL_DIRECTORY;
    return ZF_LOCAL_SPECIAL;
}

int HoldSpecialFile(const char *path) {
    struct stat info;
    if (stat(path, &info) != 0) return -1;
    if (!S_ISFIFO(info.st_mode)) return 0;
    /* Without a reader the writes would fill the FIFO and then wait for
     * ever; a non-blocking open for writing fails then (ENXIO). Held open
     * until the download ends, this writer also keeps the reader from
     * seeing an end of file before the library opens the FIFO. */
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -1 : fd + 1;
}

void ReleaseSpecialFile(int hold) {
    if (hold > 0) close(hold - 1);
}

bool LocalIsLink(const char *path) {
    struct stat info;
    return lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

bool ResolveLocalPath(const char *path, char *resolved, size_t size) {
    char full[PATH_MAX];
    if (!realpath(path, full)) return false;
    return snprintf(resolved, size, "%s", full) < (int)size;
}

bool LocalDirectoryId(const char *path, char *id, size_t size) {
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    snprintf(id, size, "%llx:%llx", (unsigned long long)info.st_dev, (unsigned long long)info.st_ino);
    return true;
}

int64_t LocalFileSize(const char *path) {
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return (int64_t)info.st_size;
}

bool LocalIsDirectory(const char *path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool LocalExists(const char *path) {
    struct stat info;
    return lstat(path, &info) == 0;
}

int ProcessId(void) { return (int)getpid(); }

bool CreateNewFile(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool PreparePrivateFile(const char *path) {
    /* A new log is readable by its owner only: it holds every name and reply
     * of the session. An existing file keeps the mode its owner gave it. */
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return errno == EEXIST;
}

bool ReplaceLocalFile(const char *from, const char *to) { return rename(from, to) == 0; }

bool MakeLocalDirectory(const char *path) { return mkdir(path, 0777) == 0 || LocalIsDirectory(path); }

bool ListLocalDirectory(const char *path,
                        void (*visit)(void *context, const char *name, bool directory, bool link),
                        void *context) {
    DIR *dir = opendir(path);
    if (!dir) return false;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        char full[4096];
        snprintf(full, sizeof full, "%s/%s", path, name);
        struct stat info;
        /* A link to a file stands for that file; whether a link to a
         * directory is walked is the caller's choice. */
        if (lstat(full, &info) != 0) continue;
        bool link = S_ISLNK(info.st_mode);
        if (link && stat(full, &info) != 0) continue;
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
        visit(context, name, S_ISDIR(info.st_mode), link);
    }
    closedir(dir);
    return true;
}

const char *HomeDirectory(void) {
    const char *home = getenv("HOME");
    return home && *home ? home : NULL;
}

bool TemporaryFilePath(char *buffer, size_t size) {
    const char *directory = getenv("TMPDIR");
    if (!directory || !*directory) directory = "/tmp";
    int n = snprintf(buffer, size, "%s/zebftp-log-XXXXXX", directory);
    if (n < 0 || (size_t)n >= size) return false;
    int fd = mkstemp(buffer);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void RemoveFile(const char *path) { unlink(path); }

bool KeepOrRemoveFile(const char *path, const char *keep) {
    struct stat info;
    if (keep && keep[0] && stat(path, &info) == 0 && info.st_size > 0 && rename(path, keep) == 0) return true;
    unlink(path);
    return false;
}

void ConsoleInterruptNote(const char *text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(2, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= (size_t)n;
    }
}

void ConsoleBinaryStdio(void) {}

bool CopyFileTail(const char *path, int64_t *offset, FILE *out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static char block[1 << 16];
    bool ok = true;
    for (;;) {
        ssize_t n = pread(fd, block, sizeof block, (off_t)*offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (fwrite(block, 1, (size_t)n, out) != (size_t)n) {
            ok = false;
            break;
        }
        *offset += n;
    }
    close(fd);
    return ok;
}

void ScrubArgument(char *argument, size_t offset, size_t length) {
    /* The kernel shows the process's own argument memory in the process
     * list, so overwriting it hides the text from then on. */
    memset(argument + offset, '*', length);
}

void ConsoleArguments(int *argc, char ***argv) {
    (void)argc;
    (void)argv;
}

FILE *OpenLocalStream(const char *path, const char *mode) { return fopen(path, mode); }

bool IsPathSeparator(char c) { return c == '/'; }
char PathSeparator(void) { return '/'; }

void ConsoleSleep(int milliseconds) {
    struct timespec pause = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

int64_t LocalModifiedTime(const char *path) {
    struct stat info;
    if (stat(path, &info) != 0) return -1;
    return (int64_t)info.st_mtime;
}

bool SetLocalModifiedTime(const char *path, int64_t seconds) {
    struct timespec times[2] = {{(time_t)seconds, 0}, {(time_t)seconds, 0}};
    return utimensat(AT_FDCWD, path, times, 0) == 0;
}

bool RemoveLocalTree(const char *path) {
    struct stat info;
    if (lstat(path, &info) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return unlink(path) == 0;
    DIR *dir = opendir(path);
    if (!dir) return false;
    bool ok = true;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char full[4096];
        if (snprintf(full, sizeof full, "%s/%s", path, entry->d_name) >= (int)sizeof full) {
            ok = false;
            continue;
        }
        if (!RemoveLocalTree(full)) ok = false;
    }
    closedir(dir);
    return rmdir(path) == 0 && ok;
}

bool ConsoleUnderWine(void) { return false; }
