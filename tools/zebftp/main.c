/* zebftp: options, the URL and the password, the session around the
 * commands, and the exit code. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeb32.h"
#include "zebftp.h"

static const char Usage[] =
    "usage: zebftp [options] ftp[s]://[user@]host[:port][/dir] COMMAND [ARGS]... [';' COMMAND [ARGS]...]...\n";

static const char Help[] =
    "\n"
    "A command-line FTP client built on the zeb32 library. Several commands run\n"
    "one after another on one connection when they are separated by a ';'\n"
    "argument (quote it in the shell: \\; or ';'); the first failure stops the run.\n"
    "\n"
    "Commands:\n"
    "  ls [-l] [PATH]        list names (NLST), or the full listing with -l (LIST)\n"
    "  get REMOTE [LOCAL]    download; LOCAL may be a directory\n"
    "  put LOCAL [REMOTE]    upload\n"
    "  cd DIR                change the server directory for the commands that follow\n"
    "  pwd                   print the server directory\n"
    "  mkdir DIR...          make server directories\n"
    "  rmdir DIR...          remove server directories\n"
    "  rm FILE...            delete server files\n"
    "  quote 'RAW COMMAND'   send a raw command and print the server's reply\n"
    "\n"
    "Options:\n"
    "  -p, --passive         passive data connections (PASV; the default)\n"
    "  -A, --active          active data connections (PORT)\n"
    "  -b, --binary          binary transfers (TYPE I; the default)\n"
    "  -a, --ascii           ASCII transfers (TYPE A)\n"
    "  -c, --continue        resume: get appends to the local file after REST,\n"
    "                        put appends the missing part with APPE\n"
    "  -t, --timeout SECONDS          how long to wait for a reply or for data\n"
    "      --connect-timeout SECONDS  how long to wait for the connection\n"
    "      --log FILE        write the library's debug log to FILE\n"
    "      --ssl             AUTH TLS when the server offers it (else in the clear)\n"
    "      --ssl-reqd        AUTH TLS, required: nothing more is sent without it\n"
    "      --cacert FILE     trust the CA certificates of FILE (PEM) instead of the system's\n"
    "  -k, --insecure        check no certificate (test servers only)\n"
    "                        ftps:// URLs speak TLS from the first byte (port 990)\n"
    "  -v, --verbose         print the server dialogue on standard error\n"
    "  -q, --quiet           no progress bar and no transfer summary\n"
    "  -h, --help            this text\n"
    "  -V, --version         versions of zebftp and of the library\n"
    "\n"
    "Password: from the URL (ftp://user:password@host/), else from the\n"
    "environment variable ZEB_PASSWORD, else asked for on the terminal without\n"
    "echo. Without a user name zebftp logs in as anonymous.\n"
    "\n"
    "Progress: get and put show a progress bar when standard error is a terminal\n"
    "and print a summary line with the rate after each transfer.\n"
    "\n"
    "Exit codes: 0 success, 1 other failure, 2 usage, 3 connection or login,\n"
    "4 refused by the server, 5 local file or directory, 6 time-out.\n";

static int UsageError(const char *format, ...) ZF_PRINTF(1, 2);
static int UsageError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("zebftp: ", stderr);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fputs(Usage, stderr);
    fputs("Try 'zebftp --help' for more.\n", stderr);
    return ZF_EXIT_USAGE;
}

static bool ParseSeconds(const char *text, int *seconds) {
    char *end;
    long value = strtol(text, &end, 10);
    /* The library's deadlines are milliseconds in 32 bits. */
    if (end == text || *end || value < 1 || value > 2000000) return false;
    *seconds = (int)value;
    return true;
}

/* Options come before the URL; what follows the URL are commands. */
static int ParseOptions(int argc, char **argv, Options *options, int *next) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != 0; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            ++i;
            break;
        }
        if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
            fputs(Usage, stdout);
            fputs(Help, stdout);
            exit(ZF_EXIT_OK);
        } else if (!strcmp(a, "-V") || !strcmp(a, "--version")) {
            /* The library's version needs an attached library. */
            int32_t version = zebAttach(1, 0) == 1 ? zebGetInteger(0, ZEB_GET_VERSION) : 0;
            int32_t build = zebGetInteger(0, ZEB_GET_BUILD);
            printf("zebftp %s, zeb32 %d.%d.%d build %d\n", ZEBFTP_VERSION, (int)(version >> 8) & 0xFF,
                   (int)(version >> 4) & 0xF, (int)version & 0xF, (int)build);
            zebRelease();
            exit(ZF_EXIT_OK);
        } else if (!strcmp(a, "-p") || !strcmp(a, "--passive")) {
            options->Active = false;
        } else if (!strcmp(a, "-A") || !strcmp(a, "--active")) {
            options->Active = true;
        } else if (!strcmp(a, "-b") || !strcmp(a, "--binary")) {
            options->Ascii = false;
        } else if (!strcmp(a, "-a") || !strcmp(a, "--ascii")) {
            options->Ascii = true;
        } else if (!strcmp(a, "-c") || !strcmp(a, "--continue")) {
            options->Resume = true;
        } else if (!strcmp(a, "-v") || !strcmp(a, "--verbose")) {
            options->Verbose = true;
        } else if (!strcmp(a, "-q") || !strcmp(a, "--quiet")) {
            options->Quiet = true;
        } else if (!strcmp(a, "-t") || !strcmp(a, "--timeout") || !strcmp(a, "--connect-timeout")) {
            int *target = strcmp(a, "--connect-timeout") == 0 ? &options->ConnectTimeoutSeconds
                                                                : &options->TimeoutSeconds;
            if (i + 1 >= argc || !ParseSeconds(argv[i + 1], target))
                return UsageError("%s needs a number of seconds (1 or more)", a);
            ++i;
        } else if (!strcmp(a, "--ssl")) {
            if (options->Tls < 1) options->Tls = 1;
        } else if (!strcmp(a, "--ssl-reqd")) {
            options->Tls = 2;
        } else if (!strcmp(a, "--cacert")) {
            if (i + 1 >= argc) return UsageError("%s needs a file name", a);
            options->CaCert = argv[++i];
        } else if (!strcmp(a, "-k") || !strcmp(a, "--insecure")) {
            options->Insecure = true;
        } else if (!strcmp(a, "--log")) {
            if (i + 1 >= argc) return UsageError("%s needs a file name", a);
            options->LogPath = argv[++i];
        } else {
            return UsageError("unknown option '%s'", a);
        }
    }
    *next = i;
    return ZF_EXIT_OK;
}

/* Splits the words after the URL into commands at ';' arguments. */
static int SplitCommands(int argc, char **argv, int first, Command *commands, int *count) {
    *count = 0;
    int start = first;
    for (int i = first; i <= argc; ++i) {
        if (i < argc && strcmp(argv[i], ";") != 0) continue;
        if (i == start) return UsageError("%s", i == first ? "no command given" : "an empty command between ';'");
        commands[*count].Words = argv + start;
        commands[*count].Count = i - start;
        const char *problem = CheckCommand(&commands[*count]);
        if (problem) return UsageError("%s", problem);
        ++*count;
        start = i + 1;
    }
    return ZF_EXIT_OK;
}

/* Where the password of a URL argument stands, so that it can be scrubbed. */
static void ScrubUrlPassword(char *argument) {
    char *authority = strstr(argument, "://");
    if (!authority) return;
    authority += 3;
    char *slash = strchr(authority, '/');
    size_t length = slash ? (size_t)(slash - authority) : strlen(authority);
    char *at = NULL;
    for (size_t i = 0; i < length; ++i)
        if (authority[i] == '@') at = authority + i;
    if (!at) return;
    char *colon = memchr(authority, ':', (size_t)(at - authority));
    if (colon && at > colon + 1) ScrubArgument(argument, (size_t)(colon + 1 - argument), (size_t)(at - colon - 1));
}

static int FindPassword(const FtpUrl *url, char *password, size_t size) {
    if (url->HasPassword) {
        snprintf(password, size, "%s", url->Password);
        return ZF_EXIT_OK;
    }
    const char *environment = getenv("ZEB_PASSWORD");
    if (environment) {
        if (strlen(environment) > ZF_CREDENTIAL_MAX)
            return UsageError("%s", "ZEB_PASSWORD is longer than 64 characters");
        snprintf(password, size, "%s", environment);
        return ZF_EXIT_OK;
    }
    if (!url->HasUser) {
        /* The customary anonymous password is an address-like text. */
        snprintf(password, size, "zebftp@");
        return ZF_EXIT_OK;
    }
    char prompt[ZF_CREDENTIAL_MAX + 300];
    snprintf(prompt, sizeof prompt, "Password for %s@%s: ", url->User, url->Host);
    if (!ConsoleReadPassword(prompt, password, size))
        return UsageError("%s", "no password: give it in ZEB_PASSWORD or run zebftp on a terminal");
    return ZF_EXIT_OK;
}

static void ApplySettings(const Session *session, const FtpUrl *url) {
    int32_t channel = session->Channel;
    const Options *options = session->Opts;
    zebSetInteger(channel, ZEB_SET_SERVER_PORT, url->Port);
    zebSetInteger(channel, ZEB_SET_PASSIVE_MODE, options->Active ? 0 : 1);
    if (url->Implicit) zebSetInteger(channel, ZEB_SET_TLS_MODE, ZEB_TLS_IMPLICIT);
    else if (options->Tls == 2) zebSetInteger(channel, ZEB_SET_TLS_MODE, ZEB_TLS_EXPLICIT);
    else if (options->Tls == 1) zebSetInteger(channel, ZEB_SET_TLS_MODE, ZEB_TLS_EXPLICIT_IF_OFFERED);
    if (options->CaCert) zebSetString(channel, ZEB_STR_TLS_CA, options->CaCert);
    if (options->Insecure) zebSetInteger(channel, ZEB_SET_TLS_NO_VERIFY, 1);
    /* The largest block the library takes: an upload moves one block per
     * driver step, so fewer, larger steps mean faster uploads. */
    zebSetInteger(channel, ZEB_SET_BLOCK_SIZE, 8192);
    if (options->TimeoutSeconds > 0) {
        int32_t ms = options->TimeoutSeconds * 1000;
        zebSetInteger(channel, ZEB_SET_RESPONSE_WAIT, ms);
        zebSetInteger(channel, ZEB_SET_DATA_CONNECT_WAIT, ms);
        zebSetInteger(channel, ZEB_SET_BLOCK_WAIT, ms);
        if (options->ConnectTimeoutSeconds == 0) zebSetInteger(channel, ZEB_SET_CONNECT_WAIT, ms);
    }
    if (options->ConnectTimeoutSeconds > 0)
        zebSetInteger(channel, ZEB_SET_CONNECT_WAIT, options->ConnectTimeoutSeconds * 1000);
}

static int OpenLog(Session *session) {
    const Options *options = session->Opts;
    if (options->LogPath) {
        snprintf(session->LogPath, sizeof session->LogPath, "%s", options->LogPath);
    } else if (options->Verbose) {
        if (!TemporaryFilePath(session->LogPath, sizeof session->LogPath)) {
            Message("cannot create a temporary file for the server dialogue");
            return ZF_EXIT_LOCAL;
        }
        session->TemporaryLog = true;
    } else {
        return ZF_EXIT_OK;
    }
    if (zebSetString(session->Channel, ZEB_STR_OPEN_LOG, session->LogPath) < 0) {
        Message("cannot write the log file '%s'", session->LogPath);
        if (session->TemporaryLog) RemoveFile(session->LogPath);
        session->TemporaryLog = false;
        return ZF_EXIT_LOCAL;
    }
    if (options->Verbose) DialogueOpen(session->LogPath);
    return ZF_EXIT_OK;
}

static int Login(Session *session, const FtpUrl *url, const char *user, const char *password) {
    int32_t r = zebConnect(session->Channel, url->Host, user, password);
    DialoguePump();
    if (r < 0) {
        char what[400];
        snprintf(what, sizeof what, "connect to %s:%d as %s", url->Host, url->Port, user);
        ReportFailure(session, r, what);
        return r == ZEB_TIMEOUT ? ZF_EXIT_TIMEOUT : ZF_EXIT_CONNECT;
    }
    if (url->Directory[0]) {
        char what[ZF_NAME_MAX + 40];
        snprintf(what, sizeof what, "cd %s (from the URL)", url->Directory);
        r = zebSetServerDir(session->Channel, url->Directory);
        DialoguePump();
        if (r < 0) return ReportFailure(session, r, what);
    }
    r = zebSetMode(session->Channel, session->Opts->Ascii ? 'A' : 'B');
    DialoguePump();
    if (r < 0) return ReportFailure(session, r, "TYPE");
    return ZF_EXIT_OK;
}

int main(int argc, char **argv) {
    Options options;
    memset(&options, 0, sizeof options);
    int next = 0;
    int rc = ParseOptions(argc, argv, &options, &next);
    if (rc != ZF_EXIT_OK) return rc;
    if (next >= argc) return UsageError("%s", "no URL given");

    FtpUrl url;
    const char *problem = ParseUrl(argv[next], &url);
    ScrubUrlPassword(argv[next]);
    if (problem) return UsageError("%s", problem);
    if (url.Directory[0] && strchr(url.Directory, '\x01')) return UsageError("%s", "bad directory in the URL");

    Command commands[256];
    int count = 0;
    if (argc - next - 1 > (int)(sizeof commands / sizeof commands[0]))
        return UsageError("%s", "too many commands for one run");
    rc = SplitCommands(argc, argv, next + 1, commands, &count);
    if (rc != ZF_EXIT_OK) return rc;

    const char *user = url.HasUser ? url.User : "anonymous";
    char password[ZF_CREDENTIAL_MAX + 2];
    rc = FindPassword(&url, password, sizeof password);
    memset(url.Password, 0, sizeof url.Password);
    if (rc != ZF_EXIT_OK) return rc;

    if (zebAttach(1, 0) != 1) {
        Message("cannot start the library");
        return ZF_EXIT_FAILED;
    }
    Session session;
    memset(&session, 0, sizeof session);
    session.Channel = 0;
    session.Opts = &options;
    session.ShowProgress = !options.Quiet && ConsoleIsTerminal(2);
    /* zebftp's two-name arguments are split at this character; see transfer.c. */
    zebSetInteger(session.Channel, ZEB_SET_NAME_SEPARATOR, 1);

    rc = OpenLog(&session);
    if (rc == ZF_EXIT_OK) {
        ApplySettings(&session, &url);
        rc = Login(&session, &url, user, password);
        memset(password, 0, sizeof password);
        for (int i = 0; rc == ZF_EXIT_OK && i < count; ++i) rc = RunCommand(&session, &commands[i]);
        /* QUIT also after a failure, so that the server ends the session
         * cleanly; its result does not change the exit code. A control
         * connection that is not writable (a refused or failed connect) gets
         * no QUIT: zebClose would wait for it until the reply deadline, and
         * zebRelease closes the socket and the log all the same. */
        if (zebGetInteger(session.Channel, ZEB_GET_CONTROL_STATE) == 1) zebClose(session.Channel);
        DialogueClose();
    }
    memset(password, 0, sizeof password);
    zebRelease();
    if (session.TemporaryLog) RemoveFile(session.LogPath);
    return rc;
}
