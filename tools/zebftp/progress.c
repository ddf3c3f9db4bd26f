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

/* The parts of the bar line, in the order they stand on it. */
enum { PART_LABEL, PART_PERCENT, PART_BAR, PART_AMOUNT, PART_TOTAL, PART_RATE, PART_LEFT, PART_COUNT };

/* When the terminal is too narrow for the whole line, parts go in this
 * order, each whole: the bar (after it has shrunk to its shortest), the
 * total, the time left, the rate, the name (after it has been shortened to
 * its shortest), the amount. The percentage stays. */
static const int DropOrder[] = {PART_BAR, PART_TOTAL, PART_LEFT, PART_RATE, PART_LABEL, PART_AMOUNT};
#define SHORTEST_BAR 10
#define SHORTEST_LABEL 8
#define LONGEST_LABEL 24

/* The gap before each part. */
static const char *const Gaps[PART_COUNT] = {"", " ", " ", " ", " ", "  ", "  "};

typedef struct {
    char Text[PART_COUNT][96];
    bool Shown[PART_COUNT];
    int BarLength;   /* the bar's inside, without its brackets */
    int LabelLength; /* characters of the name shown */
} BarLine;

static int LineLength(const BarLine *line) {
    int length = 0, parts = 0;
    for (int i = 0; i < PART_COUNT; ++i) {
        if (!line->Shown[i]) continue;
        int part = i == PART_BAR ? line->BarLength + 2 : i == PART_LABEL ? line->LabelLength : (int)strlen(line->Text[i]);
        length += part + (parts++ ? (int)strlen(Gaps[i]) : 0);
    }
    return length;
}

/* Drops and shrinks parts until the line fits width columns. */
static void FitLine(BarLine *line, int width) {
    int longest = width; /* a bar that fills the line when all else is short */
    line->BarLength = longest;
    while (LineLength(line) > width && line->BarLength > SHORTEST_BAR) --line->BarLength;
    size_t next = 0;
    while (LineLength(line) > width && next < sizeof DropOrder / sizeof DropOrder[0]) {
        int part = DropOrder[next];
        if (part == PART_LABEL && line->Shown[part] && line->LabelLength > SHORTEST_LABEL) {
            --line->LabelLength;
            continue;
        }
        line->Shown[part] = false;
        ++next;
    }
}

static void DrawLine(const BarLine *line, int64_t have, int64_t total, char *out, size_t size) {
    size_t n = 0;
    int parts = 0;
    out[0] = 0;
    for (int i = 0; i < PART_COUNT && n + 1 < size; ++i) {
        if (!line->Shown[i]) continue;
        if (parts++) n += (size_t)snprintf(out + n, size - n, "%s", Gaps[i]);
        if (i == PART_BAR) {
            int filled = (int)((int64_t)line->BarLength * (have > total ? total : have) / total);
            if (n + (size_t)line->BarLength + 3 > size) break;
            out[n++] = '[';
            for (int b = 0; b < line->BarLength; ++b) out[n++] = b < filled ? '=' : (b == filled ? '>' : ' ');
            out[n++] = ']';
            out[n] = 0;
        } else if (i == PART_LABEL) {
            size_t length = strlen(line->Text[i]);
            if ((int)length > line->LabelLength) {
                /* A shortened name says so with its last three characters. */
                n += (size_t)snprintf(out + n, size - n, "%.*s...", line->LabelLength - 3, line->Text[i]);
            } else {
                n += (size_t)snprintf(out + n, size - n, "%s", line->Text[i]);
            }
        } else {
            n += (size_t)snprintf(out + n, size - n, "%s", line->Text[i]);
        }
        if (n >= size) n = size - 1;
    }
}

void ProgressUpdate(Progress *progress, int64_t done, bool force) {
    progress->Done = done;
    if (!progress->Visible) return;
    double now = ConsoleSeconds();
    if (!force && progress->LastDrawn >= 0 && now - progress->LastDrawn < REDRAW_SECONDS) return;
    progress->LastDrawn = now;

    int64_t have = progress->Offset + done;
    double rate = Rate(progress, now);
    int width = ConsoleWidth() - 1; /* the last column would wrap on some terminals */
    if (width > 400) width = 400;
    if (width < 1) width = 1;

    BarLine line;
    memset(&line, 0, sizeof line);
    bool known = progress->Total > 0;
    snprintf(line.Text[PART_LABEL], sizeof line.Text[0], "%s", progress->Label ? progress->Label : "");
    line.LabelLength = (int)strlen(line.Text[PART_LABEL]);
    if (line.LabelLength > LONGEST_LABEL) line.LabelLength = LONGEST_LABEL;
    line.Shown[PART_LABEL] = line.LabelLength > 0;
    FormatBytes((double)have, line.Text[PART_AMOUNT], sizeof line.Text[0]);
    line.Shown[PART_AMOUNT] = true;
    char rateText[32];
    FormatBytes(rate, rateText, sizeof rateText);
    snprintf(line.Text[PART_RATE], sizeof line.Text[0], "%s/s", rateText);
    line.Shown[PART_RATE] = true;
    if (known) {
        int percent = (int)(have * 100 / progress->Total);
        if (percent > 100) percent = 100;
        snprintf(line.Text[PART_PERCENT], sizeof line.Text[0], "%3d%%", percent);
        char totalText[32], left[32];
        FormatBytes((double)progress->Total, totalText, sizeof totalText);
        snprintf(line.Text[PART_TOTAL], sizeof line.Text[0], "/ %s", totalText);
        double remaining = (double)(progress->Total - have);
        FormatDuration(rate > 0 ? remaining / rate : -1, left, sizeof left);
        snprintf(line.Text[PART_LEFT], sizeof line.Text[0], "%s left", left);
        line.Shown[PART_PERCENT] = line.Shown[PART_BAR] = line.Shown[PART_TOTAL] = line.Shown[PART_LEFT] = true;
    }
    FitLine(&line, width);
    char text[512];
    DrawLine(&line, have, known ? progress->Total : 1, text, sizeof text);
    fprintf(stderr, "\r%-*s", width, text);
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
