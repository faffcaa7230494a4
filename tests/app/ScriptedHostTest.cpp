// The scripted host's modal loop, as the terminal front end runs it.
#include <gtest/gtest.h>

#include <vector>

#include "platform/portable/ScriptedHost.h"

namespace {

// Drives the host's modal loop and its click gate with small dialogs that record what reaches
// them. Events are posted before the loop starts, so the recorded order shows the init call coming
// first and the posted events following in the order they were queued.
class RecordingDialog : public plat::CDialogBase {
  public:
    RecordingDialog() : plat::CDialogBase(102) {}
    bool OnInitDialog() override {
        calls.push_back("init");
        return true;
    }
    bool OnDeviceChange(unsigned event, uintptr_t) override {
        calls.push_back("device " + std::to_string(event));
        return true;
    }
    bool OnCloseRequest() override {
        calls.push_back("close");
        return allowClose;
    }
    std::vector<std::string> calls;
    bool allowClose = false;
};

TEST(ScriptedHost, ModalLoopRunsPostedEventsUntilTheDialogAgreesToClose) {
    plat::ScriptedHost host;
    RecordingDialog dlg;
    host.PostDeviceChange(plat::kDbtDeviceArrival);
    // The dialog still refuses here, so the request returns false and the loop goes on to the next
    // posted call, which allows closing before it asks again.
    host.PostToUiThread([&] { EXPECT_FALSE(host.RequestClose()); });
    host.PostToUiThread([&] {
        dlg.allowClose = true;
        EXPECT_TRUE(host.RequestClose());
    });

    EXPECT_EQ(dlg.DoModal(host), plat::kIdCancel);

    // 32768 is 0x8000, the arrival code posted above; the two closes are the refused and the
    // accepted request.
    const std::vector<std::string> expected = {"init", "device 32768", "close", "close"};
    EXPECT_EQ(dlg.calls, expected);
    EXPECT_EQ(dlg.Host(), nullptr);
    EXPECT_FALSE(host.Click(1007)) << "an ended dialog takes no clicks";
}

TEST(ScriptedHost, ClickReachesTheDialogOnlyWhenTheControlIsEnabledAndShown) {
    struct ClickDialog : plat::CDialogBase {
        ClickDialog() : plat::CDialogBase(102) {}
        void OnCommand(int id) override { clicks.push_back(id); }
        std::vector<int> clicks;
    } dlg;
    plat::ScriptedHost host;
    // Both directions are attached by hand because no modal loop runs here.
    dlg.Attach(&host);
    host.Attach(dlg);

    EXPECT_TRUE(host.Click(1007));
    host.EnableItem(1007, false);
    EXPECT_FALSE(host.Click(1007));
    // Enabled again first, so that being hidden is the only reason left for the next refusal.
    host.EnableItem(1007, true);
    host.ShowItem(1007, false);
    EXPECT_FALSE(host.Click(1007));

    EXPECT_EQ(dlg.clicks, std::vector<int>{1007});
}

}  // namespace
