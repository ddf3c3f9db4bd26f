/* The commands on many files: mget and mput with wildcards, get -r and put -r
 * for directory trees. They first make the list of files (from listings of
 * the server and of the local directories), then move the files on up to
 * -P channels at once, all driven from one loop in the caller-driven style.
 * A file that fails is reported and the others go on; the command fails at
 * the end with the exit code of the first failure. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zeb32.h"
#include "zebftp.h"

/* Trees deeper than this are taken for a loop of links. */
#define MAX_DEPTH 32

typedef struct {
    char Remote[ZF_NAME_MAX + 1];
    char Local[ZF_LOCAL_PATH_MAX + 1];
    bool Replace;        /* --only-newer found the source newer: replace the target */
    int64_t SourceTime;  /* a download's remote time for the local file, -1 none */
} Job;

/* What --delete removes from the target tree once the files have moved. */
typedef struct {
    char Path[2 * ZF_NAME_MAX + 2];
    bool Directory;
} Removal;

/* A file of a mirror that both sides have, whose decision waits for the
 * server's exact time (MDTM): the questions of a run are asked together,
 * spread over the -P channels, once the trees have been read. */
typedef struct {
    char Remote[ZF_NAME_MAX + 1];
    char Local[ZF_LOCAL_PATH_MAX + 1];
    char What[ZF_LOCAL_PATH_MAX + 16];
    FileFacts Source, Target; /* the remote time (get -r's source, put -r's target) is the one asked */
    bool Upload;
} Question;

typedef struct {
    Job *Jobs;
    int Count, Capacity;
    Question *Questions;
    int QuestionCount, QuestionCapacity;
    int Failed;   /* failures found while making the list */
    int FirstRc;  /* exit code of the first failure */
    int UpToDate; /* files a mirror found up to date and left */
    Removal *Removals;
    int RemovalCount, RemovalCapacity;
} JobList;

/* Later failures only raise the count; the code of the earliest one stays. Callers start a list as
   {0}, so this test relies on ZF_EXIT_OK being zero. */
static void NoteFailure(JobList *list, int rc) {
    ++list->Failed;
    if (list->FirstRc == ZF_EXIT_OK) list->FirstRc = rc;
}

// Room for one more item in an array that doubles as it fills (from
// `first` items): the array as it is while it has room, else the larger one
// (with *capacity raised), or NULL without memory, the array left as it was.
static void *RoomForOne(void *items, int *capacity, int count, size_t itemSize, int first) {
    if (count < *capacity) return items;
    int grown = *capacity ? *capacity * 2 : first;
    void *larger = realloc(items, (size_t)grown * itemSize);
    if (larger) *capacity = grown;
    return larger;
}

static bool AddJob(JobList *list, const char *remote, const char *local, const char *what) {
    if (strlen(remote) > ZF_NAME_MAX || strlen(local) > ZF_LOCAL_PATH_MAX - 24) {
        char shown[1100];
        MakeVisible(remote, shown, sizeof shown);
        Message("%s: the name '%s' is too long", what, shown);
        NoteFailure(list, ZF_EXIT_LOCAL);
        return false;
    }
    Job *jobs = RoomForOne(list->Jobs, &list->Capacity, list->Count, sizeof *jobs, 64);
    if (!jobs) {
        Message("%s: out of memory", what);
        NoteFailure(list, ZF_EXIT_FAILED);
        return false;
    }
    list->Jobs = jobs;
    snprintf(list->Jobs[list->Count].Remote, sizeof list->Jobs[0].Remote, "%s", remote);
    snprintf(list->Jobs[list->Count].Local, sizeof list->Jobs[0].Local, "%s", local);
    list->Jobs[list->Count].Replace = false;
    list->Jobs[list->Count].SourceTime = -1;
    ++list->Count;
    return true;
}

static void AddQuestion(JobList *list, const char *remote, const char *local, const char *what,
                        const FileFacts *source, const FileFacts *target, bool upload) {
    Question *questions =
        RoomForOne(list->Questions, &list->QuestionCapacity, list->QuestionCount, sizeof *questions, 64);
    if (!questions) {
        Message("%s: out of memory", what);
        NoteFailure(list, ZF_EXIT_FAILED);
        return;
    }
    list->Questions = questions;
    Question *question = &list->Questions[list->QuestionCount++];
    snprintf(question->Remote, sizeof question->Remote, "%s", remote);
    snprintf(question->Local, sizeof question->Local, "%s", local);
    snprintf(question->What, sizeof question->What, "%s", what);
    question->Source = *source;
    question->Target = *target;
    question->Upload = upload;
}

static void AddRemoval(JobList *list, const char *path, bool directory) {
    if (strlen(path) >= sizeof list->Removals[0].Path) return;
    Removal *removals = RoomForOne(list->Removals, &list->RemovalCapacity, list->RemovalCount, sizeof *removals, 16);
    if (!removals) {
        Message("--delete: out of memory");
        NoteFailure(list, ZF_EXIT_FAILED);
        return;
    }
    list->Removals = removals;
    snprintf(list->Removals[list->RemovalCount].Path, sizeof list->Removals[0].Path, "%s", path);
    list->Removals[list->RemovalCount].Directory = directory;
    ++list->RemovalCount;
}

static int CompareNoCase(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y || x == 0) return x - y;
    }
    return 0;
}

/* A backslash makes a pattern too: it takes the character after it as it
 * is, and goes itself, as in the shell. */
static bool HasWildcard(const char *text) { return strpbrk(text, "*?[\\") != NULL; }

/* Puts exactly one '/' between the parts when the directory has none at its end: "" and "a" give
   "a", "pub/" and "a" give "pub/a", "pub" and "a" give "pub/a". The empty case must come first, as
   the next test reads the last character. */
static void JoinRemote(char *target, size_t size, const char *directory, const char *name) {
    if (!directory[0]) snprintf(target, size, "%s", name);
    else if (directory[strlen(directory) - 1] == '/') snprintf(target, size, "%s%s", directory, name);
    else snprintf(target, size, "%s/%s", directory, name);
}

/* Unlike JoinRemote, this also drops a directory of ".", so "." and "a" give plain "a". Either way
   the separator is added only if the directory does not end in one. */
static void JoinLocal(char *target, size_t size, const char *directory, const char *name) {
    size_t length = strlen(directory);
    if (length == 0 || (length == 1 && directory[0] == '.')) snprintf(target, size, "%s", name);
    else if (IsPathSeparator(directory[length - 1])) snprintf(target, size, "%s%s", directory, name);
    else snprintf(target, size, "%s%c%s", directory, PathSeparator(), name);
}

/* ---- Remote listings ------------------------------------------------- */

typedef struct {
    /* Room for names beyond what the library can send, so that such a name
     * is reported rather than dropped or cut. */
    char Name[4 * ZF_NAME_MAX + 1];
    bool Directory;
    bool Other;       /* a link, a device: listed, never transferred or walked */
    int64_t Size;     /* -1 unknown */
    int64_t Modified; /* seconds since 1970 (UTC) from MLSD, -1 unknown */
    int64_t Listed;   /* a LIST line's time as it reads, taken as UTC; -1 none */
    int32_t ListedSpan; /* what that time covers: 60 s ("Jan  1 12:00") or a day ("Jan  1  2026") */
} Entry;

/* ListRemote allocates Entries and the caller frees it after a success. After a failure it is NULL
   with a Count of 0, so there is nothing to free. */
typedef struct {
    Entry *Entries;
    int Count;
} EntryList;

/* The field after `skip` blank-separated fields, or NULL. */
static const char *AfterFields(const char *line, int skip) {
    /* Returns a pointer into the line, running to its end, so a name keeps the blanks inside it:
       skipping 3 fields of "01-02-24 10:00AM <DIR> my files" gives "my files". */
    const char *p = line;
    for (int i = 0; i < skip; ++i) {
        while (*p == ' ' || *p == '\t') ++p;
        /* The line ended before enough fields were found, so it is not in the expected layout. */
        if (!*p) return NULL;
        while (*p && *p != ' ' && *p != '\t') ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    return *p ? p : NULL;
}

/* The name after `skip` blank-separated fields: what follows the one blank
 * after the last of them. A name may itself begin with blanks: in a Unix
 * listing only one blank stands between the time and the name. */
static const char *NameAfterFields(const char *line, int skip) {
    const char *p = line;
    for (int i = 0; i < skip; ++i) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) return NULL;
        while (*p && *p != ' ' && *p != '\t') ++p;
    }
    if (*p != ' ' && *p != '\t') return NULL;
    ++p;
    return *p ? p : NULL;
}

/* The time of a Unix LIST line ("... 12 Jan  1 12:00 name" or "... 12 Jan  1
 * 2026 name"), in the zone the server lists in, which MirrorListedClock
 * learns. A line with an hour and a minute has no year: it is that of the
 * last such date not more than two days ahead (the zones around the world),
 * and a date that puts more than half a year back is not taken, as such a
 * file is listed with its year. */
static void ListedTime(const char *line, Entry *entry) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *month = AfterFields(line, 5), *day = AfterFields(line, 6), *when = AfterFields(line, 7);
    if (!month || !day || !when || strlen(month) < 4 || month[3] != ' ') return;
    const char *found = NULL;
    for (int i = 0; i < 12 && !found; ++i)
        if (CompareNoCase(month, months + 3 * i, 3) == 0) found = months + 3 * i;
    if (!found || *day < '0' || *day > '9') return;
    int monthNumber = (int)(found - months) / 3 + 1, dayNumber = atoi(day);
    char stamp[64];
    if (dayNumber < 1 || dayNumber > 31) return;
    if (when[0] >= '0' && when[0] <= '9' && when[1] >= '0' && when[1] <= '9' && when[2] == ':' && when[3] >= '0' &&
        when[3] <= '9' && when[4] >= '0' && when[4] <= '9' && when[5] == ' ') {
        time_t clock = time(NULL);
        struct tm *utc = gmtime(&clock);
        if (!utc) return;
        int64_t now = (int64_t)clock;
        for (int year = utc->tm_year + 1901; year >= utc->tm_year + 1899; --year) {
            snprintf(stamp, sizeof stamp, "%04d%02d%02d%.2s%.2s00", year, monthNumber, dayNumber, when, when + 3);
            int64_t t = ParseFactTime(stamp);
            if (t < 0 || t > now + 2 * 86400) continue;
            if (t >= now - 183 * 86400) {
                entry->Listed = t;
                entry->ListedSpan = 60;
            }
            return;
        }
        return;
    }
    if (strlen(when) > 5 && when[4] == ' ' && isdigit((unsigned char)when[0]) && isdigit((unsigned char)when[1]) &&
        isdigit((unsigned char)when[2]) && isdigit((unsigned char)when[3])) {
        snprintf(stamp, sizeof stamp, "%.4s%02d%02d000000", when, monthNumber, dayNumber);
        entry->Listed = ParseFactTime(stamp);
        entry->ListedSpan = entry->Listed >= 0 ? 86400 : 0;
    }
}

/* One line of a LIST: a Unix line ("-rw-r--r-- 1 u g 12 Jan 1 12:00 name")
 * or a DOS one ("01-02-24 10:00AM <DIR> name"). false for lines that name
 * nothing (totals, . and ..). Links and devices are entries of their own
 * kind (Other); a link's name is what stands before " -> ". */
static bool ParseListLine(const char *line, Entry *entry) {
    const char *name = NULL, *size = NULL;
    size_t length = 0;
    entry->Size = entry->Modified = entry->Listed = -1;
    entry->ListedSpan = 0;
    entry->Directory = entry->Other = false;
    if (strchr("-dlbcps", line[0]) && strlen(line) > 10) {
        entry->Directory = line[0] == 'd';
        entry->Other = line[0] != '-' && line[0] != 'd';
        name = NameAfterFields(line, 8);
        size = AfterFields(line, 4);
        if (!name) return false;
        length = strlen(name);
        const char *arrow = line[0] == 'l' ? strstr(name, " -> ") : NULL;
        if (arrow) length = (size_t)(arrow - name);
    } else if (line[0] >= '0' && line[0] <= '9') {
        const char *third = AfterFields(line, 2);
        if (!third) return false;
        entry->Directory = strncmp(third, "<DIR>", 5) == 0;
        name = AfterFields(line, 3); /* DOS listings pad the name's column */
        size = entry->Directory ? NULL : third;
        if (!name) return false;
        length = strlen(name);
    } else {
        return false;
    }
    if (size && *size >= '0' && *size <= '9') entry->Size = strtoll(size, NULL, 10);
    if (line[0] == '-') ListedTime(line, entry);
    if (length == 0 || length >= sizeof entry->Name) return false;
    memcpy(entry->Name, name, length);
    entry->Name[length] = 0;
    if (strcmp(entry->Name, ".") == 0 || strcmp(entry->Name, "..") == 0) return false;
    return true;
}

/* One line of an MLSD (RFC 3659): "type=file;size=12;modify=20261224120000; name".
 * The fact names are case-insensitive; only files and directories are taken. */
static bool ParseMachineLine(const char *line, Entry *entry) {
    const char *space = strchr(line, ' ');
    if (!space) return false;
    entry->Size = entry->Modified = entry->Listed = -1;
    entry->ListedSpan = 0;
    int type = -1; /* 0 file, 1 directory */
    for (const char *fact = line; fact < space;) {
        const char *end = memchr(fact, ';', (size_t)(space - fact));
        if (!end) end = space;
        const char *equals = memchr(fact, '=', (size_t)(end - fact));
        if (equals) {
            size_t nameLength = (size_t)(equals - fact), valueLength = (size_t)(end - equals - 1);
            const char *value = equals + 1;
#define FACT(text) (nameLength == strlen(text) && CompareNoCase(fact, text, nameLength) == 0)
#define VALUE(text) (valueLength == strlen(text) && CompareNoCase(value, text, valueLength) == 0)
            if (FACT("type")) type = VALUE("file") ? 0 : VALUE("dir") ? 1 : -1;
            else if (FACT("size") && *value >= '0' && *value <= '9') entry->Size = strtoll(value, NULL, 10);
            else if (FACT("modify") && valueLength >= 14) entry->Modified = ParseFactTime(value);
#undef FACT
#undef VALUE
        }
        fact = end + 1;
    }
    const char *name = space + 1;
    if (type < 0 || !*name || strlen(name) >= sizeof entry->Name) return false;
    entry->Directory = type == 1;
    entry->Other = false;
    snprintf(entry->Name, sizeof entry->Name, "%s", name);
    return true;
}

/* A listing of a remote directory ("" for the current one) on the first
 * channel: MLSD when the server has it (exact sizes and times), else LIST.
 * report false: a failure is only returned, not reported (a directory a dry
 * run would make). raw, when not NULL, asks for LIST and receives its text
 * (to be freed). */
static int ReadRemoteDirectory(Session *session, const char *directory, EntryList *list, const char *what,
                               bool report, char **raw) {
    list->Entries = NULL;
    list->Count = 0;
    if (raw) *raw = NULL;
    bool machine = !raw && ServerHasMachineListing(session);
    for (size_t size = (size_t)1 << 18; size <= ((size_t)1 << 26); size *= 4) {
        char *buffer = malloc(size);
        if (!buffer) break;
        snprintf(buffer, size, "%s", directory);
        zebSetInteger(session->Channel, ZEB_SET_MACHINE_LISTING, machine ? 1 : 0);
        int32_t n = zebGetList(session->Channel, directory[0] ? 2 : 0, buffer, (int32_t)size);
        zebSetInteger(session->Channel, ZEB_SET_MACHINE_LISTING, 0);
        DialoguePump();
        if (n == ZEB_LIST_OVERFLOW) {
            free(buffer);
            continue;
        }
        int32_t reply = zebGetInteger(session->Channel, ZEB_GET_SERVER_CODE);
        if (n == ZEB_SERVER_ERROR && machine && (reply == 500 || reply == 502)) {
            /* FEAT named MLST but MLSD is not served after all: LIST then. */
            free(buffer);
            session->MachineListing = 0;
            return ReadRemoteDirectory(session, directory, list, what, report, raw);
        }
        if (n < 0) {
            free(buffer);
            return report ? ReportFailure(session->Channel, n, what) : ExitCodeFor(n, reply);
        }
        if (n == 0) buffer[0] = 0; /* an empty listing leaves the argument in the buffer */
        if (raw && (*raw = malloc(strlen(buffer) + 1)) != NULL) strcpy(*raw, buffer);
        int lines = 1;
        for (const char *p = buffer; *p; ++p) lines += *p == '\n';
        list->Entries = calloc((size_t)lines, sizeof *list->Entries);
        if (!list->Entries) {
            free(buffer);
            if (raw) {
                free(*raw);
                *raw = NULL;
            }
            break;
        }
        /* Lines end at LF (after an optional CR) and nowhere else: a CR in
         * the middle of a line is part of a name. */
        char *line = buffer;
        while (*line) {
            char *end = strchr(line, '\n');
            if (end) *end = 0;
            size_t length = strlen(line);
            if (length > 0 && line[length - 1] == '\r') line[length - 1] = 0;
            Entry *entry = &list->Entries[list->Count];
            if (machine ? ParseMachineLine(line, entry) : ParseListLine(line, entry)) ++list->Count;
            if (!end) break;
            line = end + 1;
        }
        free(buffer);
        return ZF_EXIT_OK;
    }
    Message("%s: the listing does not fit in memory", what);
    return ZF_EXIT_FAILED;
}

static int ListRemote(Session *session, const char *directory, EntryList *list, const char *what) {
    return ReadRemoteDirectory(session, directory, list, what, true, NULL);
}

/* ---- Running the list ------------------------------------------------- */

/* Drives the logins under way to their end, asleep while none can step. */
static void AwaitLogins(Session *session, const char *directory) {
    while (StepChannels(session, directory) > 0) {
        int32_t waiting[ZF_MAX_CHANNELS];
        zebWait(waiting, LoggingIn(session, waiting), ZF_WAIT_MS);
    }
}

/* The extra channels' logins start; they join the run as they get in, in
 * the directory the first channel is in (without one that PWD names, the
 * first channel works alone). Channels logged in by an earlier run go there
 * now. With --connect-timeout the logins are awaited here, as the timeout
 * is the library's for every channel. Returns how many channels the run
 * may use. */
static int StartExtraChannels(Session *session, int want, char *directory, size_t size) {
    directory[0] = 0;
    if (want <= 1 || session->ChannelCount <= 1) return 1;
    if (zebGetServerDir(session->Channel, directory, (int32_t)size - 1) < 0 || directory[0] != '/') {
        directory[0] = 0;
        return 1;
    }
    for (int32_t channel = 1; channel < session->ChannelsReady && channel < want; ++channel) {
        if (zebSetServerDir(channel, directory) < 0) {
            directory[0] = 0;
            return channel;
        }
    }
    StartChannels(session, want);
    if (session->Opts->ConnectTimeoutSeconds > 0) AwaitLogins(session, directory);
    return want;
}

typedef struct {
    bool Busy;
    bool Waiting;   /* --retry: the transfer starts again at RetryAt */
    double RetryAt;
    const Job *Job;
    Transfer Transfer;
} Slot;

/* A job planned on a slot's channel. A file that --only-newer found older
 * than its source is replaced as -f would, and never resumed. */
static int PlanJob(Session *session, int32_t channel, const Job *job, bool upload, Transfer *transfer, bool *skip) {
    if (upload) return PlanPut(session, channel, job->Local, job->Remote, transfer, skip);
    if (!job->Replace) return PlanGet(session, channel, job->Remote, job->Local, true, transfer, skip);
    const Options *options = session->Opts;
    Options replacing = *options;
    replacing.Force = true;
    replacing.Resume = false;
    session->Opts = &replacing;
    int rc = PlanGet(session, channel, job->Remote, job->Local, true, transfer, skip);
    session->Opts = options;
    return rc;
}

/* A finished download of a mirror takes the remote file's time, so that the
 * next run compares like with like. */
static void KeepSourceTime(const Job *job, bool upload) {
    if (!upload && job->SourceTime >= 0) SetLocalModifiedTime(job->Local, job->SourceTime);
}

/* --dry-run: what the run would do, on standard output; nothing changes. */
static int PrintPlan(Session *session, JobList *list, bool upload, const char *verb) {
    for (int i = 0; i < list->Count; ++i) {
        const Job *job = &list->Jobs[i];
        char from[ZF_NAME_MAX * 4 + 1], to[ZF_NAME_MAX * 4 + 1];
        MakeVisible(upload ? job->Local : job->Remote, from, sizeof from);
        MakeVisible(upload ? job->Remote : job->Local, to, sizeof to);
        printf("%s %s -> %s%s\n", upload ? "put" : "get", from, to, job->Replace ? " (newer)" : "");
    }
    for (int i = 0; i < list->RemovalCount; ++i) {
        char shown[ZF_NAME_MAX * 4 + 1];
        MakeVisible(list->Removals[i].Path, shown, sizeof shown);
        printf("%s %s\n", list->Removals[i].Directory ? "rm -r" : "rm", shown);
    }
    fflush(stdout);
    if (!session->Opts->Quiet)
        fprintf(stderr, "%s: dry run: %d file%s to %s, %d up to date, %d to remove; nothing was changed\n", verb,
                list->Count, list->Count == 1 ? "" : "s", upload ? "put" : "get", list->UpToDate, list->RemovalCount);
    free(list->Jobs);
    free(list->Removals);
    list->Jobs = NULL;
    list->Removals = NULL;
    return list->FirstRc;
}

/* --delete on the server: a file, or a directory with all it holds, by the
 * names its listings give (never one that leaves the directory). */
static int RemoveRemoteTree(Session *session, const char *path, bool directory, int depth) {
    char what[2 * ZF_NAME_MAX + 16];
    snprintf(what, sizeof what, "--delete: rm %s", path);
    if (!directory) {
        int32_t r = zebDelFile(session->Channel, path);
        DialoguePump();
        return r < 0 ? ReportFailure(session->Channel, r, what) : ZF_EXIT_OK;
    }
    if (depth > MAX_DEPTH) {
        Message("%s: deeper than %d directories; not removed", what, MAX_DEPTH);
        return ZF_EXIT_FAILED;
    }
    EntryList entries;
    int rc = ListRemote(session, path, &entries, what);
    for (int i = 0; rc == ZF_EXIT_OK && i < entries.Count; ++i) {
        const Entry *entry = &entries.Entries[i];
        if (strlen(entry->Name) > ZF_NAME_MAX || UnsafeLocalName(entry->Name) || strchr(entry->Name, '/')) {
            Message("%s: the listing names '%s', which is not in the directory; left", what, entry->Name);
            rc = ZF_EXIT_FAILED;
            break;
        }
        char child[2 * ZF_NAME_MAX + 2];
        JoinRemote(child, sizeof child, path, entry->Name);
        rc = RemoveRemoteTree(session, child, entry->Directory, depth + 1);
    }
    free(entries.Entries);
    if (rc != ZF_EXIT_OK) return rc;
    int32_t r = zebDelServerDir(session->Channel, path);
    DialoguePump();
    return r < 0 ? ReportFailure(session->Channel, r, what) : ZF_EXIT_OK;
}

/* Runs the removals of --delete; the number done. */
static int RunRemovals(Session *session, JobList *list, bool upload, int *failed, int *rc) {
    int removed = 0;
    for (int i = 0; i < list->RemovalCount; ++i) {
        const Removal *removal = &list->Removals[i];
        int result = ZF_EXIT_OK;
        if (upload) {
            result = RemoveRemoteTree(session, removal->Path, removal->Directory, 0);
        } else if (!RemoveLocalTree(removal->Path)) {
            Message("--delete: cannot remove the local '%s'", removal->Path);
            result = ZF_EXIT_LOCAL;
        }
        if (result == ZF_EXIT_OK) {
            ++removed;
        } else {
            ++*failed;
            if (*rc == ZF_EXIT_OK) *rc = result;
        }
    }
    free(list->Removals);
    list->Removals = NULL;
    return removed;
}

static int RunJobs(Session *session, JobList *list, bool upload, const char *verb) {
    if (session->Opts->DryRun) return PrintPlan(session, list, upload, verb);
    int failed = list->Failed, rc = list->FirstRc, done = 0, files = 0;
    int64_t bytes = 0;
    int channels = list->Count < session->Opts->Parallel ? list->Count : session->Opts->Parallel;
    if (channels < 1) channels = 1;
    if (channels > session->ChannelCount) channels = session->ChannelCount;
    char directory[ZF_NAME_MAX + 1];
    channels = StartExtraChannels(session, channels, directory, sizeof directory);
    int logins = directory[0] ? StepChannels(session, directory) : 0;
    Slot slots[ZF_MAX_CHANNELS];
    memset(slots, 0, sizeof slots);
    session->InBatch = true;
    double started = ConsoleSeconds();
    Progress progress;
    char label[64];
    snprintf(label, sizeof label, "%s %d files", verb, list->Count);
    ProgressStart(&progress, label, -1, 0, session->ShowProgress && list->Count > 0);
    int next = 0;
    while (done < list->Count) {
        if (logins > 0) logins = StepChannels(session, directory);
        int ready = session->ChannelsReady < channels ? session->ChannelsReady : channels;
        for (int i = 0; i < ready && next < list->Count; ++i) {
            if (slots[i].Busy) continue;
            Job *job = &list->Jobs[next++];
            bool skip = false;
            slots[i].Job = job;
            int planned = PlanJob(session, i, job, upload, &slots[i].Transfer, &skip);
            if (planned != ZF_EXIT_OK || skip) {
                ++done;
                if (planned != ZF_EXIT_OK) {
                    ++failed;
                    if (rc == ZF_EXIT_OK) rc = planned;
                }
                continue;
            }
            int32_t r = StartTransfer(&slots[i].Transfer);
            if (r < 0) {
                ProgressClear(&progress);
                int finished = FinishTransfer(session, &slots[i].Transfer, r);
                ++done;
                ++failed;
                if (rc == ZF_EXIT_OK) rc = finished;
                continue;
            }
            slots[i].Busy = true;
        }
        int64_t moving = 0;
        int running = 0;
        double nextRetry = 0;
        bool freed = false;
        for (int i = 0; i < channels; ++i) {
            if (!slots[i].Busy) continue;
            int32_t r;
            if (slots[i].Waiting) {
                if (ConsoleSeconds() < slots[i].RetryAt) {
                    if (nextRetry == 0 || slots[i].RetryAt < nextRetry) nextRetry = slots[i].RetryAt;
                    continue;
                }
                slots[i].Waiting = false;
                r = PrepareRetry(session, &slots[i].Transfer);
                if (r == 0) r = StartTransfer(&slots[i].Transfer);
                if (r == 0) {
                    ++running;
                    continue;
                }
            } else {
                r = StepTransfer(&slots[i].Transfer);
                if (i == 0) DialoguePump();
                if (r > 0) {
                    moving += slots[i].Transfer.Moved;
                    ++running;
                    continue;
                }
            }
            if (RetryWanted(session, &slots[i].Transfer, r)) {
                ProgressClear(&progress);
                ReportRetry(session, &slots[i].Transfer, r);
                slots[i].Waiting = true;
                slots[i].RetryAt = ConsoleSeconds() + RetryDelayMs(session, &slots[i].Transfer) / 1000.0;
                continue;
            }
            slots[i].Busy = false;
            freed = true;

            ++done;
            ProgressClear(&progress);
            int finished = FinishTransfer(session, &slots[i].Transfer, r);
            if (finished == ZF_EXIT_OK) {
                ++files;
                bytes += slots[i].Transfer.Moved;
                KeepSourceTime(slots[i].Job, upload);
            } else {
                ++failed;
                if (rc == ZF_EXIT_OK) rc = finished;
            }
        }
        ProgressUpdate(&progress, bytes + moving, false);
        /* A slot just freed takes the next file before any sleep. */
        if (freed && next < list->Count) continue;
        if (running == 0 && nextRetry > 0) {
            /* Only retries are due: sleep until the first of them. */
            double wait = nextRetry - ConsoleSeconds();
            if (wait > 0) ConsoleSleep((int)(wait * 1000) + 1);
            continue;
        }
        /* One sleep over every busy channel, until one of them can step. */
        int32_t busy[ZF_MAX_CHANNELS];
        int32_t count = 0;
        for (int i = 0; i < channels; ++i)
            if (slots[i].Busy) busy[count++] = slots[i].Transfer.Channel;
        /* The logins under way wake it as well. */
        if (logins > 0) count += LoggingIn(session, busy + count);
        int32_t ms = ZF_WAIT_MS;
        if (nextRetry > 0) {
            double due = (nextRetry - ConsoleSeconds()) * 1000.0 + 1.0;
            if (due < ms) ms = due > 0 ? (int32_t)due : 0;
        }
        if (count > 0) zebWait(busy, count, ms);
    }
    /* Logins still going on when the work is done are finished, so that no
     * channel is left half logged in for the next command. */
    if (logins > 0) AwaitLogins(session, directory);
    ProgressClear(&progress);
    DialogueSetProgress(NULL);
    session->InBatch = false;
    int removed = RunRemovals(session, list, upload, &failed, &rc);
    bool silent = session->Opts->Silent && !session->Opts->ShowErrors;
    if ((!session->Opts->Quiet || failed > 0) && !silent) {
        double elapsed = ConsoleSeconds() - started;
        char amount[32], rate[32];
        FormatBytes((double)bytes, amount, sizeof amount);
        FormatBytes(elapsed > 0.001 ? (double)bytes / elapsed : 0.0, rate, sizeof rate);
        int used = session->ChannelsReady < channels ? session->ChannelsReady : channels;
        fprintf(stderr, "%s: %d file%s, %lld bytes (%s) in %.2f s, %s/s, on %d connection%s", verb, files,
                files == 1 ? "" : "s", (long long)bytes, amount, elapsed, rate, used, used == 1 ? "" : "s");
        if (list->UpToDate > 0) fprintf(stderr, "; %d up to date", list->UpToDate);
        if (removed > 0) fprintf(stderr, "; %d removed", removed);
        if (failed > 0) fprintf(stderr, "; %d failed", failed);
        fputc('\n', stderr);
    }
    free(list->Jobs);
    list->Jobs = NULL;
    return rc;
}

/* ---- mget ---------------------------------------------------------------- */

typedef struct {
    JobList *List;
    /* Joined in front of each matching name to make the path on the side that was listed. */
    const char *Directory;
    const char *What;
} MatchContext;

/* A listed name is fetched as the server listed it, or reported as left
 * out: never changed, never dropped without a word. */
static void TakeRemote(void *context, const char *name) {
    MatchContext *match = context;
    char shown[ZF_NAME_MAX * 16 + 1];
    MakeVisible(name, shown, sizeof shown);
    const char *unsafe = strlen(name) > ZF_NAME_MAX ? "it is longer than 255 characters" : UnsafeLocalName(name);
    if (unsafe) {
        Message("%s: the remote name '%s' is not a safe local file name (%s); left out", match->What, shown, unsafe);
        NoteFailure(match->List, ZF_EXIT_LOCAL);
        return;
    }
    char remote[2 * ZF_NAME_MAX + 2];
    JoinRemote(remote, sizeof remote, match->Directory, name);
    AddJob(match->List, remote, name, match->What);
}

/* Expands the pattern's segments from the first with a wildcard on: that
 * segment is matched against a listing of the directory before it, the
 * directories that match take the rest of the pattern, and in the last
 * segment the files that match are the jobs. Returns the files found. */
static int ExpandRemote(Session *session, JobList *list, const char *directory, const char *rest,
                        const char *what, int depth) {
    const char *slash = strchr(rest, '/');
    size_t length = slash ? (size_t)(slash - rest) : strlen(rest);
    char segment[ZF_NAME_MAX + 1];
    snprintf(segment, sizeof segment, "%.*s", (int)length, rest);
    if (!slash) {
        if (!HasWildcard(segment)) {
            char remote[2 * ZF_NAME_MAX + 2];
            JoinRemote(remote, sizeof remote, directory, segment);
            AddJob(list, remote, segment, what);
            return 1;
        }
    } else if (!HasWildcard(segment)) {
        char next[2 * ZF_NAME_MAX + 2];
        JoinRemote(next, sizeof next, directory, segment);
        if (!segment[0] && !directory[0]) snprintf(next, sizeof next, "/"); /* an absolute pattern */
        return ExpandRemote(session, list, next, slash + 1, what, depth);
    }
    if (depth > MAX_DEPTH) return 0;
    EntryList entries;
    int rc = ListRemote(session, directory, &entries, what);
    if (rc != ZF_EXIT_OK) {
        NoteFailure(list, rc);
        return 0;
    }
    int found = 0;
    MatchContext match = {list, directory, what};
    for (int i = 0; i < entries.Count; ++i) {
        const Entry *entry = &entries.Entries[i];
        if (!GlobMatch(segment, entry->Name)) continue;
        if (!slash && !entry->Directory && !entry->Other) {
            TakeRemote(&match, entry->Name);
            ++found;
        } else if (slash && entry->Directory) {
            char next[2 * ZF_NAME_MAX + 2];
            if (strlen(directory) + strlen(entry->Name) + 1 > ZF_NAME_MAX) continue;
            JoinRemote(next, sizeof next, directory, entry->Name);
            found += ExpandRemote(session, list, next, slash + 1, what, depth + 1);
        }
    }
    free(entries.Entries);
    return found;
}

int MultiGet(Session *session, const Command *command) {
    JobList list = {0};
    for (int a = 1; a < command->Count; ++a) {
        const char *argument = command->Words[a];
        char what[ZF_NAME_MAX + 8];
        snprintf(what, sizeof what, "mget %s", argument);
        int failedBefore = list.Failed;
        int found = ExpandRemote(session, &list, "", argument, what, 0);
        if (found == 0 && list.Failed == failedBefore) {
            char shown[ZF_NAME_MAX * 4 + 1];
            MakeVisible(argument, shown, sizeof shown);
            Message("mget %s: no remote file matches", shown);
            NoteFailure(&list, ZF_EXIT_NOT_FOUND);
        }
    }
    return RunJobs(session, &list, false, "mget");
}

/* ---- mput ---------------------------------------------------------------- */

typedef struct {
    const char **Names;
    char (*Storage)[4 * ZF_NAME_MAX + 1]; /* too long a name is reported when it is used, not dropped */
    int Count, Capacity;
    bool FilesOnly;
    bool *IsDirectory;
    bool *IsLink;
} LocalNames;

static void CollectLocal(void *context, const char *name, bool directory, bool link) {
    LocalNames *names = context;
    if (names->FilesOnly && directory) return;
    if (strlen(name) > 4 * ZF_NAME_MAX) return;
    if (names->Count == names->Capacity) {
        int capacity = names->Capacity ? names->Capacity * 2 : 64;
        char(*storage)[4 * ZF_NAME_MAX + 1] = realloc(names->Storage, (size_t)capacity * sizeof *storage);
        if (!storage) return;
        names->Storage = storage;
        bool *flags = realloc(names->IsDirectory, (size_t)capacity * sizeof *flags);
        if (!flags) return;
        names->IsDirectory = flags;
        bool *links = realloc(names->IsLink, (size_t)capacity * sizeof *links);
        if (!links) return;
        names->IsLink = links;
        names->Capacity = capacity;
    }
    snprintf(names->Storage[names->Count], sizeof names->Storage[0], "%s", name);
    names->IsDirectory[names->Count] = directory;
    names->IsLink[names->Count] = link;
    ++names->Count;
}

static bool ReadLocal(const char *directory, bool filesOnly, LocalNames *names) {
    memset(names, 0, sizeof *names);
    names->FilesOnly = filesOnly;
    if (!ListLocalDirectory(directory, CollectLocal, names)) return false;
    names->Names = calloc((size_t)names->Count + 1, sizeof *names->Names);
    /* The pointers are set after the directory has been read, because each realloc in CollectLocal
       may move Storage and would leave earlier pointers dangling. */
    for (int i = 0; names->Names && i < names->Count; ++i) names->Names[i] = names->Storage[i];
    return names->Names != NULL;
}

static void FreeLocal(LocalNames *names) {
    free(names->Names);
    free(names->Storage);
    free(names->IsDirectory);
    free(names->IsLink);
}

/* The local side of ExpandRemote: the parts before the last match
 * directories, the last one files. Returns the files found. */
static int ExpandLocal(JobList *list, const char *directory, const char *rest, const char *what, int depth) {
    size_t length = 0;
    while (rest[length] && !IsPathSeparator(rest[length])) ++length;
    bool last = rest[length] == 0;
    char segment[ZF_LOCAL_PATH_MAX + 1], path[ZF_LOCAL_PATH_MAX * 8 + 2];
    snprintf(segment, sizeof segment, "%.*s", (int)length, rest);
    if (!HasWildcard(segment)) {
        JoinLocal(path, sizeof path, directory, segment);
        if (!segment[0] && !directory[0]) snprintf(path, sizeof path, "%c", PathSeparator()); /* an absolute pattern */
        if (!last) return ExpandLocal(list, path, rest + length + 1, what, depth);
        if (LocalFileSize(path) < 0) return 0;
        AddJob(list, segment, path, what);
        return 1;
    }
    if (depth > MAX_DEPTH) return 0;
    LocalNames names;
    if (!ReadLocal(directory[0] ? directory : ".", last, &names)) return 0;
    int found = 0;
    for (int i = 0; i < names.Count; ++i) {
        if (!GlobMatch(segment, names.Names[i])) continue;
        JoinLocal(path, sizeof path, directory, names.Names[i]);
        if (last) {
            AddJob(list, names.Names[i], path, what);
            ++found;
        } else if (names.IsDirectory[i] && strlen(path) <= ZF_LOCAL_PATH_MAX) {
            found += ExpandLocal(list, path, rest + length + 1, what, depth + 1);
        }
    }
    FreeLocal(&names);
    return found;
}

int MultiPut(Session *session, const Command *command) {
    JobList list = {0};
    for (int a = 1; a < command->Count; ++a) {
        const char *argument = command->Words[a];
        char what[ZF_NAME_MAX + 8];
        snprintf(what, sizeof what, "mput %s", argument);
        const char *last = argument;
        for (const char *p = argument; *p; ++p)
            if (IsPathSeparator(*p)) last = p + 1;
        /* A name the shell has expanded already is taken as it is. */
        if (LocalFileSize(argument) >= 0 || !HasWildcard(argument)) {
            AddJob(&list, last, argument, what);
            continue;
        }
        int failedBefore = list.Failed;
        if (ExpandLocal(&list, "", argument, what, 0) == 0 && list.Failed == failedBefore) {
            Message("%s: no local file matches", what);
            NoteFailure(&list, ZF_EXIT_LOCAL);
        }
    }
    return RunJobs(session, &list, true, "mput");
}

/* ---- Walking trees ---------------------------------------------------------- */

/* The directories a walk has entered, by a name that is the same for every
 * way to reach one (the server's PWD after the CWD, or the local directory's
 * identity), so that a link back up the tree is not walked again. */
typedef struct {
    char **Names;
    int Count, Capacity;
    int Limit;     /* --max-dirs */
    bool Bounded;  /* the limit was reached and reported */
} SeenDirectories;

static void FreeSeen(SeenDirectories *seen) {
    for (int i = 0; i < seen->Count; ++i) free(seen->Names[i]);
    free(seen->Names);
}

/* false when the directory was seen already or the walk has reached its
 * bound (which is reported once, as a failure of the list). */
static bool FirstVisit(SeenDirectories *seen, const char *name, JobList *list, const char *what) {
    for (int i = 0; i < seen->Count; ++i) {
        if (strcmp(seen->Names[i], name) != 0) continue;
        char shown[ZF_NAME_MAX * 4 + 1];
        MakeVisible(what, shown, sizeof shown);
        Message("%s: the same directory as one walked already; not walked again", shown);
        return false;
    }
    if (seen->Count >= seen->Limit) {
        if (!seen->Bounded) {
            Message("%s: more than %d directories; the rest is not walked (--max-dirs raises the bound)", what,
                    seen->Limit);
            NoteFailure(list, ZF_EXIT_FAILED);
        }
        seen->Bounded = true;
        return false;
    }
    char **names = RoomForOne(seen->Names, &seen->Capacity, seen->Count, sizeof *names, 64);
    if (!names) return false;
    seen->Names = names;
    seen->Names[seen->Count] = malloc(strlen(name) + 1);
    if (!seen->Names[seen->Count]) return false;
    strcpy(seen->Names[seen->Count++], name);
    return true;
}

static void StripTrailingSlashes(char *text) {
    size_t length = strlen(text);
    while (length > 1 && text[length - 1] == '/') text[--length] = 0;
}

/* What the mirror learnt of the listing's clock: LIST shows times in the
 * server's zone (vsftpd: UTC, others: their local time), which one MDTM
 * answer next to the same file's line tells. Learnt anew by each get -r and
 * put -r. */
static struct {
    int State;      /* 0 not yet, 1 learnt, -1 the listing's times are not used */
    int64_t Offset; /* MDTM's time minus the listing's, whole quarters of an hour */
} ListingClock;

/* The remote file's time for a mirror's decision, which asks whether one
 * time is later than the other: the remote one than the local one for get
 * -r (remoteIsSource), the local one than the remote one for put -r. From
 * the listing when the time its line gives lies, with the span it covers
 * (its minute or its day) and an hour either way for a change of summer
 * time since the file the clock was learnt from, wholly on one side of the
 * local time: the decision is then the one the exact time would give. */
static bool ListingDecides(const Entry *entry, int64_t local, bool remoteIsSource, int64_t *remote) {
    if (ListingClock.State != 1 || entry->Listed < 0 || local < 0) return false;
    int64_t low = entry->Listed + ListingClock.Offset - 3600;
    int64_t high = entry->Listed + ListingClock.Offset + entry->ListedSpan - 1 + 3600;
    if (low < 0 || !(remoteIsSource ? (low > local || high <= local) : (high < local || low >= local))) return false;
    *remote = remoteIsSource ? (low > local ? low : high) : (high < local ? high : low);
    return true;
}

/* Until the listing's clock is learnt, the first file whose line gives a
 * minute is asked at once, and its answer sets the clock; false when the
 * clock is known already (or this line cannot set it). A server that gives
 * no time for it leaves the listing's times unused. */
static bool LearnClock(Session *session, const char *remote, const Entry *entry, int64_t *asked) {
    if (ListingClock.State != 0 || entry->Listed < 0 || entry->ListedSpan != 60) return false;
    *asked = RemoteModifiedTime(session, remote);
    ListingClock.State = -1;
    if (*asked < 0) return true;
    int64_t difference = *asked - entry->Listed;
    int64_t quarters = (difference >= 0 ? difference + 450 : difference - 450) / 900;
    int64_t within = difference - quarters * 900;
    if (quarters >= -14 * 4 && quarters <= 14 * 4 && within >= 0 && within < 60) {
        ListingClock.State = 1;
        ListingClock.Offset = quarters * 900;
    }
    return true;
}

/* Whether MDTM can be asked for the file at all (its command fits a line);
 * when not, its time stays unknown and the sizes decide, as with a server
 * that gives none. */
static bool Askable(const char *remote, const char *local) {
    return strlen(remote) <= ZF_NAME_MAX && strlen(local) <= ZF_LOCAL_PATH_MAX;
}

/* What get -r does with a remote file once its decision is made. */
static void DecidedGet(Session *session, JobList *list, const char *remote, const char *local, const FileFacts *source,
                       int64_t size, int decision, const char *what) {
    const Options *options = session->Opts;
    if (decision == MIRROR_UP_TO_DATE) {
        ++list->UpToDate;
        return;
    }
    /* A local file that differs is kept, as get keeps it; -c goes on with
     * one shorter than the server's. The message names the mirror's own
     * way to replace it, since -c would leave a file of the same size. */
    bool resumable = options->Resume && source->Size >= 0 && size < source->Size;
    if (decision == MIRROR_CHANGED && !options->Force && !resumable) {
        char shown[ZF_LOCAL_PATH_MAX * 4 + 1];
        MakeVisible(local, shown, sizeof shown);
        Message("%s: the local file '%s' differs from the remote one; --only-newer replaces it when the remote one "
                "is newer, -f in any case", what, shown);
        NoteFailure(list, ZF_EXIT_LOCAL);
        return;
    }
    if (!AddJob(list, remote, local, what)) return;
    list->Jobs[list->Count - 1].Replace = decision == MIRROR_REPLACE;
    list->Jobs[list->Count - 1].SourceTime = source->Modified;
}

/* A remote file of get -r: a job unless the local copy is up to date. A
 * file that the listing's time cannot decide waits for its MDTM (see
 * AskRemoteTimes); so does one the listing finds changed, whose exact time
 * the local file takes. */
static void AddMirrorGet(Session *session, JobList *list, const char *remote, const char *local, const Entry *entry,
                         const char *what) {
    const Options *options = session->Opts;
    FileFacts source = {entry->Size, entry->Modified}, target = {-1, -1};
    int decision = MIRROR_NEW;
    int64_t size = LocalFileSize(local);
    if (size >= 0) {
        target.Size = size;
        target.Modified = LocalModifiedTime(local);
        FileFacts listed = source;
        bool byListing = false;
        if (source.Modified < 0 && MirrorNeedsTimes(options, &source, &target)) {
            byListing = ListingDecides(entry, target.Modified, true, &listed.Modified);
            if (byListing && MirrorDecide(options, &listed, &target) == MIRROR_UP_TO_DATE) {
                ++list->UpToDate;
                return;
            }
            if (Askable(remote, local)) {
                if (!LearnClock(session, remote, entry, &source.Modified)) {
                    AddQuestion(list, remote, local, what, &source, &target, false);
                    return;
                }
                byListing = false;
            }
        }
        /* A name MDTM cannot take is decided by its listed time, and the
         * local file keeps its own. */
        decision = MirrorDecide(options, byListing ? &listed : &source, &target);
    }
    DecidedGet(session, list, remote, local, &source, size, decision, what);
}

/* The replies of a batch, each final reply in turn: its code and where its
 * last line starts. A multi-line reply runs from "ddd-" to the line that
 * starts with three digits and a blank; a 1xx reply is preliminary and
 * answers nothing. NULL after the last one. */
static const char *NextFinalReply(const char *text, int *code, const char **last) {
    while (*text) {
        const char *line = text;
        int value = atoi(line);
        bool multi = line[0] && line[1] && line[2] && line[3] == '-';
        for (;;) {
            const char *end = strchr(text, '\n');
            text = end ? end + 1 : text + strlen(text);
            if (!multi || !*text) break;
            line = text;
            if (isdigit((unsigned char)line[0]) && isdigit((unsigned char)line[1]) && isdigit((unsigned char)line[2]) &&
                line[3] == ' ')
                multi = false;
        }
        if (value >= 200) {
            *code = value;
            *last = line;
            return text;
        }
    }
    return NULL;
}

/* The most questions of one batch: each line is at most MDTM and a name of
 * ZF_NAME_MAX, so the text stays within the library's 65536 characters,
 * and their replies (an error reply names the file) within what it keeps. */
#define ZF_BATCH_QUESTIONS 200

/* The questions a channel has out, by their indexes, in the order sent. */
typedef struct {
    int Questions[ZF_BATCH_QUESTIONS];
    int Count;
} Asking;

/* Sends up to most questions from the queue, pipelined on channel, which
 * the caller then steps. A name that no command line can carry gets no
 * answer at once (the sizes decide it), as a single MDTM would have been
 * refused; those are counted in *settled. False when nothing went out. */
static bool StartBatch(int32_t channel, const JobList *list, const int *queue, int *head, int tail, int most,
                       int64_t *answers, int *settled, Asking *asking) {
    static char text[ZF_BATCH_QUESTIONS * (ZF_NAME_MAX + 8) + 1];
    size_t used = 0;
    asking->Count = 0;
    while (*head < tail && asking->Count < most) {
        int q = queue[(*head)++];
        const char *name = list->Questions[q].Remote;
        if (strpbrk(name, "\r\n") || strlen(name) + 5 > 253) {
            answers[q] = -1;
            ++*settled;
            continue;
        }
        used += (size_t)snprintf(text + used, sizeof text - used, "MDTM %s\n", name);
        asking->Questions[asking->Count++] = q;
    }
    if (asking->Count == 0) return false;
    zebSetInteger(channel, ZEB_SET_COMMAND_BATCH, 1);
    zebSetInteger(channel, ZEB_SET_AUTO_CALL, 0);
    zebCommand(channel, text);
    return true;
}

/* A batch has ended: the answers of the questions answered; how many
 * were (those after them got none: their connection broke). */
static int FinishBatch(int32_t channel, const Asking *asking, int64_t *answers) {
    static char replies[ZF_BATCH_QUESTIONS * 1024 + 1];
    zebSetInteger(channel, ZEB_SET_AUTO_CALL, 1);
    int answered = zebGetInteger(channel, ZEB_GET_BATCH_ANSWERED);
    zebGetString(channel, ZEB_STR_BATCH_REPLIES, replies, (int32_t)sizeof replies - 1);
    /* Off again: the channel's memory for it goes back, and every later
     * command is the designed one. */
    zebSetInteger(channel, ZEB_SET_COMMAND_BATCH, 0);
    const char *at = replies;
    for (int i = 0; i < answered && i < asking->Count; ++i) {
        int code = 0;
        const char *last = NULL;
        at = at ? NextFinalReply(at, &code, &last) : NULL;
        answers[asking->Questions[i]] = at && code == 213 && strlen(last) > 4 ? ParseFactTime(last + 4) : -1;
    }
    return answered < asking->Count ? answered : asking->Count;
}

/* Whether a channel but except can still take questions: one that is in,
 * or whose login is under way, and has not broken under a batch. */
static bool OtherChannelLeft(const Session *session, int channels, const bool *broken, int32_t except) {
    for (int32_t k = 0; k < channels; ++k) {
        if (k == except || broken[k]) continue;
        if (k < session->ChannelsReady || session->Logins[k] > 0) return true;
    }
    return false;
}

/* The questions of a mirror: MDTM of each file, pipelined in batches (the
 * library sends a batch's lines without waiting for their replies), then
 * each file's decision in the order the walk found them. With -P the
 * questions are cut into one batch per connection, each taken by the first
 * connection free (the first one at once, the others as their logins end):
 * the server answers each connection's batch beside the others', which
 * against vsftpd saves more than the extra logins cost the first one. A
 * question whose connection broke under it (an answered count short of its
 * batch) goes again on another one: an answer lost that way must not leave
 * the sizes alone to decide, also when it was the first connection. Only
 * where no other connection is left does the batch go again on its own,
 * and one that gets no answer at all there gives its first question none,
 * so that the run always ends. */
static void AskRemoteTimes(Session *session, JobList *list) {
    int count = list->QuestionCount;
    if (count == 0) return;
    int64_t *answers = malloc((size_t)count * sizeof *answers);
    int *queue = malloc((size_t)count * sizeof *queue);
    if (!answers || !queue) {
        free(answers);
        free(queue);
        Message("mirror: out of memory");
        NoteFailure(list, ZF_EXIT_FAILED);
        free(list->Questions);
        list->Questions = NULL;
        list->QuestionCount = 0;
        return;
    }
    int head = 0, tail = 0, settled = 0;
    for (int q = 0; q < count; ++q) queue[tail++] = q;
    int channels = 1, logins = 0;
    char directory[ZF_NAME_MAX + 1] = "";
    int want = session->Opts->Parallel < session->ChannelCount ? session->Opts->Parallel : session->ChannelCount;
    if (want > count) want = count;
    if (want > 1) {
        channels = StartExtraChannels(session, want, directory, sizeof directory);
        logins = directory[0] ? StepChannels(session, directory) : 0;
    }
    int most = channels > 1 ? (count + channels - 1) / channels : ZF_BATCH_QUESTIONS;
    if (most > ZF_BATCH_QUESTIONS) most = ZF_BATCH_QUESTIONS;
    Asking asking[ZF_MAX_CHANNELS];
    bool busy[ZF_MAX_CHANNELS] = {false}, broken[ZF_MAX_CHANNELS] = {false};
    int32_t first = session->Channel;
    while (settled < count) {
        if (logins > 0) logins = StepChannels(session, directory);
        int ready = session->ChannelsReady < channels ? session->ChannelsReady : channels;
        /* With every other channel broken or out, the first one asks again. */
        if (broken[first] && !OtherChannelLeft(session, channels, broken, first)) broken[first] = false;
        for (int32_t i = 0; i < ready && head < tail; ++i)
            if (!busy[i] && !broken[i]) busy[i] = StartBatch(i, list, queue, &head, tail, most, answers, &settled, &asking[i]);
        int32_t waiting[ZF_MAX_CHANNELS];
        int32_t steps = 0;
        bool freed = false;
        for (int32_t i = 0; i < channels; ++i) {
            if (!busy[i]) continue;
            int32_t r = zebDriver(i);
            if (i == first) DialoguePump();
            if (r > 0) {
                waiting[steps++] = i;
                continue;
            }
            busy[i] = false;
            freed = true;
            int answered = FinishBatch(i, &asking[i], answers);
            settled += answered;
            if (answered == asking[i].Count) continue;
            if (OtherChannelLeft(session, channels, broken, i)) {
                broken[i] = true;
            } else if (answered == 0) {
                answers[asking[i].Questions[0]] = -1;
                ++settled;
                answered = 1;
            }
            /* Back to the front of the queue, in their order: each of them
             * was taken from it, so there is room. */
            for (int k = asking[i].Count - 1; k >= answered; --k) queue[--head] = asking[i].Questions[k];
        }
        if (settled == count) break;
        /* A channel just freed takes the next questions before any sleep. */
        if (freed && head < tail) continue;
        if (logins > 0) steps += LoggingIn(session, waiting + steps);
        if (steps > 0) zebWait(waiting, steps, ZF_WAIT_MS);
    }
    free(queue);
    /* Logins still going on are left to the transfers that follow (or to
     * the end of the run). */
    const Options *options = session->Opts;
    for (int q = 0; q < count; ++q) {
        Question *question = &list->Questions[q];
        if (question->Upload) {
            question->Target.Modified = answers[q];
            if (MirrorDecide(options, &question->Source, &question->Target) == MIRROR_UP_TO_DATE) ++list->UpToDate;
            else AddJob(list, question->Remote, question->Local, question->What);
        } else {
            question->Source.Modified = answers[q];
            DecidedGet(session, list, question->Remote, question->Local, &question->Source, question->Target.Size,
                       MirrorDecide(options, &question->Source, &question->Target), question->What);
        }
    }
    free(answers);
    free(list->Questions);
    list->Questions = NULL;
    list->QuestionCount = 0;
}

static bool HasEntry(const EntryList *entries, const char *name) {
    for (int i = 0; i < entries->Count; ++i)
        if (strcmp(entries->Entries[i].Name, name) == 0) return true;
    return false;
}

/* --delete for get -r: the local entries of a directory that the remote one
 * lacks. Only names read from the local directory itself are taken, so a
 * removal never reaches outside it; a link is removed as a link. */
static void FindLocalExtras(const Session *session, JobList *list, const char *local, const char *relative,
                            const EntryList *remote) {
    LocalNames names;
    if (!ReadLocal(local, false, &names)) return;
    for (int i = 0; i < names.Count; ++i) {
        char rel[2 * ZF_NAME_MAX + 2], path[ZF_LOCAL_PATH_MAX * 2 + 2];
        JoinRemote(rel, sizeof rel, relative, names.Names[i]);
        if (HasEntry(remote, names.Names[i]) || MirrorExcluded(session->Opts, rel)) continue;
        JoinLocal(path, sizeof path, local, names.Names[i]);
        AddRemoval(list, path, names.IsDirectory[i]);
    }
    FreeLocal(&names);
}

/* Some servers answer a listing of a directory they do not have with an
 * empty one; for --delete that would mean removing the whole local tree.
 * So the top of the tree must be a directory the server lets us enter
 * (CWD there and back again) before anything is compared. */
static int CheckRemoteDirectory(Session *session, const char *remote) {
    char here[ZF_NAME_MAX + 1], what[ZF_NAME_MAX + 32];
    snprintf(what, sizeof what, "get -r %s --delete", remote);
    int32_t r = zebGetServerDir(session->Channel, here, ZF_NAME_MAX);
    DialoguePump();
    if (r < 0) return ReportFailure(session->Channel, r, what);
    r = zebSetServerDir(session->Channel, remote);
    DialoguePump();
    if (r < 0) return ReportFailure(session->Channel, r, what);
    r = zebSetServerDir(session->Channel, here);
    DialoguePump();
    return r < 0 ? ReportFailure(session->Channel, r, what) : ZF_EXIT_OK;
}

/* A walk of a remote tree: get -r, or ls -R (Print). */
typedef struct {
    Session *Session;
    JobList List;
    SeenDirectories Seen;
    char Home[ZF_NAME_MAX + 1]; /* the server directory the walk starts from and comes back to */
    bool HomeKnown;
    bool Print; /* ls -R: print each directory, move nothing */
    bool Long;  /* ls -R -l: each directory's LIST as it is */
    bool First;
} RemoteWalk;

/* Enters the directory (its path from Home), names it by what PWD says
 * there, lists it and goes back to Home, so that the paths of the jobs and
 * of MDTM stay relative to Home. *fresh is false for a directory walked
 * already (by another path: a link the server lists as a directory) or one
 * beyond the walk's bound. Without a usable PWD at Home the directory is
 * listed by its path and named by it. */
static int ReadWalkedDirectory(RemoteWalk *walk, const char *remote, EntryList *entries, char **raw, bool *fresh,
                               const char *what) {
    int32_t channel = walk->Session->Channel;
    entries->Entries = NULL;
    entries->Count = 0;
    char canonical[ZF_NAME_MAX + 2];
    snprintf(canonical, sizeof canonical, "\x01%s", remote); /* cannot clash with a PWD answer */
    if (walk->HomeKnown) {
        int32_t r = zebSetServerDir(channel, remote);
        DialoguePump();
        if (r < 0) return ReportFailure(channel, r, what);
        char directory[ZF_NAME_MAX + 1];
        int32_t n = zebGetServerDir(channel, directory, ZF_NAME_MAX);
        DialoguePump();
        if (n > 0 && n <= ZF_NAME_MAX) snprintf(canonical, sizeof canonical, "%s", directory);
    }
    *fresh = FirstVisit(&walk->Seen, canonical, &walk->List, what);
    int rc = ZF_EXIT_OK;
    if (*fresh)
        rc = ReadRemoteDirectory(walk->Session, walk->HomeKnown ? "" : remote, entries, what, true,
                                 walk->Long ? raw : NULL);
    if (walk->HomeKnown) {
        int32_t r = zebSetServerDir(channel, walk->Home);
        DialoguePump();
        if (r < 0 && rc == ZF_EXIT_OK) {
            free(entries->Entries);
            entries->Entries = NULL;
            entries->Count = 0;
            return ReportFailure(channel, r, what);
        }
    }
    return rc;
}

/* As ls -R prints: each directory's path and a colon, its names (or its
 * listing with -l), a blank line between two directories. */
static void PrintDirectory(RemoteWalk *walk, const char *remote, const EntryList *entries, const char *raw) {
    if (!walk->First) fputc('\n', stdout);
    walk->First = false;
    WriteVisible(stdout, remote, strlen(remote));
    fputs(":\n", stdout);
    if (walk->Long && raw) {
        for (const char *line = raw; *line;) {
            size_t length = strcspn(line, "\n");
            size_t shown = length > 0 && line[length - 1] == '\r' ? length - 1 : length;
            WriteVisible(stdout, line, shown);
            fputc('\n', stdout);
            line += length + (line[length] ? 1 : 0);
        }
    } else {
        for (int i = 0; i < entries->Count; ++i) {
            WriteVisible(stdout, entries->Entries[i].Name, strlen(entries->Entries[i].Name));
            fputc('\n', stdout);
        }
    }
    fflush(stdout);
}

/* A subdirectory's paths, or false (reported) when they would be too long
 * to be used. */
static bool SubdirectoryPaths(RemoteWalk *walk, const char *remote, const char *local, const char *name,
                              char *remotePath, size_t remoteSize, char *localPath, size_t localSize) {
    JoinRemote(remotePath, remoteSize, remote, name);
    JoinLocal(localPath, localSize, local, name);
    if (strlen(remotePath) <= ZF_NAME_MAX && strlen(localPath) <= ZF_LOCAL_PATH_MAX - 24) return true;
    char shown[ZF_NAME_MAX * 8 + 1];
    MakeVisible(remotePath, shown, sizeof shown);
    Message("%s: the name '%s' is too long; not walked", walk->Print ? "ls -R" : "get -r", shown);
    NoteFailure(&walk->List, ZF_EXIT_LOCAL);
    return false;
}

static void WalkRemote(RemoteWalk *walk, const char *remote, const char *local, const char *relative, int depth) {
    Session *session = walk->Session;
    JobList *list = &walk->List;
    const Options *options = session->Opts;
    char what[ZF_NAME_MAX + 16];
    snprintf(what, sizeof what, "%s %s", walk->Print ? "ls -R" : "get -r", remote);
    if (depth > MAX_DEPTH) {
        Message("%s: deeper than %d directories; not followed", what, MAX_DEPTH);
        NoteFailure(list, ZF_EXIT_FAILED);
        return;
    }
    EntryList entries;
    char *raw = NULL;
    bool fresh = false;
    int rc = ReadWalkedDirectory(walk, remote, &entries, &raw, &fresh, what);
    if (rc != ZF_EXIT_OK) {
        NoteFailure(list, rc);
        return;
    }
    if (!fresh) return;
    if (walk->Print) {
        PrintDirectory(walk, remote, &entries, raw);
        free(raw);
        for (int i = 0; i < entries.Count && !walk->Seen.Bounded; ++i) {
            const Entry *entry = &entries.Entries[i];
            char remotePath[8 * ZF_NAME_MAX + 2], localPath[ZF_LOCAL_PATH_MAX * 8 + 2];
            if (!entry->Directory || UnsafeLocalName(entry->Name) ||
                !SubdirectoryPaths(walk, remote, local, entry->Name, remotePath, sizeof remotePath, localPath,
                                   sizeof localPath))
                continue;
            WalkRemote(walk, remotePath, localPath, "", depth + 1);
        }
        free(entries.Entries);
        return;
    }
    free(raw);
    bool localThere = LocalIsDirectory(local);
    if (!options->DryRun && !MakeLocalDirectory(local)) {
        Message("%s: cannot make the local directory '%s'", what, local);
        NoteFailure(list, ZF_EXIT_LOCAL);
        free(entries.Entries);
        return;
    }
    for (int i = 0; i < entries.Count && !walk->Seen.Bounded; ++i) {
        const Entry *entry = &entries.Entries[i];
        if (entry->Other) continue; /* links and devices are not transferred */
        const char *unsafe = strlen(entry->Name) > ZF_NAME_MAX ? "it is longer than 255 characters"
                                                               : UnsafeLocalName(entry->Name);
        char remotePath[8 * ZF_NAME_MAX + 2], localPath[ZF_LOCAL_PATH_MAX * 8 + 2], rel[8 * ZF_NAME_MAX + 2];
        JoinRemote(remotePath, sizeof remotePath, remote, entry->Name);
        if (unsafe) {
            char shown[ZF_NAME_MAX * 16 + 1];
            MakeVisible(remotePath, shown, sizeof shown);
            Message("get -r: the remote name '%s' is not a safe local file name (%s); left out", shown, unsafe);
            NoteFailure(list, ZF_EXIT_LOCAL);
            continue;
        }
        JoinRemote(rel, sizeof rel, relative, entry->Name);
        if (MirrorExcluded(options, rel)) continue;
        JoinLocal(localPath, sizeof localPath, local, entry->Name);
        if (!entry->Directory) {
            AddMirrorGet(session, list, remotePath, localPath, entry, what);
        } else if (SubdirectoryPaths(walk, remote, local, entry->Name, remotePath, sizeof remotePath, localPath,
                                     sizeof localPath)) {
            WalkRemote(walk, remotePath, localPath, rel, depth + 1);
        }
    }
    if (options->Delete && localThere) FindLocalExtras(session, list, local, relative, &entries);
    free(entries.Entries);
}

/* Walks from the argument and comes back to where it started. */
static void RunRemoteWalk(RemoteWalk *walk, const char *remote, const char *local) {
    walk->Seen.Limit = walk->Session->Opts->MaxDirectories;
    walk->First = true;
    int32_t n = zebGetServerDir(walk->Session->Channel, walk->Home, ZF_NAME_MAX);
    walk->HomeKnown = n > 0 && n <= ZF_NAME_MAX;
    DialoguePump();
    WalkRemote(walk, remote, local, "", 0);
    FreeSeen(&walk->Seen);
}

int GetTree(Session *session, const char *remoteArgument, const char *local) {
    char remote[ZF_NAME_MAX + 1];
    snprintf(remote, sizeof remote, "%s", remoteArgument);
    StripTrailingSlashes(remote);
    const char *base = strrchr(remote, '/');
    base = base && base[1] ? base + 1 : remote;
    if (!local) {
        if (strcmp(base, ".") == 0 || strcmp(base, "/") == 0) {
            local = ".";
        } else {
            const char *unsafe = UnsafeLocalName(base);
            if (unsafe) {
                Message("get -r %s: not a safe local directory name (%s); give a local name", remote, unsafe);
                return ZF_EXIT_LOCAL;
            }
            local = base;
        }
    }
    if (session->Opts->Delete) {
        int rc = CheckRemoteDirectory(session, remote);
        if (rc != ZF_EXIT_OK) return rc;
    }
    RemoteWalk walk;
    memset(&walk, 0, sizeof walk);
    walk.Session = session;
    ListingClock.State = 0;
    RunRemoteWalk(&walk, remote, local);
    AskRemoteTimes(session, &walk.List);
    return RunJobs(session, &walk.List, false, "get -r");
}

/* ---- ls -R ------------------------------------------------------------------ */

int ListTree(Session *session, const char *remoteArgument, bool longForm) {
    char remote[ZF_NAME_MAX + 1];
    snprintf(remote, sizeof remote, "%s", remoteArgument && *remoteArgument ? remoteArgument : ".");
    StripTrailingSlashes(remote);
    RemoteWalk walk;
    memset(&walk, 0, sizeof walk);
    walk.Session = session;
    walk.Print = true;
    walk.Long = longForm;
    RunRemoteWalk(&walk, remote, ".");
    free(walk.List.Jobs);
    return walk.List.FirstRc;
}

/* ---- put -r ---------------------------------------------------------------- */

static const Entry *FindEntry(const EntryList *entries, const char *name) {
    for (int i = 0; i < entries->Count; ++i)
        if (strcmp(entries->Entries[i].Name, name) == 0) return &entries->Entries[i];
    return NULL;
}

/* A local file of put -r: a job unless the server's copy is up to date.
 * there: the listing of the remote directory, NULL when none was had. A
 * file that the listing's time cannot decide waits for its MDTM. */
static void AddMirrorPut(Session *session, JobList *list, const char *local, const char *remote, const char *name,
                         const EntryList *there, const char *what) {
    const Options *options = session->Opts;
    const Entry *entry = there ? FindEntry(there, name) : NULL;
    int decision = MIRROR_NEW;
    if (entry && !entry->Directory) {
        FileFacts source = {LocalFileSize(local), LocalModifiedTime(local)};
        FileFacts target = {entry->Size, entry->Modified};
        if (target.Modified < 0 && MirrorNeedsTimes(options, &source, &target) &&
            !ListingDecides(entry, source.Modified, false, &target.Modified) && Askable(remote, local) &&
            !LearnClock(session, remote, entry, &target.Modified)) {
            AddQuestion(list, remote, local, what, &source, &target, true);
            return;
        }
        decision = MirrorDecide(options, &source, &target);
    }
    if (decision == MIRROR_UP_TO_DATE) {
        ++list->UpToDate;
        return;
    }
    AddJob(list, remote, local, what);
}

static void WalkLocal(Session *session, JobList *list, SeenDirectories *seen, const char *local, const char *remote,
                      const char *relative, int depth) {
    const Options *options = session->Opts;
    char what[ZF_LOCAL_PATH_MAX + 16];
    snprintf(what, sizeof what, "put -r %s", local);
    if (depth > MAX_DEPTH) {
        Message("%s: deeper than %d directories; not followed", what, MAX_DEPTH);
        NoteFailure(list, ZF_EXIT_FAILED);
        return;
    }
    char identity[128];
    if (!LocalDirectoryId(local, identity, sizeof identity)) {
        Message("%s: cannot read the local directory", what);
        NoteFailure(list, ZF_EXIT_LOCAL);
        return;
    }
    if (!FirstVisit(seen, identity, list, what)) return;
    /* The directory may be there already; if it cannot be made, the
     * uploads into it fail and say so. A directory that MKD made is empty;
     * one that was there is listed, for the files it has already. */
    bool made = false;
    if (!options->DryRun) {
        made = zebMakeServerDir(session->Channel, remote) == 0;
        DialoguePump();
    }
    EntryList there = {NULL, 0};
    bool listed = made || ReadRemoteDirectory(session, remote, &there, what, false, NULL) == ZF_EXIT_OK;
    LocalNames names;
    if (!ReadLocal(local, false, &names)) {
        Message("%s: cannot read the local directory", what);
        NoteFailure(list, ZF_EXIT_LOCAL);
        free(there.Entries);
        return;
    }
    for (int i = 0; i < names.Count && !seen->Bounded; ++i) {
        char localPath[ZF_LOCAL_PATH_MAX * 8 + 2], remotePath[8 * ZF_NAME_MAX + 2], rel[8 * ZF_NAME_MAX + 2];
        JoinLocal(localPath, sizeof localPath, local, names.Names[i]);
        JoinRemote(remotePath, sizeof remotePath, remote, names.Names[i]);
        JoinRemote(rel, sizeof rel, relative, names.Names[i]);
        if (MirrorExcluded(options, rel)) continue;
        if (!names.IsDirectory[i]) {
            AddMirrorPut(session, list, localPath, remotePath, names.Names[i], listed ? &there : NULL, what);
            continue;
        }
        /* A link to a directory may lead back up the tree, or anywhere:
         * it is followed only when asked. */
        if (names.IsLink[i] && !options->Dereference) {
            if (!options->Quiet)
                Message("put -r %s: a link to a directory; not followed (--dereference follows it)", localPath);
            continue;
        }
        if (strlen(remotePath) > ZF_NAME_MAX || strlen(localPath) > ZF_LOCAL_PATH_MAX) {
            Message("put -r %s: the name is too long; not walked", localPath);
            NoteFailure(list, ZF_EXIT_LOCAL);
            continue;
        }
        WalkLocal(session, list, seen, localPath, remotePath, rel, depth + 1);
    }
    /* --delete: what the server's directory has and the local one lacks;
     * only names of the listing that stay in that directory. */
    for (int i = 0; options->Delete && listed && i < there.Count; ++i) {
        const Entry *entry = &there.Entries[i];
        char rel[2 * ZF_NAME_MAX + 2], remotePath[2 * ZF_NAME_MAX + 2];
        JoinRemote(rel, sizeof rel, relative, entry->Name);
        if (entry->Other || strlen(entry->Name) > ZF_NAME_MAX || UnsafeLocalName(entry->Name) ||
            strchr(entry->Name, '/') || MirrorExcluded(options, rel))
            continue;
        bool localHas = false;
        for (int j = 0; j < names.Count && !localHas; ++j) localHas = strcmp(names.Names[j], entry->Name) == 0;
        if (localHas) continue;
        JoinRemote(remotePath, sizeof remotePath, remote, entry->Name);
        AddRemoval(list, remotePath, entry->Directory);
    }
    FreeLocal(&names);
    free(there.Entries);
}

int PutTree(Session *session, const char *local, const char *remoteArgument) {
    if (!LocalIsDirectory(local)) {
        Message("put -r %s: not a local directory", local);
        return ZF_EXIT_LOCAL;
    }
    char trimmed[ZF_LOCAL_PATH_MAX + 1];
    snprintf(trimmed, sizeof trimmed, "%s", local);
    size_t length = strlen(trimmed);
    while (length > 1 && IsPathSeparator(trimmed[length - 1])) trimmed[--length] = 0;
    const char *base = trimmed;
    for (const char *p = trimmed; *p; ++p)
        if (IsPathSeparator(*p)) base = p + 1;
    char remote[2 * ZF_NAME_MAX + 2];
    if (!remoteArgument) snprintf(remote, sizeof remote, "%s", strcmp(base, ".") == 0 ? "." : base);
    else if (remoteArgument[strlen(remoteArgument) - 1] == '/') snprintf(remote, sizeof remote, "%s%s", remoteArgument, base);
    else snprintf(remote, sizeof remote, "%s", remoteArgument);
    JobList list = {0};
    SeenDirectories seen = {0};
    seen.Limit = session->Opts->MaxDirectories;
    ListingClock.State = 0;
    WalkLocal(session, &list, &seen, trimmed, remote, "", 0);
    FreeSeen(&seen);
    AskRemoteTimes(session, &list);
    return RunJobs(session, &list, true, "put -r");
}
