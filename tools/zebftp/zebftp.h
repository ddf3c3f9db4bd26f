/*
 * zebftp — a command-line FTP client built on the zeb32 C interface.
 *
 * It uses nothing of the library but the public header, so it doubles as the
 * proof that the plain C interface serves C callers. Everything here is C11;
 * the few things C11 leaves to the system (terminals, clocks, file sizes)
 * live behind the small console layer below, one file per platform.
 */
#ifndef ZEBFTP_H
#define ZEBFTP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define ZEBFTP_VERSION "1.0.0"

#if defined(__GNUC__)
#define ZF_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ZF_PRINTF(f, a)
#endif

/* Exit codes: one per kind of failure, so that scripts can tell them apart. */
enum {
    ZF_EXIT_OK = 0,
    ZF_EXIT_FAILED = 1,   /* any other failure (connection lost mid-transfer, ...) */
    ZF_EXIT_USAGE = 2,    /* bad options, URL or commands; nothing was sent */
    ZF_EXIT_CONNECT = 3,  /* the connection or the login failed */
    ZF_EXIT_REFUSED = 4,  /* the server refused a command (reply 400 or above) */
    ZF_EXIT_LOCAL = 5,    /* a local file or directory cannot be read or written */
    ZF_EXIT_TIMEOUT = 6,  /* the server did not answer in time */
};

/* The library's limits on texts: names, directories and raw commands. */
#define ZF_NAME_MAX 255
#define ZF_LOCAL_PATH_MAX 254
#define ZF_CREDENTIAL_MAX 64

/* ---- URL -------------------------------------------------------------- */
typedef struct {
    char User[ZF_CREDENTIAL_MAX + 1];
    char Password[ZF_CREDENTIAL_MAX + 1];
    char Host[256];
    char Directory[ZF_NAME_MAX + 1]; /* decoded, without the leading slash */
    int Port;
    bool HasUser;
    bool HasPassword;
    bool Implicit; /* ftps://: TLS from the first byte, port 990 by default */
} FtpUrl;

/* Parses ftp://[user[:password]@]host[:port][/dir] (or ftps://). Returns NULL on success,
 * else a short description of what is wrong. */
const char *ParseUrl(const char *text, FtpUrl *url);

/* ---- Options and commands ------------------------------------------- */
typedef struct {
    bool Active;        /* PORT instead of PASV */
    bool Ascii;         /* TYPE A instead of TYPE I */
    bool Resume;        /* -c: REST + append on get, APPE on put */
    bool Verbose;       /* -v: the server dialogue on standard error */
    bool Quiet;         /* -q: no progress bar, no transfer summary */
    int TimeoutSeconds; /* 0 = the library's defaults */
    int ConnectTimeoutSeconds;
    const char *LogPath; /* --log FILE */
    int Tls;             /* 0 none, 1 --ssl (AUTH TLS if offered), 2 --ssl-reqd */
    const char *CaCert;  /* --cacert FILE: the CA to trust instead of the system's */
    bool Insecure;       /* --insecure / -k: no certificate checks */
} Options;

typedef struct {
    char **Words; /* the command word and its arguments */
    int Count;
} Command;

/* ---- The session ------------------------------------------------------ */
typedef struct {
    int32_t Channel;
    const Options *Opts;
    bool ShowProgress;
    char LogPath[1024]; /* the library's debug log: --log FILE or a temporary one */
    bool TemporaryLog;
} Session;

/* Runs one command; returns an exit code. Messages go to standard error. */
int RunCommand(Session *session, const Command *command);
/* Checks a command's name and arguments before anything is sent; NULL when
 * it is fine, else what is wrong. */
const char *CheckCommand(const Command *command);

/* The library's text for a code (with the server's reply for -18 and -9),
 * without the line end. */
void ErrorText(const Session *session, int32_t code, char *buffer, size_t size);
/* "zebftp: what: text (code N)" on standard error; returns the exit code
 * that fits the code. */
int ReportFailure(const Session *session, int32_t code, const char *what);
int ExitCodeFor(int32_t code);
void Message(const char *format, ...) ZF_PRINTF(1, 2);

/* ---- Transfers (non-blocking style with progress) -------------------- */
int GetFile(Session *session, const char *remote, const char *local);
int PutFile(Session *session, const char *local, const char *remote);

/* ---- Progress bar ----------------------------------------------------- */
typedef struct {
    const char *Label;
    int64_t Total;    /* bytes expected in all, -1 = unknown */
    int64_t Offset;   /* bytes that were there before (resume) */
    int64_t Done;     /* bytes moved by this transfer */
    double Started;   /* seconds */
    double LastDrawn;
    bool Visible;     /* drawing on the terminal */
    bool Drawn;       /* a bar line stands on the terminal now */
} Progress;

void ProgressStart(Progress *progress, const char *label, int64_t total, int64_t offset, bool visible);
void ProgressUpdate(Progress *progress, int64_t done, bool force);
/* Removes the bar line so that other output can be written. */
void ProgressClear(Progress *progress);
/* Removes the bar and prints the summary line unless quiet. */
void ProgressFinish(Progress *progress, bool quiet, const char *verb);
/* "12.3 MiB" and "12.3 MiB/s" */
void FormatBytes(double bytes, char *buffer, size_t size);

/* ---- Server dialogue (-v): read from the library's debug log -------- */
bool DialogueOpen(const char *path);
/* Prints the dialogue lines written since the last call. */
void DialoguePump(void);
void DialogueClose(void);
/* The progress bar the dialogue must clear before it prints, or NULL. */
void DialogueSetProgress(Progress *progress);

/* ---- Console layer (console_posix.c, console_win32.c) --------------- */
bool ConsoleIsTerminal(int stream); /* 1 stdout, 2 stderr */
int ConsoleWidth(void);             /* columns of the terminal on stderr */
/* Prompts on the terminal and reads a line without echo. false when there is
 * no terminal to ask. */
bool ConsoleReadPassword(const char *prompt, char *buffer, size_t size);
double ConsoleSeconds(void); /* monotonic clock */
void ConsoleYield(void);
/* Size of a local file; -1 when it does not exist or is not a regular file. */
int64_t LocalFileSize(const char *path);
bool LocalIsDirectory(const char *path);
/* A fresh empty file for the debug log; false when none can be made. */
bool TemporaryFilePath(char *buffer, size_t size);
void RemoveFile(const char *path);
/* Overwrites a command-line argument in place, so that a password given in
 * the URL stays visible in the process list for as short a time as possible. */
void ScrubArgument(char *argument, size_t offset, size_t length);
/* Directory separators of local paths on this platform. */
bool IsPathSeparator(char c);
char PathSeparator(void);

#endif
