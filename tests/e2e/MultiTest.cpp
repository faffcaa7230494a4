// Several controllers on one machine, with the shipped orvane-update: `list`, --device choosing
// one of them, the refusal to pick one silently, and --all updating every one at once (one
// child process per controller), each controller followed by its USB port when it restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "package/PackageWriter.h"
#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/Hold.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

using e2e::kImageAddress;
using e2e::kImageBytes;

// How long a real controller takes from leaving the bus to enumerating again.
constexpr int kRestartMs = 300;

// Exit codes of orvane-update, as its --help documents them.
constexpr int kExitUpdated = 0;
constexpr int kExitNoController = 2;
constexpr int kExitStopped = 1;
constexpr int kExitNotTaken = 3;
constexpr int kExitUsage = 64;

// The boot loader's read command, which only a verifying run sends, and its image write.
constexpr int kBootRead = 0x05;
constexpr uint16_t kBootImageWrite = 0x03;

size_t BootReadsSent(const sim::Controller& controller) {
    size_t reads = 0;
    for (const sim::LogEntry& e : controller.Log()) {
        if (e.fromHost && e.bytes[1] == 0x05 && (e.bytes[2] | e.bytes[3] << 8) == kBootRead) {
            ++reads;
        }
    }
    return reads;
}

class Multi : public e2e::ProgramTest {
  protected:
    // The controllers as the kernel shows them, each coming back on its own USB port when it
    // restarts, and the program's files of a vanished node failing as the kernel's do.
    void Emulate() {
        hidraw = std::make_unique<e2e::HidrawBus>(bus);
        e2e::RestartOnItsPort(*hidraw, kRestartMs);
    }
    bool BootImageLanded(const sim::Controller& controller) const {
        return controller.ReadFlash(kImageAddress, kImageBytes) == image;
    }
    bool AppImageLanded(const sim::Controller& controller) const {
        return controller.ReceivedImage() == image && controller.EndReceived();
    }
    static bool Untouched(const sim::Controller& controller) {
        return controller.Log().empty() && controller.Erases().empty() &&
               controller.Writes().empty();
    }
    // The last line of standard output that starts with `prefix` (a summary row comes after the
    // progress lines of the same controller), or "".
    static std::string LineStarting(const e2e::ProgramResult& run, const std::string& prefix) {
        for (auto line = run.lines.rbegin(); line != run.lines.rend(); ++line) {
            if (line->rfind(prefix, 0) == 0) return *line;
        }
        return {};
    }
};

TEST_F(Multi, ListShowsEveryControllerInTextAndJsonAndChangesNothing) {
    sim::Controller& first = Plug(sim::Mode::kBootLoader);
    sim::Controller& second = Plug(sim::Mode::kBootLoader);
    sim::Controller& third = Plug(sim::Mode::kApplication);
    Emulate();

    const e2e::ProgramResult text = e2e::RunProgram({"list"});

    ASSERT_FALSE(text.timedOut) << text.Transcript();
    EXPECT_EQ(text.exitCode, kExitUpdated) << text.Transcript();
    EXPECT_TRUE(text.Printed("Controllers: 3")) << text.Transcript();
    const std::string row0 = LineStarting(text, "/dev/hidraw0 ");
    const std::string row2 = LineStarting(text, "/dev/hidraw2 ");
    EXPECT_NE(row0.find(" 1-1 "), std::string::npos) << text.Transcript();
    EXPECT_NE(row0.find("boot loader  1209:3002  1.02"), std::string::npos) << text.Transcript();
    EXPECT_NE(row0.find("0x2002   1     1.50"), std::string::npos) << text.Transcript();
    EXPECT_NE(LineStarting(text, "/dev/hidraw1 ").find(" 1-2 "), std::string::npos);
    // The USB serial number closes each row: --device takes it too.
    EXPECT_EQ(row2.substr(row2.size() - 8), " ORV0003") << text.Transcript();
    EXPECT_NE(row2.find("application  1209:5750  1.02"), std::string::npos) << text.Transcript();

    const e2e::ProgramResult json = e2e::RunProgram({"list", "--json"});

    ASSERT_FALSE(json.timedOut) << json.Transcript();
    EXPECT_EQ(json.exitCode, kExitUpdated) << json.Transcript();
    ASSERT_EQ(json.lines.size(), 1u) << json.Transcript();
    const std::string& array = json.lines[0];
    EXPECT_EQ(array.front(), '[');
    EXPECT_EQ(array.back(), ']');
    EXPECT_NE(array.find(R"({"device":"/dev/hidraw1","port":"1-2","serial":"ORV0002",)"
                         R"("mode":"boot_loader",)"
                         R"("vendor_id":4617,"product_id":12290,"state":"identified",)"
                         R"("firmware_present":true,"firmware":"1.02","version_word":102,)"
                         R"("gamepad_product_id":8194,"device_type":1,)"
                         R"("wireless_firmware":"1.50","wireless_version_word":15})"),
              std::string::npos)
        << array;
    EXPECT_NE(array.find(R"({"device":"/dev/hidraw2","port":"1-3","serial":"ORV0003",)"
                         R"("mode":"application",)"),
              std::string::npos)
        << array;

    // Identification only: nothing erased, written or sent as an update.
    for (const sim::Controller* controller : {&first, &second, &third}) {
        EXPECT_TRUE(controller->Erases().empty());
        EXPECT_TRUE(controller->Writes().empty());
        EXPECT_TRUE(controller->ReceivedImage().empty());
        EXPECT_FALSE(controller->ReceivedHeader().has_value());
    }
}

TEST_F(Multi, ListWithoutAControllerSaysSoAndExitsTwo) {
    Emulate();
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        const e2e::ProgramResult run = e2e::RunProgram(
            json ? std::vector<std::string>{"list", "--json"} : std::vector<std::string>{"list"});
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, kExitNoController) << run.Transcript();
        EXPECT_NE(run.errors.find("orvane-update: no controller is attached"), std::string::npos)
            << run.Transcript();
        if (json) {
            EXPECT_EQ(run.lines, std::vector<std::string>{"[]"});
        }
    }
}

TEST_F(Multi, DeviceChoosesTheSecondOfThreeAndLeavesTheOthersUntouched) {
    sim::Controller& first = Plug(sim::Mode::kBootLoader);
    sim::Controller& second = Plug(sim::Mode::kBootLoader);
    sim::Controller& third = Plug(sim::Mode::kBootLoader);
    Emulate();

    const e2e::ProgramResult run =
        e2e::RunProgram({"update", package, "--yes", "--device", "/dev/hidraw1"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_TRUE(run.Printed("Using the controller at USB port 1-2 (/dev/hidraw1)"))
        << run.Transcript();
    EXPECT_TRUE(BootImageLanded(second));
    // It restarted into its new firmware and was followed back on its port.
    EXPECT_TRUE(run.Printed("The controller now runs firmware 1.10")) << run.Transcript();
    EXPECT_TRUE(Untouched(first)) << first.Log().size() << " reports";
    EXPECT_TRUE(Untouched(third)) << third.Log().size() << " reports";
}

TEST_F(Multi, DeviceTakesTheUsbSerialNumberThatListShows) {
    sim::Controller& first = Plug(sim::Mode::kBootLoader);
    sim::Controller& second = Plug(sim::Mode::kBootLoader);
    Emulate();

    const e2e::ProgramResult run =
        e2e::RunProgram({"update", package, "--yes", "--device", "ORV0002"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_TRUE(run.Printed("Using the controller at USB port 1-2 (ORV0002)")) << run.Transcript();
    EXPECT_TRUE(BootImageLanded(second));
    EXPECT_TRUE(Untouched(first)) << first.Log().size() << " reports";

    const e2e::ProgramResult unknown =
        e2e::RunProgram({"update", package, "--yes", "--device", "ORV0009"});
    EXPECT_EQ(unknown.exitCode, kExitNoController) << unknown.Transcript();
    EXPECT_NE(unknown.errors.find("no controller at ORV0009, and none with that serial number"),
              std::string::npos)
        << unknown.Transcript();
}

// Two controllers with one serial number (cheap ones share it): --device with it refuses and
// names both ports, in text and in JSON; either port then takes the one it names.
TEST_F(Multi, DeviceWithASharedSerialNumberRefusesAndNamesBothPorts) {
    sim::ControllerConfig config = e2e::MatchingController(sim::Mode::kBootLoader);
    config.usbSerial = L"SAME0001";
    sim::Controller& first = bus.Plug(config);
    sim::Controller& second = bus.Plug(config);
    Plug(sim::Mode::kBootLoader);
    Emulate();

    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::vector<std::string> args = {"update", package, "--yes", "--device", "SAME0001"};
        if (json) args.push_back("--json");
        const e2e::ProgramResult run = e2e::RunProgram(args);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, kExitUsage) << run.Transcript();
        EXPECT_NE(run.errors.find("2 controllers have the USB serial number SAME0001; nothing was "
                                  "written. Choose one by its USB port with --device: 1-1, 1-2"),
                  std::string::npos)
            << run.Transcript();
        if (json) {
            EXPECT_NE(run.output.find(R"("outcome":"several_controllers")"), std::string::npos)
                << run.Transcript();
            EXPECT_NE(run.output.find(R"("port":"1-2","serial":"SAME0001")"), std::string::npos)
                << run.Transcript();
            EXPECT_EQ(run.output.find(R"("port":"1-3")"), std::string::npos) << run.Transcript();
        } else {
            EXPECT_NE(LineStarting(run, "/dev/hidraw1 ").find(" 1-2 "), std::string::npos)
                << run.Transcript();
        }
    }
    // Identified for the list, and nothing more.
    for (const sim::Controller* controller : {&first, &second}) {
        EXPECT_TRUE(controller->Erases().empty());
        EXPECT_TRUE(controller->Writes().empty());
    }

    const e2e::ProgramResult byPort =
        e2e::RunProgram({"update", package, "--yes", "--device", "1-2"});
    ASSERT_FALSE(byPort.timedOut) << byPort.Transcript();
    EXPECT_EQ(byPort.exitCode, kExitUpdated) << byPort.Transcript();
    EXPECT_TRUE(BootImageLanded(second));
    EXPECT_TRUE(first.Erases().empty());
    EXPECT_TRUE(first.Writes().empty());
}

// The serial number is the controller's to say: one carrying the escape sequence that sets a
// terminal's title is shown escaped in the list and in messages, and JSON escapes it as JSON
// does.
TEST_F(Multi, ASerialNumberWithAnEscapeSequenceIsShownEscaped) {
    sim::ControllerConfig config = e2e::MatchingController(sim::Mode::kBootLoader);
    config.usbSerial = L"A\x1b]0;owned\x07Z";
    bus.Plug(config);
    Emulate();
    const std::string shown = R"(A\x1B]0;owned\x07Z)";

    const e2e::ProgramResult text = e2e::RunProgram({"list"});
    ASSERT_FALSE(text.timedOut) << text.Transcript();
    EXPECT_EQ(text.exitCode, kExitUpdated) << text.Transcript();
    EXPECT_EQ(LineStarting(text, "/dev/hidraw0 ")
                  .substr(LineStarting(text, "/dev/hidraw0 ").size() - shown.size()),
              shown)
        << text.Transcript();

    const e2e::ProgramResult json = e2e::RunProgram({"list", "--json"});
    ASSERT_FALSE(json.timedOut) << json.Transcript();
    EXPECT_NE(json.output.find(R"("serial":"A\u001b]0;owned\u0007Z")"), std::string::npos)
        << json.Transcript();

    const e2e::ProgramResult chosen = e2e::RunProgram(
        {"update", package, "--yes", "--dry-run", "--device", "A\x1b]0;owned\x07Z"});
    ASSERT_FALSE(chosen.timedOut) << chosen.Transcript();
    EXPECT_TRUE(chosen.Printed("Using the controller at USB port 1-1 (" + shown + ")"))
        << chosen.Transcript();

    for (const e2e::ProgramResult* run : {&text, &json, &chosen}) {
        for (const std::string& out : {run->output, run->errors}) {
            EXPECT_EQ(out.find_first_of("\x1b\x07"), std::string::npos) << run->Transcript();
        }
    }
}

// One controller attached, so nothing to choose: the one being updated is still followed by
// its port. A second one plugged in while it updates (here with the package's version already)
// is never taken for it: the check of the return reads the updated one, which came back with
// another version.
TEST_F(Multi, TheUpdatedControllerIsFollowedByItsPortWithoutAChoice) {
    // Well into the transfer in both modes.
    constexpr size_t kPlugAtReport = 40;
    for (const sim::Mode mode : {sim::Mode::kBootLoader, sim::Mode::kApplication}) {
        SCOPED_TRACE(mode == sim::Mode::kBootLoader ? "boot loader" : "application");
        sim::Bus caseBus;
        sim::ControllerConfig config = e2e::MatchingController(mode);
        config.versionAfterUpdate = 103;
        sim::Controller& updated = caseBus.Plug(config);
        e2e::HidrawBus caseHidraw(caseBus);
        e2e::RestartOnItsPort(caseHidraw, kRestartMs);
        sim::ControllerConfig otherConfig = e2e::MatchingController(sim::Mode::kApplication);
        otherConfig.fwVersion = e2e::kPackageVersion;
        std::atomic<sim::Controller*> other{nullptr};
        caseHidraw.SetWriteHook([&](size_t count) {
            if (count == kPlugAtReport) other = &caseBus.Plug(otherConfig);
        });

        const e2e::ProgramResult run = e2e::RunProgram({"update", package, "--yes"});

        ASSERT_FALSE(run.timedOut) << run.Transcript();
        ASSERT_NE(other.load(), nullptr) << run.Transcript();
        EXPECT_EQ(run.exitCode, 5) << run.Transcript();
        EXPECT_TRUE(
            run.PrintedStarting("Result: The controller reports firmware 1.03 after the "
                                "update, not the package's 1.10."))
            << run.Transcript();
        EXPECT_EQ(updated.CurrentVersion(), 103u);
        // Not even asked who it is.
        EXPECT_TRUE(Untouched(*other.load())) << other.load()->Log().size() << " reports";
    }
}

// Interactive: after an update the next one is for the controller attached then, another one
// on another port included; with several attached the program asks which.
TEST_F(Multi, InteractiveUpdatesTheControllerAttachedNextAndAsksAmongSeveral) {
    const struct {
        const char* name;
        bool unplugFirst;  // the first controller is unplugged before the second comes
        bool asked;
    } cases[] = {
        {"swapped for another", true, false},
        {"a second one beside it", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller& first = caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
        e2e::HidrawBus caseHidraw(caseBus);
        e2e::RestartOnItsPort(caseHidraw, kRestartMs);
        sim::Controller* second = nullptr;
        size_t firstWrites = 0;
        int results = 0;
        int keyPrompts = 0;
        bool asked = false;
        bool secondSeen = false;
        std::string firstLine;  // the updated controller's last identification before its result

        const e2e::ProgramResult run = e2e::RunProgram(
            {"--package", package},
            [&](const std::string& line, e2e::ProgramControl& control) {
                const bool identified = line.rfind("Controller: ", 0) == 0;
                if (identified && results == 0) firstLine = line;
                if (line.rfind("Result: ", 0) == 0 && ++results == 1) {
                    // The first update is over: the second controller comes (on port 1-2).
                    firstWrites = first.Writes().size();
                    if (c.unplugFirst) caseBus.Unplug(first);
                    second = &caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
                } else if (line.rfind("Keys: ", 0) == 0) {
                    ++keyPrompts;
                    if (keyPrompts == 1) control.Type("u");
                    if (keyPrompts >= 3) control.Type("q");
                } else if (results == 1 && !secondSeen && identified &&
                           (c.unplugFirst ? line != firstLine : caseHidraw.Nodes().size() == 2)) {
                    // The second controller's arrival has been heard: it is the one identified,
                    // or its node is there beside the first one's (the window may identify
                    // either then). The first one's identification again is no sign of it.
                    secondSeen = true;
                    control.Type("u");
                } else if (line == "Several controllers are attached. Which one?") {
                    asked = true;
                } else if (asked && line.find(", USB port 1-2, boot loader") != std::string::npos) {
                    control.Type(line.substr(2, line.find(')') - 2) + "\n");
                } else if (line.rfind("Box ", 0) == 0) {
                    control.Type("\n");  // the version question and the success: OK
                }
            },
            e2e::RunOptions{true, {}, true, {}});

        ASSERT_FALSE(run.timedOut) << run.Transcript();
        ASSERT_NE(second, nullptr) << run.Transcript();
        EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
        EXPECT_EQ(results, 2) << run.Transcript();
        EXPECT_EQ(asked, c.asked) << run.Transcript();
        EXPECT_TRUE(BootImageLanded(first));
        EXPECT_TRUE(BootImageLanded(*second)) << run.Transcript();
        EXPECT_EQ(first.Writes().size(), firstWrites) << "the first was written again";
        EXPECT_EQ(second->CurrentMode(), sim::Mode::kApplication);
    }
}

TEST_F(Multi, YesWithTwoControllersAndNoDeviceRefusesAndListsThem) {
    sim::Controller& first = Plug(sim::Mode::kBootLoader);
    sim::Controller& second = Plug(sim::Mode::kApplication);
    Emulate();

    const e2e::ProgramResult run = e2e::RunProgram({"update", package, "--yes"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUsage) << run.Transcript();
    EXPECT_NE(run.errors.find("2 controllers are attached; nothing was written"), std::string::npos)
        << run.Transcript();
    EXPECT_TRUE(run.PrintedStarting("/dev/hidraw0 ")) << run.Transcript();
    EXPECT_TRUE(run.PrintedStarting("/dev/hidraw1 ")) << run.Transcript();
    for (const sim::Controller* controller : {&first, &second}) {
        EXPECT_TRUE(controller->Erases().empty());
        EXPECT_TRUE(controller->Writes().empty());
        EXPECT_FALSE(controller->ReceivedHeader().has_value());
    }
}

TEST_F(Multi, AllUpdatesThreeControllersAtOnceAndNotOnePluggedInMeanwhile) {
    sim::Controller& first = Plug(sim::Mode::kBootLoader);
    sim::Controller& second = Plug(sim::Mode::kBootLoader);
    sim::Controller& third = Plug(sim::Mode::kApplication);
    Emulate();
    sim::Controller* latecomer = nullptr;
    const auto plugOnStart = [&](const std::string& line) {
        if (!latecomer && line.rfind("Updating 3 controllers at once", 0) == 0) {
            latecomer = &Plug(sim::Mode::kBootLoader);
        }
    };

    const e2e::ProgramResult run =
        e2e::RunProgram({"update", package, "--all", "--yes"}, plugOnStart);

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_TRUE(BootImageLanded(first));
    EXPECT_TRUE(BootImageLanded(second));
    EXPECT_TRUE(AppImageLanded(third));
    for (const std::string port : {"1-1 ", "1-2 ", "1-3 "}) {
        const std::string row = LineStarting(run, port);
        EXPECT_NE(row.find("1.02        1.10        updated"), std::string::npos)
            << port << "\n"
            << run.Transcript();
    }
    EXPECT_TRUE(run.Printed("Result: every controller was updated (3)")) << run.Transcript();
    ASSERT_NE(latecomer, nullptr);
    EXPECT_TRUE(Untouched(*latecomer));
    EXPECT_TRUE(run.PrintedStarting("A controller was plugged in at 1-4 ")) << run.Transcript();
}

TEST_F(Multi, AllWithOneUnpluggedPartWayUpdatesTheOthersAndNamesIt) {
    sim::Controller& first = Plug(sim::Mode::kBootLoader);
    sim::Controller& second = Plug(sim::Mode::kBootLoader);
    sim::Controller& third = Plug(sim::Mode::kApplication);
    // Well into the image writes: identification and the erase take the first reports.
    sim::Fault unplug{sim::Fault::Kind::kRemove};
    unplug.fromReport = 60;
    second.AddFault(unplug);
    Emulate();

    const e2e::ProgramResult run = e2e::RunProgram({"update", package, "--all", "--yes", "--json"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    // The unplugged one failed (1), the others were updated: the run ends with the failure.
    EXPECT_EQ(run.exitCode, 1) << run.Transcript();
    EXPECT_TRUE(BootImageLanded(first));
    EXPECT_FALSE(BootImageLanded(second));
    EXPECT_TRUE(AppImageLanded(third));
    // Every line starts with its event, as every --json line does; each controller's lines
    // carry the controller right behind it. The summary names the one that failed.
    const std::regex tagged(R"(^\{"event":"[a-z_]+","controller":"1-[123]","device":"/dev/hidraw)");
    for (const std::string& line : run.lines) {
        EXPECT_EQ(line.rfind(R"({"event":")", 0), 0u) << line;
        if (line.rfind(R"({"event":"summary")", 0) == 0) continue;
        if (line.rfind(R"({"event":"result","outcome":"not_all_updated")", 0) == 0) continue;
        EXPECT_TRUE(std::regex_search(line, tagged)) << line;
    }
    const std::string summary = LineStarting(run, R"({"event":"summary")");
    EXPECT_NE(summary.find(R"({"event":"controller","controller":"1-2","device":"/dev/hidraw1",)"
                           R"("old_firmware":"1.02","new_firmware":"","outcome":"failed")"),
              std::string::npos)
        << run.Transcript();
    EXPECT_NE(summary.find(R"("controller":"1-1","device":"/dev/hidraw0","old_firmware":"1.02",)"
                           R"("new_firmware":"1.10","outcome":"updated")"),
              std::string::npos)
        << run.Transcript();
    EXPECT_TRUE(run.PrintedStarting(R"({"event":"result","outcome":"not_all_updated",)"
                                    R"("exit_code":1,"updated":2,"failed":1,)"))
        << run.Transcript();
}

// Each child is the one-controller program: --verify reaches every one of them.
TEST_F(Multi, AllPassesVerifyOnToEveryController) {
    sim::Controller& first = Plug(sim::Mode::kBootLoader);
    sim::Controller& second = Plug(sim::Mode::kBootLoader);
    Emulate();

    const e2e::ProgramResult run =
        e2e::RunProgram({"update", package, "--all", "--yes", "--verify"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    for (const sim::Controller* controller : {&first, &second}) {
        EXPECT_TRUE(BootImageLanded(*controller));
        EXPECT_GT(BootReadsSent(*controller), 0u) << run.Transcript();
    }
}

// --allow-reinstall reaches every child too: controllers that already run the package's version
// are each written again, where without it each child would refuse.
TEST_F(Multi, AllPassesAllowReinstallOnToEveryController) {
    sim::Controller& first = Plug(sim::Mode::kApplication);
    sim::Controller& second = Plug(sim::Mode::kApplication);
    Emulate();
    const std::string same =
        Write("same.dat", e2e::TwoRecordPackage(image, e2e::kControllerVersion));

    const e2e::ProgramResult run =
        e2e::RunProgram({"update", same, "--all", "--yes", "--allow-reinstall"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    for (const sim::Controller* controller : {&first, &second}) {
        EXPECT_TRUE(AppImageLanded(*controller)) << run.Transcript();
    }
}

// A signal to --all is passed on to every child, and the parent ends only once each has
// stopped. The update that first reaches the middle of its image is held there until the
// parent says it has passed the signal on; the other is behind it then, and the emulation
// serves every node from one thread, so neither can finish first. Each child's stop in the
// summary shows that the parent passed the signal on and waited for it.
TEST_F(Multi, AllPassesASignalOnToEveryChildAndWaitsForThem) {
    sim::Controller& first = Plug(sim::Mode::kBootLoader);
    sim::Controller& second = Plug(sim::Mode::kBootLoader);
    Emulate();
    std::atomic<int> parent{0};
    std::atomic<bool> leaderHeld{false};
    constexpr uint32_t kMiddleChunk = kImageAddress + 46 * 40;
    const auto signalParent = [&] { kill(parent.load(), SIGTERM); };
    e2e::Hold holdFirst(first, {kBootImageWrite, kMiddleChunk}, signalParent, &leaderHeld);
    e2e::Hold holdSecond(second, {kBootImageWrite, kMiddleChunk}, signalParent, &leaderHeld);
    e2e::RunOptions options;
    options.trace = false;
    options.onStarted = [&](int pid) { parent = pid; };

    const e2e::ProgramResult run = e2e::RunProgram(
        {"update", package, "--all", "--yes", "--json"}, {}, options, [&](const std::string& line) {
            if (line.find("Stopping every update at its next safe point") != std::string::npos) {
                holdFirst.Release();
                holdSecond.Release();
            }
        });

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    ASSERT_TRUE(holdFirst.Reached() != holdSecond.Reached()) << run.Transcript();
    // The held one stopped (1); the other was stopped too, perhaps before its first write (3):
    // the run ends with 1.
    EXPECT_EQ(run.exitCode, kExitStopped) << run.Transcript();
    const std::string summary = LineStarting(run, R"({"event":"summary")");
    for (const char* port : {"1-1", "1-2"}) {
        const size_t row = summary.find(std::string(R"("controller":")") + port + R"(",)");
        ASSERT_NE(row, std::string::npos) << port << "\n" << run.Transcript();
        const size_t outcome = summary.find(R"("outcome":")", row);
        EXPECT_EQ(summary.compare(outcome, 18, R"("outcome":"stopped)"), 0) << port << "\n"
                                                                            << run.Transcript();
    }
    EXPECT_FALSE(BootImageLanded(first));
    EXPECT_FALSE(BootImageLanded(second));
}

// A plan of every controller would start children that write: refused before any is touched.
TEST_F(Multi, AllWithDryRunIsRefusedAndTouchesNothing) {
    sim::Controller& first = Plug(sim::Mode::kBootLoader);
    sim::Controller& second = Plug(sim::Mode::kApplication);
    Emulate();

    const e2e::ProgramResult run =
        e2e::RunProgram({"update", package, "--all", "--yes", "--dry-run"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUsage) << run.Transcript();
    EXPECT_NE(run.errors.find("--all updates every controller: it does not go with --dry-run"),
              std::string::npos)
        << run.Transcript();
    EXPECT_TRUE(Untouched(first));
    EXPECT_TRUE(Untouched(second));
}

// Interactive mode asks which controller to use; an answer that is not one of them is asked
// again, and an empty one cancels with nothing touched.
TEST_F(Multi, InteractiveAsksWhichControllerToUpdate) {
    const struct {
        const char* name;
        std::vector<std::string> answers;  // one per time the question is asked
        int exitCode;
        int chosen;  // index of the updated controller, -1: none
    } cases[] = {
        {"the second", {"2\n"}, kExitUpdated, 1},
        {"out of range, then the third", {"7\n", "3\n"}, kExitUpdated, 2},
        {"cancelled", {"\n"}, kExitNotTaken, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        std::vector<sim::Controller*> controllers;
        for (int i = 0; i < 3; ++i) {
            controllers.push_back(&caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader)));
        }
        e2e::HidrawBus caseHidraw(caseBus);
        e2e::RestartOnItsPort(caseHidraw, kRestartMs);
        size_t asked = 0;
        int keyPrompts = 0;

        const e2e::ProgramResult run = e2e::RunProgram(
            {"--package", package},
            [&](const std::string& line, e2e::ProgramControl& control) {
                // The refusal of a number follows the prompt on its line.
                if (line == "Several controllers are attached. Which one?" ||
                    line.find("Choose a number from 1 to 3.") != std::string::npos) {
                    if (asked < c.answers.size()) control.Type(c.answers[asked++]);
                } else if (line.rfind("Keys: ", 0) == 0) {
                    control.Type(++keyPrompts == 1 ? "u" : "q");
                } else if (line.rfind("Box ", 0) == 0) {
                    control.Type("\n");  // the version question and the result: OK
                }
            },
            e2e::RunOptions{true, {}, true, {}});

        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        EXPECT_EQ(asked, c.answers.size()) << run.Transcript();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            if (i == c.chosen) {
                EXPECT_TRUE(BootImageLanded(*controllers[i])) << run.Transcript();
                // On the line of the number's prompt.
                const std::string usingLine = "Using the controller at USB port 1-" +
                                              std::to_string(i + 1) + " (/dev/hidraw" +
                                              std::to_string(i) + ")";
                EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(),
                                        [&](const std::string& line) {
                                            return line.find(usingLine) != std::string::npos;
                                        }))
                    << run.Transcript();
            } else {
                EXPECT_TRUE(controllers[i]->Erases().empty());
                EXPECT_TRUE(controllers[i]->Writes().empty());
                EXPECT_FALSE(controllers[i]->ReceivedHeader().has_value());
            }
        }
    }
}

}  // namespace
