// The copy of what an update replaces, from the window: the check box in each mode, the file in
// the user's data folder and what it holds, and a copy that cannot be saved stopping the update
// before its erase.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "boot/BootProtocol.h"
#include "gui/BackupPanel.h"
#include "gui/UpdateWindow.h"
#include "gui/WindowBackup.h"
#include "package/BackupFile.h"
#include "tests/gui/Harness.h"
#include "tests/support/PackageBuilder.h"

namespace guitest {
namespace {

namespace fs = std::filesystem;

const QString kOk = QStringLiteral("OK");
const QString kUpdate = QStringLiteral("Update");

// A file that cannot be opened yields an empty vector instead of an exception, so a missing copy
// shows up as a failed comparison in the caller.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The .dat files in `folder` (none when it is not there).
std::vector<std::string> Copies(const std::string& folder) {
    std::vector<std::string> copies;
    std::error_code error;
    // The error_code overload matters: for a folder that does not exist it gives the end iterator
    // where the plain overload would throw, so the loop is skipped and the list stays empty.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        // extension() takes the last suffix, so "c.dat.sha256" counts as ".sha256" and a copy's
        // checksum file is not taken for a second copy.
        if (entry.path().extension() == ".dat") copies.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting makes the result the same on each run.
    std::sort(copies.begin(), copies.end());
    return copies;
}

// Reads up to four bytes as a little-endian number: 6E 00 00 00 gives 0x6E, which is 110. Missing
// bytes count as zero and bytes past the fourth are ignored. Each byte is widened to uint32_t
// before the shift, so a high top byte does not land in the sign bit of an int.
uint32_t Le(const std::vector<uint8_t>& bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes.size() && i < 4; ++i) value |= uint32_t{bytes[i]} << (8 * i);
    return value;
}

// What the controller holds in the range an update of `length` bytes erases, as its backup.
pkg::BackupContents Held(const sim::Controller& controller, uint32_t length) {
    pkg::BackupContents contents;
    contents.productId = orvtest::kSimProductId;
    contents.deviceType = orvtest::kSimDeviceType;
    contents.main.address = orvtest::kMainFlashAddress;
    contents.main.bytes = controller.ReadFlash(orvtest::kMainFlashAddress, length);
    // The version comes from its own word in flash, read separately from the image range. Like the
    // image bytes it is what the flash holds at the moment of the call, so a caller that wants the
    // replaced firmware must call this before the update runs.
    contents.main.version = Le(controller.ReadFlash(boot::kFwVersionAddress, 4));
    return contents;
}

TEST(BackupTest, InTheBootLoaderTheBoxIsOnAndItsFileHoldsWhatTheUpdateReplaced) {
    // Both passes build a fresh harness and controller, so the second starts again from the old
    // firmware and the default state of the box.
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept (the default)" : "the box cleared");
        Harness run;
        run.keepBackup = true;
        sim::Controller& controller = run.Plug({});  // the boot loader, firmware 1.02
        run.Start();
        gui::BackupPanel* panel = run.Window()->Backup();
        EXPECT_TRUE(panel->Box()->isChecked());
        EXPECT_TRUE(panel->Box()->isEnabled());
        EXPECT_FALSE(panel->Why()->isVisible());
        EXPECT_TRUE(
            panel->FolderLine()->text().contains(QString::fromStdString(run.BackupFolder())))
            << panel->FolderLine()->text().toStdString();
        // The box starts checked, so a single click clears it; the kept case leaves it untouched.
        if (!keep) Harness::Click(panel->Box());
        EXPECT_EQ(panel->Box()->isChecked(), keep);

        // Taken before the button is pressed, because the update overwrites this range and the
        // copy is later compared with these contents.
        const pkg::BackupContents before =
            Held(controller, static_cast<uint32_t>(run.image.size()));
        // The answers are queued in the order the update asks for them, and before Press, which
        // sets off the questions.
        run.user.Then(User::ChooseFile(run.WriteGoodPackage(110)));
        run.user.Then(User::Click(kUpdate));
        run.user.Then(User::Click(kOk));  // the success
        run.Press();
        ASSERT_TRUE(run.WaitForResult());
        EXPECT_EQ(run.host->Result(), run::Outcome::kUpdated);
        EXPECT_EQ(controller.ReadFlash(orvtest::kMainFlashAddress,
                                       static_cast<uint32_t>(run.image.size())),
                  run.image);
        const std::vector<Seen> boxes = run.user.Boxes();
        // Two boxes: the confirmation, then the result. The file choice is not among them. This
        // has to be an ASSERT since boxes[1] is indexed next.
        ASSERT_EQ(boxes.size(), 2u);
        const QString success = boxes[1].text;

        const std::vector<std::string> copies = Copies(run.BackupFolder());
        // Without a copy the success text must be exactly the standard one, with nothing about a
        // backup appended.
        if (!keep) {
            EXPECT_TRUE(copies.empty());
            EXPECT_EQ(success, Text(4));
            EXPECT_EQ(run.user.Unexpected(), 0);
            continue;
        }
        ASSERT_EQ(copies.size(), 1u);
        const QString name = QString::fromStdString(fs::path(copies[0]).filename().string());
        // The name carries the firmware being replaced, 1.02, not the version of the new package.
        // The last two groups of digits differ from run to run, so their lengths alone are
        // checked.
        EXPECT_TRUE(QRegularExpression(
                        QStringLiteral("^orvane-2002-01-firmware-1\\.02-\\d{8}-\\d{6}\\.dat$"))
                        .match(name)
                        .hasMatch())
            << name.toStdString();
        // A byte-for-byte match with a package built from the earlier snapshot: the file must hold
        // the old firmware, old version word included, in installable form.
        EXPECT_EQ(ReadAll(copies[0]), pkg::BuildBackupPackage(before));
        EXPECT_TRUE(fs::exists(copies[0] + ".sha256"));
        // The dialog's own word first, as it is, then where the copy is.
        EXPECT_TRUE(success.startsWith(Text(4) + QStringLiteral("\n\n"))) << success.toStdString();
        EXPECT_TRUE(success.contains(QString::fromStdString(copies[0]))) << success.toStdString();
        EXPECT_EQ(run.user.Unexpected(), 0);
    }
}

TEST(BackupTest, InApplicationModeTheBoxIsOffAndSaysWhyAndTheUpdateTakesNoCopy) {
    Harness run;
    run.keepBackup = true;
    sim::ControllerConfig config;
    config.mode = sim::Mode::kApplication;
    run.Plug(config);
    run.Start();
    gui::BackupPanel* panel = run.Window()->Backup();
    EXPECT_FALSE(panel->Box()->isChecked());
    EXPECT_FALSE(panel->Box()->isEnabled());
    EXPECT_TRUE(panel->Why()->isVisible());
    EXPECT_TRUE(panel->Why()->text().contains(QStringLiteral("LB+RB")));

    run.user.Then(User::ChooseFile(run.WriteGoodPackage(110)));
    run.user.Then(User::Click(kUpdate));
    run.user.Then(User::Click(kOk));  // the success
    run.Press();
    ASSERT_TRUE(run.WaitForResult());
    EXPECT_EQ(run.host->Result(), run::Outcome::kUpdated);
    EXPECT_EQ(run.user.Boxes().back().text, Text(4));
    // Stronger than finding no copies: the folder itself must not have been created.
    EXPECT_FALSE(fs::exists(run.BackupFolder()));
    EXPECT_EQ(run.user.Unexpected(), 0);
}

TEST(BackupTest, ACopyThatCannotBeSavedStopsTheUpdateBeforeItsEraseAndSaysSo) {
    Harness run;
    run.keepBackup = true;
    sim::Controller& controller = run.Plug({});
    // The data folder's own folder is a file: no copy can go there.
    const fs::path blocked = fs::path(run.BackupFolder()).parent_path();
    // For a backup folder X/Y/Z this creates X, and the next line puts a plain file at X/Y, so Z
    // cannot be created beneath it. The temporary stream closes at the end of its statement, so
    // the file is in place before the window starts.
    fs::create_directories(blocked.parent_path());
    std::ofstream(blocked) << "not a folder";
    run.Start();
    const std::vector<uint8_t> before =
        controller.ReadFlash(orvtest::kMainFlashAddress, static_cast<uint32_t>(run.image.size()));
    run.user.Then(User::ChooseFile(run.WriteGoodPackage(110)));
    run.user.Then(User::Click(kUpdate));
    run.user.Then(User::Click(kOk));  // the failure
    run.Press();
    ASSERT_TRUE(run.WaitForResult());
    EXPECT_EQ(run.host->Result(), run::Outcome::kUpdateFailed);
    const Seen failure = run.user.Boxes().back();
    EXPECT_EQ(failure.icon, QMessageBox::Critical);
    EXPECT_TRUE(failure.text.startsWith(Text(7))) << failure.text.toStdString();
    EXPECT_TRUE(failure.text.contains(QStringLiteral("backup could not be saved")))
        << failure.text.toStdString();
    EXPECT_TRUE(failure.text.contains(QStringLiteral("keeps its firmware")))
        << failure.text.toStdString();
    // Nothing erased, nothing written: the controller holds what it held.
    EXPECT_TRUE(controller.Erases().empty());
    EXPECT_EQ(
        controller.ReadFlash(orvtest::kMainFlashAddress, static_cast<uint32_t>(run.image.size())),
        before);
    // After the failure the window must be ready for another try, with both the button and the box
    // usable again.
    EXPECT_TRUE(run.ButtonEnabled());
    EXPECT_TRUE(run.Window()->Backup()->Box()->isEnabled());
    EXPECT_EQ(run.user.Unexpected(), 0);
}

// A copy never replaces an earlier one: a second update in the same second takes the next name.
TEST(BackupTest, ATakenNameGetsTheNextNumber) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const std::string folder =
        (fs::temp_directory_path() / ("orvgui-names-" + std::to_string(getpid()))).string();
    fs::create_directories(folder);
    // Numbering starts at 2 and goes up until a name is free: with c.dat and c-2.dat present the
    // answer is c-3.dat. A leftover checksum file alone also makes its name taken, since a new
    // copy under that name would clash with it.
    const struct {
        const char* name;
        std::vector<std::string> taken;
        std::string expected;
    } rows[] = {
        {"free", {}, "c.dat"},
        {"the file taken", {"c.dat"}, "c-2.dat"},
        {"only its sum taken", {"c.dat.sha256"}, "c-2.dat"},
        {"two taken", {"c.dat", "c-2.dat"}, "c-3.dat"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Files left by the previous row would count as taken names, so the folder is emptied
        // first.
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
        for (const std::string& taken : row.taken) std::ofstream(fs::path(folder) / taken) << "x";
        EXPECT_EQ(gui::FreeBackupPath(folder, "c.dat"), (fs::path(folder) / row.expected).string());
    }
    // The loop uses EXPECT, which does not leave the test on a mismatch, so this cleanup still
    // runs after a failed row.
    fs::remove_all(folder);
}

}  // namespace
}  // namespace guitest
