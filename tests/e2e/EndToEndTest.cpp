// The shipped orvane-update, unchanged, against the simulated controller presented as a real
// hidraw device: hidapi enumerates it through udev, opens /dev/hidrawN, exchanges reports
// through the kernel's interface, and the udev monitor hears the hotplug events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "package/PackageWriter.h"
#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

using e2e::kDeviceType;
using e2e::kImageAddress;
using e2e::kImageBytes;
using e2e::kPackageVersion;

// Exit codes of orvane-update, as its --help documents them.
constexpr int kExitUpdated = 0;
constexpr int kExitUpdateFailed = 1;
constexpr int kExitNoController = 2;
constexpr int kExitNotTaken = 3;

const std::string kSuccessBox = "Box [Orvane Update v2.00]: Firmware upgraded!";
const std::string kSuccessLabel = "Label: Firmware upgraded!";

using EndToEnd = e2e::ProgramTest;

TEST_F(EndToEnd, BootLoaderUpdateWritesTheImageThroughHidraw) {
    sim::Controller& controller = Plug(sim::Mode::kBootLoader);
    Emulate();
    ASSERT_EQ(hidraw->Nodes(), std::vector<std::string>{"/dev/hidraw0"});

    const e2e::ProgramResult run = e2e::RunProgram({"--package", package, "--yes"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_TRUE(run.Printed("Title: Orvane Update v2.00(Fw v1.02)")) << run.Transcript();
    EXPECT_TRUE(run.Printed("Box [Orvane Update v2.00]: New firmware 1.10 and current is 1.02"))
        << run.Transcript();
    EXPECT_TRUE(run.Printed(kSuccessBox)) << run.Transcript();
    EXPECT_TRUE(run.Printed(kSuccessLabel)) << run.Transcript();
    EXPECT_EQ(controller.ReadFlash(kImageAddress, kImageBytes), image);
    EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
}

TEST_F(EndToEnd, ApplicationModeUpdateSendsTheImageThroughHidraw) {
    sim::Controller& controller = Plug(sim::Mode::kApplication);
    Emulate();

    const e2e::ProgramResult run = e2e::RunProgram({"--package", package, "--yes"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_TRUE(run.Printed("Title: Orvane Update v2.00(GamePad V1.02)")) << run.Transcript();
    EXPECT_TRUE(run.Printed(kSuccessBox)) << run.Transcript();
    EXPECT_TRUE(run.Printed(kSuccessLabel)) << run.Transcript();
    EXPECT_EQ(controller.ReceivedImage(), image);
    EXPECT_TRUE(controller.EndReceived());
}

TEST_F(EndToEnd, ControllerUnpluggedDuringTheTransferFailsWithTheFailureBox) {
    sim::Controller& controller = Plug(sim::Mode::kBootLoader);
    // Well into the image writes: identification and erase take the first reports.
    sim::Fault unplug{sim::Fault::Kind::kRemove};
    unplug.fromReport = 60;
    controller.AddFault(unplug);
    Emulate();

    const e2e::ProgramResult run = e2e::RunProgram({"--package", package, "--yes"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUpdateFailed) << run.Transcript();
    EXPECT_TRUE(run.PrintedStarting("Box [Orvane Update v2.00]: Firmware update failure"))
        << run.Transcript();
    EXPECT_FALSE(run.Printed(kSuccessLabel)) << run.Transcript();
    // The removal reached the program through udev: the title went back to the plain one.
    EXPECT_TRUE(run.Printed("Title: Orvane Update v2.00")) << run.Transcript();
    EXPECT_TRUE(hidraw->Nodes().empty());
}

TEST_F(EndToEnd, ControllerSwitchingToItsBootLoaderIsFollowedAndUpdated) {
    sim::Controller& controller = Plug(sim::Mode::kApplication);
    Emulate();
    // While the program identifies the application firmware, the controller re-enumerates as
    // its boot loader: removal, then arrival of the other identity on a new node.
    std::atomic<bool> switched{false};
    hidraw->SetWriteHook([&](size_t) {
        if (!switched.exchange(true)) bus.SwitchMode(controller, sim::Mode::kBootLoader);
    });

    const e2e::ProgramResult run = e2e::RunProgram({"--package", package, "--yes"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_TRUE(switched.load());
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_TRUE(run.Printed("Title: Orvane Update v2.00(Fw v1.02)")) << run.Transcript();
    EXPECT_TRUE(run.Printed(kSuccessLabel)) << run.Transcript();
    EXPECT_EQ(controller.ReadFlash(kImageAddress, kImageBytes), image);
}

TEST_F(EndToEnd, ControllerPluggedInWhileTheProgramWaitsIsIdentifiedAndUpdated) {
    Emulate();
    sim::Controller* controller = nullptr;
    // The program has looked for a controller and found none: now it is plugged in.
    const auto plugWhenLooked = [&](const std::string& line) {
        if (!controller && line == "Title: Orvane Update v2.00") {
            controller = &Plug(sim::Mode::kBootLoader);
        }
    };

    const e2e::ProgramResult run =
        e2e::RunProgram({"--package", package, "--yes", "--wait", "60"}, plugWhenLooked);

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    ASSERT_NE(controller, nullptr) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_TRUE(run.Printed("Title: Orvane Update v2.00(Fw v1.02)")) << run.Transcript();
    EXPECT_EQ(controller->ReadFlash(kImageAddress, kImageBytes), image);
}

TEST_F(EndToEnd, NoControllerExitsWithItsOwnCode) {
    Emulate();

    const e2e::ProgramResult run = e2e::RunProgram({"--package", package, "--yes"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitNoController) << run.Transcript();
    EXPECT_TRUE(run.Printed("Title: Orvane Update v2.00")) << run.Transcript();
    EXPECT_NE(run.errors.find("orvane-update: no controller found"), std::string::npos)
        << run.Transcript();
}

TEST_F(EndToEnd, PackageWithoutAnImageForTheControllerWritesNothing) {
    sim::Controller& controller = Plug(sim::Mode::kBootLoader);
    Emulate();
    pkg::ImageRecord other;
    other.version = kPackageVersion;
    other.address = kImageAddress;
    other.productId = 0x7777;
    other.deviceType = kDeviceType;
    other.body = image;
    ASSERT_TRUE(pkg::WritePackageFile(package, pkg::BuildPackage({other})));

    const e2e::ProgramResult run = e2e::RunProgram({"--package", package, "--yes"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitNotTaken) << run.Transcript();
    EXPECT_FALSE(run.PrintedStarting("Box [Orvane Update v2.00]: New firmware"))
        << run.Transcript();
    EXPECT_TRUE(controller.Erases().empty());
    EXPECT_TRUE(controller.Writes().empty());
}

// The README's first command: a whole update of the built-in simulated controller, which the
// program checks against its demo package itself.
TEST_F(EndToEnd, SimulatedControllerTakesTheDemoPackageInBothModes) {
    for (const std::string mode : {"boot", "app"}) {
        SCOPED_TRACE(mode);
        const e2e::ProgramResult run = e2e::RunProgram({"--simulate", mode, "--yes"});
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
        EXPECT_TRUE(run.Printed(kSuccessLabel)) << run.Transcript();
        EXPECT_TRUE(run.Printed("Check: the simulated controller holds the demo image"))
            << run.Transcript();
    }
}

}  // namespace
