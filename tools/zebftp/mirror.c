/* Mirrors: what get -r and put -r do with a file that the target has
 * already, which names --exclude leaves alone, and the times the decisions
 * compare.
 *
 * A file the target lacks is transferred. One it has is up to date when the
 * sizes agree and the source is not newer (or a time is unknown), so that a
 * second run of the same mirror moves nothing. Otherwise get -r treats it as
 * get does (refused unless -f or -c) and put -r replaces it as put does.
 * --only-newer replaces a target file exactly when the source is newer (by
 * the times of MLSD or MDTM), or, without times, when the sizes differ, and
 * leaves every other one as it is. Against a server without MLSD the times
 * of its LIST lines stand in for MDTM where they give the same answer (see
 * RemoteTimeFor in batch.c). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeb32.h"
#include "zebftp.h"

int MirrorDecide(const Options *options, const FileFacts *source, const FileFacts *target) {
    if (!target) return MIRROR_NEW;
    bool timed = source->Modified >= 0 && target->Modified >= 0;
    if (options->OnlyNewer) {
        if (timed) return source->Modified > target->Modified ? MIRROR_REPLACE : MIRROR_UP_TO_DATE;
        return source->Size != target->Size ? MIRROR_REPLACE : MIRROR_UP_TO_DATE;
    }
    if (source->Size == target->Size && (!timed || source->Modified <= target->Modified)) return MIRROR_UP_TO_DATE;
    return MIRROR_CHANGED;
}

bool MirrorNeedsTimes(const Options *options, const FileFacts *source, const FileFacts *target) {
    return options->OnlyNewer || source->Size == target->Size;
}

/* A pattern with a '/' against a path, one segment against one segment, so
 * that no wildcard reaches across a '/'. */
static bool MatchPath(const char *pattern, const char *path) {
    char patternPart[ZF_NAME_MAX + 1], pathPart[ZF_NAME_MAX + 1];
    for (;;) {
        size_t p = strcspn(pattern, "/"), n = strcspn(path, "/");
        if (p > ZF_NAME_MAX || n > ZF_NAME_MAX) return false;
        memcpy(patternPart, pattern, p);
        patternPart[p] = 0;
        memcpy(pathPart, path, n);
        pathPart[n] = 0;
        if (!GlobMatch(patternPart, pathPart)) return false;
        if (!pattern[p] || !path[n]) return !pattern[p] && !path[n];
        pattern += p + 1;
        path += n + 1;
    }
}

bool MirrorExcluded(const Options *options, const char *relative) {
    const char *name = strrchr(relative, '/');
    name = name ? name + 1 : relative;
    for (int i = 0; i < options->ExcludeCount; ++i) {
        const char *pattern = options->Excludes[i];
        /* A pattern with a '/' is matched against the path in the tree, one
         * without against each name, as rsync and lftp do. */
        if (strchr(pattern, '/') ? MatchPath(pattern, relative) : GlobMatch(pattern, name)) return true;
    }
    return false;
}

/* Days from 1970-01-01 to the given date of the Gregorian calendar. */
static int64_t DaysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yearOfEra = year - era * 400;
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int64_t ParseFactTime(const char *text) {
    int digits[14];
    for (int i = 0; i < 14; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        digits[i] = text[i] - '0';
    }
    int year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
    int month = digits[4] * 10 + digits[5], day = digits[6] * 10 + digits[7];
    int hour = digits[8] * 10 + digits[9], minute = digits[10] * 10 + digits[11], second = digits[12] * 10 + digits[13];
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return -1;
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

int64_t ModifiedTimeAnswer(int32_t channel, int32_t r) {
    if (r < 0 || zebGetInteger(channel, ZEB_GET_SERVER_CODE) != 213) return -1;
    char reply[512] = "";
    zebGetString(channel, ZEB_STR_RESPONSE_TEXT, reply, (int32_t)sizeof reply - 1);
    return strlen(reply) > 4 ? ParseFactTime(reply + 4) : -1;
}

int64_t RemoteModifiedTime(Session *session, const char *remote) {
    char line[ZF_NAME_MAX + 8];
    if (snprintf(line, sizeof line, "MDTM %s", remote) >= (int)sizeof line) return -1;
    int32_t r = zebCommand(session->Channel, line);
    DialoguePump();
    return ModifiedTimeAnswer(session->Channel, r);
}

bool ServerHasMachineListing(Session *session) {
    if (session->MachineListing >= 0) return session->MachineListing == 1;
    session->MachineListing = 0;
    if (zebCommand(session->Channel, "FEAT") < 0) {
        DialoguePump();
        return false;
    }
    DialoguePump();
    static char reply[65537];
    int32_t n = zebGetString(session->Channel, ZEB_STR_WHOLE_REPLY, reply, 65536);
    if (n <= 0) return false;
    if (n > 65536) n = 65536;
    reply[n] = 0;
    /* A feature line: a blank, the feature's name, its parameters (RFC 2389). */
    for (const char *line = reply; *line;) {
        size_t length = strcspn(line, "\n");
        if (line[0] == ' ' && (length >= 5 && (strncmp(line + 1, "MLST", 4) == 0 || strncmp(line + 1, "mlst", 4) == 0)))
            session->MachineListing = 1;
        line += length + (line[length] ? 1 : 0);
    }
    return session->MachineListing == 1;
}
