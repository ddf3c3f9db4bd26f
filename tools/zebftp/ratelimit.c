/* --limit-rate: the transfers of a run together move no more than the given
 * bytes per second on average. After each driver step the bytes it moved
 * are counted; when the run is ahead of the limit, zebftp sleeps until it is
 * not. The steps are small under a limit (the bulk path stays off), so the
 * pauses are short and the rate even. */
#include "zebftp.h"

static int64_t Limit;     /* bytes per second, 0 = none */
static int64_t Counted;   /* bytes moved since the first counted step */
static double FirstStep;  /* when the first bytes were counted; -1 before */

/* One pause is at most this long, so that an interrupt or the progress bar
 * is never held up for long. */
#define LONGEST_PAUSE_MS 200

void RateLimitStart(int64_t bytesPerSecond) {
    Limit = bytesPerSecond;
    Counted = 0;
    FirstStep = -1;
}

void RateLimitAccount(int64_t bytes) {
    if (Limit <= 0 || bytes <= 0) return;
    double now = ConsoleSeconds();
    if (FirstStep < 0) FirstStep = now;
    Counted += bytes;
    /* The time at which the bytes counted so far are allowed. */
    double due = FirstStep + (double)Counted / (double)Limit;
    while (now < due) {
        double ms = (due - now) * 1000.0 + 1.0;
        ConsoleSleep(ms > LONGEST_PAUSE_MS ? LONGEST_PAUSE_MS : (int)ms);
        now = ConsoleSeconds();
    }
}
