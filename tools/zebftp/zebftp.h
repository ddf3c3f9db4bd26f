/*
 * zebftp — a command-line FTP client built on the zeb32 C interface.
 *
 * It uses nothing of the library but the public header, so it doubles as the
 * proof that the plain C interface serves C callers. Everything here is C11;
 * the few things C11 leaves to the system (terminals, clocks, file sizes,
 * directories) live behind the small console layer below, one file per
 * platform.
 */
#ifndef ZEBFTP_H
#define ZEBFTP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define ZEBFTP_VERSION "1.1.0"

#if defined(__GNUC__)
#define ZF_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ZF_PRINTF(f, a)
#endif

/* Exit codes: one per kind of failure, so that scripts can tell them apart.
 * The man page lists them; keep the two in step. */
enum {
    ZF_EXIT_OK = 0,
    ZF_EXIT_FAILED = 1,    /* any other failure (connection lost mid-transfer, ...) */
    ZF_EXIT_USAGE = 2,     /* bad options, URL or commands; nothing was sent */
    ZF_EXIT_CONNECT = 3,   /* the connection or the login failed */
    ZF_EXIT_REFUSED = 4,   /* the server refused a command (4xx/5xx not listed below) */
    ZF_EXIT_LOCAL = 5,     /* a local file or directory cannot be read or written, or exists */
    ZF_EXIT_TIMEOUT = 6,   /* the server did not answer in time */
    ZF_EXIT_NOT_FOUND = 7, /* reply 550 or 553: no such file or directory, or not usable */
    ZF_EXIT_DENIED = 8,    /* reply 530 or 532 after the login: not allowed */
    ZF_EXIT_SHORT = 9,     /* fewer bytes arrived than the server announced */
    ZF_EXIT_RESUME = 10,   /* -c: the local file is larger than the remote one */
    ZF_EXIT_TLS = 11,      /* TLS could not be had: AUTH TLS refused under --ssl-reqd, a failed handshake */
    ZF_EXIT_CERT = 12,     /* the server's certificate failed the check (expired, unknown issuer, name) */
};

/* The library's limits on texts: names, directories and raw commands. */
#define ZF_NAME_MAX 255
#define ZF_LOCAL_PATH_MAX 254
#define ZF_CREDENTIAL_MAX 64
#define ZF_MAX_SEGMENTS 64
/* The library's channel table holds 32 channels. */
#define ZF_MAX_CHANNELS 32
/* The longest the transfer loops sleep in zebWait between two looks at the
 * progress line, when no channel can step sooner. */
#define ZF_WAIT_MS 250
/* How many -Q and --exclude options one run takes. */
#define ZF_MAX_QUOTES 32
#define ZF_MAX_EXCLUDES 64

/* ---- URL -------------------------------------------------------------- */
typedef struct {
    char User[ZF_CREDENTIAL_MAX + 1];
    char Password[ZF_CREDENTIAL_MAX + 1];
    char Host[256];
    int Port;
    bool HasUser;
    bool HasPassword;
    /* The path, split at its slashes and decoded: one CWD per directory
     * segment (RFC 1738), then the last segment, a file or a directory. */
    char Segments[ZF_MAX_SEGMENTS][ZF_NAME_MAX + 1];
    int SegmentCount; /* directory segments; Name follows them */
    char Name[ZF_NAME_MAX + 1]; /* the last segment when the path does not end in '/' */
    char Type; /* ;type=a, i or d; 0 when the URL gives none */
    bool Implicit; /* ftps://: TLS from the first byte, port 990 unless the URL names one */
} FtpUrl;

/* Parses ftp://[user[:password]@]host[:port][/path][;type=X] (or ftps://). Returns NULL
 * on success, else a short description of what is wrong. */
const char *ParseUrl(const char *text, FtpUrl *url);

/* ---- ~/.netrc ----------------------------------------------------------- */
/* Looks the host up in a netrc file. login is the user to find (NULL: the
 * first entry for the host, or the default entry). Returns true when an
 * entry matched; login and password receive what it holds ("" when not). */
bool NetrcLookup(const char *path, const char *host, const char *login, char *foundLogin, size_t loginSize,
                 char *password, size_t passwordSize);

/* ---- Options and commands ------------------------------------------- */
typedef struct {
    bool Active;        /* PORT instead of PASV */
    bool Ascii;         /* TYPE A instead of TYPE I */
    bool Resume;        /* -c: REST + append on get, APPE on put */
    bool Force;         /* -f: replace existing local files (still only at the end of a good download) */
    bool Verbose;       /* -v: the server dialogue on standard error */
    bool Quiet;         /* -q: no progress bar, no transfer summary */
    bool DesignedPacing; /* --pacing: keep the library's designed pauses */
    bool NoNetrc;
    int TimeoutSeconds; /* 0 = the library's defaults */
    int ConnectTimeoutSeconds;
    int Parallel;       /* -P: channels for the commands on many files */
    const char *LogPath; /* --log FILE */
    const char *Output;  /* -o FILE: the local name of the URL's file */
    const char *UserOption; /* -u USER[:PASSWORD] */
    const char *NetrcFile;
    int Tls;            /* 0 none, 1 --ssl (AUTH TLS if offered), 2 --ssl-reqd, 3 ftps:// (implicit) */
    const char *CaCert; /* --cacert FILE: the CAs to trust instead of the system's */
    bool Insecure;      /* -k, --insecure: no certificate checks */
    bool Dereference;   /* --dereference: put -r follows links to directories */
    int MaxDirectories; /* --max-dirs: the most directories one walk enters */
    int Retries;        /* --retry: new tries of a transfer cut on the way */
    int RetryDelay;     /* --retry-delay seconds; 0 = 1 s, doubling up to 10 minutes */
    /* The options that carry curl's names and meanings. */
    bool Silent;        /* -s: no bar, no summary, no messages */
    bool ShowErrors;    /* -S: with -s, the messages of failures still */
    bool ListOnly;      /* -l: a directory URL lists names (NLST), not LIST */
    bool CreateDirs;    /* --create-dirs: make the missing local directories of a download's name */
    bool FtpCreateDirs; /* --ftp-create-dirs: make the missing server directories of an upload */
    const char *Upload; /* -T FILE: upload FILE to the URL */
    const char *WriteOut; /* -w FORMAT: printed on standard output at the end of the run */
    int64_t RateLimit;  /* --limit-rate: bytes per second for all transfers together, 0 = none */
    int AddressFamily;  /* -4 0, -6 2 (ZEB_SET_ADDRESS_FAMILY); -1 the library's default */
    int ExtendedMode;   /* --epsv 2, --disable-epsv 0 (ZEB_SET_EXTENDED_MODE); -1 the default */
    const char *Quotes[ZF_MAX_QUOTES]; /* -Q: raw commands around the run, in curl's prefixes */
    int QuoteCount;
    /* Mirrors: what get -r and put -r do with what the target has. */
    bool OnlyNewer;     /* --only-newer: replace a target file only when the source is newer */
    bool Delete;        /* --delete: remove from the target tree what the source no longer has */
    bool DryRun;        /* --dry-run: print what would be done, change nothing */
    const char *Excludes[ZF_MAX_EXCLUDES]; /* --exclude GLOB: names left alone on both sides */
    int ExcludeCount;
} Options;

/* The most directories get -r, put -r and ls -R enter unless --max-dirs
 * says otherwise. */
#define ZF_DEFAULT_MAX_DIRECTORIES 10000

typedef struct {
    char **Words; /* the command word and its arguments */
    int Count;
} Command;

/* ---- The session ------------------------------------------------------ */
/* An extra channel of -P on its way in (Session.Logins): the login, then
 * its TYPE, then its CWD, each stepped without blocking. */
#define ZF_LOGIN_CONNECTING 1
#define ZF_LOGIN_TYPE 2
#define ZF_LOGIN_DIRECTORY 3

typedef struct {
    int32_t Channel;       /* the first channel: commands, listings, single transfers */
    const Options *Opts;
    bool ShowProgress;
    char LogPath[1024];    /* the library's debug log: --log FILE or a temporary one */
    bool TemporaryLog;
    /* What the extra channels of -P need to log in like the first. */
    const char *Host;
    const char *User;
    const char *Password;
    int Port;
    int ChannelCount;      /* channels attached */
    int ChannelsReady;     /* channels logged in (the first counts) */
    bool ExtraFailed;      /* an extra login failed once: do not try again */
    int LoginsWanted;      /* channels asked for by StartChannels */
    int32_t Logins[ZF_MAX_CHANNELS]; /* a login's state: ZF_LOGIN_..., 0 done, negative failed */
    bool FirstLoggingIn;   /* the extra logins started beside the first, which is not in yet */
    bool InBatch;          /* many files at once: no listing per file for the bar */
    char Directory[ZF_NAME_MAX + 1]; /* the server directory, for a new connection of --retry; "" = the login's */
    int64_t BytesDown;     /* bytes the transfers of the run moved, for -w */
    int64_t BytesUp;
    int MachineListing;    /* the server's MLSD for mirrors: -1 not asked yet, 0 none, 1 there */
} Session;

/* Closes what is left of a channel's connection and logs it in again, into
 * the session's directory; 0 or the library's code of the failure. */
int32_t ReconnectChannel(Session *session, int32_t channel);
/* Notes the server directory after a change, for ReconnectChannel. */
void NoteDirectory(Session *session);

/* Starts the logins of the extra channels of -P, up to want in all;
 * StepChannels drives them one step each (the channels that get in go to
 * directory, when not NULL) and returns how many are still logging in.
 * ChannelsReady counts the channels ready (the first counts). */
void StartChannels(Session *session, int want);
int StepChannels(Session *session, const char *directory);
/* The channels whose logins are under way, for zebWait; how many. */
int LoggingIn(const Session *session, int32_t *channels);

/* Runs one command; returns an exit code. Messages go to standard error. */
int RunCommand(Session *session, const Command *command);
/* Checks a command's name and arguments before anything is sent; NULL when
 * it is fine, else what is wrong. */
const char *CheckCommand(const Command *command);

/* The library's text for a code (with the server's reply for -18 and -9),
 * without the line end; socket errors in plain words. */
void ErrorText(int32_t channel, int32_t code, char *buffer, size_t size);
/* "zebftp: what: text" on standard error; returns the exit code that fits
 * the code and the server's reply code. */
int ReportFailure(int32_t channel, int32_t code, const char *what);
int ExitCodeFor(int32_t code, int32_t serverCode);
void Message(const char *format, ...) ZF_PRINTF(1, 2);
/* -s: Message prints nothing from then on. */
void SilenceMessages(void);
/* Writes text with its control characters made visible (\xHH), so that a
 * server's names and replies can never drive the terminal. */
void WriteVisible(FILE *stream, const char *text, size_t length);
/* The same into a buffer, always terminated. */
void MakeVisible(const char *text, char *buffer, size_t size);

/* -Q: the raw commands of one phase of the run, as curl places them: plain
 * ones after the login, "+" ones after the URL's directory is entered, "-"
 * ones after the commands succeeded; a "*" after the prefix lets the server
 * refuse the command without failing the run. */
enum { QUOTE_BEFORE, QUOTE_BEFORE_TRANSFER, QUOTE_AFTER };
int RunQuotes(Session *session, int phase);

/* ---- -w, --write-out (writeout.c) -------------------------------------- */
typedef struct {
    int32_t ResponseCode; /* the last reply's code */
    int64_t BytesDown;    /* bytes downloaded by the run */
    int64_t BytesUp;
    double Seconds;       /* the whole run, connection included */
    int ExitCode;
} WriteOutValues;
/* Prints the format on standard output with curl's %{name} variables and
 * backslash escapes; "@FILE" reads the format from FILE ("@-": standard input). */
void WriteOut(const char *format, const WriteOutValues *values);

/* ---- --limit-rate (ratelimit.c) ----------------------------------------- */
/* The limit holds for all transfers of the run together; 0 = none. */
void RateLimitStart(int64_t bytesPerSecond);
/* Counts bytes just moved; pauses until the run is back under the limit. */
void RateLimitAccount(int64_t bytes);

/* ---- Transfers (non-blocking style with progress) -------------------- */
typedef struct {
    int32_t Channel;
    bool Upload;
    char What[ZF_NAME_MAX + 16];    /* "get NAME" for messages */
    char Label[ZF_NAME_MAX + 1];    /* the name on the progress bar and summary */
    char Argument[2 * ZF_NAME_MAX + 2];
    char FinalPath[ZF_LOCAL_PATH_MAX + 1]; /* the local file when the download is good */
    char TempPath[ZF_LOCAL_PATH_MAX + 1];  /* where it is written until then; "" = in place */
    char PartialPath[ZF_LOCAL_PATH_MAX + 1]; /* where a cut download keeps what arrived; "" = nowhere */
    bool ResumedPartial; /* TempPath is PartialPath: -c goes on from an earlier cut */
    bool ToStdout;       /* get NAME -: TempPath is copied to standard output as it grows */
    int64_t Copied;      /* ToStdout: the bytes of TempPath written to standard output */
    char SpoolPath[1024]; /* put -: standard input, stored here first; removed at the end */
    char Target[2 * ZF_NAME_MAX + 2]; /* the remote name */
    int Tries;           /* --retry: the tries after the first */
    int SpecialHold;     /* -f into a FIFO: HoldSpecialFile's hold, 0 none */
    int64_t Total;     /* bytes the file has in all, -1 = unknown */
    int64_t Offset;    /* bytes that were there before (resume) */
    int64_t Announced; /* size in the server's opening reply, -1 = none */
    bool OpeningSeen;
    uint32_t LastCounter;
    int64_t Moved;
    double Started;
} Transfer;

/* Plans a download or an upload; ZF_EXIT_OK when it is to run, else the
 * exit code of a failure that has been reported. *skip is set (with
 * ZF_EXIT_OK) when there is nothing to do: the file is complete. */
int PlanGet(Session *session, int32_t channel, const char *remote, const char *local, bool derivedLocal,
            Transfer *transfer, bool *skip);
int PlanPut(Session *session, int32_t channel, const char *local, const char *remote, Transfer *transfer, bool *skip);
/* Arms the planned transfer in the caller-driven style; 0 or a negative code. */
int32_t StartTransfer(Transfer *transfer);
/* One driver step; the driver's result (positive: call again). */
int32_t StepTransfer(Transfer *transfer);
/* After the last step (result r): checks, renames, reports; the exit code. */
int FinishTransfer(Session *session, Transfer *transfer, int32_t r);

/* For an interrupt: the downloads under way keep what arrived as their
 * partial file (see PlanGet), the other new files are removed. */
void RemovePendingFiles(void);
/* --retry: whether the end r of a transfer (a negative code, or 0 for a
 * download that came short) is worth another try, and that try's
 * preparation: a new connection, the resume point; 0, or the code of the
 * failure that kept it from being had. */
bool RetryWanted(const Session *session, const Transfer *transfer, int32_t r);
int RetryDelayMs(const Session *session, const Transfer *transfer);
void ReportRetry(const Session *session, const Transfer *transfer, int32_t r);
int32_t PrepareRetry(Session *session, Transfer *transfer);
/* A download that ended with 0 but with fewer bytes than announced. */
bool CameShort(const Session *session, const Transfer *transfer);

int GetFile(Session *session, const char *remote, const char *local);
int PutFile(Session *session, const char *local, const char *remote);
/* A remote name as a name in a local directory: NULL when it is safe, else
 * why not (a path, "..", a control character, ...). */
const char *UnsafeLocalName(const char *name);

/* ---- Many files (batch.c) ---------------------------------------------- */
int MultiGet(Session *session, const Command *command);
int MultiPut(Session *session, const Command *command);
int GetTree(Session *session, const char *remote, const char *local);
int PutTree(Session *session, const char *local, const char *remote);
/* ls -R: the listing of each directory of the tree. */
int ListTree(Session *session, const char *remote, bool longForm);

/* ---- Mirrors (mirror.c) ------------------------------------------------- */
typedef struct {
    int64_t Size;     /* bytes */
    int64_t Modified; /* seconds since 1970 (UTC), -1 unknown */
} FileFacts;
enum {
    MIRROR_NEW,        /* the target lacks the file: transfer it */
    MIRROR_CHANGED,    /* it differs: as get and put do with an existing file */
    MIRROR_REPLACE,    /* --only-newer: the source is newer, replace the target's */
    MIRROR_UP_TO_DATE, /* leave it */
};
/* What a mirror does with one file; target NULL when there is none. */
int MirrorDecide(const Options *options, const FileFacts *source, const FileFacts *target);
/* Whether the decision for an existing target needs the two times. */
bool MirrorNeedsTimes(const Options *options, const FileFacts *source, const FileFacts *target);
/* --exclude: whether a path in the tree ("sub/x.log") is left alone. */
bool MirrorExcluded(const Options *options, const char *relative);
/* YYYYMMDDHHMMSS of MLSD's modify fact and of MDTM, in seconds since 1970;
 * -1 when the text is not such a time. */
int64_t ParseFactTime(const char *text);
/* MDTM of a remote file; -1 when the server gives none. */
int64_t RemoteModifiedTime(Session *session, const char *remote);
/* The time in the reply to an MDTM that ended with r on the channel; -1
 * when there is none. */
int64_t ModifiedTimeAnswer(int32_t channel, int32_t r);
/* Whether FEAT names MLST (asked once a session). */
bool ServerHasMachineListing(Session *session);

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
/* Calls cleanup when the user interrupts or the process is told to end
 * (Ctrl-C, SIGTERM, SIGHUP; a console close on Windows), then ends the
 * process with 128 + the signal's number (130 on Windows). cleanup must do
 * only what a signal handler may: remove files. */
void ConsoleOnInterrupt(void (*cleanup)(void));
/* Whether the program runs under Wine (whose Schannel resumes no TLS session). */
bool ConsoleUnderWine(void);
/* Sleeps for the given milliseconds (a pause of --limit-rate). */
int ProcessId(void);
/* Size of a local file; -1 when it does not exist or is not a regular file. */
int64_t LocalFileSize(const char *path);
bool LocalExists(const char *path); /* anything at all under that name */
bool LocalIsDirectory(const char *path);
/* Creates an empty file that did not exist before; false when it existed
 * or cannot be made. */
bool CreateNewFile(const char *path);
/* Creates an empty private file (owner only) for a log, or opens an
 * existing one as it is; false when neither works. */
bool PreparePrivateFile(const char *path);
/* For an interrupt (async-signal-safe): keeps a non-empty file under the
 * name keep (replacing it), else removes it; true when it was kept. */
bool KeepOrRemoveFile(const char *path, const char *keep);
/* For an interrupt (async-signal-safe): text as it is on standard error. */
void ConsoleInterruptNote(const char *text);
/* Whether -s has turned the messages off. */
bool MessagesSilenced(void);
/* Writes what a file holds beyond *offset to out and moves *offset on;
 * false when the file cannot be read or out cannot take it. */
bool CopyFileTail(const char *path, int64_t *offset, FILE *out);
/* Standard input and output carry bytes, not text (Windows). */
void ConsoleBinaryStdio(void);
/* Moves from over to, replacing to; false on failure. */
bool ReplaceLocalFile(const char *from, const char *to);
bool MakeLocalDirectory(const char *path);
/* Calls visit for every file and directory of a directory but . and ..
 * (link: the entry is a symbolic link or junction to it); false when the
 * directory cannot be read. */
bool ListLocalDirectory(const char *path,
                        void (*visit)(void *context, const char *name, bool directory, bool link),
                        void *context);
/* What a local name is, its links followed. */
typedef enum {
    ZF_LOCAL_NONE,      /* nothing under that name */
    ZF_LOCAL_REGULAR,
    ZF_LOCAL_DIRECTORY,
    ZF_LOCAL_SPECIAL,   /* a FIFO, a device, a socket */
    ZF_LOCAL_DANGLING,  /* a symbolic link to nothing */
} LocalKind;
LocalKind LocalFileKind(const char *path);
bool LocalIsLink(const char *path);
/* Whether a special file can be written now: -1 a FIFO without a reader,
 * else a hold on it (0: none needed) to release when the writing is done. */
int HoldSpecialFile(const char *path);
void ReleaseSpecialFile(int hold);
/* The path a name stands for with every link followed; false when it
 * cannot be had. */
bool ResolveLocalPath(const char *path, char *resolved, size_t size);
/* A text that is the same for two names of one directory (its device and
 * inode, or volume and file index); false when it is not a directory. */
bool LocalDirectoryId(const char *path, char *id, size_t size);
void ConsoleSleep(int milliseconds);
/* Shell wildcards (glob.c says which); GlobMatchPortable is our own
 * matcher, GlobMatch the one of the platform (fnmatch where there is one). */
bool GlobMatch(const char *pattern, const char *name);
bool GlobMatchPortable(const char *pattern, const char *name);
/* The modification time of a local file in seconds since 1970 (UTC), -1
 * when there is none to read. */
int64_t LocalModifiedTime(const char *path);
/* Sets it (a mirror's download takes the remote file's time). */
bool SetLocalModifiedTime(const char *path, int64_t seconds);
/* Removes a file, a link (never what it points to), or a directory with all
 * it holds, without following a link anywhere: --delete stays in its tree. */
bool RemoveLocalTree(const char *path);
/* A fresh empty file for the debug log; false when none can be made. */
bool TemporaryFilePath(char *buffer, size_t size);
void RemoveFile(const char *path);
/* The user's home directory, or NULL. */
const char *HomeDirectory(void);
/* Overwrites a command-line argument in place, so that a password given in
 * the URL stays visible in the process list for as short a time as possible. */
void ScrubArgument(char *argument, size_t offset, size_t length);
/* The program's arguments as UTF-8, the form every local path and remote
 * name takes inside zebftp (on Win32 read from the wide-character command
 * line, whatever the ANSI code page; elsewhere they are bytes already and
 * stay as they are). */
void ConsoleArguments(int *argc, char ***argv);
/* fopen for a UTF-8 path. */
FILE *OpenLocalStream(const char *path, const char *mode);
/* Directory separators of local paths on this platform. */
bool IsPathSeparator(char c);
char PathSeparator(void);

#endif
