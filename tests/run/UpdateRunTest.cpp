// One update as every front end runs it: the boxes told by their kind, the package's check, the
// worker's end and the controller's return, judged in one place.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "run/UpdateRun.h"
#include "run/Verdicts.h"
#include "tests/support/FormatConversions.h"

namespace {

using plat::BoxKind;
using run::Outcome;

// Two versions that differ, so a controller that reports 0x70 after a 0x69 package was written has
// to come out as a mismatch.
constexpr uint32_t kPackageVersion = 0x69;
constexpr uint32_t kOtherVersion = 0x70;

// Sets the version alone and leaves the verdict's outcome at its default, which the tests use as
// "package accepted". A refusal is the same struct with its outcome set, as in the row for the
// gate. The version matters later: it is what the return is compared with.
run::PackageVerdict TakenPackage() {
    run::PackageVerdict verdict;
    verdict.version = kPackageVersion;
    return verdict;
}

// Replays each row in the order a front end would call: Pressed, the steps, then Ended with what
// the dialog knew. Neither side suffices alone. The two rows with only begunWriting set differ
// just in the answer to the stop question and what follows: OK gives kStopped, while Cancel lets
// the update go on until the failure box makes it kUpdateFailed.
TEST(UpdateRun, WhatTheBoxesSaidByTheirKindDecidesHowTheUpdateEnded) {
    using Step = std::function<void(run::UpdateRun&)>;
    const Step taken = [](run::UpdateRun& r) { r.PackageChecked(TakenPackage(), true); };
    // The last argument says that the box appeared in boot loader mode; the return test below
    // passes false for the application.
    const auto box = [](BoxKind kind, int answer) {
        return Step([kind, answer](run::UpdateRun& r) { r.BoxAnswered(kind, answer, true); });
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        // Fields a row doesn't name keep their defaults, so {} stands for a dialog that reported
        // neither success nor writing nor a problem opening the device. With no steps either, that
        // ends as kOpenFailed, and openProblem alone turns it into kNoPermission.
        run::DialogEnd dialog;
        Outcome outcome;
    } rows[] = {
        {"confirmed and written",
         {taken, box(BoxKind::kVersionQuestion, plat::kIdOk)},
         {.succeeded = true, .begunWriting = true},
         Outcome::kUpdated},
        {"version question cancelled",
         {taken, box(BoxKind::kVersionQuestion, plat::kIdCancel)},
         {},
         Outcome::kCancelled},
        {"warning before an older package cancelled",
         {taken, [](run::UpdateRun& r) { r.NotNewerAnswered(plat::kIdCancel); }},
         {},
         Outcome::kCancelled},
        {"file dialog closed",
         {[](run::UpdateRun& r) { r.FileDialogCancelled(); }},
         {},
         Outcome::kCancelled},
        {"stopped at the close question while writing",
         {taken, box(BoxKind::kVersionQuestion, plat::kIdOk),
          box(BoxKind::kStopQuestion, plat::kIdOk)},
         {.begunWriting = true},
         Outcome::kStopped},
        {"the close question answered Cancel, then a failure",
         {taken, box(BoxKind::kVersionQuestion, plat::kIdOk),
          box(BoxKind::kStopQuestion, plat::kIdCancel), box(BoxKind::kFailure, plat::kIdOk)},
         {.begunWriting = true},
         Outcome::kUpdateFailed},
        {"a note is no failure, a package taken and nothing written is no image",
         {taken, box(BoxKind::kNote, plat::kIdOk)},
         {},
         Outcome::kNoImage},
        {"refused by the gate",
         {[](run::UpdateRun& r) {
             run::PackageVerdict refused;
             // The gate's own reason has to come through Ended unchanged, not flattened into a
             // general failure.
             refused.outcome = Outcome::kChecksumMismatch;
             r.PackageChecked(refused, true);
         }},
         {},
         Outcome::kChecksumMismatch},
        {"nothing opened", {}, {}, Outcome::kOpenFailed},
        {"nothing opened, for lack of permission",
         {},
         {.openProblem = true},
         Outcome::kNoPermission},
    };
    for (const auto& row : rows) {
        // A new run for each row, since boxes and verdicts add up inside it and would colour the
        // next row's outcome.
        run::UpdateRun run;
        run.Pressed();
        for (const Step& step : row.steps) step(run);
        EXPECT_EQ(run.Ended(row.dialog).outcome, row.outcome) << row.name;
        // Ended also closes the run; were it still active, later boxes would be counted towards an
        // update that is over.
        EXPECT_FALSE(run.Active()) << row.name;
    }
}

// Pressed is never called here. The two identification boxes keep their meaning without it, while
// the version question, which confirms an update in the tests above, means nothing and leaves
// Confirmed false.
TEST(UpdateRun, BoxesOutsideAnUpdateOnlyTellOfTheIdentification) {
    run::UpdateRun run;
    EXPECT_EQ(run.BoxAnswered(BoxKind::kIdentifyFailed, plat::kIdOk, true),
              run::BoxMeaning::kIdentifyFailed);
    EXPECT_EQ(run.BoxAnswered(BoxKind::kNoFirmware, plat::kIdOk, true),
              run::BoxMeaning::kNoFirmware);
    // A version question outside an update (nothing pressed) starts nothing.
    EXPECT_EQ(run.BoxAnswered(BoxKind::kVersionQuestion, plat::kIdOk, true),
              run::BoxMeaning::kNone);
    EXPECT_FALSE(run.Confirmed());
}

// After a success the controller restarts; only what it reports once it has left counts.
TEST(UpdateRun, TheReturnIsJudgedFromWhatTheControllerReportsAfterItLeft) {
    const struct {
        const char* name;
        // The single report that arrives after the controller left. Boot loader mode outweighs the
        // version: the third row shows the right version and is still kBackInBootLoader.
        std::function<void(run::UpdateRun&)> back;
        Outcome outcome;
    } rows[] = {
        {"back with the package's version",
         [](run::UpdateRun& r) { r.VersionShown(kPackageVersion, false); }, Outcome::kUpdated},
        {"back with another version",
         [](run::UpdateRun& r) { r.VersionShown(kOtherVersion, false); },
         Outcome::kVersionMismatch},
        {"back in its boot loader",
         [](run::UpdateRun& r) { r.VersionShown(kPackageVersion, true); },
         Outcome::kBackInBootLoader},
        {"back without firmware",
         [](run::UpdateRun& r) { r.BoxAnswered(BoxKind::kNoFirmware, plat::kIdOk, false); },
         Outcome::kBackNoVersion},
        {"back, unreadable, in its boot loader",
         [](run::UpdateRun& r) { r.BoxAnswered(BoxKind::kIdentifyFailed, plat::kIdOk, true); },
         Outcome::kBackInBootLoader},
    };
    for (const auto& row : rows) {
        run::UpdateRun run;
        run.Pressed();
        run.PackageChecked(TakenPackage(), true);
        run.BoxAnswered(BoxKind::kVersionQuestion, plat::kIdOk, true);
        // The order up to Ended is that of a successful update: accepted, confirmed, finishing,
        // success shown. The return is awaited only after such an end.
        run.PhaseReported(plat::UpdatePhase::kFinishing);
        // The firmware still on the bus as the end goes out: not yet the return.
        run.VersionShown(kOtherVersion, true);
        run.SuccessShown(1000);
        // An assertion, because the return checks below mean nothing unless the update itself
        // ended as a success.
        ASSERT_EQ(run.Ended({.succeeded = true, .begunWriting = true, .endSent = true}).reason,
                  run::EndReason::kSucceeded)
            << row.name;
        // No verdict yet, although a version was shown above. Had that early report counted, each
        // row would be judged by the old firmware and not by its own report.
        EXPECT_FALSE(run.CheckReturn(1000)) << row.name;
        run.ControllerLeft();
        row.back(run);
        // One millisecond after the success, so the verdict can only come from the report and not
        // from the time limit.
        const std::optional<run::ReturnVerdict> verdict = run.CheckReturn(1001);
        ASSERT_TRUE(verdict) << row.name;
        EXPECT_EQ(verdict->outcome, row.outcome) << row.name;
        // The expected version is filled in even where the controller showed none, so a front end
        // can name it in its text.
        EXPECT_EQ(verdict->expected, kPackageVersion) << row.name;
        // A verdict ends the wait, so one return is not judged twice.
        EXPECT_FALSE(run.AwaitingReturn()) << row.name;
    }
}

// Covers silence after the restart: no report follows ControllerLeft, so time alone decides. The
// mode in the end record comes from the earlier calls made with true, which win over the dialog's
// bootLoader = false.
TEST(UpdateRun, AControllerThatNeverComesBackIsJudgedAtTheBoundAndTheModeIsTheUpdates) {
    run::UpdateRun run;
    run.Pressed();
    run.PackageChecked(TakenPackage(), true);
    run.BoxAnswered(BoxKind::kVersionQuestion, plat::kIdOk, true);
    run.PhaseReported(plat::UpdatePhase::kFinishing);
    run.SuccessShown(0);
    // The dialog is in application mode by now; the update ran in the boot loader.
    const run::UpdateEnd end = run.Ended({.succeeded = true, .bootLoader = false});
    EXPECT_TRUE(end.bootLoader);
    run.ControllerLeft();
    // The limit counts from the time given to SuccessShown, here 0, and is inclusive: one
    // millisecond earlier there is no verdict, at kLimitMs there is kNotBack.
    EXPECT_FALSE(run.CheckReturn(run::ReturnWatch::kLimitMs - 1));
    const std::optional<run::ReturnVerdict> verdict = run.CheckReturn(run::ReturnWatch::kLimitMs);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, Outcome::kNotBack);
}

TEST(Verdicts, BothLanguagesTakeTheSameArgumentsAndEndingAndChineseIsTranslated) {
    // Counts the placeholders by searching on from one character behind the last hit; "{again};
    // {again}" gives 2 and a text without one gives 0.
    const auto endings = [](const std::string& text) {
        size_t count = 0;
        for (size_t at = text.find("{again}"); at != std::string::npos;
             at = text.find("{again}", at + 1)) {
            ++count;
        }
        return count;
    };
    // kCount closes the enumeration, so a text added before it is checked here without touching
    // the test.
    for (int i = 0; i < static_cast<int>(run::Vt::kCount); ++i) {
        const auto id = static_cast<run::Vt>(i);
        SCOPED_TRACE(run::VerdictEn(id));
        // Both languages are filled from the same arguments, so their conversions have to agree; a
        // differing one would print an argument wrongly or read one that was not passed.
        EXPECT_EQ(orvtest::FormatConversions(run::VerdictEn(id)),
                  orvtest::FormatConversions(run::VerdictZh(id)));
        EXPECT_EQ(endings(run::VerdictEn(id)), endings(run::VerdictZh(id)));
        // Catches an entry whose Chinese text is just a copy of the English one.
        EXPECT_STRNE(run::VerdictEn(id), run::VerdictZh(id));
    }
}

// Every front end says the same verdict, each with its own way to start again.
TEST(Verdicts, EachFrontEndAddsOnlyItsOwnEnding) {
    // The English half comes first, and the sentences expected below are built from it.
    constexpr run::Again kTerminal{"run the update again", "重新运行更新"};
    run::ReturnSeen seen;
    seen.bootLoader = true;
    const std::string window =
        run::ReturnText(Outcome::kBackInBootLoader, seen, kPackageVersion, run::kAgainInWindow);
    const std::string terminal =
        run::ReturnText(Outcome::kBackInBootLoader, seen, kPackageVersion, kTerminal);
    // Outcome, mode and version are the same in both calls; the texts may differ only in the words
    // put in for {again}.
    EXPECT_NE(window.find("To write it once more, press \"USB Update\" again."), std::string::npos)
        << window;
    EXPECT_NE(terminal.find("To write it once more, run the update again."), std::string::npos)
        << terminal;
    EXPECT_EQ(window.find("{again}"), std::string::npos);
    // Each placeholder is replaced, not just the first.
    EXPECT_EQ(run::WithAgain("{again}; {again}", kTerminal),
              "run the update again; run the update again");
}

}  // namespace
