// What the README promises of orvane-update and no other test holds, run unchanged against the
// simulated controller on an emulated hidraw device: a controller that may not be opened (exit
// 4 and the udev hint, in update and list), the refusals of --dry-run, info --json and the JSON
// of a failed run, --wait running out, and a signal during an application-mode update.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "package/PackageWriter.h"
#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/JsonReader.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

using e2e::kDeviceType;
using e2e::kImageAddress;
using Fields = std::map<std::string, std::string>;

// Exit codes of orvane-update, as its --help documents them.
constexpr int kExitUpdated = 0;
constexpr int kExitStopped = 1;
constexpr int kExitNoController = 2;
constexpr int kExitNoImage = 3;
constexpr int kExitNoPermission = 4;
constexpr int kExitNotBack = 5;
constexpr int kExitNotNewer = 7;
constexpr int kExitBroken = 64;

// How long the emulation's side holds a write back while the program handles a signal: far
// above the few milliseconds it takes, bounded so that a program that never reacts fails the
// test instead of hanging it.
constexpr auto kSignalHandledLimit = std::chrono::seconds(20);

// The events of a --json run, each line one JSON object with "event" first.
std::vector<Fields> Events(const e2e::ProgramResult& run) {
    std::vector<Fields> events;
    for (const std::string& line : run.lines) {
        Fields fields;
        EXPECT_TRUE(e2e::JsonReader(line).Object(fields)) << "not one JSON object: " << line;
        EXPECT_EQ(line.rfind(R"({"event":")", 0), 0u) << line;
        events.push_back(fields);
    }
    return events;
}

std::vector<Fields> EventsNamed(const std::vector<Fields>& events, const std::string& name) {
    std::vector<Fields> found;
    for (const Fields& e : events) {
        if (e.count("event") && e.at("event") == name) found.push_back(e);
    }
    return found;
}

// A package of one record, for `productId` type 1, of `version`.
std::vector<uint8_t> OneRecord(const std::vector<uint8_t>& image, uint16_t productId,
                               uint32_t version) {
    pkg::ImageRecord record;
    record.version = version;
    record.address = kImageAddress;
    record.productId = productId;
    record.deviceType = kDeviceType;
    record.body = image;
    return pkg::BuildPackage({record});
}

class Promises : public e2e::ProgramTest {};

TEST_F(Promises, AControllerThatMayNotBeOpenedIsLeftAloneWithExitFourAndTheUdevHint) {
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"update", {"update", package, "--yes"}},
        {"update --json", {"update", package, "--yes", "--json"}},
        {"list", {"list"}},
        {"list --json", {"list", "--json"}},
    };
    sim::Controller& controller = Plug(sim::Mode::kBootLoader);
    Emulate();
    // As a node without the udev rule is for the user at the seat.
    ASSERT_TRUE(hidraw->SetNoAccess("/dev/hidraw0"));
    e2e::RunOptions user;
    user.withoutRootOverride = true;
    const std::string hint =
        "No permission to open the controller at /dev/hidraw0. Install the udev rule "
        "70-orvane-update.rules";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const e2e::ProgramResult run = e2e::RunProgram(c.args, {}, user);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, kExitNoPermission) << run.Transcript();
        EXPECT_NE(run.errors.find(hint), std::string::npos) << run.Transcript();
        const bool json = c.args.back() == "--json";
        if (c.args[0] == "list" && json) {
            ASSERT_EQ(run.lines.size(), 1u) << run.Transcript();
            EXPECT_TRUE(e2e::JsonReader(run.lines[0]).Valid()) << run.lines[0];
            EXPECT_NE(run.lines[0].find(R"("device":"/dev/hidraw0","port":"1-1")"),
                      std::string::npos)
                << run.lines[0];
            EXPECT_NE(run.lines[0].find(R"("state":"no_permission")"), std::string::npos)
                << run.lines[0];
            EXPECT_NE(run.lines[0].find(hint), std::string::npos) << run.lines[0];
        } else if (c.args[0] == "list") {
            EXPECT_TRUE(run.PrintedStarting("/dev/hidraw0 ")) << run.Transcript();
            EXPECT_NE(run.errors.find("/dev/hidraw0 (USB port 1-1) is a controller that may not "
                                      "be opened: it was not touched."),
                      std::string::npos)
                << run.Transcript();
        } else if (json) {
            const std::vector<Fields> events = Events(run);
            ASSERT_FALSE(events.empty()) << run.Transcript();
            const std::vector<Fields> problems = EventsNamed(events, "problem");
            ASSERT_EQ(problems.size(), 1u) << run.Transcript();
            EXPECT_EQ(problems[0].at("text").rfind(hint, 0), 0u) << problems[0].at("text");
            EXPECT_EQ(events.back().at("event"), "result") << run.Transcript();
            EXPECT_EQ(events.back().at("outcome"), "no_permission") << run.Transcript();
            EXPECT_EQ(events.back().at("exit_code"), "4") << run.Transcript();
        } else {
            // A problem of the program's own: said on standard error.
            EXPECT_NE(run.errors.find("orvane-update: the controller may not be opened"),
                      std::string::npos)
                << run.Transcript();
        }
        // Not one report reached the controller.
        EXPECT_EQ(controller.ReportsReceived(), 0) << run.Transcript();
    }
}

TEST_F(Promises, DryRunRefusesWithTheUpdatesCodesAndWritesNothing) {
    const struct {
        const char* name;
        sim::Mode mode;
        std::vector<uint8_t> package;
        std::vector<std::string> allow;
        int exitCode;
        const char* outcome;
        const char* says;  // on standard error, for a refusal
    } cases[] = {
        {"no image for this controller",
         sim::Mode::kBootLoader,
         OneRecord(image, 0x7777, e2e::kPackageVersion),
         {},
         kExitNoImage,
         "no_image",
         "holds no image for this controller (product 0x2002, type 1)"},
        {"older",
         sim::Mode::kBootLoader,
         e2e::TwoRecordPackage(image, 100),
         {},
         kExitNotNewer,
         "not_newer",
         "is older than the controller's 1.02"},
        {"the same, in application mode",
         sim::Mode::kApplication,
         e2e::TwoRecordPackage(image, e2e::kControllerVersion),
         {},
         kExitNotNewer,
         "not_newer",
         "is the version the controller already runs"},
        {"the same with --allow-older",
         sim::Mode::kApplication,
         e2e::TwoRecordPackage(image, e2e::kControllerVersion),
         {"--allow-older"},
         kExitNotNewer,
         "not_newer",
         "Add --allow-reinstall"},
        {"older with --allow-older",
         sim::Mode::kBootLoader,
         e2e::TwoRecordPackage(image, 100),
         {"--allow-older"},
         kExitUpdated,
         "planned",
         nullptr},
        {"the same with --allow-reinstall",
         sim::Mode::kApplication,
         e2e::TwoRecordPackage(image, e2e::kControllerVersion),
         {"--allow-reinstall"},
         kExitUpdated,
         "planned",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(c.mode));
        e2e::HidrawBus caseHidraw(caseBus);
        std::vector<std::string> args = {"update", Write("fw.dat", c.package), "--dry-run",
                                         "--json"};
        args.insert(args.end(), c.allow.begin(), c.allow.end());
        const e2e::ProgramResult run = e2e::RunProgram(args);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        const std::vector<Fields> events = Events(run);
        ASSERT_FALSE(events.empty()) << run.Transcript();
        EXPECT_EQ(events.back().at("event"), "result") << run.Transcript();
        EXPECT_EQ(events.back().at("outcome"), c.outcome) << run.Transcript();
        EXPECT_EQ(events.back().at("exit_code"), std::to_string(c.exitCode)) << run.Transcript();
        EXPECT_EQ(EventsNamed(events, "plan").size(), c.says ? 0u : 1u) << run.Transcript();
        if (c.says) {
            EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.Transcript();
        }
        // Identification only: nothing erased, written, sent or ended.
        EXPECT_TRUE(controller.Erases().empty());
        EXPECT_TRUE(controller.Writes().empty());
        EXPECT_FALSE(controller.ReceivedHeader().has_value());
        EXPECT_FALSE(controller.EndReceived());
        EXPECT_EQ(controller.CurrentMode(), c.mode);
    }
}

TEST_F(Promises, InfoJsonListsTheRecordsWhatEachControllerTakesAndTheResultLast) {
    Emulate();  // no controller: info needs none
    // Another product's record, then the controller's own cut short: sound for info, which
    // says that this controller would take a cut record.
    std::vector<uint8_t> cut = OneRecord(pkg::PatternImage(64, 1), 0x7777, 110);
    const std::vector<uint8_t> own = e2e::TwoRecordPackage(image);
    cut.insert(cut.end(), own.begin(), own.begin() + 1000);
    const e2e::ProgramResult sound = e2e::RunProgram({"info", Write("cut.dat", cut), "--json"});
    ASSERT_FALSE(sound.timedOut) << sound.Transcript();
    EXPECT_EQ(sound.exitCode, kExitUpdated) << sound.Transcript();
    const std::vector<Fields> events = Events(sound);
    ASSERT_GE(events.size(), 3u) << sound.Transcript();
    EXPECT_EQ(events.front().at("event"), "package");
    EXPECT_EQ(events.front().at("records"), "1");
    EXPECT_EQ(events.front().at("trailing_bytes"), "1000");
    const std::vector<Fields> records = EventsNamed(events, "record");
    ASSERT_EQ(records.size(), 1u) << sound.Transcript();
    const Fields expected = {
        {"event", "record"},     {"record", "1"},          {"offset", "0"},
        {"product_id", "30583"}, {"device_type", "1"},     {"firmware", "1.10"},
        {"version_word", "110"}, {"address", "134234112"}, {"length", "64"},
        {"image_bytes", "64"},   {"wireless", "false"}};
    EXPECT_EQ(records[0], expected);
    // One per controller identity: the other product takes record 1, the controller's boot
    // loader would take the cut record, application mode has none.
    const std::vector<Fields> takes = EventsNamed(events, "takes");
    ASSERT_EQ(takes.size(), 3u) << sound.Transcript();
    EXPECT_EQ(
        takes[0],
        (Fields{
            {"event", "takes"}, {"product_id", "30583"}, {"device_type", "1"}, {"record", "1"}}));
    EXPECT_EQ(takes[1], (Fields{{"event", "takes"},
                                {"product_id", "8194"},
                                {"device_type", "1"},
                                {"record", "null"},
                                {"cut", "true"}}));
    EXPECT_EQ(
        takes[2],
        (Fields{
            {"event", "takes"}, {"product_id", "0"}, {"device_type", "0"}, {"record", "null"}}));
    EXPECT_EQ(events.back().at("event"), "result");
    EXPECT_EQ(events.back().at("outcome"), "sound");
    EXPECT_EQ(events.back().at("exit_code"), "0");

    // A broken package: the result, last, carries the problem, which standard error says too.
    const e2e::ProgramResult broken = e2e::RunProgram({"info", Write("empty.dat", {}), "--json"});
    ASSERT_FALSE(broken.timedOut) << broken.Transcript();
    EXPECT_EQ(broken.exitCode, kExitBroken) << broken.Transcript();
    const std::vector<Fields> said = Events(broken);
    ASSERT_FALSE(said.empty()) << broken.Transcript();
    EXPECT_EQ(said.back().at("event"), "result");
    EXPECT_NE(said.back().at("outcome"), "sound");
    EXPECT_EQ(said.back().at("exit_code"), "64");
    const std::string message = said.back().at("message");
    EXPECT_NE(message.find("the file is empty"), std::string::npos) << message;
    EXPECT_NE(broken.errors.find(message), std::string::npos) << broken.Transcript();
}

TEST_F(Promises, AFailedRunsJsonSaysWhyAndEndsWithTheResult) {
    const struct {
        const char* name;
        bool controller;
        std::vector<std::string> args;  // behind update PACKAGE --yes --json
        int exitCode;
        const char* outcome;
        // Events that must be there, each with these fields.
        std::vector<Fields> said;
    } cases[] = {
        // --verify in application mode relies on the version the controller comes back with.
        {"application mode, --verify, another version back",
         true,
         {"--verify"},
         kExitNotBack,
         "version_mismatch",
         {{{"event", "verify"}, {"method", "version_check"}},
          {{"event", "firmware"},
           {"firmware", "1.03"},
           {"version_word", "103"},
           {"matches", "false"}}}},
        {"--wait running out with no controller",
         false,
         {"--wait", "1"},
         kExitNoController,
         "no_controller",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        if (c.controller) {
            sim::ControllerConfig config = e2e::MatchingController(sim::Mode::kApplication);
            config.versionAfterUpdate = 103;
            caseBus.Plug(config);
        }
        e2e::HidrawBus caseHidraw(caseBus);
        std::vector<std::string> args = {"update", package, "--yes", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const e2e::ProgramResult run = e2e::RunProgram(args);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        const std::vector<Fields> events = Events(run);
        ASSERT_FALSE(events.empty()) << run.Transcript();
        for (const Fields& wanted : c.said) {
            const std::vector<Fields> found = EventsNamed(events, wanted.at("event"));
            ASSERT_EQ(found.size(), 1u) << wanted.at("event") << "\n" << run.Transcript();
            for (const auto& [name, value] : wanted) {
                EXPECT_EQ(found[0].count(name) ? found[0].at(name) : "(none)", value)
                    << wanted.at("event") << "." << name;
            }
        }
        EXPECT_EQ(events.back().at("event"), "result") << run.Transcript();
        EXPECT_EQ(events.back().at("outcome"), c.outcome) << run.Transcript();
        EXPECT_EQ(events.back().at("exit_code"), std::to_string(c.exitCode)) << run.Transcript();
    }
}

TEST_F(Promises, ASignalDuringAnApplicationModeUpdateStopsItAndTheControllerKeepsItsFirmware) {
    sim::Controller& controller = Plug(sim::Mode::kApplication);
    Emulate();
    // Well into the data frames: the start, the header and the first frames are behind it.
    constexpr size_t kSignalAtReport = 40;
    std::mutex lock;
    std::condition_variable handled;
    bool stopAsked = false;
    std::atomic<pid_t> pid{0};
    std::atomic<size_t> receivedAtSignal{0};
    hidraw->SetWriteHook([&](size_t count) {
        if (count != kSignalAtReport || pid.load() == 0) return;
        receivedAtSignal = controller.ReceivedImage().size();
        kill(pid.load(), SIGTERM);
        // The program's write is held until it has said that it stops.
        std::unique_lock<std::mutex> hold(lock);
        handled.wait_for(hold, kSignalHandledLimit, [&] { return stopAsked; });
    });
    e2e::RunOptions options;
    options.onStarted = [&](int started) { pid = started; };
    const e2e::ProgramResult run = e2e::RunProgram(
        {"update", package, "--yes"},
        [&](const std::string& line, e2e::ProgramControl&) {
            if (line.rfind("Stopping the update at the next safe point", 0) != 0) return;
            std::lock_guard<std::mutex> hold(lock);
            stopAsked = true;
            handled.notify_all();
        },
        options);
    hidraw->SetWriteHook({});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitStopped) << run.Transcript();
    EXPECT_TRUE(stopAsked) << run.Transcript();
    EXPECT_TRUE(
        run.PrintedStarting("Result: the update was stopped before it finished. The "
                            "controller keeps the firmware it had."))
        << run.Transcript();
    EXPECT_FALSE(run.Printed("Label: Firmware upgraded!")) << run.Transcript();
    // The frame in flight was the last one: no more than its 32 bytes arrived after the signal,
    // the end was never sent, and the controller runs the firmware it had.
    EXPECT_GT(receivedAtSignal.load(), 0u);
    EXPECT_LE(controller.ReceivedImage().size(), receivedAtSignal + 32) << run.Transcript();
    EXPECT_FALSE(controller.EndReceived());
    EXPECT_EQ(controller.CurrentVersion(), e2e::kControllerVersion);
}

}  // namespace
