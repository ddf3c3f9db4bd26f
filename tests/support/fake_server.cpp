/*
 * Plays scripted control connections on one background thread and collects what clients send, for
 * the test thread to read. Run accepts one connection per script, wraps it in a Session and runs
 * the steps in order; the Session passes received bytes, lines and problems to the Server. Those
 * records and the stop and finished flags share one mutex, which is not recursive, so code holding
 * Lock must not call Stopping or a Record method. Session waits are cut into short slices with a
 * check of Stopping between them.
 */
#include "support/fake_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace fake {

namespace {

using Clock = std::chrono::steady_clock;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Upper(std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Without a space, find gives npos and substr returns the whole line, so "QUIT" stays "QUIT".
std::string FirstWord(const std::string &line) { return line.substr(0, line.find(' ')); }

// Rounds down, so with 0.6 ms left this gives 0. Callers therefore compare the clock with end
// themselves instead of taking 0 as the end of the wait.
int MillisecondsLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits are cut into slices so that a stop is seen soon.
constexpr int kSliceMs = 20;

}  // namespace

// ---- Session -------------------------------------------------------------

Session::Session(Server &owner, net::Raw socket) : Server_(owner), Socket(socket) {}

Session::~Session() { Close(); }

bool Session::Stopping() const { return Server_.Stopping(); }

void Session::Problem(const std::string &text) { Server_.RecordProblem(text); }

bool Session::Send(const std::string &bytes) {
    if (!Open()) return false;
    return net::Send(Socket, bytes);
}

// A timeout returns true with Pending unchanged, so true does not mean that bytes came. False
// means that the connection is over or the server is stopping; callers check their own deadline.
bool Session::Receive(int waitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (!Open() || Stopping()) return false;
        int ready = net::WaitReadable(Socket, std::min(kSliceMs, MillisecondsLeft(end)));
        if (ready < 0) return false;
        if (ready > 0) {
            char buffer[4096];
            int n = net::Recv(Socket, buffer, sizeof buffer);
            if (n <= 0) return false;
            std::string bytes(buffer, static_cast<size_t>(n));
            // Recorded before any splitting into lines, so Received() also holds line ends and
            // unfinished lines.
            Server_.RecordBytes(bytes);
            Pending += bytes;
            return true;
        }
        if (Clock::now() >= end) return true;
    }
}

// Looks in Pending before it looks at the clock, so a line that is already complete is returned
// even with waitMs 0. One receive may bring several lines; the rest stay in Pending for the next
// call.
bool Session::ReadLine(std::string *line, int waitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        size_t lf = Pending.find('\n');
        if (lf != std::string::npos) {
            std::string text = Pending.substr(0, lf);
            Pending.erase(0, lf + 1);
            // Only one CR before the LF is dropped, and a line ended by a bare LF is accepted too.
            if (!text.empty() && text.back() == '\r') text.pop_back();
            Server_.RecordLine(text);
            *line = text;
            return true;
        }
        if (Clock::now() >= end) return false;
        if (!Receive(MillisecondsLeft(end))) return false;
    }
}

bool Session::AwaitClose(int waitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    std::string line;
    for (;;) {
        // Complete lines are taken out even when this receive reports the end, so commands sent
        // just before the close are still recorded.
        bool open = Receive(MillisecondsLeft(end));
        while (Pending.find('\n') != std::string::npos) ReadLine(&line, 0);
        // Receive also fails when the server stops, and that must not count as a close by the
        // client.
        if (!open) return !Stopping();
        if (Clock::now() >= end) return false;
    }
}

// With ms 50 it sleeps about 20, 20 and 10 ms, checking for a stop before each slice.
bool Session::Pause(int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (Stopping()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kSliceMs, MillisecondsLeft(end))));
    }
    return true;
}

void Session::Close() {
    if (!Open()) return;
    // The end of sending goes out at once; the socket itself stays open (so
    // that late bytes from the client do not turn the close into a reset)
    // until the server ends.
    net::ShutdownSend(Socket);
    // The socket now belongs to the server, which releases it in its destructor. Setting it to
    // kNone makes Open() false, so the later Close from the Session destructor does nothing.
    std::lock_guard<std::mutex> guard(Server_.Lock);
    Server_.Closing.push_back(Socket);
    Socket = net::kNone;
}

void Session::Reset() {
    if (!Open()) return;
    net::Reset(Socket);
    Socket = net::kNone;
}

// ---- Steps ---------------------------------------------------------------

Step Send(std::string bytes) {
    return {[bytes](Session &s) { return s.Send(bytes); }, "send"};
}

Step Send(std::string bytes, size_t piece, int pauseMs) {
    if (piece == 0) piece = bytes.size();
    return {[bytes, piece, pauseMs](Session &s) {
                // "hello" with piece 2 goes out as "he", "ll", "o", with a pause before the second
                // and third. A piece of 0 was replaced by the full size above; empty bytes skip
                // the loop and send nothing.
                for (size_t at = 0; at < bytes.size(); at += piece) {
                    if (at > 0 && !s.Pause(pauseMs)) return false;
                    if (!s.Send(bytes.substr(at, piece))) return false;
                }
                return true;
            },
            "send in pieces"};
}

Step Expect(std::string prefix, int waitMs) {
    return {[prefix, waitMs](Session &s) {
                std::string line;
                if (!s.ReadLine(&line, waitMs)) {
                    s.Problem("no command line (expected '" + prefix + "')");
                    return false;
                }
                // A mismatch is recorded but the script goes on, so one wrong command does not
                // hide later ones. An empty prefix matches any line.
                if (Upper(line.substr(0, prefix.size())) != Upper(prefix))
                    s.Problem("expected '" + prefix + "', received '" + line + "'");
                return true;
            },
            "expect " + prefix};
}

Step Reply(std::string prefix, std::string bytes) {
    Step expect = Expect(prefix);
    return {[expect, bytes](Session &s) { return expect.Run(s) && s.Send(bytes); }, "reply to " + prefix};
}

Step Serve(std::map<std::string, std::string> replies, std::string otherwise, int idleMs) {
    return {[replies, otherwise, idleMs](Session &s) {
                std::string line;
                while (s.ReadLine(&line, idleMs)) {
                    // The whole line is matched with its case as sent, so a key "TYPE I" wins over
                    // "TYPE". For the second lookup "retr a.txt" becomes "RETR", so single-word
                    // keys must be in upper case.
                    auto found = replies.find(line);
                    if (found == replies.end()) found = replies.find(Upper(FirstWord(line)));
                    if (!s.Send(found != replies.end() ? found->second : otherwise)) return false;
                    if (Upper(FirstWord(line)) == "QUIT") {
                        s.Close();
                        return true;
                    }
                }
                return true;
            },
            "serve"};
}

Step Silence(int ms) {
    return {[ms](Session &s) { return s.Pause(ms); }, "silence"};
}

Step Close() {
    return {[](Session &s) {
                s.Close();
                return true;
            },
            "close"};
}

Step Reset() {
    return {[](Session &s) {
                s.Reset();
                return true;
            },
            "reset"};
}

Step AwaitClose(int waitMs) {
    return {[waitMs](Session &s) {
                if (s.AwaitClose(waitMs)) return true;
                // A stopping server is no fault of the client, so only a real timeout is recorded.
                if (!s.Stopping()) s.Problem("the client did not close the connection");
                return false;
            },
            "await close"};
}

Step Do(std::function<bool(Session &)> action, std::string describe) { return {std::move(action), describe}; }

// ---- Server --------------------------------------------------------------

Server::Server(std::vector<Script> scripts, Options options) : Scripts(std::move(scripts)), Options_(options) {
    net::Startup();
    Deadline = Clock::now() + std::chrono::milliseconds(Options_.LifetimeMs);
    Listener = net::Listen(&Port_, Options_.Ipv6);
    if (Listener == net::kNone) {
        RecordProblem(Options_.Ipv6 ? "cannot listen on ::1" : "cannot listen on 127.0.0.1");
        Finished = true;
        return;
    }
    // Started last, because Run reads the listener, the deadline and the scripts as soon as it
    // begins.
    Thread = std::thread([this] { Run(); });
}

Server::Server(Script script, Options options) : Server(std::vector<Script>{std::move(script)}, options) {}

Server::~Server() {
    // The thread must be joined before the sockets are released, since it uses Listener and adds
    // to Closing; after that, no lock is needed here.
    Stop();
    net::Close(Listener);
    for (net::Raw socket : Closing) net::Close(socket);
    net::Cleanup();
}

void Server::Stop() {
    {
        // The lock is released before the join, because the thread takes it in Stopping to see the
        // request. A second Stop finds the thread no longer joinable and returns.
        std::lock_guard<std::mutex> guard(Lock);
        StopRequested = true;
    }
    Changed.notify_all();
    if (Thread.joinable()) Thread.join();
}

bool Server::Stopping() const {
    std::lock_guard<std::mutex> guard(Lock);
    return StopRequested || Clock::now() >= Deadline;
}

void Server::Run() {
    for (size_t index = 0; index < Scripts.size() && !Stopping(); ++index) {
        net::Raw socket = net::kNone;
        auto end = Clock::now() + std::chrono::milliseconds(Options_.AcceptWaitMs);
        while (socket == net::kNone && !Stopping() && Clock::now() < end)
            socket = net::Accept(Listener, kSliceMs);
        if (socket == net::kNone) {
            if (!Stopping()) RecordProblem("script " + std::to_string(index + 1) + ": no connection came");
            // Ends the whole run: later scripts are not tried once one has waited in vain.
            break;
        }
        {
            std::lock_guard<std::mutex> guard(Lock);
            ++AcceptedCount;
        }
        Session session(*this, socket);
        for (const Step &step : Scripts[index]) {
            if (!session.Open()) break;
            if (!step.Run(session)) {
                session.Close();
                break;
            }
        }
        // Hold an open connection until the client ends it, or until the
        // next script's client knocks.
        bool another = index + 1 < Scripts.size();
        while (session.Open() && !Stopping()) {
            // Only looks at the listener without accepting, so the waiting connection is left for
            // the next script's Accept.
            if (another && net::WaitReadable(Listener, 0) == 1) break;
            if (session.AwaitClose(kSliceMs)) break;
        }
    }
    {
        // Every Session is destroyed by now, so whoever sees Finished knows that the connections
        // have been ended and their records are complete.
        std::lock_guard<std::mutex> guard(Lock);
        Finished = true;
    }
    Changed.notify_all();
}

// The predicate is checked before waiting, so lines that came earlier count. The count covers all
// connections together, not just the current one.
bool Server::WaitCommands(size_t count, int waitMs) {
    std::unique_lock<std::mutex> guard(Lock);
    return Changed.wait_for(guard, std::chrono::milliseconds(waitMs), [this, count] { return Lines.size() >= count; });
}

bool Server::WaitFinished(int waitMs) {
    std::unique_lock<std::mutex> guard(Lock);
    return Changed.wait_for(guard, std::chrono::milliseconds(waitMs), [this] { return Finished; });
}

void Server::RecordLine(const std::string &line) {
    {
        std::lock_guard<std::mutex> guard(Lock);
        Lines.push_back(line);
    }
    Changed.notify_all();
}

void Server::RecordBytes(const std::string &bytes) {
    std::lock_guard<std::mutex> guard(Lock);
    Bytes += bytes;
}

void Server::RecordProblem(const std::string &text) {
    std::lock_guard<std::mutex> guard(Lock);
    ProblemList.push_back(text);
}

// Returns a copy made under the lock, so a test may read it while the thread is still recording.
std::vector<std::string> Server::Commands() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Lines;
}

std::string Server::Received() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Bytes;
}

std::vector<std::string> Server::Problems() const {
    std::lock_guard<std::mutex> guard(Lock);
    return ProblemList;
}

// Takes no lock itself, because Problems() does and hands back a copy.
std::string Server::ProblemText() const {
    std::string text;
    for (const std::string &problem : Problems()) text += (text.empty() ? "" : "; ") + problem;
    return text;
}

int Server::Accepted() const {
    std::lock_guard<std::mutex> guard(Lock);
    return AcceptedCount;
}

}  // namespace fake
