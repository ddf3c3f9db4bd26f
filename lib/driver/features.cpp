// The features of the server a channel with UTF-8 names asks for after the
// login (120-123):
//
//   ... 107 PASS -> 120 FEAT -> 121 211 lists UTF8 -> 122 OPTS UTF8 ON -> 123 -> end
//
// A server that knows no FEAT (500, 502), refuses it, or lists no UTF8 is
// used as it is: the login has succeeded already, and the names go out as
// the caller wrote them. Only what ends every reply read (no answer within
// ResponseWait, a lost connection, a reply that is no reply) ends the
// operation here too, as the connection can no longer be trusted.
#include "driver/features.h"

#include "driver/driver.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "transport/reply.h"
#include "zeb32.h"

namespace {

bool SameText(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// A local directory still as zebAttach took it from the process's current
// directory is read again in the new coding, so that it goes on naming the
// same directory (on Win32 the two codings spell a name outside ASCII
// differently). One the caller set is the caller's text, and stays.
void RereadDefaultLocalDir(Channel *channel, int32_t utf8) {
    char current[kPathSize + 1];
    if (PlatCurrentDir(current, kPathSize - 1, LocalNameCoding(channel)) == 0 || !SameText(current, channel->LocalDir)) {
        channel->Utf8Names = utf8;
        return;
    }
    channel->Utf8Names = utf8;
    PlatCurrentDir(channel->LocalDir, kPathSize - 1, LocalNameCoding(channel));
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The reply to FEAT or OPTS has been read when this is not kStateContinues:
// 1 for a positive reply, 0 for a refusal; any other failure has gone
// through the funnel and is the operation's result.
int32_t FeatureReply(Channel *channel, int32_t *outcome) {
    int32_t r = ReplyStep(channel, kReplyCompletion, channel->TimeStop);
    if (r == kReplyPending || r == kReplyPreliminary) return kStateContinues;
    if (r < 0 && r != ZEB_SERVER_ERROR) return ReplyFailure(channel, r);
    *outcome = r > 0 ? 1 : 0;
    return 0;
}

}  // namespace

int32_t AfterLogin(const Channel *channel) { return channel->Utf8Names ? 120 : 0; }

bool FeaturesListUtf8(const char *reply) {
    static const char kWord[] = "UTF8";
    for (const char *line = reply; *line;) {
        // Feature lines begin with a blank (RFC 2389 section 3.2).
        if (IsBlank(line[0])) {
            const char *p = line;
            while (IsBlank(*p)) ++p;
            uint32_t i = 0;
            while (kWord[i] && Upper(p[i]) == kWord[i]) ++i;
            if (kWord[i] == 0 && (p[i] == 0 || p[i] == '\r' || p[i] == '\n' || IsBlank(p[i]))) return true;
        }
        while (*line && *line != '\n') ++line;
        if (*line == '\n') ++line;
    }
    return false;
}

int32_t FeatSend(Channel *channel, uint32_t now) {
    channel->ServerUtf8 = kServerUtf8Unknown;
    return SendCommandState(channel, now, 121, ZEB_WRITE_ERROR, "FEAT\r\n");
}

int32_t FeatReply(Channel *channel, uint32_t) {
    int32_t positive = 0;
    int32_t r = FeatureReply(channel, &positive);
    if (r != 0) return r;
    channel->WaitUntil = 0;
    channel->TimeStop = 0;
    if (positive && FeaturesListUtf8(channel->WholeReply)) {
        // A server that lists UTF8 names its files in UTF-8 (RFC 2640
        // section 3.2), whatever it answers to OPTS.
        channel->ServerUtf8 = kServerListsUtf8;
        channel->WaitWritable = 1;
        channel->NextState = 122;
        return kStateContinues;
    }
    LogText(channel, "The server lists no UTF8; names go out as they are\r\n");
    channel->NextState = 0;
    return kStateContinues;
}

int32_t OptsUtf8Send(Channel *channel, uint32_t now) {
    return SendCommandState(channel, now, 123, ZEB_WRITE_ERROR, "OPTS UTF8 ON\r\n");
}

int32_t OptsUtf8Reply(Channel *channel, uint32_t) {
    int32_t positive = 0;
    int32_t r = FeatureReply(channel, &positive);
    if (r != 0) return r;
    if (positive) channel->ServerUtf8 = kServerTookOptsUtf8;
    if (!positive) LogText(channel, "The server refused OPTS UTF8 ON; names go out as they are\r\n");
    channel->WaitUntil = 0;
    channel->TimeStop = 0;
    channel->NextState = 0;
    return kStateContinues;
}

int32_t NameCodingSetInteger(Channel *channel, int32_t code, int32_t value) {
    if (code != ZEB_SET_UTF8_NAMES) return -1;  // a query, no setting
    if (value != 0 && value != 1) return ZEB_CANNOT_COMPLY;
    if (value != channel->Utf8Names) RereadDefaultLocalDir(channel, value);
    return value;
}

int32_t NameCodingGetInteger(const Channel *channel, int32_t code) {
    return code == ZEB_SET_UTF8_NAMES ? channel->Utf8Names : channel->ServerUtf8;
}
