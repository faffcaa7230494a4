// --simulate: the demo package the window program offers with the built-in simulated
// controller is updated into it in either mode, and goes with the program.
#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>

#include "sim/DemoPackage.h"
#include "tests/gui/Harness.h"

namespace guitest {
namespace {

// Each pass, one per controller mode, writes the demo package from the configuration its
// controller was plugged in with, then queues the three dialog answers before the press that needs
// them. The inner block's end destroys the package object, after which its folder must be gone.
TEST(SimulateTest, TheDemoPackageIsUpdatedIntoTheSimulatedControllerInEitherModeAndGoesAfter) {
    for (const sim::Mode mode : {sim::Mode::kBootLoader, sim::Mode::kApplication}) {
        SCOPED_TRACE(mode == sim::Mode::kBootLoader ? "boot loader" : "application");
        // Outside the block, so the path outlives the package object and can still be checked.
        std::string folder;
        {
            // Declared before the harness, so destroyed after it: the package outlasts the window
            // using it.
            sim::DemoPackage demo;
            Harness run;
            sim::ControllerConfig config;
            config.mode = mode;
            config.mainFlashSize = sim::kDemoFlashBytes;
            sim::Controller& controller = run.Plug(config);
            ASSERT_TRUE(demo.Write(config));
            folder = demo.Folder();
            // Shows that the same check passing below is the update's doing.
            EXPECT_FALSE(demo.Landed(controller, mode));
            run.Start();
            run.user.Then(User::ChooseFile(demo.Path()));
            run.user.Then(User::Click(QStringLiteral("Update")));
            run.user.Then(User::Click(QStringLiteral("OK")));
            run.Press();
            ASSERT_TRUE(run.WaitForResult());
            EXPECT_EQ(run.host->Result(), run::Outcome::kUpdated);
            EXPECT_TRUE(demo.Landed(controller, mode));
            EXPECT_TRUE(run.DoneText().endsWith(QStringLiteral("runs firmware 1.10")));
        }
        EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    }
}

}  // namespace
}  // namespace guitest
