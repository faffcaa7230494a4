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

// The package is written over while the version question waits (a download still being
// written, a sync tool): the program writes the bytes it checked, not the new ones.
TEST_F(EndToEnd, APackageChangedAfterItsCheckIsWrittenAsItWasChecked) {
    sim::Controller& controller = Plug(sim::Mode::kBootLoader);
    Emulate();
    const std::vector<uint8_t> other = e2e::TwoRecordPackage(pkg::PatternImage(kImageBytes, 0x77));
    ASSERT_EQ(other.size(), e2e::TwoRecordPackage(image).size());
    e2e::RunOptions options;
    options.terminal = true;
    int keyPrompts = 0;
    bool changed = false;
    const e2e::ProgramResult run = e2e::RunProgram(
        {"--package", package},
        [&](const std::string& line, e2e::ProgramControl& program) {
            if (line.rfind("Keys: ", 0) == 0) {
                program.Type(++keyPrompts == 1 ? "u" : "q");
            } else if (line.find("New firmware 1.10") != std::string::npos) {
                changed = pkg::WritePackageFile(package, other);
                program.Type("\n");
            } else if (line.find("Firmware upgraded!") != std::string::npos) {
                program.Type("\n");
            }
        },
        options);

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    ASSERT_TRUE(changed);
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_TRUE(run.Printed(kSuccessLabel)) << run.Transcript();
    EXPECT_EQ(controller.ReadFlash(kImageAddress, kImageBytes), image);
    EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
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

// Other HID devices coming and going (a mouse plugged in and out twice a second) are none of
// the program's business: they neither keep it waiting for a controller that is not there nor
// hide the events of one that is.
TEST_F(EndToEnd, OtherDevicesComingAndGoingKeepNobodyWaiting) {
    constexpr uint16_t kMouseVendorId = 0x046D;
    constexpr uint16_t kMouseProductId = 0xC077;
    constexpr int kMouseTurnMs = 250;
    // How long a real controller takes from leaving the bus to enumerating again.
    constexpr int kRestartMs = 300;
    const struct {
        const char* name;
        bool controller;
        std::vector<std::string> options;
        int exitCode;
    } cases[] = {
        {"no controller", false, {}, kExitNoController},
        {"no controller, waited for", false, {"--wait", "1"}, kExitNoController},
        {"a controller, followed through its restart", true, {}, kExitUpdated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller* controller =
            c.controller ? &caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader)) : nullptr;
        e2e::HidrawBus caseHidraw(caseBus);
        e2e::RestartOnItsPort(caseHidraw, kRestartMs);
        caseHidraw.KeepReplugging(kMouseVendorId, kMouseProductId, kMouseTurnMs);
        std::vector<std::string> args = {"--package", package, "--yes"};
        args.insert(args.end(), c.options.begin(), c.options.end());

        // Before, the program waited for as long as the mouse kept coming and going: here until
        // the harness killed it.
        const e2e::ProgramResult run = e2e::RunProgram(args);

        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        if (!c.options.empty()) {
            // A second of waiting: the mouse came and went meanwhile, and the program heard it.
            EXPECT_NE(run.errors.find(": not a controller, ignored"), std::string::npos)
                << run.Transcript();
        }
        if (controller) {
            EXPECT_TRUE(run.Printed("The controller now runs firmware 1.10")) << run.Transcript();
            EXPECT_EQ(controller->ReadFlash(kImageAddress, kImageBytes), image);
        } else {
            EXPECT_NE(run.errors.find("orvane-update: no controller found"), std::string::npos)
                << run.Transcript();
        }
    }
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
