/* The progress bar of get and put, drawn on standard error with a carriage
 * return, and the summary line after a transfer. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "zebftp.h"

/* Redrawing costs a write to the terminal; ten times a second looks smooth
 * and keeps the transfer loop busy with the transfer. */
#define REDRAW_SECONDS 0.1

/* Divides by 1024 until the value drops below 1024 or the unit is TiB, the last in the table: 1536
   gives "1.5 KiB", 1023 gives "1023 B". Larger values stay in TiB, so the index never leaves the
   table. */
void FormatBytes(double bytes, char *buffer, size_t size) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    if (unit == 0) snprintf(buffer, size, "%.0f %s", bytes, units[unit]);
    else snprintf(buffer, size, "%.1f %s", bytes, units[unit]);
}

static void FormatDuration(double seconds, char *buffer, size_t size) {
    /* A negative value is the caller's mark for an unknown time; 359999 seconds is 99:59:59, the
       longest time shown. */
    if (seconds < 0 || seconds > 359999) {
        snprintf(buffer, size, "--:--");
        return;
    }
    long whole = (long)(seconds + 0.5);
    if (whole >= 3600) snprintf(buffer, size, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else snprintf(buffer, size, "%ld:%02ld", whole / 60, whole % 60);
}

/* The label is kept as a pointer, not copied, so both it and the Progress must stay valid until
   ProgressFinish. */
void ProgressStart(Progress *progress, const char *label, int64_t total, int64_t offset, bool visible) {
    memset(progress, 0, sizeof *progress);
    progress->Label = label;
    progress->Total = total;
    progress->Offset = offset;
    progress->Visible = visible;
    progress->Started = ConsoleSeconds();
    /* The memset's 0 could pass for a real time; -1 says that nothing has been drawn yet. */
    progress->LastDrawn = -1;
    DialogueSetProgress(progress);
    ProgressUpdate(progress, 0, true);
}

/* Counts only the bytes moved in this run, without Offset, so a resumed transfer shows no inflated
   speed. In the first millisecond it returns 0 rather than divide by almost nothing. */
static double Rate(const Progress *progress, double now) {
    double elapsed = now - progress->Started;
    return elapsed > 0.001 ? (double)progress->Done / elapsed : 0.0;
}

void ProgressUpdate(Progress *progress, int64_t done, bool force) {
    /* Stored even when no bar is shown, because the summary in ProgressFinish reads it. */
    progress->Done = done;
    if (!progress->Visible) return;
    double now = ConsoleSeconds();
    if (!force && progress->LastDrawn >= 0 && now - progress->LastDrawn < REDRAW_SECONDS) return;
    progress->LastDrawn = now;

    int64_t have = progress->Offset + done;
    double rate = Rate(progress, now);
    char amount[32], rateText[32], line[512];
    FormatBytes((double)have, amount, sizeof amount);
    FormatBytes(rate, rateText, sizeof rateText);
    int width = ConsoleWidth() - 1; /* the last column would wrap on some terminals */
    if (width > (int)sizeof line - 1) width = (int)sizeof line - 1;

    char tail[256];
    if (progress->Total > 0) {
        char totalText[32], left[32];
        FormatBytes((double)progress->Total, totalText, sizeof totalText);
        double remaining = (double)(progress->Total - have);
        /* No rate yet, or more bytes than Total, gives a negative time and so "--:--". */
        FormatDuration(rate > 0 ? remaining / rate : -1, left, sizeof left);
        snprintf(tail, sizeof tail, " %s / %s  %s/s  %s left", amount, totalText, rateText, left);
    } else {
        snprintf(tail, sizeof tail, " %s  %s/s", amount, rateText);
    }

    char head[64];
    snprintf(head, sizeof head, "%.24s ", progress->Label);
    int used = (int)strlen(head) + (int)strlen(tail);
    int n = 0;
    if (progress->Total > 0) {
        int percent = (int)(have * 100 / progress->Total);
        if (percent > 100) percent = 100;
        int bar = width - used - 8; /* "100% [" and "]" */
        if (bar < 10) {
            head[0] = 0; /* a narrow terminal keeps the numbers, not the name */
            bar = width - (int)strlen(tail) - 8;
        }
        n = snprintf(line, sizeof line, "%s%3d%% [", head, percent);
        if (bar > 0) {
            /* The product is taken in 64 bits. With bar 20 and 25 of 100 bytes, filled is 5: five
               '=', one '>', 14 spaces. At the full size filled equals bar and no '>' appears. */
            int filled = (int)((int64_t)bar * (have > progress->Total ? progress->Total : have) / progress->Total);
            /* The bound on n leaves room for the ']' and the terminating zero. */
            for (int i = 0; i < bar && n < (int)sizeof line - 2; ++i)
                line[n++] = i < filled ? '=' : (i == filled ? '>' : ' ');
        }
        line[n++] = ']';
        line[n] = 0;
    } else {
        n = snprintf(line, sizeof line, "%s", head);
    }
    snprintf(line + n, sizeof line - (size_t)n, "%s", tail);
    if (width < 0) width = 0;
    if ((int)strlen(line) > width) line[width] = 0;
    /* Padding to the full width overwrites what a longer earlier line left behind. */
    fprintf(stderr, "\r%-*s", width, line);
    fflush(stderr);
    progress->Drawn = true;
}

/* Accepts NULL, and does nothing when no bar is on screen, so a repeated call prints nothing. A
   later ProgressUpdate can draw the bar again. */
void ProgressClear(Progress *progress) {
    if (!progress || !progress->Drawn) return;
    int width = ConsoleWidth() - 1;
    fprintf(stderr, "\r%*s\r", width, "");
    fflush(stderr);
    progress->Drawn = false;
}

void ProgressFinish(Progress *progress, bool quiet, const char *verb) {
    if (progress->Visible) ProgressUpdate(progress, progress->Done, true);
    ProgressClear(progress);
    /* RunOne keeps its Progress on the stack, so the pointer must be withdrawn before that
       function returns. */
    DialogueSetProgress(NULL);
    /* RunOne also passes quiet as true after a failure: the bar goes, but no summary appears. */
    if (quiet) return;
    double elapsed = ConsoleSeconds() - progress->Started;
    char amount[32], rateText[32];
    FormatBytes((double)progress->Done, amount, sizeof amount);
    FormatBytes(elapsed > 0.001 ? (double)progress->Done / elapsed : 0.0, rateText, sizeof rateText);
    fprintf(stderr, "%s %s: %" PRId64 " bytes (%s) in %.2f s, %s/s\n", verb, progress->Label, progress->Done,
            amount, elapsed, rateText);
}
