// Vorp for POSIX terminals: the agreement dialog and the message boxes drawn
// as text, the choice read from standard input, and the file and program
// calls behind the program logic.
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "agreement.h"
#include "vorp.h"

extern char **environ;

namespace {

// ---- the terminal user interface ------------------------------------------

// Reads one line of input into line (cut to its size, the rest discarded).
// False at the end of input.
bool ReadLine(char *line, std::size_t size) {
    std::fflush(stdout);
    if (!std::fgets(line, static_cast<int>(size), stdin)) return false;
    std::size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') {
        line[length - 1] = 0;
    } else {
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }
    return true;
}

void PrintRule(int width, const char *caption) {
    int used = 0;
    if (caption) used = std::printf("+-- %s ", caption);
    else used = std::printf("+");
    for (; used < width - 1; ++used) std::putchar('-');
    std::puts("+");
}

// One row of a frame: the text left-aligned or centred between the borders.
void PrintRow(int width, const char *text, int length, bool centred) {
    int inner = width - 4;
    int before = centred && length < inner ? (inner - length) / 2 : 0;
    std::printf("| %*s%.*s%*s |\n", before, "", length, text, inner - before - length > 0 ? inner - before - length : 0,
                "");
}

void PrintRow(int width, const char *text, bool centred) {
    PrintRow(width, text, static_cast<int>(std::strlen(text)), centred);
}

// The widest agreement line decides the dialog's width.
int AgreementWidth() {
    int width = static_cast<int>(std::strlen(VORP_AGREEMENT_TITLE));
#define VORP_AGREEMENT_LINE(identifier, y, text) \
    if (static_cast<int>(sizeof text) - 1 > width) width = static_cast<int>(sizeof text) - 1;
    VORP_AGREEMENT_LINES(VORP_AGREEMENT_LINE)
#undef VORP_AGREEMENT_LINE
    return width + 4;
}

void DrawAgreement() {
    int width = AgreementWidth();
    PrintRule(width, nullptr);
    PrintRow(width, VORP_AGREEMENT_TITLE, true);
    PrintRow(width, "", false);
#define VORP_AGREEMENT_LINE(identifier, y, text) PrintRow(width, text, false);
    VORP_AGREEMENT_LINES(VORP_AGREEMENT_LINE)
#undef VORP_AGREEMENT_LINE
    PrintRow(width, "", false);
    PrintRow(width, "[ REJECT ]        [ ACCEPT ]", true);
    PrintRule(width, nullptr);
}

// The identifier of the button the user chooses; at the end of input the
// dialog ends as if REJECT had been chosen, so nothing is started unasked.
int ChooseButton() {
    for (;;) {
        std::printf("Type R for REJECT or A for ACCEPT, then press Enter: ");
        char line[64];
        if (!ReadLine(line, sizeof line)) {
            std::putchar('\n');
            return vorp::CommandReject;
        }
        const char *word = line;
        while (*word == ' ' || *word == '\t') ++word;
        std::size_t length = std::strcspn(word, " \t\r");
        if ((length == 1 && (*word == 'r' || *word == 'R')) || (length == 6 && !strncasecmp(word, "reject", 6)))
            return vorp::CommandReject;
        if ((length == 1 && (*word == 'a' || *word == 'A')) || (length == 6 && !strncasecmp(word, "accept", 6)))
            return vorp::CommandAccept;
    }
}

// A message box: the caption in the frame, the text line by line (a CR LF or
// LF breaks it, as in a Windows message box), an OK button, and a wait for
// Enter.
void ShowMessage(void *, const char *caption, const char *text) {
    int width = static_cast<int>(std::strlen(caption)) + 10;
    for (const char *line = text; *line;) {
        int length = static_cast<int>(std::strcspn(line, "\r\n"));
        if (length + 4 > width) width = length + 4;
        line += length;
        if (*line == '\r') ++line;
        if (*line == '\n') ++line;
    }
    std::putchar('\n');
    PrintRule(width, caption);
    for (const char *line = text; *line;) {
        int length = static_cast<int>(std::strcspn(line, "\r\n"));
        PrintRow(width, line, length, false);
        line += length;
        if (*line == '\r') ++line;
        if (*line == '\n') ++line;
    }
    PrintRow(width, "[ OK ]", true);
    PrintRule(width, nullptr);
    std::printf("Press Enter for OK: ");
    char line[64];
    if (!ReadLine(line, sizeof line)) std::putchar('\n');
}

// ---- files and programs ----------------------------------------------------

vorp::FileHandle OpenForReading(void *, const char *name) { return open(name, O_RDONLY | O_CLOEXEC); }

// The date as the local clock shows it, which is what a FAT directory entry
// holds.
uint16_t FileDate(void *, vorp::FileHandle file) {
    struct stat status;
    struct tm local;
    if (fstat(static_cast<int>(file), &status) != 0 || !localtime_r(&status.st_mtime, &local))
        return vorp::PackFatDate(1980, 1, 1);
    return vorp::PackFatDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

void CloseFile(void *, vorp::FileHandle file) { close(static_cast<int>(file)); }

// rename() would replace an existing SU.EXE; the new name is only given when
// it is free. A link and an unlink do the same where the file system cannot
// rename without replacing.
void RenameFile(void *, const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 || errno != EINVAL) return;
    if (link(from, to) == 0) unlink(from);
}

// A failed start in the terms of the Windows start results, which the logic
// turns into its messages.
uint32_t StartResult(int error) {
    switch (error) {
    case ENOMEM:
    case EAGAIN:
        return vorp::StartOutOfMemory;
    case ENOENT:
        return vorp::StartFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return 3;  // path not found
    case EACCES:
    case EPERM:
        return 5;  // access denied
    case ENOEXEC:
        return 11;  // not a program
    default:
        return 31;  // a general failure
    }
}

// Started from the current directory and not waited for; the setup program
// keeps the terminal and goes on after Vorp has ended.
uint32_t StartProgram(void *, const char *name, int) {
    char path[256];
    int length = std::snprintf(path, sizeof path, "./%s", name);
    if (length < 0 || length >= static_cast<int>(sizeof path)) return vorp::StartFileNotFound;
    char *arguments[] = {path, nullptr};
    pid_t child;
    std::fflush(stdout);
    int error = posix_spawn(&child, path, nullptr, nullptr, arguments, environ);
    return error == 0 ? vorp::StartLastFailure + 1 : StartResult(error);
}

void EndAgreement(void *context, int) { *static_cast<bool *>(context) = true; }

}  // namespace

int main() {
    bool ended = false;
    const vorp::Layer layer = {&ended,    ShowMessage, OpenForReading, FileDate,
                               CloseFile, RenameFile,  StartProgram,   EndAgreement};
    DrawAgreement();
    while (!ended) vorp::DialogCommand(layer, ChooseButton());
    return 0;
}
