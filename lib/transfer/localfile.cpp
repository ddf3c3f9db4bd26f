// The channel's local directory and the local files of transfers:
// zebSetLocalDir, zebGetLocalDir, the writability probe and the opening of
// a transfer's file. Every local name is taken relative to LocalDir.
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/slots.h"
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

int32_t ProbeLocalDir(const char *directory) {
    // Directory, separator, "$$$$.TMP": 254 + 1 + 8 characters and the zero.
    char path[268];
    uint32_t length = CopyLine(path, directory, kDirectoryLimit);
    // A drive letter or a lone separator cannot be tried this way.
    if (length <= 1) return 0;
    if (!EndsWithSeparator(path, length)) AppendText(path, SeparatorText(), sizeof path);
    AppendText(path, "$$$$.TMP", sizeof path);
    int32_t file = PlatFileCreate(path, true);
    if (file > 0) {
        PlatFileClose(file);
        PlatFileDelete(path);
    }
    return file;
}

int32_t OpenLocalFile(Channel *channel, const char *name, LocalFileMode mode) {
    CopyLine(channel->FileName, name, kPathSize);
    // The path is built in TransferBuffer, which no transfer uses while its
    // file is being opened.
    char *path = reinterpret_cast<char *>(channel->TransferBuffer);
    uint32_t length = CopyText(path, channel->LocalDir, kDirectoryLimit);
    if (length > 0 && !EndsWithSeparator(path, length)) AppendText(path, SeparatorText(), kPathSize);
    AppendText(path, channel->FileName, kPathSize);

    int32_t file;
    switch (mode) {
    case kLocalCreate: file = PlatFileCreate(path, false); break;
    case kLocalAppend: file = PlatFileOpen(path, PlatOpenWrite); break;
    default: file = PlatFileOpen(path, PlatOpenRead); break;
    }
    if (mode != kLocalCreate && file > 0) PlatFileSeek(file, channel->SeekOffset);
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
    if (ProbeLocalDir(directory) < 0) return ZEB_CANNOT_COMPLY;
    uint32_t length = CopyLine(record->LocalDir, directory, kDirectoryLimit);
    // Empty: files are opened relative to the process's current directory.
    if (length == 0) return 0;
    if (!EndsWithSeparator(record->LocalDir, length)) AppendText(record->LocalDir, SeparatorText(), kPathSize + 1);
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
