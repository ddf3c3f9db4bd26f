/* get and put, in the library's non-blocking style: the export only arms
 * the transfer (AutoCall off), and this loop calls zebDriver until it returns
 * 0 or an error, reading the byte counters between the steps to draw the
 * progress bar. The blocking style would run the very same steps, but give
 * no chance to look at the counters until the file is done. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeb32.h"
#include "zebftp.h"

/* The character that splits "first:second" transfer arguments. The default
 * ':' would split a Windows path such as C:\x, so zebftp uses a control
 * character that no file name it accepts contains. */
#define NAME_SEPARATOR '\x01'

/* Splits a local path into its directory (with "." for none) and its last
 * part. false when the path ends in a separator or is too long. */
static bool SplitLocalPath(const char *path, char *directory, size_t directorySize, char *name, size_t nameSize) {
    const char *last = NULL;
    for (const char *p = path; *p; ++p)
        if (IsPathSeparator(*p)) last = p;
#if defined(_WIN32)
    if (!last && path[0] && path[1] == ':') last = path + 1; /* C:name */
#endif
    const char *base = last ? last + 1 : path;
    if (!*base || strlen(base) > nameSize - 1) return false;
    strcpy(name, base);
    if (!last) {
        snprintf(directory, directorySize, ".");
    } else {
        size_t length = (size_t)(last - path) + 1; /* keep the separator: "/" stays the root */
        if (length > directorySize - 1) return false;
        memcpy(directory, path, length);
        directory[length] = 0;
    }
    return true;
}

static const char *RemoteBaseName(const char *remote) {
    const char *slash = strrchr(remote, '/');
    return slash && slash[1] ? slash + 1 : remote;
}

/* Makes dir the channel's local directory. The library probes a directory
 * by creating a file in it, so an unwritable one fails here, before any
 * traffic. */
static int UseLocalDirectory(Session *session, const char *directory, const char *what) {
    if (strlen(directory) > ZF_LOCAL_PATH_MAX - 1) {
        Message("%s: the local directory name is longer than %d characters", what, ZF_LOCAL_PATH_MAX - 1);
        return ZF_EXIT_LOCAL;
    }
    int32_t r = zebSetLocalDir(session->Channel, directory);
    if (r < 0) {
        Message("%s: cannot write into the local directory '%s' (code %d)", what, directory, (int)r);
        return ZF_EXIT_LOCAL;
    }
    return ZF_EXIT_OK;
}

/* The size of a remote file from a LIST of it: the fifth field of a Unix
 * listing line, the third of a DOS one. -1 when unknown (no such file, a
 * directory, a listing of another form). */
static int64_t RemoteFileSize(Session *session, const char *remote) {
    char listing[4096];
    snprintf(listing, sizeof listing, "%s", remote);
    int32_t n = zebGetList(session->Channel, 2, listing, (int32_t)sizeof listing);
    DialoguePump();
    if (n <= 0) return -1;
    if (zebGetString(session->Channel, ZEB_STR_COUNT_LINES, listing, 0) != 1) return -1;
    if (listing[0] == 'd' || listing[0] == 'l') return -1;
    int32_t size = zebFileLength(listing, 5, 6);
    if (size < 0 && listing[0] >= '0' && listing[0] <= '9') size = zebFileLength(listing, 3, 4);
    return size;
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

/* Drives the armed transfer to its end; returns the driver's last result. */
static int32_t DriveTransfer(Session *session, Progress *progress, int32_t counter, bool watchOpening) {
    bool openingSeen = !watchOpening;
    uint32_t last = 0;
    int64_t moved = 0;
    for (;;) {
        int32_t r = zebDriver(session->Channel);
        DialoguePump();
        if (!openingSeen) {
            int32_t code = zebGetInteger(session->Channel, ZEB_GET_SERVER_CODE);
            char reply[512];
            /* The reply text is there only right after the step that read it. */
            if ((code == 150 || code == 125) &&
                zebGetString(session->Channel, ZEB_STR_RESPONSE_TEXT, reply, (int32_t)sizeof reply - 1) > 0) {
                openingSeen = true;
                if (progress->Total < 0) progress->Total = SizeFromOpeningReply(reply);
            }
        }
        /* The counters are 32-bit; followed step by step as unsigned
         * differences they still add up beyond 2 GiB. */
        uint32_t now = (uint32_t)zebGetInteger(session->Channel, counter);
        moved += (uint32_t)(now - last);
        last = now;
        ProgressUpdate(progress, moved, false);
        if (r <= 0) return r;
        ConsoleYield();
    }
}

static int32_t Arm(Session *session, bool off) {
    return zebSetInteger(session->Channel, ZEB_SET_AUTO_CALL, off ? 0 : 1);
}

static int CheckOffset(int64_t offset, const char *what) {
    if (offset > INT32_MAX) {
        Message("%s: cannot resume beyond 2 GiB (the library's offsets are 32-bit)", what);
        return ZF_EXIT_LOCAL;
    }
    return ZF_EXIT_OK;
}

typedef int32_t(ZEBAPI *TransferExport)(int32_t channel, const char *name);

/* Arms the transfer in the non-blocking style, drives it with the progress
 * bar, and reports its end. */
static int RunTransfer(Session *session, const char *verb, const char *what, const char *label,
                       const char *argument, int64_t total, int64_t offset, TransferExport start,
                       int32_t counter) {
    Progress progress;
    Arm(session, true);
    ProgressStart(&progress, label, total, offset, session->ShowProgress);
    int32_t r = start(session->Channel, argument);
    if (r == 0) r = DriveTransfer(session, &progress, counter, counter == ZEB_GET_FILE_BYTES_IN);
    Arm(session, false);
    ProgressFinish(&progress, session->Opts->Quiet || r != 0, verb);
    if (r == 0) return ZF_EXIT_OK;
    /* A resume request that the failure left unused must not reach the next
     * transfer of the run. */
    zebSetInteger(session->Channel, ZEB_SET_APPEND_FLAG, 0);
    zebSetInteger(session->Channel, ZEB_SET_RESTART_OFFSET, 0);
    zebSetInteger(session->Channel, ZEB_SET_SEEK_OFFSET, 0);
    return ReportFailure(session, r, what);
}

int GetFile(Session *session, const char *remote, const char *local) {
    char what[ZF_NAME_MAX + 8];
    snprintf(what, sizeof what, "get %s", remote);
    char path[2048];
    if (!local) local = RemoteBaseName(remote);
    /* A local directory receives the file under its remote name, as cp does. */
    if (LocalIsDirectory(local)) {
        size_t length = strlen(local);
        bool separator = length > 0 && IsPathSeparator(local[length - 1]);
        snprintf(path, sizeof path, "%s%s%s", local, separator ? "" : (char[]){PathSeparator(), 0},
                 RemoteBaseName(remote));
    } else {
        snprintf(path, sizeof path, "%s", local);
    }
    char directory[ZF_LOCAL_PATH_MAX + 1], name[ZF_NAME_MAX + 1];
    if (!SplitLocalPath(path, directory, sizeof directory, name, sizeof name) ||
        strlen(directory) + 1 + strlen(name) > ZF_LOCAL_PATH_MAX) {
        Message("%s: the local name '%s' is not a usable file name (%d characters at most)", what, path,
                ZF_LOCAL_PATH_MAX);
        return ZF_EXIT_LOCAL;
    }
    int rc = UseLocalDirectory(session, directory, what);
    if (rc != ZF_EXIT_OK) return rc;

    int64_t offset = 0;
    if (session->Opts->Resume) {
        int64_t have = LocalFileSize(path);
        if (have > 0) offset = have;
        if ((rc = CheckOffset(offset, what)) != ZF_EXIT_OK) return rc;
    }
    int64_t total = (session->ShowProgress || offset > 0) ? RemoteFileSize(session, remote) : -1;
    if (offset > 0 && total >= 0 && offset >= total) {
        if (!session->Opts->Quiet) Message("%s: the local file is complete already (%lld bytes)", what, (long long)offset);
        return ZF_EXIT_OK;
    }
    if (offset > 0) {
        /* REST tells the server where to start, the seek where to write. */
        zebSetInteger(session->Channel, ZEB_SET_APPEND_FLAG, 1);
        zebSetInteger(session->Channel, ZEB_SET_RESTART_OFFSET, (int32_t)offset);
        zebSetInteger(session->Channel, ZEB_SET_SEEK_OFFSET, (int32_t)offset);
    }

    char argument[2 * ZF_NAME_MAX + 2];
    snprintf(argument, sizeof argument, "%s%c%s", remote, NAME_SEPARATOR, name);
    return RunTransfer(session, "get", what, name, argument, total, offset, zebGetFile, ZEB_GET_FILE_BYTES_IN);
}

int PutFile(Session *session, const char *local, const char *remote) {
    char what[ZF_NAME_MAX + 8];
    snprintf(what, sizeof what, "put %s", local);
    char directory[ZF_LOCAL_PATH_MAX + 1], name[ZF_NAME_MAX + 1];
    if (!SplitLocalPath(local, directory, sizeof directory, name, sizeof name) ||
        strlen(local) > ZF_LOCAL_PATH_MAX) {
        Message("%s: the local name is not a usable file name (%d characters at most)", what, ZF_LOCAL_PATH_MAX);
        return ZF_EXIT_LOCAL;
    }
    int64_t size = LocalFileSize(local);
    if (size < 0) {
        Message("%s: no such local file", what);
        return ZF_EXIT_LOCAL;
    }
    if (!remote) remote = name;
    /* With an empty local directory the library opens the name as given,
     * relative to the current directory. Reading needs no probe file: the
     * directory only has to be readable. */
    zebSetLocalDir(session->Channel, "");
    char argument[2 * ZF_NAME_MAX + 2];
    snprintf(argument, sizeof argument, "%s%c%s", local, NAME_SEPARATOR, remote);

    int64_t offset = 0;
    if (session->Opts->Resume) {
        int64_t there = RemoteFileSize(session, remote);
        if (there > 0) offset = there;
        int rc = CheckOffset(offset, what);
        if (rc != ZF_EXIT_OK) return rc;
        if (offset >= size && there >= 0) {
            if (!session->Opts->Quiet) Message("%s: the remote file is complete already (%lld bytes)", what, (long long)there);
            return ZF_EXIT_OK;
        }
        if (offset > 0) {
            zebSetInteger(session->Channel, ZEB_SET_APPEND_FLAG, 1);
            zebSetInteger(session->Channel, ZEB_SET_SEEK_OFFSET, (int32_t)offset);
        }
    }

    return RunTransfer(session, "put", what, name, argument, size, offset, zebPutFile, ZEB_GET_FILE_BYTES_OUT);
}
