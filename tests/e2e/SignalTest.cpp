// Signals and a standard output that goes away, sent to the shipped orvane-update while it
// updates a controller in boot-loader mode on the emulated hidraw device. A stop is confirmed
// at an exact point of the traffic: the emulation holds the program's write of a chosen report
// while the signal is sent, and lets it go once the program's trace says the stop has reached
// the update; from then on nothing more may reach the controller.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "package/PackageWriter.h"
#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/Hold.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

using e2e::Hold;
using e2e::IsPacket;
using e2e::kCmdGetInfo;
using e2e::kImageAddress;
using e2e::kImageBytes;
using e2e::Packet;

// Exit codes of orvane-update, as its --help documents them.
constexpr int kExitUpdated = 0;
constexpr int kExitStopped = 1;
constexpr int kExitNotTaken = 3;
constexpr int kExitVersionCheck = 5;

// The boot loader's commands and the version words' addresses, as the wire has them.
constexpr uint16_t kCmdImageWrite = 0x03;
constexpr uint16_t kCmdParameterWrite = 0x02;
constexpr uint16_t kCmdErase = 0x04;
constexpr uint32_t kFwVersionAddress = 0x08000034;
constexpr uint32_t kBleVersionAddress = 0x80010004;
constexpr uint32_t kModuleAddress = 0x00020000;
constexpr uint32_t kModuleBytes = 300;
constexpr uint32_t kChunk = 46;
// A chunk in the middle of the main image.
constexpr uint32_t kMiddleChunk = kImageAddress + kChunk * 40;
constexpr uint32_t kLastMainChunk = kImageAddress + kImageBytes - kChunk;
constexpr uint32_t kLastModuleChunk =
    (kModuleAddress | 0x80000000u) + (kModuleBytes - 1) / kChunk * kChunk;

const std::string kSuccessLabel = "Label: Firmware upgraded!";
const std::string kVersionQuestion = "Box [Orvane Update v2.00]: New firmware";
const std::string kStopQuestion =
    "Box [Orvane Update v2.00]: The new firmware is updating,and it is turned off";
const std::string kStopping = "Stopping the update at the next safe point";
const std::string kStillStopping = "Still waiting for the controller's current step to end";
const std::string kStoppedBoot =
    "Result: the update was stopped before it finished. The controller stays in its boot "
    "loader, and running the update again finishes it";
const std::string kStoppedBeforeStart =
    "Result: stopped before the update began; nothing was written to the controller";
const std::string kStoppedAwaitingReturn =
    "Result: the update was written, but the program was stopped before the controller came "
    "back";
// The trace's lines once a stop has reached the update: an end asked for by a signal, or the
// close question answered OK.
const std::string kEndRequested = "end requested: ";
const std::string kCloseConfirmed = "closing: stopping the update first";

bool Traced(const std::string& line) {
    return line.find(kEndRequested) != std::string::npos ||
           line.find(kCloseConfirmed) != std::string::npos;
}

// How a run is driven: with --yes, or interactively on a pseudo-terminal where the test presses
// the button, confirms the version and answers the close question.
struct Driver {
    bool interactive = false;
    // Interactive: the answer to the close question ("s" stops; Enter or "c" lets the update go
    // on), and whether the version question is confirmed.
    std::string closeAnswer = "s";
    bool answerVersion = true;
    std::atomic<int> pid{0};
    std::atomic<e2e::ProgramControl*> control{nullptr};
    int keyPrompts = 0;
    std::function<void(const std::string&, e2e::ProgramControl&)> onLine;
    std::function<void(const std::string&)> onErrorLine;

    e2e::ProgramResult Run(const std::vector<std::string>& args) {
        e2e::RunOptions options;
        options.terminal = interactive;
        options.onStarted = [this](int child) { pid = child; };
        return e2e::RunProgram(
            args,
            [this](const std::string& line, e2e::ProgramControl& program) {
                control = &program;
                if (interactive) {
                    if (line.rfind("Keys: ", 0) == 0) program.Type(++keyPrompts == 1 ? "u" : "q");
                    if (answerVersion && line.rfind(kVersionQuestion, 0) == 0) program.Type("\n");
                    if (line == kStopQuestion) program.Type(closeAnswer);
                }
                if (onLine) onLine(line, program);
            },
            options,
            [this](const std::string& line) {
                if (onErrorLine) onErrorLine(line);
            });
    }
    void Signal(int signal) const { kill(pid.load(), signal); }
    // The terminal is closed: its keyboard and screen go, and the hang-up signal comes.
    void HangUp() const {
        if (e2e::ProgramControl* program = control.load()) program->CloseOutput();
        Signal(SIGHUP);
    }
};

class Signals : public e2e::ProgramTest {
  protected:
    // The main image, a filler record up to 64 KiB and a wireless module's image.
    std::vector<uint8_t> ModulePackage() const {
        pkg::ImageRecord main;
        main.version = e2e::kPackageVersion;
        main.address = kImageAddress;
        main.productId = e2e::kGamepadProductId;
        main.deviceType = e2e::kDeviceType;
        main.body = image;
        pkg::ImageRecord filler;
        filler.productId = 0x7777;
        filler.body.assign(0x10000 - 2 * 28 - kImageBytes, 0xEE);
        return pkg::BuildPackage(
            {main, filler, pkg::WirelessRecord(0x0312, kModuleAddress, moduleImage)});
    }
    void ExpectStoppedInTheBootLoader(const e2e::ProgramResult& run, const Hold& hold,
                                      const sim::Controller& controller) {
        ASSERT_TRUE(hold.Reached()) << run.Transcript();
        EXPECT_EQ(controller.ReportsReceived(), hold.ReportsAtHold())
            << "something was written after the stop\n"
            << run.Transcript();
        EXPECT_EQ(controller.CurrentMode(), sim::Mode::kBootLoader);
        EXPECT_FALSE(run.Printed(kSuccessLabel)) << run.Transcript();
        EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
    }

    std::vector<uint8_t> moduleImage = pkg::PatternImage(kModuleBytes, 0x63);
};

// After the last chunk come the version word, the read-back (--verify), the wireless module
// and its version word, and the end command: each is a write, and a stop confirmed before it
// keeps it from the controller. The controller stays in its boot loader, and the plain update
// run again finishes it.
TEST_F(Signals, AStopAfterTheLastChunkWritesNothingMoreAndTheNextRunFinishesTheUpdate) {
    const struct {
        const char* name;
        bool module;
        bool verify;
        Packet after;
        int signal;
        bool interactive;
    } cases[] = {
        {"the last chunk, SIGTERM", false, false, {kCmdImageWrite, kLastMainChunk}, SIGTERM, false},
        {"the last chunk with the read-back to come, SIGHUP",
         false,
         true,
         {kCmdImageWrite, kLastMainChunk},
         SIGHUP,
         false},
        {"the version word with the module to come, SIGINT",
         true,
         false,
         {kCmdParameterWrite, kFwVersionAddress},
         SIGINT,
         false},
        {"the module's last chunk, SIGTERM",
         true,
         false,
         {kCmdImageWrite, kLastModuleChunk},
         SIGTERM,
         false},
        {"the module's version word, Ctrl+C and the close question answered OK",
         true,
         false,
         {kCmdParameterWrite, kBleVersionAddress},
         SIGINT,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
        e2e::HidrawBus caseHidraw(caseBus);
        const std::string path = c.module ? Write("module.dat", ModulePackage()) : package;
        Driver driver;
        driver.interactive = c.interactive;
        e2e::ProgramResult first;
        {
            Hold hold(controller, c.after, [&] { driver.Signal(c.signal); });
            driver.onErrorLine = [&](const std::string& line) {
                if (Traced(line)) hold.Release();
            };
            std::vector<std::string> args = {"update", path};
            if (!c.interactive) args.push_back("--yes");
            if (c.verify) args.push_back("--verify");
            first = driver.Run(args);
            ASSERT_FALSE(first.timedOut) << first.Transcript();
            EXPECT_EQ(first.exitCode, kExitStopped) << first.Transcript();
            EXPECT_TRUE(first.PrintedStarting(kStoppedBoot)) << first.Transcript();
            ExpectStoppedInTheBootLoader(first, hold, controller);
        }

        // The controller restarts after the second run's end command as a real one does,
        // leaving the bus for a moment (a real one takes some hundreds of milliseconds).
        e2e::RestartOnItsPort(caseHidraw, 300);
        const e2e::ProgramResult second = e2e::RunProgram({"update", path, "--yes"});
        ASSERT_FALSE(second.timedOut) << second.Transcript();
        EXPECT_EQ(second.exitCode, kExitUpdated) << second.Transcript();
        EXPECT_TRUE(second.Printed(kSuccessLabel)) << second.Transcript();
        EXPECT_EQ(controller.ReadFlash(kImageAddress, kImageBytes), image);
        if (c.module) {
            EXPECT_EQ(controller.ReadFlash(kModuleAddress | 0x80000000u, kModuleBytes),
                      moduleImage);
        }
    }
}

// A signal in the first moments of an update: before the first erase it keeps the controller
// untouched (exit 3), after it the update stops at its next safe point (exit 1). Which of the
// two a run gets depends on where the signal lands, so each run sends it at a random moment
// around the press of the button, and each run is judged by what reached the controller: an
// erase after a signal that had been sent before it is allowed only where the program's trace
// shows that its update began writing before the signal was taken.
TEST_F(Signals, ASignalBeforeTheFirstEraseKeepsTheControllerUntouched) {
    // Runs, each with its own moment; a fault that struck 7 runs in 400 at a random moment in
    // the program's first milliseconds strikes a good share of these, where every moment lies
    // within a few milliseconds of the press.
    constexpr int kRuns = 40;
    // The signal follows the "Pressing" line after 0 to this many microseconds: the worker
    // reaches its first erase within about a millisecond of the press.
    constexpr int kLatestSignalUs = 3000;
    sim::ControllerConfig config = e2e::MatchingController(sim::Mode::kBootLoader);
    // Each run after the first meets a controller that may still be erasing for the one before.
    config.eraseBusyMs = 5;
    sim::Controller& controller = bus.Plug(config);
    Emulate();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayUs(0, kLatestSignalUs);
    int untouched = 0;
    int stoppedWhileWriting = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // One count for both sides, so that the test knows which came first: the signal sent,
        // or the run's first erase reaching the controller.
        std::atomic<int> events{0};
        std::atomic<int> eraseAt{0};
        std::atomic<int> signalAt{0};
        controller.SetReceiveHook([&](const std::vector<uint8_t>& report) {
            if (eraseAt.load() == 0 && IsPacket(report, {kCmdErase, kImageAddress}))
                eraseAt = ++events;
        });
        const size_t erasesBefore = controller.Erases().size();
        const size_t writesBefore = controller.Writes().size();
        const int wait = delayUs(random);
        const e2e::ProgramResult result = e2e::RunProgram(
            {"update", package, "--yes", "--verbose"},
            [&](const std::string& line, e2e::ProgramControl& program) {
                if (signalAt.load() != 0 || line.rfind("Pressing ", 0) != 0) return;
                // Where the signal lands; the verdict below never depends on it.
                std::this_thread::sleep_for(std::chrono::microseconds(wait));
                signalAt = ++events;
                program.Signal(SIGTERM);
            },
            e2e::RunOptions{false, {}, true, {}});
        controller.SetReceiveHook({});
        ASSERT_FALSE(result.timedOut) << result.Transcript();
        ASSERT_NE(signalAt.load(), 0) << result.Transcript();
        const bool erased = controller.Erases().size() != erasesBefore;
        if (result.exitCode == kExitNotTaken) {
            ++untouched;
            EXPECT_TRUE(result.Printed(kStoppedBeforeStart)) << result.Transcript();
            EXPECT_FALSE(erased) << result.Transcript();
            EXPECT_EQ(controller.Writes().size(), writesBefore) << result.Transcript();
            continue;
        }
        ++stoppedWhileWriting;
        EXPECT_EQ(result.exitCode, kExitStopped) << result.Transcript();
        EXPECT_TRUE(result.PrintedStarting(kStoppedBoot)) << result.Transcript();
        ASSERT_TRUE(erased) << "stopped, and nothing was written\n" << result.Transcript();
        if (eraseAt.load() > signalAt.load()) {
            const size_t began = result.errors.find("the update begins writing");
            const size_t ended = result.errors.find(kEndRequested);
            EXPECT_TRUE(began != std::string::npos && ended != std::string::npos && began < ended)
                << "the erase began after the signal\n"
                << result.Transcript();
        }
    }
    RecordProperty("untouched", untouched);
    RecordProperty("stopped_while_writing", stoppedWhileWriting);
}

// Signals while an update writes the main image, and at the version question before it:
// SIGTERM and a closed terminal end the run without a question (nobody can answer after a
// hang-up, and SIGTERM comes from the system); Ctrl+C at a terminal asks, as closing the window
// does; with --yes every signal stops at the next safe point.
TEST_F(Signals, DuringAnUpdateSigtermAndAHangUpStopWithoutAQuestionAndCtrlCAsks) {
    enum class Send { kSigint, kSigterm, kSighup, kHangUp };
    const struct {
        const char* name;
        Send send;
        bool interactive;
        bool atTheVersionQuestion;
        int exitCode;
        bool asked;  // the close question was shown
    } cases[] = {
        {"SIGINT with --yes", Send::kSigint, false, false, kExitStopped, true},
        {"SIGHUP with --yes", Send::kSighup, false, false, kExitStopped, true},
        {"Ctrl+C at a terminal: the close question answered OK", Send::kSigint, true, false,
         kExitStopped, true},
        {"SIGTERM at a terminal", Send::kSigterm, true, false, kExitStopped, false},
        {"the terminal closed", Send::kHangUp, true, false, kExitStopped, false},
        {"SIGTERM at the version question", Send::kSigterm, true, true, kExitNotTaken, false},
        {"the terminal closed at the version question", Send::kHangUp, true, true, kExitNotTaken,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
        e2e::HidrawBus caseHidraw(caseBus);
        Driver driver;
        driver.interactive = c.interactive;
        // A user who would not stop: SIGTERM and a hang-up must not wait for this answer.
        if (c.send != Send::kSigint) driver.closeAnswer = "c";
        const auto send = [&] {
            switch (c.send) {
                case Send::kSigint:
                    return driver.Signal(SIGINT);
                case Send::kSigterm:
                    return driver.Signal(SIGTERM);
                case Send::kSighup:
                    return driver.Signal(SIGHUP);
                case Send::kHangUp:
                    return driver.HangUp();
            }
        };
        Hold hold(controller, {kCmdImageWrite, kMiddleChunk}, send);
        driver.onErrorLine = [&](const std::string& line) {
            if (Traced(line)) hold.Release();
        };
        // At the version question nobody answers: the signal comes while it waits.
        driver.answerVersion = !c.atTheVersionQuestion;
        driver.onLine = [&](const std::string& line, e2e::ProgramControl&) {
            if (c.atTheVersionQuestion && line.rfind(kVersionQuestion, 0) == 0) send();
        };

        std::vector<std::string> args = {"update", package};
        if (!c.interactive) args.push_back("--yes");
        const e2e::ProgramResult run = driver.Run(args);

        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        EXPECT_EQ(run.Printed(kStopQuestion), c.asked) << run.Transcript();
        if (c.atTheVersionQuestion) {
            EXPECT_FALSE(hold.Reached());
            EXPECT_TRUE(controller.Erases().empty()) << run.Transcript();
            EXPECT_TRUE(controller.Writes().empty()) << run.Transcript();
        } else {
            ExpectStoppedInTheBootLoader(run, hold, controller);
        }
        if (c.send == Send::kHangUp) continue;  // what it printed went with the terminal
        if (c.atTheVersionQuestion) {
            // The signal cancelled the question, and is said as that cancel.
            EXPECT_TRUE(run.Printed("Result: cancelled; nothing was written to the controller"))
                << run.Transcript();
        } else {
            // "Stopping..." is said only when the stop is still under way once the program gets
            // to say it; the result says it either way.
            EXPECT_TRUE(run.PrintedStarting(kStoppedBoot)) << run.Transcript();
        }
        // The run ended: the keys were not asked for again.
        EXPECT_EQ(driver.keyPrompts, c.interactive ? 1 : 0) << run.Transcript();
    }
}

// A signal has an effect wherever the run stands when it comes: before the update, while its
// stop is under way, and while the program waits for the controller's return.
TEST_F(Signals, EverySignalHasAnEffectWhereverTheRunStands) {
    const struct {
        const char* name;
        Packet hold;      // where the first signal is sent
        bool twice;       // a second signal once the stop is under way
        bool slowReturn;  // the first signal comes while the controller restarts
        int exitCode;
        std::string says;
    } cases[] = {
        {"before the update, during the identification",
         {kCmdGetInfo, 0},
         false,
         false,
         kExitNotTaken,
         kStoppedBeforeStart},
        {"twice while erasing",
         {kCmdErase, kImageAddress},
         true,
         false,
         kExitStopped,
         kStillStopping},
        {"while the controller restarts",
         {},
         false,
         true,
         kExitVersionCheck,
         kStoppedAwaitingReturn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
        e2e::HidrawBus caseHidraw(caseBus);
        // The new firmware does not start: the program would wait its whole bound.
        if (c.slowReturn) e2e::RestartOnItsPort(caseHidraw, 0, true);
        Driver driver;
        std::unique_ptr<Hold> hold;
        if (!c.slowReturn) {
            hold = std::make_unique<Hold>(controller, c.hold, [&] { driver.Signal(SIGTERM); });
        }
        driver.onErrorLine = [&](const std::string& line) {
            if (hold && Traced(line)) hold->Release();
        };
        bool again = false;
        driver.onLine = [&](const std::string& line, e2e::ProgramControl& program) {
            if (c.twice && !again && line.rfind(kStopping, 0) == 0) {
                again = true;
                program.Signal(SIGTERM);
            }
            if (c.slowReturn && line.rfind("Step: waiting for the controller to restart", 0) == 0)
                program.Signal(SIGTERM);
        };
        const e2e::ProgramResult run = driver.Run({"update", package, "--yes"});

        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        EXPECT_TRUE(run.PrintedStarting(c.says)) << run.Transcript();
        if (hold) {
            ASSERT_TRUE(hold->Reached()) << run.Transcript();
            EXPECT_EQ(controller.ReportsReceived(), hold->ReportsAtHold()) << run.Transcript();
        }
    }
}

// Standard output is only read: a reader that goes away, or a SIGPIPE from anywhere, changes
// nothing about the update, which runs to its end and tells its result by the exit code.
TEST_F(Signals, AReaderOfTheOutputThatGoesAwayNeverCutsTheUpdateShort) {
    const struct {
        const char* name;
        bool closeAfterFirstLine;  // `| head -1`
        bool sigpipe;              // a SIGPIPE sent to the program in the middle of the image
    } cases[] = {
        {"the output's reader exits after the first line", true, false},
        {"SIGPIPE in the middle of the image", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
        e2e::HidrawBus caseHidraw(caseBus);
        Driver driver;
        std::unique_ptr<Hold> hold;
        if (c.sigpipe) {
            hold = std::make_unique<Hold>(controller, Packet{kCmdImageWrite, kMiddleChunk}, [&] {
                driver.Signal(SIGPIPE);
                hold->Release();
            });
        }
        bool closed = false;
        driver.onLine = [&](const std::string&, e2e::ProgramControl& program) {
            if (!c.closeAfterFirstLine || closed) return;
            closed = true;
            program.CloseOutput();
        };
        const e2e::ProgramResult run = driver.Run({"update", package, "--yes"});

        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
        EXPECT_EQ(controller.ReadFlash(kImageAddress, kImageBytes), image);
        EXPECT_EQ(controller.CurrentVersion(), e2e::kPackageVersion);
    }
}

TEST_F(Signals, AtThePackageQuestionCtrlCCancelsOnlyTheQuestionAndSigtermEndsTheRun) {
    const struct {
        int signal;
        int keyPrompts;  // Ctrl+C: the keys again, then q
    } cases[] = {{SIGINT, 2}, {SIGTERM, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
        e2e::HidrawBus caseHidraw(caseBus);
        int keyPrompts = 0;
        const e2e::ProgramResult run = e2e::RunProgram(
            {},
            [&](const std::string& line, e2e::ProgramControl& program) {
                if (line.rfind("Keys: ", 0) == 0) program.Type(++keyPrompts == 1 ? "u" : "q");
                if (line.rfind("Choose the firmware package", 0) == 0) program.Signal(c.signal);
            },
            e2e::RunOptions{true, {}, true, {}});
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, kExitNotTaken) << run.Transcript();
        EXPECT_TRUE(run.Printed("Package: none (cancelled)")) << run.Transcript();
        EXPECT_FALSE(run.Printed(kStopQuestion)) << run.Transcript();
        EXPECT_EQ(keyPrompts, c.keyPrompts) << run.Transcript();
        EXPECT_TRUE(controller.Erases().empty());
    }
}

// The built-in simulated controller's demo package is removed however a signal ends the run.
// The run is held at a known point, the version question (interactive, on a terminal), where
// Ctrl+C cancels the question and q then closes, and SIGTERM or a hang-up end the run.
TEST_F(Signals, ASignalRemovesTheDemoPackageOfTheSimulatedController) {
    for (int signal : {SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(signal);
        const std::string tmp = Folder() + "/tmp" + std::to_string(signal);
        mkdir(tmp.c_str(), 0700);
        int keyPrompts = 0;
        std::string demo;
        const e2e::ProgramResult run = e2e::RunProgram(
            {"--simulate", "boot"},
            [&](const std::string& line, e2e::ProgramControl& control) {
                const std::string demoLine = "Demo package: ";
                if (line.rfind(demoLine, 0) == 0) demo = line.substr(demoLine.size());
                if (line.rfind("Keys: ", 0) == 0) control.Type(++keyPrompts == 1 ? "u" : "q");
                if (line.rfind("Choose the firmware package", 0) == 0) control.Type(demo + "\n");
                if (line.rfind(kVersionQuestion, 0) == 0) control.Signal(signal);
            },
            e2e::RunOptions{true, {"TMPDIR=" + tmp}, true, {}});
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, kExitNotTaken) << run.Transcript();
        EXPECT_TRUE(run.PrintedStarting("Demo package: " + tmp)) << run.Transcript();
        EXPECT_TRUE(run.PrintedStarting(kVersionQuestion)) << run.Transcript();
        EXPECT_EQ(rmdir(tmp.c_str()), 0) << "something was left in " << tmp;
    }
}

}  // namespace
