// --record and --replay of the shipped program on the emulated hidraw device: what a user
// records against a controller on hidraw replays green with the same program, in both modes,
// and a recording made on a full disk leaves the update alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "device/Recording.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

constexpr int kExitUpdated = 0;
using RecordReplay = e2e::ProgramTest;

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

}  // namespace
