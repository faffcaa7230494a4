// How an update ended, from what the run saw of it, and the watch for the controller's return.
#include <gtest/gtest.h>

#include <optional>

#include "run/UpdateEnd.h"

namespace {

using run::EndReason;
using run::Outcome;

// The rows combine facts to fix which one wins: a differing read-back over success, a cancelled
// question over a stop, and the end command over the writing before it. An update with no facts at
// all means that the controller was never opened.
TEST(UpdateEnd, TheFirstFactThatDecidesTheEndGivesItsOutcome) {
    // Starts from an update with no facts and sets only those a row names, so a row shows exactly
    // what its outcome depends on.
    const auto with = [](auto change) {
        run::EndedUpdate update;
        change(update);
        return update;
    };
    const struct {
        const char* name;
        run::EndedUpdate update;
        Outcome outcome;
        EndReason reason;
    } rows[] = {
        {"success", with([](auto& u) { u.succeeded = true; }), Outcome::kUpdated,
         EndReason::kSucceeded},
        {"success whose read-back differs",
         with([](auto& u) { u.succeeded = u.verifyMismatch = true; }), Outcome::kVerifyMismatch,
         EndReason::kVerifyMismatch},
        {"read-back not possible", with([](auto& u) { u.verifyNotPossible = true; }),
         Outcome::kVerifyNotPossible, EndReason::kVerifyNotPossible},
        {"stopped at a question", with([](auto& u) { u.stopRequested = u.cancelled = true; }),
         Outcome::kCancelled, EndReason::kCancelled},
        {"stopped before the first write", with([](auto& u) { u.stopRequested = true; }),
         Outcome::kStoppedBeforeStart, EndReason::kStoppedBeforeStart},
        {"stopped after the end command",
         with([](auto& u) { u.stopRequested = u.begunWriting = u.endSent = true; }),
         Outcome::kNotBack, EndReason::kStoppedAfterEnd},
        {"stopped while writing",
         with([](auto& u) { u.stopRequested = u.begunWriting = u.confirmed = true; }),
         Outcome::kStopped, EndReason::kStopped},
        {"package refused", with([](auto& u) { u.refused = Outcome::kNotNewer; }),
         Outcome::kNotNewer, EndReason::kRefused},
        {"question cancelled after a package was chosen",
         with([](auto& u) { u.cancelled = u.chosen = true; }), Outcome::kCancelled,
         EndReason::kCancelled},
        {"failed after the question", with([](auto& u) { u.confirmed = u.chosen = true; }),
         Outcome::kUpdateFailed, EndReason::kFailed},
        {"a failure box", with([](auto& u) { u.failureBox = true; }), Outcome::kUpdateFailed,
         EndReason::kFailed},
        {"chosen, then nothing", with([](auto& u) { u.chosen = true; }), Outcome::kNoImage,
         EndReason::kNoImageUnknown},
        {"may not be opened", with([](auto& u) { u.openProblem = true; }), Outcome::kNoPermission,
         EndReason::kNoPermission},
        {"nothing at all", run::EndedUpdate{}, Outcome::kOpenFailed, EndReason::kOpenFailed},
    };
    for (const auto& row : rows) {
        const run::UpdateEnd end = run::JudgeEndedUpdate(row.update);
        EXPECT_EQ(end.outcome, row.outcome) << row.name;
        EXPECT_EQ(end.reason, row.reason) << row.name;
    }
}

constexpr uint32_t kNew = 110;
// Differs from the version expected, so a controller that reports it came back without the update.
constexpr uint32_t kOld = 103;

// In the boot loader the success is announced while the controller is still on the bus. Its
// reports do not count until Left, even one with the expected version; otherwise the boot loader's
// late answer would be judged kBackInBootLoader.
TEST(ReturnWatch, OnlyWhatTheControllerReportsAfterLeavingTheBusIsItsReturn) {
    run::ReturnWatch watch;
    watch.Finishing();
    // The boot loader, still on the bus after the end command, answers an identification the
    // dialog deferred during the update; then it restarts.
    watch.Succeeded(1000, kNew, /*bootLoader=*/true);
    watch.Reported(kNew, /*bootLoader=*/true);
    watch.Unread(/*bootLoader=*/true);
    EXPECT_EQ(watch.Judge(2000), std::nullopt);
    watch.Left();
    watch.Reported(kNew, /*bootLoader=*/false);
    EXPECT_EQ(watch.Judge(2500), Outcome::kUpdated);
    // A judged return ends the wait.
    EXPECT_FALSE(watch.Awaiting());
}

// Here Left is not called: a success in application mode implies that the controller has already
// gone, so the next report is taken as its return.
TEST(ReturnWatch, InApplicationModeTheSuccessComesAfterTheControllerLeft) {
    const struct {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*report)(run::ReturnWatch&);
        Outcome outcome;
    } rows[] = {
        {"its new firmware", [](run::ReturnWatch& w) { w.Reported(kNew, false); },
         Outcome::kUpdated},
        {"its old firmware", [](run::ReturnWatch& w) { w.Reported(kOld, false); },
         Outcome::kVersionMismatch},
        {"its boot loader", [](run::ReturnWatch& w) { w.ReportedBlank(true); },
         Outcome::kBackInBootLoader},
        {"no answer", [](run::ReturnWatch& w) { w.Unread(false); }, Outcome::kBackNoVersion},
    };
    for (const auto& row : rows) {
        // A fresh watch for each row, as a judged one no longer waits.
        run::ReturnWatch watch;
        watch.Finishing();
        watch.Succeeded(0, kNew, /*bootLoader=*/false);
        row.report(watch);
        EXPECT_EQ(watch.Judge(10), row.outcome) << row.name;
    }
}

TEST(ReturnWatch, TheBoundRunsFromTheSuccessAndAStopEndsTheWait) {
    run::ReturnWatch watch;
    watch.Reset();
    watch.Finishing();
    const uint64_t success = 50'000;  // a long update: the bound is not counted from its start
    watch.Succeeded(success, kNew, /*bootLoader=*/true);
    // The bound belongs to the end of the wait: at 50000 + kLimitMs - 1 the watch still waits, and
    // one millisecond later it gives kNotBack.
    EXPECT_EQ(watch.Judge(success + run::ReturnWatch::kLimitMs - 1), std::nullopt);
    EXPECT_EQ(watch.Judge(success + run::ReturnWatch::kLimitMs), Outcome::kNotBack);

    watch.Reset();
    // Stop tells whether there was a wait to end. After Reset there is none; after a success there
    // is.
    EXPECT_FALSE(watch.Stop());
    watch.Succeeded(0, kNew, /*bootLoader=*/false);
    EXPECT_TRUE(watch.Stop());
    // A stopped watch gives no outcome even once the limit is reached, so a stop is not reported
    // as a controller that failed to return.
    EXPECT_EQ(watch.Judge(run::ReturnWatch::kLimitMs), std::nullopt);
}

}  // namespace
