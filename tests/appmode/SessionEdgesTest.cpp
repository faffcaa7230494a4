// Edges of the application-mode exchange: the end command that never reaches the controller or
// is never taken on, and a controller that sends its messages back to back while it is being
// identified.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "package/PackageWriter.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/portable/ScriptedHost.h"
#include "tests/device/FakeHidBackend.h"
#include "tests/support/Harness.h"

namespace {

constexpr uint8_t kMsgUpdate = 0x16;
constexpr uint8_t kCmdEnd = 2;

std::wstring SuccessBox() { return L"\n " + CUpdateDlg::LoadText(4) + L" \n"; }

// A small application-mode image: 100 bytes of `seed`'s pattern, version 1.05.
pkg::ImageRecord SmallImage(uint8_t seed) {
    pkg::ImageRecord record;
    record.version = 0x69;
    record.address = 0x08004000;
    record.body = pkg::PatternImage(100, seed);
    return record;
}

// A controller running its application firmware, on the harness's bus.
sim::Controller& PlugApplication(orvtest::Harness& h) {
    sim::ControllerConfig config;
    config.mode = sim::Mode::kApplication;
    return h.Plug(config);
}

TEST(AppSessionEdges, EndCommandThatCannotBeSentIsNoSuccess) {
    orvtest::Harness h;
    sim::Controller& controller = PlugApplication(h);
    // Unplugged on the end command: every chunk was acknowledged, the end never arrives.
    sim::Fault unplug{sim::Fault::Kind::kRemove};
    unplug.command = kMsgUpdate;
    unplug.updateCommand = kCmdEnd;
    controller.AddFault(unplug);
    const pkg::ImageRecord record = SmallImage(3);
    h.Start();
    h.ChoosePackage(pkg::BuildPackage({record}));
    h.PressUpdateAndWait();
    h.Pump();

    EXPECT_EQ(controller.ReceivedImage(), record.body);
    EXPECT_FALSE(controller.EndReceived());
    std::wstring failure;
    for (const auto& box : h.host.Boxes()) {
        EXPECT_NE(box.text, SuccessBox());
        if (box.text.rfind(CUpdateDlg::LoadText(7), 0) == 0) failure = box.text;
    }
    EXPECT_NE(failure.find(L"could not send the end of the update"), std::wstring::npos)
        << plat::Narrow(failure);
    EXPECT_NE(failure.find(L"plug it in again"), std::wstring::npos) << plat::Narrow(failure);
    EXPECT_FALSE(h.host.GetItem(IDC_DONE_LABEL).visible);
}

// The end command has no reply: only the controller's restart (it leaves the bus) shows that
// it took the image on. Success is told after that, and a controller that stays is a failure.
TEST(AppSessionEdges, SuccessIsToldOnlyOnceTheControllerRestartsAfterTheEnd) {
    const struct {
        const char* name;
        std::optional<sim::Fault::Kind> atEnd;
        bool restarts;
    } cases[] = {
        {"taken", std::nullopt, true},
        {"swallowed", sim::Fault::Kind::kNoReply, false},
        {"answered with chatter", sim::Fault::Kind::kChatter, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        orvtest::Harness h;
        sim::Controller& controller = PlugApplication(h);
        if (k.atEnd) {
            sim::Fault fault{*k.atEnd};
            fault.command = kMsgUpdate;
            fault.updateCommand = kCmdEnd;
            fault.times = -1;
            controller.AddFault(fault);
        }
        const pkg::ImageRecord record = SmallImage(3);
        h.Start();
        h.ChoosePackage(pkg::BuildPackage({record}));
        const uint64_t pressedMs = h.clock.NowMs();
        h.PressUpdateAndWait();
        const uint64_t tookMs = h.clock.NowMs() - pressedMs;
        h.Pump();

        EXPECT_EQ(controller.EndReceived(), k.restarts);
        bool success = false;
        std::wstring failure;
        for (const auto& box : h.host.Boxes()) {
            success = success || box.text == SuccessBox();
            if (box.text.rfind(CUpdateDlg::LoadText(7), 0) == 0) failure = box.text;
        }
        EXPECT_EQ(success, k.restarts);
        EXPECT_EQ(h.host.GetItem(IDC_DONE_LABEL).visible, k.restarts);
        if (k.restarts) {
            EXPECT_TRUE(failure.empty()) << plat::Narrow(failure);
            continue;
        }
        for (const wchar_t* says :
             {L"did not restart", L"old firmware", L"plug it in again", L"run the update again"}) {
            EXPECT_NE(failure.find(says), std::wstring::npos) << plat::Narrow(failure);
        }
        // Given up on within its bound, which leaves room for a slow copy of the image.
        EXPECT_GE(tookMs, 30000u);
        EXPECT_LE(tookMs, 31000u);
    }
}

TEST(AppSessionEdges, AcknowledgementBeforeTheHeaderOfARetryIsIgnored) {
    orvtest::Harness h;
    sim::Controller& controller = PlugApplication(h);
    // The first session ends on a refused header, at step 1.
    sim::Fault refused{sim::Fault::Kind::kFailCode};
    refused.command = kMsgUpdate;
    refused.updateCommand = 1;
    refused.value = 24;
    controller.AddFault(refused);
    const pkg::ImageRecord record = SmallImage(5);
    h.Start();
    h.ChoosePackage(pkg::BuildPackage({record}));
    h.PressUpdateAndWait();
    // The retry's start is answered with an acknowledgement instead of the identity.
    sim::Fault early{sim::Fault::Kind::kFailCode};
    early.command = 0x1A;
    early.value = 20;
    early.fromReport = controller.ReportsReceived() + 1;
    controller.AddFault(early);
    h.PressUpdateAndWait();

    EXPECT_TRUE(controller.ReceivedImage().empty());
    EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
    for (const auto& box : h.host.Boxes()) EXPECT_NE(box.text, SuccessBox());
}

TEST(AppSessionEdges, IdentificationOfAControllerSendingBackToBackIsBounded) {
    ResetProcessGlobals();
    auto state = std::make_shared<orvtest::FakeHidState>();
    orvtest::FakeInterface& device = state->Add(L"/dev/hidraw0", kOwnVendorId, kAppProductId);
    // Messages that answer nothing, always one waiting: the clock never has to move.
    std::vector<uint8_t> chatter(dev::kReportSize, 0);
    chatter[1] = 5;
    chatter[3] = 0x04;
    chatter[4] = 1;
    constexpr size_t kQueued = 20'000;
    for (size_t i = 0; i < kQueued; ++i) device.inputReports.push_back(chatter);

    plat::VirtualClock clock;
    plat::ScriptedHost host;
    DialogServices services;
    services.backend = std::make_unique<orvtest::FakeHidBackend>(state);
    services.clock = &clock;
    {
        CUpdateDlg dlg(std::move(services));
        dlg.Attach(&host);
        host.Attach(dlg);
        dlg.OnInitDialog();
        // Each message counts a millisecond towards the 3 s bound of the identification.
        const size_t read = kQueued - device.inputReports.size();
        EXPECT_GE(read, 2'900u);
        EXPECT_LE(read, 3'100u);
        EXPECT_EQ(g_CurDevVersion.load(), kVersionUnknown);
        EXPECT_EQ(host.Title(), CUpdateDlg::LoadText(6));
    }
    ResetProcessGlobals();
}

}  // namespace
