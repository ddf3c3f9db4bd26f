/* zebftp: options, the URL and the password, the session around the
 * commands, and the exit code. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeb32.h"
#include "zebftp.h"

static const char Usage[] =
    "usage: zebftp [options] ftp[s]://[user@]host[:port][/path] [options] [COMMAND [ARGS]... [';' COMMAND [ARGS]...]...]\n";

static const char Help[] =
    "\n"
    "A command-line FTP client built on the zeb32 library. Without a command a\n"
    "URL that names a file downloads it (to its last part, or to -o FILE) and a\n"
    "URL that ends in / lists that directory. Several commands run one after\n"
    "another on one connection when they are separated by a ';' argument (quote\n"
    "it in the shell: \\; or ';'); the first failure stops the run.\n"
    "\n"
    "Commands:\n"
    "  ls [-l|-m] [PATH]     list names (NLST), the full listing with -l (LIST),\n"
    "                        the machine listing with -m (MLSD: facts and name)\n"
    "  ls -R [-l] [PATH]     the same for every directory of the tree\n"
    "  get REMOTE [LOCAL]    download; LOCAL may be a directory, or - for standard output\n"
    "  get -r DIR [LOCAL]    download a directory tree (a mirror: see below)\n"
    "  put LOCAL [REMOTE]    upload; a REMOTE ending in / keeps the name;\n"
    "                        put - REMOTE uploads standard input\n"
    "  put -r DIR [REMOTE]   upload a directory tree (a mirror)\n"
    "  mget PATTERN...       download the files whose names match: shell wildcards\n"
    "                        (* ? [...]) in every part of the path (logs/*/*.gz)\n"
    "  mput PATTERN...       upload the local files whose names match\n"
    "  cd DIR                change the server directory for the commands that follow\n"
    "  pwd                   print the server directory\n"
    "  mkdir DIR...          make server directories\n"
    "  rmdir DIR...          remove server directories\n"
    "  rm FILE...            delete server files\n"
    "  quote 'RAW COMMAND'   send a raw command and print the server's reply\n"
    "  size FILE             print the size of a server file (SIZE)\n"
    "  mtime FILE            print its modification time in UTC (MDTM)\n"
    "  features              print the features the server names (FEAT)\n"
    "\n"
    "Options (before or after the URL, or among the commands):\n"
    "  -p, --passive         passive data connections (PASV; the default)\n"
    "  -A, --active          active data connections (PORT)\n"
    "  -b, --binary          binary transfers (TYPE I; the default)\n"
    "  -a, --ascii           ASCII transfers (TYPE A), local line ends\n"
    "  -c, --continue        resume: get appends to the local file after REST,\n"
    "                        put appends the missing part with APPE\n"
    "  -f, --force           let get replace an existing local file\n"
    "  -o, --output FILE     the local name of the file the URL names\n"
    "  -u, --user USER[:PASSWORD]  log in as USER\n"
    "  -P, --parallel N      mget, mput, get -r and put -r on N connections\n"
    "                        (not curl's -P, --ftp-port: use -A for active mode)\n"
    "      --retry N         try a transfer that was cut N more times, on a new\n"
    "                        connection where needed, from where it stopped\n"
    "      --retry-delay SECONDS  the wait between two tries (default 1 s, doubling)\n"
    "      --dereference     put -r follows links to directories\n"
    "      --max-dirs N      get -r, put -r and ls -R enter N directories at most\n"
    "                        (default 10000)\n"
    "  -t, --timeout SECONDS          how long to wait for a reply or for data\n"
    "      --connect-timeout SECONDS  how long to wait for the connection\n"
    "      --netrc-file FILE read user and password from FILE, not ~/.netrc\n"
    "      --no-netrc        do not read ~/.netrc\n"
    "      --pacing          keep the library's designed pauses (slower)\n"
    "      --log FILE        write the library's debug log to FILE\n"
    "      --ssl             TLS (AUTH TLS) when the server offers it, else in the clear\n"
    "      --ssl-reqd        TLS required: without it nothing more is sent, no password\n"
    "      --cacert FILE     trust the CA certificates of FILE (PEM), not the system's\n"
    "  -k, --insecure        check no certificate at all (test servers only)\n"
    "  -v, --verbose         print the server dialogue on standard error\n"
    "  -q, --quiet           no progress bar and no transfer summary\n"
    "  -h, --help            this text\n"
    "\n"
    "curl's names, with curl's meaning:\n"
    "  -O, --remote-name     save under the remote name (the default anyway)\n"
    "  -C -, --continue-at - resume, as -c\n"
    "  -T, --upload-file FILE  upload FILE to the URL (into it when it ends in /)\n"
    "      --create-dirs     make the missing local directories of a download\n"
    "      --ftp-create-dirs make the missing server directories of an upload\n"
    "  -l, --list-only       a directory URL lists names only (NLST)\n"
    "  -Q, --quote CMD       a raw command after the login; +CMD after the URL's\n"
    "                        directory, -CMD at the end; *CMD may be refused\n"
    "  -s, --silent          no bar, no summary, no messages\n"
    "  -S, --show-error      with -s, the messages of failures still\n"
    "  -w, --write-out FMT   print FMT at the end: %{response_code},\n"
    "                        %{size_download}, %{size_upload}, %{speed_download},\n"
    "                        %{speed_upload}, %{time_total}, %{exitcode};\n"
    "                        @FILE reads it from FILE\n"
    "      --limit-rate RATE at most RATE bytes/s in all (K, M, G: KiB, MiB, GiB)\n"
    "  -4, --ipv4 / -6, --ipv6  look the host up in IPv4 / IPv6 alone\n"
    "      --epsv            EPSV and EPRT first / --disable-epsv: PASV and PORT only\n"
    "\n"
    "Mirrors (get -r, put -r): a file the target has with the same size and a\n"
    "source not newer is left, so a second run moves nothing.\n"
    "      --only-newer      replace a target file only when the source is newer\n"
    "                        (MLSD or MDTM times; sizes when there are none)\n"
    "      --delete          remove from the target tree what the source lacks\n"
    "      --exclude GLOB    leave out matching names (* ? [...]; with / the path)\n"
    "      --dry-run         print what would be done, change nothing\n"
    "  -V, --version         versions of zebftp and of the library\n"
    "\n"
    "An ftps:// URL speaks TLS from the first byte (implicit TLS, port 990).\n"
    "Whenever TLS is on, the server's certificate is checked: its chain, its\n"
    "dates and the URL's host name or address.\n"
    "\n"
    "User and password: -u, else the URL, else ~/.netrc (the entry of the\n"
    "host), else anonymous. A password missing there comes from the\n"
    "environment variable ZEB_PASSWORD, else from ~/.netrc, else from a prompt\n"
    "on the terminal without echo.\n"
    "\n"
    "Local files: get never replaces an existing file unless -f or -c is given,\n"
    "and a download takes its name only when it is complete. What a cut download\n"
    "brought is kept as .in.NAME beside NAME, and -c resumes it.\n"
    "\n"
    "Exit codes: 0 success, 1 other failure, 2 usage, 3 connection or login,\n"
    "4 refused by the server, 5 local file or directory, 6 time-out, 7 not found\n"
    "(550, 553), 8 not allowed (530, 532), 9 short transfer (a partial file may\n"
    "be kept), 10 local file larger than the remote one under -c, 11 no TLS\n"
    "(AUTH TLS refused under --ssl-reqd, a failed handshake), 12 the server's\n"
    "certificate failed the check.\n"
    "They stay zebftp's own under curl's option names; the man page gives\n"
    "curl's code for each case.\n";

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

static bool ParseCount(const char *text, int low, int high, int *value) {
    char *end;
    long number = strtol(text, &end, 10);
    if (end == text || *end || number < low || number > high) return false;
    *value = (int)number;
    return true;
}

static bool ParseSeconds(const char *text, int *seconds) {
    /* The library's deadlines are milliseconds in 32 bits. */
    return ParseCount(text, 1, 2000000, seconds);
}

static void PrintVersion(void) {
    /* The library's version needs an attached library. */
    int32_t version = zebAttach(1, 0) == 1 ? zebGetInteger(0, ZEB_GET_VERSION) : 0;
    int32_t build = zebGetInteger(0, ZEB_GET_BUILD);
    printf("zebftp %s, zeb32 %d.%d.%d build %d\n", ZEBFTP_VERSION, (int)(version >> 8) & 0xFF,
           (int)(version >> 4) & 0xF, (int)version & 0xF, (int)build);
    zebRelease();
}

/* --limit-rate's value as curl takes it: bytes per second, or with a
 * suffix K, M or G (powers of 1024). */
static bool ParseRate(const char *text, int64_t *rate) {
    char *end;
    double number = strtod(text, &end);
    if (end == text || number <= 0) return false;
    double scale = 1;
    switch (*end) {
    case 0: break;
    case 'k': case 'K': scale = 1024.0; ++end; break;
    case 'm': case 'M': scale = 1024.0 * 1024.0; ++end; break;
    case 'g': case 'G': scale = 1024.0 * 1024.0 * 1024.0; ++end; break;
    default: return false;
    }
    if (*end || number * scale < 1 || number * scale > 1e15) return false;
    *rate = (int64_t)(number * scale);
    return true;
}

/* What a word that begins with '-' is. */
enum { OPTION_UNKNOWN, OPTION_FLAG, OPTION_WITH_VALUE };

static const char *const FlagOptions[] = {
    "-h", "--help", "-V", "--version", "-p", "--passive", "-A", "--active", "-b", "--binary", "-a", "--ascii",
    "-c", "--continue", "-f", "--force", "-v", "--verbose", "-q", "--quiet", "--pacing", "--ssl", "--ssl-reqd",
    "-k", "--insecure", "--no-netrc", "-O", "--remote-name", "-s", "--silent", "-S", "--show-error", "-l",
    "--list-only", "--create-dirs", "--ftp-create-dirs", "-4", "--ipv4", "-6", "--ipv6", "--epsv",
    "--disable-epsv", "--only-newer", "--delete", "--dry-run", "--dereference",
};
static const char *const ValueOptions[] = {
    "-t", "--timeout", "--connect-timeout", "-P", "--parallel", "--log", "-o", "--output", "--netrc-file",
    "--cacert", "-u", "--user", "-C", "--continue-at", "-T", "--upload-file", "-w", "--write-out", "-Q",
    "--quote", "--limit-rate", "--exclude", "--retry", "--retry-delay",
    "--max-dirs",
};

static int OptionKind(const char *word) {
    for (size_t i = 0; i < sizeof FlagOptions / sizeof FlagOptions[0]; ++i)
        if (strcmp(word, FlagOptions[i]) == 0) return OPTION_FLAG;
    for (size_t i = 0; i < sizeof ValueOptions / sizeof ValueOptions[0]; ++i)
        if (strcmp(word, ValueOptions[i]) == 0) return OPTION_WITH_VALUE;
    return OPTION_UNKNOWN;
}

/* One option at argv[*i]; moves *i past its value. */
static int ParseOption(int argc, char **argv, int *i, Options *options) {
    const char *a = argv[*i];
    const char *value = *i + 1 < argc ? argv[*i + 1] : NULL;
    if (OptionKind(a) == OPTION_WITH_VALUE && value && strcmp(value, ";") == 0) value = NULL;
#define TAKES(name) (!strcmp(a, name))
    if (TAKES("-h") || TAKES("--help")) {
        fputs(Usage, stdout);
        fputs(Help, stdout);
        exit(ZF_EXIT_OK);
    } else if (TAKES("-V") || TAKES("--version")) {
        PrintVersion();
        exit(ZF_EXIT_OK);
    } else if (TAKES("-p") || TAKES("--passive")) {
        options->Active = false;
    } else if (TAKES("-A") || TAKES("--active")) {
        options->Active = true;
    } else if (TAKES("-b") || TAKES("--binary")) {
        options->Ascii = false;
    } else if (TAKES("-a") || TAKES("--ascii")) {
        options->Ascii = true;
    } else if (TAKES("-c") || TAKES("--continue")) {
        options->Resume = true;
    } else if (TAKES("-f") || TAKES("--force")) {
        options->Force = true;
    } else if (TAKES("-v") || TAKES("--verbose")) {
        options->Verbose = true;
    } else if (TAKES("-q") || TAKES("--quiet")) {
        options->Quiet = true;
    } else if (TAKES("-s") || TAKES("--silent")) {
        options->Silent = true;
        options->Quiet = true;
    } else if (TAKES("-S") || TAKES("--show-error")) {
        options->ShowErrors = true;
    } else if (TAKES("-O") || TAKES("--remote-name")) {
        /* The default already: a URL naming a file is saved under its last part. */
    } else if (TAKES("-l") || TAKES("--list-only")) {
        options->ListOnly = true;
    } else if (TAKES("--create-dirs")) {
        options->CreateDirs = true;
    } else if (TAKES("--ftp-create-dirs")) {
        options->FtpCreateDirs = true;
    } else if (TAKES("-4") || TAKES("--ipv4")) {
        options->AddressFamily = 0;
    } else if (TAKES("-6") || TAKES("--ipv6")) {
        options->AddressFamily = 2;
    } else if (TAKES("--epsv")) {
        options->ExtendedMode = 2;
    } else if (TAKES("--disable-epsv")) {
        options->ExtendedMode = 0;
    } else if (TAKES("--only-newer")) {
        options->OnlyNewer = true;
    } else if (TAKES("--delete")) {
        options->Delete = true;
    } else if (TAKES("--dry-run")) {
        options->DryRun = true;
    } else if (TAKES("--pacing")) {
        options->DesignedPacing = true;
    } else if (TAKES("--ssl")) {
        if (options->Tls < 1) options->Tls = 1;
    } else if (TAKES("--ssl-reqd")) {
        options->Tls = 2;
    } else if (TAKES("-k") || TAKES("--insecure")) {
        options->Insecure = true;
    } else if (TAKES("--dereference")) {
        options->Dereference = true;
    } else if (TAKES("--retry") || TAKES("--retry-delay") || TAKES("--max-dirs")) {
        bool delay = TAKES("--retry-delay"), dirs = TAKES("--max-dirs");
        int *target = delay ? &options->RetryDelay : dirs ? &options->MaxDirectories : &options->Retries;
        if (!value || !ParseCount(value, dirs ? 1 : 0, dirs ? 100000000 : 1000000, target))
            return UsageError("%s needs a number%s", a, dirs ? " of directories (1 or more)" : delay ? " of seconds" : " of tries");
        ++*i;
    } else if (TAKES("--no-netrc")) {
        options->NoNetrc = true;
    } else if (TAKES("-t") || TAKES("--timeout") || TAKES("--connect-timeout")) {
        int *target = TAKES("--connect-timeout") ? &options->ConnectTimeoutSeconds : &options->TimeoutSeconds;
        if (!value || !ParseSeconds(value, target)) return UsageError("%s needs a number of seconds (1 or more)", a);
        ++*i;
    } else if (TAKES("-P") || TAKES("--parallel")) {
        /* -P is curl's --ftp-port; zebftp's -P has counted connections
         * from the start and keeps doing so. */
        if (!value || !ParseCount(value, 1, ZF_MAX_CHANNELS, &options->Parallel))
            return UsageError("%s needs a number of connections from 1 to %d", a, ZF_MAX_CHANNELS);
        ++*i;
    } else if (TAKES("-C") || TAKES("--continue-at")) {
        /* curl's "-C -": resume at the size of the target, which is what -c does. */
        if (!value || strcmp(value, "-") != 0)
            return UsageError("%s takes '-' (resume at the size of the local file, as -c); no other offset", a);
        options->Resume = true;
        ++*i;
    } else if (TAKES("--limit-rate")) {
        if (!value || !ParseRate(value, &options->RateLimit))
            return UsageError("%s needs a rate in bytes per second, with K, M or G for KiB, MiB or GiB", a);
        ++*i;
    } else if (TAKES("-Q") || TAKES("--quote")) {
        if (!value || !*value) return UsageError("%s needs a command", a);
        if (options->QuoteCount == ZF_MAX_QUOTES) return UsageError("at most %d -Q commands", ZF_MAX_QUOTES);
        options->Quotes[options->QuoteCount++] = value;
        ++*i;
    } else if (TAKES("--exclude")) {
        if (!value || !*value) return UsageError("%s needs a pattern", a);
        if (options->ExcludeCount == ZF_MAX_EXCLUDES) return UsageError("at most %d --exclude patterns", ZF_MAX_EXCLUDES);
        options->Excludes[options->ExcludeCount++] = value;
        ++*i;
    } else if (TAKES("-w") || TAKES("--write-out")) {
        if (!value) return UsageError("%s needs a format", a);
        options->WriteOut = value;
        ++*i;
    } else if (TAKES("--log") || TAKES("-o") || TAKES("--output") || TAKES("--netrc-file") || TAKES("--cacert") ||
               TAKES("-T") || TAKES("--upload-file")) {
        if (!value || !*value) return UsageError("%s needs a file name", a);
        if (TAKES("--log")) options->LogPath = value;
        else if (TAKES("--netrc-file")) options->NetrcFile = value;
        else if (TAKES("--cacert")) options->CaCert = value;
        else if (TAKES("-T") || TAKES("--upload-file")) options->Upload = value;
        else options->Output = value;
        ++*i;
    } else if (TAKES("-u") || TAKES("--user")) {
        if (!value || !*value) return UsageError("%s needs a user name", a);
        options->UserOption = value;
        ++*i;
    } else {
        return UsageError("unknown option '%s'", a);
    }
#undef TAKES
    return ZF_EXIT_OK;
}

static bool IsOption(const char *word) { return word[0] == '-' && word[1] != 0; }

/* Single-letter options run together as curl and getopt take them (-sS,
 * -sSo FILE): every letter a flag, the last one may take the next word as
 * its value. False when the word is not such a bundle. */
static bool IsBundle(const char *word) {
    if (word[0] != '-' || word[1] == '-' || !word[1] || !word[2] || OptionKind(word) != OPTION_UNKNOWN) return false;
    for (const char *p = word + 1; *p; ++p) {
        char letter[3] = {'-', *p, 0};
        int kind = OptionKind(letter);
        if (kind == OPTION_UNKNOWN || (kind == OPTION_WITH_VALUE && p[1])) return false;
    }
    return true;
}

/* The options of a bundle at argv[*i], one by one; moves *i past the value
 * of the last one when it takes one. */
static int ParseBundle(int argc, char **argv, int *i, Options *options) {
    const char *word = argv[*i];
    for (const char *p = word + 1; *p; ++p) {
        char letter[3] = {'-', *p, 0};
        bool last = !p[1];
        char *pair[2] = {letter, last && *i + 1 < argc ? argv[*i + 1] : NULL};
        int at = 0;
        int rc = ParseOption(pair[1] ? 2 : 1, pair, &at, options);
        if (rc != ZF_EXIT_OK) return rc;
        if (at == 1) ++*i;
    }
    return ZF_EXIT_OK;
}

/* The flags a command takes as its own arguments: they belong to it
 * wherever they stand in it, so that ls -l stays a long listing and never
 * becomes -l, --list-only. */
static bool CommandFlag(const char *command, const char *word) {
    if (strcmp(command, "ls") == 0) return !strcmp(word, "-l") || !strcmp(word, "-m") || !strcmp(word, "-R");
    if (strcmp(command, "get") == 0 || strcmp(command, "put") == 0) return !strcmp(word, "-r");
    return false;
}

/* Options come before the URL, after it, and among the commands. Inside a
 * command a word is an option when it is one of zebftp's option names and
 * not a flag of the command itself; another word that begins with "--" is
 * refused as an unknown option, while a word such as "-" or "-x" stays an
 * argument (a name). quote takes its words as they are: they make a raw
 * command. "--" before the commands ends the options for the whole line,
 * "--" inside a command for the rest of that command.
 *
 * The words of the commands, without the options, go to words. */
static int ParseArguments(int argc, char **argv, Options *options, int *urlIndex, char **words, int *wordCount) {
    *urlIndex = -1;
    *wordCount = 0;
    bool optionsEnded = false, commandLiteral = false;
    const char *command = NULL; /* the command word of the command being read */
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (*urlIndex >= 0 && strcmp(word, ";") == 0) {
            words[(*wordCount)++] = argv[i];
            command = NULL;
            commandLiteral = false;
            continue;
        }
        bool literal = optionsEnded || commandLiteral || (command && strcmp(command, "quote") == 0);
        if (!literal && strcmp(word, "--") == 0) {
            if (command) commandLiteral = true;
            else optionsEnded = true;
            continue;
        }
        if (!literal && IsOption(word) && !(command && CommandFlag(command, word))) {
            if (command && OptionKind(word) == OPTION_UNKNOWN && strncmp(word, "--", 2) != 0) {
                words[(*wordCount)++] = argv[i]; /* a name such as -x */
                continue;
            }
            int rc = !command && IsBundle(word) ? ParseBundle(argc, argv, &i, options)
                                                : ParseOption(argc, argv, &i, options);
            if (rc != ZF_EXIT_OK) return rc;
            continue;
        }
        if (*urlIndex < 0) {
            *urlIndex = i;
            continue;
        }
        if (!command) command = word;
        words[(*wordCount)++] = argv[i];
    }
    if (*urlIndex < 0) return UsageError("%s", "no URL given");
    return ZF_EXIT_OK;
}

/* Splits the words after the URL into commands at ';' arguments. */
static int SplitCommands(char **words, int wordCount, Command *commands, int *count) {
    *count = 0;
    int start = 0;
    for (int i = 0; i <= wordCount && wordCount > 0; ++i) {
        if (i < wordCount && strcmp(words[i], ";") != 0) continue;
        if (i == start) return UsageError("%s", i == 0 ? "no command given" : "an empty command between ';'");
        commands[*count].Words = words + start;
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

typedef struct {
    char User[ZF_CREDENTIAL_MAX + 1];
    char Password[ZF_CREDENTIAL_MAX + 2];
    bool HasUser, HasPassword;
} Credentials;

static bool NetrcPath(const Options *options, char *path, size_t size) {
    if (options->NoNetrc) return false;
    if (options->NetrcFile) return snprintf(path, size, "%s", options->NetrcFile) < (int)size;
    const char *home = HomeDirectory();
    if (!home) return false;
    snprintf(path, size, "%s%c.netrc", home, PathSeparator());
#if defined(_WIN32)
    /* Windows users often cannot make a name that begins with a dot. */
    if (!LocalExists(path)) snprintf(path, size, "%s%c_netrc", home, PathSeparator());
#endif
    return true;
}

static int FindCredentials(const Options *options, char *userOption, const FtpUrl *url, Credentials *out) {
    memset(out, 0, sizeof *out);
    if (userOption) {
        char *colon = strchr(userOption, ':');
        size_t userLength = colon ? (size_t)(colon - userOption) : strlen(userOption);
        if (userLength == 0 || userLength > ZF_CREDENTIAL_MAX)
            return UsageError("%s", "-u needs a user name of 1 to 64 characters");
        memcpy(out->User, userOption, userLength);
        out->HasUser = true;
        if (colon) {
            if (strlen(colon + 1) > ZF_CREDENTIAL_MAX) return UsageError("%s", "the password of -u is longer than 64 characters");
            snprintf(out->Password, sizeof out->Password, "%s", colon + 1);
            out->HasPassword = true;
            ScrubArgument(colon + 1, 0, strlen(colon + 1));
        }
    } else if (url->HasUser) {
        snprintf(out->User, sizeof out->User, "%s", url->User);
        out->HasUser = true;
        if (url->HasPassword) {
            snprintf(out->Password, sizeof out->Password, "%s", url->Password);
            out->HasPassword = true;
        }
    }
    for (size_t i = 0; out->HasUser && i < strlen(out->User); ++i)
        if (out->User[i] == '\r' || out->User[i] == '\n') return UsageError("%s", "the user name holds a line end");
    if (out->HasPassword) return ZF_EXIT_OK;

    const char *environment = getenv("ZEB_PASSWORD");
    char netrc[1024], login[256], password[256];
    bool haveNetrc = NetrcPath(options, netrc, sizeof netrc);
    if (!out->HasUser) {
        /* No user given: the host's netrc entry, else anonymous. */
        if (haveNetrc && NetrcLookup(netrc, url->Host, NULL, login, sizeof login, password, sizeof password) &&
            login[0]) {
            if (strlen(login) > ZF_CREDENTIAL_MAX || strlen(password) > ZF_CREDENTIAL_MAX) {
                memset(password, 0, sizeof password);
                return UsageError("%s", "the ~/.netrc entry has a login or password longer than 64 characters");
            }
            snprintf(out->User, sizeof out->User, "%.64s", login);
            out->HasUser = true;
            if (password[0]) {
                snprintf(out->Password, sizeof out->Password, "%.64s", password);
                out->HasPassword = true;
            }
            memset(password, 0, sizeof password);
        } else {
            snprintf(out->User, sizeof out->User, "anonymous");
            /* The customary anonymous password is an address-like text. */
            snprintf(out->Password, sizeof out->Password, "%s", environment ? environment : "zebftp@");
            if (strlen(out->Password) > ZF_CREDENTIAL_MAX) return UsageError("%s", "ZEB_PASSWORD is longer than 64 characters");
            out->HasPassword = true;
            return ZF_EXIT_OK;
        }
    }
    if (out->HasPassword) return ZF_EXIT_OK;
    if (environment) {
        if (strlen(environment) > ZF_CREDENTIAL_MAX) return UsageError("%s", "ZEB_PASSWORD is longer than 64 characters");
        snprintf(out->Password, sizeof out->Password, "%s", environment);
        out->HasPassword = true;
        return ZF_EXIT_OK;
    }
    if (haveNetrc && NetrcLookup(netrc, url->Host, out->User, login, sizeof login, password, sizeof password) &&
        password[0]) {
        bool fits = strlen(password) <= ZF_CREDENTIAL_MAX;
        if (fits) snprintf(out->Password, sizeof out->Password, "%.64s", password);
        memset(password, 0, sizeof password);
        if (!fits) return UsageError("%s", "the ~/.netrc password is longer than 64 characters");
        out->HasPassword = true;
        return ZF_EXIT_OK;
    }
    char prompt[ZF_CREDENTIAL_MAX + 300];
    snprintf(prompt, sizeof prompt, "Password for %s@%s: ", out->User, url->Host);
    if (!ConsoleReadPassword(prompt, out->Password, sizeof out->Password))
        return UsageError("%s", "no password: give it in ZEB_PASSWORD or ~/.netrc, or run zebftp on a terminal");
    out->HasPassword = true;
    return ZF_EXIT_OK;
}

/* The library-wide pacing. The designed pauses (a quarter of a second after
 * every upload and at the goodbye, a fifth after the password, 10 ms between
 * polls) suit the servers of old; a command-line user waits for each of
 * them, so zebftp takes them away unless --pacing is given. */
static void ApplyPacing(const Options *options) {
    /* The largest block the library takes: an upload moves one block per
     * driver step, so fewer, larger steps mean faster uploads. */
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    if (options->DesignedPacing) return;
    zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
    zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
    zebSetInteger(0, ZEB_SET_CLOSE_DELAY, 0);
    zebSetInteger(0, ZEB_SET_STATE_DELAY, 0);
    zebSetInteger(0, ZEB_SET_BLOCK_DELAY, 0);
    /* One millisecond between polls: replies are seen at once, and a waiting
     * zebftp still does not keep a processor busy. */
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 1);
    /* The bulk data path is per channel: ApplyChannelSettings turns it on. */
}

static void ApplyTimeouts(const Options *options) {
    if (options->TimeoutSeconds > 0) {
        int32_t ms = options->TimeoutSeconds * 1000;
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, ms);
        zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, ms);
        zebSetInteger(0, ZEB_SET_BLOCK_WAIT, ms);
        /* The rest of a reply line may not take longer than the reply. */
        if (ms < 5000) zebSetInteger(0, ZEB_SET_LINE_WAIT, ms);
        if (options->ConnectTimeoutSeconds == 0) zebSetInteger(0, ZEB_SET_CONNECT_WAIT, ms);
    }
    if (options->ConnectTimeoutSeconds > 0)
        zebSetInteger(0, ZEB_SET_CONNECT_WAIT, options->ConnectTimeoutSeconds * 1000);
}

/* The bulk path moves what the socket has in one step of up to this many
 * bytes (splice and sendfile on Linux). */
#define ZF_BULK_CHUNK (1 << 20)

static void ApplyChannelSettings(const Session *session, int32_t channel) {
    const Options *options = session->Opts;
    zebSetInteger(channel, ZEB_SET_SERVER_PORT, session->Port);
    zebSetInteger(channel, ZEB_SET_PASSIVE_MODE, options->Active ? 0 : 1);
    /* The TLS settings are per channel: the extra channels of -P log in
     * under the same protection and the same checks as the first. */
    static const int32_t TlsModes[] = {ZEB_TLS_OFF, ZEB_TLS_EXPLICIT_IF_OFFERED, ZEB_TLS_EXPLICIT, ZEB_TLS_IMPLICIT};
    zebSetInteger(channel, ZEB_SET_TLS_MODE, TlsModes[options->Tls]);
    if (options->CaCert) zebSetString(channel, ZEB_STR_TLS_CA, options->CaCert);
    if (options->Insecure) zebSetInteger(channel, ZEB_SET_TLS_NO_VERIFY, 1);
    /* -a: text files with the local line end, CR LF on the wire. The
     * conversion acts in TYPE A alone, so binary transfers never see it. */
    zebSetInteger(channel, ZEB_SET_TEXT_LINE_ENDS, 1);
    /* --pacing keeps the designed step. Without the memory for the bulk
     * path (-5) the channel simply stays on it as well. */
    /* --limit-rate wants small steps too, so that its pauses stay short. */
    if (!session->Opts->DesignedPacing && session->Opts->RateLimit == 0)
        zebSetInteger(channel, ZEB_SET_BULK_SIZE, ZF_BULK_CHUNK);
    if (options->AddressFamily >= 0) zebSetInteger(channel, ZEB_SET_ADDRESS_FAMILY, options->AddressFamily);
    if (options->ExtendedMode >= 0) zebSetInteger(channel, ZEB_SET_EXTENDED_MODE, options->ExtendedMode);
}

static int OpenLog(Session *session) {
    const Options *options = session->Opts;
    if (options->LogPath) {
        snprintf(session->LogPath, sizeof session->LogPath, "%s", options->LogPath);
        if (!PreparePrivateFile(session->LogPath)) {
            Message("cannot write the log file '%s'", session->LogPath);
            return ZF_EXIT_LOCAL;
        }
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

/* zebConnect with --connect-timeout bounding the whole way to the login:
 * the TCP connection and the greeting, as curl's option does. */
static int32_t ConnectChannel(const Session *session, int32_t channel) {
    int connectSeconds = session->Opts->ConnectTimeoutSeconds;
    if (connectSeconds > 0) zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, connectSeconds * 1000);
    int32_t r = zebConnect(channel, session->Host, session->User, session->Password);
    if (connectSeconds > 0) {
        int seconds = session->Opts->TimeoutSeconds;
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, seconds > 0 ? seconds * 1000 : 60000); /* the library's default */
    }
    return r;
}

static void ReportFewerChannels(const Session *session);

static int LoginFailure(Session *session, int32_t r) {
    char what[400];
    snprintf(what, sizeof what, "connect to %s:%d as %s", session->Host, session->Port, session->User);
    int rc = ReportFailure(session->Channel, r, what);
    /* TLS failures and an unreadable --cacert keep their own codes:
     * a script tells a bad certificate from a wrong password. */
    if (rc == ZF_EXIT_TIMEOUT || rc == ZF_EXIT_TLS || rc == ZF_EXIT_CERT || rc == ZF_EXIT_LOCAL) return rc;
    return ZF_EXIT_CONNECT;
}

static int Login(Session *session) {
    int32_t r = ConnectChannel(session, session->Channel);
    DialoguePump();
    session->ChannelsReady = 1;
    return r < 0 ? LoginFailure(session, r) : ZF_EXIT_OK;
}

/* The first login with the extra ones of -P beside it, all started at the
 * same moment: a login is mostly the server's wait (a greeting, a check of
 * the password that takes vsftpd about 15 ms), so the others are in by the
 * time the first has entered its directory and listed it, and a run over
 * many files has every channel from its start. The extra channels stay in
 * the login's directory until the run names one (StepChannels). Without
 * --connect-timeout only: that bound is the library's, for every channel,
 * and must not outlast the first login. */
static int LoginTogether(Session *session, int want) {
    session->ChannelsReady = 1; /* the first channel is the session's own, whatever StepChannels counts */
    session->FirstLoggingIn = true;
    int32_t channel = session->Channel;
    zebSetInteger(channel, ZEB_SET_AUTO_CALL, 0);
    int32_t r = zebConnect(channel, session->Host, session->User, session->Password);
    /* The first channel's connect goes out first: the run waits for it. */
    if (r == 0) StartChannels(session, want);
    while (r >= 0) {
        r = zebDriver(channel);
        DialoguePump();
        if (r <= 0) break;
        int32_t waiting[ZF_MAX_CHANNELS];
        waiting[0] = channel;
        int count = 1;
        if (StepChannels(session, NULL) > 0) count += LoggingIn(session, waiting + 1);
        zebWait(waiting, count, ZF_WAIT_MS);
    }
    zebSetInteger(channel, ZEB_SET_AUTO_CALL, 1);
    session->FirstLoggingIn = false;
    if (r < 0) return LoginFailure(session, r);
    /* An extra login refused beside a first one that failed as well says
     * nothing of its own; beside one that got in, it is reported now. */
    if (session->ExtraFailed) ReportFewerChannels(session);
    return ZF_EXIT_OK;
}

static int SetType(Session *session, int32_t channel) {
    int32_t r = zebSetMode(channel, session->Opts->Ascii ? 'A' : 'B');
    if (channel == session->Channel) DialoguePump();
    return r < 0 ? ReportFailure(channel, r, "TYPE") : ZF_EXIT_OK;
}

/* The URL's path: one CWD per directory part; then its last part, which is
 * a directory when the server lets us enter it, else a file. With -T the
 * last part is the name to upload to, never entered; --ftp-create-dirs
 * makes a directory part that the server does not have (MKD), as curl does. */
static int EnterUrlPath(Session *session, FtpUrl *url) {
    const Options *options = session->Opts;
    for (int i = 0; i < url->SegmentCount; ++i) {
        char what[ZF_NAME_MAX + 40];
        snprintf(what, sizeof what, "cd %s (from the URL)", url->Segments[i]);
        int32_t r = zebSetServerDir(session->Channel, url->Segments[i]);
        DialoguePump();
        if (r == ZEB_SERVER_ERROR && options->FtpCreateDirs && options->Upload) {
            zebMakeServerDir(session->Channel, url->Segments[i]);
            DialoguePump();
            r = zebSetServerDir(session->Channel, url->Segments[i]);
            DialoguePump();
        }
        if (r < 0) return ReportFailure(session->Channel, r, what);
    }
    if (url->Name[0] && url->Type != 'a' && url->Type != 'i' && !options->Upload) {
        int32_t r = zebSetServerDir(session->Channel, url->Name);
        DialoguePump();
        if (r == 0) {
            url->Name[0] = 0; /* a directory after all */
        } else if (r != ZEB_SERVER_ERROR) {
            return ReportFailure(session->Channel, r, "cd (from the URL)");
        }
    }
    return ZF_EXIT_OK;
}

/* The goodbye: QUIT, so that the server ends the session cleanly, but never
 * a long wait for its answer. After a time-out the server is not answering,
 * so none is sent at all; a control connection that is not writable (a
 * refused or failed connect) gets none either, and zebRelease closes what
 * is left. */
static void Goodbye(const Session *session, int rc) {
    int32_t wait = 2000;
    if (session->Opts->TimeoutSeconds > 0 && session->Opts->TimeoutSeconds * 1000 < wait)
        wait = session->Opts->TimeoutSeconds * 1000;
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, wait);
    if (wait < 5000) zebSetInteger(0, ZEB_SET_LINE_WAIT, wait);
    /* The channels of -P say goodbye together: each QUIT is a round trip,
     * and none has to wait for another's. */
    int32_t closing[ZF_MAX_CHANNELS];
    int count = 0;
    for (int32_t channel = 0; channel < session->ChannelsReady; ++channel) {
        if (channel == session->Channel && rc == ZF_EXIT_TIMEOUT) continue;
        zebSetInteger(channel, ZEB_SET_AUTO_CALL, 0);
        if (zebGetInteger(channel, ZEB_GET_CONTROL_STATE) == 1 && zebClose(channel) == 0) closing[count++] = channel;
        else zebSetInteger(channel, ZEB_SET_AUTO_CALL, 1);
    }
    while (count > 0) {
        int left = 0;
        for (int i = 0; i < count; ++i) {
            if (zebDriver(closing[i]) > 0) closing[left++] = closing[i];
            else zebSetInteger(closing[i], ZEB_SET_AUTO_CALL, 1);
        }
        count = left;
        if (count > 0) zebWait(closing, count, wait);
    }
}

/* Whether any command is get -r or put -r, the commands the mirror options
 * are for. */
static bool HasTreeCommand(const Command *commands, int count) {
    for (int i = 0; i < count; ++i)
        if (commands[i].Count > 1 && strcmp(commands[i].Words[1], "-r") == 0 &&
            (strcmp(commands[i].Words[0], "get") == 0 || strcmp(commands[i].Words[0], "put") == 0))
            return true;
    return false;
}

/* Whether a command works on many files at once, the commands -P is for. */
static bool ManyFiles(const Command *commands, int count) {
    for (int i = 0; i < count; ++i)
        if (strcmp(commands[i].Words[0], "mget") == 0 || strcmp(commands[i].Words[0], "mput") == 0)
            return true;
    return HasTreeCommand(commands, count);
}

/* The checks of option combinations that only the whole line shows. */
static int CheckCombinations(const Options *options, const FtpUrl *url, const Command *commands, int count) {
    if (options->Output && (count > 0 || url->Type == 'd' || !url->Name[0] || options->Upload))
        return UsageError("%s", "-o names the local file of a URL that names a file, without commands");
    if (options->Upload && count > 0) return UsageError("%s", "-T uploads to the URL, without commands");
    if (options->Upload && url->Type == 'd') return UsageError("%s", "-T needs a URL of a file or a directory, not ;type=d");
    for (int i = 0; i < options->QuoteCount; ++i) {
        const char *line = options->Quotes[i];
        if (line[0] == '+' || line[0] == '-') ++line;
        if (line[0] == '*') ++line;
        if (!*line || strlen(line) > 253 || strpbrk(line, "\r\n"))
            return UsageError("-Q '%.64s': not a command of one line of 253 characters at most", options->Quotes[i]);
    }
    bool mirror = options->OnlyNewer || options->Delete || options->DryRun || options->ExcludeCount > 0;
    if (mirror && !HasTreeCommand(commands, count))
        return UsageError("%s", "--only-newer, --delete, --exclude and --dry-run are for get -r and put -r");
    return ZF_EXIT_OK;
}

/* The URL is the command when none is given: -T uploads to it, a file is
 * fetched, a directory listed. */
static int RunUrlCommand(Session *session, const FtpUrl *url) {
    const Options *options = session->Opts;
    static char *words[4];
    Command fallback = {words, 0};
    if (options->Upload) {
        words[fallback.Count++] = "put";
        words[fallback.Count++] = (char *)options->Upload;
        if (url->Name[0]) words[fallback.Count++] = (char *)url->Name;
    } else if (url->Name[0]) {
        words[fallback.Count++] = "get";
        words[fallback.Count++] = (char *)url->Name;
        if (options->Output) words[fallback.Count++] = (char *)options->Output;
    } else {
        words[fallback.Count++] = "ls";
        if (url->Type != 'd' && !options->ListOnly) words[fallback.Count++] = "-l";
    }
    return RunCommand(session, &fallback);
}

/* The whole run; words has room for every argument. */
static int Run(int argc, char **argv, char **words) {
    Options options;
    memset(&options, 0, sizeof options);
    options.Parallel = 1;
    options.MaxDirectories = ZF_DEFAULT_MAX_DIRECTORIES;
    options.AddressFamily = -1;
    options.ExtendedMode = -1;
    int urlIndex = -1, wordCount = 0;
    int rc = ParseArguments(argc, argv, &options, &urlIndex, words, &wordCount);
    if (rc != ZF_EXIT_OK) return rc;
    if (options.Silent && !options.ShowErrors) SilenceMessages();

    static FtpUrl url;
    const char *problem = ParseUrl(argv[urlIndex], &url);
    ScrubUrlPassword(argv[urlIndex]);
    if (problem) return UsageError("%s", problem);
    if (url.Implicit) options.Tls = 3;
    if (url.Type == 'a') options.Ascii = true;
    if (url.Type == 'i') options.Ascii = false;

    static Command commands[256];
    int count = 0;
    if (wordCount > (int)(sizeof commands / sizeof commands[0]))
        return UsageError("%s", "too many commands for one run");
    rc = SplitCommands(words, wordCount, commands, &count);
    if (rc != ZF_EXIT_OK) return rc;
    rc = CheckCombinations(&options, &url, commands, count);
    if (rc != ZF_EXIT_OK) return rc;

    Credentials credentials;
    rc = FindCredentials(&options, (char *)options.UserOption, &url, &credentials);
    memset(url.Password, 0, sizeof url.Password);
    if (rc != ZF_EXIT_OK) {
        memset(&credentials, 0, sizeof credentials);
        return rc;
    }

    /* An interrupted download keeps what arrived as its partial file; the
     * other new files go. */
    ConsoleOnInterrupt(RemovePendingFiles);
    int channels = options.Parallel;
    if (zebAttach(channels, 0) != 1) {
        Message("cannot start the library");
        memset(&credentials, 0, sizeof credentials);
        return ZF_EXIT_FAILED;
    }
    Session session;
    memset(&session, 0, sizeof session);
    session.Channel = 0;
    session.Opts = &options;
    session.ShowProgress = !options.Quiet && ConsoleIsTerminal(2);
    session.Host = url.Host;
    session.User = credentials.User;
    session.Password = credentials.Password;
    session.Port = url.Port;
    session.ChannelCount = channels;
    session.MachineListing = -1;
    /* zebftp's two-name arguments are split at this character; see transfer.c. */
    zebSetInteger(session.Channel, ZEB_SET_NAME_SEPARATOR, 1);
    ApplyPacing(&options);
    ApplyTimeouts(&options);
    RateLimitStart(options.RateLimit);

    /* Every name zebftp hands over is UTF-8 (ConsoleArguments), the log's
     * path among them; the servers that list UTF8 are told so. */
    for (int32_t channel = 0; channel < channels; ++channel) zebSetInteger(channel, ZEB_SET_UTF8_NAMES, 1);
    double started = ConsoleSeconds();
    rc = OpenLog(&session);
    bool ran = false;
    if (rc == ZF_EXIT_OK) {
        for (int32_t channel = 0; channel < channels; ++channel) ApplyChannelSettings(&session, channel);
        ran = true;
        rc = ManyFiles(commands, count) && channels > 1 && options.ConnectTimeoutSeconds <= 0
                 ? LoginTogether(&session, channels)
                 : Login(&session);
        if (rc == ZF_EXIT_OK) rc = RunQuotes(&session, QUOTE_BEFORE);
        if (rc == ZF_EXIT_OK) rc = EnterUrlPath(&session, &url);
        if (rc == ZF_EXIT_OK) rc = SetType(&session, session.Channel);
        if (rc == ZF_EXIT_OK && options.Retries > 0) NoteDirectory(&session);
        if (rc == ZF_EXIT_OK) rc = RunQuotes(&session, QUOTE_BEFORE_TRANSFER);
        if (rc == ZF_EXIT_OK && count == 0) rc = RunUrlCommand(&session, &url);
        for (int i = 0; rc == ZF_EXIT_OK && i < count; ++i) rc = RunCommand(&session, &commands[i]);
        if (rc == ZF_EXIT_OK) rc = RunQuotes(&session, QUOTE_AFTER);
    }
    if (ran && options.WriteOut) {
        WriteOutValues values = {zebGetInteger(session.Channel, ZEB_GET_SERVER_CODE), session.BytesDown,
                                 session.BytesUp, ConsoleSeconds() - started, rc};
        WriteOut(options.WriteOut, &values);
    }
    if (ran) {
        Goodbye(&session, rc);
        DialogueClose();
    }
    memset(&credentials, 0, sizeof credentials);
    zebRelease();
    if (session.TemporaryLog) RemoveFile(session.LogPath);
    return rc;
}

int main(int argc, char **argv) {
    ConsoleArguments(&argc, &argv);
    /* The words of the commands, without the options among them. */
    char **words = calloc((size_t)argc + 1, sizeof *words);
    if (!words) return ZF_EXIT_FAILED;
    int rc = Run(argc, argv, words);
    free(words);
    return rc;
}

void NoteDirectory(Session *session) {
    char directory[ZF_NAME_MAX + 1];
    int32_t n = zebGetServerDir(session->Channel, directory, ZF_NAME_MAX);
    DialoguePump();
    if (n > 0 && n <= ZF_NAME_MAX) snprintf(session->Directory, sizeof session->Directory, "%s", directory);
}

/* A control connection that still answers is used again as it is; one that
 * is gone is made anew. The channel is not closed first: that would close
 * its debug log as well (and a new log file would replace the old). */
int32_t ReconnectChannel(Session *session, int32_t channel) {
    zebSetInteger(channel, ZEB_SET_AUTO_CALL, 1);
    int32_t r = -1;
    if (zebGetInteger(channel, ZEB_GET_CONTROL_STATE) == 1) r = zebHello(channel);
    if (channel == session->Channel) DialoguePump();
    if (r == 0) return 0;
    r = ConnectChannel(session, channel);
    if (channel == session->Channel) DialoguePump();
    if (r == 0) r = zebSetMode(channel, session->Opts->Ascii ? 'A' : 'B');
    if (r == 0 && session->Directory[0]) r = zebSetServerDir(channel, session->Directory);
    if (channel == session->Channel) DialoguePump();
    return r;
}

/* -P's extra logins. They go out together and are driven a step at a time,
 * beside the transfers the channels already logged in are running: a login
 * is mostly waiting for the server (its greeting, its check of the
 * password), so that three more connections cost about as much as one, and
 * the first channel is not idle meanwhile. The channels in use stay the
 * first ones: a login that fails ends the run of them (a server that
 * refuses more sessions leaves the work to the channels it took), and any
 * later one that got in is closed again. */
void StartChannels(Session *session, int want) {
    if (want > session->ChannelCount) want = session->ChannelCount;
    if (session->ExtraFailed || session->ChannelsReady >= want || session->LoginsWanted > session->ChannelsReady) return;
    session->LoginsWanted = want;
    int connectSeconds = session->Opts->ConnectTimeoutSeconds;
    /* The greeting and the login's replies are bounded by --connect-timeout;
     * the setting is the library's, for every channel, so the transfers
     * wait until the logins are done. */
    if (connectSeconds > 0) zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, connectSeconds * 1000);
    for (int32_t channel = session->ChannelsReady; channel < want; ++channel) {
        zebSetInteger(channel, ZEB_SET_AUTO_CALL, 0);
        int32_t r = zebConnect(channel, session->Host, session->User, session->Password);
        session->Logins[channel] = r == 0 ? ZF_LOGIN_CONNECTING : r;
        if (r < 0) zebSetInteger(channel, ZEB_SET_AUTO_CALL, 1);
    }
}

static void ReportFewerChannels(const Session *session) {
    if (!session->Opts->Quiet)
        Message("working on %d connection%s: the server took no more", session->ChannelsReady,
                session->ChannelsReady == 1 ? "" : "s");
}

int LoggingIn(const Session *session, int32_t *channels) {
    int count = 0;
    for (int32_t channel = session->ChannelsReady; channel < session->LoginsWanted; ++channel)
        if (session->Logins[channel] > 0) channels[count++] = channel;
    return count;
}

int StepChannels(Session *session, const char *directory) {
    int pending = 0;
    for (int32_t channel = session->ChannelsReady; channel < session->LoginsWanted; ++channel) {
        int32_t state = session->Logins[channel];
        if (state <= 0) continue;
        int32_t r = zebDriver(channel);
        if (r > 0) {
            ++pending;
            continue;
        }
        /* After the login the type, then the directory: each armed and
         * stepped like the login, so that the channels that get in at
         * the same moment wait for their answers together. */
        if (r == 0 && !session->ExtraFailed && state == ZF_LOGIN_CONNECTING) {
            r = zebSetMode(channel, session->Opts->Ascii ? 'A' : 'B');
            state = ZF_LOGIN_TYPE;
        } else if (r == 0 && !session->ExtraFailed && state == ZF_LOGIN_TYPE && directory) {
            r = zebSetServerDir(channel, directory);
            state = ZF_LOGIN_DIRECTORY;
        } else if (r == 0 && !session->ExtraFailed) {
            zebSetInteger(channel, ZEB_SET_AUTO_CALL, 1);
            session->Logins[channel] = 0;
            continue;
        }
        if (r == 0 && !session->ExtraFailed) {
            session->Logins[channel] = state;
            ++pending;
            continue;
        }
        zebSetInteger(channel, ZEB_SET_AUTO_CALL, 1);
        session->Logins[channel] = r < 0 ? r : -1;
        if (zebGetInteger(channel, ZEB_GET_CONTROL_STATE) == 1) zebClose(channel);
    }
    while (!session->ExtraFailed && session->ChannelsReady < session->LoginsWanted &&
           session->Logins[session->ChannelsReady] == 0)
        ++session->ChannelsReady;
    if (!session->ExtraFailed && session->ChannelsReady < session->LoginsWanted &&
        session->Logins[session->ChannelsReady] < 0) {
        session->ExtraFailed = true;
        if (!session->FirstLoggingIn) ReportFewerChannels(session);
    }
    if (session->ExtraFailed) {
        /* Those that got in beyond the failed one are not used. */
        for (int32_t channel = session->ChannelsReady; channel < session->LoginsWanted; ++channel) {
            if (session->Logins[channel] != 0) continue;
            session->Logins[channel] = -1;
            if (zebGetInteger(channel, ZEB_GET_CONTROL_STATE) == 1) zebClose(channel);
        }
    }
    if (pending == 0) {
        if (session->LoginsWanted > session->ChannelsReady) session->LoginsWanted = session->ChannelsReady;
        int connectSeconds = session->Opts->ConnectTimeoutSeconds;
        if (connectSeconds > 0) {
            int seconds = session->Opts->TimeoutSeconds;
            zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, seconds > 0 ? seconds * 1000 : 60000); /* the library's default */
        }
    }
    return pending;
}
