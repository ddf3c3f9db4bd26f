// A scripted FTP server for the tests. It listens on a free port of
// 127.0.0.1 (or of ::1, Options::Ipv6), runs in a thread of its own, and plays one script per control
// connection it accepts, in the order of the scripts: exact bytes, split and
// delayed on cue, waits for the client's commands, silences, orderly closes
// and resets. It records every command line it receives.
//
//     fake::Server server(fake::Script{
//         fake::Send("220 Service ready\r\n"),
//         fake::Reply("USER", "331 Password required.\r\n"),
//         fake::Reply("PASS", "230 Logged in.\r\n"),
//         fake::Serve({{"NOOP", "200 OK\r\n"}, {"QUIT", "221 Bye.\r\n"}}),
//     });
//     ... connect the client to server.Port() and run it ...
//     EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER anna", ...}));
//     EXPECT_EQ(server.ProblemText(), "");
//
// Every wait of the server is bounded: a step's own wait, and the server's
// lifetime (Options::LifetimeMs), after which it stops by itself. The
// destructor stops it at once, also when a test failed half-way, and closes
// every socket it still holds.
//
// When a script has run to its end with the connection still open, the
// server keeps the connection open (recording what arrives) until the client
// closes it, the next client connects while a further script waits, or the
// server stops. A connection that arrives after the last script was used is
// accepted by the system but never answered.
//
// Extending it (data connections, for example): a step is any function of a
// Session (see Do); a Session gives the connection's socket, line reads with
// recording and the server's stop condition, so a new step can open a
// listener for PASV, connect back for PORT and move data in the same thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

namespace fake {

class Server;

// One accepted control connection, as the steps see it.
class Session {
public:
    Session(Server &owner, net::Raw socket);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The bytes exactly, in one write; false when the connection is gone.
    bool Send(const std::string &bytes);
    // The next command line (without its CR LF) within waitMs, recorded in
    // the server's Commands(). False on timeout, on the client's close and
    // when the server stops.
    bool ReadLine(std::string *line, int waitMs);
    // True when the client closed the connection within waitMs. Command lines
    // that arrive meanwhile are recorded (and taken).
    bool AwaitClose(int waitMs);
    // Sleeps up to ms, but ends early when the server stops; false then.
    bool Pause(int ms);

    void Close();  // orderly: the client reads the end of the data
    void Reset();  // the client sees a reset
    bool Open() const { return Socket != net::kNone; }
    bool Stopping() const;
    void Problem(const std::string &text);
    Server &Owner() { return Server_; }
    net::Raw Raw() const { return Socket; }

private:
    // Receives what is there (waiting up to waitMs) into Pending; false when
    // the client closed or the connection failed.
    bool Receive(int waitMs);
    Server &Server_;
    net::Raw Socket;
    std::string Pending;  // received bytes not yet taken as a line
};

// One step of a script; Run returns false to end the connection's script
// (the connection is then closed in order, and the next script waits for the
// next connection).
struct Step {
    std::function<bool(Session &)> Run;
    std::string Describe;
};
using Script = std::vector<Step>;

// The bytes exactly, in one write.
Step Send(std::string bytes);
// The bytes in pieces of `piece` bytes with a pause of pauseMs before each
// piece after the first.
Step Send(std::string bytes, size_t piece, int pauseMs);
// Waits up to waitMs for the next command line. A line that does not begin
// with prefix (compared without regard to case) is recorded as a problem; no
// line at all is a problem too and ends the script.
Step Expect(std::string prefix = "", int waitMs = 5000);
// Expect(prefix) and then Send(bytes).
Step Reply(std::string prefix, std::string bytes);
// Answers command lines until the client closes, QUIT was answered (the
// server then closes in order) or no command came within idleMs. A line is
// looked up whole first and then by its first word in upper case; a line
// found in neither gets `otherwise`.
Step Serve(std::map<std::string, std::string> replies, std::string otherwise = "502 Command not implemented.\r\n",
           int idleMs = 5000);
// Sends nothing for ms.
Step Silence(int ms);
// Orderly close: the client receives the end of the data.
Step Close();
// Close with SO_LINGER 0: the client sees a reset.
Step Reset();
// Waits up to waitMs for the client to close; a problem when it does not.
Step AwaitClose(int waitMs = 5000);
// Anything else; return false to end the script.
Step Do(std::function<bool(Session &)> action, std::string describe = "custom step");

struct Options {
    int LifetimeMs = 30000;  // the server stops by itself after this
    int AcceptWaitMs = 10000;  // how long a script waits for its connection
    bool Ipv6 = false;       // listen on ::1 instead of 127.0.0.1; its data steps use ::1 too
};

class Server {
public:
    explicit Server(std::vector<Script> scripts, Options options = {});
    // One connection, one script: fake::Server server({fake::Send(...), ...}).
    explicit Server(Script script, Options options = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    uint16_t Port() const { return Port_; }
    bool Ipv6() const { return Options_.Ipv6; }
    // Every command line received, without its line end, in order.
    std::vector<std::string> Commands() const;
    // Waits up to waitMs until at least count command lines were received.
    bool WaitCommands(size_t count, int waitMs);
    // Every byte received on the control connections, exactly.
    std::string Received() const;
    // What did not go as the scripts said (one text per problem).
    std::vector<std::string> Problems() const;
    std::string ProblemText() const;  // the problems joined by "; "
    // Connections accepted so far.
    int Accepted() const;
    // Waits up to waitMs until every script has run and its connection has
    // ended; true when that happened.
    bool WaitFinished(int waitMs);
    // Stops the thread; what was recorded stays readable.
    void Stop();
    bool Stopping() const;

    // Used by Session.
    void RecordLine(const std::string &line);
    void RecordBytes(const std::string &bytes);
    void RecordProblem(const std::string &text);

private:
    void Run();
    std::vector<Script> Scripts;
    Options Options_;
    net::Raw Listener = net::kNone;
    uint16_t Port_ = 0;
    std::chrono::steady_clock::time_point Deadline;
    mutable std::mutex Lock;
    std::condition_variable Changed;
    bool StopRequested = false;
    bool Finished = false;
    int AcceptedCount = 0;
    std::vector<std::string> Lines;
    std::string Bytes;
    std::vector<std::string> ProblemList;
    std::vector<net::Raw> Closing;  // closed in order, released at the end
    std::thread Thread;
    friend class Session;
};

}  // namespace fake
