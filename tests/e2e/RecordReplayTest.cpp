// --record and --replay of the shipped program on the emulated hidraw device: what a user
// records against a controller on hidraw replays green with the same program, in both modes,
// and a recording made on a full disk leaves the update alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "device/Recording.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

constexpr int kExitUpdated = 0;
constexpr int kExitUsage = 64;
using RecordReplay = e2e::ProgramTest;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `text` with its first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST_F(RecordReplay, AnUpdateRecordedOnHidrawReplaysAsTheController) {
    for (const sim::Mode mode : {sim::Mode::kBootLoader, sim::Mode::kApplication}) {
        SCOPED_TRACE(mode == sim::Mode::kBootLoader ? "boot loader" : "application");
        bus.Plug(e2e::MatchingController(mode));
        Emulate();
        const std::string recording = Folder() + "/update.jsonl";

        const e2e::ProgramResult run =
            e2e::RunProgram({"update", package, "--yes", "--record", recording});
        ASSERT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
        EXPECT_TRUE(run.Printed("The run is recorded in " + recording + ".")) << run.Transcript();
        const dev::rec::ReadResult read = dev::rec::ReadRecordingFile(recording);
        ASSERT_TRUE(read.recording) << read.error;
        // Files by their names only; the controller by its node, IDs and mode.
        const std::vector<std::string>& line = read.recording->header.commandLine;
        EXPECT_NE(std::find(line.begin(), line.end(), "firmware.dat"), line.end());
        EXPECT_NE(std::find(line.begin(), line.end(), "update.jsonl"), line.end());
        EXPECT_EQ(std::find(line.begin(), line.end(), package), line.end());
        ASSERT_FALSE(read.recording->header.interfaces.empty());
        EXPECT_EQ(read.recording->header.interfaces[0].path, "/dev/hidraw0");
        ASSERT_NE(read.recording->Result(), nullptr);
        EXPECT_EQ(read.recording->Result()->outcome, "updated");

        // The package is found beside the recording.
        const e2e::ProgramResult replay = e2e::RunProgram({"--replay", recording});
        EXPECT_EQ(replay.exitCode, kExitUpdated) << replay.Transcript();
        EXPECT_TRUE(replay.PrintedStarting("Replay: this run did what the recorded one did"))
            << replay.Transcript();
        hidraw.reset();
        bus.Unplug(*bus.Present().front());
    }
}

// Killed in the middle of the image, the program leaves a recording that reads up to its last
// whole line: the update as far as the recording had reached the file, without a result.
TEST_F(RecordReplay, ARunKilledMidUpdateLeavesARecordingReadableUpToItsLastWholeLine) {
    Plug(sim::Mode::kBootLoader);
    Emulate();
    const std::string recording = Folder() + "/killed.jsonl";
    std::atomic<int> pid{0};
    bool killed = false;
    const e2e::ProgramResult run = e2e::RunProgram(
        {"update", package, "--yes", "--record", recording},
        [&](const std::string& line) {
            if (!killed && pid != 0 && line.rfind("Progress: 50%", 0) == 0) {
                killed = true;
                kill(pid, SIGKILL);
            }
        },
        [&](int child) { pid = child; });
    ASSERT_TRUE(killed) << run.Transcript();
    EXPECT_EQ(run.endedBySignal, SIGKILL) << run.Transcript();

    const dev::rec::ReadResult read = dev::rec::ReadRecordingFile(recording);
    ASSERT_TRUE(read.recording) << read.error;
    EXPECT_EQ(read.recording->Result(), nullptr);
    // The erase went out a second before the kill (its first poll waits that long): the file
    // has it, since the recording reaches the file at least every 50 ms.
    size_t erasePackets = 0;
    for (const dev::rec::Event& event : read.recording->events) {
        erasePackets += event.kind == dev::rec::EventKind::kOut && event.bytes[1] == 0x05 &&
                        event.bytes[2] == 0x04;
    }
    EXPECT_GT(erasePackets, 0u);
}

TEST_F(RecordReplay, ARecordingThatCannotBeWrittenLeavesTheUpdateAlone) {
    sim::Controller& controller = Plug(sim::Mode::kBootLoader);
    Emulate();
    const e2e::ProgramResult run =
        e2e::RunProgram({"update", package, "--yes", "--record", "/dev/full"});
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_EQ(controller.ReadFlash(e2e::kImageAddress, e2e::kImageBytes), image);
    EXPECT_NE(run.Transcript().find("the recording /dev/full stopped: No space left on device"),
              std::string::npos)
        << run.Transcript();
}

// A recording edited by hand, or a file that is none, is refused before anything is opened:
// the controller on the bus is left alone, whatever the recording says of it.
TEST_F(RecordReplay, WhatAReplayCannotPlayIsRefusedAndNoControllerIsOpened) {
    sim::Controller& controller = Plug(sim::Mode::kBootLoader);
    Emulate();
    // A real recording of this controller (its port in the header): a dry run, which writes
    // nothing.
    const std::string recorded = Folder() + "/plan.jsonl";
    const e2e::ProgramResult plan =
        e2e::RunProgram({"update", package, "--dry-run", "--record", recorded});
    ASSERT_EQ(plan.exitCode, kExitUpdated) << plan.Transcript();
    const std::string text = ReadText(recorded);
    const size_t lineAt = text.find(R"("command_line":[)");
    ASSERT_NE(lineAt, std::string::npos) << text;
    const std::string line = text.substr(lineAt, text.find(']', lineAt) + 1 - lineAt);
    const auto edited = [&](const std::string& from, const std::string& to) {
        return [=, this] {
            const std::string path = Folder() + "/edited.jsonl";
            WriteText(path, Replaced(text, from, to));
            return path;
        };
    };
    const struct {
        const char* what;
        std::function<std::string()> recording;
        std::vector<std::string> more;
        std::string said;
    } cases[] = {
        {"--all would start programs of their own on the real controllers",
         edited(line, R"("command_line":["update","firmware.dat","--yes","--all"])"),
         {},
         "line 1: its command line asks for --all, which a replay cannot honour"},
        {"a package named with folders",
         edited(R"("name":"firmware.dat")", R"("name":"../../../../etc/passwd")"),
         {},
         R"(line 1: the package's name "../../../../etc/passwd" is not a file name)"},
        {"a command line's file named with folders",
         edited(line, R"("command_line":["update","../firmware.dat","--yes"])"),
         {},
         R"(line 1: the command line's file "../firmware.dat" is not a file name)"},
        {"a device", [] { return std::string("/dev/zero"); }, {}, "it is not a file"},
        {"a FIFO nobody writes",
         [this] {
             const std::string fifo = Folder() + "/fifo.jsonl";
             EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
             return fifo;
         },
         {},
         "it is not a file"},
        {"a file larger than any recording",
         [this] {
             const std::string huge = Folder() + "/huge.jsonl";
             const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             EXPECT_GE(fd, 0);
             // Sparse: no disk is used.
             EXPECT_EQ(ftruncate(fd, off_t(dev::rec::kLargestRecordingBytes + 1)), 0);
             close(fd);
             return huge;
         },
         {},
         "more than any recording"},
        {"a package that is a device",
         [&] { return recorded; },
         {"--package", "/dev/zero"},
         "/dev/zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--replay", c.recording()};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const e2e::ProgramResult replay = e2e::RunProgram(args);
        EXPECT_EQ(replay.exitCode, kExitUsage) << replay.Transcript();
        EXPECT_NE(replay.errors.find(c.said), std::string::npos) << replay.Transcript();
        EXPECT_FALSE(replay.PrintedStarting("Replaying")) << replay.Transcript();
        EXPECT_NE(controller.ReadFlash(e2e::kImageAddress, e2e::kImageBytes), image);
    }
}

// The package of a run of the simulated controller is the one beside the recording, as any
// recorded package is; without one of its own the run took the demo package, made again.
TEST_F(RecordReplay, ASimulatedRunReplaysWithItsOwnPackage) {
    const struct {
        const char* what;
        std::vector<std::string> run;
    } cases[] = {
        {"its package beside the recording", {"--simulate", "boot", package, "--yes"}},
        {"the demo package", {"--simulate", "boot", "--yes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string recording = Folder() + "/simulated.jsonl";
        std::vector<std::string> args = c.run;
        args.insert(args.end(), {"--record", recording});
        const e2e::ProgramResult run = e2e::RunProgram(args);
        ASSERT_EQ(run.exitCode, kExitUpdated) << run.Transcript();

        const e2e::ProgramResult replay = e2e::RunProgram({"--replay", recording});
        EXPECT_EQ(replay.exitCode, kExitUpdated) << replay.Transcript();
        EXPECT_TRUE(replay.PrintedStarting("Replay: this run did what the recorded one did"))
            << replay.Transcript();
        EXPECT_EQ(replay.errors.find("is not the recorded package"), std::string::npos)
            << replay.Transcript();
    }
}

// A recording whose times jump far ahead: the replay is held by no recorded delay once it is
// asked to stop, and says that it was stopped rather than blame the run for what it left out.
TEST_F(RecordReplay, ASignalStopsAReplayHeldByARecordedDelay) {
    Plug(sim::Mode::kBootLoader);
    Emulate();
    const std::string recorded = Folder() + "/plan.jsonl";
    const e2e::ProgramResult plan =
        e2e::RunProgram({"update", package, "--dry-run", "--record", recorded});
    ASSERT_EQ(plan.exitCode, kExitUpdated) << plan.Transcript();
    // From the first request on, every line 10^15 us (some 30 years) later.
    std::string edited;
    bool late = false;
    std::istringstream lines(ReadText(recorded));
    for (std::string line; std::getline(lines, line);) {
        late = late || line.find(R"("kind":"out")") != std::string::npos;
        const std::string prefix = R"({"t":)";
        if (late && line.rfind(prefix, 0) == 0) {
            const size_t end = line.find(',');
            const uint64_t t = std::stoull(line.substr(prefix.size(), end - prefix.size()));
            line = prefix + std::to_string(t + 1'000'000'000'000'000) + line.substr(end);
        }
        edited += line + "\n";
    }
    ASSERT_TRUE(late);
    const std::string recording = Folder() + "/late.jsonl";
    WriteText(recording, edited);

    e2e::RunOptions options;
    bool signalled = false;
    const e2e::ProgramResult replay = e2e::RunProgram(
        {"--replay", recording},
        [&](const std::string& line, e2e::ProgramControl& program) {
            if (!signalled && line.rfind("Replaying", 0) == 0) {
                signalled = true;
                program.Signal(SIGTERM);
            }
        },
        options);
    ASSERT_TRUE(signalled) << replay.Transcript();
    EXPECT_FALSE(replay.timedOut) << replay.Transcript();
    EXPECT_EQ(replay.exitCode, 1) << replay.Transcript();
    EXPECT_NE(replay.errors.find("Replay: stopped by a signal after"), std::string::npos)
        << replay.Transcript();
}

// A FIFO that is read by nobody: opened by nobody, it is refused before anything is done; held
// open by a reader that reads nothing, the update goes on, the recording is given up with one
// warning, and the program ends.
TEST_F(RecordReplay, ARecordingIntoAFifoNobodyReadsNeverHoldsTheProgram) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held open, never read" : "opened by nobody");
        const std::string fifo = Folder() + (held ? "/held.fifo" : "/alone.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Without waiting for a writer, so the test itself cannot hang here; the smallest pipe,
        // so that the recording fills it early.
        const int reader = held ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (held) {
            ASSERT_GE(reader, 0);
            fcntl(reader, F_SETPIPE_SZ, 4096);
        }
        const e2e::ProgramResult run =
            e2e::RunProgram({"--simulate", "boot", "--yes", "--record", fifo});
        if (reader >= 0) close(reader);
        EXPECT_FALSE(run.timedOut) << run.Transcript();
        if (held) {
            EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
            const std::string warning = "the recording " + fifo + " stopped";
            const size_t first = run.errors.find(warning);
            EXPECT_NE(first, std::string::npos) << run.Transcript();
            EXPECT_EQ(run.errors.find(warning, first + 1), std::string::npos) << run.Transcript();
        } else {
            EXPECT_EQ(run.exitCode, kExitUsage) << run.Transcript();
            EXPECT_NE(run.errors.find("it is a FIFO that nobody reads"), std::string::npos)
                << run.Transcript();
        }
    }
}

// A recording is never written over what the run reads.
TEST_F(RecordReplay, ARecordingOntoTheRunsInputIsRefused) {
    const std::vector<uint8_t> bytes = e2e::TwoRecordPackage(image);
    const std::string sums = package + ".sha256";
    const e2e::ProgramResult sum = e2e::RunProgram({"info", package, "--json"});
    const size_t at = sum.output.find(R"("sha256":")");
    ASSERT_NE(at, std::string::npos) << sum.Transcript();
    const std::string listing = sum.output.substr(at + 10, 64) + "  firmware.dat\n";
    const struct {
        const char* what;
        std::string record;
    } cases[] = {
        {"the package", package},
        {"the package by another path", Folder() + "/./firmware.dat"},
        {"the package's checksum file", sums},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(sums, listing);
        const e2e::ProgramResult run = e2e::RunProgram(
            {"update", package, "--simulate", "boot", "--yes", "--record", c.record});
        EXPECT_EQ(run.exitCode, kExitUsage) << run.Transcript();
        EXPECT_NE(run.errors.find("which this run reads"), std::string::npos) << run.Transcript();
        const std::string kept = ReadText(package);
        EXPECT_EQ(std::vector<uint8_t>(kept.begin(), kept.end()), bytes);
        EXPECT_EQ(ReadText(sums), listing);
    }
}

}  // namespace
