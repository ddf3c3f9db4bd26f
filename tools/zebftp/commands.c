/* The commands of zebftp: one table, one function each; and the messages,
 * texts and exit codes of failures. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeb32.h"
#include "zebftp.h"

static bool MessagesOff;

void SilenceMessages(void) { MessagesOff = true; }

bool MessagesSilenced(void) { return MessagesOff; }

void Message(const char *format, ...) {
    if (MessagesOff) return;
    va_list args;
    va_start(args, format);
    fputs("zebftp: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

/* C0 controls but the tab, and DEL: the bytes that move a terminal's cursor,
 * change its colours or make it answer. Bytes above 127 pass: they are the
 * letters of UTF-8 names. */
static bool IsControl(unsigned char c) { return (c < 32 && c != '\t') || c == 127; }

void WriteVisible(FILE *stream, const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (IsControl(c)) fprintf(stream, "\\x%02x", c);
        else fputc(c, stream);
    }
}

void MakeVisible(const char *text, char *buffer, size_t size) {
    size_t n = 0;
    if (size == 0) return;
    for (const char *p = text; *p && n + 1 < size; ++p) {
        unsigned char c = (unsigned char)*p;
        if (IsControl(c)) {
            if (n + 5 >= size) break;
            snprintf(buffer + n, size - n, "\\x%02x", c);
            n += 4;
        } else {
            buffer[n++] = (char)c;
        }
    }
    buffer[n] = 0;
}

/* The library hands socket errors over as negated Windows Sockets numbers on
 * every platform; these are the words people know for them. */
static const struct {
    int32_t Code;
    const char *Text;
} SocketWords[] = {
    {-10013, "Permission denied"},
    {-10024, "Too many open files"},
    {-10048, "Address already in use"},
    {-10049, "Address not available"},
    {-10050, "Network is down"},
    {-10051, "Network is unreachable"},
    {-10052, "Connection dropped by the network"},
    {-10053, "Connection aborted"},
    {-10054, "Connection reset by peer"},
    {-10055, "No buffer space available"},
    {-10057, "Socket is not connected"},
    {-10060, "Connection timed out"},
    {-10061, "Connection refused"},
    {-10064, "Host is down"},
    {-10065, "No route to host"},
    {-11001, "Host not found"},
    {-11002, "Host not found (temporary failure of the name lookup)"},
    {-11003, "Name lookup failed"},
    {-11004, "The host name has no address"},
};

void ErrorText(int32_t channel, int32_t code, char *buffer, size_t size) {
    for (size_t i = 0; i < sizeof SocketWords / sizeof SocketWords[0]; ++i) {
        if (SocketWords[i].Code == code) {
            snprintf(buffer, size, "%s", SocketWords[i].Text);
            return;
        }
    }
    /* The text must be taken right after the failure: for -18 and -9 the
     * library appends the channel's last reply line, which the next command
     * would replace. */
    char raw[4200];
    int32_t n = zebErrorText(channel, code, raw, (int32_t)sizeof raw);
    if (n < 0) n = 0;
    while (n > 0 && (raw[n - 1] == '\n' || raw[n - 1] == '\r' || raw[n - 1] == ' ')) --n;
    raw[n] = 0;
    /* -29 (a local file that cannot be written) has no text of its own. */
    if (n == 0 && code == ZEB_FILE_WRITE_ERROR) snprintf(raw, sizeof raw, "Cannot write the local file.");
    else if (n == 0) snprintf(raw, sizeof raw, "Error %d.", (int)code);
    MakeVisible(raw, buffer, size);
}

int ExitCodeFor(int32_t code, int32_t serverCode) {
    switch (code) {
    case ZEB_TIMEOUT:
    case ZEB_ACCEPT_TIMEOUT:
    case -10060: return ZF_EXIT_TIMEOUT;
    case ZEB_SERVER_ERROR:
        if (serverCode == 550 || serverCode == 553) return ZF_EXIT_NOT_FOUND;
        if (serverCode == 530 || serverCode == 532) return ZF_EXIT_DENIED;
        return ZF_EXIT_REFUSED;
    case ZEB_FILE_OPEN_ERROR:
    case ZEB_FILE_WRITE_ERROR: return ZF_EXIT_LOCAL;
    case ZEB_TLS_REFUSED:
    case ZEB_TLS_HANDSHAKE:
    case ZEB_TLS_NO_MEMORY:
    case ZEB_TLS_ERROR: return ZF_EXIT_TLS;
    case ZEB_TLS_CERT_EXPIRED:
    case ZEB_TLS_CERT_UNTRUSTED:
    case ZEB_TLS_CERT_NAME:
    case ZEB_TLS_CERT_INVALID: return ZF_EXIT_CERT;
    /* --cacert names a file that cannot be read. */
    case ZEB_TLS_CA_ERROR: return ZF_EXIT_LOCAL;
    /* A download cut without close_notify may lack its tail. */
    case ZEB_TLS_TRUNCATED: return ZF_EXIT_SHORT;
    default: return ZF_EXIT_FAILED;
    }
}

int ReportFailure(int32_t channel, int32_t code, const char *what) {
    int32_t serverCode = zebGetInteger(channel, ZEB_GET_SERVER_CODE);
    char text[4400], visibleWhat[1200];
    ErrorText(channel, code, text, sizeof text);
    MakeVisible(what, visibleWhat, sizeof visibleWhat);
    if (code <= -10000) Message("%s: %s", visibleWhat, text);
    else Message("%s: %s (code %d)", visibleWhat, text, (int)code);
    /* vsftpd and ProFTPD answer 522 to a TLS data connection that does not
     * resume the control connection's session. The Linux build resumes it;
     * Schannel under Wine resumes none, so there the reply alone would send
     * the user looking in the wrong place. */
    if (code == ZEB_SERVER_ERROR && serverCode == 522 && zebGetInteger(channel, ZEB_GET_TLS_ACTIVE) == 1) {
        if (ConsoleUnderWine())
            Message("the server requires each data connection to resume the control connection's TLS session, "
                    "and Schannel under Wine cannot resume one: use the Linux zebftp for this server, or a server "
                    "set not to require it (vsftpd: require_ssl_reuse=NO); see docs/interop.md, FTPS");
        else
            Message("the server requires each data connection to resume the control connection's TLS session "
                    "(vsftpd: require_ssl_reuse); see docs/interop.md, FTPS");
    }
    return ExitCodeFor(code, serverCode);
}

/* Runs a control command in the blocking style and reports its failure. */
static int Checked(Session *session, int32_t result, const char *what) {
    DialoguePump();
    return result < 0 ? ReportFailure(session->Channel, result, what) : ZF_EXIT_OK;
}

/* The library cuts names at 255 characters and at the first line end; a
 * name that would be cut is refused instead of sent shortened. */
static const char *CheckName(const char *name) {
    if (!*name) return "an empty name";
    if (strlen(name) > ZF_NAME_MAX) return "a name longer than 255 characters";
    for (const char *p = name; *p; ++p)
        if (*p == '\r' || *p == '\n' || *p == '\x01') return "a name with a line end or control character";
    return NULL;
}

/* Names and replies reach standard output with their control characters
 * made visible, also into a pipe: the pipe may well end at a terminal. */
static void WriteServerText(const Session *session, const char *text, size_t length) {
    (void)session;
    WriteVisible(stdout, text, length);
}

static void WriteListing(const Session *session, const char *text) {
    /* Servers end listing lines with CR LF; the terminal wants LF. */
    const char *line = text;
    while (*line) {
        const char *end = strchr(line, '\n');
        size_t length = end ? (size_t)(end - line) : strlen(line);
        size_t shown = length;
        if (shown > 0 && line[shown - 1] == '\r') --shown;
        WriteServerText(session, line, shown);
        fputc('\n', stdout);
        line += length + (end ? 1 : 0);
    }
    fflush(stdout);
}

/* The flags of ls: -l, -m, -R, and -lR or -Rl together; the path follows
 * them. Returns the index of the first word that is not a flag. */
static int ListFlags(const Command *command, bool *longForm, bool *machine, bool *recursive) {
    *longForm = *machine = *recursive = false;
    int i = 1;
    for (; i < command->Count; ++i) {
        const char *w = command->Words[i];
        if (strcmp(w, "-l") == 0) *longForm = true;
        else if (strcmp(w, "-m") == 0) *machine = true;
        else if (strcmp(w, "-R") == 0) *recursive = true;
        else if (strcmp(w, "-lR") == 0 || strcmp(w, "-Rl") == 0) *longForm = *recursive = true;
        else break;
    }
    return i;
}

static int List(Session *session, const Command *command) {
    bool longForm, machine, recursive;
    int first = ListFlags(command, &longForm, &machine, &recursive);
    bool flagged = longForm || machine;
    const char *path = command->Count > first ? command->Words[first] : NULL;
    if (recursive) return ListTree(session, path, longForm);
    int32_t kind = flagged ? (path ? 2 : 0) : (path ? 3 : 1);
    /* -m: the machine listing (MLSD), a line of facts and the name for each entry. */
    zebSetInteger(session->Channel, ZEB_SET_MACHINE_LISTING, machine ? 1 : 0);
    /* The listing goes into one buffer of ours; a larger listing is asked for
     * again with a larger buffer. */
    for (size_t size = (size_t)1 << 20; size <= ((size_t)1 << 26); size *= 4) {
        char *buffer = malloc(size);
        if (!buffer) break;
        buffer[0] = 0;
        if (path) snprintf(buffer, size, "%s", path);
        int32_t n = zebGetList(session->Channel, kind, buffer, (int32_t)size);
        DialoguePump();
        if (n == ZEB_LIST_OVERFLOW) {
            free(buffer);
            continue;
        }
        if (n < 0) {
            free(buffer);
            return ReportFailure(session->Channel, n, "ls");
        }
        /* An empty listing leaves the buffer as it was: the argument. */
        if (n > 0) WriteListing(session, buffer);
        free(buffer);
        return ZF_EXIT_OK;
    }
    Message("ls: the listing is larger than 64 MiB");
    return ZF_EXIT_FAILED;
}

static bool Recursive(const Command *command) { return command->Count > 1 && strcmp(command->Words[1], "-r") == 0; }

/* --create-dirs: the directories of a local name that are not there yet. */
static void MakeLocalParents(const char *path) {
    char prefix[ZF_LOCAL_PATH_MAX + 1];
    size_t length = strlen(path);
    if (length > ZF_LOCAL_PATH_MAX) return;
    for (size_t i = 1; i < length; ++i) {
        if (!IsPathSeparator(path[i]) || IsPathSeparator(path[i - 1])) continue;
        memcpy(prefix, path, i);
        prefix[i] = 0;
        if (!LocalIsDirectory(prefix)) MakeLocalDirectory(prefix);
    }
}

/* --ftp-create-dirs: the server directories of a remote name (MKD of each
 * that the server lacks; one that is there answers 550, which is fine). */
static void MakeRemoteParents(Session *session, const char *remote) {
    char prefix[ZF_NAME_MAX + 1];
    size_t length = strlen(remote);
    for (size_t i = 1; i < length && i <= ZF_NAME_MAX; ++i) {
        if (remote[i] != '/' || remote[i - 1] == '/') continue;
        memcpy(prefix, remote, i);
        prefix[i] = 0;
        zebMakeServerDir(session->Channel, prefix);
        DialoguePump();
    }
}

static int Get(Session *session, const Command *command) {
    int first = Recursive(command) ? 2 : 1;
    const char *local = command->Count > first + 1 ? command->Words[first + 1] : NULL;
    if (first == 2) return GetTree(session, command->Words[2], local);
    if (local && session->Opts->CreateDirs) MakeLocalParents(local);
    return GetFile(session, command->Words[1], local);
}

static int Put(Session *session, const Command *command) {
    int first = Recursive(command) ? 2 : 1;
    const char *remote = command->Count > first + 1 ? command->Words[first + 1] : NULL;
    if (first == 2) return PutTree(session, command->Words[2], remote);
    if (remote && session->Opts->FtpCreateDirs) MakeRemoteParents(session, remote);
    return PutFile(session, command->Words[1], remote);
}

static int ChangeDirectory(Session *session, const Command *command) {
    char what[ZF_NAME_MAX + 8];
    snprintf(what, sizeof what, "cd %s", command->Words[1]);
    int rc = Checked(session, zebSetServerDir(session->Channel, command->Words[1]), what);
    if (rc == ZF_EXIT_OK && session->Opts->Retries > 0) NoteDirectory(session);
    return rc;
}

static int PrintDirectory(Session *session, const Command *command) {
    (void)command;
    /* zebGetServerDir takes the number of characters, not the buffer's size:
     * it writes one byte more, the terminating zero. */
    char directory[ZF_NAME_MAX + 1];
    int32_t n = zebGetServerDir(session->Channel, directory, ZF_NAME_MAX);
    int rc = Checked(session, n, "pwd");
    if (rc == ZF_EXIT_OK) {
        WriteServerText(session, directory, strlen(directory));
        fputc('\n', stdout);
    }
    return rc;
}

/* mkdir, rmdir and rm take one or more names, one command each. */
static int EachName(Session *session, const Command *command, int32_t(ZEBAPI *operation)(int32_t, const char *)) {
    for (int i = 1; i < command->Count; ++i) {
        char what[ZF_NAME_MAX + 8];
        snprintf(what, sizeof what, "%s %s", command->Words[0], command->Words[i]);
        int rc = Checked(session, operation(session->Channel, command->Words[i]), what);
        if (rc != ZF_EXIT_OK) return rc;
    }
    return ZF_EXIT_OK;
}

static int MakeDirectory(Session *session, const Command *command) {
    return EachName(session, command, zebMakeServerDir);
}
static int RemoveDirectory(Session *session, const Command *command) {
    return EachName(session, command, zebDelServerDir);
}
static int DeleteFiles(Session *session, const Command *command) { return EachName(session, command, zebDelFile); }

/* quote "SITE HELP" and quote SITE HELP send the same line. A reply of 400
 * or above fails the command (the library reports it as -18). The whole
 * reply is printed, every line of a multi-line one. */
static int Quote(Session *session, const Command *command) {
    char line[ZF_NAME_MAX + 1] = "";
    for (int i = 1; i < command->Count; ++i) {
        size_t used = strlen(line);
        snprintf(line + used, sizeof line - used, "%s%s", i > 1 ? " " : "", command->Words[i]);
    }
    int rc = Checked(session, zebCommand(session->Channel, line), "quote");
    if (rc == ZF_EXIT_OK) {
        /* The library keeps the first 65536 bytes of a reply. */
        static char reply[65537];
        int32_t n = zebGetString(session->Channel, ZEB_STR_WHOLE_REPLY, reply, 65536);
        if (n <= 0) n = zebGetString(session->Channel, ZEB_STR_RESPONSE_TEXT, reply, 4096);
        if (n > 65536) n = 65536;
        if (n > 0) {
            reply[n] = 0;
            WriteListing(session, reply);
        }
    }
    return rc;
}

int RunQuotes(Session *session, int phase) {
    static const char Prefixes[] = {0, '+', '-'};
    for (int i = 0; i < session->Opts->QuoteCount; ++i) {
        const char *line = session->Opts->Quotes[i];
        char prefix = line[0] == '+' || line[0] == '-' ? line[0] : 0;
        if (prefix != Prefixes[phase]) continue;
        if (prefix) ++line;
        bool mayFail = line[0] == '*';
        if (mayFail) ++line;
        char what[ZF_NAME_MAX + 8];
        snprintf(what, sizeof what, "-Q %s", line);
        int32_t r = zebCommand(session->Channel, line);
        DialoguePump();
        if (r < 0 && !(mayFail && r == ZEB_SERVER_ERROR)) return ReportFailure(session->Channel, r, what);
    }
    return ZF_EXIT_OK;
}

/* The text after the code of the reply just read (its last line), without
 * the line end. */
static void ReplyValue(Session *session, char *value, size_t size) {
    char line[4097] = "";
    zebGetString(session->Channel, ZEB_STR_RESPONSE_TEXT, line, 4096);
    const char *text = strlen(line) > 4 ? line + 4 : "";
    size_t n = strcspn(text, "\r\n");
    if (n >= size) n = size - 1;
    memcpy(value, text, n);
    value[n] = 0;
}

/* A file query answered 213 (SIZE, MDTM, RFC 3659): the reply's value. */
static int QueryFile(Session *session, const char *verb, const char *name, char *value, size_t size) {
    char line[ZF_NAME_MAX + 8];
    snprintf(line, sizeof line, "%s %s", verb, name);
    char what[ZF_NAME_MAX + 16];
    snprintf(what, sizeof what, "%s %s", verb[0] == 'S' ? "size" : "mtime", name);
    int rc = Checked(session, zebCommand(session->Channel, line), what);
    if (rc != ZF_EXIT_OK) return rc;
    ReplyValue(session, value, size);
    if (zebGetInteger(session->Channel, ZEB_GET_SERVER_CODE) != 213 || value[0] == 0) {
        Message("%s: the server's reply names no %s", what, verb[0] == 'S' ? "size" : "time");
        return ZF_EXIT_FAILED;
    }
    return ZF_EXIT_OK;
}

static int Size(Session *session, const Command *command) {
    char value[64];
    int rc = QueryFile(session, "SIZE", command->Words[1], value, sizeof value);
    if (rc != ZF_EXIT_OK) return rc;
    if (strspn(value, "0123456789") != strlen(value)) {
        Message("size %s: the server's reply names no size", command->Words[1]);
        return ZF_EXIT_FAILED;
    }
    printf("%s\n", value);
    return ZF_EXIT_OK;
}

/* MDTM gives YYYYMMDDHHMMSS in UTC, perhaps with a fraction of a second;
 * printed as "YYYY-MM-DD HH:MM:SS UTC". */
static int ModificationTime(Session *session, const Command *command) {
    char value[64];
    int rc = QueryFile(session, "MDTM", command->Words[1], value, sizeof value);
    if (rc != ZF_EXIT_OK) return rc;
    size_t digits = strspn(value, "0123456789");
    if (digits != 14 || (value[14] != 0 && value[14] != '.')) {
        Message("mtime %s: the server's reply names no time", command->Words[1]);
        return ZF_EXIT_FAILED;
    }
    printf("%.4s-%.2s-%.2s %.2s:%.2s:%.2s UTC\n", value, value + 4, value + 6, value + 8, value + 10, value + 12);
    return ZF_EXIT_OK;
}

/* FEAT (RFC 2389): the features the server names, one a line, as it names
 * them. */
static int Features(Session *session, const Command *command) {
    (void)command;
    int rc = Checked(session, zebCommand(session->Channel, "FEAT"), "features");
    if (rc != ZF_EXIT_OK) return rc;
    static char reply[65537];
    int32_t n = zebGetString(session->Channel, ZEB_STR_WHOLE_REPLY, reply, 65536);
    if (n > 65536) n = 65536;
    if (n < 0) n = 0;
    reply[n] = 0;
    /* The feature lines are the ones between the first and the last that
     * begin with a blank. */
    for (char *line = reply; *line;) {
        size_t length = strcspn(line, "\n");
        char *next = line + length + (line[length] ? 1 : 0);
        if (line[0] == ' ') {
            size_t shown = length;
            if (shown > 0 && line[shown - 1] == '\r') --shown;
            WriteServerText(session, line + 1, shown - 1);
            fputc('\n', stdout);
        }
        line = next;
    }
    fflush(stdout);
    return ZF_EXIT_OK;
}

typedef struct {
    const char *Name;
    int MinArgs, MaxArgs; /* -1: any number */
    int (*Run)(Session *, const Command *);
    bool NamesAreRemote;  /* every argument is checked as a name */
} CommandEntry;

static const CommandEntry Commands[] = {
    {"ls", 0, 3, List, false},
    {"get", 1, 3, Get, true},
    {"put", 1, 3, Put, true},
    {"mget", 1, -1, MultiGet, true},
    {"mput", 1, -1, MultiPut, true},
    {"cd", 1, 1, ChangeDirectory, true},
    {"pwd", 0, 0, PrintDirectory, false},
    {"mkdir", 1, -1, MakeDirectory, true},
    {"rmdir", 1, -1, RemoveDirectory, true},
    {"rm", 1, -1, DeleteFiles, true},
    {"quote", 1, -1, Quote, false},
    {"size", 1, 1, Size, true},
    {"mtime", 1, 1, ModificationTime, true},
    {"features", 0, 0, Features, false},
};

static const CommandEntry *FindCommand(const char *name) {
    for (size_t i = 0; i < sizeof Commands / sizeof Commands[0]; ++i)
        if (strcmp(Commands[i].Name, name) == 0) return &Commands[i];
    return NULL;
}

const char *CheckCommand(const Command *command) {
    static char problem[400];
    const CommandEntry *entry = FindCommand(command->Words[0]);
    if (!entry) {
        snprintf(problem, sizeof problem, "unknown command '%.64s'", command->Words[0]);
        return problem;
    }
    int args = command->Count - 1;
    /* get and put take -r and then one or two names. */
    int most = entry->MaxArgs;
    if ((entry->Run == Get || entry->Run == Put) && !Recursive(command)) most = 2;
    if (args < entry->MinArgs + (Recursive(command) && most == 3) || (most >= 0 && args > most)) {
        snprintf(problem, sizeof problem, "%s: wrong number of arguments (see zebftp --help)", entry->Name);
        return problem;
    }
    if (entry->NamesAreRemote) {
        for (int i = 1; i < command->Count; ++i) {
            const char *e = CheckName(command->Words[i]);
            if (e) {
                snprintf(problem, sizeof problem, "%s: %s", entry->Name, e);
                return problem;
            }
        }
    }
    if (entry->Run == List) {
        bool longForm, machine, recursive;
        int first = ListFlags(command, &longForm, &machine, &recursive);
        if (command->Count - first > 1) return "ls: one path at most; the flags come first";
        if (longForm && machine) return "ls: -l or -m, not both";
        if (machine && recursive) return "ls: -R lists with LIST; it takes -l, not -m";
        if (command->Count > first && CheckName(command->Words[first])) return "ls: the path is not a usable name";
    }
    if (entry->Run == Quote) {
        size_t length = 0;
        for (int i = 1; i < command->Count; ++i) {
            length += strlen(command->Words[i]) + (i > 1);
            for (const char *p = command->Words[i]; *p; ++p)
                if (*p == '\r' || *p == '\n') return "quote: the command must be one line";
        }
        if (length > 253) return "quote: the command is longer than 253 characters";
    }
    return NULL;
}

int RunCommand(Session *session, const Command *command) {
    const CommandEntry *entry = FindCommand(command->Words[0]);
    if (!entry) return ZF_EXIT_USAGE;
    return entry->Run(session, command);
}
