// The shipped orvane-update with --backup against simulated controllers on emulated hidraw
// devices: the backup taken before the erase and put back by an ordinary update, its file and
// sum, --all's file for each controller, and the runs that take none (application mode, a
// dry run, a folder that cannot be written), in which nothing is erased.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "package/PackageWriter.h"
#include "package/Sha256.h"
#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

using e2e::kImageAddress;
using e2e::kImageBytes;

// Exit codes of orvane-update, as its --help documents them.
constexpr int kExitUpdated = 0;
constexpr int kExitUpdateFailed = 1;
constexpr int kExitUsage = 64;

// The firmware the controllers hold before the update: 1.02, and an image of its own.
constexpr uint32_t kOldVersion = e2e::kControllerVersion;
// The --all test seeds its second controller with kOldSeed + 1 (0x52), so the two old images
// differ and a backup stored under the wrong controller's name would show.
constexpr uint8_t kOldSeed = 0x51;

// Gives an empty string for a file that cannot be opened as well as for an empty one. Callers
// therefore assert on emptiness or size before they use the bytes.
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Sha256Of(const std::string& bytes) {
    pkg::Sha256 sum;
    sum.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return pkg::HexDigest(sum.Final());
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

class Backup : public e2e::ProgramTest {
  protected:
    std::vector<uint8_t> OldImage() const { return pkg::PatternImage(kImageBytes, kOldSeed); }
    // The flash bytes and the version are set separately, one through LoadFlash and the other
    // through the configuration, so a caller has to pass a pair that belongs together. The
    // reference is the one on.Plug hands out, so use it only while that bus lives.
    sim::Controller& PlugHolding(sim::Bus& on, sim::Mode mode, const std::vector<uint8_t>& bytes,
                                 uint32_t version) {
        sim::ControllerConfig config = e2e::MatchingController(mode);
        config.fwVersion = version;
        sim::Controller& c = on.Plug(config);
        c.LoadFlash(kImageAddress, bytes);
        return c;
    }
    // Looks at all three traces an update can leave. Erases and writes show one through the boot
    // loader, the received header one sent to the application firmware, so the same check serves
    // cases in either mode.
    static bool NothingErased(const sim::Controller& c) {
        return c.Erases().empty() && c.Writes().empty() && !c.ReceivedHeader().has_value();
    }
};

TEST_F(Backup, KeptBeforeTheEraseAndPutBackByAnUpdateWithIt) {
    sim::Controller& old = PlugHolding(bus, sim::Mode::kBootLoader, OldImage(), kOldVersion);
    Emulate();
    // The backup is named by the bare "old.dat", which resolves against this working folder. The
    // checks below then expect the full path in the program's output.
    e2e::RunOptions inFolder;
    inFolder.folder = Folder();

    const e2e::ProgramResult run =
        e2e::RunProgram({"update", package, "--yes", "--backup", "old.dat"}, {}, inFolder);

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_EQ(old.ReadFlash(kImageAddress, kImageBytes), image);
    const std::string path = Folder() + "/old.dat";
    const std::string backup = Contents(path);
    // Contents gives the same empty string for a missing file, so this is also the check that the
    // backup exists. The sum below would otherwise be taken of nothing.
    ASSERT_FALSE(backup.empty());
    const std::string hex = Sha256Of(backup);
    EXPECT_TRUE(run.Printed("Backup: " + path + " (SHA-256 " + hex + ")")) << run.Transcript();
    EXPECT_TRUE(run.PrintedStarting("To put the old firmware back: orvane-update update " + path))
        << run.Transcript();
    // The sum file has the layout of sha256sum's output: the hex, two spaces and the bare file
    // name without its folder, then a newline.
    EXPECT_EQ(Contents(path + ".sha256"), hex + "  old.dat\n");
    // Reading the backup came first, as a step of its own.
    const int backingUp = run.LineStarting("Step: backing up");
    // LineStarting gives a negative number when no line matches, and that would pass the less-than
    // below on its own. A missing erase step needs no such guard, because then the less-than
    // fails.
    ASSERT_GE(backingUp, 0) << run.Transcript();
    EXPECT_LT(backingUp, run.LineStarting("Step: erasing")) << run.Transcript();

    // `info` shows it as the package it is.
    const e2e::ProgramResult info = e2e::RunProgram({"info", path});
    EXPECT_EQ(info.exitCode, kExitUpdated) << info.Transcript();
    // The record says 1.02, the version the controller held before the run, although the package
    // written over it is 1.10: the backup carries the old version along with the old bytes.
    EXPECT_TRUE(info.PrintedStarting(
        "A controller with product 0x2002 type 1 takes record 1 (firmware 1.02)."))
        << info.Transcript();
    EXPECT_TRUE(info.Printed("The package is sound.")) << info.Transcript();

    // A controller holding the new firmware gets the old one back, version word and all.
    hidraw.reset();
    // The first bus's emulated devices are gone by now, so the restore run meets the second
    // controller alone. This bus is declared before its HidrawBus and so is destroyed after it.
    sim::Bus second;
    sim::Controller& restored =
        PlugHolding(second, sim::Mode::kBootLoader, image, e2e::kPackageVersion);
    e2e::HidrawBus secondHidraw(second);
    // Going from 1.10 back to 1.02 is a downgrade, which the version guard refuses without
    // --allow-older.
    const e2e::ProgramResult restore = e2e::RunProgram({"update", path, "--yes", "--allow-older"});
    ASSERT_FALSE(restore.timedOut) << restore.Transcript();
    EXPECT_EQ(restore.exitCode, kExitUpdated) << restore.Transcript();
    EXPECT_EQ(restored.ReadFlash(kImageAddress, kImageBytes), OldImage());
    EXPECT_EQ(restored.CurrentVersion(), kOldVersion);
    EXPECT_TRUE(restore.Printed("The controller now runs firmware 1.02")) << restore.Transcript();
}

TEST_F(Backup, RunsThatTakeNoBackupEraseNothing) {
    // One row for each run. The "ro" folder serves two of them: as a name that is already taken,
    // and with its write permission removed as a folder no backup can be made in. The dry run that
    // finds the name taken still exits with 0, since it reports what would happen. The 3,684 bytes
    // in the plan are the image's 3,680 and 4 more.
    struct Case {
        const char* what;
        sim::Mode mode;
        std::vector<std::string> args;  // behind the package
        std::string folderMode;         // "ro": the backup's folder cannot be written
        int exitCode;
        std::string says;  // in standard output or standard error
    } cases[] = {
        {"application mode has no read command",
         sim::Mode::kApplication,
         {"--yes", "--backup", "old.dat"},
         "",
         kExitUsage,
         "--backup needs the boot loader: the application firmware cannot read its flash. "
         "Nothing was sent"},
        {"a dry run says what it would read",
         sim::Mode::kBootLoader,
         {"--dry-run", "--backup", "old.dat"},
         "",
         kExitUpdated,
         "Plan: backup: read 3,684 bytes (the ranges to be erased and the version words) in "
         "81 reads"},
        {"a dry run names a backup file that is there already",
         sim::Mode::kBootLoader,
         {"--dry-run", "--backup", "ro"},
         "",
         kExitUpdated,
         "/ro exists already, and a backup never replaces a file: the update would stop "
         "before its erase"},
        {"a dry run in application mode is refused the same way",
         sim::Mode::kApplication,
         {"--dry-run", "--backup", "old.dat"},
         "",
         kExitUsage,
         "--backup needs the boot loader"},
        {"a folder that cannot be written",
         sim::Mode::kBootLoader,
         {"--yes", "--backup", "ro/old.dat"},
         "ro",
         kExitUpdateFailed,
         "Result: the backup could not be made (see above), so nothing was written"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A bus and a controller for each case, so that the erases and writes counted at the end
        // belong to this run alone.
        sim::Bus caseBus;
        sim::Controller& c = PlugHolding(caseBus, k.mode, OldImage(), kOldVersion);
        const std::string folder = Folder() + "/case";
        // Starts the folder over, so that a file from an earlier case can neither block this
        // backup nor be taken for one. "ro" is made for every case, because the last check looks
        // into it each time.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder + "/ro");
        e2e::RunOptions options;
        options.folder = folder;
        if (!k.folderMode.empty()) {
            ::chmod((folder + "/ro").c_str(), 0555);
            // Root may write into a folder whatever its mode bits say. Where the tests run as
            // root, mode 0555 would not stop the backup without this option.
            options.withoutRootOverride = true;
        }
        // Declared outside the block so that the result outlives the emulated devices, which are
        // taken away as soon as the program has ended.
        e2e::ProgramResult run;
        {
            e2e::HidrawBus caseHidraw(caseBus);
            std::vector<std::string> args = {"update", package};
            args.insert(args.end(), k.args.begin(), k.args.end());
            run = e2e::RunProgram(args, {}, options);
        }
        ::chmod((folder + "/ro").c_str(), 0755);

        // A failed ASSERT leaves the test at once, so the folder's mode is put back before the
        // first of them.
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, k.exitCode) << run.Transcript();
        // Refusals and plan lines may go to different streams, and some of the texts are only part
        // of a line, hence a plain search in both.
        EXPECT_TRUE(run.output.find(k.says) != std::string::npos ||
                    run.errors.find(k.says) != std::string::npos)
            << k.says << "\n"
            << run.Transcript();
        EXPECT_TRUE(NothingErased(c));
        EXPECT_EQ(c.ReadFlash(kImageAddress, kImageBytes), OldImage());
        EXPECT_EQ(c.CurrentVersion(), kOldVersion);
        EXPECT_FALSE(Exists(folder + "/old.dat"));
        // Catches a partly written file under any name, where looking for old.dat would miss a
        // temporary one.
        EXPECT_TRUE(std::filesystem::is_empty(folder + "/ro"));
    }
}

TEST_F(Backup, TheInteractiveProgramKeepsItBeforeItsUpdate) {
    sim::Controller& c = PlugHolding(bus, sim::Mode::kBootLoader, OldImage(), kOldVersion);
    Emulate();
    int keyPrompts = 0;
    // Plays the user. The first key prompt starts the update with u and the next one ends the
    // session with q; without that second answer the program would wait for a key until the run
    // timed out.
    const auto user = [&](const std::string& line, e2e::ProgramControl& control) {
        if (line.rfind("Keys: ", 0) == 0) {
            control.Type(++keyPrompts == 1 ? "u" : "q");
        } else if (line.rfind("Box ", 0) == 0) {
            control.Type("\n");  // the version question, the result's box: OK
        }
    };
    e2e::RunOptions onTerminal;
    onTerminal.terminal = true;

    const e2e::ProgramResult run = e2e::RunProgram(
        {"--package", package, "--backup", Folder() + "/old.dat"}, user, onTerminal);

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_EQ(c.ReadFlash(kImageAddress, kImageBytes), image);
    const std::string backup = Contents(Folder() + "/old.dat");
    // One record: a 28-byte header and the 3,680 image bytes, 3,708 in all. It has to be an
    // ASSERT, because begin() + 28 below is not valid on a shorter string.
    ASSERT_EQ(backup.size(), 28 + kImageBytes) << run.Transcript();
    EXPECT_EQ(std::vector<uint8_t>(backup.begin() + 28, backup.end()), OldImage());
    EXPECT_TRUE(
        run.PrintedStarting("Backup: " + Folder() + "/old.dat (SHA-256 " + Sha256Of(backup) + ")"))
        << run.Transcript();
}

TEST_F(Backup, ASignalDuringTheBackupErasesNothingAndLeavesNoFile) {
    sim::Controller& c = PlugHolding(bus, sim::Mode::kBootLoader, OldImage(), kOldVersion);
    Emulate();
    // Limits the run to one signal, sent at the first progress line. That line belongs to the
    // backup's reading, which comes before the erase.
    bool signalled = false;
    const auto stopWhileReading = [&](const std::string& line, e2e::ProgramControl& program) {
        if (!signalled && line.rfind("Progress: ", 0) == 0) {
            signalled = true;
            program.Signal(SIGTERM);
        }
    };

    const e2e::ProgramResult run = e2e::RunProgram(
        {"update", package, "--yes", "--backup", Folder() + "/old.dat"}, stopWhileReading, {});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    // Had no progress line appeared, no signal would have been sent and the checks below would
    // prove nothing about stopping.
    ASSERT_TRUE(signalled) << run.Transcript();
    EXPECT_NE(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_TRUE(run.PrintedStarting("Result: stopped before the update began")) << run.Transcript();
    EXPECT_TRUE(NothingErased(c));
    EXPECT_EQ(c.ReadFlash(kImageAddress, kImageBytes), OldImage());
    // Lists the whole folder instead of asking for old.dat, so a temporary file or a lone .sha256
    // would show too. What may stay is the package itself.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(Folder()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"firmware.dat"});
}

TEST_F(Backup, AllKeepsEachControllersBackupInAFileNamedByItsPlace) {
    sim::Controller& first = PlugHolding(bus, sim::Mode::kBootLoader, OldImage(), kOldVersion);
    const std::vector<uint8_t> otherOld = pkg::PatternImage(kImageBytes, kOldSeed + 1);
    sim::Controller& second = PlugHolding(bus, sim::Mode::kBootLoader, otherOld, kOldVersion);
    // Both controllers are set up alike, so their places on the bus tell them apart. Each comes
    // back on its own port 300 ms after it leaves.
    hidraw = std::make_unique<e2e::HidrawBus>(bus);
    e2e::RestartOnItsPort(*hidraw, 300);

    const e2e::ProgramResult run =
        e2e::RunProgram({"update", package, "--all", "--yes", "--backup", Folder() + "/old.dat"});

    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, kExitUpdated) << run.Transcript();
    EXPECT_EQ(first.ReadFlash(kImageAddress, kImageBytes), image);
    EXPECT_EQ(second.ReadFlash(kImageAddress, kImageBytes), image);
    // Each file holds its own controller's old image, after the record's 28-byte header.
    const struct {
        const char* name;
        // A reference may be bound to the temporary from OldImage() here: brace initialization of
        // an aggregate extends the temporary's life to that of the array.
        const std::vector<uint8_t>& old;
    } files[] = {{"old-1-1.dat", OldImage()}, {"old-1-2.dat", otherOld}};
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const std::string bytes = Contents(Folder() + "/" + file.name);
        ASSERT_EQ(bytes.size(), 28 + kImageBytes) << run.Transcript();
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 28, bytes.end()), file.old);
        EXPECT_EQ(Contents(Folder() + "/" + file.name + ".sha256"),
                  Sha256Of(bytes) + "  " + file.name + "\n");
    }
    // With --all the given name serves as a pattern: old.dat becomes old-1-1.dat and old-1-2.dat,
    // and no file has the plain name.
    EXPECT_FALSE(Exists(Folder() + "/old.dat"));
}

}  // namespace
