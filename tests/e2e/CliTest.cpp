// orvane-update as a command-line tool, run unchanged against the simulated controller on an
// emulated hidraw device: the package checks in info and update, the version guard, the check
// of the version the controller comes back with, --json, the Chinese texts and the exit codes of
// interactive sessions on a pseudo-terminal. Signals have their own file (SignalTest.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "package/PackageWriter.h"
#include "package/Sha256.h"
#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/JsonReader.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"
#include "tests/support/PackageBuilder.h"

namespace {

using e2e::JsonReader;
using e2e::kControllerVersion;
using e2e::kDeviceType;
using e2e::kImageAddress;
using e2e::kImageBytes;

// Shown when an update has run to its end. The version guard test takes it as the sign that a
// package was let through.
const std::string kSuccessLabel = "Label: Firmware upgraded!";

class Cli : public e2e::ProgramTest {
  protected:
    // The sound package with both records at `version`.
    std::vector<uint8_t> SoundPackage(uint32_t version = e2e::kPackageVersion) const {
        return e2e::TwoRecordPackage(image, version);
    }
    // Plugs into the fixture's own bus, for tests that need one controller throughout; tests that
    // need a fresh one for each case build their own bus. A versionAfterUpdate of 0 lets the
    // controller report the version it was given, while another value, such as 103, makes it
    // report that one (1.03).
    sim::Controller& Plug(sim::Mode mode, uint32_t versionAfterUpdate = 0) {
        sim::ControllerConfig config = e2e::MatchingController(mode);
        config.versionAfterUpdate = versionAfterUpdate;
        return bus.Plug(config);
    }
};

// Names what CliPackages::Make puts on disk. A new kind needs a branch there and a row in
// kPackageCases, the table both package tests walk through.
enum class Kind { kSound, kEmpty, kRandom, kTruncated, kFolder, kMissing, kNoImage };

struct PackageCase {
    const char* name;
    Kind kind;
    // The two exit codes differ where the problem depends on the controller. Info has none to
    // compare with and exits with 0 for a package that is cut in its second record or made for
    // another product; update knows the controller and gives 64 or 3.
    int infoExit;
    int updateExit;
    const char* says;  // part of the message on standard error (update)
};

// Every row is run through info. The update test skips the sound one and expects each other row's
// text on standard error. An empty text would be found in any output, so a row for a refusal needs
// one.
const PackageCase kPackageCases[] = {
    {"sound", Kind::kSound, 0, 0, ""},
    {"empty", Kind::kEmpty, 64, 64, "is not a firmware package: the file is empty"},
    {"random bytes", Kind::kRandom, 64, 64,
     "is not a firmware package: not even its first record is whole"},
    // The controller's record cut short behind another's: info lists the other (exit 0) and
    // says that this controller's update is refused.
    {"truncated", Kind::kTruncated, 0, 64, "is incomplete: record 2"},
    {"a folder", Kind::kFolder, 64, 64, "is a folder, not a package file"},
    {"missing", Kind::kMissing, 64, 64, "No such file or directory"},
    {"no image for the controller", Kind::kNoImage, 0, 3,
     "holds no image for this controller (product 0x2002, type 1); it has images for product "
     "0x7777 type 1"},
};

class CliPackages : public Cli {
  protected:
    // Creates the case's file in the test's folder and returns its path. Both tests call it once
    // for each row they run. For kMissing it returns a path and creates nothing, and for kFolder
    // the path is a directory with a package's name.
    std::string Make(Kind kind) {
        switch (kind) {
            case Kind::kSound:
                return Write("sound.dat", SoundPackage());
            case Kind::kEmpty:
                return Write("empty.dat", {});
            case Kind::kRandom: {
                std::vector<uint8_t> noise(3000);
                // A fixed start value makes the noise the same in every run, so a failure can be
                // repeated. The multiplication wraps at 32 bits, which is well defined for
                // unsigned numbers.
                uint32_t x = 0x12345678;
                for (uint8_t& byte : noise) {
                    x = x * 1664525u + 1013904223u;
                    // Takes the top byte, because the low bits of a generator of this form repeat
                    // after short periods: the lowest bit merely alternates.
                    byte = static_cast<uint8_t>(x >> 24);
                }
                return Write("random.dat", noise);
            }
            case Kind::kTruncated: {
                // A download cut short in the second record, the controller's.
                pkg::ImageRecord other;
                // A whole record for another product comes first. Its 28-byte header and 64-byte
                // body put the controller's record at offset 92, the 0x5c that the info test
                // expects to see named.
                other.productId = 0x7777;
                other.deviceType = kDeviceType;
                other.body = pkg::PatternImage(64, 1);
                std::vector<uint8_t> bytes = pkg::BuildPackage({other});
                const std::vector<uint8_t> sound = SoundPackage();
                // Copies the sound package's first record without its last 100 bytes: 28 + 3,680 -
                // 100 = 3,608 bytes. The header is whole, so the program can still tell whose
                // record was cut.
                bytes.insert(bytes.end(), sound.begin(),
                             sound.begin() + 28 + e2e::kImageBytes - 100);
                return Write("truncated.dat", bytes);
            }
            case Kind::kFolder: {
                const std::string path = Folder() + "/folder.dat";
                mkdir(path.c_str(), 0755);
                return path;
            }
            case Kind::kMissing:
                return Folder() + "/missing.dat";
            case Kind::kNoImage: {
                // Sound in every respect but the product, 0x7777 where the controller is 0x2002. A
                // refusal can therefore come only from matching the package to the controller.
                pkg::ImageRecord other;
                other.version = 110;
                other.address = kImageAddress;
                other.productId = 0x7777;
                other.deviceType = kDeviceType;
                other.body = image;
                return Write("other.dat", pkg::BuildPackage({other}));
            }
        }
        // Each kind returns from its branch; this is for a value outside the enumeration, which
        // the language allows.
        return {};
    }
};

TEST_F(CliPackages, InfoListsTheRecordsAndTellsEachClassOfProblemWithoutAController) {
    Emulate();  // no controller: info needs none
    for (const PackageCase& c : kPackageCases) {
        SCOPED_TRACE(c.name);
        // The options are given by position: the first is the terminal, the second the
        // environment, and the last the callback told of the started process. Info runs here
        // without a terminal and in the default language.
        const e2e::ProgramResult run =
            e2e::RunProgram({"info", Make(c.kind)}, {}, e2e::RunOptions{false, {}, false, {}});
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.infoExit) << run.Transcript();
        if (c.kind == Kind::kSound) {
            // The whole row is compared, column spacing included, so a change to the table's
            // layout shows here as well as a wrong value.
            EXPECT_TRUE(run.Printed(
                "  1  0x00000000  0x2002   1     1.10         0x08004000  3,680       no"))
                << run.Transcript();
            EXPECT_TRUE(
                run.Printed("A controller with product 0x2002 type 1 takes record 1 "
                            "(firmware 1.10)."))
                << run.Transcript();
            // The sound package's second record is for application mode, in which a controller
            // tells no product or type; that is why it is filed under product 0 and type 0.
            EXPECT_TRUE(
                run.Printed("A controller in application mode (its records are for product "
                            "0x0000 type 0) takes record 2 (firmware 1.10)."))
                << run.Transcript();
            EXPECT_TRUE(run.Printed("The package is sound.")) << run.Transcript();
        } else if (c.infoExit != 0) {
            EXPECT_TRUE(run.PrintedStarting("Problem: ")) << run.Transcript();
            // Stated as an error, and without what only an update could have done.
            EXPECT_NE(run.errors.find("Problem: "), std::string::npos) << run.Transcript();
            EXPECT_EQ(run.Transcript().find("Nothing was written"), std::string::npos)
                << run.Transcript();
        } else if (c.kind == Kind::kTruncated) {
            // Info cannot know which controller will be used, so it exits with 0 and names the one
            // that would be refused. Offset 0x5c is 92: the 28 header bytes and 64 body bytes of
            // the whole record before the cut one.
            EXPECT_TRUE(
                run.PrintedStarting("A controller with product 0x2002 type 1 would take the "
                                    "record cut short at offset 0x5c"))
                << run.Transcript();
        }
    }
}

TEST_F(CliPackages, UpdateRefusesEachClassOfProblemBeforeTheControllerIsWritten) {
    // One controller serves every case. Since no run may change it, the two checks after the loop
    // cover all of them together: one erase or write in any case is enough to fail.
    sim::Controller& controller = Plug(sim::Mode::kBootLoader);
    Emulate();
    for (const PackageCase& c : kPackageCases) {
        if (c.kind == Kind::kSound) continue;  // the whole update is tested below
        SCOPED_TRACE(c.name);
        // The count keeps rising over the loop, because cases that need the controller's identity
        // do send reports. What matters is the difference across a single run.
        const size_t reportsBefore = hidraw->ReportsWritten();
        const e2e::ProgramResult run = e2e::RunProgram({"update", Make(c.kind), "--yes"});
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.updateExit) << run.Transcript();
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.Transcript();
        // The refusal has to come before the version question. With --yes that question would be
        // answered at once and the update would go on.
        EXPECT_FALSE(run.PrintedStarting("Box [Orvane Update v2.00]: New firmware"))
            << run.Transcript();
        if (c.updateExit == 64 && c.kind != Kind::kTruncated) {
            // Refused before the window opened: not a report went to the controller. (Which
            // record is cut matters only once the controller is known.)
            EXPECT_EQ(hidraw->ReportsWritten(), reportsBefore) << run.Transcript();
        }
    }
    EXPECT_TRUE(controller.Erases().empty());
    EXPECT_TRUE(controller.Writes().empty());
}

// Stored packages end with bytes that form no record (a checksum, a signature, padding): info,
// the plan and the update ignore them, and say so; a 64 KiB package without its module record
// before them cannot be told from a cut download.
// The package format carries no checksum: a byte flipped in a body passes every check of its
// own. The sum the publisher gives, on the command line or in a checksum file beside the
// package, is checked before anything is sent, and info prints it.
TEST_F(Cli, ThePackagesSha256IsCheckedBeforeAnythingIsSent) {
    sim::Controller& controller = Plug(sim::Mode::kBootLoader);
    Emulate();
    std::vector<uint8_t> bytes = SoundPackage();
    const std::string sound = Write("sound.dat", bytes);
    // Dereferenced in the cases below, so a sum that could not be taken has to end the test here.
    // The same goes for the damaged file's.
    const std::optional<std::string> sum = pkg::Sha256OfFile(sound);
    ASSERT_TRUE(sum.has_value());
    // Flips one bit 7 bytes before the end, within the last record's body. Headers and lengths
    // stay as they were, which leaves the sum as the one thing that can tell the two files apart.
    bytes[bytes.size() - 7] ^= 0x10;
    const std::string damaged = Write("damaged.dat", bytes);
    const std::optional<std::string> damagedSum = pkg::Sha256OfFile(damaged);
    ASSERT_TRUE(damagedSum.has_value());
    {
        // Lists the sound file's sum under the damaged file's name. The braces close the stream,
        // so the listing is on disk before the program reads it.
        std::ofstream listing(damaged + ".sha256");
        listing << *sum << "  damaged.dat\n";
    }

    const e2e::ProgramResult info = e2e::RunProgram({"info", sound});
    EXPECT_EQ(info.exitCode, 0) << info.Transcript();
    EXPECT_TRUE(info.Printed("SHA-256: " + *sum)) << info.Transcript();

    // The first two cases have the damaged file with the sound sum, the third the sound file with
    // the damaged sum. Each is a mismatch between the same two sums, so the loop can ask for both
    // in every message.
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {"listed beside it", {"update", damaged, "--yes"}, "damaged.dat.sha256 lists"},
        {"listed beside it, info", {"info", damaged}, "damaged.dat.sha256 lists"},
        {"given", {"update", sound, "--yes", "--sha256", *damagedSum}, "as given with --sha256"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const e2e::ProgramResult run = e2e::RunProgram(c.args);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, 64) << run.Transcript();
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.Transcript();
        // Both sums are named, the one found and the one expected.
        EXPECT_NE(run.errors.find(*sum), std::string::npos) << run.Transcript();
        EXPECT_NE(run.errors.find(*damagedSum), std::string::npos) << run.Transcript();
    }
    // Checked before the last run, which does erase and write. After it the two lists could no
    // longer tell whether a refused run had touched the controller.
    EXPECT_TRUE(controller.Erases().empty());
    EXPECT_TRUE(controller.Writes().empty());

    // The sound file with its own sum, given in the same way as the wrong one above: the option
    // itself does not stand in the way of an update.
    const e2e::ProgramResult updated =
        e2e::RunProgram({"update", sound, "--yes", "--sha256", *sum});
    EXPECT_EQ(updated.exitCode, 0) << updated.Transcript();
}

TEST_F(Cli, AChecksumFileThatGivesNoSumSaysWhy) {
    sim::Controller& controller = Plug(sim::Mode::kBootLoader);
    Emulate();
    // The package is sound, so the refusal can come only from the listing beside it. The same
    // holds for linked.dat below.
    const std::string twice = Write("twice.dat", SoundPackage());
    const std::optional<std::string> sum = pkg::Sha256OfFile(twice);
    ASSERT_TRUE(sum.has_value());
    {
        std::ofstream listing(twice + ".sha256");
        // Both entries end in the package's file name and even give the same, correct sum. The
        // program still refuses to choose between them and names both.
        listing << *sum << "  a/twice.dat\n" << *sum << "  b/twice.dat\n";
    }
    const std::string linked = Write("linked.dat", SoundPackage());
    // symlink stores its first argument as it stands and does not ask whether it exists, so this
    // makes a link that leads nowhere. A check that takes a dangling link for an absent file would
    // let the package pass without its sum.
    ASSERT_EQ(::symlink("gone.sha256", (linked + ".sha256").c_str()), 0);

    const struct {
        std::string package;
        const char* says;
    } cases[] = {
        {twice, "lists two entries for twice.dat, \"a/twice.dat\" and \"b/twice.dat\""},
        {linked,
         "linked.dat.sha256 beside the package gives no SHA-256 sum for it: it is a link to "
         "gone.sha256, which does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        const e2e::ProgramResult run = e2e::RunProgram({"update", c.package, "--yes"});
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        // A listing that gives no sum counts as a refusal and not as no listing at all: without
        // one beside it, the same package would be accepted.
        EXPECT_EQ(run.exitCode, 64) << run.Transcript();
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.Transcript();
        EXPECT_NE(run.errors.find("Nothing was written"), std::string::npos) << run.Transcript();
    }
    EXPECT_TRUE(controller.Erases().empty());
    EXPECT_TRUE(controller.Writes().empty());
}

TEST_F(Cli, TrailingDataAfterTheLastRecordIsIgnoredAndSaid) {
    constexpr uint32_t kModuleAddress = 0x20000;
    const std::vector<uint8_t> moduleImage = pkg::PatternImage(500, 9);
    // Builds a package with the controller's record padded to 0x10000 bytes (64 KiB) and, when
    // asked, the wireless module's record behind the padding. That record is the sole difference
    // between the accepted and the refused large package.
    auto large = [&](bool module) {
        orvtest::PackageBuilder b;
        b.Record(pkg::ImageRecord{e2e::kPackageVersion, e2e::kImageAddress, e2e::kGamepadProductId,
                                  e2e::kDeviceType, 0, image, std::nullopt})
            .PadTo(0x10000);
        if (module) b.Wireless(moduleImage, 0x0312, kModuleAddress);
        return b.Bytes();
    };
    // Takes its copy by value and adds the tail to it. For the large package the builder gives
    // 0x10000 bytes and then 0x22c (556) for the module's record, 500 of them its image. The 27
    // extra bytes therefore start at 0x1022c, as the expected text says.
    auto withTail = [](std::vector<uint8_t> bytes, size_t tail) {
        bytes.resize(bytes.size() + tail, 0xEE);
        return bytes;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> package;
        int exitCode;
        const char* says;
    } cases[] = {
        {"two records and 64 bytes", withTail(SoundPackage(), 64), 0,
         "The package's last 64 bytes (from offset 0x"},
        {"64 KiB with the module record and 27 bytes", withTail(large(true), 27), 0,
         "The package's last 27 bytes (from offset 0x1022c) form no record and are ignored."},
        {"64 KiB without a module record and 64 bytes", withTail(large(false), 64), 64,
         "no wireless module's record comes before them"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bus for each case, because the accepted packages are really written and the
        // flash read below must come from this case.
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
        e2e::HidrawBus caseHidraw(caseBus);
        const std::string path = Write("tail.dat", c.package);
        // Info, the dry run and the real update have to agree on both the exit code and the text.
        // The update comes last, so the first two see a controller that has not been written.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"info", path},
              std::vector<std::string>{"update", path, "--yes", "--dry-run"},
              std::vector<std::string>{"update", path, "--yes"}}) {
            SCOPED_TRACE(args.back());
            const e2e::ProgramResult run = e2e::RunProgram(args);
            ASSERT_FALSE(run.timedOut) << run.Transcript();
            EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
            EXPECT_NE(run.Transcript().find(c.says), std::string::npos) << run.Transcript();
        }
        // The refused package goes through the same three runs. There is no image to compare
        // afterwards, just the absence of an erase.
        if (c.exitCode != 0) {
            EXPECT_TRUE(controller.Erases().empty());
            continue;
        }
        EXPECT_EQ(controller.ReadFlash(kImageAddress, static_cast<uint32_t>(image.size())), image);
        // Among the accepted packages, the large one alone carries the module's image. The
        // simulated controller keeps that flash apart under addresses with the top bit set, so
        // 0x20000 is read at 0x80020000.
        if (c.package.size() >= 0x10000) {
            EXPECT_EQ(controller.ReadFlash(kModuleAddress | 0x80000000u,
                                           static_cast<uint32_t>(moduleImage.size())),
                      moduleImage);
        }
    }
}

// Older and the same version are refused each unless allowed by its own option: a reinstall is
// no downgrade, and --allow-older allows no reinstall.
TEST_F(Cli, VersionGuardRefusesAPackageThatIsNotNewerUnlessAllowed) {
    // Each text runs from the reason to the option that would allow it, so a refusal that suggests
    // the wrong option fails too.
    const std::string older =
        "is older than the controller's 1.02; nothing was written. Add --allow-older";
    const std::string same =
        "is the version the controller already runs; nothing was written. Add --allow-reinstall";
    const struct {
        const char* name;
        uint32_t version;
        std::vector<std::string> allow;
        int exitCode;
        std::string says;  // on standard error, for a refusal
        // Last and with a default, so that rows for the boot loader can leave it out. The mode
        // decides the outcome for equal versions: 7 in application mode without --allow-reinstall,
        // 0 in the boot loader.
        sim::Mode mode = sim::Mode::kBootLoader;
    } cases[] = {
        {"older", 100, {}, 7, older},
        {"older with --allow-reinstall", 100, {"--allow-reinstall"}, 7, older},
        {"the same", kControllerVersion, {}, 7, same, sim::Mode::kApplication},
        {"the same with --allow-older",
         kControllerVersion,
         {"--allow-older"},
         7,
         same,
         sim::Mode::kApplication},
        {"the same with --force",
         kControllerVersion,
         {"--force"},
         7,
         same,
         sim::Mode::kApplication},
        {"the same with --allow-reinstall",
         kControllerVersion,
         {"--allow-reinstall"},
         0,
         "",
         sim::Mode::kApplication},
        // In the boot loader the same version is what an update cut short leaves behind.
        {"the same, in the boot loader", kControllerVersion, {}, 0, ""},
        {"newer", 110, {}, 0, ""},
        {"older with --allow-older", 100, {"--allow-older"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(c.mode));
        e2e::HidrawBus caseHidraw(caseBus);
        // The same file name is written anew for each case, with both records at the case's
        // version, so the guard meets that version whichever record the controller's mode selects.
        std::vector<std::string> args = {"update", Write("fw.dat", SoundPackage(c.version)),
                                         "--yes"};
        args.insert(args.end(), c.allow.begin(), c.allow.end());
        const e2e::ProgramResult run = e2e::RunProgram(args);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        // An application-mode controller takes the update as a header followed by data, so an
        // empty erase list would say little about it; the missing header shows that nothing was
        // begun. In the boot loader the erase list does that work.
        if (c.exitCode == 7) {
            EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.Transcript();
            EXPECT_TRUE(controller.Erases().empty());
            EXPECT_FALSE(controller.ReceivedHeader().has_value());
        } else {
            // Asks for more than exit code 0: the label shows that the update ran to its end.
            EXPECT_TRUE(run.Printed(kSuccessLabel)) << run.Transcript();
        }
    }
}

// Success needs the controller back in application mode with the package's version. A boot
// loader reports the version word the update wrote whether or not the firmware behind it
// starts: a controller back in its boot loader was not updated.
TEST_F(Cli, ControllerMustComeBackInApplicationModeWithThePackagesVersion) {
    // How long a real controller takes from leaving the bus to enumerating again.
    constexpr int kRestartMs = 300;
    // Has to be declared before the table and outlive it, because the rows keep pointers from
    // c_str() into this string.
    const std::string backInBootLoader =
        "Result: The firmware was written, but the controller restarted into its boot loader: "
        "the new firmware did not start. To write it once more, run the update again. If it "
        "comes back in its boot loader again, hold START for 8 seconds to reset it, then update "
        "it once more.";
    const struct {
        const char* name;
        sim::Mode mode;
        // 0 stands for the package's own version, 110 or 1.10. The row with 103 makes the
        // controller come back as 1.03, which has to end with code 5 although the writing itself
        // succeeded.
        uint32_t versionAfterUpdate;
        bool backInBootLoader;
        int exitCode;
        const char* line;
        bool chinese = false;
    } cases[] = {
        {"boot loader, matching", sim::Mode::kBootLoader, 0, false, 0,
         "The controller now runs firmware 1.10"},
        {"application, matching", sim::Mode::kApplication, 0, false, 0,
         "The controller now runs firmware 1.10"},
        {"boot loader, another version", sim::Mode::kBootLoader, 103, false, 5,
         "Result: The controller reports firmware 1.03 after the update, not the package's "
         "1.10."},
        {"boot loader, back in its boot loader", sim::Mode::kBootLoader, 0, true, 5,
         backInBootLoader.c_str()},
        {"application, back in its boot loader", sim::Mode::kApplication, 0, true, 5,
         backInBootLoader.c_str()},
        {"boot loader, back in its boot loader, in Chinese", sim::Mode::kBootLoader, 0, true, 5,
         "结果：固件已写入，但手柄重新启动后进入了 BOOT 模式：新固件没有启动。", true},
    };
    const std::string package = Write("fw.dat", SoundPackage());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::ControllerConfig config = e2e::MatchingController(c.mode);
        config.versionAfterUpdate = c.versionAfterUpdate;
        config.backInBootLoaderAfterUpdate = c.backInBootLoader;
        sim::Controller& controller = caseBus.Plug(config);
        e2e::HidrawBus caseHidraw(caseBus);
        // Lets the controller leave the bus and return on the same port after 300 ms. The program
        // judges success by what it sees then, so each row depends on this return.
        e2e::RestartOnItsPort(caseHidraw, kRestartMs);
        e2e::RunOptions options;
        if (c.chinese) options.env.push_back("LC_ALL=zh_CN.UTF-8");
        const e2e::ProgramResult run = e2e::RunProgram({"update", package, "--yes"}, {}, options);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        EXPECT_TRUE(run.PrintedStarting(c.line)) << run.Transcript();
        // Confirms that the simulated controller ended in the mode the row asked for. Without it a
        // row could pass or fail for a reason that has nothing to do with its name.
        EXPECT_EQ(controller.CurrentMode(),
                  c.backInBootLoader ? sim::Mode::kBootLoader : sim::Mode::kApplication);
        if (c.backInBootLoader) {
            // Said once it was seen back, in its boot loader, with the version word written.
            EXPECT_TRUE(run.PrintedStarting(c.chinese ? "手柄：BOOT 模式，固件 1.10"
                                                      : "Controller: boot loader, firmware 1.10"))
                << run.Transcript();
            // The version word already reads 1.10 in this case, so a program that compared
            // versions alone would announce success here.
            EXPECT_FALSE(run.PrintedStarting("The controller now runs")) << run.Transcript();
        }
        // The result comes after the controller's return, and no progress after the result.
        const int result = run.LineStarting(c.chinese ? "结果：" : "Result: ");
        // Has to stop the test on a missing line: -1 cast to size_t is a huge number, the loop
        // below would not run at all, and the check on late progress would pass unseen.
        ASSERT_GE(result, 0) << run.Transcript();
        for (size_t i = static_cast<size_t>(result); i < run.lines.size(); ++i) {
            EXPECT_EQ(run.lines[i].rfind("Progress", 0), std::string::npos) << run.Transcript();
        }
    }
}

TEST_F(Cli, JsonLinesAreEachOneValidObjectWithTheRunsEvents) {
    Plug(sim::Mode::kBootLoader);
    Emulate();
    // The quotation marks and the space in the file name have to survive JSON escaping. The path
    // read back from the package event is compared with this very string further down.
    const std::string package = Write("fw \"quoted\".dat", SoundPackage());
    const e2e::ProgramResult run = e2e::RunProgram({"update", package, "--yes", "--json"});
    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, 0) << run.Transcript();
    std::vector<std::string> events;
    std::map<std::string, std::string> result;
    std::map<std::string, std::string> packageEvent;
    std::vector<std::string> boxes;
    for (const std::string& line : run.lines) {
        std::map<std::string, std::string> fields;
        // ASSERT and not EXPECT: the fields of a line that did not parse would be missing, and
        // looking them up would add misleading failures.
        ASSERT_TRUE(JsonReader(line).Object(fields)) << "not one JSON object: " << line;
        ASSERT_EQ(fields.count("event"), 1u) << line;
        events.push_back(fields["event"]);
        // A later event of the same kind replaces an earlier one, so the maps hold the last result
        // and the last package. Boxes are collected instead, because the first of them is the one
        // compared.
        if (fields["event"] == "result") result = fields;
        if (fields["event"] == "package") packageEvent = fields;
        if (fields["event"] == "box") boxes.push_back(fields["text"]);
    }
    // A box's text is the whole of it, as the text output shows it: the version question with
    // the controller's version beside the package's.
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.front(), "New firmware 1.10 and current is 1.02");
    // Asks for the presence of each kind of event and says nothing of their order, apart from the
    // check below that the result is the last line.
    for (const char* event :
         {"title", "controller", "package", "box", "progress", "label", "firmware", "result"}) {
        EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << event;
    }
    EXPECT_EQ(events.back(), "result");
    EXPECT_EQ(result["outcome"], "updated");
    // The reader gives each value as a string, so the code is compared with "0" even though it
    // stands for a number.
    EXPECT_EQ(result["exit_code"], "0");
    EXPECT_EQ(packageEvent["path"], package);
    EXPECT_EQ(packageEvent["firmware"], "1.10");
}

TEST_F(Cli, ChineseRunSpeaksChineseThroughout) {
    Plug(sim::Mode::kBootLoader);
    Emulate();
    // LC_ALL takes precedence over LANG and the other LC_ variables, so the language does not
    // depend on the environment the tests are started in.
    const e2e::RunOptions chinese{false, {"LC_ALL=zh_CN.UTF-8"}, true, {}};
    const e2e::ProgramResult run =
        e2e::RunProgram({"update", Write("fw.dat", SoundPackage()), "--yes"}, {}, chinese);
    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, 0) << run.Transcript();
    for (const char* line :
         {"标题：Orvane Update v2.00(Fw v1.02)", "手柄：BOOT 模式，固件 1.02（/dev/hidraw0）",
          "提示框 [Orvane Update v2.00]：新固件 1.10 当前版本为 1.02", "步骤：正在写入主映像",
          "标签：升级成功。", "手柄现在运行固件 1.10", "结果：固件已更新"}) {
        EXPECT_TRUE(run.Printed(line)) << line << "\n" << run.Transcript();
    }
    // The lines above show that the expected Chinese texts are there. This is the other half: no
    // line may begin with an English label, which also catches lines the list above does not name.
    for (const std::string& line : run.lines) {
        for (const char* english : {"Title:", "Controller:", "Package:", "Step:", "Progress:",
                                    "Box ", "Label:", "Result:", "The controller"}) {
            EXPECT_NE(line.rfind(english, 0), 0u) << line;
        }
    }

    const e2e::ProgramResult help = e2e::RunProgram({"--help"}, {}, chinese);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.PrintedStarting("用法：")) << help.Transcript();
    // --wait without --yes is a usage error, found before any controller matters. It shows that
    // messages about the command line are translated as well as those of a run.
    const e2e::ProgramResult refused = e2e::RunProgram({"--wait", "5"}, {}, chinese);
    EXPECT_EQ(refused.exitCode, 64);
    EXPECT_NE(refused.errors.find("--wait 需要与 --yes 一起使用"), std::string::npos)
        << refused.Transcript();
}

// What the program composes itself is Chinese under zh_CN, the package's problems included:
// left are names (the program's, the file's, SHA-256), numbers and the checksum's hex.
TEST_F(Cli, ChineseRefusalsSayThePackagesProblemInChinese) {
    const e2e::RunOptions chinese{false, {"LC_ALL=zh_CN.UTF-8"}, true, {}};
    std::vector<uint8_t> cut = SoundPackage();
    // 20 bytes is less than the 28 of one record header, so the program has no product or address
    // to go by.
    cut.resize(20);  // not even a header
    pkg::ImageRecord high;
    high.productId = 0x2002;
    high.deviceType = 1;
    // With 0x200 bytes the body ends at 0x80000100 and so crosses 0x80000000, where the module's
    // addresses begin. The start address alone would look acceptable; the refusal depends on start
    // and length together.
    high.address = 0x7FFFFF00;
    high.body = pkg::PatternImage(0x200, 1);
    const std::string sound = Write("sound.dat", SoundPackage());
    {
        std::ofstream listing(sound + ".sha256");
        // 64 hex digits form a well-shaped sum that does not match this package. The run therefore
        // reaches the message about a mismatch and not the one about an unreadable listing.
        listing << std::string(64, 'a') << "  sound.dat\n";
    }
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"cut", {"update", Write("cut.dat", cut), "--yes"}},
        {"a range into the module's flash",
         {"update", Write("high.dat", pkg::BuildPackage({high})), "--yes"}},
        {"no package", {"info", Write("noise.dat", std::vector<uint8_t>(100, 0xEE))}},
        {"a checksum listed beside it", {"update", sound, "--yes"}},
    };
    // Everything that may stay in Latin letters. The order counts, since alternatives are tried
    // from left to right: with the plain digits first, a sum such as "12ab..." would lose its 12
    // and leave "ab" behind as if it were a word.
    const std::regex allowed(
        "orvane-update|SHA-256|\\*?\\.dat|[A-Za-z0-9_./-]+\\.dat(\\.sha256)?|/[^ "
        "，。：；]*|0x[0-9a-fA-F]+|[0-9a-f]{64}|"
        "[0-9]+");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const e2e::ProgramResult run = e2e::RunProgram(c.args, {}, chinese);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, 64) << run.Transcript();
        // An empty text contains no English either, so without this a silent refusal would pass.
        ASSERT_FALSE(run.errors.empty()) << run.Transcript();
        const std::string words = std::regex_replace(run.errors, allowed, "");
        // Two Latin letters in a row count as a word left untranslated. A single letter is let
        // through.
        EXPECT_FALSE(std::regex_search(words, std::regex("[A-Za-z]{2,}"))) << run.errors;
    }
}

// An interactive session on a pseudo-terminal: u presses "USB Update", the version question
// is answered, and q closes once the keys are asked for again.
struct Session {
    // Sent as it stands, without Enter being added: "\n" accepts, while a single "c" cancels at
    // once.
    std::string answer;   // typed at the version question
    std::string warning;  // typed at the warning before a package that is not newer
    // Tells the first key prompt, where the update is started, from the later ones, where the
    // session is closed.
    int keyPrompts = 0;
};

// Runs the program on a terminal with a callback that answers each prompt by the start of its
// line. With pressUpdate false the first key is already q, so the session ends without an update.
// The default warning answer, Enter, cancels, which means a test whose package is not newer has to
// pass the confirming word itself.
e2e::ProgramResult Interactive(const std::vector<std::string>& args, const std::string& answer,
                               bool pressUpdate = true, const std::string& warning = "\n") {
    // The callback holds the pointer by value, so copies of it go on counting in the same Session.
    // A counter captured by value would start over in each copy.
    auto session = std::make_shared<Session>();
    session->answer = answer;
    session->warning = warning;
    return e2e::RunProgram(
        args,
        [session, pressUpdate](const std::string& line, e2e::ProgramControl& control) {
            if (line.rfind("Keys: ", 0) == 0) {
                // The first time, press the button; once the update has ended, close.
                control.Type(++session->keyPrompts == 1 && pressUpdate ? "u" : "q");
            } else if (line.rfind("Box [Orvane Update v2.00]: New firmware", 0) == 0) {
                // The two specific prefixes have to be tested before the general "Box " below.
                // That one matches them too and would answer the question with Enter whatever the
                // case had asked for.
                control.Type(session->answer);
            } else if (line.rfind("Box [Orvane Update v2.00]: Warning: ", 0) == 0) {
                control.Type(session->warning);
            } else if (line.rfind("Box ", 0) == 0) {
                control.Type("\n");  // the result's box: OK
            }
        },
        e2e::RunOptions{true, {}, true, {}});
}

TEST_F(Cli, InteractiveSessionsExitWithTheLastUpdatesResult) {
    const std::string sound = Write("fw.dat", SoundPackage());
    // As in CliPackages::Make: a sound package for product 0x7777, so that the session fails at
    // matching and not at reading the file.
    pkg::ImageRecord other;
    other.version = 110;
    other.address = kImageAddress;
    other.productId = 0x7777;
    other.deviceType = kDeviceType;
    other.body = image;
    const std::string noImage = Write("other.dat", pkg::BuildPackage({other}));
    const struct {
        const char* name;
        std::string package;
        std::string answer;
        // False leaves the session without an update, and then the exit code is 0. That keeps
        // "nothing attempted" apart from the cancelled question and the missing image, which both
        // give 3.
        bool press;
        bool unplug;
        int exitCode;
    } cases[] = {
        {"updated", sound, "\n", true, false, 0},
        {"version question cancelled", sound, "c", true, false, 3},
        {"no image for the controller", noImage, "\n", true, false, 3},
        {"controller unplugged during the transfer", sound, "\n", true, true, 1},
        {"nothing attempted", sound, "\n", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
        if (c.unplug) {
            sim::Fault unplug{sim::Fault::Kind::kRemove};
            // The controller disappears at report 60, once the exchange is well under way. The
            // session then exits with 1, a failed update, and not with the 3 of one that was
            // declined.
            unplug.fromReport = 60;
            controller.AddFault(unplug);
        }
        e2e::HidrawBus caseHidraw(caseBus);
        const e2e::ProgramResult run = Interactive({"--package", c.package}, c.answer, c.press);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
    }
}

// However the version question is cancelled, the result says so: nothing was written, and the
// package (which does hold an image for the controller) is not blamed.
TEST_F(Cli, CancellingTheVersionQuestionSaysCancelledInBothLanguages) {
    const struct {
        const char* name;
        std::string key;  // typed at the question, or
        // 0 means that the key is typed instead. A row uses one of the two, and the callback looks
        // at the signal first.
        int signal;       // sent at it
        bool chinese;
        const char* result;
    } cases[] = {
        {"c", "c", 0, false, "Result: cancelled; nothing was written to the controller"},
        {"Ctrl+C", "", SIGINT, false, "Result: cancelled; nothing was written to the controller"},
        {"SIGTERM", "", SIGTERM, false, "Result: cancelled; nothing was written to the controller"},
        {"c, in Chinese", "c", 0, true, "结果：已取消；未向手柄写入任何内容"},
    };
    const std::string package = Write("fw.dat", SoundPackage());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
        e2e::HidrawBus caseHidraw(caseBus);
        int keyPrompts = 0;
        e2e::RunOptions options{true, {}, true, {}};
        if (c.chinese) options.env.push_back("LC_ALL=zh_CN.UTF-8");
        const e2e::ProgramResult run = e2e::RunProgram(
            {"--package", package},
            [&](const std::string& line, e2e::ProgramControl& control) {
                // Both languages are matched in one callback, so the Chinese row runs through the
                // same steps. Matching English alone would leave its prompts unanswered until the
                // run timed out.
                if (line.rfind("Keys: ", 0) == 0 || line.rfind("按键：", 0) == 0) {
                    control.Type(++keyPrompts == 1 ? "u" : "q");
                } else if (line.rfind("Box [Orvane Update v2.00]: New firmware", 0) == 0 ||
                           line.rfind("提示框 [Orvane Update v2.00]：新固件", 0) == 0) {
                    if (c.signal != 0) {
                        control.Signal(c.signal);
                    } else {
                        control.Type(c.key);
                    }
                }
            },
            options);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        // A signal at the question gives the same code as the key c: it counts as a cancelled
        // update and not as a program that was killed.
        EXPECT_EQ(run.exitCode, 3) << run.Transcript();
        EXPECT_TRUE(run.Printed(c.result)) << run.Transcript();
        // A package without an image for the controller exits with 3 as well, so the code cannot
        // tell the two apart. Only the text can, and it is checked in both languages.
        EXPECT_EQ(run.Transcript().find("no image"), std::string::npos) << run.Transcript();
        EXPECT_EQ(run.Transcript().find("没有适用于此手柄的映像"), std::string::npos)
            << run.Transcript();
        EXPECT_TRUE(controller.Erases().empty());
        EXPECT_TRUE(controller.Writes().empty());
    }
}

// A package that is not newer is warned of first, on its own: Enter (or any other answer)
// cancels and leaves the controller as it was; only the word for it (older, reinstall) leads on
// to the version question, which then decides as ever.
TEST_F(Cli, InteractiveWarnsOfAPackageThatIsNotNewerBeforeTheVersionQuestion) {
    // Whole lines, compared with Printed: each names both the versions and what going on would
    // mean, so a warning of the wrong kind does not match.
    const std::string older =
        "Box [Orvane Update v2.00]: Warning: the package's firmware 1.00 is older than the "
        "controller's 1.02. Nothing has been written yet. Go on only if you mean to go back to "
        "it; Cancel leaves the controller as it is.";
    const std::string same =
        "Box [Orvane Update v2.00]: Warning: the package's firmware 1.02 is the version the "
        "controller already runs. Nothing has been written yet. Go on only if you mean to write "
        "the same firmware again; Cancel leaves the controller as it is.";
    const struct {
        const char* name;
        uint32_t packageVersion;
        // Ends in a newline because the warning takes a whole word, unlike the version question
        // with its single key. The rows show how it is read: " OLDER " passes despite its blanks
        // and capitals, "y" does not, and "older" does not confirm a reinstall.
        std::string warningAnswer;
        std::string warning;  // the warning's line; empty: none
        bool asked;           // the version question came
        std::string answer;   // to it, were it asked
        int exitCode;
        sim::Mode mode = sim::Mode::kBootLoader;
    } cases[] = {
        {"older, Enter cancels", 100, "\n", older, false, "\n", 3},
        {"older, another answer cancels", 100, "y\n", older, false, "\n", 3},
        {"older, confirmed", 100, "older\n", older, true, "\n", 0},
        {"older, confirmed, then the version cancelled", 100, " OLDER \n", older, true, "c", 3},
        {"older, application firmware, Enter cancels", 100, "\n", older, false, "\n", 3,
         sim::Mode::kApplication},
        {"the same, Enter cancels", kControllerVersion, "\n", same, false, "\n", 3,
         sim::Mode::kApplication},
        {"the same, older is not its word", kControllerVersion, "older\n", same, false, "\n", 3,
         sim::Mode::kApplication},
        {"the same, reinstalled", kControllerVersion, "reinstall\n", same, true, "\n", 0,
         sim::Mode::kApplication},
        // In the boot loader the same version is what an update cut short leaves behind.
        {"the same in the boot loader: no warning", kControllerVersion, "", "", true, "\n", 0},
        {"newer: no warning", 110, "", "", true, "\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(c.mode));
        e2e::HidrawBus caseHidraw(caseBus);
        const std::string package = Write("fw.dat", SoundPackage(c.packageVersion));

        const e2e::ProgramResult run =
            Interactive({"--package", package}, c.answer, true, c.warningAnswer);

        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        // A negative index means that the line was not printed. The comparisons below turn that
        // into yes or no and hold it against the row, so a warning too many fails just as a
        // missing one does.
        const int warned = run.LineStarting("Box [Orvane Update v2.00]: Warning: ");
        const int asked = run.LineStarting("Box [Orvane Update v2.00]: New firmware");
        EXPECT_EQ(warned >= 0, !c.warning.empty()) << run.Transcript();
        EXPECT_EQ(asked >= 0, c.asked) << run.Transcript();
        if (!c.warning.empty()) {
            EXPECT_TRUE(run.Printed(c.warning)) << run.Transcript();
            if (c.asked) {
                // Meaningful only where both lines exist, which the two comparisons above have
                // established for these rows. It shows that the question waits for the warning's
                // answer.
                EXPECT_LT(warned, asked) << run.Transcript();
            }
        }
        // In these rows the exit code 0 goes with a completed update and 3 with a cancelled one,
        // so a separate column for it is not needed.
        const bool written = c.exitCode == 0;
        // The evidence depends on the mode: erases and flash contents in the boot loader, the
        // received header in application mode. Comparing with a bool checks both directions, that
        // a confirmed update was written and that a cancelled one was not.
        if (c.mode == sim::Mode::kBootLoader) {
            EXPECT_EQ(!controller.Erases().empty(), written);
            EXPECT_EQ(controller.ReadFlash(kImageAddress, kImageBytes) == image, written);
        } else {
            EXPECT_EQ(controller.ReceivedHeader().has_value(), written);
        }
    }
}

// Application mode: once the end message has gone out, the controller has the whole firmware
// and may be taking it on. A stop while the program waits for its restart must not say that it
// keeps the firmware it had.
TEST_F(Cli, StopWhileTheControllerTakesTheEndSaysTheFirmwareWasSent) {
    // A controller that takes its time copying the image into place before it restarts (within
    // the program's bound for it): the stop comes during the wait.
    constexpr uint32_t kCopyMs = 20'000;
    const struct {
        const char* name;
        int signal;
        bool chinese;
        const char* result;
    } cases[] = {
        {"SIGTERM", SIGTERM, false,
         "Result: the update was stopped after the whole firmware was sent and its end command "
         "had gone out, before the controller was seen to restart"},
        {"Ctrl+C, in Chinese", SIGINT, true,
         "结果：更新在整个固件已发送、结束命令也已发出之后被停止，当时尚未看到手柄重新启动"},
    };
    const std::string package = Write("fw.dat", SoundPackage());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::ControllerConfig config = e2e::MatchingController(sim::Mode::kApplication);
        // Keeps the controller on the bus for 20 seconds after the end message. The signal then
        // arrives while the program is waiting and not after the restart has been seen.
        config.copyAfterEndMs = kCopyMs;
        sim::Controller& controller = caseBus.Plug(config);
        e2e::HidrawBus caseHidraw(caseBus);
        // 0 means that the program has not started yet. The hook tests for it because kill with a
        // process ID of 0 signals the caller's whole process group, the test included. Both values
        // are atomic, since the hook and the start callback need not run on the test's own thread.
        std::atomic<pid_t> pid{0};
        std::atomic<bool> signalled{false};
        caseHidraw.SetWriteHook([&](size_t) {
            // The order matters: exchange comes last, so the flag is set only when the signal is
            // really sent. It returns the old value, so later reports find true and send no second
            // signal.
            if (pid.load() != 0 && controller.EndReceived() && !signalled.exchange(true)) {
                kill(pid.load(), c.signal);
            }
        });
        // The last option is called with the process ID once the program has started. That is how
        // the hook learns whom to signal.
        e2e::RunOptions options{false, {}, true, [&](int started) { pid = started; }};
        if (c.chinese) options.env.push_back("LC_ALL=zh_CN.UTF-8");
        const e2e::ProgramResult run = e2e::RunProgram({"update", package, "--yes"}, {}, options);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        // Without the signal the update would simply finish, and the checks below would describe
        // another kind of run.
        ASSERT_TRUE(signalled.load()) << run.Transcript();
        // The same code as for a controller that came back wrong: the firmware went out, but the
        // update was not confirmed.
        EXPECT_EQ(run.exitCode, 5) << run.Transcript();
        EXPECT_TRUE(run.PrintedStarting(c.result)) << run.Transcript();
        // Both wordings are looked for in both runs, so the claim is caught even if it appears in
        // the other language.
        for (const char* kept : {"keeps the firmware it had", "保留原有固件"}) {
            EXPECT_EQ(run.Transcript().find(kept), std::string::npos) << run.Transcript();
        }
        // The controller does hold the whole image at this point, which is what makes "the whole
        // firmware was sent" a true statement.
        EXPECT_EQ(controller.ReceivedImage(), image);
    }
}

}  // namespace
