// The package the user chose, as the window judges it before the version question: each class
// of problem refused in a box that says what to do, the controller untouched; a package that
// is not newer asked about in a warning whose Enter is Cancel. And several controllers: the
// window asks which one the update is for.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "app/Reasons.h"
#include "gui/UpdateWindow.h"
#include "tests/gui/Harness.h"
#include "tests/support/PackageBuilder.h"

namespace guitest {
namespace {

using run::Outcome;

const QString kOk = QStringLiteral("OK");
const QString kCancel = QStringLiteral("Cancel");
const QString kUpdate = QStringLiteral("Update");  // the version question's OK

bool Untouched(sim::Controller& controller) {
    return controller.Erases().empty() && controller.Writes().empty();
}

TEST(PackageTest, ABrokenPackageIsRefusedBeforeTheVersionQuestionAndNothingIsWritten) {
    ScopedLanguage english("C");
    const std::vector<uint8_t> image = pkg::PatternImage(0x3000, 0x21);
    pkg::ImageRecord other;
    other.version = 110;
    other.address = orvtest::kMainFlashAddress;
    other.productId = 0x7777;
    other.deviceType = 4;
    other.body = image;
    // A whole record for another controller, then this controller's image cut in its middle.
    const std::vector<uint8_t> whole =
        orvtest::PackageBuilder().Record(other).Main(image, 110).Bytes();
    const std::vector<uint8_t> cut(whole.begin(),
                                   whole.end() - static_cast<ptrdiff_t>(image.size() / 2));
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        Outcome outcome;
        const char* says;
    } rows[] = {
        {"empty", {}, Outcome::kNotAPackage, "is not a firmware package: the file is empty"},
        {"too short", std::vector<uint8_t>(9, 0x41), Outcome::kNotAPackage,
         "is not a firmware package: it holds only 9 bytes"},
        {"no record", std::vector<uint8_t>(4096, 0xC3), Outcome::kNotAPackage,
         "is not a firmware package: not even its first record is whole"},
        {"cut in the image", cut, Outcome::kPackageDamaged, "is incomplete"},
        {"for another controller", pkg::BuildPackage({other}), Outcome::kNoImage,
         "holds no image for this controller (product 0x2002, type 1); it has images for "
         "product 0x7777 type 4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness run;
        sim::Controller& controller = run.Plug({});
        run.Start();
        const std::string path = run.WritePackage(row.bytes);
        run.user.Then(User::ChooseFile(path));
        run.user.Then(User::Click(kOk));  // the refusal
        run.Press();
        ASSERT_TRUE(run.WaitForResult());
        EXPECT_EQ(run.host->Result(), row.outcome);
        const std::vector<Seen>& seen = run.user.SeenDialogs();
        // The file dialog, then the refusal: no version question.
        ASSERT_EQ(seen.size(), 2u);
        const Seen& refusal = seen[1];
        EXPECT_EQ(refusal.caption, Text(6));
        EXPECT_EQ(refusal.icon, QMessageBox::Critical);
        EXPECT_EQ(refusal.buttons, QStringList{kOk});
        EXPECT_TRUE(refusal.text.contains(QString::fromStdString(path)));
        EXPECT_TRUE(refusal.text.contains(QString::fromLatin1(row.says)))
            << refusal.text.toStdString();
        EXPECT_TRUE(refusal.text.contains(QStringLiteral("Nothing was written")))
            << refusal.text.toStdString();
        EXPECT_TRUE(Untouched(controller));
        EXPECT_TRUE(run.ButtonEnabled());
        EXPECT_FALSE(run.DoneShown());
        EXPECT_EQ(run.user.Unexpected(), 0);
    }
}

// The warning comes first, on its own: Enter is Cancel, and the button that goes on says what
// it does. Only then comes the version question, as it always is.
TEST(PackageTest, APackageThatIsNotNewerIsWrittenOnlyAfterAWarningWhoseEnterIsCancel) {
    ScopedLanguage english("C");
    const QString installOlder = QStringLiteral("Install older firmware");
    const QString reinstall = QStringLiteral("Reinstall the same firmware");
    const std::string older = ReasonText(Reason::kWarnOlder, "1.00", "1.02");
    const std::string same = ReasonText(Reason::kWarnReinstall, "1.02");
    const struct {
        const char* name;
        sim::Mode mode;
        uint32_t version;
        std::string warning;
        QString confirm;      // the warning's button that goes on
        User::Answer answer;  // to the warning
        Outcome outcome;
    } rows[] = {
        {"older, Enter", sim::Mode::kBootLoader, 100, older, installOlder,
         User::Key(Qt::Key_Return), Outcome::kCancelled},
        {"older, Cancel", sim::Mode::kBootLoader, 100, older, installOlder, User::Click(kCancel),
         Outcome::kCancelled},
        {"older, installed", sim::Mode::kBootLoader, 100, older, installOlder,
         User::Click(installOlder), Outcome::kUpdated},
        {"the same, Enter", sim::Mode::kApplication, 0x66, same, reinstall,
         User::Key(Qt::Key_Return), Outcome::kCancelled},
        {"the same, reinstalled", sim::Mode::kApplication, 0x66, same, reinstall,
         User::Click(reinstall), Outcome::kUpdated},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness run;
        sim::ControllerConfig config;  // firmware 1.02
        config.mode = row.mode;
        sim::Controller& controller = run.Plug(config);
        run.Start();
        run.user.Then(User::ChooseFile(run.WriteGoodPackage(row.version)));
        run.user.Then(row.answer);
        const bool written = row.outcome == Outcome::kUpdated;
        if (written) {
            run.user.Then(User::Click(kUpdate));  // the version question
            run.user.Then(User::Click(kOk));      // the success
        }
        run.Press();
        ASSERT_TRUE(run.WaitForResult());
        EXPECT_EQ(run.host->Result(), row.outcome);
        const std::vector<Seen>& seen = run.user.SeenDialogs();
        ASSERT_EQ(seen.size(), written ? 4u : 2u);
        const Seen& warning = seen[1];
        EXPECT_EQ(warning.caption, Text(6));
        EXPECT_EQ(warning.text.toStdString(), row.warning);
        EXPECT_EQ(warning.icon, QMessageBox::Warning);
        EXPECT_EQ(warning.buttons, (QStringList{row.confirm, kCancel}));
        EXPECT_EQ(warning.defaultButton, kCancel);
        if (written) {
            // The version question as it always is, after the warning.
            EXPECT_TRUE(seen[2].text.startsWith(Text(5) + QStringLiteral(" ")))
                << seen[2].text.toStdString();
            EXPECT_EQ(seen[2].buttons, (QStringList{kUpdate, kCancel}));
            EXPECT_EQ(seen[2].defaultButton, kUpdate);
            EXPECT_TRUE(run.DoneText().endsWith(
                QStringLiteral("runs firmware ") +
                QString::fromStdString(row.version == 100 ? "1.00" : "1.02")));
        }
        if (row.mode == sim::Mode::kBootLoader) {
            EXPECT_EQ(Untouched(controller), !written);
        } else {
            EXPECT_EQ(controller.ReceivedHeader().has_value(), written);
        }
        EXPECT_TRUE(run.ButtonEnabled());
        EXPECT_EQ(run.user.Unexpected(), 0);
    }
}

TEST(ControllersTest, WithSeveralAttachedTheWindowAsksWhichOneIsUpdated) {
    ScopedLanguage english("C");
    Harness run;
    sim::ControllerConfig first;
    sim::ControllerConfig second;
    second.fwVersion = 0x64;  // 1.00
    sim::Controller& one = run.Plug(first);
    sim::Controller& two = run.Plug(second);
    run.Start(/*following=*/true);

    // Cancelled: nothing is pressed.
    run.user.Then([](QDialog* dialog) { dialog->reject(); });
    run.Press();
    EXPECT_FALSE(run.dlg->IsUpdateRunning());
    ASSERT_EQ(run.user.SeenDialogs().size(), 1u);
    const Seen choice = run.user.SeenDialogs()[0];
    EXPECT_EQ(choice.kind, QStringLiteral("choice"));
    EXPECT_EQ(choice.items.size(), 2);
    EXPECT_TRUE(choice.items[0].startsWith(QStringLiteral("Boot loader at ")));

    // The second: identified before anything else, then updated, the first left alone.
    run.user.Then(User::ChooseItem(1));
    run.user.Then(User::ChooseFile(run.WriteGoodPackage(110)));
    run.user.Then(User::Click(kUpdate));
    run.user.Then(User::Click(kOk));
    run.Press();
    ASSERT_TRUE(run.WaitFor([&] { return run.user.AllAnswered() && !run.dlg->IsUpdateRunning(); }));
    const std::vector<Seen>& seen = run.user.SeenDialogs();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3].text.toStdString().find("current is 1.00") != std::string::npos, true)
        << seen[3].text.toStdString();
    EXPECT_EQ(seen[4].text, Text(4));
    EXPECT_TRUE(Untouched(one));
    EXPECT_EQ(two.ReadFlash(orvtest::kMainFlashAddress, static_cast<uint32_t>(run.image.size())),
              run.image);
    EXPECT_EQ(run.user.Unexpected(), 0);
}

}  // namespace
}  // namespace guitest
