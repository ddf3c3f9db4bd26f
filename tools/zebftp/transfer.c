/* get and put, in the library's non-blocking style: the export only arms
 * the transfer (AutoCall off), and the caller calls zebDriver until it
 * returns 0 or an error, reading the byte counters between the steps to draw
 * the progress bar. The blocking style would run the very same steps, but
 * give no chance to look at the counters until the file is done; and the
 * commands on many files drive several channels from one loop this way.
 *
 * The user's files are never put at risk: a download goes to a new file
 * beside its target and takes the target's name only when it is complete;
 * an existing file is replaced only with -f, extended only with -c. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeb32.h"
#include "zebftp.h"

/* The character that splits "first:second" transfer arguments. The default
 * ':' would split a Windows path such as C:\x, so zebftp uses a control
 * character that no file name it accepts contains. */
#define NAME_SEPARATOR '\x01'

/* The new files of the downloads under way, one per channel, for an
 * interrupt to remove. A slot's path is written before it is armed and
 * disarmed before it changes, so the handler never reads half a path. */
static char PendingPaths[ZF_MAX_CHANNELS][ZF_LOCAL_PATH_MAX + 1];
static volatile sig_atomic_t PendingArmed[ZF_MAX_CHANNELS];

static void ArmPending(int32_t channel, const char *path) {
    if (channel < 0 || channel >= ZF_MAX_CHANNELS) return;
    PendingArmed[channel] = 0;
    snprintf(PendingPaths[channel], sizeof PendingPaths[channel], "%s", path);
    PendingArmed[channel] = 1;
}

static void DisarmPending(int32_t channel) {
    if (channel >= 0 && channel < ZF_MAX_CHANNELS) PendingArmed[channel] = 0;
}

void RemovePendingFiles(void) {
    for (int i = 0; i < ZF_MAX_CHANNELS; ++i)
        if (PendingArmed[i]) RemoveFile(PendingPaths[i]);
}

const char *UnsafeLocalName(const char *name) {
    if (!*name) return "it is empty";
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return "it names a directory";
    for (const char *p = name; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c < 32 || c == 127) return "it holds a control character";
        if (IsPathSeparator(*p)) return "it holds a directory separator";
#if defined(_WIN32)
        if (c == ':') return "it holds a drive or stream separator";
#endif
    }
    return NULL;
}

static const char *RemoteBaseName(const char *remote) {
    const char *slash = strrchr(remote, '/');
    return slash && slash[1] ? slash + 1 : remote;
}

/* The size of a remote file from a LIST of it: the fifth field of a Unix
 * listing line, the third of a DOS one. -1 when unknown (no such file, a
 * directory, a listing of another form). */
static int64_t RemoteFileSize(int32_t channel, const char *remote) {
    char listing[4096];
    snprintf(listing, sizeof listing, "%s", remote);
    int32_t n = zebGetList(channel, 2, listing, (int32_t)sizeof listing);
    DialoguePump();
    if (n <= 0) return -1;
    if (zebGetString(channel, ZEB_STR_COUNT_LINES, listing, 0) != 1) return -1;
    if (listing[0] == 'd' || listing[0] == 'l') return -1;
    /* The field is read here rather than with zebFileLength, whose 32-bit
     * result cannot hold the size of a file beyond 2 GiB. */
    int field = listing[0] >= '0' && listing[0] <= '9' ? 3 : 5;
    char digits[32];
    if (zebExtract(listing, 1, field, digits, (int32_t)sizeof digits - 1) <= 0) return -1;
    char *end;
    long long size = strtoll(digits, &end, 10);
    if (*end || end == digits || size < 0) return -1;
    return (int64_t)size;
}

/* vsftpd and others announce the size in the reply that opens the data
 * connection: "150 Opening BINARY mode data connection for x (1234 bytes)." */
static int64_t SizeFromOpeningReply(const char *reply) {
    const char *open = strrchr(reply, '(');
    if (!open) return -1;
    char *end;
    long long size = strtoll(open + 1, &end, 10);
    if (end == open + 1 || strncmp(end, " bytes", 6) != 0 || size < 0) return -1;
    return (int64_t)size;
}

/* A 64-bit offset for the library: the 32-bit code sets the whole value to
 * its signed argument, the high code then replaces bits 32..63. */
static void SetOffset(int32_t channel, int32_t code, int32_t highCode, int64_t offset) {
    zebSetInteger(channel, code, (int32_t)(uint32_t)((uint64_t)offset & 0xFFFFFFFFu));
    zebSetInteger(channel, highCode, (int32_t)(offset >> 32));
}

static void ClearResume(int32_t channel) {
    /* A resume request that a failure left unused must not reach the next
     * transfer of the run. */
    zebSetInteger(channel, ZEB_SET_APPEND_FLAG, 0);
    zebSetInteger(channel, ZEB_SET_RESTART_OFFSET, 0);
    zebSetInteger(channel, ZEB_SET_SEEK_OFFSET, 0);
}

static void Visible(const char *text, char *buffer, size_t size) { MakeVisible(text, buffer, size); }

/* A new file beside path that no one else uses: "path.zebftp-PID-N" or,
 * when that is too long, a shorter name in the same directory. */
static bool MakeTemporaryBeside(const char *path, char *temp, size_t size) {
    static int counter;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".zebftp-%d-%d", ProcessId(), ++counter);
        size_t length = strlen(path);
        size_t room = ZF_LOCAL_PATH_MAX - strlen(suffix);
        if (length > room) length = room; /* cut the name part; the directory stays the same */
        const char *base = path;
        for (const char *p = path; *p; ++p)
            if (IsPathSeparator(*p)) base = p + 1;
        if ((size_t)(base - path) >= length) return false;
        if (snprintf(temp, size, "%.*s%s", (int)length, path, suffix) >= (int)size) return false;
        if (CreateNewFile(temp)) return true;
        if (!LocalExists(temp)) return false; /* the directory refuses new files */
    }
    return false;
}

int PlanGet(Session *session, int32_t channel, const char *remote, const char *local, bool derivedLocal,
            Transfer *transfer, bool *skip) {
    memset(transfer, 0, sizeof *transfer);
    *skip = false;
    transfer->Channel = channel;
    transfer->Announced = -1;
    transfer->Total = -1;
    char shown[ZF_NAME_MAX * 4 + 1];
    Visible(remote, shown, sizeof shown);
    snprintf(transfer->What, sizeof transfer->What, "get %.255s", shown);
    const char *what = transfer->What;

    /* The local name: the one given, or the remote name's last part, which
     * must stay inside the current (or the given) directory. */
    char path[2048];
    const char *base = RemoteBaseName(remote);
    const char *checked = NULL; /* the part of a name that came from the server */
    if (derivedLocal) {
        checked = local;
        for (const char *p = local; *p; ++p)
            if (IsPathSeparator(*p)) checked = p + 1;
    } else if (!local || LocalIsDirectory(local)) {
        checked = base;
    }
    const char *unsafe = checked ? UnsafeLocalName(checked) : NULL;
    if (unsafe) {
        char name[ZF_NAME_MAX * 4 + 1];
        Visible(checked, name, sizeof name);
        Message("%s: the remote name '%s' is not a safe local file name (%s); give a local name", what, name, unsafe);
        return ZF_EXIT_LOCAL;
    }
    if (!local) {
        snprintf(path, sizeof path, "%s", base);
    } else if (!derivedLocal && LocalIsDirectory(local)) {
        /* A local directory receives the file under its remote name, as cp does. */
        size_t length = strlen(local);
        bool separator = length > 0 && IsPathSeparator(local[length - 1]);
        snprintf(path, sizeof path, "%s%s%s", local, separator ? "" : (char[]){PathSeparator(), 0}, base);
    } else {
        snprintf(path, sizeof path, "%s", local);
    }
    if (strlen(path) > ZF_LOCAL_PATH_MAX - 24 || (path[0] && IsPathSeparator(path[strlen(path) - 1]))) {
        Message("%s: the local name '%s' is not a usable file name (%d characters at most)", what, path,
                ZF_LOCAL_PATH_MAX - 24);
        return ZF_EXIT_LOCAL;
    }
    snprintf(transfer->FinalPath, sizeof transfer->FinalPath, "%.*s", ZF_LOCAL_PATH_MAX, path);
    const char *finalName = path;
    for (const char *p = path; *p; ++p)
        if (IsPathSeparator(*p)) finalName = p + 1;
    Visible(finalName, transfer->Label, sizeof transfer->Label);

    bool exists = LocalExists(path);
    if (exists && LocalIsDirectory(path)) {
        Message("%s: '%s' is a directory", what, path);
        return ZF_EXIT_LOCAL;
    }
    int64_t offset = 0;
    if (session->Opts->Resume) {
        int64_t have = exists ? LocalFileSize(path) : 0;
        if (have < 0) {
            Message("%s: '%s' is not a regular file", what, path);
            return ZF_EXIT_LOCAL;
        }
        offset = have;
        if (offset > 0) {
            transfer->Total = RemoteFileSize(channel, remote);
            if (transfer->Total >= 0 && offset > transfer->Total) {
                Message("%s: cannot resume: the local file has %lld bytes, the remote one %lld", what,
                        (long long)offset, (long long)transfer->Total);
                return ZF_EXIT_RESUME;
            }
            if (transfer->Total >= 0 && offset == transfer->Total) {
                if (!session->Opts->Quiet)
                    Message("%s: the local file is complete already (%lld bytes)", what, (long long)offset);
                *skip = true;
                return ZF_EXIT_OK;
            }
        }
        /* -c writes in place: what arrives stays for the next -c. */
        if (!exists && !CreateNewFile(path)) {
            Message("%s: cannot create the local file '%s'", what, path);
            return ZF_EXIT_LOCAL;
        }
    } else {
        if (exists && !session->Opts->Force) {
            Message("%s: the local file '%s' exists; -c resumes it, -f replaces it", what, path);
            return ZF_EXIT_LOCAL;
        }
        if (!MakeTemporaryBeside(path, transfer->TempPath, sizeof transfer->TempPath)) {
            Message("%s: cannot write into the local directory for '%s'", what, path);
            return ZF_EXIT_LOCAL;
        }
        ArmPending(channel, transfer->TempPath);
    }
    /* The bar's total; -c from nothing has not asked for it above. */
    if (transfer->Total < 0 && offset == 0 && session->ShowProgress && !session->InBatch)
        transfer->Total = RemoteFileSize(channel, remote);
    transfer->Offset = offset;
    if (offset > 0) {
        /* REST tells the server where to start, the seek where to write. */
        zebSetInteger(channel, ZEB_SET_APPEND_FLAG, 1);
        SetOffset(channel, ZEB_SET_RESTART_OFFSET, ZEB_SET_RESTART_OFFSET_HIGH, offset);
        SetOffset(channel, ZEB_SET_SEEK_OFFSET, ZEB_SET_SEEK_OFFSET_HIGH, offset);
    }
    /* The local name goes to the library as a whole path, with an empty local
     * directory: setting a directory would make the library probe it by
     * creating and deleting a file of a fixed name in it. */
    zebSetLocalDir(channel, "");
    snprintf(transfer->Argument, sizeof transfer->Argument, "%s%c%s", remote, NAME_SEPARATOR,
             transfer->TempPath[0] ? transfer->TempPath : transfer->FinalPath);
    return ZF_EXIT_OK;
}

int PlanPut(Session *session, int32_t channel, const char *local, const char *remote, Transfer *transfer, bool *skip) {
    memset(transfer, 0, sizeof *transfer);
    *skip = false;
    transfer->Channel = channel;
    transfer->Upload = true;
    transfer->Announced = -1;
    snprintf(transfer->What, sizeof transfer->What, "put %.255s", local);
    const char *what = transfer->What;
    const char *name = local;
    for (const char *p = local; *p; ++p)
        if (IsPathSeparator(*p)) name = p + 1;
    if (!*name || strlen(local) > ZF_LOCAL_PATH_MAX) {
        Message("%s: the local name is not a usable file name (%d characters at most)", what, ZF_LOCAL_PATH_MAX);
        return ZF_EXIT_LOCAL;
    }
    int64_t size = LocalFileSize(local);
    if (size < 0) {
        Message("%s: %s", what, LocalIsDirectory(local) ? "a directory (put -r sends a tree)" : "no such local file");
        return ZF_EXIT_LOCAL;
    }
    /* put FILE dir/ keeps the name in that directory, as cp does. */
    char target[2 * ZF_NAME_MAX + 2];
    if (!remote) snprintf(target, sizeof target, "%s", name);
    else if (remote[0] && remote[strlen(remote) - 1] == '/') snprintf(target, sizeof target, "%s%s", remote, name);
    else snprintf(target, sizeof target, "%s", remote);
    if (strlen(target) > ZF_NAME_MAX) {
        Message("%s: the remote name is longer than %d characters", what, ZF_NAME_MAX);
        return ZF_EXIT_USAGE;
    }
    Visible(name, transfer->Label, sizeof transfer->Label);
    transfer->Total = size;
    /* With an empty local directory the library opens the name as given,
     * relative to the current directory. */
    zebSetLocalDir(channel, "");
    /* Both names were checked above: at most 254 and 255 characters. */
    snprintf(transfer->Argument, sizeof transfer->Argument, "%.*s%c%.*s", ZF_LOCAL_PATH_MAX, local, NAME_SEPARATOR,
             ZF_NAME_MAX, target);

    if (session->Opts->Resume) {
        int64_t there = RemoteFileSize(channel, target);
        int64_t offset = there > 0 ? there : 0;
        if (there > size) {
            Message("%s: cannot resume: the remote file has %lld bytes, the local one %lld", what,
                    (long long)there, (long long)size);
            return ZF_EXIT_RESUME;
        }
        if (there >= 0 && offset >= size) {
            if (!session->Opts->Quiet)
                Message("%s: the remote file is complete already (%lld bytes)", what, (long long)there);
            *skip = true;
            return ZF_EXIT_OK;
        }
        if (offset > 0) {
            zebSetInteger(channel, ZEB_SET_APPEND_FLAG, 1);
            SetOffset(channel, ZEB_SET_SEEK_OFFSET, ZEB_SET_SEEK_OFFSET_HIGH, offset);
        }
        transfer->Offset = offset;
    }
    return ZF_EXIT_OK;
}

int32_t StartTransfer(Transfer *transfer) {
    zebSetInteger(transfer->Channel, ZEB_SET_AUTO_CALL, 0);
    transfer->Started = ConsoleSeconds();
    int32_t r = transfer->Upload ? zebPutFile(transfer->Channel, transfer->Argument)
                                 : zebGetFile(transfer->Channel, transfer->Argument);
    if (r < 0) zebSetInteger(transfer->Channel, ZEB_SET_AUTO_CALL, 1);
    return r;
}

int32_t StepTransfer(Transfer *transfer) {
    int32_t channel = transfer->Channel;
    int32_t r = zebDriver(channel);
    if (!transfer->Upload && !transfer->OpeningSeen) {
        int32_t code = zebGetInteger(channel, ZEB_GET_SERVER_CODE);
        char reply[512];
        /* The reply text is there only right after the step that read it. */
        if ((code == 150 || code == 125) &&
            zebGetString(channel, ZEB_STR_RESPONSE_TEXT, reply, (int32_t)sizeof reply - 1) > 0) {
            transfer->OpeningSeen = true;
            transfer->Announced = SizeFromOpeningReply(reply);
            if (transfer->Total < 0 && transfer->Offset == 0) transfer->Total = transfer->Announced;
        }
    }
    /* The counters are 32-bit; followed step by step as unsigned
     * differences they still add up beyond 2 GiB. */
    uint32_t now = (uint32_t)zebGetInteger(channel, transfer->Upload ? ZEB_GET_FILE_BYTES_OUT : ZEB_GET_FILE_BYTES_IN);
    uint32_t moved = (uint32_t)(now - transfer->LastCounter);
    transfer->Moved += moved;
    transfer->LastCounter = now;
    RateLimitAccount(moved);
    if (r <= 0) zebSetInteger(channel, ZEB_SET_AUTO_CALL, 1);
    return r;
}

int FinishTransfer(Session *session, Transfer *transfer, int32_t r) {
    const char *what = transfer->What;
    if (transfer->Upload) session->BytesUp += transfer->Moved;
    else session->BytesDown += transfer->Moved;
    /* From here on the new file is handled below, whatever the end. */
    if (!transfer->Upload) DisarmPending(transfer->Channel);
    if (r != 0) {
        ClearResume(transfer->Channel);
        int rc = ReportFailure(transfer->Channel, r, what);
        if (transfer->TempPath[0]) RemoveFile(transfer->TempPath);
        return rc;
    }
    if (transfer->Upload) return ZF_EXIT_OK;
    /* In binary mode the bytes that arrive are the file's bytes: fewer than
     * the server announced means the data connection ended early. (ASCII
     * mode changes line ends on the way, so the numbers differ there.) */
    if (!session->Opts->Ascii) {
        int64_t expected = transfer->Offset == 0 ? transfer->Announced : transfer->Total;
        int64_t have = transfer->Offset + transfer->Moved;
        if (expected >= 0 && have < expected) {
            Message("%s: the transfer ended early: %lld of %lld bytes arrived%s", what, (long long)have,
                    (long long)expected, transfer->TempPath[0] ? "; nothing was kept" : "; -c goes on from there");
            if (transfer->TempPath[0]) RemoveFile(transfer->TempPath);
            return ZF_EXIT_SHORT;
        }
    }
    if (transfer->TempPath[0] && !ReplaceLocalFile(transfer->TempPath, transfer->FinalPath)) {
        Message("%s: cannot rename '%s' to '%s'", what, transfer->TempPath, transfer->FinalPath);
        RemoveFile(transfer->TempPath);
        return ZF_EXIT_LOCAL;
    }
    return ZF_EXIT_OK;
}

/* One transfer on the first channel with the progress bar. */
static int RunOne(Session *session, Transfer *transfer) {
    Progress progress;
    ProgressStart(&progress, transfer->Label, transfer->Total, transfer->Offset, session->ShowProgress);
    int32_t r = StartTransfer(transfer);
    DialoguePump();
    if (r == 0) {
        for (;;) {
            r = StepTransfer(transfer);
            DialoguePump();
            if (progress.Total < 0 && transfer->Total >= 0) progress.Total = transfer->Total;
            ProgressUpdate(&progress, transfer->Moved, false);
            if (r <= 0) break;
            /* Asleep until the channel can step, but no longer than the
             * progress line may stand still. */
            int32_t busy = transfer->Channel;
            zebWait(&busy, 1, ZF_WAIT_MS);
        }
    }
    int rc = FinishTransfer(session, transfer, r);
    ProgressFinish(&progress, session->Opts->Quiet || rc != ZF_EXIT_OK, transfer->Upload ? "put" : "get");
    return rc;
}

int GetFile(Session *session, const char *remote, const char *local) {
    Transfer transfer;
    bool skip;
    int rc = PlanGet(session, session->Channel, remote, local, false, &transfer, &skip);
    if (rc != ZF_EXIT_OK || skip) return rc;
    return RunOne(session, &transfer);
}

int PutFile(Session *session, const char *local, const char *remote) {
    Transfer transfer;
    bool skip;
    int rc = PlanPut(session, session->Channel, local, remote, &transfer, &skip);
    if (rc != ZF_EXIT_OK || skip) return rc;
    return RunOne(session, &transfer);
}
