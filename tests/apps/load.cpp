// The load run: every channel of the library at once against one real
// server, from several threads. Six threads drive their channels side by
// side in the caller-driven style (zebDriver on each in turn), two use the
// blocking style (their channels take turns); each channel logs on, works in
// a directory of its own and repeats a cycle of mixed operations (TYPE,
// upload, download, NLST, LIST, NOOP, SYST, MKD, RMD, PWD, DELE, and every
// fourth cycle QUIT and a new login) until the time is up; half of each
// thread's channels move their data on the bulk path. Every file must
// arrive byte-exact, every operation must succeed, and at checkpoints, where
// every channel rests between two operations, the process's open
// descriptors and resident memory are taken: the last checkpoint must show
// no more descriptors than the first and no more than a small growth of
// memory.
//
//   zeb_load WORKDIR SECONDS [CHECKPOINT_SECONDS] [--no-memory-check] [--tag NAME]
//            [--close-pause PERCENT] [--change-settings]
//
// The first checkpoint follows the first cycle of every channel; then one
// every CHECKPOINT_SECONDS (default: none until the end). The memory check is
// left out under ThreadSanitizer, whose shadow memory grows with every new
// address the program touches. The channels' directories on the server are
// load-N, or NAME-N with --tag, so that two runs can share the server. Ends
// with "N passed, N failed"; exits 0 only when nothing failed. With
// --close-pause the pauses that every socket close holds the library's lock
// for are scaled (ZEB_SET_CLOSE_PAUSE): at 0 the channels stop waiting for
// one another there, and a short run goes through many more interleavings.
// With --change-settings every lane changes one library-wide setting
// (SleepTime, BlockSize, a deadline) through its own channel before each
// NOOP, so that the settings change while the other lanes' transfers read
// them; the values stay close to the run's own.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/app_support.h"
#include "support/server_env.h"
#include "zeb32.h"

namespace {

constexpr int kThreads = 8;
constexpr int kChannelsPerThread = 4;
constexpr int kChannels = kThreads * kChannelsPerThread;  // all the library has
// Memory may grow this much between the first and the last checkpoint: the
// C library's heap keeps what the threads' small allocations last needed.
constexpr int64_t kMemoryTolerance = 1 << 20;

// One channel and what it is doing.
struct Lane {
    int32_t Channel = 0;
    bool Passive = false;
    bool Blocking = false;       // the blocking style (AutoCall 1), else caller-driven
    std::string RemoteDir;       // its directory on the server
    std::string Local;           // its local directory, as this process opens it
    uint64_t Cycles = 0;         // cycles completed
    uint64_t Operations = 0;     // operations completed
    std::string Failure;         // the first failure; the lane stops there
    uint64_t SentSize = 0;       // this cycle's upload: its size and SHA-256
    std::string SentHash;
    bool LoggedOff = false;      // between a QUIT and the next login
    // Made once: the run measures its own memory, so buffers that come and go
    // with every cycle would blur what the library does.
    std::vector<char> ListBuffer = std::vector<char>(1 << 16);
};

// One operation: Arm calls the export, which in the caller-driven style only
// arms it (the lane's thread then drives it with zebDriver) and in the
// blocking style runs it to its end; Check looks at the outcome.
struct Step {
    std::string Name;
    std::function<int32_t(Lane &)> Arm;
    std::function<std::string(Lane &)> Check;
};

const RealServer *Server = nullptr;
bool ChangeSettings = false;

// One library-wide setting changed to one of two nearby values, chosen by
// the lane's channel and cycle.
void ChangeOneSetting(const Lane &lane) {
    struct Choice {
        int32_t Code;
        int32_t Values[2];
    };
    static const Choice choices[] = {
        {ZEB_SET_SLEEP_TIME, {1, 2}},           {ZEB_SET_BLOCK_SIZE, {8192, 4096}},
        {ZEB_SET_LINE_WAIT, {5000, 4999}},      {ZEB_SET_RESPONSE_WAIT, {60000, 59999}},
        {ZEB_SET_BLOCK_WAIT, {60000, 59999}},   {ZEB_SET_DATA_CONNECT_WAIT, {25000, 24999}},
    };
    uint64_t r = static_cast<uint64_t>(lane.Channel) + lane.Cycles;
    const Choice &c = choices[r % std::size(choices)];
    zebSetInteger(lane.Channel, c.Code, c.Values[(r / std::size(choices)) % 2]);
}

// What an Arm returns when the test itself could not prepare the operation.
constexpr int32_t kNoLocalFile = -9999;
constexpr int32_t kNoLog = -9998;

std::string ArmFailure(const Lane &lane, int32_t r) {
    if (r == kNoLocalFile) return "cannot write the local file";
    if (r == kNoLog) return "cannot open its log";
    return "arming gave " + DescribeResult(lane.Channel, r);
}

uint64_t Mix(uint64_t a, uint64_t b) { return (a + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull ^ (b * 0x94D049BB133111EBull); }

std::string NoCheck(Lane &) { return ""; }

std::string ReplyStarts(Lane &lane, const char *code) {
    std::string reply = LastReply(lane.Channel);
    if (reply.rfind(code, 0) != 0) return "reply \"" + reply + "\", expected " + code;
    return "";
}

std::string ListingIs(Lane &lane, const std::string &expected) {
    std::string text(lane.ListBuffer.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string name = text.substr(text.find_last_of(" /") == std::string::npos ? 0 : text.find_last_of(" /") + 1);
    if (text.find('\n') != std::string::npos || name != expected) return "listing \"" + text + "\", expected " + expected;
    return "";
}

std::string SameFile(const Lane &lane, const char *what, const std::string &path) {
    int64_t size = FileSize(path);
    if (size != static_cast<int64_t>(lane.SentSize))
        return std::string(what) + " has " + std::to_string(size) + " bytes, not the " + std::to_string(lane.SentSize) + " sent";
    if (FileSha256(path) != lane.SentHash) return std::string(what) + " differs from what was sent";
    return "";
}

// Every channel keeps a debug log, as a host that looks into a problem
// does; a new one each cycle (the two names in turn), so that opening a log
// while one is open, closing one while other channels trace into it, and the
// trace that follows the log opened last all happen under load.
bool OpenLog(Lane &lane) {
    std::string name = lane.Cycles % 2 == 0 ? "zeb-a.log" : "zeb-b.log";
    return zebSetString(lane.Channel, ZEB_STR_OPEN_LOG, JoinPath(lane.Local, name).c_str()) > 0;
}

std::vector<Step> LogOnSteps() {
    return {
        {"login",
         [](Lane &lane) {
             if (!OpenLog(lane)) return kNoLog;
             // Every other lane names the server by a host name, which the
             // system finds in /etc/hosts: its lookups run on threads beside
             // the steps while the other lanes go on.
             const char *host = lane.Channel % 2 ? "localhost" : Server->Host.c_str();
             return zebConnect(lane.Channel, host, Server->User.c_str(), Server->Password.c_str());
         },
         [](Lane &lane) {
             lane.LoggedOff = false;
             return ReplyStarts(lane, "230");
         }},
        {"CWD", [](Lane &lane) { return zebSetServerDir(lane.Channel, lane.RemoteDir.c_str()); }, NoCheck},
    };
}

// The cycle's upload: a size that varies from cycle to cycle, now and then
// an empty file and now and then a larger one.
size_t UploadSize(const Lane &lane) {
    uint64_t r = Mix(static_cast<uint64_t>(lane.Channel), lane.Cycles);
    if (r % 11 == 0) return 0;
    if (r % 7 == 0) return (3u << 20) + static_cast<size_t>(r % 4096);
    return static_cast<size_t>(r % (768u << 10));
}

std::vector<Step> CycleSteps(const Lane &current) {
    std::vector<Step> steps = {
        {"TYPE I",
         [](Lane &lane) {
             if (!OpenLog(lane)) return kNoLog;
             return zebSetMode(lane.Channel, 'B');
         },
         NoCheck},
        {"STOR",
         [](Lane &lane) {
             lane.SentSize = UploadSize(lane);
             lane.SentHash = WriteRandomFile(JoinPath(lane.Local, "up.bin"), lane.SentSize,
                                             Mix(lane.Cycles, static_cast<uint64_t>(lane.Channel) + 77));
             if (lane.SentHash.empty()) return kNoLocalFile;
             return zebPutFile(lane.Channel, "up.bin");
         },
         [](Lane &lane) { return SameFile(lane, "the server's file", Server->LocalPath(lane.RemoteDir + "/up.bin")); }},
        {"RETR", [](Lane &lane) { return zebGetFile(lane.Channel, "up.bin:down.bin"); },
         [](Lane &lane) {
             std::string why = SameFile(lane, "the downloaded file", JoinPath(lane.Local, "down.bin"));
             if (why.empty() && zebGetInteger(lane.Channel, ZEB_GET_FILE_BYTES_IN) != static_cast<int32_t>(lane.SentSize))
                 why = "the byte count differs from the file";
             return why;
         }},
        {"NLST",
         [](Lane &lane) {
             std::fill(lane.ListBuffer.begin(), lane.ListBuffer.end(), 0);
             return zebGetList(lane.Channel, 1, lane.ListBuffer.data(), static_cast<int32_t>(lane.ListBuffer.size()));
         },
         [](Lane &lane) { return ListingIs(lane, "up.bin"); }},
        {"LIST up.bin",
         [](Lane &lane) {
             std::fill(lane.ListBuffer.begin(), lane.ListBuffer.end(), 0);
             std::string argument = "up.bin";
             std::copy(argument.begin(), argument.end(), lane.ListBuffer.begin());
             return zebGetList(lane.Channel, 2, lane.ListBuffer.data(), static_cast<int32_t>(lane.ListBuffer.size()));
         },
         [](Lane &lane) { return ListingIs(lane, "up.bin"); }},
        {"NOOP",
         [](Lane &lane) {
             if (ChangeSettings) ChangeOneSetting(lane);
             return zebHello(lane.Channel);
         },
         [](Lane &lane) { return ReplyStarts(lane, "200"); }},
        {"SYST", [](Lane &lane) { return zebCommand(lane.Channel, "SYST"); },
         [](Lane &lane) { return ReplyStarts(lane, "215"); }},
        {"MKD sub", [](Lane &lane) { return zebMakeServerDir(lane.Channel, "sub"); },
         [](Lane &lane) {
             if (!IsDirectory(Server->LocalPath(lane.RemoteDir + "/sub"))) return std::string("no directory appeared");
             return std::string();
         }},
        {"RMD sub", [](Lane &lane) { return zebDelServerDir(lane.Channel, "sub"); },
         [](Lane &lane) {
             if (IsDirectory(Server->LocalPath(lane.RemoteDir + "/sub"))) return std::string("the directory is still there");
             return std::string();
         }},
        {"PWD",
         [](Lane &lane) {
             char unused[8];
             return zebGetServerDir(lane.Channel, unused, 7);
         },
         [](Lane &lane) {
             std::string reply = LastReply(lane.Channel);
             if (reply.find("\"/" + lane.RemoteDir + "\"") == std::string::npos) return "PWD reply \"" + reply + "\"";
             return std::string();
         }},
        {"DELE", [](Lane &lane) { return zebDelFile(lane.Channel, "up.bin"); },
         [](Lane &lane) {
             if (FileSize(Server->LocalPath(lane.RemoteDir + "/up.bin")) >= 0) return std::string("the file is still there");
             return std::string();
         }},
    };
    if (current.Cycles % 4 == 3) {
        steps.push_back({"QUIT", [](Lane &lane) { return zebClose(lane.Channel); },
                         [](Lane &lane) {
                             lane.LoggedOff = true;
                             return std::string();
                         }});
        for (Step &step : LogOnSteps()) steps.push_back(step);
    }
    return steps;
}

// ---- checkpoints ------------------------------------------------------------

// Where every lane rests between two operations while the main thread takes
// the process's figures.
struct Checkpoints {
    std::mutex Lock;
    std::condition_variable Changed;
    std::atomic<bool> Wanted{false};  // lanes are to rest after their current cycle
    std::atomic<bool> Stop{false};    // lanes are to stop after their current cycle
    int Resting = 0;                  // lanes resting, or done for good, in this checkpoint
    int Finished = 0;                 // threads whose lanes are all done for good
    uint64_t Generation = 0;          // counts the checkpoints taken
};
Checkpoints Gate;

// Called by a thread whose lanes all rest (or are done): waits until the
// checkpoint has been taken.
void RestUntilResumed(int lanes) {
    std::unique_lock<std::mutex> guard(Gate.Lock);
    uint64_t generation = Gate.Generation;
    Gate.Resting += lanes;
    Gate.Changed.notify_all();
    Gate.Changed.wait(guard, [&] { return Gate.Generation != generation; });
}

struct Figures {
    double Seconds;
    int64_t Descriptors;
    int64_t Resident;
    uint64_t Cycles;
    uint64_t Operations;
};

// ---- the threads ------------------------------------------------------------

void FailLane(Lane &lane, const std::string &step, const std::string &why) {
    if (!lane.Failure.empty()) return;
    lane.Failure = "channel " + std::to_string(lane.Channel) + " (" + (lane.Passive ? "passive" : "active") +
                   ", cycle " + std::to_string(lane.Cycles) + ") " + step + ": " + why;
    std::printf("FAIL %s\n", lane.Failure.c_str());
    std::fflush(stdout);
}

enum class Phase {
    Between,  // no operation armed; the next one, or a rest, comes next
    Driving,  // an operation is armed and being driven
    Resting,  // waits for a checkpoint to be taken
    Done,     // failed, or stopped at the end of the run
};

struct Progress {
    std::vector<Step> Steps;
    size_t Next = 0;
    bool InCycle = false;  // Steps is a cycle, not the log-on
    Phase State = Phase::Between;
};

// One step of one lane: arms the next operation or drives the armed one.
void Advance(Lane &lane, Progress &p) {
    if (p.State == Phase::Between) {
        // Between two operations a lane holds its control connection and
        // nothing else, except between QUIT and the next login; checkpoints
        // come after every lane's first whole cycle.
        if (!lane.LoggedOff && lane.Cycles > 0) {
            if (Gate.Stop) {
                p.State = Phase::Done;
                return;
            }
            if (Gate.Wanted) {
                p.State = Phase::Resting;
                return;
            }
        }
        if (p.Next == p.Steps.size()) {
            p.Steps = CycleSteps(lane);
            p.Next = 0;
            p.InCycle = true;
        }
        Step &step = p.Steps[p.Next];
        int32_t r = step.Arm(lane);
        // In the blocking style the export has run the operation to its end
        // (a listing or PWD returns a length); in the caller-driven style it
        // only armed it.
        if (r != 0 && !(lane.Blocking && r > 0)) {
            FailLane(lane, step.Name, ArmFailure(lane, r));
            p.State = Phase::Done;
            return;
        }
        p.State = Phase::Driving;
    }
    Step &step = p.Steps[p.Next];
    int32_t r = lane.Blocking ? 0 : zebDriver(lane.Channel);
    if (r > 0) return;
    p.State = Phase::Between;
    std::string why;
    if (r < 0) {
        why = DescribeResult(lane.Channel, r) + ", last reply " +
              std::to_string(zebGetInteger(lane.Channel, ZEB_GET_SERVER_CODE));
    } else {
        why = step.Check(lane);
    }
    if (!why.empty()) {
        FailLane(lane, step.Name, why);
        p.State = Phase::Done;
        return;
    }
    ++lane.Operations;
    if (++p.Next == p.Steps.size() && p.InCycle) ++lane.Cycles;
}

void RunThread(std::vector<Lane> *lanes) {
    std::vector<Progress> progress(lanes->size());
    for (Progress &p : progress) {
        p.Steps = LogOnSteps();
        p.Steps.insert(p.Steps.begin() + 1,
                       {"MKD", [](Lane &lane) { return zebMakeServerDir(lane.Channel, lane.RemoteDir.c_str()); }, NoCheck});
    }
    for (;;) {
        int resting = 0, done = 0;
        for (size_t i = 0; i < lanes->size(); ++i) {
            if (progress[i].State == Phase::Done) ++done;
            else if (progress[i].State == Phase::Resting) ++resting;
            else Advance((*lanes)[i], progress[i]);
        }
        const int count = static_cast<int>(lanes->size());
        if (done == count) break;
        if (resting > 0 && resting + done == count) {
            RestUntilResumed(count);
            for (Progress &p : progress)
                if (p.State == Phase::Resting) p.State = Phase::Between;
            continue;
        }
        std::this_thread::yield();
    }
    // Every lane is done: the ones that did not fail remove their directory.
    // Their sessions end with zebRelease: each QUIT's close pause would hold
    // the library's lock a quarter of a second, one channel after the other.
    for (Lane &lane : *lanes) {
        if (!lane.Failure.empty()) continue;
        zebSetInteger(lane.Channel, ZEB_SET_AUTO_CALL, 1);
        // A lane may stop between its upload and its DELE, or its MKD and RMD.
        if (FileSize(Server->LocalPath(lane.RemoteDir + "/up.bin")) >= 0) zebDelFile(lane.Channel, "up.bin");
        if (IsDirectory(Server->LocalPath(lane.RemoteDir + "/sub"))) zebDelServerDir(lane.Channel, "sub");
        int32_t r = zebSetServerDir(lane.Channel, "/");
        if (r == 0) r = zebDelServerDir(lane.Channel, lane.RemoteDir.c_str());
        if (r != 0) FailLane(lane, "the end (CWD /, RMD)", DescribeResult(lane.Channel, r));
    }
    std::lock_guard<std::mutex> guard(Gate.Lock);
    ++Gate.Finished;
    Gate.Changed.notify_all();
}

// Asks every lane to rest, waits until all do (or have stopped), takes the
// figures, and lets them go on (or, after the last one, stop). The lanes are
// read only while they rest.
Figures TakeCheckpoint(const std::vector<Lane *> &lanes, uint64_t start, bool last) {
    std::unique_lock<std::mutex> guard(Gate.Lock);
    Gate.Resting = 0;
    Gate.Wanted = true;
    Gate.Changed.wait(guard, [&] { return Gate.Resting + Gate.Finished * kChannelsPerThread >= kChannels; });
    Figures figures{(NowMs() - start) / 1000.0, OpenDescriptors(), ResidentBytes(), 0, 0};
    for (const Lane *lane : lanes) {
        figures.Cycles += lane->Cycles;
        figures.Operations += lane->Operations;
    }
    std::printf("checkpoint at %6.1f s: %6llu cycles, %7llu operations, %lld descriptors, %lld KiB resident\n",
                figures.Seconds, static_cast<unsigned long long>(figures.Cycles),
                static_cast<unsigned long long>(figures.Operations), static_cast<long long>(figures.Descriptors),
                static_cast<long long>(figures.Resident / 1024));
    std::fflush(stdout);
    Gate.Wanted = false;
    Gate.Stop = last;
    ++Gate.Generation;
    Gate.Changed.notify_all();
    return figures;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool memoryCheck = true;
    if (auto it = std::find(args.begin(), args.end(), "--no-memory-check"); it != args.end()) {
        memoryCheck = false;
        args.erase(it);
    }
    int closePause = 100;
    if (auto it = std::find(args.begin(), args.end(), "--close-pause"); it != args.end() && it + 1 != args.end()) {
        closePause = std::atoi((it + 1)->c_str());
        args.erase(it, it + 2);
    }
    if (auto it = std::find(args.begin(), args.end(), "--change-settings"); it != args.end()) {
        ChangeSettings = true;
        args.erase(it);
    }
    std::string tag = "load";
    if (auto it = std::find(args.begin(), args.end(), "--tag"); it != args.end() && it + 1 != args.end()) {
        tag = *(it + 1);
        args.erase(it, it + 2);
    }
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: %s WORKDIR SECONDS [CHECKPOINT_SECONDS] [--no-memory-check] [--tag NAME] "
                     "[--close-pause PERCENT] [--change-settings]\n",
                     argv[0]);
        return 2;
    }
    const std::string work = OpenablePath(args[0]);
    const int seconds = std::atoi(args[1].c_str());
    const int every = args.size() > 2 ? std::atoi(args[2].c_str()) : 0;
    Server = FindRealServer("vsftpd");
    if (!Server || seconds <= 0) {
        std::printf("%sneeds the vsftpd test server and a positive time\n0 passed, 1 failed\n", RealServersMissing("vsftpd").c_str());
        return 1;
    }

    if (zebAttach(kChannels, 0) != 1) {
        std::printf("zebAttach failed\n0 passed, 1 failed\n");
        return 1;
    }
    // Waits sleep 1 ms, so that a thread's other channels are not held long
    // by one that waits.
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 1);
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, closePause);
    std::vector<std::vector<Lane>> lanes(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kChannelsPerThread; ++k) {
            Lane lane;
            lane.Channel = t * kChannelsPerThread + k;
            lane.Passive = lane.Channel % 2 == 0;
            // The last two threads use the blocking style: their channels
            // take turns, each export running its operation to the end.
            lane.Blocking = t >= kThreads - 2;
            lane.RemoteDir = tag + "-" + std::to_string(lane.Channel);
            lane.Local = JoinPath(work, lane.RemoteDir);
            RemoveTree(Server->LocalPath(lane.RemoteDir));  // what an interrupted run left
            if (!MakeDirectory(lane.Local) || zebSetLocalDir(lane.Channel, lane.Local.c_str()) != 0) {
                std::printf("cannot use the local directory %s\n0 passed, 1 failed\n", lane.Local.c_str());
                return 1;
            }
            zebSetInteger(lane.Channel, ZEB_SET_SERVER_PORT, Server->Port);
            zebSetInteger(lane.Channel, ZEB_SET_PASSIVE_MODE, lane.Passive ? 1 : 0);
            zebSetInteger(lane.Channel, ZEB_SET_AUTO_CALL, lane.Blocking ? 1 : 0);
            // Half of every thread's channels move their data on the bulk
            // path, beside the others on the designed step.
            if (k >= kChannelsPerThread / 2 && zebSetInteger(lane.Channel, ZEB_SET_BULK_SIZE, 65536) != 65536) {
                std::printf("cannot turn the bulk path on for channel %d\n0 passed, 1 failed\n", lane.Channel);
                return 1;
            }
            lanes[t].push_back(lane);
        }
    }

    const uint64_t start = NowMs();
    std::vector<std::thread> threads;
    for (auto &group : lanes) threads.emplace_back(RunThread, &group);
    std::vector<Lane *> all;
    for (auto &group : lanes)
        for (Lane &lane : group) all.push_back(&lane);
    std::vector<Figures> figures;
    figures.push_back(TakeCheckpoint(all, start, false));  // after every channel's first cycle
    uint64_t next = NowMs() + (every > 0 ? static_cast<uint64_t>(every) * 1000u : ~0ull / 2);
    const uint64_t end = start + static_cast<uint64_t>(seconds) * 1000u;
    while (NowMs() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (NowMs() >= next && NowMs() < end) {
            figures.push_back(TakeCheckpoint(all, start, false));
            next += static_cast<uint64_t>(every) * 1000u;
        }
    }
    // The last one: the lanes stop as soon as it has been taken.
    figures.push_back(TakeCheckpoint(all, start, true));
    for (std::thread &thread : threads) thread.join();
    zebRelease();
    RemoveTree(work);

    int passed = 0, failed = 0;
    uint64_t cycles = 0, operations = 0;
    for (Lane *lane : all) {
        cycles += lane->Cycles;
        operations += lane->Operations;
        if (lane->Failure.empty()) ++passed;
        else ++failed;
    }
    const Figures &first = figures.front(), &last = figures.back();
    std::printf("%d channels from %d threads, %.0f s: %llu cycles, %llu operations, %d channels failed\n", kChannels,
                kThreads, (NowMs() - start) / 1000.0, static_cast<unsigned long long>(cycles),
                static_cast<unsigned long long>(operations), failed);
    if (last.Descriptors <= first.Descriptors) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL descriptors grew from %lld to %lld\n", static_cast<long long>(first.Descriptors),
                    static_cast<long long>(last.Descriptors));
    }
    if (memoryCheck) {
        if (last.Resident <= first.Resident + kMemoryTolerance) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAIL resident memory grew from %lld to %lld KiB\n", static_cast<long long>(first.Resident / 1024),
                        static_cast<long long>(last.Resident / 1024));
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
