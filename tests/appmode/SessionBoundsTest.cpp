// The application-mode session's bounds, in virtual time against the simulated controller: a
// slow controller is waited for, a dead or lying one ends the session within the bound, the
// user's time in the questions never counts, and a controller that keeps sending its identity
// cannot make the session start over.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "package/PackageWriter.h"
#include "platform/Trace.h"
#include "tests/support/Harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMsgUpdate = 0x16;
constexpr uint8_t kCmdData = 0;
constexpr uint8_t kCmdHeader = 1;
// The session's bounds, as the session states them.
constexpr uint64_t kSilenceLimitMs = 30000;
constexpr uint64_t kStallLimitMs = 45000;
// What a bound may be overshot by: one read time-out and the turn that notices it.
constexpr uint64_t kOvershootMs = 50;

std::wstring Text(int index) { return CUpdateDlg::LoadText(index); }
bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
    return text.rfind(prefix, 0) == 0;
}

pkg::ImageRecord AppRecord(const Bytes& body) {
    pkg::ImageRecord record;
    record.version = 0x00030069;
    record.address = 0x08004000;
    record.body = body;
    return record;
}

sim::ControllerConfig AppConfig() {
    sim::ControllerConfig config;
    config.mode = sim::Mode::kApplication;
    config.fwVersion = 0x00000069;
    return config;
}

// Host reports of one update command, with the time they crossed the wire.
std::vector<uint64_t> UpdateTimesUs(const sim::Controller& controller, uint8_t command) {
    std::vector<uint64_t> times;
    for (const sim::LogEntry& e : controller.Log()) {
        if (e.fromHost && e.bytes[2] == 0x00 && e.bytes[3] == kMsgUpdate && e.bytes[6] == command)
            times.push_back(e.timeUs);
    }
    return times;
}

sim::Fault UpdateFault(sim::Fault::Kind kind, uint8_t updateCommand, int times = 1,
                       uint32_t value = 0) {
    sim::Fault fault{kind};
    fault.command = kMsgUpdate;
    fault.updateCommand = updateCommand;
    fault.times = times;
    fault.value = value;
    return fault;
}

// Plays the user: records when the failure box came up, and spends `thinkMs` of (virtual) time
// on each version question.
struct User {
    explicit User(orvtest::Harness& harness, uint64_t thinkMs = 0) : h(harness) {
        h.host.SetBoxResponder([this, thinkMs](const plat::ScriptedHost::Box& box) {
            if (StartsWith(box.text, Text(5))) {
                ++versionQuestions;
                h.clock.AdvanceUs(thinkMs * 1000);
                // Bounds a session that would otherwise ask for ever.
                if (versionQuestions > 3) return plat::kIdCancel;
            }
            if (StartsWith(box.text, Text(7) + L"\n")) failureAtUs = h.clock.NowUs();
            return plat::kIdOk;
        });
    }
    bool Succeeded() const {
        for (const auto& box : h.host.Boxes())
            if (box.text == L"\n " + Text(4) + L" \n") return true;
        return false;
    }
    std::wstring Failure() const {
        for (const auto& box : h.host.Boxes())
            if (StartsWith(box.text, Text(7) + L"\n")) return box.text;
        return {};
    }

    orvtest::Harness& h;
    std::atomic<int> versionQuestions{0};
    std::atomic<uint64_t> failureAtUs{0};
};

TEST(SessionBounds, ASlowControllerIsWaitedForAndTheUpdateSucceeds) {
    orvtest::Harness h;
    sim::Controller& controller = h.Plug(AppConfig());
    // The header acknowledged 8 s late (a staging erase first), one chunk 4 s late.
    controller.AddFault(UpdateFault(sim::Fault::Kind::kLateReply, kCmdHeader, 1, 8000));
    sim::Fault lateChunk = UpdateFault(sim::Fault::Kind::kLateReply, kCmdData, 1, 4000);
    lateChunk.fromReport = 10;
    controller.AddFault(lateChunk);
    User user(h);
    const Bytes image = pkg::PatternImage(1000, 4);
    h.Start();
    h.ChoosePackage(pkg::BuildPackage({AppRecord(image)}));
    h.PressUpdateAndWait();

    EXPECT_TRUE(user.Succeeded()) << plat::Narrow(user.Failure());
    EXPECT_EQ(controller.ReceivedImage(), image);
    EXPECT_TRUE(controller.EndReceived());
}

// A retry after a session that ended at step 1: the time the user spends choosing and
// confirming the package is not time the controller has been stuck.
TEST(SessionBounds, TheUsersTimeInTheQuestionsNeverCountsAgainstTheController) {
    for (const uint64_t thinkMs : {uint64_t{20000}, 2 * kStallLimitMs}) {
        SCOPED_TRACE(thinkMs);
        orvtest::Harness h;
        sim::Controller& controller = h.Plug(AppConfig());
        // The first session's header is refused (reply 21): it ends at step 1.
        controller.AddFault(UpdateFault(sim::Fault::Kind::kFailCode, kCmdHeader, 1, 21));
        User user(h, thinkMs);
        const Bytes image = pkg::PatternImage(600, 5);
        h.Start();
        h.ChoosePackage(pkg::BuildPackage({AppRecord(image)}));
        h.PressUpdateAndWait();
        ASSERT_FALSE(user.Failure().empty());
        ASSERT_FALSE(user.Succeeded());

        h.PressUpdateAndWait();
        EXPECT_TRUE(user.Succeeded()) << plat::Narrow(user.Failure());
        EXPECT_EQ(controller.ReceivedImage(), image);
        EXPECT_TRUE(controller.EndReceived());
    }
}

// A controller that stops answering, or keeps answering with messages that mean nothing here,
// ends the session with the failure box within its bound, counted from the last step.
TEST(SessionBounds, ADeadControllerEndsTheSessionWithinItsBound) {
    struct Case {
        const char* what;
        sim::Fault fault;
        uint64_t leastMs, boundMs;
        const wchar_t* says;
    } cases[] = {
        {"silent from the header on", UpdateFault(sim::Fault::Kind::kSilence, kCmdHeader),
         kSilenceLimitMs, kSilenceLimitMs, L"has not answered for"},
        // Each ignored message counts for at least a millisecond (so that the bound holds when
        // the clock stands still), so the stall bound may come a little before its clock time;
        // it still waits longer than silence alone would.
        {"chatter from the header on", UpdateFault(sim::Fault::Kind::kChatter, kCmdHeader, -1),
         kSilenceLimitMs, kStallLimitMs, L"keeps answering"},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        orvtest::Harness h;
        sim::Controller& controller = h.Plug(AppConfig());
        if (k.fault.kind == sim::Fault::Kind::kChatter) {
            // Every message from the header on, the notices included.
            k.fault.command = -1;
            k.fault.updateCommand = -1;
            k.fault.fromReport = 3;
        }
        controller.AddFault(k.fault);
        User user(h);
        h.Start();
        h.ChoosePackage(pkg::BuildPackage({AppRecord(pkg::PatternImage(200, 2))}));
        h.PressUpdateAndWait();

        EXPECT_FALSE(user.Succeeded());
        EXPECT_FALSE(controller.EndReceived());
        EXPECT_NE(user.Failure().find(k.says), std::wstring::npos) << plat::Narrow(user.Failure());
        const auto headers = UpdateTimesUs(controller, kCmdHeader);
        ASSERT_EQ(headers.size(), 1u);
        const uint64_t tookMs = (user.failureAtUs.load() - headers[0]) / 1000;
        EXPECT_GE(tookMs, k.leastMs);
        EXPECT_LE(tookMs, k.boundMs + kOvershootMs);
        EXPECT_FALSE(h.dlg->IsUpdateRunning());
    }
}

// A controller that answers with its identity again (MSG_DEVICE_INFO), alternating with
// acknowledgements, once made the session choose the package and send the header again for
// ever. The session takes the identity once; only real progress holds off its bounds.
TEST(SessionBounds, AControllerSendingItsIdentityAgainCannotMakeTheSessionStartOver) {
    struct Case {
        const char* what;
        bool everyMessage;  // false: only the image chunks are answered with the identity
        uint64_t boundMs;
        const wchar_t* says;
    } cases[] = {
        {"identity instead of each chunk's acknowledgement", false, kSilenceLimitMs,
         L"has not answered for"},
        {"identity in answer to every message from the first chunk on", true, kStallLimitMs,
         L"keeps answering"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        orvtest::Harness h;
        sim::Controller& controller = h.Plug(AppConfig());
        h.Start();
        sim::Fault fault = UpdateFault(sim::Fault::Kind::kDeviceInfo, kCmdData, -1);
        if (k.everyMessage) {
            // Reports after start-up: 1 start, 2 header, 3 the first chunk.
            fault.fromReport = controller.ReportsReceived() + 3;
            fault.command = -1;
            fault.updateCommand = -1;
        }
        controller.AddFault(fault);
        User user(h);
        h.ChoosePackage(pkg::BuildPackage({AppRecord(pkg::PatternImage(200, 2))}));
        h.PressUpdateAndWait();

        EXPECT_EQ(h.host.FileRequests().size(), 1u);
        EXPECT_EQ(user.versionQuestions.load(), 1);
        const auto headers = UpdateTimesUs(controller, kCmdHeader);
        EXPECT_EQ(headers.size(), 1u);
        EXPECT_EQ(UpdateTimesUs(controller, kCmdData).size(), 1u);
        EXPECT_TRUE(h.DebugContains("again at step 2 ignored"));
        EXPECT_FALSE(user.Succeeded());
        EXPECT_NE(user.Failure().find(k.says), std::wstring::npos) << plat::Narrow(user.Failure());
        ASSERT_FALSE(headers.empty());
        const uint64_t tookMs = (user.failureAtUs.load() - headers[0]) / 1000;
        EXPECT_LE(tookMs, k.boundMs + kOvershootMs);
    }
}

}  // namespace
