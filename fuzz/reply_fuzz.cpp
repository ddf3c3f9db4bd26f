// The reply reader, fed what a server sends over a real loopback TCP
// connection, in pieces of a size the input chooses, with a read after each
// piece (so that lines arrive split at any byte), and then the server's close.
// Input: piece size (one byte; 0 sends everything at once), then the bytes.
// After 31 pieces the rest goes at once.
//
// Whatever the bytes, every reply read must leave the channel's texts
// terminated within their buffers and agree with the code it reports: a
// success is a last line of three digits (100 to 599 when it is the first
// line too) below 400, -18 a reply with a code of 400 or more; otherwise only
// -34 (a first line that is no reply), -33 (a reply over its budget), -1 (the
// connection ended first) and -22 (the rest had not come yet: the reader is
// given no time to wait, so a reply cut between two pieces ends so, and the
// next read goes on with it where it stopped).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame/channel.h"
#include "frame/settings.h"
#include "support/fuzz_input.h"
#include "transport/queue.h"
#include "transport/reply.h"
#include "zeb32.h"

namespace {

// One loopback TCP connection: the library reads from Near, the input is
// written to Far.
struct Link {
    int Near = -1;
    int Far = -1;
    Link() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            close(listener);
            return;
        }
        Near = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(Near, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            Far = accept(listener, nullptr, nullptr);
        close(listener);
        // Every piece goes out at once, not held back until the last is
        // acknowledged.
        int on = 1;
        if (Far >= 0) setsockopt(Far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Link() {
        if (Near >= 0) close(Near);
        if (Far >= 0) close(Far);
    }
};

Channel *Attached() {
    static Channel *channel = [] {
        FUZZ_CHECK(zebAttach(1, 0) == 1);
        // No wait may stretch a run: the close ends every line read, and a
        // reply that stops half-way gives up at once (with no TimeStop the
        // reader's deadline is ResponseWait from now).
        Settings.LineWait = 0;
        Settings.SleepTime = 0;
        Settings.ResponseWait = 0;
        return ChannelTable[0];
    }();
    return channel;
}

void CheckReply(Channel *channel, int32_t r) {
    const char *text = channel->ResponseText;
    FUZZ_CHECK(std::memchr(text, 0, kResponseTextSize) != nullptr);
    FUZZ_CHECK(std::memchr(channel->ErrorText, 0, kErrorTextSize) != nullptr);
    if (r > 0) {
        FUZZ_CHECK(r >= 3 && r <= static_cast<int32_t>(kResponseTextSize) - 1);
        FUZZ_CHECK(text[r] == 0);
        for (int i = 0; i < 3; ++i) FUZZ_CHECK(text[i] >= '0' && text[i] <= '9');
        // A single-line reply may end right behind its code; the last line
        // of a multi-line one has its blank.
        FUZZ_CHECK(r == 3 || text[3] == ' ' || text[3] == '\r' || text[3] == '\n');
        FUZZ_CHECK(channel->ServerCode >= 0 && channel->ServerCode < 400);
    } else {
        FUZZ_CHECK(r == ZEB_SERVER_ERROR || r == ZEB_SOCKET_CLOSED || r == ZEB_TIMEOUT || r == ZEB_BAD_REPLY ||
                   r == ZEB_REPLY_TOO_LONG);
    }
    // An error reply is read on to its last line, which the fields then
    // describe; its code is the error's own in a well-formed reply only.
    if (r > 0 || r == ZEB_SERVER_ERROR) {
        FUZZ_CHECK(channel->ServerCode == ParseReplyCode(text).Code);
        FUZZ_CHECK(channel->ResponseRest >= text && channel->ResponseRest <= text + kResponseTextSize - 1);
    }
}

// Reads replies while the queue reports data or the close, as the driver's
// reply states do; false once the connection has ended.
bool ReadWhatCame(Channel *channel, size_t *reads, size_t limit) {
    while (QueueWait(&channel->ControlQueue, 0) != 0) {
        channel->TimeStop = 0;
        int32_t r = ReadReply(channel);
        CheckReply(channel, r);
        // Every read takes at least one byte or sees the end.
        FUZZ_CHECK(++*reads <= limit);
        if (r == ZEB_SOCKET_CLOSED) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Channel *channel = Attached();
    FuzzInput in{data, size};
    size_t piece = in.Byte();
    const uint8_t *bytes = in.Data;
    size_t length = in.Size;
    if (piece == 0) piece = length > 0 ? length : 1;

    Link link;
    FUZZ_CHECK(link.Far >= 0);
    QueueReset(&channel->ControlQueue);
    channel->Reply = ReplyAssembly{};
    channel->ControlQueue.Sock = static_cast<uint32_t>(link.Near);
    channel->ControlSock = channel->ControlQueue.Sock;

    size_t reads = 0;
    // A line without its end is looked at once before it is taken as it
    // stands, so every byte may cost two reads.
    size_t limit = 2 * length + 8;
    bool open = true;
    // Past the first pieces the rest goes in one write: single bytes over a
    // long input would cost a receive each without finding more.
    constexpr int kPieces = 32;
    int pieces = 0;
    for (size_t at = 0; at < length && open; at += piece) {
        if (++pieces == kPieces) piece = length - at;
        size_t n = length - at < piece ? length - at : piece;
        FUZZ_CHECK(send(link.Far, bytes + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));
        open = ReadWhatCame(channel, &reads, limit);
    }
    shutdown(link.Far, SHUT_WR);
    for (int round = 0; open && round < 100; ++round) open = ReadWhatCame(channel, &reads, limit);
    FUZZ_CHECK(!open);  // the close is always seen

    channel->ControlSock = 0;
    channel->ControlQueue.Sock = 0;
    return 0;
}
