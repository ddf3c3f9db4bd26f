// The bulk transfer path against the scripted server and on its own: the
// setting and its memory, the 64-bit counters, the bytes of downloads,
// uploads and listings in both modes and both styles, the copying fallbacks
// of the zero-copy moves, and the faults: resets, stalls, a full disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "frame/counts.h"
#include "frame/slots.h"
#include "support/descriptors.h"
#include "support/transfer_fixture.h"
#include "transfer/bulk.h"

#if !defined(_WIN32)
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace {

constexpr int32_t kChunk = 65536;

// Runs an operation that the export armed in the caller-driven style to its
// end: the last zebDriver result.
int32_t DriveToEnd(int32_t channel) {
    int32_t r;
    int guard = 0;
    while ((r = zebDriver(channel)) > 0 && ++guard < 10000000) {
    }
    return r;
}

// ---- the setting and its memory --------------------------------------------

using BulkSetting = AttachedTest<2>;

TEST_F(BulkSetting, SizesAreKeptWithinTheirRangeAndTheBufferFollows) {
    struct Case {
        int32_t Value;
        int32_t Stored;
    };
    for (const Case &c : {Case{1, 65536}, Case{65536, 65536}, Case{100000, 100000}, Case{1 << 20, 1 << 20},
                          Case{64 << 20, 16 << 20}, Case{0, 0}}) {
        EXPECT_EQ(zebSetInteger(1, ZEB_SET_BULK_SIZE, c.Value), c.Stored) << c.Value;
        EXPECT_EQ(zebGetInteger(1, ZEB_GET_BULK_SIZE), c.Stored) << c.Value;
        EXPECT_EQ(BulkBufferHeld(1), c.Stored != 0) << c.Value;
        EXPECT_EQ(Record(1)->BulkBuffer != nullptr, c.Stored != 0) << c.Value;
    }
    // Per channel: the other channel stays on the designed step.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_SIZE), 0);
    EXPECT_FALSE(BulkBufferHeld(0));
    // The byte just behind the buffer is the guard's spare room, not the
    // caller's: the whole chunk can be written without touching a guard.
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, kChunk), kChunk);
    std::memset(Record(0)->BulkBuffer, 0x5A, kChunk);
    zebRelease();
    // The release gave it back: no "FreeMemory Error", no block held.
    EXPECT_FALSE(BulkBufferHeld(0));
    ASSERT_EQ(zebAttach(2, 0), 1);
}

TEST_F(BulkSetting, RefusedValuesChangeNothing) {
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, 200000), 200000);
    uint8_t *buffer = Record()->BulkBuffer;
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, -1), ZEB_CANNOT_COMPLY);
    // An operation under way uses the buffer between its steps.
    Record()->NextState = 304;
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, 0), ZEB_NOT_COMPLETED);
    Record()->NextState = 0;
    EXPECT_EQ(Record()->BulkBuffer, buffer);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_SIZE), 200000);
    // The codes of the queries name no setting.
    for (int32_t code : {111, 112, 113, 114, 115, 116, 118, 119}) EXPECT_EQ(zebSetInteger(0, code, 1), -1) << code;
}

TEST_F(BulkSetting, CopyChoiceTakesZeroOrOneAndIsPerChannel) {
    struct Case {
        int32_t Value;
        int32_t Result;
        int32_t Kept;
    };
    for (const Case &c : {Case{1, 1, 1}, Case{2, ZEB_CANNOT_COMPLY, 1}, Case{-1, ZEB_CANNOT_COMPLY, 1}, Case{0, 0, 0},
                          Case{1, 1, 1}}) {
        EXPECT_EQ(zebSetInteger(1, ZEB_SET_BULK_COPY, c.Value), c.Result) << c.Value;
        EXPECT_EQ(zebGetInteger(1, ZEB_SET_BULK_COPY), c.Kept) << c.Value;
    }
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_BULK_COPY), 0);
    // A new channel record starts at the kernel's moves again.
    zebRelease();
    ASSERT_EQ(zebAttach(2, 0), 1);
    EXPECT_EQ(zebGetInteger(1, ZEB_SET_BULK_COPY), 0);
}

TEST_F(BulkSetting, NoMemoryIsAClearErrorAndLeavesTheDesignedStep) {
    Seams.BlockAllocFails = [](uint32_t size) { return size > 1000000; };
    int32_t r = zebSetInteger(0, ZEB_SET_BULK_SIZE, 4 << 20);
    Seams.BlockAllocFails = nullptr;
    EXPECT_EQ(r, ZEB_NO_MEMORY);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_SIZE), 0);
    EXPECT_EQ(Record()->BulkBuffer, nullptr);
    EXPECT_FALSE(BulkBufferHeld(0));
    EXPECT_EQ(DataStateFor(Record(), 307), 307);
    // A smaller chunk can still be had.
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, kChunk), kChunk);
}

// The kernel copies file pages into and out of the bulk buffer; a buffer one
// byte past an allocator's boundary made those copies of a TLS upload cost
// twice the system time. The buffer starts on a page, and its guards sit
// around it where the release looks for them.
TEST_F(BulkSetting, TheBufferStartsOnAPageBetweenItsGuards) {
    TempDir dir;
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, dir.File("zeb.log").c_str()), 0);
    for (int32_t size : {65536, 100001, 1 << 20, 16 << 20}) {
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, size), size);
        uint8_t *buffer = Record()->BulkBuffer;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u) << size;
        EXPECT_EQ(buffer[-1], 'U') << size;
        EXPECT_EQ(buffer[size + 2], 'z') << size;
        // The whole chunk and its two spare bytes are the buffer's own.
        std::memset(buffer, 0x5A, static_cast<size_t>(size) + 2);
    }
    // A damaged guard is still seen: the block stays where it is until the
    // guard is mended, and then it goes.
    uint8_t *buffer = Record()->BulkBuffer;
    buffer[-1] = 0;
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, 0), 0);
    EXPECT_TRUE(BulkBufferHeld(0));
    buffer[-1] = 'U';
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, 0), 0);
    EXPECT_FALSE(BulkBufferHeld(0));
    CloseLog(Record());
    std::string text = ReadFile(dir.File("zeb.log"));
    EXPECT_NE(text.find("FreeMemory Error: Chan=0, Index=13, Code=-106\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("FreeMemory Error", text.find("Code=-106") + 1), std::string::npos) << text;
}

// ---- the 64-bit counters ------------------------------------------------------

TEST_F(BulkSetting, CountsGoOnBeyondFourGibibytes) {
    Channel *c = Record();
    // A download that has passed 4 GiB by 7 bytes, counted as the steps do.
    StoreCount(c->FileBytesIn64, 0xFFFFFFF0ull);
    StoreCount(c->TotalBytesIn64, 0xFFFFFFF0ull + (3ull << 32));
    c->FileBytesIn = 0xFFFFFFF0u;
    c->TotalBytesIn = 0xFFFFFFF0u;
    CountBytesIn(c, 23);
    CountBytesOut(c, 5);
    // The designed counters wrap, as they always did.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 7);
    struct Case {
        int32_t HighCode;
        uint64_t Count;
    };
    for (const Case &k : {Case{ZEB_GET_FILE_BYTES_IN_HIGH, (1ull << 32) + 7}, Case{ZEB_GET_TOTAL_BYTES_IN_HIGH, (4ull << 32) + 7},
                          Case{ZEB_GET_FILE_BYTES_OUT_HIGH, 5}, Case{ZEB_GET_TOTAL_BYTES_OUT_HIGH, 5}}) {
        uint32_t high = static_cast<uint32_t>(zebGetInteger(0, k.HighCode));
        uint32_t low = static_cast<uint32_t>(zebGetInteger(0, ZEB_GET_SNAPSHOT_LOW));
        EXPECT_EQ((static_cast<uint64_t>(high) << 32) | low, k.Count) << k.HighCode;
    }
    // The low word is the snapshot's, not the moving count's.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN_HIGH), 1);
    CountBytesIn(c, 0xFFFFFFFFu);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SNAPSHOT_LOW), 7);
    // A new download starts both widths at 0.
    ResetFileBytesIn(c);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN_HIGH), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SNAPSHOT_LOW), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 0);
}

// ---- transfers against the scripted server ------------------------------------

// Passive or active, blocking or caller-driven.
struct BulkMode {
    bool Passive;
    bool Blocking;
};

std::string BulkModeName(const ::testing::TestParamInfo<BulkMode> &mode) {
    return std::string(mode.param.Passive ? "Passive" : "Active") + (mode.param.Blocking ? "Blocking" : "Driven");
}

class BulkFake : public FakeTransferTest, public ::testing::WithParamInterface<BulkMode> {
protected:
    void SetUp() override {
        FakeTransferTest::SetUp();
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, kChunk), kChunk);
        zebSetInteger(0, ZEB_SET_CLOSE_DELAY, 0);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
    }
    void TearDown() override {
        Seams = PlatSeams{};
        FakeTransferTest::TearDown();
    }
    bool Passive() const { return GetParam().Passive; }
    fake::Step DataConnection(fake::DataLink &data) const { return Passive() ? data.Pasv() : data.Port(); }
    // The operation in the style of the case.
    template <typename Start>
    int32_t Run(Start start) {
        if (GetParam().Blocking) return start();
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
        int32_t r = start();
        if (r == 0) r = DriveToEnd(0);
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        return r;
    }
    // An upload and its download back, both copied through the bulk
    // buffer: what the kernel refusing splice and sendfile and the caller
    // choosing copies (code 117) must both come to.
    void ExpectCopiedBothWays(uint32_t seed) {
        const std::string bytes = BinaryBytes(250007, seed);
        ASSERT_TRUE(WriteFile(Dir.File("c.bin"), bytes));
        fake::DataLink data;
        fake::Server server(LoggedOn({DataConnection(data), data.Upload("STOR c.bin"), DataConnection(data),
                                      data.Download("RETR c.bin", bytes)}));
        Connect(server, Passive());
        ASSERT_EQ(Run([] { return zebPutFile(0, "c.bin"); }), 0);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), kBulkPathCopy);
        ASSERT_EQ(data.Uploads().size(), 1u);
        EXPECT_TRUE(data.Uploads()[0] == bytes);
        ASSERT_EQ(Run([] { return zebGetFile(0, "c.bin:back.bin"); }), 0);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), kBulkPathCopy);
        EXPECT_TRUE(Local("back.bin") == bytes);
        EXPECT_EQ(server.ProblemText(), "");
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, BulkFake,
                         ::testing::Values(BulkMode{true, true}, BulkMode{false, true}, BulkMode{true, false},
                                           BulkMode{false, false}),
                         BulkModeName);

TEST_P(BulkFake, DownloadArrivesExactlyInPiecesThatDoNotFitTheChunk) {
    // 300001 bytes in pieces of 70001: no piece and no chunk divides the file.
    const std::string bytes = BinaryBytes(300001, 11);
    fake::DataOptions pieces;
    pieces.Piece = 70001;
    pieces.PauseMs = 5;
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Download("RETR f.bin", bytes, pieces)}));
    Connect(server, Passive());
    uint32_t totalBefore = Record()->TotalBytesIn;
    ASSERT_EQ(Run([] { return zebGetFile(0, "f.bin"); }), 0);
    EXPECT_TRUE(Local("f.bin") == bytes);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 300001);
    EXPECT_EQ(Record()->TotalBytesIn - totalBefore, 300001u);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN_HIGH), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SNAPSHOT_LOW), 300001);
#if defined(__linux__)
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), kBulkPathSplice);
#else
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), kBulkPathCopy);
#endif
    EXPECT_GE(Record()->BulkSteps, 5u);
    EXPECT_LE(Record()->BulkLargest, static_cast<uint32_t>(kChunk));
    EXPECT_EQ(Record()->FileHandle, 0);
    EXPECT_EQ(Record()->DataSock, 0u);
    // One summary instead of a line per step; the designed lines stay.
    EXPECT_TRUE(Logged("<317:"));
    EXPECT_TRUE(Logged("300001 bytes received\r\n"));
    EXPECT_TRUE(Logged("Bulk transfer: 300001 bytes in "));
    // The designed step would have traced 74 receives of the data alone;
    // what is left is the control connection's.
    const std::string log = Log();
    size_t receives = 0;
    for (size_t at = log.find("recv("); at != std::string::npos; at = log.find("recv(", at + 1)) ++receives;
    EXPECT_LT(receives, 20u);
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_P(BulkFake, UploadSendsTheFileFromTheSeekOffset) {
    const std::string bytes = BinaryBytes(500003, 12);
    ASSERT_TRUE(WriteFile(Dir.File("u.bin"), bytes));
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Upload("STOR u.bin")}));
    Connect(server, Passive());
    zebSetInteger(0, ZEB_SET_SEEK_OFFSET, 77777);
    ASSERT_EQ(Run([] { return zebPutFile(0, "u.bin"); }), 0);
    ASSERT_EQ(data.Uploads().size(), 1u);
    EXPECT_TRUE(data.Uploads()[0] == bytes.substr(77777));
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 500003 - 77777);
#if defined(__linux__)
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), kBulkPathSendFile);
#else
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), kBulkPathCopy);
#endif
    EXPECT_TRUE(Logged("<417:"));
    EXPECT_TRUE(Logged("[EOF]\r\n"));
    EXPECT_TRUE(Logged(std::to_string(500003 - 77777) + " bytes transmitted\r\n"));
    EXPECT_EQ(Record()->FileHandle, 0);
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_P(BulkFake, ListingIsStoredAsTheDesignedStepStoresIt) {
    std::string listing;
    for (int i = 0; i < 3000; ++i) listing += "-rw-r--r-- 1 ftp ftp 1234 Dec 24 12:00 file" + std::to_string(i) + ".txt\r\n";
    fake::DataOptions pieces;
    pieces.Piece = 50000;
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Download("LIST", listing, pieces),
                                  DataConnection(data), data.Download("LIST", listing, pieces)}));
    Connect(server, Passive());
    std::vector<char> buffer(listing.size() + 1, 'x');
    int32_t r = Run([&] { return zebGetList(0, 0, buffer.data(), static_cast<int32_t>(buffer.size())); });
    EXPECT_EQ(GetParam().Blocking ? r : Record()->ListCount, static_cast<int32_t>(listing.size()));
    EXPECT_EQ(std::string(buffer.data()), listing);
    EXPECT_TRUE(Logged("<817:"));
    // A buffer one byte short overflows in either style, and the listing is
    // still drained; nothing is stored from the first block that did not
    // fit on.
    std::vector<char> small(listing.size(), 'x');
    r = Run([&] { return zebGetList(0, 0, small.data(), static_cast<int32_t>(small.size())); });
    EXPECT_EQ(r, ZEB_LIST_OVERFLOW);
    EXPECT_EQ(Record()->ListOverflow, 1);
    EXPECT_EQ(listing.compare(0, std::strlen(small.data()), small.data()), 0);
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_P(BulkFake, ZeroBytesOfTheListingAreStoredAsCounted) {
    std::string listing;
    for (int i = 0; i < 2000; ++i) listing += "name" + std::to_string(i) + std::string("\0x\r\n", 4);
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Download("LIST", listing)}));
    Connect(server, Passive());
    std::vector<char> buffer(listing.size() + 1, '#');
    int32_t r = Run([&] { return zebGetList(0, 0, buffer.data(), static_cast<int32_t>(buffer.size())); });
    EXPECT_EQ(GetParam().Blocking ? r : Record()->ListCount, static_cast<int32_t>(listing.size()));
    EXPECT_TRUE(std::string(buffer.data(), listing.size()) == listing);
    EXPECT_EQ(buffer[listing.size()], 0);
    EXPECT_TRUE(Logged("<817:"));
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_P(BulkFake, ResetMidDownloadFailsIt) {
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Download("RETR r.bin", BinaryBytes(200000), ResetAfterTheBytes())}));
    Connect(server, Passive());
    EXPECT_EQ(Run([] { return zebGetFile(0, "r.bin"); }), -10054);
    EXPECT_TRUE(Logged("SockCode=-10054 zebCode=-20"));
    EXPECT_FALSE(Logged("bytes received"));
    // What came before the reset is kept and counted.
    EXPECT_TRUE(Local("r.bin") == BinaryBytes(200000));
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 200000);
    EXPECT_EQ(Record()->FileHandle, 0);
}

TEST_P(BulkFake, DownloadThatFallsSilentEndsAfterResponseWait) {
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 1000);
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.With("RETR s.bin", [](fake::Session &s, net::Raw d) {
                                      s.Send("150 Opening.\r\n");
                                      net::Send(d, BinaryBytes(150000));
                                      s.Pause(5000);
                                      net::Close(d);
                                      return false;
                                  })}));
    Connect(server, Passive());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run([] { return zebGetFile(0, "s.bin"); }), ZEB_TIMEOUT);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(1000 + 3000));
    EXPECT_TRUE(Logged("TimeStop exceeded"));
    EXPECT_TRUE(Local("s.bin") == BinaryBytes(150000));
}

TEST_P(BulkFake, UploadToAServerThatStopsReadingEndsAfterBlockWait) {
    zebSetInteger(0, ZEB_SET_BLOCK_WAIT, 1000);
    // Far more than the loopback's socket buffers hold.
    const std::string bytes = BinaryBytes(48 << 20, 5);
    ASSERT_TRUE(WriteFile(Dir.File("big.bin"), bytes));
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.With("STOR big.bin", [](fake::Session &s, net::Raw d) {
                                      s.Send("150 Opening.\r\n");
                                      s.Pause(6000);
                                      net::Close(d);
                                      return false;
                                  })}));
    Connect(server, Passive());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run([] { return zebPutFile(0, "big.bin"); }), ZEB_TIMEOUT);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(1000 + 4000));
    EXPECT_GT(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 0);
    EXPECT_LT(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 48 << 20);
    EXPECT_EQ(Record()->FileHandle, 0);
}

// Steps channel 0 as a caller's loop does, waiting for it between steps,
// until `done` holds or the operation ends; bounded by time, not by a count of
// steps, which a loaded machine can use up before the server has connected.
// Returns the last step's result (1 while the operation still runs).
namespace {
template <typename Done>
int32_t StepUntil(Done done) {
    int32_t r = 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r > 0 && !done() && std::chrono::steady_clock::now() < until) {
        int32_t ready[1] = {0};
        zebWait(ready, 1, 100);
        r = zebDriver(0);
    }
    return r;
}
}  // namespace

TEST_P(BulkFake, AbortMidDownloadClosesEverything) {
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.With("RETR a.bin", [](fake::Session &s, net::Raw d) {
                                      s.Send("150 Opening.\r\n");
                                      net::Send(d, BinaryBytes(100000));
                                      s.Pause(3000);
                                      net::Close(d);
                                      return false;
                                  })}));
    Connect(server, Passive());
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    ASSERT_EQ(zebGetFile(0, "a.bin"), 0);
    StepUntil([] { return zebGetInteger(0, ZEB_GET_FILE_BYTES_IN) >= 100000; });
    ASSERT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 100000);
    EXPECT_EQ(zebAbort(0), 1);
    EXPECT_EQ(zebDriver(0), 0);
    EXPECT_EQ(Record()->FileHandle, 0);
    EXPECT_EQ(Record()->DataSock, 0u);
    EXPECT_TRUE(Local("a.bin") == BinaryBytes(100000));
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
}

TEST_P(BulkFake, NothingStaysOpenAfterTheTransferAndTheRelease) {
    const std::string bytes = BinaryBytes(200000, 15);
    int before = OpenDescriptors();
    {
        fake::DataLink data;
        fake::Server server(LoggedOn({DataConnection(data), data.Download("RETR d.bin", bytes),
                                      fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
        Connect(server, Passive());
        ASSERT_EQ(Run([] { return zebGetFile(0, "d.bin"); }), 0);
        EXPECT_TRUE(Local("d.bin") == bytes);
        EXPECT_EQ(zebClose(0), 0);
    }
    // The log was closed with the session; what is left open now is the
    // pipe that the download opened, which the release closes.
    zebRelease();
    EXPECT_EQ(OpenDescriptors(), before - 1);  // the log, open before, is closed too
    EXPECT_FALSE(BulkBufferHeld(0));
    ASSERT_EQ(zebAttach(1, 0), 1);
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogDir.File("zeb.log").c_str()), 0);
}

TEST_P(BulkFake, OnlyAFinishedUploadEndsItsDataConnectionInOrder) {
    // The server reads until the data connection ends and tells how it
    // ended: 0 in order, -1 with a reset.
    const std::string bytes = BinaryBytes(8 << 20, 16);
    ASSERT_TRUE(WriteFile(Dir.File("w.bin"), bytes));
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "aborted" : "finished");
        auto ending = std::make_shared<std::atomic<int>>(1);
        auto received = std::make_shared<std::atomic<size_t>>(0);
        fake::DataLink data;
        auto serve = [ending, received](fake::Session &s, net::Raw d) {
            s.Send("150 Opening.\r\n");
            std::vector<char> buffer(65536);
            int r;
            while ((r = net::Recv(d, buffer.data(), static_cast<int>(buffer.size()))) > 0) {
                *received += static_cast<size_t>(r);
                if (*received < (1u << 20)) s.Pause(20);  // slow at first
            }
            // Wine's receive reads a reset as the end of the data; the
            // socket still tells the two apart.
            if (r == 0 && net::EndedByReset(d, r)) r = -1;
            net::Close(d);
            if (r == 0) s.Send("226 Done.\r\n");
            *ending = r;
            return true;
        };
        fake::Server server(LoggedOn({DataConnection(data), data.With("STOR w.bin", serve)}));
        Connect(server, Passive());
        if (abort) {
            zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
            ASSERT_EQ(zebPutFile(0, "w.bin"), 0);
            ASSERT_GT(StepUntil([] { return zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT) >= (2 << 20); }), 0);
            EXPECT_EQ(zebAbort(0), 1);
            zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        } else {
            ASSERT_EQ(Run([] { return zebPutFile(0, "w.bin"); }), 0);
        }
        for (int i = 0; i < 500 && *ending == 1; ++i) PlatSleep(10);
        EXPECT_EQ(*ending, abort ? -1 : 0);
        if (!abort) {
            EXPECT_EQ(*received, bytes.size());
        }
    }
}

// ---- the copying fallbacks of the zero-copy moves ---------------------------

TEST_P(BulkFake, WithoutSpliceAndSendfileTheBytesAreCopied) {
    Seams.SpliceOff = true;
    Seams.SendFileOff = true;
    CloseBulkPipe(Record());
    ExpectCopiedBothWays(13);
    EXPECT_TRUE(Logged("bytes in ") && Logged(", copy\r\n"));
}

TEST_P(BulkFake, CopiesChosenByTheCallerMoveTheSameBytes) {
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_COPY, 1), 1);
    ExpectCopiedBothWays(14);
    // No download of the channel spliced: its pipe was never opened.
    EXPECT_EQ(Record()->BulkPipe.ReadEnd, 0);
}

// Only the blocking loop yields.
class BulkBlockingLoop : public BulkFake {};
INSTANTIATE_TEST_SUITE_P(Modes, BulkBlockingLoop, ::testing::Values(BulkMode{true, true}, BulkMode{false, true}),
                         BulkModeName);

TEST_P(BulkBlockingLoop, DoesNotYieldAfterAStepThatMovedBytes) {
    // Every yield of the loop while the bulk download runs is counted.
    static int yieldsInBulk;
    yieldsInBulk = 0;
    Seams.Sleep = [](uint32_t ms) {
        if (ms == 0 && ChannelTable[0]->PrevState == 317) ++yieldsInBulk;
    };
    const std::string bytes = BinaryBytes(1 << 20, 14);
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Download("RETR y.bin", bytes)}));
    Connect(server, Passive());
    ASSERT_EQ(zebGetFile(0, "y.bin"), 0);
    Seams.Sleep = nullptr;
    EXPECT_TRUE(Local("y.bin") == bytes);
    ASSERT_GE(Record()->BulkSteps, 4u);
    // The designed loop would have yielded after every one of them.
    EXPECT_LT(yieldsInBulk, static_cast<int>(Record()->BulkSteps));
}

// ---- a full disk ------------------------------------------------------------------

#if defined(__linux__)
// A small tmpfs of its own, mounted for the test (as root); skipped where
// the test may not mount.
struct SmallDisk {
    SmallDisk() {
        if (geteuid() != 0) return;
        if (mount("zebfull", Dir.Path.c_str(), "tmpfs", 0, "size=256k") == 0) Mounted = true;
    }
    ~SmallDisk() {
        if (Mounted) umount2(Dir.Path.c_str(), MNT_DETACH);
    }
    TempDir Dir;
    bool Mounted = false;
};

class BulkFullDisk : public BulkFake {};
INSTANTIATE_TEST_SUITE_P(Paths, BulkFullDisk, ::testing::Values(BulkMode{true, true}, BulkMode{true, false}),
                         BulkModeName);

TEST_P(BulkFullDisk, ShortWriteIsReportedAsMinus29OnEitherPath) {
    for (bool splice : {true, false}) {
        SCOPED_TRACE(splice ? "splice" : "copy");
        SmallDisk disk;
        if (!disk.Mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here";
        Seams.SpliceOff = !splice;
        CloseBulkPipe(Record());
        ASSERT_EQ(zebSetLocalDir(0, disk.Dir.Path.c_str()), 0);
        fake::DataLink data;
        fake::Server server(LoggedOn({DataConnection(data), data.Download("RETR full.bin", BinaryBytes(1 << 20))}));
        Connect(server, Passive());
        EXPECT_EQ(Run([] { return zebGetFile(0, "full.bin"); }), ZEB_FILE_WRITE_ERROR);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), splice ? kBulkPathSplice : kBulkPathCopy);
        EXPECT_TRUE(Logged("zebCode=-29"));
        EXPECT_EQ(Record()->FileHandle, 0);
        EXPECT_EQ(Record()->DataSock, 0u);
        // The counter never claims more than the disk took; through the
        // pipe it knows every byte, a failed write tells nothing of the part
        // it wrote.
        const size_t onDisk = ReadFile(disk.Dir.File("full.bin")).size();
        const size_t counted = static_cast<size_t>(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN));
        if (splice) {
            EXPECT_EQ(counted, onDisk);
        } else {
            EXPECT_LE(counted, onDisk);
        }
        EXPECT_LT(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 1 << 20);
        zebClose(0);
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogDir.File("zeb.log").c_str()), 0);
    }
}
#endif

}  // namespace
