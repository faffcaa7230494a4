// The channel against a scripted HID stack: which devices count, the calling order and the
// codes its callers see, the report layouts.
#include <gtest/gtest.h>

#include <mutex>

#include "app/globals.h"
#include "device/Hid.h"
#include "platform/Trace.h"
#include "platform/portable/ScriptedHost.h"
#include "tests/device/FakeHidBackend.h"

namespace orvtest {
namespace {

// Drives a real CHid over the fake backend and checks its return codes, its public fields, the
// process globals it sets and what reached the fake. The usual path is to add interfaces to the
// state, call CheckDevice to find the controller and its path, call OpenChannels to open that path
// for writing and reading, and only then read or write reports. The fixture builds the channel on
// first use, so a test that loops over cases replaces the state and drops the old channel before
// each one. Globals and the trace sink outlive a single test and are therefore reset around it.
constexpr uint16_t kForeignVendorId = 0x045E;

class HidTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The channel writes process-wide values such as g_bBootMode, so what an earlier test left
        // there must not decide this one.
        ResetProcessGlobals();
        plat::SetDebugSink([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(m_traceLock);
            m_trace += text;
        });
    }
    void TearDown() override {
        // The sink captures this fixture; left installed, the next trace line would be appended to
        // a destroyed string.
        plat::SetDebugSink(nullptr);
        ResetProcessGlobals();
    }

    CHid& Channel() {
        // Binds to whatever `state` points to at the first call. After replacing `state`, reset
        // m_hid too, or the old channel goes on using the old state.
        if (!m_hid) m_hid = std::make_unique<CHid>(std::make_unique<FakeHidBackend>(state));
        return *m_hid;
    }
    // A channel opened on one application-mode controller.
    CHid& OpenChannel(FakeInterface*& device) {
        device = &state->Add(L"/dev/pad", kOwnVendorId, kAppProductId);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(Channel().CheckDevice(), 1);
        EXPECT_EQ(Channel().OpenChannels(), 1);
        return Channel();
    }
    std::string Trace() {
        // The sink appends under the same lock, so the copy returned is never taken in the middle
        // of an append.
        std::lock_guard<std::mutex> lock(m_traceLock);
        return m_trace;
    }

    std::shared_ptr<FakeHidState> state = std::make_shared<FakeHidState>();
    std::unique_ptr<CHid> m_hid;
    std::mutex m_traceLock;
    std::string m_trace;
};

// The rejected rows each break the match in one way: an accepted vendor with a product ID that
// counts only under the other vendor, a foreign vendor with an accepted product ID, and an
// accepted vendor with an unknown product ID. Checking either ID alone would let one of them
// through.
TEST_F(HidTest, OnlyTheThreeAcceptedPairsAreTheControllerAndTheBootPairSetsBootMode) {
    struct Case {
        uint16_t vendorId;
        uint16_t productId;
        int found;
        int bootMode;  // expected g_bBootMode; -1: left as it was
    };
    const Case cases[] = {
        {kStVendorId, kAppProductId, 1, 0},       {kOwnVendorId, kAppProductId, 1, 0},
        {kOwnVendorId, kBootProductId, 1, 1},     {kStVendorId, kBootProductId, 0, -1},
        {kForeignVendorId, kAppProductId, 0, -1}, {kOwnVendorId, 0x1234, 0, -1},
    };
    // Neither 0 nor 1, the two values a found controller sets, so a stray write to g_bBootMode
    // shows up when nothing is found.
    constexpr int kUntouched = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.vendorId << ":" << c.productId);
        state = std::make_shared<FakeHidState>();
        m_hid.reset();
        // Without this, a line traced by an earlier row could satisfy the search below.
        m_trace.clear();
        g_bBootMode = kUntouched;
        state->Add(L"/dev/hid0", c.vendorId, c.productId);

        EXPECT_EQ(Channel().CheckDevice(), c.found);
        EXPECT_EQ(Channel().m_bDevicePresent, c.found);
        EXPECT_EQ(g_bBootMode.load(), c.bootMode < 0 ? kUntouched : c.bootMode);
        EXPECT_EQ(Channel().m_DevicePath, c.found ? L"/dev/hid0" : L"");
        EXPECT_NE(Trace().find(c.found ? "My Device detected.\n" : "My Device not detected.\n"),
                  std::string::npos);
        // The presence check opens the controller once and closes it again.
        EXPECT_EQ(state->liveConnections, 0);
        EXPECT_FALSE(Channel().m_hWrite || Channel().m_hRead);
    }
}

TEST_F(HidTest, NoInterfaceAtAllIsNoController) {
    EXPECT_EQ(Channel().CheckDevice(), 0);
    EXPECT_EQ(Channel().m_bDevicePresent, 0);
    EXPECT_NE(Trace().find("My Device not detected.\n"), std::string::npos);
}

// Each interface before the winner fails at a different step: the mouse opens but has the wrong
// IDs, the locked one does not open, the mute one opens but gives no IDs. The winner is in boot
// mode and the one behind it is not, so a boot mode of 1 also shows which was taken.
TEST_F(HidTest, SkipsWhatCannotBeOpenedOrReadAndTheFirstAcceptedInterfaceWins) {
    state->Add(L"/dev/mouse", kForeignVendorId, 0x0001);
    state->Add(L"/dev/locked", kOwnVendorId, kAppProductId).opens = false;
    state->Add(L"/dev/mute", kOwnVendorId, kAppProductId).attributesReadable = false;
    state->Add(L"/dev/first", kOwnVendorId, kBootProductId);
    state->Add(L"/dev/second", kStVendorId, kAppProductId);

    EXPECT_EQ(Channel().CheckDevice(), 1);
    EXPECT_EQ(Channel().m_DevicePath, L"/dev/first");
    EXPECT_EQ(g_bBootMode.load(), 1);
    EXPECT_NE(Trace().find("m_DevicePath:/dev/first\n"), std::string::npos);
    // Nothing after the winner was looked at, and every probe was closed again.
    for (const auto& open : state->opens) EXPECT_NE(open.first, L"/dev/second");
    EXPECT_EQ(state->liveConnections, 0);
}

TEST_F(HidTest, NotificationRegistrationIsTriedOnceEvenWhenRefused) {
    for (const bool grant : {false, true}) {
        SCOPED_TRACE(grant ? "granted" : "refused");
        state = std::make_shared<FakeHidState>();
        state->grantRegistration = grant;
        m_hid.reset();
        CHid& hid = Channel();
        EXPECT_EQ(state->registrations, 0) << "construction registers nothing";
        // Declared inside the loop and outlived by no channel: m_hid is reset at the end of the
        // round, before the owner it points to goes away.
        plat::ScriptedHost owner;
        hid.m_hOwner = &owner;

        // Three checks without a controller and one with it make four chances to register, of
        // which only the first may be used.
        for (int i = 0; i < 3; ++i) hid.CheckDevice();
        state->Add(L"/dev/pad", kOwnVendorId, kAppProductId);
        hid.CheckDevice();

        EXPECT_EQ(state->registrations, 1);
        // Set in the refused round as well: the flag says that registration was tried, not that it
        // was granted.
        EXPECT_EQ(hid.m_bNotifyRegistered, 1);
        EXPECT_EQ(state->registeredSink, static_cast<plat::IDeviceEventSink*>(&owner));
        EXPECT_EQ(state->liveRegistrations, grant ? 1 : 0);
        m_hid.reset();
        EXPECT_EQ(state->liveRegistrations, 0) << "the destructor unregisters";
    }
}

// Only the return value and m_bDevicePresent tell that the controller is gone. The path and the
// mode describe the last one found, so code that reads them must not take them as a sign of
// presence.
TEST_F(HidTest, DevicePathAndModeSurviveTheControllerGoingAway) {
    state->Add(L"/dev/boot", kOwnVendorId, kBootProductId);
    ASSERT_EQ(Channel().CheckDevice(), 1);
    state->interfaces.clear();

    EXPECT_EQ(Channel().CheckDevice(), 0);
    EXPECT_EQ(Channel().m_bDevicePresent, 0);
    EXPECT_EQ(Channel().m_DevicePath, L"/dev/boot");
    EXPECT_EQ(g_bBootMode.load(), 1);
}

TEST_F(HidTest, BeforeOpenChannelsReadsReportNotOpenAndWritesSendNothing) {
    // A report is waiting, so the refusal below comes from the unopened channel and not from an
    // empty queue.
    state->Add(L"/dev/pad", kOwnVendorId, kAppProductId).inputReports.push_back(PatternReport(1));
    ASSERT_EQ(Channel().CheckDevice(), 1);
    uint8_t buffer[64];
    std::memset(buffer, 0xEE, sizeof buffer);
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};

    EXPECT_EQ(Channel().ReadReport(buffer, 64), dev::kReadNotOpen);
    EXPECT_EQ(Channel().WriteReport(bytes, 6), 0);

    for (uint8_t b : buffer) ASSERT_EQ(b, 0xEE);
    EXPECT_TRUE(state->written.empty());
    // An empty list shows that the read was turned away before it reached any connection.
    EXPECT_TRUE(state->readTimeoutsMs.empty());
}

TEST_F(HidTest, OpenChannelsOpensWriteThenReadOnTheFoundPathAndSetsTheIdentifyTimeout) {
    FakeInterface* device = nullptr;
    state->Add(L"/dev/other", kForeignVendorId, 1);
    state->opens.clear();
    ASSERT_EQ(Channel().m_ReadTimeout, 10u);
    OpenChannel(device);

    ASSERT_GE(state->opens.size(), 2u);
    // The presence check's own probes come first in the list, so only the last two entries belong
    // to OpenChannels.
    const auto tail = std::vector(state->opens.end() - 2, state->opens.end());
    EXPECT_EQ(tail[0], std::make_pair(std::wstring(L"/dev/pad"), dev::OpenAccess::kWrite));
    EXPECT_EQ(tail[1], std::make_pair(std::wstring(L"/dev/pad"), dev::OpenAccess::kRead));
    EXPECT_EQ(Channel().m_ReadTimeout, kIdentifyReadTimeoutMs);

    // Identification reads wait 200 ms each, many times a controller's round trip; a
    // confirmed package shortens the wait again. Each read waits exactly what is set.
    uint8_t buffer[64];
    // Nothing is queued, so this read times out; only the wait it asked for matters here.
    Channel().ReadReport(buffer, 64);
    ASSERT_FALSE(state->readTimeoutsMs.empty());
    EXPECT_EQ(state->readTimeoutsMs.back(), 200u);
    Channel().SetReadTimeout(10);
    Channel().ReadReport(buffer, 64);
    EXPECT_EQ(state->readTimeoutsMs.back(), 10u);
}

TEST_F(HidTest, OpenChannelsFailsWhenThePathNoLongerOpens) {
    FakeInterface& device = state->Add(L"/dev/pad", kOwnVendorId, kAppProductId);
    ASSERT_EQ(Channel().CheckDevice(), 1);
    // CheckDevice has already stored the path, so this refusal meets OpenChannels itself.
    device.opens = false;
    EXPECT_EQ(Channel().OpenChannels(), 0);
    EXPECT_FALSE(Channel().m_hWrite);
    // Still the initial value: the identify timeout is set only once the channel is open.
    EXPECT_EQ(Channel().m_ReadTimeout, 10u);
}

TEST_F(HidTest, ReadReportDropsTheReportIdAndCopiesOnlyTheAskedBytes) {
    FakeInterface* device = nullptr;
    CHid& hid = OpenChannel(device);
    // The ID 0xAB lies outside the payload's range of 0x10 to 0x4F, so an ID copied into the
    // buffer would be noticed.
    device->inputReports.push_back(PatternReport(0x10, 0xAB));
    device->inputReports.push_back(PatternReport(0x80));

    ASSERT_EQ(hid.ReadReport(g_RxReport, 64), dev::kReadOk);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(g_RxReport[k], 0x10 + k) << "byte " << k;

    uint8_t small[16];
    std::memset(small, 0xEE, sizeof small);
    // Ten bytes asked of a 64-byte payload: 0x80 to 0x89 arrive and the last six bytes of the
    // buffer keep their fill.
    ASSERT_EQ(hid.ReadReport(small, 10), dev::kReadOk);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(small[k], 0x80 + k);
    for (int k = 10; k < 16; ++k) EXPECT_EQ(small[k], 0xEE);
}

TEST_F(HidTest, AReadWithoutReportPassesTheCodeOnAndLeavesTheBufferAlone) {
    for (const uint32_t code : {dev::kReadTimeout, dev::kReadFailed}) {
        SCOPED_TRACE(code);
        state = std::make_shared<FakeHidState>();
        m_hid.reset();
        FakeInterface* device = nullptr;
        CHid& hid = OpenChannel(device);
        device->readFailure = code;
        // A known fill makes a write to the buffer visible on a read that brings no report.
        std::memset(g_RxReport, 0x5C, sizeof g_RxReport);

        EXPECT_EQ(hid.ReadReport(g_RxReport, 64), code);
        for (uint8_t b : g_RxReport) ASSERT_EQ(b, 0x5C);
        EXPECT_EQ(state->readTimeoutsMs.back(), kIdentifyReadTimeoutMs);

        // A report that arrives later goes whole to the next read, none of it to the old one.
        device->inputReports.push_back(PatternReport(0x30));
        EXPECT_EQ(hid.ReadReport(g_RxReport, 64), dev::kReadOk);
        EXPECT_EQ(g_RxReport[0], 0x30);
        EXPECT_EQ(g_RxReport[63], 0x30 + 63);
    }
}

TEST_F(HidTest, WriteReportSendsReportIdZeroTheBytesAndZeroBehindThem) {
    FakeInterface* device = nullptr;
    CHid& hid = OpenChannel(device);
    // Sent first to fill the whole output report with 0xFF, so that bytes left over from it would
    // show behind the short message that follows.
    uint8_t longest[64];
    std::memset(longest, 0xFF, sizeof longest);
    ASSERT_EQ(hid.WriteReport(longest, 64), 1);

    const uint8_t message[6] = {0xA5, 0x01, 0x02, 0x03, 0x04, 0x5A};
    ASSERT_EQ(hid.WriteReport(message, 6), 1);

    ASSERT_EQ(state->written.size(), 2u);
    EXPECT_EQ(state->written[0][0], 0x00);
    EXPECT_EQ(state->written[0][64], 0xFF);
    const std::vector<uint8_t>& sent = state->written[1];
    ASSERT_EQ(sent.size(), 65u);
    EXPECT_EQ(sent[0], 0x00);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(sent[1 + i], message[i]);
    // Not the tail of the longer report before it.
    for (size_t i = 7; i < sent.size(); ++i) ASSERT_EQ(sent[i], 0x00) << "byte " << i;
    // The global output buffer still holds the last report as it was sent, ID and zero padding
    // included.
    EXPECT_EQ(std::vector<uint8_t>(g_OutReport, g_OutReport + 65), sent);
}

TEST_F(HidTest, WriteReportReportsAFailedWrite) {
    FakeInterface* device = nullptr;
    CHid& hid = OpenChannel(device);
    state->writeSucceeds = false;
    const uint8_t byte = 0x42;
    EXPECT_EQ(hid.WriteReport(&byte, 1), 0);
    // One entry: the report did reach the backend, and the failed write was not repeated.
    EXPECT_EQ(state->written.size(), 1u);
}

TEST_F(HidTest, InterfaceListedProbeChangesNothing) {
    state->Add(L"/dev/pad", kOwnVendorId, kBootProductId);
    ASSERT_EQ(Channel().CheckDevice(), 1);
    state->opens.clear();
    // CheckDevice has just set this to 1 for the boot controller; cleared by hand, it would turn
    // back to 1 if the probe evaluated the interface again.
    g_bBootMode = 0;

    EXPECT_EQ(Channel().IsInterfaceListed(L"/dev/pad"), 1);
    state->interfaces.clear();
    EXPECT_EQ(Channel().IsInterfaceListed(L"/dev/pad"), 0);

    EXPECT_TRUE(state->opens.empty());
    // Still 1 although the interface is gone from the list, since only CheckDevice updates the
    // flag here.
    EXPECT_EQ(Channel().m_bDevicePresent, 1);
    EXPECT_EQ(Channel().m_DevicePath, L"/dev/pad");
    EXPECT_EQ(g_bBootMode.load(), 0);
}

}  // namespace
}  // namespace orvtest
