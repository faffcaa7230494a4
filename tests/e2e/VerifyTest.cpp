// The shipped orvane-update with --verify and --dry-run against the simulated controller on an
// emulated hidraw device: what reaches the controller (from the simulator's log), the exit
// code, and the lines a script reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "package/PackageWriter.h"
#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

using e2e::kDeviceType;
using e2e::kGamepadProductId;
using e2e::kImageAddress;
using e2e::kPackageVersion;
// 46 * 80 + 17 = 3697, a length the expected plan lines and the JSON fields below spell out as
// literals, so changing it means changing those too.
constexpr uint32_t kImageBytes = 46 * 80 + 17;  // 81 write packets, or 116 data frames of 32
// Lies inside the image: 1234 = 26 * 46 + 38, so the cell is in the middle of the 27th write
// packet, and its address prints as 0x080044d2.
constexpr uint32_t kStuckOffset = 1234;

// Exit codes of orvane-update, as its --help documents them.
constexpr int kExitUpdated = 0;
constexpr int kExitUpdateFailed = 1;
constexpr int kExitVerifyNotPossible = 6;
constexpr int kExitUsage = 64;

// Boot-loader commands, and application-mode messages as type * 256 + MSG_UPDATE command.
constexpr int kBootGetInfo = 0xC0;
constexpr int kBootRead = 0x05;
constexpr int kBootEnd = 0x07;
constexpr int kAppVersionQuery = 0x16 * 256 + 4;
constexpr int kAppRecvFailed = 0x1D;

// What the host sent, as the simulator logged it.
std::vector<int> HostCommands(const sim::Controller& controller, sim::Mode mode) {
    // The log holds both directions, so the controller's own entries are skipped. The caller's
    // mode picks one framing for the whole log, and entries that don't match it are left out.
    std::vector<int> out;
    for (const sim::LogEntry& e : controller.Log()) {
        if (!e.fromHost) continue;
        const std::vector<uint8_t>& b = e.bytes;
        if (mode == sim::Mode::kBootLoader) {
            // The command is 16 bits, low byte first: the bytes C0 00 give 0x00C0, which is
            // kBootGetInfo.
            if (b[1] == 0x05) out.push_back(b[2] | b[3] << 8);
        } else if (b[2] == 0x00) {
            // Messages of type 0x16 share that type, so the command in byte 6 is folded in:
            // command 4 gives 0x16 * 256 + 4 = 5636. Other types stay below 256, so the two kinds
            // can't collide.
            out.push_back(b[3] == 0x16 ? 0x16 * 256 + b[6] : b[3]);
        }
    }
    return out;
}

size_t CountOf(const std::vector<int>& commands, int command) {
    size_t n = 0;
    for (int c : commands) n += c == command;
    return n;
}

// Has to print addresses exactly as the program does, in lower case and padded to eight digits,
// because the results are compared as text. Ten characters and the terminator fit the buffer.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// One row of the table below, filled by position, so a new field must be added in the same place
// in each row. Some fields also steer the run: exitCode decides whether the controller refuses
// reads, and exitCode with endCommands decides whether a passed read-back is expected.
struct Case {
    const char* what;
    sim::Mode mode;
    std::vector<std::string> args;  // behind --package PACKAGE
    // Changes the plugged-in controller before the program starts; empty leaves it as it is.
    std::function<void(sim::Controller&)> fault;
    bool brokenPackage;
    int exitCode;
    // Each is looked for on its own, so their order in the output is not checked.
    std::vector<std::string> printed;  // lines that start so, in standard output
    std::set<int> onlyCommands;        // the commands that may go out; empty: any
    int endCommands;                   // -1: not looked at
    // False means the flash is not compared, not that the image must be missing.
    bool imageLands;
};

// An image whose last chunk is short.
class VerifyAndDryRun : public e2e::ProgramTest {
  protected:
    // Set in the constructor because gtest runs it before SetUp and the test body.
    VerifyAndDryRun() { imageBytes = kImageBytes; }
};

// Flipping bits with a nonzero mask makes the stored byte differ from the image's whatever that
// byte is, for example 0x00 becomes 0x5A. The value is loaded first and the cell stuck afterwards.
// The pattern must use the fixture's seed, or the byte might match by chance.
void StickACell(sim::Controller& c) {
    const uint32_t address = kImageAddress + kStuckOffset;
    const uint8_t imageByte = pkg::PatternImage(kImageBytes, e2e::kImageSeed)[kStuckOffset];
    c.LoadFlash(address, {static_cast<uint8_t>(imageByte ^ 0x5A)});
    c.StickCell(address);
}

TEST_F(VerifyAndDryRun, TheProgramVerifiesAndPlansAsItSays) {
    const Case cases[] = {
        {"--verify on a good update",
         sim::Mode::kBootLoader,
         {"--yes", "--verify"},
         {},
         false,
         kExitUpdated,
         {"Step: verifying: reading the firmware back", "Result: the firmware was updated"},
         {},
         1,
         true},
        {"--verify with a silently stuck cell",
         sim::Mode::kBootLoader,
         {"--yes", "--verify"},
         StickACell,
         false,
         kExitUpdateFailed,
         {"Result: verification failed: the controller's flash differs from the package at " +
          Hex(kImageAddress + kStuckOffset)},
         {},
         0,
         false},
        {"--verify with a boot loader that refuses reads",
         sim::Mode::kBootLoader,
         {"--yes", "--verify"},
         {},
         false,
         kExitVerifyNotPossible,
         {"Result: the firmware was written, but the boot loader would not read it back (at " +
          Hex(kImageAddress) + ")"},
         {},
         0,
         true},
        {"--verify in application mode relies on the version check",
         sim::Mode::kApplication,
         {"--yes", "--verify"},
         {},
         false,
         kExitUpdated,
         {"Verify: in application mode the controller cannot be read back"},
         {},
         -1,
         false},
        {"--dry-run in boot-loader mode",
         sim::Mode::kBootLoader,
         {"--dry-run", "--verify"},
         {},
         false,
         kExitUpdated,
         {"Plan: image from record 1 of 2: firmware 1.10 for product 0x2002 type 1, 3,697 bytes "
          "at 0x08004000",
          "Plan: erase 3,697 bytes at 0x08004000, write 81 packets of up to 46 bytes",
          "Plan: no wireless module image", "Plan: verify: read back 82 pieces",
          "Result: dry run: nothing was erased or written"},
         {kBootGetInfo},
         0,
         false},
        {"--dry-run in application mode",
         sim::Mode::kApplication,
         {"--dry-run"},
         {},
         false,
         kExitUpdated,
         {"Plan: image from record 2 of 2: firmware 1.10 for the application firmware",
          "Plan: send the image header, then 116 data frames of up to 32 bytes",
          "Result: dry run: nothing was erased or written"},
         {kAppVersionQuery, kAppRecvFailed},
         -1,
         false},
        {"--dry-run with a broken package",
         sim::Mode::kBootLoader,
         {"--dry-run"},
         {},
         true,
         kExitUsage,
         {},
         {kBootGetInfo},
         0,
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The package of each case in a file of its own; the broken one cut short inside the
        // controller's record, the first.
        std::vector<uint8_t> bytes = e2e::TwoRecordPackage(image);
        // Leaves 28 + 3697 - 100 = 3625 bytes.
        if (k.brokenPackage) bytes.resize(28 + image.size() - 100);
        const std::string casePackage = Write("firmware.dat", bytes);

        // A bus of its own for each case.
        sim::Bus caseBus;
        sim::ControllerConfig config = e2e::MatchingController(k.mode);
        // Only the row expecting kExitVerifyNotPossible gets a controller that refuses reads. This
        // must be set before Plug, which takes the configuration.
        config.refuseReads = k.exitCode == kExitVerifyNotPossible;
        sim::Controller& controller = caseBus.Plug(config);
        // Calling an empty std::function throws, hence the test first.
        if (k.fault) k.fault(controller);
        e2e::ProgramResult run;
        {
            // The emulated device lives only as long as the program's run. The bus and the result
            // are declared outside this block, so the controller's log and flash can be examined
            // after it.
            e2e::HidrawBus caseHidraw(caseBus);
            std::vector<std::string> args = {"--package", casePackage};
            args.insert(args.end(), k.args.begin(), k.args.end());
            run = e2e::RunProgram(args);
        }

        // A timeout ends the whole test, later rows included; the EXPECT checks below let the
        // remaining rows run.
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, k.exitCode) << run.Transcript();
        for (const std::string& line : k.printed) {
            EXPECT_TRUE(run.PrintedStarting(line)) << line << "\n" << run.Transcript();
        }
        const std::vector<int> sent = HostCommands(controller, k.mode);
        // Limits what may be sent without requiring that any of it was sent.
        if (!k.onlyCommands.empty()) {
            for (int command : sent) {
                EXPECT_TRUE(k.onlyCommands.count(command)) << "sent 0x" << std::hex << command;
            }
        }
        if (k.endCommands >= 0) {
            // The guard keeps -1 from being cast to a huge size_t.
            EXPECT_EQ(CountOf(sent, kBootEnd), static_cast<size_t>(k.endCommands));
        }
        // Without an end command the controller must still be in its boot loader when the program
        // has finished.
        if (k.endCommands == 0 && k.mode == sim::Mode::kBootLoader) {
            EXPECT_EQ(controller.CurrentMode(), sim::Mode::kBootLoader);
        }
        if (k.imageLands) {
            EXPECT_EQ(controller.ReadFlash(kImageAddress, kImageBytes), image);
        }
        // A read-back that found the image says so when it ends, before the end command; one
        // that found no image, or did not run, never does.
        const bool readBackPassed = k.exitCode == kExitUpdated && k.endCommands == 1;
        // LineStarting gives a line's index, negative if there is none. Dry runs exit with 0 as
        // well, but their endCommands is 0 or -1, so only the good update counts as a passed
        // read-back.
        const int verified = run.LineStarting("Verified: the flash holds the image");
        // Checks both directions: the line must appear after a passed read-back and must be absent
        // otherwise.
        EXPECT_EQ(verified >= 0, readBackPassed) << run.Transcript();
        if (readBackPassed) {
            // Rounded up, (3697 + 45) / 46 = 81 pieces, and one read more makes 82, the number the
            // dry run's plan announces.
            EXPECT_EQ(CountOf(sent, kBootRead), (kImageBytes + 45) / 46 + 1u);
            EXPECT_GT(verified, run.LineStarting("Step: verifying"));
            // A missing "finishing" line gives a negative index and so fails here too.
            EXPECT_LT(verified, run.LineStarting("Step: finishing"));
        }
    }
}

// Uses the fixture's own bus and the "update PACKAGE" form of the command line, where the table
// above uses --package. With --json each output line, not just the plan, has to look like an
// object.
TEST_F(VerifyAndDryRun, TheDryRunPlanIsOneJsonObject) {
    // The boot loader's record alone.
    pkg::ImageRecord boot;
    boot.version = kPackageVersion;
    boot.address = kImageAddress;
    boot.productId = kGamepadProductId;
    boot.deviceType = kDeviceType;
    boot.body = image;
    const std::string bootOnly = Write("boot-only.dat", pkg::BuildPackage({boot}));
    Plug(sim::Mode::kBootLoader);
    Emulate();

    const e2e::ProgramResult run = e2e::RunProgram({"update", bootOnly, "--dry-run", "--json"});

    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    std::vector<std::string> plans;
    for (const std::string& line : run.lines) {
        // Stops before front() and back(), which are undefined on an empty string.
        ASSERT_FALSE(line.empty()) << run.Transcript();
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        if (line.find("\"event\":\"plan\"") != std::string::npos) plans.push_back(line);
    }
    // Must be an ASSERT, since plans[0] is read below.
    ASSERT_EQ(plans.size(), 1u) << run.Transcript();
    // JSON carries the numbers in decimal: 8194 is 0x2002 and 134234112 is 0x08004000. The fields
    // are found as plain text, so their order is free but a space after a colon would break the
    // match. For the two timings only the key is checked.
    for (const char* field : {"\"mode\":\"boot_loader\"", "\"product_id\":8194", "\"bytes\":3697",
                              "\"write_packets\":81", "\"erase_address\":134234112",
                              "\"wireless\":null", "\"round_trip_us\":", "\"estimate_ms\":"}) {
        EXPECT_NE(plans[0].find(field), std::string::npos) << field << " in " << plans[0];
    }
}

}  // namespace
