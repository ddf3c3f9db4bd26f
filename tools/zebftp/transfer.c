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

/* The new files of the transfers under way, one per channel, for an
 * interrupt: a download's file goes to its partial name (when it has one and
 * holds anything), any other is removed. A slot's paths are written before
 * it is armed and disarmed before they change, so the handler never reads
 * half a path. */
static char PendingPaths[ZF_MAX_CHANNELS][ZF_LOCAL_PATH_MAX + 1];
static char PendingKeep[ZF_MAX_CHANNELS][ZF_LOCAL_PATH_MAX + 1];
static char PendingSpool[1024]; /* put -: the copy of standard input */
static volatile sig_atomic_t PendingArmed[ZF_MAX_CHANNELS];
static volatile sig_atomic_t SpoolArmed;

static void ArmPending(int32_t channel, const char *path, const char *keep) {
    if (channel < 0 || channel >= ZF_MAX_CHANNELS) return;
    PendingArmed[channel] = 0;
    snprintf(PendingPaths[channel], sizeof PendingPaths[channel], "%s", path);
    snprintf(PendingKeep[channel], sizeof PendingKeep[channel], "%s", keep);
    PendingArmed[channel] = 1;
}

static void DisarmPending(int32_t channel) {
    if (channel >= 0 && channel < ZF_MAX_CHANNELS) PendingArmed[channel] = 0;
}

/* Appends text to the note being made in a signal handler, where no stdio
 * may run; false when it does not fit. */
static bool AddToNote(char *note, size_t size, size_t *length, const char *text) {
    size_t n = strlen(text);
    if (*length + n >= size) return false;
    memcpy(note + *length, text, n + 1);
    *length += n;
    return true;
}

void RemovePendingFiles(void) {
    for (int i = 0; i < ZF_MAX_CHANNELS; ++i) {
        if (!PendingArmed[i] || !KeepOrRemoveFile(PendingPaths[i], PendingKeep[i]) || MessagesSilenced()) continue;
        /* As a cut download says where what arrived is, so does one cut by
         * Ctrl-C. */
        static char note[ZF_LOCAL_PATH_MAX * 4 + 128];
        size_t length = 0;
        note[0] = 0;
        if (AddToNote(note, sizeof note, &length, "zebftp: interrupted; what arrived is kept as '") &&
            AddToNote(note, sizeof note, &length, PendingKeep[i]) &&
            AddToNote(note, sizeof note, &length, "'; -c resumes it\n"))
            ConsoleInterruptNote(note);
    }
    if (SpoolArmed) RemoveFile(PendingSpool);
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

/* lftp's convention (its xfer:temp-file-name ".in.*"): what a cut download
 * brought is kept as ".in.NAME" beside NAME, where -c finds it. */
static bool PartialPathFor(const char *path, char *partial, size_t size) {
    const char *name = path;
    for (const char *p = path; *p; ++p)
        if (IsPathSeparator(*p)) name = p + 1;
    size_t directory = (size_t)(name - path), length = strlen(name);
    if (directory + 4 + length + 1 > size) return false;
    memcpy(partial, path, directory);
    memcpy(partial + directory, ".in.", 4);
    memcpy(partial + directory + 4, name, length + 1);
    return true;
}

/* The download's start point: the offsets the library sends (REST) and
 * writes at (the seek). */
static void SetResumePoint(int32_t channel, int64_t offset) {
    zebSetInteger(channel, ZEB_SET_APPEND_FLAG, offset > 0 ? 1 : 0);
    SetOffset(channel, ZEB_SET_RESTART_OFFSET, ZEB_SET_RESTART_OFFSET_HIGH, offset);
    SetOffset(channel, ZEB_SET_SEEK_OFFSET, ZEB_SET_SEEK_OFFSET_HIGH, offset);
}

/* get NAME -: the download goes to a temporary file, which is copied to
 * standard output as it grows (the library writes to files only; this way a
 * retry resumes the same as for a file) and removed at the end. */
static int PlanStdout(Session *session, int32_t channel, const char *remote, Transfer *transfer) {
    char temporary[1024] = "";
    if (!TemporaryFilePath(temporary, sizeof temporary) || strlen(temporary) > ZF_LOCAL_PATH_MAX) {
        if (temporary[0]) RemoveFile(temporary);
        Message("%s: cannot create a temporary file for standard output", transfer->What);
        return ZF_EXIT_LOCAL;
    }
    snprintf(transfer->TempPath, sizeof transfer->TempPath, "%.*s", ZF_LOCAL_PATH_MAX, temporary);
    ConsoleBinaryStdio();
    transfer->ToStdout = true;
    ArmPending(channel, transfer->TempPath, "");
    Visible(RemoteBaseName(remote), transfer->Label, sizeof transfer->Label);
    if (session->ShowProgress && !session->InBatch) transfer->Total = RemoteFileSize(channel, remote);
    return ZF_EXIT_OK;
}

int PlanGet(Session *session, int32_t channel, const char *remote, const char *local, bool derivedLocal,
            Transfer *transfer, bool *skip) {
    memset(transfer, 0, sizeof *transfer);
    *skip = false;
    transfer->Channel = channel;
    transfer->Announced = -1;
    transfer->Total = -1;
    snprintf(transfer->Target, sizeof transfer->Target, "%s", remote);
    char shown[ZF_NAME_MAX * 4 + 1];
    Visible(remote, shown, sizeof shown);
    snprintf(transfer->What, sizeof transfer->What, "get %.255s", shown);
    const char *what = transfer->What;
    zebSetLocalDir(channel, "");

    if (!derivedLocal && local && strcmp(local, "-") == 0) {
        int rc = PlanStdout(session, channel, remote, transfer);
        if (rc == ZF_EXIT_OK)
            snprintf(transfer->Argument, sizeof transfer->Argument, "%s%c%s", remote, NAME_SEPARATOR, transfer->TempPath);
        return rc;
    }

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
    const char *finalName = path;
    for (const char *p = path; *p; ++p)
        if (IsPathSeparator(*p)) finalName = p + 1;
    Visible(finalName, transfer->Label, sizeof transfer->Label);

    LocalKind kind = LocalFileKind(path);
    if (kind == ZF_LOCAL_DIRECTORY) {
        Message("%s: '%s' is a directory", what, path);
        return ZF_EXIT_LOCAL;
    }
    bool exists = kind != ZF_LOCAL_NONE;
    bool overwrite = exists && session->Opts->Force && !session->Opts->Resume;
    if (overwrite && LocalIsLink(path)) {
        /* -f replaces what the link leads to, never the link itself. */
        char resolved[4096];
        if (kind == ZF_LOCAL_DANGLING || !ResolveLocalPath(path, resolved, sizeof resolved) ||
            strlen(resolved) > ZF_LOCAL_PATH_MAX - 24) {
            Message("%s: '%s' is a link whose target cannot be replaced; give another local name", what, path);
            return ZF_EXIT_LOCAL;
        }
        snprintf(path, sizeof path, "%.*s", ZF_LOCAL_PATH_MAX, resolved);
        kind = LocalFileKind(path);
    }
    snprintf(transfer->FinalPath, sizeof transfer->FinalPath, "%.*s", ZF_LOCAL_PATH_MAX, path);
    if (overwrite && kind == ZF_LOCAL_SPECIAL) {
        /* A FIFO or a device is written into as it is: replacing it by a
         * regular file would break whatever reads from it. */
        transfer->SpecialHold = HoldSpecialFile(transfer->FinalPath);
        if (transfer->SpecialHold < 0) {
            transfer->SpecialHold = 0;
            Message("%s: '%s' is a FIFO that no one reads; nothing is written to it", what, path);
            return ZF_EXIT_LOCAL;
        }
        snprintf(transfer->Argument, sizeof transfer->Argument, "%s%c%s", remote, NAME_SEPARATOR, transfer->FinalPath);
        return ZF_EXIT_OK;
    }
    if (kind != ZF_LOCAL_SPECIAL) PartialPathFor(transfer->FinalPath, transfer->PartialPath, sizeof transfer->PartialPath);

    int64_t offset = 0;
    if (session->Opts->Resume) {
        /* An existing file is resumed in place; without one, the partial
         * file of an earlier cut. */
        const char *from = path;
        if (!exists && LocalFileSize(transfer->PartialPath) >= 0) {
            from = transfer->PartialPath;
            snprintf(transfer->TempPath, sizeof transfer->TempPath, "%s", transfer->PartialPath);
            transfer->ResumedPartial = true;
        }
        int64_t have = (exists || transfer->ResumedPartial) ? LocalFileSize(from) : 0;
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
                if (transfer->ResumedPartial && !ReplaceLocalFile(transfer->PartialPath, transfer->FinalPath)) {
                    Message("%s: cannot rename '%s' to '%s'", what, transfer->PartialPath, transfer->FinalPath);
                    return ZF_EXIT_LOCAL;
                }
                if (!session->Opts->Quiet)
                    Message("%s: the local file is complete already (%lld bytes)", what, (long long)offset);
                *skip = true;
                return ZF_EXIT_OK;
            }
        }
        if (!exists && !transfer->ResumedPartial) offset = -1; /* nothing to resume: a new download */
    } else if (exists && !session->Opts->Force) {
        Message("%s: the local file '%s' exists; -c resumes it, -f replaces it", what, path);
        return ZF_EXIT_LOCAL;
    }
    if (offset < 0 || !session->Opts->Resume) {
        offset = 0;
        if (!MakeTemporaryBeside(transfer->FinalPath, transfer->TempPath, sizeof transfer->TempPath)) {
            Message("%s: cannot write into the local directory for '%s'", what, path);
            return ZF_EXIT_LOCAL;
        }
        ArmPending(channel, transfer->TempPath, transfer->PartialPath);
    }
    /* The bar's total; -c from nothing has not asked for it above. */
    if (transfer->Total < 0 && offset == 0 && session->ShowProgress && !session->InBatch)
        transfer->Total = RemoteFileSize(channel, remote);
    transfer->Offset = offset;
    if (offset > 0) SetResumePoint(channel, offset);
    /* The local name goes to the library as a whole path, with an empty local
     * directory: setting a directory would make the library probe it by
     * creating and deleting a file of a fixed name in it. */
    snprintf(transfer->Argument, sizeof transfer->Argument, "%s%c%s", remote, NAME_SEPARATOR,
             transfer->TempPath[0] ? transfer->TempPath : transfer->FinalPath);
    return ZF_EXIT_OK;
}

/* put - NAME: standard input is stored in a temporary file first, so that
 * the upload knows its size and a retry can send the rest. */
static bool SpoolStdin(Transfer *transfer) {
    if (!TemporaryFilePath(transfer->SpoolPath, sizeof transfer->SpoolPath)) return false;
    snprintf(PendingSpool, sizeof PendingSpool, "%s", transfer->SpoolPath);
    SpoolArmed = 1;
    ConsoleBinaryStdio();
    FILE *out = OpenLocalStream(transfer->SpoolPath, "wb");
    bool ok = out != NULL;
    static char block[65536];
    size_t n;
    while (ok && (n = fread(block, 1, sizeof block, stdin)) > 0) ok = fwrite(block, 1, n, out) == n;
    if (ferror(stdin)) ok = false;
    if (out && fclose(out) != 0) ok = false;
    return ok;
}

static void RemoveSpool(Transfer *transfer) {
    if (!transfer->SpoolPath[0]) return;
    SpoolArmed = 0;
    RemoveFile(transfer->SpoolPath);
    transfer->SpoolPath[0] = 0;
}

static int PlanUpload(Session *session, int32_t channel, const char *local, const char *remote, Transfer *transfer,
                      bool *skip) {
    const char *what = transfer->What;
    if (strcmp(local, "-") == 0) {
        if (!remote || !remote[0] || remote[strlen(remote) - 1] == '/') {
            Message("%s: standard input needs a remote file name (put - NAME)", what);
            return ZF_EXIT_USAGE;
        }
        if (!SpoolStdin(transfer)) {
            Message("%s: cannot store standard input in a temporary file", what);
            return ZF_EXIT_LOCAL;
        }
        local = transfer->SpoolPath;
    }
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
    if (!remote) snprintf(target, sizeof target, "%.*s", ZF_LOCAL_PATH_MAX, name);
    else if (remote[0] && remote[strlen(remote) - 1] == '/')
        snprintf(target, sizeof target, "%.*s%.*s", ZF_NAME_MAX, remote, ZF_LOCAL_PATH_MAX, name);
    else snprintf(target, sizeof target, "%s", remote);
    if (strlen(target) > ZF_NAME_MAX) {
        Message("%s: the remote name is longer than %d characters", what, ZF_NAME_MAX);
        return ZF_EXIT_USAGE;
    }
    Visible(transfer->SpoolPath[0] ? RemoteBaseName(target) : name, transfer->Label, sizeof transfer->Label);
    snprintf(transfer->Target, sizeof transfer->Target, "%s", target);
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

int PlanPut(Session *session, int32_t channel, const char *local, const char *remote, Transfer *transfer, bool *skip) {
    memset(transfer, 0, sizeof *transfer);
    *skip = false;
    transfer->Channel = channel;
    transfer->Upload = true;
    transfer->Announced = -1;
    snprintf(transfer->What, sizeof transfer->What, "put %.255s", local);
    int rc = PlanUpload(session, channel, local, remote, transfer, skip);
    if (rc != ZF_EXIT_OK || *skip) RemoveSpool(transfer);
    return rc;
}

int32_t StartTransfer(Transfer *transfer) {
    zebSetInteger(transfer->Channel, ZEB_SET_AUTO_CALL, 0);
    transfer->Started = ConsoleSeconds();
    int32_t r = transfer->Upload ? zebPutFile(transfer->Channel, transfer->Argument)
                                 : zebGetFile(transfer->Channel, transfer->Argument);
    if (r < 0) zebSetInteger(transfer->Channel, ZEB_SET_AUTO_CALL, 1);
    return r;
}

/* What the library wrote to the temporary file since the last step goes on
 * to standard output; false when standard output cannot take it. */
static bool CopyToStdout(Transfer *transfer, bool all) {
    if (!all && transfer->Copied >= transfer->Offset + transfer->Moved) return true;
    return CopyFileTail(transfer->TempPath, &transfer->Copied, stdout) && fflush(stdout) == 0;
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
    if (transfer->ToStdout && !CopyToStdout(transfer, false)) {
        /* The reader of the pipe is gone: nothing more can reach it. */
        if (r > 0) zebAbort(channel);
        zebSetInteger(channel, ZEB_SET_AUTO_CALL, 1);
        return ZEB_FILE_WRITE_ERROR;
    }
    return r;
}

bool CameShort(const Session *session, const Transfer *transfer) {
    /* In binary mode the bytes that arrive are the file's bytes: fewer than
     * the server announced means the data connection ended early. (ASCII
     * mode changes line ends on the way, so the numbers differ there.) */
    if (transfer->Upload || session->Opts->Ascii) return false;
    int64_t expected = transfer->Offset == 0 ? transfer->Announced : transfer->Total;
    return expected >= 0 && transfer->Offset + transfer->Moved < expected;
}

/* A download that ends without its whole file keeps what arrived under its
 * partial name, and the message says where. true when something was kept. */
static bool KeepPartial(Transfer *transfer) {
    if (transfer->Upload || !transfer->TempPath[0] || !transfer->PartialPath[0]) return false;
    int64_t have = LocalFileSize(transfer->TempPath);
    if (have <= 0) return false;
    if (!transfer->ResumedPartial) {
        /* An older partial file that holds more stays. */
        int64_t older = LocalFileSize(transfer->PartialPath);
        if (older > have || !ReplaceLocalFile(transfer->TempPath, transfer->PartialPath)) return false;
    }
    Message("%s: what arrived (%lld bytes) is kept as '%s'; -c resumes it", transfer->What, (long long)have,
            transfer->PartialPath);
    return true;
}

/* The temporary files of a transfer that has ended, whatever the end. */
static void EndTemporaryFiles(Transfer *transfer) {
    RemoveSpool(transfer);
    ReleaseSpecialFile(transfer->SpecialHold);
    transfer->SpecialHold = 0;
    if (transfer->TempPath[0] && !transfer->ResumedPartial) RemoveFile(transfer->TempPath);
}

int FinishTransfer(Session *session, Transfer *transfer, int32_t r) {
    const char *what = transfer->What;
    if (transfer->Upload) session->BytesUp += transfer->Moved;
    else session->BytesDown += transfer->Moved;
    /* From here on the new file is handled below, whatever the end. */
    DisarmPending(transfer->Channel);
    if (transfer->ToStdout && !CopyToStdout(transfer, true) && r == 0) r = ZEB_FILE_WRITE_ERROR;
    if (r != 0) {
        ClearResume(transfer->Channel);
        int rc = ReportFailure(transfer->Channel, r, what);
        /* A cut download is a partial file, as curl reports it (its 18). */
        if (KeepPartial(transfer) && (rc == ZF_EXIT_FAILED || rc == ZF_EXIT_REFUSED)) rc = ZF_EXIT_SHORT;
        EndTemporaryFiles(transfer);
        return rc;
    }
    if (transfer->Upload) {
        EndTemporaryFiles(transfer);
        return ZF_EXIT_OK;
    }
    if (CameShort(session, transfer)) {
        int64_t expected = transfer->Offset == 0 ? transfer->Announced : transfer->Total;
        int64_t have = transfer->Offset + transfer->Moved;
        bool kept = KeepPartial(transfer);
        Message("%s: the transfer ended early: %lld of %lld bytes arrived%s", what, (long long)have,
                (long long)expected, kept || !transfer->TempPath[0] ? "; -c goes on from there" : "; nothing was kept");
        EndTemporaryFiles(transfer);
        return ZF_EXIT_SHORT;
    }
    if (transfer->ToStdout) {
        EndTemporaryFiles(transfer);
        return ZF_EXIT_OK;
    }
    if (transfer->TempPath[0] && !ReplaceLocalFile(transfer->TempPath, transfer->FinalPath)) {
        Message("%s: cannot rename '%s' to '%s'", what, transfer->TempPath, transfer->FinalPath);
        EndTemporaryFiles(transfer);
        return ZF_EXIT_LOCAL;
    }
    ReleaseSpecialFile(transfer->SpecialHold);
    transfer->SpecialHold = 0;
    /* The complete file makes an older partial one of no use. */
    if (transfer->PartialPath[0] && !transfer->ResumedPartial && LocalExists(transfer->PartialPath))
        RemoveFile(transfer->PartialPath);
    return ZF_EXIT_OK;
}

/* ---- --retry ---------------------------------------------------------------- */

bool RetryWanted(const Session *session, const Transfer *transfer, int32_t r) {
    if (transfer->Tries >= session->Opts->Retries) return false;
    if (r == 0) return CameShort(session, transfer);
    int32_t server = zebGetInteger(transfer->Channel, ZEB_GET_SERVER_CODE);
    switch (r) {
    case ZEB_SOCKET_CLOSED:
    case ZEB_CONNECT_ERROR:
    case ZEB_READ_ERROR:
    case ZEB_WRITE_ERROR:
    case ZEB_TIMEOUT:
    case ZEB_ACCEPT_TIMEOUT:
    case ZEB_TLS_TRUNCATED:
    case ZEB_BAD_REPLY: return true;
    /* 4xx: the server says the failure is transient (421, 425, 426, 450, 451). */
    case ZEB_SERVER_ERROR: return server >= 400 && server < 500;
    default: return r <= -10000; /* a socket error: reset, refused, unreachable */
    }
}

/* --retry-delay, else curl's rule: 1 s, doubling with each try, at most
 * 10 minutes. */
int RetryDelayMs(const Session *session, const Transfer *transfer) {
    if (session->Opts->RetryDelay > 0) return session->Opts->RetryDelay * 1000;
    int seconds = 1;
    for (int i = 0; i < transfer->Tries && seconds < 600; ++i) seconds *= 2;
    return (seconds > 600 ? 600 : seconds) * 1000;
}

void ReportRetry(const Session *session, const Transfer *transfer, int32_t r) {
    char text[4400];
    if (r == 0) snprintf(text, sizeof text, "the transfer ended early");
    else ErrorText(transfer->Channel, r, text, sizeof text);
    Message("%s: %s; trying again in %d s (%d of %d)", transfer->What, text, RetryDelayMs(session, transfer) / 1000,
            transfer->Tries + 1, session->Opts->Retries);
}

/* How much of an upload the server has: SIZE, else its listing. */
static int64_t RemoteSizeForRetry(int32_t channel, const char *remote) {
    char line[ZF_NAME_MAX + 8];
    snprintf(line, sizeof line, "SIZE %s", remote);
    int32_t r = zebCommand(channel, line);
    DialoguePump();
    if (r == 0 && zebGetInteger(channel, ZEB_GET_SERVER_CODE) == 213) {
        char reply[512] = "";
        zebGetString(channel, ZEB_STR_RESPONSE_TEXT, reply, (int32_t)sizeof reply - 1);
        if (strlen(reply) > 4) {
            char *end;
            long long size = strtoll(reply + 4, &end, 10);
            if (end != reply + 4 && size >= 0) return (int64_t)size;
        }
    }
    return RemoteFileSize(channel, remote);
}

int32_t PrepareRetry(Session *session, Transfer *transfer) {
    ++transfer->Tries;
    int32_t channel = transfer->Channel;
    ClearResume(channel);
    int32_t r = ReconnectChannel(session, channel);
    if (r != 0) return r;
    int64_t offset = 0;
    if (transfer->Upload) {
        /* The server has what arrived; APPE sends the rest. */
        int64_t there = RemoteSizeForRetry(channel, transfer->Target);
        offset = there > 0 && there <= transfer->Total ? there : 0;
        zebSetInteger(channel, ZEB_SET_APPEND_FLAG, offset > 0 ? 1 : 0);
        SetOffset(channel, ZEB_SET_SEEK_OFFSET, ZEB_SET_SEEK_OFFSET_HIGH, offset);
    } else {
        /* REST from what the local file has. A FIFO or a device has no
         * size and cannot seek: REST at what was written into it, and the
         * library writes on from there, so that its reader never gets a
         * byte twice. */
        if (transfer->Total < 0 && transfer->Offset == 0) transfer->Total = transfer->Announced;
        offset = LocalFileSize(transfer->TempPath[0] ? transfer->TempPath : transfer->FinalPath);
        if (offset >= 0) {
            SetResumePoint(channel, offset);
        } else {
            offset = transfer->Offset + transfer->Moved;
            zebSetInteger(channel, ZEB_SET_APPEND_FLAG, 1);
            SetOffset(channel, ZEB_SET_RESTART_OFFSET, ZEB_SET_RESTART_OFFSET_HIGH, offset);
        }
        if (transfer->TempPath[0] && !transfer->ResumedPartial)
            ArmPending(channel, transfer->TempPath, transfer->ToStdout ? "" : transfer->PartialPath);
    }
    transfer->Offset = offset;
    transfer->Moved = 0;
    transfer->LastCounter = 0;
    transfer->OpeningSeen = false;
    transfer->Announced = -1;
    return 0;
}

/* One transfer on the first channel with the progress bar; --retry tries it
 * again from where it stopped. */
static int RunOne(Session *session, Transfer *transfer) {
    Progress progress;
    int32_t r;
    for (;;) {
        ProgressStart(&progress, transfer->Label, transfer->Total, transfer->Offset, session->ShowProgress);
        r = StartTransfer(transfer);
        DialoguePump();
        if (r == 0) {
            for (;;) {
                r = StepTransfer(transfer);
                DialoguePump();
                if (progress.Total < 0 && transfer->Total >= 0) progress.Total = transfer->Total;
                ProgressUpdate(&progress, transfer->Moved, false);
                if (r <= 0) break;
                /* Asleep until the channel can step, but no longer than
                 * the progress line may stand still. */
                int32_t busy = transfer->Channel;
                zebWait(&busy, 1, ZF_WAIT_MS);
            }
        }
        bool again = false;
        while (!again && RetryWanted(session, transfer, r)) {
            ProgressClear(&progress);
            ReportRetry(session, transfer, r);
            ConsoleSleep(RetryDelayMs(session, transfer));
            r = PrepareRetry(session, transfer);
            again = r == 0;
        }
        if (!again) break;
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
