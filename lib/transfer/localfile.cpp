// The channel's local directory and the local files of transfers:
// zebSetLocalDir, zebGetLocalDir, the writability probe and the opening of
// a transfer's file. Every local name is taken relative to LocalDir.
#include "driver/arguments.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/slots.h"
#include "transfer/textmode.h"
#include "transfer/transfer.h"
#include "transport/text.h"
#include "zeb32.h"

namespace {

// A directory keeps at most 254 characters, so that the separator still fits.
constexpr uint32_t kDirectoryLimit = kPathSize - 1;

const char *SeparatorText() {
    static char text[2] = {PlatPathSeparator(), 0};
    return text;
}

bool EndsWithSeparator(const char *text, uint32_t length) {
    return length > 0 && text[length - 1] == PlatPathSeparator();
}

}  // namespace

int32_t ProbeLocalDir(const char *directory, uint32_t length, PlatNameCoding coding) {
    // A drive letter or a lone separator cannot be tried this way.
    if (length <= 1) return 0;
    // Directory, separator and a probe name: 255 + 1 + 16 characters.
    char path[kPathSize + 32];
    CopyText(path, directory, length);
    if (!EndsWithSeparator(path, length)) AppendText(path, SeparatorText(), sizeof path);
    const uint32_t stem = BoundedLength(path);
    // The probe gets a name of its own, created only where no such name
    // exists: a file of the user's, or a link planted under a name the
    // library is known to use, is never opened, followed or emptied. Another
    // process probing at the same moment takes another name.
    static uint32_t counter = 0;
    uint32_t seed = PlatTick() ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&length));
    int32_t file = -1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint32_t tag = seed + 0x9E3779B9u * ++counter;
        path[stem] = 0;
        char name[20];
        PlatFormat(name, sizeof name, "$$$$%08lX.TMP", static_cast<unsigned long>(tag));
        AppendText(path, name, sizeof path);
        file = PlatFileCreateNew(path, true, coding);
        if (file != PlatFileExists) break;
    }
    if (file > 0) {
        PlatFileClose(file);
        PlatFileDelete(path, coding);
    }
    return file > 0 ? file : -1;
}

namespace {

// Builds the path of name inside LocalDir into path (kPathSize bytes):
// LocalDir, a separator unless it ends with one or is empty, the name. Its
// length, or -1 when it would need more than 254 characters.
int32_t BuildLocalPath(const Channel *channel, const char *name, char *path) {
    uint32_t directory = BoundedLength(channel->LocalDir);
    uint32_t separator = directory > 0 && !EndsWithSeparator(channel->LocalDir, directory) ? 1 : 0;
    uint32_t length = BoundedLength(name);
    if (directory + separator + length > kDirectoryLimit) return -1;
    CopyText(path, channel->LocalDir, directory);
    if (separator) AppendText(path, SeparatorText(), kPathSize);
    AppendText(path, name, kPathSize);
    return static_cast<int32_t>(directory + separator + length);
}

// Whether the file could be positioned at offset. A refused seek answers
// -1, which is also the offset -1 itself: only a position of 0 or more
// that is the one asked for counts.
bool PositionedAt(int32_t file, int64_t offset) {
    int64_t position = PlatFileSeek(file, offset);
    return position >= 0 && position == offset;
}

void LogSeekRefused(Channel *channel, const char *path) {
    char offset[24];
    FormatDecimal(channel->SeekOffset, offset);
    LogLine(channel, "Cannot position '%s' at %s\r\n", path, offset);
}

void LogPathTooLong(Channel *channel, const char *name) {
    uint32_t directory = BoundedLength(channel->LocalDir);
    bool separator = directory > 0 && !EndsWithSeparator(channel->LocalDir, directory);
    LogLine(channel, "Cannot open '%s%s%s'\r\n", channel->LocalDir, separator ? SeparatorText() : "", name);
}

}  // namespace

bool LocalNameStaysInside(Channel *channel, const char *name) {
    // A caller who emptied LocalDir asked for names as given, relative to
    // the current directory: paths of its own choosing, which the tools and
    // the Python module pass whole. Only names taken inside a LocalDir (the
    // default: the directory of the attach) are held to it.
    if (channel->LocalDir[0] == 0) return true;
    // Either separator splits a name where the system takes either ('/'
    // everywhere, '\\' on Win32 too). A name from the root is appended to
    // LocalDir all the same, and stays inside.
    const char separator = PlatPathSeparator();
    auto isSeparator = [separator](char c) { return c == '/' || c == separator; };
    bool inside = true;
    for (uint32_t start = 0; inside && name[start] != 0;) {
        uint32_t end = start;
        while (name[end] != 0 && !isSeparator(name[end])) ++end;
        const uint32_t length = end - start;
        if ((length == 2 && name[start] == '.' && name[start + 1] == '.') ||
            PlatSpecialNameSegment(name + start, length, start == 0))
            inside = false;
        start = name[end] != 0 ? end + 1 : end;
    }
    if (!inside) LogLine(channel, "Refused local name '%s': it leaves the local directory\r\n", name);
    return inside;
}

bool LocalPositionRefused(Channel *channel, const char *name) {
    char path[kPathSize];
    if (channel->SeekOffset == 0 || BuildLocalPath(channel, name, path) < 0) return false;
    // The transfer itself opens the file later and reports a missing one
    // then, as it always did.
    int32_t file = PlatFileOpen(path, PlatOpenWrite, LocalNameCoding(channel));
    if (file <= 0) return false;
    const bool refused = !PositionedAt(file, channel->SeekOffset);
    PlatFileClose(file);
    if (refused) LogSeekRefused(channel, path);
    return refused;
}

bool LocalPathFits(Channel *channel, const char *name) {
    char path[kPathSize];
    if (BuildLocalPath(channel, name, path) >= 0) return true;
    LogPathTooLong(channel, name);
    return false;
}

int32_t OpenLocalFile(Channel *channel, const char *name, LocalFileMode mode) {
    // The exports hand over names they have checked; anything else is no
    // name of a file this library may open.
    if (ArgumentLength(name, kPathSize) < 0) {
        channel->SeekOffset = 0;
        LogText(channel, "Cannot open a name that is too long or broken by a line end\r\n");
        return -1;
    }
    CopyLine(channel->FileName, name, kPathSize);
    // The path is built in TransferBuffer, which no transfer uses while its
    // file is being opened. A path that does not fit is not cut to some
    // other file's: nothing is opened or created.
    char *path = reinterpret_cast<char *>(channel->TransferBuffer);
    if (BuildLocalPath(channel, channel->FileName, path) < 0) {
        channel->SeekOffset = 0;
        LogPathTooLong(channel, channel->FileName);
        return -1;
    }

    int32_t file;
    switch (mode) {
    case kLocalCreate: file = PlatFileCreate(path, false, LocalNameCoding(channel)); break;
    case kLocalAppend: file = PlatFileOpen(path, PlatOpenWrite, LocalNameCoding(channel)); break;
    default: file = PlatFileOpen(path, PlatOpenRead, LocalNameCoding(channel)); break;
    }
    // A position the system refuses leaves the file where it was, at its
    // start: writing or sending from there would overwrite the start of the
    // file or send all of it. The open fails instead. A file just opened
    // stands at its start already: with no offset nothing is asked of the
    // system, so that a FIFO or a device, which cannot seek, is written or
    // read as it is.
    if (mode != kLocalCreate && file > 0 && channel->SeekOffset != 0 && !PositionedAt(file, channel->SeekOffset)) {
        LogSeekRefused(channel, path);
        PlatFileClose(file);
        file = -1;
    }
    BeginTextTransfer(channel);
    channel->SeekOffset = 0;
    if (file < 0) LogLine(channel, "Cannot open '%s'\r\n", path);
    else LogLine(channel, "'%s' opened\r\n", path);
    return file;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebSetLocalDir(int32_t channel, const char *directory) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebSetLocalDir\r\n");
    int32_t length = ArgumentLength(directory, kPathSize);
    if (length == kTextLineBreak) return RefuseArgument(record, length);
    // LocalDir keeps 254 characters and the separator; a longer directory
    // is not cut to some other one.
    if (length == kTextTooLong ||
        (static_cast<uint32_t>(length) > kDirectoryLimit && !EndsWithSeparator(directory, static_cast<uint32_t>(length)))) {
        LogText(record, "Local directory too long\r\n");
        return ZEB_FILE_OPEN_ERROR;
    }
    if (ProbeLocalDir(directory, static_cast<uint32_t>(length), LocalNameCoding(record)) < 0) return ZEB_CANNOT_COMPLY;
    uint32_t kept = CopyLine(record->LocalDir, directory, static_cast<uint32_t>(length));
    // Empty: files are opened relative to the process's current directory.
    if (kept == 0) return 0;
    if (!EndsWithSeparator(record->LocalDir, kept)) AppendText(record->LocalDir, SeparatorText(), kPathSize + 1);
    LogLine(record, "Local directory is '%s'\r\n", record->LocalDir);
    return 0;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebGetLocalDir(int32_t channel, char *buffer, int32_t size) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebGetLocalDir\r\n");
    LogLine(record, "Local directory is '%s'\r\n", record->LocalDir);
    // The buffer holds size + 1 bytes: none at all for a negative size.
    if (size < 0) return 0;
    return static_cast<int32_t>(CopyText(buffer, record->LocalDir, static_cast<uint32_t>(size)));
}
