// The main window as the user and the controller see it: start-up, device events, the button,
// the report-back operations, and how a running update keeps device events and closing apart.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "package/PackageWriter.h"
#include "platform/Trace.h"
#include "tests/support/Harness.h"
#include "tests/support/PackageBuilder.h"

// Starts a worker of the test's choosing, so that a test can hold an update in the middle.
struct UpdateDlgTestAccess {
    static void StartWorker(CUpdateDlg& dlg, void (*procedure)(void*)) {
        dlg.StartWorker(procedure);
    }
    static unsigned WorkerSeq(const CUpdateDlg& dlg) { return dlg.m_workerSeq; }
};

namespace orvtest {
namespace {

using orvtest::PackageBuilder;

// Bounds a test's wait for its own worker (real time; the worker only waits on the test).
constexpr auto kGateLimit = std::chrono::seconds(20);
constexpr int kGateLimitMs = 20000;

const sim::ControllerConfig kAppController{.mode = sim::Mode::kApplication};
const sim::ControllerConfig kBootController{.mode = sim::Mode::kBootLoader};

// A worker that waits until the test opens the gate, then does the test's last acts (as a
// real worker ends with RefreshUpdateButton).
struct WorkerGate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    std::function<void(CUpdateDlg&)> lastActs;

    void Open() {
        {
            std::lock_guard<std::mutex> hold(lock);
            open = true;
        }
        changed.notify_all();
    }
};
WorkerGate* s_gate = nullptr;

void GatedWorker(void*) {
    {
        std::unique_lock<std::mutex> hold(s_gate->lock);
        s_gate->changed.wait_for(hold, kGateLimit, [] { return s_gate->open; });
    }
    if (s_gate->lastActs) s_gate->lastActs(*g_pUpdateDlg);
}

std::wstring Text(int index) { return CUpdateDlg::LoadText(index); }

// Holds a real update where it reports `phase` with at least `minBytes` done, until the test
// lets it go: the update stands at a known point while the user-interface thread acts.
struct PhaseHold {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool released = false;

    void Arm(plat::ScriptedHost& host, plat::UpdatePhase phase, uint64_t minBytes) {
        host.SetPhaseListener([this, phase, minBytes](const plat::PhaseProgress& progress) {
            if (progress.phase != phase || progress.bytesDone < minBytes) return;
            Hold();
        });
    }
    // Called on the worker's thread.
    void Hold() {
        std::unique_lock<std::mutex> hold(lock);
        if (held) return;
        held = true;
        changed.notify_all();
        changed.wait_for(hold, kGateLimit, [this] { return released; });
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, kGateLimit, [this] { return held; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> hold(lock);
            released = true;
        }
        changed.notify_all();
    }
};

const std::vector<uint8_t> kImage = pkg::PatternImage(1000, 9);

// A package the controller of `mode` takes: the boot loader's identity, or in application
// mode the identity no boot-loader identification has filled (product 0, type 0).
std::vector<uint8_t> PackageFor(sim::Mode mode) {
    if (mode == sim::Mode::kBootLoader) return PackageBuilder().Main(kImage).Bytes();
    pkg::ImageRecord record;
    record.version = 0x69;
    record.address = 0x08004000;
    record.body = kImage;
    return pkg::BuildPackage({record});
}

class UpdateDlgTest : public ::testing::Test {
  protected:
    void SetUp() override { s_gate = &gate; }
    void TearDown() override {
        gate.Open();
        h.reset();
        s_gate = nullptr;
    }

    Harness& H() { return *h; }
    // One harness at a time: each one owns the debug output and the globals while it lives.
    void Fresh() {
        h.reset();
        h = std::make_unique<Harness>();
    }
    plat::ScriptedHost::Item Button() { return h->host.GetItem(IDC_BTN_USB_UPDATE); }
    size_t PresenceChecks() {
        size_t n = 0;
        for (const std::string& line : h->DebugLines()) {
            if (line.find("My Device") != std::string::npos) ++n;
        }
        return n;
    }
    // Starts a held update the way the button does, minus the choice of the procedure.
    void StartHeldUpdate() {
        ASSERT_EQ(h->dlg->m_hid.OpenChannels(), 1);
        g_bStopUpdate = 0;
        g_pBtnUpdate->EnableWindow(false);
        UpdateDlgTestAccess::StartWorker(*h->dlg, GatedWorker);
        ASSERT_TRUE(h->dlg->IsUpdateRunning());
    }
    void EndHeldUpdate() {
        gate.Open();
        h->dlg->WaitForWorker();
        h->Pump();
    }

    WorkerGate gate;
    std::unique_ptr<Harness> h = std::make_unique<Harness>();
};

TEST_F(UpdateDlgTest, StartPreparesTheWindowWithAndWithoutAController) {
    struct Case {
        const char* name;
        const sim::ControllerConfig* controller;
        bool enabled;
        std::wstring title;
    };
    const Case cases[] = {
        {"none", nullptr, false, Text(6)},
        {"application mode", &kAppController, true, L"Orvane Update v2.00(GamePad V1.02)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (c.controller) H().Plug(*c.controller);
        H().Start();

        EXPECT_EQ(Button().enabled, c.enabled);
        EXPECT_EQ(Button().text, Text(12));
        EXPECT_EQ(H().host.Title(), c.title);
        EXPECT_EQ(H().host.GetItem(IDC_HINT_TEXT).text, Text(14));
        const auto done = H().host.GetItem(IDC_DONE_LABEL);
        EXPECT_FALSE(done.visible);
        EXPECT_EQ(done.text, Text(4));
        const auto progress = H().host.GetItem(IDC_PROGRESS);
        EXPECT_EQ(progress.rangeLower, 0);
        EXPECT_EQ(progress.rangeUpper, 100);
        EXPECT_EQ(progress.pos, 0);
        EXPECT_EQ(g_bStopUpdate.load(), 1);
        EXPECT_EQ(g_UpdateStep.load(), 3);
        EXPECT_EQ(H().dlg->m_hid.m_bNotifyRegistered, 1);
        EXPECT_FALSE(H().dlg->IsUpdateRunning());
    }
}

// The version is in the title in both modes, whether the controller is there when the window
// starts or arrives later; a controller without firmware leaves the program's title.
TEST_F(UpdateDlgTest, TheTitleShowsTheVersionInBothModesWhateverTheOrder) {
    struct Case {
        const char* name;
        sim::Mode mode;
        uint32_t version;
        bool atStart;
        std::wstring title;
    };
    const Case cases[] = {
        {"boot loader at start", sim::Mode::kBootLoader, 0x66, true,
         L"Orvane Update v2.00(Fw v1.02)"},
        {"boot loader arriving", sim::Mode::kBootLoader, 0x66, false,
         L"Orvane Update v2.00(Fw v1.02)"},
        {"application at start", sim::Mode::kApplication, 0x00030069, true,
         L"Orvane Update v2.00(GamePad V1.05 beta3)"},
        {"application arriving", sim::Mode::kApplication, 0x00030069, false,
         L"Orvane Update v2.00(GamePad V1.05 beta3)"},
        {"application without firmware at start", sim::Mode::kApplication, kVersionBlank, true,
         Text(6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        sim::ControllerConfig config;
        config.mode = c.mode;
        config.fwVersion = c.version;
        if (c.atStart) H().Plug(config);
        H().Start();
        if (!c.atStart) {
            EXPECT_EQ(H().host.Title(), Text(6));
            H().Plug(config);
            EXPECT_GT(H().Pump(), 0);
        }
        EXPECT_EQ(g_CurDevVersion.load(), c.version);
        EXPECT_EQ(H().host.Title(), c.title);
        EXPECT_TRUE(Button().enabled);
    }
}

TEST_F(UpdateDlgTest, StartWithoutControllerLeavesTheVersionUnknown) {
    H().Start();
    EXPECT_EQ(g_CurDevVersion.load(), kVersionUnknown);
    EXPECT_TRUE(H().DebugContains("My Device not detected.\n"));
}

TEST_F(UpdateDlgTest, EachDeviceChangeCodeActsOnlyWhereItShould) {
    struct Case {
        const char* name;
        bool presentAtStart;
        bool presentAtEvent;
        unsigned code;
        bool enabled;
        bool titleReset;  // the title becomes text 6
        bool identified;  // the controller was talked to
        bool checked;     // a presence check ran
    };
    const Case cases[] = {
        {"nodes changed, present", false, true, 0x0007, true, false, false, true},
        {"nodes changed, absent", true, false, 0x0007, false, true, false, true},
        {"nodes changed in the high word", true, false, 0x10007, false, true, false, true},
        {"arrival, present", false, true, 0x8000, true, false, true, true},
        {"arrival, absent", false, false, 0x8000, false, false, false, true},
        {"removal, still present", true, true, 0x8004, true, false, false, true},
        {"removal, absent", true, false, 0x8004, false, true, false, true},
        {"query remove", true, false, 0x8001, true, false, false, false},
        {"configuration changed", true, false, 0x0018, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        sim::Controller* pad = c.presentAtStart ? &H().Plug(kAppController) : nullptr;
        H().Start();
        const std::wstring marker = L"marker title";
        H().dlg->SetWindowText(marker);
        if (c.presentAtEvent && !pad) pad = &H().Plug(kAppController);
        if (!c.presentAtEvent && pad) H().bus.Unplug(*pad);
        const size_t trafficBefore = pad ? pad->Log().size() : 0;
        const size_t checksBefore = PresenceChecks();
        const std::string removalLine = plat::Narrow(Text(6));
        const auto countRemovalLines = [&] {
            size_t n = 0;
            for (const std::string& line : H().DebugLines()) n += line == removalLine;
            return n;
        };
        const size_t removalLinesBefore = countRemovalLines();

        EXPECT_TRUE(H().dlg->OnDeviceChange(c.code, 0));

        EXPECT_EQ(Button().enabled, c.enabled);
        // An identification builds its own title; every other row shows what this one does.
        if (!c.identified) {
            EXPECT_EQ(H().host.Title(), c.titleReset ? Text(6) : marker);
        }
        EXPECT_EQ(pad && pad->Log().size() > trafficBefore, c.identified);
        EXPECT_EQ(PresenceChecks() > checksBefore, c.checked);
        // Only a removal that finds no controller writes the title, without a line end.
        const bool removalLine_ = c.code == 0x8004 && !c.presentAtEvent;
        EXPECT_EQ(countRemovalLines() > removalLinesBefore, removalLine_);
    }
}

TEST_F(UpdateDlgTest, PostedArrivalAndRemovalReachTheWindow) {
    H().Start();
    sim::Controller& pad = H().Plug(kAppController);
    EXPECT_GT(H().Pump(), 0);
    EXPECT_TRUE(Button().enabled);

    H().bus.Unplug(pad);
    EXPECT_GT(H().Pump(), 0);
    EXPECT_FALSE(Button().enabled);
    EXPECT_EQ(H().host.Title(), Text(6));
}

TEST_F(UpdateDlgTest, PressWhileTheChannelCannotOpenOnlyHidesTheSuccessLabel) {
    sim::Controller& pad = H().Plug(kAppController);
    H().Start();
    g_pDoneLabel->ShowWindow(plat::kSwShow);
    H().bus.Unplug(pad);  // gone, and the window has not heard of it yet
    const size_t progressBefore = H().host.ProgressHistory(IDC_PROGRESS).size();

    EXPECT_TRUE(H().host.Click(IDC_BTN_USB_UPDATE));

    EXPECT_FALSE(H().host.GetItem(IDC_DONE_LABEL).visible);
    EXPECT_TRUE(Button().enabled);
    EXPECT_FALSE(H().dlg->IsUpdateRunning());
    EXPECT_EQ(UpdateDlgTestAccess::WorkerSeq(*H().dlg), 0u);
    EXPECT_EQ(g_bStopUpdate.load(), 1);
    EXPECT_EQ(H().host.ProgressHistory(IDC_PROGRESS).size(), progressBefore);
}

TEST_F(UpdateDlgTest, PressStartsOneWorkerAndTheButtonStaysDisabledUntilItHasEnded) {
    H().Plug(kAppController);
    H().Start();
    H().host.SetFileAnswer(std::nullopt);  // the user cancels the package choice
    g_pDoneLabel->ShowWindow(plat::kSwShow);

    ASSERT_TRUE(H().host.Click(IDC_BTN_USB_UPDATE));
    // Until its end has run on this thread, whatever the worker does meanwhile.
    EXPECT_TRUE(H().dlg->IsUpdateRunning());
    EXPECT_FALSE(Button().enabled);
    EXPECT_FALSE(H().host.GetItem(IDC_DONE_LABEL).visible);
    EXPECT_EQ(H().host.ProgressHistory(IDC_PROGRESS).back(), 0);
    EXPECT_FALSE(H().host.Click(IDC_BTN_USB_UPDATE)) << "a disabled button takes no click";
    H().dlg->OnBnClickedUsbUpdate();  // a click that slipped through
    EXPECT_EQ(UpdateDlgTestAccess::WorkerSeq(*H().dlg), 1u);

    H().dlg->WaitForWorker();
    H().Pump();
    EXPECT_FALSE(H().dlg->IsUpdateRunning());
    EXPECT_TRUE(Button().enabled);
}

TEST_F(UpdateDlgTest, RemovalDuringAnUpdateIsToldToTheWorkerAndHandledAfterIt) {
    sim::Controller& pad = H().Plug(kBootController);
    H().Start();
    StartHeldUpdate();
    gate.lastActs = [](CUpdateDlg& dlg) { dlg.RefreshUpdateButton(); };
    const std::wstring titleDuring = H().host.Title();
    const size_t checksBefore = PresenceChecks();

    H().bus.Unplug(pad);
    EXPECT_GT(H().Pump(), 0);

    EXPECT_EQ(g_bDeviceRemoved.load(), 1);
    EXPECT_EQ(PresenceChecks(), checksBefore) << "the worker owns the channel";
    EXPECT_FALSE(Button().enabled);
    EXPECT_EQ(H().host.Title(), titleDuring);

    EndHeldUpdate();
    EXPECT_FALSE(H().dlg->IsUpdateRunning());
    EXPECT_FALSE(Button().enabled);
    EXPECT_EQ(H().host.Title(), Text(6));
    EXPECT_TRUE(H().DebugContains(plat::Narrow(Text(6))));
}

TEST_F(UpdateDlgTest, ArrivalDuringAnUpdateIdentifiesOnlyAfterIt) {
    H().Plug(kAppController);
    H().Start();
    StartHeldUpdate();
    gate.lastActs = [](CUpdateDlg& dlg) { dlg.RefreshUpdateButton(); };
    sim::Controller& second = H().Plug(kAppController);
    EXPECT_GT(H().Pump(), 0);
    // Another device's change while the controller stays: no removal.
    EXPECT_TRUE(H().dlg->OnDeviceChange(plat::kDbtDevNodesChanged, 0));

    EXPECT_EQ(g_bDeviceRemoved.load(), 0);
    EXPECT_FALSE(Button().enabled);
    const size_t trafficDuring = H().bus.Present().front()->Log().size();
    EXPECT_TRUE(second.Log().empty());

    EndHeldUpdate();
    EXPECT_TRUE(Button().enabled);
    // The first controller is the one found, and it is identified now.
    EXPECT_GT(H().bus.Present().front()->Log().size(), trafficDuring);
}

TEST_F(UpdateDlgTest, FailureDuringAnUpdateEnablesTheButtonOnlyAtItsEnd) {
    H().Plug(kBootController);
    H().Start();
    StartHeldUpdate();
    std::mutex seenLock;
    bool enabledInsideWorker = true;
    gate.lastActs = [&](CUpdateDlg& dlg) {
        dlg.FailUpdateWith("failed to erase 0x8000 bytes at 0x08004000: busy for 60 s");
        dlg.RefreshUpdateButton();
        std::lock_guard<std::mutex> hold(seenLock);
        enabledInsideWorker = g_pBtnUpdate->IsWindowEnabled();
    };

    EndHeldUpdate();
    EXPECT_FALSE(enabledInsideWorker);
    EXPECT_TRUE(Button().enabled);
    ASSERT_EQ(H().host.Boxes().size(), 1u);
    const auto box = H().host.Boxes().back();
    EXPECT_EQ(box.text, Text(7) + L"\nfailed to erase 0x8000 bytes at 0x08004000: busy for 60 s");
    EXPECT_EQ(box.caption, Text(6));
    EXPECT_EQ(box.type, plat::kMbOk | plat::kMbIconError);
    EXPECT_TRUE(H().DebugContains("busy for 60 s"));
    EXPECT_EQ(g_bStopUpdate.load(), 1);
}

TEST_F(UpdateDlgTest, FailUpdateShowsTheFailureAndEnablesTheButtonOnlyForAPresentController) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "present" : "absent");
        Fresh();
        if (present) H().Plug(kAppController);
        H().Start();
        g_pBtnUpdate->EnableWindow(false);
        g_bStopUpdate = 0;

        H().dlg->FailUpdate();

        ASSERT_EQ(H().host.Boxes().size(), 1u);
        const auto box = H().host.Boxes().front();
        EXPECT_EQ(box.text, Text(7) + L"\n");
        EXPECT_EQ(box.caption, Text(6));
        EXPECT_EQ(box.type, plat::kMbOk | plat::kMbIconError);
        EXPECT_EQ(Button().enabled, present);
        EXPECT_EQ(g_bStopUpdate.load(), 1);
    }
}

TEST_F(UpdateDlgTest, StopUpdateLetsGoOfThePackage) {
    H().Start();
    for (const bool held : {true, false}) {
        if (held) {
            H().dlg->m_Package = std::make_shared<const std::vector<uint8_t>>(3, uint8_t{1});
        }
        g_bStopUpdate = 0;
        H().dlg->StopUpdate();
        EXPECT_EQ(H().dlg->m_Package, nullptr);
        EXPECT_EQ(g_bStopUpdate.load(), 1);
    }
}

TEST_F(UpdateDlgTest, ClosingWhenIdleEndsAtOnceWithoutAQuestion) {
    H().Start();
    EXPECT_TRUE(H().host.RequestClose());
    EXPECT_TRUE(H().host.Boxes().empty());
}

TEST_F(UpdateDlgTest, ClosingDuringAnUpdateAsksAndEndsOnlyAfterTheWorker) {
    H().Plug(kBootController);
    H().Start();
    StartHeldUpdate();
    int answer = plat::kIdCancel;
    H().host.SetBoxResponder([&](const plat::ScriptedHost::Box&) { return answer; });

    EXPECT_FALSE(H().host.RequestClose());
    ASSERT_EQ(H().host.Boxes().size(), 1u);
    EXPECT_EQ(H().host.Boxes()[0].text, Text(2));
    EXPECT_EQ(H().host.Boxes()[0].caption, Text(6));
    // Enter answers Cancel: going on is the safe answer.
    EXPECT_EQ(H().host.Boxes()[0].type, plat::kMbOkCancel | plat::kMbDefButton2);
    EXPECT_FALSE(H().dlg->IsAbortRequested()) << "Cancel keeps the update going";
    EXPECT_EQ(g_bStopUpdate.load(), 0);

    answer = plat::kIdOk;
    EXPECT_FALSE(H().host.RequestClose());
    EXPECT_TRUE(H().dlg->IsAbortRequested());
    EXPECT_EQ(g_bStopUpdate.load(), 1);
    EXPECT_FALSE(H().host.RequestClose()) << "asked once; now waiting for the worker";
    EXPECT_EQ(H().host.Boxes().size(), 2u);

    EndHeldUpdate();
    EXPECT_TRUE(H().host.Ended());
    EXPECT_EQ(H().host.EndResult(), plat::kIdCancel);
    // Before the window went: what the stop left behind (this worker erased nothing).
    ASSERT_EQ(H().host.Boxes().size(), 3u);
    EXPECT_TRUE(H().host.Boxes()[2].closingNote);
    EXPECT_EQ(plat::Narrow(H().host.Boxes()[2].text),
              "The update was stopped before it began; nothing was written to the controller. " +
                  plat::Narrow(Text(16)));
}

// The worker ends, without a box of its own, while the user is looking at the close question.
// Its end is handled inside the question's message loop (as in a Windows message box) or only
// after it. Handled inside, it withdraws the question and waits for it to close; the question's
// answer then decides only whether the window closes: Cancel (what a withdrawn box answers)
// keeps it, an OK that came first closes it.
TEST_F(UpdateDlgTest, AnUpdateThatEndsDuringTheCloseQuestionEndsOnlyOnceTheQuestionHasClosed) {
    const struct {
        const char* name;
        bool endHandledDuringTheQuestion;
        int answer;
        bool closes;
    } cases[] = {
        {"end inside the question, withdrawn", true, plat::kIdCancel, false},
        {"end inside the question, OK came first", true, plat::kIdOk, true},
        {"end after the question, OK", false, plat::kIdOk, true},
        {"end after the question, Cancel", false, plat::kIdCancel, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        gate.open = false;
        H().Plug(kBootController);
        H().Start();
        StartHeldUpdate();
        H().host.SetBoxResponder([&](const plat::ScriptedHost::Box& box) {
            if (box.text != Text(2)) return plat::kIdOk;
            gate.Open();
            EXPECT_TRUE(H().host.WaitForPosted(kGateLimitMs));
            if (c.endHandledDuringTheQuestion) {
                H().Pump();
                EXPECT_EQ(H().host.Withdrawals(), 1u);
                EXPECT_TRUE(H().dlg->IsUpdateRunning()) << "its end waits for the question";
            }
            return c.answer;
        });

        const bool endedAtOnce = H().host.RequestClose();
        EXPECT_EQ(endedAtOnce, c.closes && c.endHandledDuringTheQuestion);
        H().Pump();
        H().dlg->WaitForWorker();
        EXPECT_FALSE(H().dlg->IsUpdateRunning());
        EXPECT_EQ(H().host.Ended(), c.closes);
        EXPECT_EQ(H().host.Withdrawals(), c.endHandledDuringTheQuestion ? 1u : 0u);
    }
}

// The update comes to its result while the user is looking at the close question: the question
// is withdrawn before the result's box is shown, the window stays, and the update ends as it
// would have without the question. Both modes, the update held in the middle of its image.
TEST_F(UpdateDlgTest, AResultDuringTheCloseQuestionWithdrawsItFirst) {
    for (const sim::Mode mode : {sim::Mode::kBootLoader, sim::Mode::kApplication}) {
        SCOPED_TRACE(mode == sim::Mode::kBootLoader ? "boot loader" : "application");
        Fresh();
        sim::ControllerConfig config;
        config.mode = mode;
        H().Plug(config);
        H().Start();
        H().ChoosePackage(PackageFor(mode));
        PhaseHold hold;
        hold.Arm(H().host, plat::UpdatePhase::kWritingMain, 64);
        bool questionReturned = false;
        bool resultAfterQuestion = false;
        std::mutex seen;
        H().host.SetBoxResponder([&](const plat::ScriptedHost::Box& box) {
            if (box.text == Text(2)) {
                // The user looks at the question while the update goes on to its end.
                hold.Release();
                EXPECT_TRUE(H().host.WaitForWithdrawals(1, kGateLimitMs));
                std::lock_guard<std::mutex> lock(seen);
                questionReturned = true;
                return plat::kIdCancel;
            }
            if ((box.type & plat::kMbButtonsMask) == plat::kMbOk) {
                std::lock_guard<std::mutex> lock(seen);
                resultAfterQuestion = questionReturned;
            }
            return plat::kIdOk;
        });

        ASSERT_TRUE(H().host.Click(IDC_BTN_USB_UPDATE));
        ASSERT_TRUE(hold.WaitHeld());
        EXPECT_FALSE(H().host.RequestClose());
        H().dlg->WaitForWorker();
        H().Pump();

        EXPECT_TRUE(resultAfterQuestion) << "the result came beside the open question";
        EXPECT_FALSE(H().host.Ended());
        EXPECT_FALSE(H().dlg->IsAbortRequested());
        const auto boxes = H().host.Boxes();
        ASSERT_GE(boxes.size(), 2u);
        EXPECT_EQ(boxes[boxes.size() - 2].text, Text(2));
        EXPECT_EQ(boxes.back().text, L"\n " + Text(4) + L" \n");
        EXPECT_FALSE(boxes.back().closingNote);
        EXPECT_TRUE(H().host.GetItem(IDC_DONE_LABEL).visible);
        EXPECT_TRUE(Button().enabled);
    }
}

// Closing during an update, answered OK: the update stops at its next safe point, and before
// the window goes the user is told what the controller holds now and what to do, in the words
// of the Linux program. An update that reached its own result first has said it in its box.
TEST_F(UpdateDlgTest, StoppingAnUpdateByClosingSaysWhatTheControllerHoldsNow) {
    const std::string reset = plat::Narrow(Text(16));
    const struct {
        const char* name;
        sim::Mode mode;
        bool atTheVersionQuestion;  // else held at `phase`
        plat::UpdatePhase phase;
        uint64_t minBytes;
        std::string note;  // empty: none, the update ended on its own
    } cases[] = {
        {"boot loader, at the version question", sim::Mode::kBootLoader, true,
         plat::UpdatePhase::kErasing, 0,
         "The update was stopped before it began; nothing was written to the controller. " + reset},
        {"boot loader, erasing", sim::Mode::kBootLoader, false, plat::UpdatePhase::kErasing, 0,
         "The update was stopped before it finished. The controller stays in its boot loader "
         "without a complete firmware: run the update again (hold LB+RB while plugging it in if "
         "it has left the boot loader). " +
             reset},
        {"boot loader, writing", sim::Mode::kBootLoader, false, plat::UpdatePhase::kWritingMain, 92,
         "The update was stopped before it finished. The controller stays in its boot loader "
         "without a complete firmware: run the update again (hold LB+RB while plugging it in if "
         "it has left the boot loader). " +
             reset},
        {"boot loader, at the end command", sim::Mode::kBootLoader, false,
         plat::UpdatePhase::kFinishing, 0, ""},
        {"application, writing", sim::Mode::kApplication, false, plat::UpdatePhase::kWritingMain,
         64,
         "The update was stopped before it finished. The controller keeps the firmware it had. " +
             reset},
        {"application, at the end command", sim::Mode::kApplication, false,
         plat::UpdatePhase::kFinishing, 0,
         "The update was written, but the program was stopped before the controller came back, "
         "so its firmware was not checked. Unplug it, plug it in again and start the program: "
         "the window title shows the firmware it runs."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        sim::ControllerConfig config;
        config.mode = c.mode;
        sim::Controller& pad = H().Plug(config);
        H().Start();
        H().ChoosePackage(PackageFor(c.mode));
        PhaseHold hold;
        if (!c.atTheVersionQuestion) hold.Arm(H().host, c.phase, c.minBytes);
        H().host.SetBoxResponder([&](const plat::ScriptedHost::Box& box) {
            if (c.atTheVersionQuestion && box.text.rfind(Text(5), 0) == 0) hold.Hold();
            return plat::kIdOk;  // the version, the stop question, the result
        });

        ASSERT_TRUE(H().host.Click(IDC_BTN_USB_UPDATE));
        ASSERT_TRUE(hold.WaitHeld());
        EXPECT_FALSE(H().host.RequestClose()) << "the window waits for the worker to stop";
        EXPECT_TRUE(H().dlg->IsAbortRequested());
        hold.Release();
        H().dlg->WaitForWorker();
        H().Pump();

        EXPECT_TRUE(H().host.Ended());
        const auto boxes = H().host.Boxes();
        ASSERT_FALSE(boxes.empty());
        if (c.note.empty()) {
            EXPECT_FALSE(boxes.back().closingNote);
            EXPECT_EQ(boxes.back().text, L"\n " + Text(4) + L" \n");
        } else {
            EXPECT_TRUE(boxes.back().closingNote);
            EXPECT_EQ(plat::Narrow(boxes.back().text), c.note);
            EXPECT_EQ(boxes.back().caption, Text(6));
        }
        if (c.atTheVersionQuestion) {
            EXPECT_TRUE(pad.Erases().empty());
        }
    }
}

}  // namespace
}  // namespace orvtest
