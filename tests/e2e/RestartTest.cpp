// The end of a successful update with the controller restarting, as a real one does after
// every update: it answers the end command (or takes SET_FIRMWARE_END), leaves the bus at once
// and comes back on the same USB port in application mode with the new version, or never.
// Whatever the moment at which the node vanishes under the program's last presence check, the
// program reports the success, no crash and no failure box, and exits 0 once the controller is
// back with the new version (or with its own code when it never comes back to show it).
//
// The ending is a race between the program's threads and the node's removal, so each case runs
// the whole update several times. ORV_E2E_RESTART_RUNS sets how many (a soak run: 50 or more).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "package/PackageWriter.h"
#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

// A run where the controller comes back takes 5 to 9 s of real time (the erase, and the
// program's settling waits); one where it never does also waits out the program's 30 s for its
// return, and the moment of leaving is the same in both. These counts keep the e2e label
// within a couple of minutes; ORV_E2E_RESTART_RUNS sets both for a soak run.
constexpr int kComesBackRuns = 4;
constexpr int kNeverBackRuns = 1;
// How long a real controller takes from leaving the bus to its application firmware
// enumerating again.
constexpr int kRestartMs = 300;

using e2e::kImageAddress;
using e2e::kImageBytes;
constexpr uint32_t kNewVersion = e2e::kPackageVersion;  // 1.10
// Exit codes of orvane-update, as its --help documents them.
constexpr int kExitUpdated = 0;
constexpr int kExitVersionCheck = 5;  // written, but the controller did not come back

const std::string kSuccessBox = "Box [Orvane Update v2.00]: Firmware upgraded!";
const std::string kFailureBox = "Box [Orvane Update v2.00]: Firmware update failure";

struct RestartCase {
    const char* name;
    sim::Mode mode;
    bool comesBack;
};

// Names the case in ctest's list rather than its bytes.
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

int Runs(bool comesBack) {
    const char* text = std::getenv("ORV_E2E_RESTART_RUNS");
    const int runs = text ? std::atoi(text) : 0;
    if (runs > 0) return runs;
    return comesBack ? kComesBackRuns : kNeverBackRuns;
}

class ControllerRestart : public e2e::ProgramTest,
                          public ::testing::WithParamInterface<RestartCase> {
  protected:
    // One whole update; empty when it went as it should, else what went wrong.
    std::string RunOnce() {
        const RestartCase& c = GetParam();
        // A bus of its own for each run: the fixture's folder and package serve them all.
        sim::Bus runBus;
        sim::Controller& controller = runBus.Plug(e2e::MatchingController(c.mode));
        e2e::HidrawBus runHidraw(runBus);
        e2e::RestartOnItsPort(runHidraw, kRestartMs, !c.comesBack);

        const e2e::ProgramResult run = e2e::RunProgram({"--package", package, "--yes"});

        std::string fault;
        if (run.timedOut) fault += "killed at the time limit; ";
        const int expectedExit = c.comesBack ? kExitUpdated : kExitVersionCheck;
        if (run.exitCode != expectedExit) {
            fault += run.exitCode < 0 ? "did not exit (crashed); "
                                      : "exit code " + std::to_string(run.exitCode) + "; ";
        }
        if (!run.Printed(kSuccessBox)) fault += "no success box; ";
        if (run.PrintedStarting(kFailureBox)) fault += "a failure box; ";
        const bool landed = c.mode == sim::Mode::kBootLoader
                                ? controller.ReadFlash(kImageAddress, kImageBytes) == image
                                : controller.ReceivedImage() == image && controller.EndReceived();
        if (!landed) fault += "the image did not land; ";
        if (controller.CurrentMode() != sim::Mode::kApplication) fault += "not restarted; ";
        if (controller.CurrentVersion() != kNewVersion) fault += "old version; ";
        // Back on its old port, or gone for good. The program holds the old node open until it
        // ends, so the kernel gives the new one the next minor.
        if (runHidraw.Nodes().size() != (c.comesBack ? 1u : 0u)) {
            fault += "the node did not come back as expected; ";
        }
        if (fault.empty()) return fault;
        return fault + "\n" + run.Transcript();
    }
};

TEST_P(ControllerRestart, EveryUpdateEndsInSuccessWhateverTheNodeDoes) {
    const int runs = Runs(GetParam().comesBack);
    int failed = 0;
    std::string first;
    for (int run = 1; run <= runs; ++run) {
        const std::string fault = RunOnce();
        if (fault.empty()) continue;
        ++failed;
        std::printf("run %d of %d: %s\n", run, runs, fault.substr(0, fault.find('\n')).c_str());
        if (first.empty()) first = "run " + std::to_string(run) + ": " + fault;
    }
    EXPECT_EQ(failed, 0) << "of " << runs << " runs; the first failure:\n" << first;
}

INSTANTIATE_TEST_SUITE_P(
    BothModes, ControllerRestart,
    ::testing::Values(RestartCase{"BootLoaderComesBack", sim::Mode::kBootLoader, true},
                      RestartCase{"BootLoaderNeverComesBack", sim::Mode::kBootLoader, false},
                      RestartCase{"ApplicationComesBack", sim::Mode::kApplication, true},
                      RestartCase{"ApplicationNeverComesBack", sim::Mode::kApplication, false}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

}  // namespace
