// The debug log: opening, writing and closing a channel's log, the trace
// target shared by all channels, the log's string codes and zebDebug.
#include "frame/log.h"

#include <cstdarg>

#include "frame/channel.h"
#include "frame/settings.h"
#include "frame/slots.h"
#include "zeb32.h"

// Every channel's traces go to one handle while the channels may run on
// threads of their own. A trace written through a handle that another thread
// has just closed would land in whatever file or socket was given that number
// next (a download, a data connection), so the handle is read for a write,
// and changed, only under LibraryLock; the atomic lets the common case, no
// trace at all, pass without taking the lock.
std::atomic<int32_t> TraceFile{0};

static void WriteTrace(const void *data, uint32_t length) {
    // Without an attach there is no lock, and no channel log to trace to.
    // The listing functions trace without a channel, perhaps while another
    // thread releases the library: counted in, the lock stays alive until
    // the trace is written.
    if (!EnterLibrary()) return;
    PlatLockEnter(&LibraryLock);
    int32_t file = TraceFile;
    if (file != 0) PlatFileWrite(file, data, length);
    PlatLockLeave(&LibraryLock);
    LeaveLibrary();
}

void LogLine(Channel *channel, const char *format, ...) {
    if (!channel || channel->LogFile == 0) return;
    va_list args;
    va_start(args, format);
    PlatFormatV(channel->LogLine, kLogLineSize, format, args);
    va_end(args);
    PlatFileWrite(channel->LogFile, channel->LogLine, BoundedLength(channel->LogLine));
}

void LogText(Channel *channel, const char *text) {
    if (!channel || channel->LogFile == 0 || !text) return;
    PlatFileWrite(channel->LogFile, text, BoundedLength(text));
}

void LogBytes(Channel *channel, const void *data, uint32_t length) {
    if (!channel || channel->LogFile == 0 || length == 0) return;
    PlatFileWrite(channel->LogFile, data, length);
}

void TraceLine(const char *format, ...) {
    if (TraceFile == 0) return;
    char line[kFormatLimit];
    va_list args;
    va_start(args, format);
    uint32_t n = PlatFormatV(line, sizeof line, format, args);
    va_end(args);
    WriteTrace(line, n);
}

void TraceBytes(const void *data, uint32_t length) {
    if (TraceFile == 0 || length == 0) return;
    WriteTrace(data, length);
}

void LogVersionLine(Channel *channel) {
    int32_t version = VersionValue();
    LogLine(channel, "ZEB Win32 Version %d.%d.%d Build %d\r\n", static_cast<int>((version >> 8) & 0xFF),
            static_cast<int>((version >> 4) & 0xF), static_cast<int>(version & 0xF), static_cast<int>(BuildNumber()));
}

int32_t OpenLog(Channel *channel, const char *path) {
    int32_t file = PlatFileCreate(path, false, LocalNameCoding(channel));
    PlatLockEnter(&LibraryLock);
    // A log the channel had open is closed, so that a host that starts a new
    // log now and then does not lose a descriptor each time.
    if (channel->LogFile != 0) {
        if (TraceFile == channel->LogFile) TraceFile = 0;
        PlatFileClose(channel->LogFile);
        channel->LogFile = 0;
    }
    if (file > 0) {
        channel->LogFile = file;
        TraceFile = file;
    }
    PlatLockLeave(&LibraryLock);
    return file > 0 ? file : -1;
}

void CloseLog(Channel *channel) {
    if (channel->LogFile == 0) return;
    PlatLockEnter(&LibraryLock);
    PlatFileClose(channel->LogFile);
    channel->LogFile = 0;
    // The trace stops with any close, also when it went to another
    // channel's log, until some channel opens a log again.
    TraceFile = 0;
    PlatLockLeave(&LibraryLock);
}

int32_t CountLines(const char *text) {
    if (!text) return 0;
    int32_t lines = 0;
    for (; *text; ++text)
        if (*text == '\n') ++lines;
    return lines;
}

int32_t LogSetString(Channel *record, int32_t code, const char *text) {
    const char *shown = text ? text : "";
    switch (code) {
    case ZEB_STR_OPEN_LOG:
        return OpenLog(record, text);
    case ZEB_STR_WRITE_LOG:
        LogLine(record, "%s\r\n", shown);
        return record->LogFile;
    default:
        return -1;
    }
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebDebug(int32_t channel, int32_t a, int32_t b, int32_t c) {
    (void)a;
    (void)b;
    (void)c;
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebDebug\r\n");
    return 1;
}
