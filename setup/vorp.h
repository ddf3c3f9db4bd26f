// The program logic of Vorp: the setup-file check with its build-date text,
// the choice of message, the rename of SU.BIN and the start of SU.EXE. It
// speaks to its host only through a Layer record, which the Windows program
// fills with window-system calls, the terminal program with its own, and the
// tests with a recording fake, so the logic runs the same in all three.
#ifndef VORP_VORP_H
#define VORP_VORP_H

#include <cstddef>
#include <cstdint>

namespace vorp {

// Command identifiers of the dialog's two buttons.
constexpr int CommandReject = 1;
constexpr int CommandAccept = 2;

// The show state the setup program is started with: activate its window and
// show it in its current size and position (SW_SHOW).
constexpr int ShowActivated = 5;

// Start results as the Windows program start reports them: above 32 the
// program runs; 0 means out of memory, 2 file not found, anything else up to
// 32 another failure.
constexpr uint32_t StartOutOfMemory = 0;
constexpr uint32_t StartFileNotFound = 2;
constexpr uint32_t StartLastFailure = 32;

// A setup file opened for reading; NoFile when it could not be opened.
using FileHandle = intptr_t;
constexpr FileHandle NoFile = -1;

// The calls the logic makes on its host. Context is passed back to each.
struct Layer {
    void *Context;
    // A message box with a caption, the exclamation icon and one OK button;
    // returns when the user has pressed OK.
    void (*ShowMessage)(void *context, const char *caption, const char *text);
    // Opens a file of the current directory for reading.
    FileHandle (*OpenForReading)(void *context, const char *name);
    // The last-write date of an open file in the packed FAT form (PackFatDate).
    uint16_t (*FileDate)(void *context, FileHandle file);
    void (*CloseFile)(void *context, FileHandle file);
    // Gives a file of the current directory a new name; never replaces an
    // existing file. The logic does not look at the outcome.
    void (*RenameFile)(void *context, const char *from, const char *to);
    // Starts a program of the current directory without waiting for it and
    // returns its start result (see StartOutOfMemory above).
    uint32_t (*StartProgram)(void *context, const char *name, int show);
    // Ends the agreement dialog with a result.
    void (*EndDialog)(void *context, int result);
};

// Packs a calendar date into the 16-bit FAT date: bits 15-9 the year minus
// 1980, bits 8-5 the month, bits 4-0 the day. Years outside what the form
// holds (1980 to 2107) are held at its ends, as the file system itself does
// when it stores such a date.
uint16_t PackFatDate(int year, int month, int day);

// The setup-file check: shows the build date of SU.BIN, else of SU.EXE, or
// that neither can be found.
void CheckSetupFile(const Layer &layer);

// The dialog's answer to a command message with this identifier: runs the
// check, then cancels on REJECT or renames and starts the setup program on
// ACCEPT. Returns 1 when the command was handled, 0 when it was not.
int DialogCommand(const Layer &layer, int identifier);

}  // namespace vorp

#endif
