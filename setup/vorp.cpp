// The program logic of Vorp, shared by the Windows and the terminal program.
#include "vorp.h"

#include <cstdio>

#include "vorp_config.h"

namespace vorp {
namespace {

constexpr char Caption[] = "Info";
constexpr char SetupBin[] = "SU.BIN";
constexpr char SetupExe[] = "SU.EXE";

constexpr char MissingText[] = "Cannot find SU.BIN! Search for SU.BIN, rename to SU.EXE, then run.";
constexpr char RejectText[] = "Reject - cancelling SETUP";
constexpr char OutOfMemoryText[] = "Out memory, cannot load SU.EXE";
constexpr char BuildDateFormat[] =
    "This software was created %d/%d. New versions are released every 6 to\r\n"
    "12 months and can be downloaded from %s";

// The web address is an argument, not part of the format, so that a '%' in
// it (as in an escaped address) is shown as it is. The buffer holds the
// message whole whatever the address and the two numbers.
constexpr std::size_t BuildDateTextSize = sizeof BuildDateFormat + sizeof VORP_WEB_ADDRESS + 2 * 11;

// The start-error message; the longest, "WinExec error -2147483648\n", fits.
char StartErrorText[128];

void Show(const Layer &layer, const char *text) { layer.ShowMessage(layer.Context, Caption, text); }

void ShowStartFailure(const Layer &layer, uint32_t result) {
    if (result == StartOutOfMemory) {
        Show(layer, OutOfMemoryText);
    } else if (result == StartFileNotFound) {
        Show(layer, MissingText);
    } else {
        std::snprintf(StartErrorText, sizeof StartErrorText, "WinExec error %d\n", static_cast<int>(result));
        Show(layer, StartErrorText);
    }
}

}  // namespace

uint16_t PackFatDate(int year, int month, int day) {
    if (year < 1980) return 1 << 5 | 1;
    if (year > 2107) return 127 << 9 | 12 << 5 | 31;
    return static_cast<uint16_t>((year - 1980) << 9 | (month & 0x0F) << 5 | (day & 0x1F));
}

void CheckSetupFile(const Layer &layer) {
    FileHandle file = layer.OpenForReading(layer.Context, SetupBin);
    if (file == NoFile) file = layer.OpenForReading(layer.Context, SetupExe);
    if (file == NoFile) {
        Show(layer, MissingText);
        return;
    }
    uint16_t date = layer.FileDate(layer.Context, file);
    int year = (date >> 9) + 1980;
    int month = (date >> 5) & 0x0F;
    char text[BuildDateTextSize];
    std::snprintf(text, sizeof text, BuildDateFormat, month, year, VORP_WEB_ADDRESS);
    Show(layer, text);
    layer.CloseFile(layer.Context, file);
}

int DialogCommand(const Layer &layer, int identifier) {
    // The check runs for every command, before the command's own work, so the
    // user learns the build date (or the missing file) whichever button it was.
    CheckSetupFile(layer);
    switch (identifier) {
    case CommandReject:
        Show(layer, RejectText);
        layer.EndDialog(layer.Context, 0);
        return 1;
    case CommandAccept: {
        layer.EndDialog(layer.Context, 0);
        // Fails harmlessly when SU.BIN is missing or SU.EXE already exists;
        // either way SU.EXE is what is started.
        layer.RenameFile(layer.Context, SetupBin, SetupExe);
        uint32_t result = layer.StartProgram(layer.Context, SetupExe, ShowActivated);
        if (result <= StartLastFailure) ShowStartFailure(layer, result);
        return 1;
    }
    default:
        return 0;
    }
}

}  // namespace vorp
