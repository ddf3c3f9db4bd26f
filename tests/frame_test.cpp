// The library frame: attach and release, the channel checks, the guarded
// buffer slots, error texts, settings and queries, the debug log.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/slots.h"
#include "support/files.h"
#include "support/library.h"
#include "zeb32.h"

// The public header's constants and the error table come from one list; a
// constant that drifts from it fails the build.
#define ZEB_ERROR(name, code, text) static_assert(name == (code), #name);
// Expands to nothing, so only the ZEB_ERROR entries are compared at compile time. The list needs
// both macros defined when it is included, and both are undefined afterwards so that the error
// table test further down can expand the same list in another way.
#define ZEB_SOCKET_ERROR(name, code, text)
#include "frame/error_list.h"
#undef ZEB_ERROR
#undef ZEB_SOCKET_ERROR

// The count may run from 0 to 32. A refused attach leaves the library detached, which is why
// zebDebug still answers ZEB_NOT_ATTACHED after the two bad counts.
TEST(Attach, LimitsAndReattach) {
    EXPECT_EQ(zebAttach(33, 0), ZEB_BAD_CHANNEL);
    EXPECT_EQ(zebAttach(-1, 0), ZEB_BAD_CHANNEL);
    EXPECT_EQ(zebDebug(0, 0, 0, 0), ZEB_NOT_ATTACHED);

    ASSERT_EQ(zebAttach(32, 0), 1);
    EXPECT_EQ(zebAttach(1, 0), ZEB_ALREADY_ATTACHED);
    // 99 is out of range as well, but the check for an existing attach comes first and decides the
    // result.
    EXPECT_EQ(zebAttach(99, 7), ZEB_ALREADY_ATTACHED);
    // Channels count from 0, so 31 is the last one of 32.
    EXPECT_EQ(zebDebug(31, 0, 0, 0), 1);
    EXPECT_EQ(zebRelease(), 1);

    EXPECT_EQ(zebDebug(0, 0, 0, 0), ZEB_NOT_ATTACHED);
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1), ZEB_NOT_ATTACHED);
    // The range check follows the count of the latest attach: channel 2 is now the last, and 3 is
    // refused although it was valid a moment ago.
    ASSERT_EQ(zebAttach(3, 0), 1);
    EXPECT_EQ(zebDebug(2, 0, 0, 0), 1);
    EXPECT_EQ(zebDebug(3, 0, 0, 0), ZEB_BAD_CHANNEL);
    EXPECT_EQ(zebRelease(), 1);
}

// A count of zero succeeds without creating a channel. Calls then answer ZEB_NOT_ATTACHED and not
// ZEB_BAD_CHANNEL, so this state is the detached one.
TEST(Attach, ZeroChannelsStartsNothing) {
    EXPECT_EQ(zebAttach(0, 0), 1);
    EXPECT_EQ(ChannelCount, 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_VERSION), ZEB_NOT_ATTACHED);
    EXPECT_EQ(zebRelease(), 1);
    // Still not attached, so a real attach works at once.
    ASSERT_EQ(zebAttach(1, 0), 1);
    EXPECT_EQ(zebRelease(), 1);
}

TEST(Attach, ReleaseWithoutAttachReturnsOne) { EXPECT_EQ(zebRelease(), 1); }

// Each channel takes 13 slots, its record and 12 buffers. 31 allocations cover two whole channels
// (26) and five blocks of the third, so the cleanup has to undo both finished channels and a
// partly built one.
TEST(Attach, OutOfMemoryLeavesLibraryDetached) {
    // Static, so that the lambda below can count it down without a capture.
    static int allowed;
    allowed = 13 * 2 + 5;  // the third channel fails half-way through its buffers
    // The value is tested before it is lowered: the first call sees 31 and the 31st sees 1, which
    // both pass, and the 32nd sees 0 and fails.
    Seams.BlockAllocFails = [](uint32_t) { return allowed-- <= 0; };
    EXPECT_EQ(zebAttach(4, 0), ZEB_NO_MEMORY);
    // The hook has to go before the next attach. The counter is used up by now, so that attach
    // would fail too.
    Seams.BlockAllocFails = nullptr;
    EXPECT_EQ(ChannelCount, 0);
    for (int32_t slot = 0; slot < kSlotCount; ++slot) EXPECT_EQ(SlotTable[slot].Handle, 0u) << slot;
    ASSERT_EQ(zebAttach(4, 0), 1);
    EXPECT_EQ(zebRelease(), 1);
}

using OneChannel = AttachedTest<1>;

TEST_F(OneChannel, ChannelNumbersOutsideTheRange) {
    char buffer[8];
    // 1 is the first number past the end for a single channel. 65536 has zero in its low 16 bits,
    // so a check on a shortened number would take it for channel 0.
    for (int32_t channel : {-1, 1, 65536, 0x7FFFFFFF, static_cast<int32_t>(0x80000000u)}) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(zebDebug(channel, 0, 0, 0), ZEB_BAD_CHANNEL);
        EXPECT_EQ(zebGetInteger(channel, ZEB_GET_VERSION), ZEB_BAD_CHANNEL);
        EXPECT_EQ(zebSetInteger(channel, ZEB_SET_STATE_DELAY, 5), ZEB_BAD_CHANNEL);
        // Seven bytes are the word and its terminator. A refused call must leave the caller's
        // buffer as it was.
        std::memcpy(buffer, "intact", 7);
        EXPECT_EQ(zebErrorText(channel, ZEB_BAD_CHANNEL, buffer, sizeof buffer), ZEB_BAD_CHANNEL);
        EXPECT_STREQ(buffer, "intact");
    }
    // This setting belongs to the whole library, so one refused call that still stored its 5 would
    // change it for every channel.
    EXPECT_EQ(Settings.StateDelay, 0);
}

TEST_F(OneChannel, FreshChannelValues) {
    Channel *c = Record();
    EXPECT_EQ(c->ServerPort, 21);
    EXPECT_EQ(c->AutoCall, 1);
    EXPECT_EQ(c->PrevState, -2);
    EXPECT_EQ(c->ThisState, -1);
    EXPECT_EQ(c->NextState, 0);
    EXPECT_EQ(c->ChannelIndex, 0);
    EXPECT_EQ(c->PassiveMode, 0);
    EXPECT_EQ(c->ControlSock, 0u);
    EXPECT_EQ(c->DataPort, c->DataPortLow);
    // Both ends belong to the window, so a difference of 127 means 128 ports.
    EXPECT_EQ(c->DataPortHigh - c->DataPortLow, 127);
    char cwd[300];
    ASSERT_GT(PlatCurrentDir(cwd, 254), 0u);
    EXPECT_STREQ(c->LocalDir, cwd);
    // The buffers are the guarded slots of the channel.
    EXPECT_EQ(static_cast<void *>(c->TransferBuffer), SlotAddress(1));
    EXPECT_EQ(static_cast<void *>(c->CommandLine), SlotAddress(2));
    EXPECT_EQ(static_cast<void *>(c->LogLine), SlotAddress(12));
    // The slot's size counts the two spare bytes behind the bytes asked for, but not the guards.
    EXPECT_EQ(SlotTable[0].Size, kRecordBufferSize + 2);
    // The front guard takes the first byte of the block, so the usable bytes start at an odd
    // offset and the record has to be moved up to an aligned address. The two checks below make
    // sure that it still lies wholly within the bytes asked for.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % alignof(Channel), 0u);
    EXPECT_GE(reinterpret_cast<uint8_t *>(c), SlotTable[0].Address + 1);
    EXPECT_LE(reinterpret_cast<uint8_t *>(c + 1), SlotTable[0].Address + 1 + kRecordBufferSize);
}

// In every case TickStep times TickPositions is 16384, the size of the range 16384 to 32767. With
// 8 channels the highest port is 16384 + 15 * 1024 + 7 * 128 + 127 = 32767, so the last window
// ends exactly at the top of the range.
struct WindowCase {
    int32_t Channels;
    uint32_t TickStep;  // ports between two tick positions
    uint32_t TickPositions;
};

class DataPortWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(DataPortWindow, WindowsApartAndPlacedByTick) {
    const WindowCase w = GetParam();
    ASSERT_EQ(zebAttach(w.Channels, 0), 1);
    for (int32_t i = 0; i < w.Channels; ++i) {
        SCOPED_TRACE(i);
        Channel *c = ChannelTable[i];
        uint32_t low = c->DataPortLow;
        // Taking away the base and the channel's own 128 ports per index leaves the part that
        // comes from the tick, which must be a whole number of steps.
        EXPECT_EQ(low - 16384 - static_cast<uint32_t>(i) * 128, c->PortTickBits * w.TickStep);
        EXPECT_LT(c->PortTickBits, w.TickPositions);
        EXPECT_EQ(zebGetInteger(i, ZEB_GET_PORT_TICK_BITS), c->PortTickBits);
        EXPECT_GE(low, 16384u);
        EXPECT_LE(c->DataPortHigh, 32767u);
        EXPECT_EQ(c->DataPortHigh, low + 127);
        // Each record keeps its own tick bits, and two neighbours may differ in them. Their
        // distance is exactly one window only when the bits agree.
        if (i > 0 && c->PortTickBits == ChannelTable[i - 1]->PortTickBits) {
            EXPECT_EQ(low - ChannelTable[i - 1]->DataPortLow, 128u);
        }
    }
    // Seven windows of 128 ports lie between the first and the last of eight channels: 7 * 128 =
    // 896.
    if (w.Channels == 8 && ChannelTable[0]->PortTickBits == ChannelTable[7]->PortTickBits) {
        EXPECT_EQ(ChannelTable[7]->DataPortLow - ChannelTable[0]->DataPortLow, 896);
    }
    zebRelease();
}

// The counts sit on both sides of each change of step: 8 and 9, then 16 and 17. More channels need
// wider steps, and so fewer positions fit into the range.
INSTANTIATE_TEST_SUITE_P(ByChannelCount, DataPortWindow,
                         ::testing::Values(WindowCase{1, 1024, 16}, WindowCase{8, 1024, 16}, WindowCase{9, 2048, 8},
                                           WindowCase{16, 2048, 8}, WindowCase{17, 4096, 4},
                                           WindowCase{32, 4096, 4}));

// ---- Buffer slots -------------------------------------------------------

class Slots : public ::testing::Test {
protected:
    void SetUp() override { ResetSlots(); }
    // Slots live in a table shared by the whole program, so one left in use here would be refused
    // to a later attach. A slot with a damaged guard is not released, so a test that damages one
    // has to repair it first.
    void TearDown() override {
        for (int32_t n = 0; n < kSlotCount; ++n)
            if (SlotTable[n].Handle) FreeSlot(n);
    }
};

TEST_F(Slots, NumberingAndRangeChecks) {
    // With 13 slots per channel this is 12 + 403 = 415, the last buffer of channel 31 and so the
    // highest slot number.
    EXPECT_EQ(12 + 31 * kBuffersPerChannel, 415);
    EXPECT_EQ(AllocateSlot(415, 16), 415);
    EXPECT_EQ(AllocateSlot(416, 16), kSlotBadNumber);
    EXPECT_EQ(AllocateSlot(65536 + 3, 16), 3);  // taken as a 16-bit number
    EXPECT_EQ(CheckSlot(416), kSlotBadNumber);
    EXPECT_EQ(FreeSlot(416), kSlotBadNumber);
    EXPECT_EQ(SlotAddress(416), nullptr);
}

// A second allocation or a second free of the same slot is refused with its own code and does not
// disturb the slot's state. A free slot has no address to give out.
TEST_F(Slots, InUseAndNotInUse) {
    EXPECT_EQ(AllocateSlot(7, 32), 7);
    EXPECT_EQ(AllocateSlot(7, 32), kSlotInUse);
    EXPECT_EQ(CheckSlot(7), 1);
    EXPECT_EQ(FreeSlot(7), 1);
    EXPECT_EQ(FreeSlot(7), kSlotNotInUse);
    EXPECT_EQ(CheckSlot(7), kSlotNotInUse);
    EXPECT_EQ(SlotAddress(7), nullptr);
}

// A request for 64 bytes needs a block of 69: the front guard, 64 + 2 zeroed bytes, the rear guard
// and a closing zero.
TEST_F(Slots, BlockLayoutOfSize64) {
    ASSERT_EQ(AllocateSlot(4, 64), 4);
    const uint8_t *block = SlotTable[4].Address;
    EXPECT_EQ(SlotTable[4].Size, 66u);
    EXPECT_EQ(SlotAddress(4), block + 1);
    EXPECT_EQ(block[0], 'U');
    for (int i = 1; i <= 66; ++i) EXPECT_EQ(block[i], 0) << i;
    EXPECT_EQ(block[67], 'z');
    EXPECT_EQ(block[68], 0);
}

TEST_F(Slots, DamageIsDetected) {
    ASSERT_EQ(AllocateSlot(4, 64), 4);
    ASSERT_EQ(AllocateSlot(5, 64), 5);
    // The address handed out is one past the start of the block, so index 66 here is byte 67 of
    // the block.
    static_cast<uint8_t *>(SlotAddress(4))[66] = 'x';  // the "z" behind the two spare bytes
    EXPECT_EQ(CheckSlot(4), kSlotDamaged);
    // Slot 5 loses its front guard where slot 4 lost the rear one, so each guard is shown to be
    // checked without the help of the other.
    SlotTable[5].Address[0] = 0;
    EXPECT_EQ(CheckSlot(5), kSlotDamaged);
    // Both guards are put back so that TearDown can free the two slots.
    SlotTable[4].Address[67] = 'z';
    SlotTable[5].Address[0] = 'U';
    // Slot 6 was never allocated, yet the calls answer kSlotBadId and not kSlotNotInUse: the
    // entry's own number is checked before its state.
    SlotTable[6].Id = 99;
    EXPECT_EQ(CheckSlot(6), kSlotBadId);
    EXPECT_EQ(AllocateSlot(6, 8), kSlotBadId);
    EXPECT_EQ(FreeSlot(6), kSlotBadId);
    SlotTable[6].Id = 6;
}

TEST(BoundedLength, StopsAt8192) {
    // The vector has no terminator, so a search without a limit would run off its end.
    std::vector<char> text(9000, 'a');
    EXPECT_EQ(BoundedLength(text.data()), 8192u);
    // 8191 is the last index that is looked at. A zero there is still found and gives 8191, one
    // less than the limit.
    text[8191] = 0;
    EXPECT_EQ(BoundedLength(text.data()), 8191u);
    EXPECT_EQ(BoundedLength(""), 0u);
}

// A channel's buffers are freed in order, and the first that fails its check ends the loop for
// that channel. The failure shows only in the log and in the slots left behind, since zebRelease
// still returns 1.
TEST(Release, DamagedGuardStopsThatChannelsRelease) {
    TempDir dir;
    std::string log = dir.File("slots.log");
    ASSERT_EQ(zebAttach(2, 0), 1);
    // The log has to be open before the damage is done, because that is where the release reports
    // it.
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, log.c_str()), 0);
    ChannelTable[0]->ServerName[66] = 'x';  // overwrite the "z" guard of buffer 4
    EXPECT_EQ(zebRelease(), 1);

    std::string text = ReadFile(log);
    EXPECT_NE(text.find("FreeMemory Error: Chan=0, Index=4, Code=-106\r\n"), std::string::npos) << text;
    // Buffers 1-3 were freed, 4-12 stay, and the record was still released.
    for (int b = 1; b <= 3; ++b) EXPECT_EQ(SlotTable[b].Handle, 0u) << b;
    for (int b = 4; b <= 12; ++b) EXPECT_NE(SlotTable[b].Handle, 0u) << b;
    EXPECT_EQ(SlotTable[0].Handle, 0u);
    // The other channel is released whole.
    for (int b = 0; b <= 12; ++b) EXPECT_EQ(SlotTable[13 + b].Handle, 0u) << b;

    // The guard must be whole again before slot 4 can be freed. Without this cleanup slots 4 to 12
    // would stay in use and the attach of a later test would meet them.
    SlotTable[4].Address[67] = 'z';
    for (int b = 4; b <= 12; ++b) FreeSlot(b);
}

// ---- Error texts ----------------------------------------------------------

TEST(ErrorTable, EveryListedCodeOnceWithItsText) {
    // The list is expanded a second time, now into an array, with the socket errors included. The
    // table is compared with it position by position, so a change of order fails as well as a
    // missing entry.
    struct Listed {
        int32_t Code;
        const char *Text;
    } listed[] = {
#define ZEB_ERROR(name, code, text) {code, text},
#define ZEB_SOCKET_ERROR(name, code, text) {code, text},
#include "frame/error_list.h"
#undef ZEB_ERROR
#undef ZEB_SOCKET_ERROR
    };
    int entries = 0;
    for (const ErrorEntry *e = ErrorTable; e->Code != 999; ++e, ++entries) {
        // Stops the test before a table longer than the list makes the next line read past the end
        // of the array.
        ASSERT_LT(entries, static_cast<int>(std::size(listed)));
        EXPECT_EQ(e->Code, listed[entries].Code);
        EXPECT_STREQ(FindErrorText(e->Code), listed[entries].Text);
        // Compares each entry only with those behind it, which covers every pair once. A lookup by
        // code could not tell two entries with the same code apart.
        for (const ErrorEntry *f = e + 1; f->Code != 999; ++f) EXPECT_NE(e->Code, f->Code);
    }
    EXPECT_EQ(entries, static_cast<int>(std::size(listed)));
    EXPECT_EQ(ErrorTable[entries].Text, nullptr);
    // This code has a constant but no entry in the table, so the lookup yields null.
    EXPECT_EQ(FindErrorText(ZEB_FILE_WRITE_ERROR), nullptr);
    EXPECT_STREQ(FindErrorText(ZEB_CANNOT_COMPLY), "Cannot comply");
    EXPECT_STREQ(FindErrorText(-10064), "Host is down");
}

using ErrorText = AttachedTest<1>;

TEST_F(ErrorText, TextsAndCounts) {
    // Count includes the terminator, so at most Count - 1 characters are stored, and Result is the
    // number stored. The fixed text with its trailing blank has 27 characters and the reply 22, 49
    // together. With a Count of 30 there is room for 29, the text and the first two characters of
    // the reply.
    struct Case {
        int32_t Code;
        const char *Reply;
        int32_t Count;
        const char *Expected;
        int32_t Result;
    } cases[] = {
        {ZEB_BAD_CHANNEL, "", 100, "Channel out of range.", 21},
        {ZEB_SERVER_ERROR, "530 Login incorrect.\r\n", 100, "FTP server returned error. 530 Login incorrect.\r\n", 49},
        {ZEB_SERVER_ERROR, "530 Login incorrect.\r\n", 27, "FTP server returned error.", 26},
        {ZEB_SERVER_ERROR, "530 Login incorrect.\r\n", 28, "FTP server returned error. ", 27},
        {ZEB_SERVER_ERROR, "530 Login incorrect.\r\n", 30, "FTP server returned error. 53", 29},
        {ZEB_CONNECT_ERROR, "", 30, "Error attempting to connect. ", 29},
        {-10061, "", 100, "Connection refused by remote host.", 34},
        {-10065, "", 100, "No route to host", 16},
        {-11004, "", 100, "No data is available.", 21},
        {ZEB_NOT_COMPLETED, "", 100, "LIST/GET/PUT not completed.", 27},
        {ZEB_FILE_WRITE_ERROR, "", 100, "", 0},
        {999, "", 100, "", 0},
        {0, "", 100, "", 0},
        {5, "", 100, "", 0},
        {-10062, "", 100, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Code);
        std::strcpy(Record()->ResponseText, c.Reply);
        char buffer[128];
        // The filler makes a stray write visible. No Count is above 100, so buffer[c.Count] below
        // stays within the 128 bytes.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(zebErrorText(0, c.Code, buffer, c.Count), c.Result);
        EXPECT_STREQ(buffer, c.Expected);
        EXPECT_EQ(buffer[c.Count], '#');  // nothing written past count
    }
}

// A count of one leaves room for the terminator alone, so the result is an empty text of length 0
// and not an error.
TEST_F(ErrorText, CountOneGivesEmptyTextForEveryCode) {
    for (const ErrorEntry *e = ErrorTable; e->Code != 999; ++e) {
        char buffer[2] = {'#', '#'};
        EXPECT_EQ(zebErrorText(0, e->Code, buffer, 1), 0) << e->Code;
        EXPECT_EQ(buffer[0], 0);
        EXPECT_EQ(buffer[1], '#');
    }
}

// The attach check comes before the lookup, so a detached library cannot even give the text for
// ZEB_NOT_ATTACHED, and the buffer stays untouched.
TEST(ErrorTextDetached, NotAttachedEvenForItsOwnCode) {
    char buffer[64] = "x";
    EXPECT_EQ(zebErrorText(0, ZEB_NOT_ATTACHED, buffer, sizeof buffer), ZEB_NOT_ATTACHED);
    EXPECT_STREQ(buffer, "x");
}

// ---- Settings and queries -------------------------------------------------

TEST(SettingsDefaults, HoldTheirDefaultsAtLoad) {
    // A new object shows the built-in values. The global Settings may have been changed by tests
    // that ran earlier.
    LibrarySettings defaults;
    EXPECT_EQ(defaults.ConnectWait, 60000);
    EXPECT_EQ(defaults.StateDelay, 0);
    EXPECT_EQ(defaults.ResponseWait, 60000);
    EXPECT_EQ(defaults.BlockDelay, 0);
    EXPECT_EQ(defaults.BlockWait, 60000);
    EXPECT_EQ(defaults.SleepTime, 10);
    EXPECT_EQ(defaults.CloseDelay, 50);
    EXPECT_EQ(defaults.BlockSize, 1024u);
    EXPECT_EQ(defaults.DataConnectWait, 25000);
    EXPECT_EQ(defaults.AddressChoice, 0u);
    EXPECT_EQ(defaults.NameSeparator, ':');
    EXPECT_EQ(defaults.LineWait, 5000);
}

using TwoChannels = AttachedTest<2>;

TEST_F(TwoChannels, SetIntegerResultsAndTargets) {
    struct Case {
        int32_t Code;
        int32_t Value;
        int32_t Result;
        std::function<int64_t()> Stored;
        int64_t Expected;
    };
    Channel *c = Record(1);
    std::vector<Case> cases = {
        {1, 1234, 1234, [] { return Settings.ConnectWait; }, 1234},
        {2, -7, -7, [] { return Settings.StateDelay; }, -7},
        {3, 2000, 2000, [] { return Settings.ResponseWait; }, 2000},
        {4, 5, 5, [] { return Settings.BlockDelay; }, 5},
        {5, 6, 6, [] { return Settings.BlockWait; }, 6},
        {6, 2, 0, [c] { return c->AutoCall; }, 0},
        {6, 3, 1, [c] { return c->AutoCall; }, 1},
        {8, 3, 3, [] { return Settings.SleepTime; }, 3},
        {9, 0x12345, 0x12345, [c] { return c->ServerPort; }, 0x2345},
        {10, 11, 11, [] { return Settings.CloseDelay; }, 11},
        {11, 100, 128, [] { return Settings.BlockSize; }, 128},
        {11, 9000, 8192, [] { return Settings.BlockSize; }, 8192},
        {11, -5, 8192, [] { return Settings.BlockSize; }, 8192},
        {11, 4000, 4000, [] { return Settings.BlockSize; }, 4000},
        {12, 7, 7, [c] { return c->PassiveMode; }, 7},
        {13, 99, 99, [] { return Settings.DataConnectWait; }, 99},
        {14, 9, 1, [] { return Settings.AddressChoice; }, 1},
        {15, 1, 1, [c] { return c->AppendFlag; }, 1},
        {16, 20000, 20000, [c] { return c->DataPort; }, 19999},
        // Only a port can be announced; anything else changes nothing.
        {16, 0, ZEB_CANNOT_COMPLY, [c] { return c->DataPort; }, 19999},
        {16, 65536, ZEB_CANNOT_COMPLY, [c] { return c->DataPort; }, 19999},
        {16, -1, ZEB_CANNOT_COMPLY, [c] { return c->DataPort; }, 19999},
        {16, 65535, 65535, [c] { return c->DataPort; }, 65534},
        {16, 1, 1, [c] { return c->DataPort; }, 0},
        {17, 0x17C, 0x17C, [] { return static_cast<uint8_t>(Settings.NameSeparator); }, 0x7C},
        {18, 1000, 1000, [c] { return c->RestartOffset; }, 1000},
        {19, 500, 500, [c] { return c->SeekOffset; }, 500},
        {22, 77, 77, [] { return Settings.LineWait; }, 77},
        {23, 0, 0, [c] { return c->NonBlocking; }, 1},
        {23, 5, 5, [c] { return c->NonBlocking; }, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "code " << k.Code << " value " << k.Value);
        c->WaitUntil = 5;
        c->TimeStop = 6;
        EXPECT_EQ(zebSetInteger(1, k.Code, k.Value), k.Result);
        EXPECT_EQ(k.Stored(), k.Expected);
        if (k.Code == 6) {
            EXPECT_EQ(c->WaitUntil, 0u);
            EXPECT_EQ(c->TimeStop, 0u);
        }
    }
    LibrarySettings before = Settings;
    for (int32_t code : {0, 7, 20, 21, 24, 25, 99, -1, 2000}) EXPECT_EQ(zebSetInteger(0, code, 1), -1) << code;
    EXPECT_TRUE(SameSettings(before, Settings));
}

TEST(SettingsLifetime, SharedByChannelsAndKeptAcrossRelease) {
    // Library-wide settings outlive a release, so the 4321 set below would otherwise carry over
    // into later tests.
    SettingsGuard restore;
    ASSERT_EQ(zebAttach(2, 0), 1);
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 4321), 4321);
    EXPECT_EQ(Settings.ResponseWait, 4321);
    zebRelease();
    ASSERT_EQ(zebAttach(1, 0), 1);
    EXPECT_EQ(Settings.ResponseWait, 4321);
    // The per-channel ones start afresh.
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_AUTO_CALL, 0), 0);
    zebRelease();
    ASSERT_EQ(zebAttach(1, 0), 1);
    EXPECT_EQ(ChannelTable[0]->AutoCall, 1);
    zebRelease();
}

TEST_F(OneChannel, GetIntegerCodes) {
    Channel *c = Record();
    c->StepCount = 3;
    c->ServerCode = 226;
    c->SockCode = -10054;
    c->FileBytesIn = 0xFFFFFFFFu;  // counters wrap and read back as signed
    c->TotalBytesIn = 11;
    c->FileBytesOut = 12;
    c->TotalBytesOut = 13;
    c->DataQueue.EmptyReads = 25;
    EXPECT_EQ(zebGetInteger(0, 2), 3);
    EXPECT_EQ(zebGetInteger(0, 3), 226);
    EXPECT_EQ(zebGetInteger(0, 4), -10054);
    // This -1 is the wrapped counter 0xFFFFFFFF. An unknown code returns -1 too, so the result
    // alone does not tell a caller which of the two it has.
    EXPECT_EQ(zebGetInteger(0, 10), -1);
    EXPECT_EQ(zebGetInteger(0, 11), 11);
    EXPECT_EQ(zebGetInteger(0, 12), 12);
    EXPECT_EQ(zebGetInteger(0, 13), 13);
    EXPECT_EQ(zebGetInteger(0, 14), 0);
    EXPECT_EQ(zebGetInteger(0, 15), ZEB_CONNECT_ERROR);  // never connected
    // 560 is 0x0230, the value of VersionValue(), and the 8 that follows is BuildNumber().
    EXPECT_EQ(zebGetInteger(0, 20), 560);
    EXPECT_EQ(zebGetInteger(0, 21), 8);
    EXPECT_EQ(zebGetInteger(0, 25), 25);
    EXPECT_EQ(zebGetInteger(0, 2000), c->PortTickBits);
    for (int32_t code : {0, 1, 5, 16, 99}) EXPECT_EQ(zebGetInteger(0, code), -1) << code;
}

TEST(Version, RecordNumbers) {
    EXPECT_EQ(VersionValue(), 0x0230);
    EXPECT_EQ(BuildNumber(), 8);
}

TEST_F(OneChannel, GetStringCodes) {
    Channel *c = Record();
    char buffer[64];

    std::strcpy(c->ResponseText, "226 Transfer complete.\r\n");
    // The count comes to 63, which leaves one byte of the buffer for the terminator. The text has
    // 24 characters, but the closing CR LF is copied without being counted, hence 22.
    EXPECT_EQ(zebGetString(0, 18, buffer, 4096 > 63 ? 63 : 4096), 22);
    EXPECT_STREQ(buffer, "226 Transfer complete.\r\n");
    // Five characters are stored and the terminator goes behind them, so the buffer must hold
    // count + 1 bytes. In zebErrorText the count includes the terminator.
    EXPECT_EQ(zebGetString(0, 18, buffer, 5), 5);  // cut before the CR LF: counted whole
    EXPECT_STREQ(buffer, "226 T");

    // The first number of the address is in the highest byte: C0 is 192, A8 is 168, 01 is 1 and 14
    // is 20.
    c->ServerIP = 0xC0A80114;  // 192.168.1.20
    std::strcpy(buffer, "untouched");
    // The call goes by the count and not by the length of this address: 16 is refused with 0
    // although the text has only 12 characters, and 17 is accepted.
    EXPECT_EQ(zebGetString(0, 19, buffer, 16), 0);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(zebGetString(0, 19, buffer, 17), 12);
    EXPECT_STREQ(buffer, "192.168.1.20");

    std::strcpy(buffer, "one\r\ntwo\r\n");
    // For this code the buffer is input: its lines are counted, two here, and the text stays as it
    // is. A count of 0 does not matter.
    EXPECT_EQ(zebGetString(0, 22, buffer, 0), 2);
    EXPECT_STREQ(buffer, "one\r\ntwo\r\n");

    std::strcpy(c->ErrorText, "550 No such file.\r\n");
    // Unlike code 18, this one counts the CR LF: 17 characters and 2 make 19.
    EXPECT_EQ(zebGetString(0, 24, buffer, 63), 19);
    EXPECT_STREQ(buffer, "550 No such file.\r\n");

    EXPECT_EQ(zebGetString(0, 23, buffer, 63), ZEB_CANNOT_COMPLY);  // no control connection

    // An unknown code returns 0 but still writes a question mark, and the count of 1 again leaves
    // out the terminator.
    EXPECT_EQ(zebGetString(0, 99, buffer, 1), 0);
    EXPECT_STREQ(buffer, "?");
}

// ---- Debug log ----------------------------------------------------------

TEST_F(TwoChannels, LogMarkersAndLinesExactBytes) {
    TempDir dir;
    std::string path = dir.File("zeb.log");
    // Without a log this returns 0, and with one it returns the log's handle, as the same call
    // does further down.
    EXPECT_EQ(zebSetString(0, ZEB_STR_WRITE_LOG, "nothing"), 0);  // no log yet
    EXPECT_EQ(zebDebug(0, 1, 2, 3), 1);
    int32_t handle = zebSetString(0, ZEB_STR_OPEN_LOG, path.c_str());
    ASSERT_GT(handle, 0);
    EXPECT_EQ(Record(0)->LogFile, handle);
    EXPECT_EQ(TraceFile, handle);
    EXPECT_EQ(zebSetString(0, ZEB_STR_WRITE_LOG, "hello world"), handle);
    EXPECT_EQ(zebDebug(0, 0, 0, 0), 1);
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_AUTO_CALL, 0), 0);
    EXPECT_EQ(zebSetInteger(0, 99, -5), -1);
    char buffer[8];
    // Code 77 is unknown, yet the call still leaves its marker: the marker does not depend on the
    // code being valid.
    zebGetString(0, 77, buffer, 8);
    EXPECT_EQ(zebSetString(0, 5, "x"), -1);
    EXPECT_EQ(zebDebug(1, 0, 0, 0), 1);  // channel 1 has no log
    // The release closes the log before it is read. The attach that follows puts the library back
    // into the state the fixture set up.
    zebRelease();
    ASSERT_EQ(zebAttach(2, 0), 1);

    // The log starts with the first call after the one that opened it, so neither the two early
    // calls nor the opening itself appear. A marker comes before the line that its own call
    // writes.
    EXPECT_EQ(ReadFile(path), "*** zebSetString(0,21,'hello world')\r\nhello world\r\n"
                              "*** zebDebug\r\n"
                              "*** zebSetInteger(0,6,0)\r\nAUTO_CALL = 0\r\n"
                              "*** zebSetInteger(0,99,-5)\r\n"
                              "*** zebGetString\r\n"
                              "*** zebSetString(0,5,'x')\r\n");
}

TEST_F(OneChannel, LogInMissingDirectoryFails) {
    TempDir dir;
    std::string path = dir.File("missing") + PathSeparator() + "zeb.log";
    EXPECT_EQ(zebSetString(0, ZEB_STR_OPEN_LOG, path.c_str()), -1);
    // The field stays 0, not -1, so the failed open looks like no log at all and the write below
    // returns 0.
    EXPECT_EQ(Record()->LogFile, 0);
    EXPECT_EQ(zebSetString(0, ZEB_STR_WRITE_LOG, "x"), 0);
}

TEST_F(TwoChannels, TraceFollowsTheLogOpenedLast) {
    TempDir dir;
    int32_t first = zebSetString(0, ZEB_STR_OPEN_LOG, dir.File("a.log").c_str());
    int32_t second = zebSetString(1, ZEB_STR_OPEN_LOG, dir.File("b.log").c_str());
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // Both channels keep their own log, but there is a single trace for the library, and the
    // latest open takes it over.
    EXPECT_EQ(TraceFile, second);
}

// A host that starts a new log now and then must not lose a descriptor each
// time: the log the channel had open is closed, and so is the trace that
// went to it, also when the new one cannot be created.
TEST_F(OneChannel, OpeningALogClosesTheOneBefore) {
    TempDir dir;
    int32_t first = zebSetString(0, ZEB_STR_OPEN_LOG, dir.File("a.log").c_str());
    int32_t second = zebSetString(0, ZEB_STR_OPEN_LOG, dir.File("b.log").c_str());
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // With equal numbers the write to the first handle below would land in the new log and prove
    // nothing about the old one being closed.
    EXPECT_NE(first, second);
    EXPECT_EQ(PlatFileWrite(first, "x", 1), -1);  // closed
    EXPECT_EQ(Record()->LogFile, second);
    EXPECT_EQ(TraceFile, second);
    std::string missing = dir.File("missing") + PathSeparator() + "c.log";
    // The failed open still closes the log before it. The channel ends up without a log and does
    // not go on with the old one.
    EXPECT_EQ(zebSetString(0, ZEB_STR_OPEN_LOG, missing.c_str()), -1);
    EXPECT_EQ(PlatFileWrite(second, "x", 1), -1);
    EXPECT_EQ(Record()->LogFile, 0);
    EXPECT_EQ(TraceFile, 0);
}

TEST_F(OneChannel, LongLinesAreCutNotOverflowed) {
    TempDir dir;
    std::string path = dir.File("long.log");
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, path.c_str()), 0);
    // Long enough to overrun both lines that this one call produces, the marker that quotes the
    // text and the text itself.
    std::string text(5000, 'q');
    EXPECT_GT(zebSetString(0, ZEB_STR_WRITE_LOG, text.c_str()), 0);
    zebRelease();
    ASSERT_EQ(zebAttach(1, 0), 1);
    std::string log = ReadFile(path);
    // Each formatted line is at most 1023 characters.
    std::string marker = "*** zebSetString(0,21,'";
    ASSERT_EQ(log.substr(0, marker.size()), marker);
    // Both lines were cut at the limit, so the file holds exactly 2046 bytes.
    EXPECT_EQ(log.size(), 2u * 1023u);
}
