// The control commands: one command state and one reply state each.
// zebHello, zebSetServerDir, zebGetServerDir, zebDelFile, zebDelServerDir,
// zebMakeServerDir, zebSetMode, zebCommand.
#include "driver/arguments.h"
#include "driver/batch.h"
#include "driver/driver.h"
#include "driver/funnel.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/slots.h"
#include "transport/text.h"
#include "zeb32.h"

namespace {

// A raw command is sent with the CR LF the library adds, and the line stays
// within the 255 characters of its buffer.
constexpr uint32_t kRawCommandLimit = kPathSize - 2;

// The export frame of a command that takes one text argument. A text that
// is refused leaves the channel as it was and sends nothing.
int32_t RunWithText(Channel *record, const char *marker, char *(Channel::*field), const char *text,
                    int32_t firstState, uint32_t limit = kPathSize) {
    LogText(record, marker);
    if (int32_t r = TakeArgument(record, record->*field, text, limit); r < 0) return r;
    return RunOperation(record, firstState, true);
}

int32_t RunWithText(int32_t channel, const char *marker, char *(Channel::*field), const char *text,
                    int32_t firstState) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    return RunWithText(record, marker, field, text, firstState);
}

int32_t RunPlain(int32_t channel, const char *marker, int32_t firstState) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, marker);
    return RunOperation(record, firstState, true);
}

}  // namespace

int32_t NoopSend(Channel *channel, uint32_t now) {
    // A keep-alive that cannot be sent means the connection is gone.
    return SendCommandState(channel, now, 241, ZEB_CONNECT_ERROR, "NOOP\r\n");
}
int32_t NoopReply(Channel *channel, uint32_t) { return ReplyThen(channel, 0); }

int32_t CwdSend(Channel *channel, uint32_t now) {
    return SendCommandState(channel, now, 502, ZEB_WRITE_ERROR, "CWD %s\r\n", channel->ServerDir);
}
int32_t CwdReply(Channel *channel, uint32_t) {
    int32_t r = ReplyThen(channel, 0);
    if (r == kStateContinues && channel->NextState == 0)
        LogLine(channel, "Server directory is '%s'\r\n", channel->ServerDir);
    return r;
}

int32_t PwdSend(Channel *channel, uint32_t now) {
    return SendCommandState(channel, now, 522, ZEB_WRITE_ERROR, "PWD\r\n");
}
int32_t PwdReply(Channel *channel, uint32_t) {
    int32_t r = ReplyThen(channel, 0);
    if (r != kStateContinues || channel->NextState != 0) return r;
    // The directory follows the reply code: for the quoted form of a 257
    // reply it starts just past the opening quote and ends at the next
    // single quote; a quote inside the name is doubled (RFC 959, Appendix
    // II), and stands in the name once. The line end is no part of it,
    // whether the server ends its lines with CR LF or with LF alone.
    const char *rest = channel->ResponseRest;
    if (!rest || rest < channel->ResponseText ||
        static_cast<uint32_t>(rest - channel->ResponseText) > BoundedLength(channel->ResponseText))
        rest = "";
    const bool quoted = rest > channel->ResponseText && rest[-1] == '"';
    uint32_t kept = 0;
    for (const char *p = rest; *p && *p != '\r' && *p != '\n' && kept < kPathSize; ++p) {
        if (*p == '"') {
            if (!quoted || p[1] != '"') break;
            ++p;
        }
        channel->ServerDir[kept++] = *p;
    }
    channel->ServerDir[kept] = 0;
    LogLine(channel, "Server directory is '%s'\r\n", channel->ServerDir);
    return r;
}

int32_t DeleSend(Channel *channel, uint32_t now) {
    return SendCommandState(channel, now, 542, ZEB_WRITE_ERROR, "DELE %s\r\n", channel->FileName);
}
int32_t DeleReply(Channel *channel, uint32_t) { return ReplyThen(channel, 0); }

int32_t RmdSend(Channel *channel, uint32_t now) {
    return SendCommandState(channel, now, 602, ZEB_WRITE_ERROR, "RMD %s\r\n", channel->FileName);
}
int32_t RmdReply(Channel *channel, uint32_t) { return ReplyThen(channel, 0); }

int32_t MkdSend(Channel *channel, uint32_t now) {
    return SendCommandState(channel, now, 611, ZEB_WRITE_ERROR, "MKD %s\r\n", channel->FileName);
}
int32_t MkdReply(Channel *channel, uint32_t) { return ReplyThen(channel, 0); }

int32_t TypeSend(Channel *channel, uint32_t now) {
    return SendCommandState(channel, now, 702, ZEB_WRITE_ERROR, channel->BinaryMode == 1 ? "TYPE I\r\n" : "TYPE A\r\n");
}
int32_t TypeReply(Channel *channel, uint32_t) { return ReplyThen(channel, 0); }

int32_t RawSend(Channel *channel, uint32_t now) {
    CopyLine(channel->CommandLine, channel->UserCommand, kPathSize);
    LogLine(channel, "'%s'\r\n", IsPasswordCommand(channel->CommandLine) ? "PASS" : channel->CommandLine);
    // The export took at most 253 characters, so the line end always fits.
    AppendText(channel->CommandLine, "\r\n", kPathSize + 1);
    return SendPreparedLine(channel, now, 751, ZEB_WRITE_ERROR);
}
int32_t RawReply(Channel *channel, uint32_t) { return ReplyThen(channel, 0); }

extern "C" ZEBEXPORT int32_t ZEBAPI zebHello(int32_t channel) { return RunPlain(channel, "*** zebHello\r\n", 240); }

extern "C" ZEBEXPORT int32_t ZEBAPI zebSetServerDir(int32_t channel, const char *directory) {
    return RunWithText(channel, "*** zebSetServerDir\r\n", &Channel::ServerDir, directory, 501);
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebGetServerDir(int32_t channel, char *buffer, int32_t size) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebGetServerDir\r\n");
    ArmOperation(record, 521);
    if (!record->AutoCall) return 0;
    int32_t r = DriveOperation(record, true);
    if (r < 0) return r;
    // The buffer holds size + 1 bytes: none at all for a negative size.
    if (size >= 0) CopyText(buffer, record->ServerDir, static_cast<uint32_t>(size));
    return static_cast<int32_t>(BoundedLength(record->ServerDir));
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebDelFile(int32_t channel, const char *name) {
    return RunWithText(channel, "*** zebDelFile\r\n", &Channel::FileName, name, 541);
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebDelServerDir(int32_t channel, const char *directory) {
    return RunWithText(channel, "*** zebRemoveServerDir\r\n", &Channel::FileName, directory, 601);
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebMakeServerDir(int32_t channel, const char *directory) {
    return RunWithText(channel, "*** zebMakeServerDir\r\n", &Channel::FileName, directory, 610);
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebSetMode(int32_t channel, int32_t mode) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebSetMode\r\n");
    char letter = static_cast<char>(mode & 0xFF);
    if (letter == 'A') record->BinaryMode = 0;
    else if (letter == 'B') record->BinaryMode = 1;
    else return ZEB_BAD_MODE;
    return RunOperation(record, 701, true);
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebCommand(int32_t channel, const char *command) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    if (record->Batch) return RunCommandBatch(record, command);
    return RunWithText(record, "*** zebCommand\r\n", &Channel::UserCommand, command, 750, kRawCommandLimit);
}
