/* -v: the server dialogue, taken from the library's debug log.
 *
 * The library has no callback for what it sends and receives, but it writes
 * every command ("S: "), every reply line ("r: ", "c: ", "R: ") and every
 * error reply ("FtpResponse: [...]") to the channel's log at once, unbuffered.
 * Reading the new part of that file after each driver step therefore gives
 * the dialogue in the order it happened, multi-line replies included, and the
 * password is already masked by the library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zebftp.h"

static char LogPath[1024];
static bool Following;
static long LogOffset; /* bytes of the log handled so far */
static char Pending[8192]; /* a line whose end has not been written yet */
static size_t PendingLength;
static int CurrentState;
static Progress *ActiveBar;

void DialogueSetProgress(Progress *progress) { ActiveBar = progress; }

bool DialogueOpen(const char *path) {
    if (strlen(path) >= sizeof LogPath) return false;
    strcpy(LogPath, path);
    Following = true;
    LogOffset = 0;
    PendingLength = 0;
    CurrentState = 0;
    return true;
}

static bool StartsWith(const char *line, const char *prefix) { return strncmp(line, prefix, strlen(prefix)) == 0; }

static void Show(const char *direction, const char *text) {
    ProgressClear(ActiveBar);
    /* The server's replies may hold anything; the terminal sees them with
     * their control characters made visible. */
    fprintf(stderr, "%s ", direction);
    WriteVisible(stderr, text, strlen(text));
    fputc('\n', stderr);
}

static void HandleLine(char *line) {
    /* "<805:012.345>" opens the lines of a state. */
    if (line[0] == '<' && line[1] != 0) {
        char *end;
        long state = strtol(line + 1, &end, 10);
        if (*end == ':') {
            CurrentState = (int)state;
            return;
        }
    }
    /* The listing passes through the reply buffer block by block (state 807)
     * and state 101 keeps the local host name there: neither is dialogue. */
    if (CurrentState == 807 || CurrentState == 101) return;
    if (StartsWith(line, "S: ")) Show(">", line + 3);
    else if (StartsWith(line, "R: ") || StartsWith(line, "r: ") || StartsWith(line, "c: ")) Show("<", line + 3);
    else if (StartsWith(line, "FtpResponse: [")) Show("<", line + 14);
}

void DialoguePump(void) {
    if (!Following) return;
    /* Opened afresh each time: the Windows C runtime does not read on past
     * an end of file that it has once seen, even after clearerr. */
    FILE *log = OpenLocalStream(LogPath, "rb");
    if (!log) return;
    if (fseek(log, LogOffset, SEEK_SET) != 0) {
        fclose(log);
        return;
    }
    char block[4096];
    size_t got;
    while ((got = fread(block, 1, sizeof block, log)) > 0) {
        LogOffset += (long)got;
        for (size_t i = 0; i < got; ++i) {
            char c = block[i];
            if (c == '\n') {
                if (PendingLength > 0 && Pending[PendingLength - 1] == '\r') --PendingLength;
                Pending[PendingLength] = 0;
                HandleLine(Pending);
                PendingLength = 0;
            } else if (PendingLength + 1 < sizeof Pending) {
                Pending[PendingLength++] = c;
            }
        }
    }
    fclose(log);
}

void DialogueClose(void) {
    DialoguePump();
    Following = false;
}
