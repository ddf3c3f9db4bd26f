/* The commands of zebftp: one table, one function each. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeb32.h"
#include "zebftp.h"

void Message(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("zebftp: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

void ErrorText(const Session *session, int32_t code, char *buffer, size_t size) {
    int32_t n = zebErrorText(session->Channel, code, buffer, (int32_t)size);
    if (n < 0) n = 0;
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ')) --n;
    buffer[n] = 0;
    /* -29 (a local file that cannot be written) has no text of its own. */
    if (n == 0 && code == ZEB_FILE_WRITE_ERROR) snprintf(buffer, size, "Cannot write the local file.");
    else if (n == 0) snprintf(buffer, size, "Error %d.", (int)code);
}

int ExitCodeFor(int32_t code) {
    switch (code) {
    case ZEB_TIMEOUT: return ZF_EXIT_TIMEOUT;
    case ZEB_SERVER_ERROR: return ZF_EXIT_REFUSED;
    case ZEB_FILE_OPEN_ERROR:
    case ZEB_FILE_WRITE_ERROR: return ZF_EXIT_LOCAL;
    default: return ZF_EXIT_FAILED;
    }
}

int ReportFailure(const Session *session, int32_t code, const char *what) {
    char text[600];
    ErrorText(session, code, text, sizeof text);
    Message("%s: %s (code %d)", what, text, (int)code);
    return ExitCodeFor(code);
}

/* Runs a control command in the blocking style and reports its failure. */
static int Checked(Session *session, int32_t result, const char *what) {
    DialoguePump();
    return result < 0 ? ReportFailure(session, result, what) : ZF_EXIT_OK;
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

static void WriteListing(const char *text) {
    /* Servers end listing lines with CR LF; the terminal wants LF. */
    for (const char *p = text; *p; ++p) {
        if (p[0] == '\r' && p[1] == '\n') continue;
        putchar(*p);
    }
    fflush(stdout);
}

static int List(Session *session, const Command *command) {
    bool longForm = command->Count > 1 && strcmp(command->Words[1], "-l") == 0;
    const char *path = command->Count > (longForm ? 2 : 1) ? command->Words[longForm ? 2 : 1] : NULL;
    int32_t kind = longForm ? (path ? 2 : 0) : (path ? 3 : 1);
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
            return ReportFailure(session, n, "ls");
        }
        /* An empty listing leaves the buffer as it was: the argument. */
        if (n > 0) WriteListing(buffer);
        free(buffer);
        return ZF_EXIT_OK;
    }
    Message("ls: the listing is larger than 64 MiB");
    return ZF_EXIT_FAILED;
}

static int Get(Session *session, const Command *command) {
    return GetFile(session, command->Words[1], command->Count > 2 ? command->Words[2] : NULL);
}

static int Put(Session *session, const Command *command) {
    return PutFile(session, command->Words[1], command->Count > 2 ? command->Words[2] : NULL);
}

static int ChangeDirectory(Session *session, const Command *command) {
    char what[ZF_NAME_MAX + 8];
    snprintf(what, sizeof what, "cd %s", command->Words[1]);
    return Checked(session, zebSetServerDir(session->Channel, command->Words[1]), what);
}

static int PrintDirectory(Session *session, const Command *command) {
    (void)command;
    char directory[ZF_NAME_MAX + 1];
    int32_t n = zebGetServerDir(session->Channel, directory, ZF_NAME_MAX);
    int rc = Checked(session, n, "pwd");
    if (rc == ZF_EXIT_OK) printf("%s\n", directory);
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

/* quote "SITE HELP" and quote SITE HELP send the same line. */
static int Quote(Session *session, const Command *command) {
    char line[ZF_NAME_MAX + 1] = "";
    for (int i = 1; i < command->Count; ++i) {
        size_t used = strlen(line);
        snprintf(line + used, sizeof line - used, "%s%s", i > 1 ? " " : "", command->Words[i]);
    }
    int rc = Checked(session, zebCommand(session->Channel, line), "quote");
    if (rc == ZF_EXIT_OK) {
        char reply[4097];
        int32_t n = zebGetString(session->Channel, ZEB_STR_RESPONSE_TEXT, reply, 4096);
        if (n > 0) {
            reply[n] = 0;
            printf("%s\n", reply);
        }
    }
    return rc;
}

typedef struct {
    const char *Name;
    int MinArgs, MaxArgs; /* -1: any number */
    int (*Run)(Session *, const Command *);
    bool NamesAreRemote;  /* every argument is checked as a name */
} CommandEntry;

static const CommandEntry Commands[] = {
    {"ls", 0, 2, List, false},
    {"get", 1, 2, Get, true},
    {"put", 1, 2, Put, true},
    {"cd", 1, 1, ChangeDirectory, true},
    {"pwd", 0, 0, PrintDirectory, false},
    {"mkdir", 1, -1, MakeDirectory, true},
    {"rmdir", 1, -1, RemoveDirectory, true},
    {"rm", 1, -1, DeleteFiles, true},
    {"quote", 1, -1, Quote, false},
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
    if (args < entry->MinArgs || (entry->MaxArgs >= 0 && args > entry->MaxArgs)) {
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
    if (entry->Run == List && args == 2 && strcmp(command->Words[1], "-l") != 0)
        return "ls: one path at most; -l comes first";
    if (entry->Run == List && command->Count > 1) {
        const char *path = command->Words[command->Count - 1];
        if (strcmp(path, "-l") != 0 && CheckName(path)) return "ls: the path is not a usable name";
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
