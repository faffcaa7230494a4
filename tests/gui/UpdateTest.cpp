// A whole update in the window, in each mode, against the simulated controller: the file
// dialog, the version question, the window during the update, the success box and the
// controller's return; closing the window during an update; a controller that does not come
// back as updated.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "app/Reasons.h"
#include "gui/GuiTexts.h"
#include "gui/UpdateWindow.h"
#include "platform/Trace.h"
#include "tests/gui/Harness.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/VerdictRows.h"

namespace guitest {
namespace {

using run::Outcome;

const QString kOk = QStringLiteral("OK");
const QString kCancel = QStringLiteral("Cancel");
// The questions' buttons, named by what they do.
const QString kUpdate = QStringLiteral("Update");
const QString kStop = QStringLiteral("Stop the update");
const QString kKeepUpdating = QStringLiteral("Keep updating");
// Reports from the press to a point in the middle of the image in either mode (the boot
// loader's erase polls and 267 packets; the application's header and 384 frames).
constexpr int kMiddleOfTheImage = 150;

QString VersionQuestion(const char* package, const char* current) {
    return Text(5) + QStringLiteral(" %1 ").arg(QString::fromLatin1(package)) + Text(15) +
           QStringLiteral(" ") + QString::fromLatin1(current);
}

bool Holds(sim::Controller& controller, sim::Mode mode, const std::vector<uint8_t>& image) {
    if (mode == sim::Mode::kBootLoader) {
        return controller.ReadFlash(orvtest::kMainFlashAddress,
                                    static_cast<uint32_t>(image.size())) == image;
    }
    return controller.ReceivedImage() == image && controller.EndReceived();
}

TEST(UpdateTest, AWholeUpdateInEachModeShowsEachStepAndTheFirmwareTheControllerRunsAfter) {
    for (const sim::Mode mode : {sim::Mode::kBootLoader, sim::Mode::kApplication}) {
        const bool boot = mode == sim::Mode::kBootLoader;
        SCOPED_TRACE(boot ? "boot loader" : "application");
        Harness run;
        sim::ControllerConfig config;
        config.mode = mode;
        sim::Controller& controller = run.Plug(config);
        run.Start();
        const std::string package = run.WriteGoodPackage(110);
        EXPECT_TRUE(run.Title().contains(QStringLiteral("1.02")));

        Hold hold;
        hold.Arm(controller, kMiddleOfTheImage);
        run.user.Then(User::ChooseFile(package));
        run.user.Then(User::Click(kUpdate));  // the version question
        run.Press();
        ASSERT_TRUE(run.WaitFor([&] { return hold.Held(); }));
        // In the middle of the image: the bar has moved, the button waits, nothing is told yet.
        ASSERT_TRUE(run.WaitFor([&] { return run.Progress() > 0; }));
        EXPECT_LT(run.Progress(), 100);
        EXPECT_FALSE(run.ButtonEnabled());
        EXPECT_FALSE(run.DoneShown());
        EXPECT_TRUE(run.Title().contains(QStringLiteral("1.02")));

        run.user.Then(User::Click(kOk));  // the success box
        hold.Release();
        ASSERT_TRUE(run.WaitForResult());
        EXPECT_EQ(run.host->Result(), Outcome::kUpdated);
        EXPECT_TRUE(Holds(controller, mode, run.image));

        const std::vector<Seen>& seen = run.user.SeenDialogs();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].kind, QStringLiteral("file"));
        EXPECT_EQ(seen[0].filters, QStringList{QStringLiteral("File type(*.dat)")});
        EXPECT_EQ(seen[0].directory,
                  QString::fromStdString(std::filesystem::current_path().string()));
        EXPECT_EQ(seen[1].caption, Text(6));
        EXPECT_EQ(seen[1].text, VersionQuestion("1.10", "1.02"));
        EXPECT_EQ(seen[1].buttons, (QStringList{kUpdate, kCancel}));
        EXPECT_EQ(seen[1].defaultButton, kUpdate);
        EXPECT_EQ(seen[2].caption, Text(6));
        EXPECT_EQ(seen[2].text, Text(4));
        EXPECT_EQ(seen[2].buttons, QStringList{kOk});
        EXPECT_EQ(seen[2].icon, QMessageBox::Information);

        // Back, and said so: the label with the firmware, the title with its version.
        EXPECT_TRUE(run.DoneShown());
        EXPECT_EQ(run.DoneText(),
                  Text(4) + QStringLiteral("\nThe controller now runs firmware 1.10"));
        EXPECT_TRUE(run.Title().contains(QStringLiteral("1.10"))) << run.Title().toStdString();
        EXPECT_TRUE(run.ButtonEnabled());
        EXPECT_EQ(run.Progress(), 0);
        EXPECT_EQ(run.user.Unexpected(), 0);
    }
}

// The second update of a session is chosen by what the controller attached at its press says
// of itself: after a boot-loader update it runs its application firmware, whose records are
// not the boot loader's.
TEST(UpdateTest, ASecondUpdateTakesTheRecordOfTheControllerAsItIsNow) {
    const std::vector<uint8_t> first = pkg::PatternImage(600, 0x11);
    const std::vector<uint8_t> second = pkg::PatternImage(600, 0x22);
    const pkg::ImageRecord boot =
        orvtest::ImageRecordFor(orvtest::kSimProductId, orvtest::kSimDeviceType, first, 110);
    const pkg::ImageRecord app = orvtest::ImageRecordFor(0, 0, second, 120);
    const struct {
        const char* name;
        std::vector<pkg::ImageRecord> records;
        Outcome second;
    } rows[] = {
        {"a boot-loader-only package is refused", {boot}, Outcome::kNoImage},
        {"the application's record is written", {boot, app}, Outcome::kUpdated},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness run;
        sim::Controller& controller = run.Plug({});
        run.Start();
        const std::string package = run.WritePackage(pkg::BuildPackage(row.records));
        run.user.Then(User::ChooseFile(package));
        run.user.Then(User::Click(kUpdate));  // the version question
        run.user.Then(User::Click(kOk));      // the success box
        run.Press();
        ASSERT_TRUE(run.WaitForResult());
        ASSERT_EQ(run.host->Result(), Outcome::kUpdated);
        ASSERT_TRUE(run.WaitFor([&] {
            return controller.CurrentMode() == sim::Mode::kApplication && run.ButtonEnabled() &&
                   run.Title().contains(QStringLiteral("1.10"));
        }));

        run.user.Then(User::ChooseFile(package));
        // The version question, or the refusal.
        run.user.Then(User::Click(row.second == Outcome::kUpdated ? kUpdate : kOk));
        if (row.second == Outcome::kUpdated) run.user.Then(User::Click(kOk));  // success
        run.Press();
        ASSERT_TRUE(run.WaitFor([&] { return run.user.AllAnswered(); }));
        ASSERT_TRUE(run.WaitForResult());
        EXPECT_EQ(run.host->Result(), row.second);
        EXPECT_EQ(run.user.Unexpected(), 0);
        if (row.second == Outcome::kUpdated) {
            EXPECT_EQ(controller.ReceivedImage(), second);
        } else {
            // Refused before the image header: nothing was sent for the flash.
            EXPECT_FALSE(controller.ReceivedHeader().has_value());
        }
        EXPECT_EQ(controller.ReadFlash(orvtest::kMainFlashAddress, 600),
                  row.second == Outcome::kUpdated ? second : first);
    }
}

TEST(UpdateTest, ClosingDuringAnUpdateAsksAndOkStopsItAtTheNextSafePoint) {
    const struct {
        const char* name;
        bool escape;          // Escape instead of the close box
        User::Answer answer;  // to the close question
        bool stops;
    } rows[] = {
        {"close box, stop", false, User::Click(kStop), true},
        {"Escape, stop", true, User::Click(kStop), true},
        {"close box, keep updating", false, User::Click(kKeepUpdating), false},
        // Enter keeps updating: a reflexive Enter never stops a firmware write.
        {"Escape, Enter", true, User::Key(Qt::Key_Return), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness run;
        sim::Controller& controller = run.Plug({});
        run.Start();
        const std::string package = run.WriteGoodPackage(110);
        Hold hold;
        hold.Arm(controller, kMiddleOfTheImage);
        run.user.Then(User::ChooseFile(package));
        run.user.Then(User::Click(kUpdate));
        run.Press();
        ASSERT_TRUE(run.WaitFor([&] { return hold.Held(); }));

        run.user.Then(row.answer);
        if (row.escape) {
            QTest::keyClick(run.Window(), Qt::Key_Escape);
        } else {
            run.Window()->close();
        }
        // Asked, and the window stays while the update runs either way.
        ASSERT_TRUE(run.user.AllAnswered());
        const Seen question = run.user.SeenDialogs().back();
        EXPECT_EQ(question.caption, Text(6));
        EXPECT_EQ(question.text, Text(2));
        EXPECT_EQ(question.buttons, (QStringList{kStop, kKeepUpdating}));
        EXPECT_EQ(question.defaultButton, kKeepUpdating);
        EXPECT_TRUE(run.Window()->isVisible());
        EXPECT_FALSE(run.host->Ended());

        run.user.Then(User::Click(kOk));  // the note on what was left, or the success
        hold.Release();
        if (row.stops) {
            ASSERT_TRUE(run.WaitFor([&] { return run.host->Ended(); }));
            const Seen note = run.user.SeenDialogs().back();
            const std::string reset = plat::Narrow(CUpdateDlg::LoadText(16));
            EXPECT_EQ(note.text.toStdString(),
                      ReasonText(Reason::kStoppedBootLoader, reset.c_str()));
            EXPECT_EQ(note.icon, QMessageBox::Warning);
            EXPECT_FALSE(run.Window()->isVisible());
            EXPECT_FALSE(Holds(controller, sim::Mode::kBootLoader, run.image));
        } else {
            ASSERT_TRUE(run.WaitForResult());
            EXPECT_EQ(run.host->Result(), Outcome::kUpdated);
            EXPECT_EQ(run.user.SeenDialogs().back().text, Text(4));
            EXPECT_TRUE(Holds(controller, sim::Mode::kBootLoader, run.image));
            EXPECT_FALSE(run.host->Ended());
        }
        EXPECT_TRUE(run.user.AllAnswered());
        EXPECT_EQ(run.user.Unexpected(), 0);
    }
}

TEST(UpdateTest, AnUpdateThatEndsUnderTheCloseQuestionWithdrawsItAndTellsItsResult) {
    Harness run;
    sim::Controller& controller = run.Plug({});
    run.Start();
    const std::string package = run.WriteGoodPackage(110);
    Hold hold;
    hold.Arm(controller, kMiddleOfTheImage);
    run.user.Then(User::ChooseFile(package));
    run.user.Then(User::Click(kUpdate));
    run.Press();
    ASSERT_TRUE(run.WaitFor([&] { return hold.Held(); }));

    // The user leaves the question open; the update goes on meanwhile, to its end.
    run.user.Then([&hold](QDialog* question) {
        hold.Release();
        // Bounded: a question never withdrawn fails the test instead of holding it.
        QTimer::singleShot(kWaitMs, question, [question] {
            ADD_FAILURE() << "the close question was not withdrawn";
            question->reject();
        });
    });
    run.user.Then(User::Click(kOk));  // the success, once the question has gone
    run.Window()->close();
    ASSERT_TRUE(run.WaitForResult());
    EXPECT_EQ(run.host->Result(), Outcome::kUpdated);
    const std::vector<Seen>& seen = run.user.SeenDialogs();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].text, Text(2));
    EXPECT_EQ(seen[3].text, Text(4));
    // Withdrawn as its Cancel: the window stays.
    EXPECT_FALSE(run.host->Ended());
    EXPECT_TRUE(run.Window()->isVisible());
    EXPECT_TRUE(Holds(controller, sim::Mode::kBootLoader, run.image));
    EXPECT_EQ(run.user.Unexpected(), 0);
}

TEST(UpdateTest, ASignalEndsTheWindowWithoutAQuestionAndStopsTheUpdateAtItsNextSafePoint) {
    // Ended in the middle of the image, and while the version question is open.
    for (const bool writing : {true, false}) {
        SCOPED_TRACE(writing ? "in the middle of the image" : "at the version question");
        Harness run;
        sim::Controller& controller = run.Plug({});
        run.Start();
        Hold hold;
        hold.Arm(controller, kMiddleOfTheImage);
        run.user.Then(User::ChooseFile(run.WriteGoodPackage(110)));
        if (writing) {
            run.user.Then(User::Click(kUpdate));
        } else {
            // The session ends while the question waits for its answer.
            run.user.Then([&run](QDialog*) { run.host->EndWithoutQuestion(); });
        }
        run.Press();
        if (writing) {
            ASSERT_TRUE(run.WaitFor([&] { return hold.Held(); }));
            run.host->EndWithoutQuestion();
            hold.Release();
        }
        ASSERT_TRUE(run.WaitFor([&] { return run.host->Ended(); }));
        EXPECT_FALSE(run.dlg->IsUpdateRunning());
        // Nobody was asked, and no box was left for anyone (the note went to standard error).
        EXPECT_EQ(run.user.SeenDialogs().size(), 2u);
        EXPECT_TRUE(run.user.AllAnswered());
        EXPECT_FALSE(Holds(controller, sim::Mode::kBootLoader, run.image));
        EXPECT_EQ(controller.Erases().empty(), !writing);
        EXPECT_EQ(run.user.Unexpected(), 0);
    }
}

TEST(UpdateTest, AControllerUnpluggedInTheMiddleOfAnUpdateIsToldAndNothingIsPressable) {
    for (const sim::Mode mode : {sim::Mode::kBootLoader, sim::Mode::kApplication}) {
        const bool boot = mode == sim::Mode::kBootLoader;
        SCOPED_TRACE(boot ? "boot loader" : "application");
        Harness run;
        sim::ControllerConfig config;
        config.mode = mode;
        sim::Controller& controller = run.Plug(config);
        run.Start();
        Hold hold;
        hold.Arm(controller, kMiddleOfTheImage);
        run.user.Then(User::ChooseFile(run.WriteGoodPackage(110)));
        run.user.Then(User::Click(kUpdate));
        run.Press();
        ASSERT_TRUE(run.WaitFor([&] { return hold.Held(); }));

        run.user.Then(User::Click(kOk));  // the failure
        run.bus.Unplug(controller);
        hold.Release();
        ASSERT_TRUE(run.WaitForResult());
        EXPECT_EQ(run.host->Result(), Outcome::kUpdateFailed);
        const Seen failure = run.user.SeenDialogs().back();
        EXPECT_EQ(failure.icon, QMessageBox::Critical);
        // The dialog's failure, with what to do (in virtual time the boot loader's write may
        // run out of its retries before the removal reaches the window: a failure either way).
        EXPECT_TRUE(failure.text.startsWith(Text(7))) << failure.text.toStdString();
        EXPECT_TRUE(failure.text.contains(QStringLiteral(" again"))) << failure.text.toStdString();
        // Nothing to update now: the program's title, the button disabled, no success.
        ASSERT_TRUE(run.WaitFor([&] { return !run.ButtonEnabled(); }));
        EXPECT_EQ(run.Title(), Text(6));
        EXPECT_FALSE(run.DoneShown());
        EXPECT_FALSE(Holds(controller, mode, run.image));
        EXPECT_EQ(run.user.Unexpected(), 0);
    }
}

TEST(UpdateTest, AControllerThatDoesNotComeBackAsUpdatedIsToldInABox) {
    const struct {
        const char* name;
        sim::ControllerConfig config;
        Outcome outcome;
        const char* text;
    } rows[] = {
        {"back in its boot loader",
         [] {
             sim::ControllerConfig c;
             c.backInBootLoaderAfterUpdate = true;
             return c;
         }(),
         Outcome::kBackInBootLoader, "restarted into its boot loader"},
        {"another version",
         [] {
             sim::ControllerConfig c;
             c.versionAfterUpdate = 0x70;
             return c;
         }(),
         Outcome::kVersionMismatch,
         "reports firmware 1.12 after the update, not the package's 1.10"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness run;
        run.Plug(row.config);
        run.Start();
        run.user.Then(User::ChooseFile(run.WriteGoodPackage(110)));
        run.user.Then(User::Click(kUpdate));
        run.user.Then(User::Click(kOk));  // success: the update itself went through
        run.user.Then(User::Click(kOk));  // the return
        run.Press();
        ASSERT_TRUE(run.WaitForResult());
        EXPECT_EQ(run.host->Result(), row.outcome);
        const Seen told = run.user.SeenDialogs().back();
        EXPECT_TRUE(told.text.contains(QString::fromLatin1(row.text))) << told.text.toStdString();
        EXPECT_EQ(told.icon, QMessageBox::Warning);
        // The label would say what is not so.
        EXPECT_FALSE(run.DoneShown());
        EXPECT_TRUE(run.ButtonEnabled());
        EXPECT_EQ(run.user.Unexpected(), 0);
    }
}

// The verdicts every front end is held to: the same rows as the terminal's and the Windows
// window's.
TEST(UpdateTest, EachVerdictRowEndsAsInEveryOtherFrontEnd) {
    for (const orvtest::VerdictRow& row : orvtest::ReadVerdictRows()) {
        SCOPED_TRACE(row.tag);
        Harness run;
        sim::ControllerConfig config;
        orvtest::ComeBackAs(config, row.afterEnd);
        sim::Controller& controller = run.Plug(config);
        run.Start();
        const std::string package = run.WriteGoodPackage(110);
        orvtest::WriteSums(package, row.sums);
        run.user.Then(User::ChooseFile(package));
        // The refusal, or the version question.
        run.user.Then(User::Click(orvtest::RefusedBeforeTheUpdate(row) ? kOk : kUpdate));
        if (!orvtest::RefusedBeforeTheUpdate(row)) {
            run.user.Then(User::Click(kOk));  // success: the update itself went through
            if (row.outcome != "updated") run.user.Then(User::Click(kOk));  // the return
        }
        run.Press();
        ASSERT_TRUE(run.WaitForResult());
        EXPECT_EQ(run::OutcomeName(run.host->Result()), row.outcome);
        EXPECT_EQ(run.DoneShown(), row.outcome == "updated");
        if (orvtest::RefusedBeforeTheUpdate(row)) {
            EXPECT_TRUE(controller.Writes().empty());
        }
        EXPECT_TRUE(run.ButtonEnabled());
        EXPECT_EQ(run.user.Unexpected(), 0);
    }
}

}  // namespace
}  // namespace guitest
