// The boot-loader commands against the simulated controller: what goes on the wire, which
// replies count, and that every wait ends.
#include <gtest/gtest.h>

#include "app/globals.h"
#include "boot/BootProtocol.h"
#include "tests/boot/BootTestSupport.h"

namespace {

using boottest::HostPacket;
using boottest::HostPackets;
using sim::Fault;

class BootCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        c = &h.Plug(sim::ControllerConfig{});
        h.Start();
        ASSERT_TRUE(h.dlg->m_bInfoShown);  // identified: the channel is open, 200 ms reads
        mark = boottest::HostReports(*c);
    }
    std::vector<HostPacket> Sent() const { return HostPackets(*c, mark); }
    void AddFault(Fault::Kind kind, int command, int times, uint32_t value = 0) {
        c->AddFault(Fault{kind, c->ReportsReceived() + 1, command, times, value});
    }

    orvtest::Harness h;
    sim::Controller* c = nullptr;
    size_t mark = 0;
};

TEST_F(BootCommands, GetInfoIsSentAgainWithZeroLengthAndTotalAfterAFailedRead) {
    AddFault(Fault::Kind::kNoReply, boot::kCmdGetInfo, 1);
    uint8_t info[44] = {};
    ASSERT_EQ(h.dlg->BootGetGamepadInfo(info, sizeof info), 1);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].length, 44u);
    EXPECT_EQ(sent[0].total, 44u);
    EXPECT_EQ(sent[1].command, boot::kCmdGetInfo);
    EXPECT_EQ(sent[1].length, 0u);
    EXPECT_EQ(sent[1].total, 0u);
    EXPECT_EQ(info[0] | info[1] << 8, 0x2002);
    EXPECT_TRUE(h.DebugContains("recv() failed with error code 0x102"));
}

TEST_F(BootCommands, AReplyThatDoesNotStartWithZeroIsNeverAccepted) {
    AddFault(Fault::Kind::kWrongFirstByte, -1, -1, 0x05);
    uint8_t info[44] = {};
    EXPECT_EQ(h.dlg->BootGetGamepadInfo(info, sizeof info), 0);
    const uint8_t word[4] = {1, 2, 3, 4};
    EXPECT_EQ(h.dlg->BootWriteFlash(word, boot::kFwVersionAddress, 4, 4, 0), 0);
    // Get-info sends again only after reads that brought nothing (every other one here: the
    // controller answers each packet once); the write is never sent again.
    const auto sent = Sent();
    EXPECT_EQ(boottest::Count(sent, boot::kCmdGetInfo), 3u);
    EXPECT_EQ(boottest::Count(sent, boot::kCmdWriteParam), 1u);
}

TEST_F(BootCommands, ALateReplyWithAnotherEchoIsRejectedAndTheRightOneAwaited) {
    // A get-info whose reply nobody read: it is waiting when the write reads its first reply.
    h.dlg->SendBootCommand(nullptr, 44, 0, 44, boot::kCmdGetInfo, 0);
    const uint8_t word[4] = {0x69, 0, 0, 0};
    EXPECT_EQ(h.dlg->BootWriteFlash(word, boot::kFwVersionAddress, 4, 4, 0), 1);
    EXPECT_EQ(boottest::Count(Sent(), boot::kCmdWriteParam), 1u);
    EXPECT_TRUE(h.DebugContains("header_ptr cmd 0x0 cmd_params 0xc0"));
    EXPECT_EQ(c->CurrentVersion(), 0x69u);
}

TEST_F(BootCommands, AWriteWithoutAcceptedReplyGivesUpAfterTwentyReadsWithoutResending) {
    AddFault(Fault::Kind::kWrongEcho, boot::kCmdWriteParam, 1);
    const uint8_t word[4] = {0x69, 0, 0, 0};
    EXPECT_EQ(h.dlg->BootWriteFlash(word, boot::kFwVersionAddress, 4, 4, 0), 0);
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_TRUE(h.DebugContains("cmd:0 0 cmd_params:3 2"));
    EXPECT_TRUE(h.DebugContains("BootWriteFlash 0x8000034 len 0x4 ---"));
}

TEST_F(BootCommands, EraseAnsweredBusyBusyDoneSucceedsOnTheThirdPoll) {
    // The simulated erase takes 1.5 s: busy at once, busy at the first poll (1 s), done at 1.5 s.
    EXPECT_EQ(h.dlg->BootEraseFlash(boot::kCmdErase, 0x08004000, 0x800), 1);
    const auto sent = Sent();
    EXPECT_EQ(sent.size(), 3u);
    for (const HostPacket& p : sent) {
        EXPECT_EQ(p.command, boot::kCmdErase);
        EXPECT_EQ(p.address, 0x08004000u);
        EXPECT_EQ(p.total, 0x800u);
        EXPECT_EQ(p.length, 0u);
    }
    EXPECT_TRUE(h.DebugContains("BOOT is busy!"));
    EXPECT_TRUE(h.DebugContains("count=1\n"));
}

TEST_F(BootCommands, EraseWithoutAnyReplyGivesUpAfterTwentyPolls) {
    AddFault(Fault::Kind::kNoReply, boot::kCmdErase, -1);
    EXPECT_EQ(h.dlg->BootEraseFlash(boot::kCmdErase, 0x08004000, 0x800), 0);
    EXPECT_EQ(Sent().size(), 21u);
    EXPECT_TRUE(h.DebugContains("count=20\n"));
}

TEST_F(BootCommands, EraseThatStaysBusyEndsAtTheOverallLimit) {
    AddFault(Fault::Kind::kBusy, boot::kCmdErase, -1);
    EXPECT_EQ(boot::EraseFlash(*h.dlg, boot::kCmdErase, 0x08004000, 0x800),
              boot::EraseOutcome::kBusyTooLong);
    // One packet and one re-send per half-second poll within the limit, not one more.
    const size_t polls = boot::kEraseBusyLimitMs / boot::kErasePollWaitMs;
    EXPECT_LE(Sent().size(), polls + 1);
    EXPECT_GE(Sent().size(), polls - 2);
}

TEST_F(BootCommands, EraseStopsPollingOnceTheControllerIsKnownToBeGone) {
    AddFault(Fault::Kind::kBusy, boot::kCmdErase, -1);
    g_bDeviceRemoved = 1;
    EXPECT_EQ(boot::EraseFlash(*h.dlg, boot::kCmdErase, 0x08004000, 0x800),
              boot::EraseOutcome::kStopped);
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(BootCommands, BusyOnTheTwentiethPollKeepsPolling) {
    // The first packet and eighteen re-sends go unanswered, so the twentieth poll reads the
    // first reply: busy. Polling goes on until the erase is done.
    AddFault(Fault::Kind::kNoReply, boot::kCmdErase, 19);
    c->AddFault(Fault{Fault::Kind::kBusy, c->ReportsReceived() + 20, boot::kCmdErase, 1});
    EXPECT_EQ(h.dlg->BootEraseFlash(boot::kCmdErase, 0x08004000, 0x800), 1);
    EXPECT_GT(Sent().size(), 21u);
}

TEST_F(BootCommands, ReadCopiesAtMostOnePacketOfData) {
    const std::vector<uint8_t> stored = pkg::PatternImage(64, 3);
    c->LoadFlash(0x08010000, stored);
    struct Case {
        uint32_t length;
        uint32_t copied;
    } cases[] = {{60, 46}, {2, 2}};
    for (const Case& k : cases) {
        uint8_t out[64];
        std::fill(std::begin(out), std::end(out), 0xEE);
        ASSERT_EQ(h.dlg->BootReadFlash(out, k.length, 0x08010000), 1);
        for (uint32_t i = 0; i < 64; ++i)
            EXPECT_EQ(out[i], i < k.copied ? stored[i] : 0xEE) << k.length << " byte " << i;
    }
}

TEST_F(BootCommands, ReadIsSentAgainUnchangedAfterAFailedRead) {
    AddFault(Fault::Kind::kNoReply, boot::kCmdRead, 1);
    uint8_t out[2];
    ASSERT_EQ(h.dlg->BootReadFlash(out, 2, boot::kBleVersionAddress), 1);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].length, 2u);
    EXPECT_EQ(sent[1].total, 2u);
    EXPECT_EQ(sent[1].address, boot::kBleVersionAddress);
    EXPECT_EQ(out[0] | out[1] << 8, 0x000F);
}

// Replies to packets nobody read (a run killed in the middle of an update leaves up to a
// report queue's worth) are not taken for the answer, whether they wait before the request or
// come in behind it.
TEST_F(BootCommands, GetInfoAndReadSeeThroughRepliesMeantForEarlierPackets) {
    const std::vector<uint8_t> stored = pkg::PatternImage(2, 9);
    c->LoadFlash(0x08010000, stored);
    struct Case {
        const char* name;
        uint16_t staleCommand;
        bool late;  // the stale replies are still on their way when the request goes out
        bool getInfo;
    } cases[] = {
        {"pending reads before get-info", boot::kCmdRead, false, true},
        {"late reads before get-info", boot::kCmdRead, true, true},
        {"pending get-infos before a read", boot::kCmdGetInfo, false, false},
        {"late get-infos before a read", boot::kCmdGetInfo, true, false},
    };
    constexpr int kStale = 12;  // more than the five reads an answer may take
    for (const Case& k : cases) {
        if (k.late) AddFault(Fault::Kind::kLateReply, k.staleCommand, kStale, 100);
        for (int i = 0; i < kStale; ++i)
            h.dlg->SendBootCommand(nullptr, 2, 0x08010000, 2, k.staleCommand, 0);
        if (k.getInfo) {
            uint8_t info[44] = {};
            ASSERT_EQ(h.dlg->BootGetGamepadInfo(info, sizeof info), 1) << k.name;
            EXPECT_EQ(info[0] | info[1] << 8, 0x2002) << k.name;
        } else {
            uint8_t out[2] = {};
            ASSERT_EQ(h.dlg->BootReadFlash(out, 2, 0x08010000), 1) << k.name;
            EXPECT_EQ(std::vector<uint8_t>(out, out + 2), stored) << k.name;
        }
    }
}

TEST_F(BootCommands, GetInfoAnsweredOnlyWithAnotherEchoGivesUpWithinItsBound) {
    AddFault(Fault::Kind::kWrongEcho, boot::kCmdGetInfo, -1);
    uint8_t info[44] = {};
    EXPECT_EQ(h.dlg->BootGetGamepadInfo(info, sizeof info), 0);
    // Each answer is skipped, the read after it times out and asks again: five of those.
    EXPECT_EQ(boottest::Count(Sent(), boot::kCmdGetInfo), 1u + boot::kInfoReadAttempts);
}

TEST_F(BootCommands, ParameterWordsGoToTheirFixedAddresses) {
    h.dlg->m_FwVersion = 0x00030069;
    h.dlg->m_BleVersion = 0xABCD0312;
    ASSERT_EQ(h.dlg->BootWriteFwVersion(), 1);
    ASSERT_EQ(h.dlg->BootWriteBleVersion(), 1);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].address, 0x08000034u);
    EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{0x69, 0x00, 0x03, 0x00}));
    EXPECT_EQ(sent[1].address, 0x80010004u);
    EXPECT_EQ(sent[1].total, 2u);
    EXPECT_EQ(sent[1].data, (std::vector<uint8_t>{0x12, 0x03}));
    EXPECT_EQ(c->ReadFlash(0x80010004, 2), (std::vector<uint8_t>{0x12, 0x03}));
}

}  // namespace
