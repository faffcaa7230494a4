// How a run ended: each outcome's exit code, its name and where it is said, and the judgement of
// the controller's return after an update.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "run/Outcome.h"

namespace {

// Scripts depend on these numbers, so a changed code should fail here. Several outcomes share a
// code on purpose: the four ways a return can go wrong all give 5, and a package that cannot be
// read gives 64, as wrong usage does.
TEST(Outcomes, EachClassOfEndHasItsDocumentedExitCode) {
    using run::Outcome;
    const struct {
        Outcome outcome;
        int code;
        // Compared with IsProgramError. It does not follow from the exit code: kNoImage and
        // kCancelled both give 3, but only kNoImage is an error of this kind.
        bool toStandardError;
    } rows[] = {
        {Outcome::kNone, 0, false},
        {Outcome::kUpdated, 0, false},
        {Outcome::kUpdateFailed, 1, false},
        {Outcome::kStopped, 1, false},
        {Outcome::kNotIdentified, 1, false},
        {Outcome::kNoController, 2, true},
        {Outcome::kCancelled, 3, false},
        {Outcome::kNoImage, 3, true},
        {Outcome::kNoPermission, 4, true},
        {Outcome::kVersionMismatch, 5, false},
        {Outcome::kNotBack, 5, false},
        {Outcome::kBackNoVersion, 5, false},
        {Outcome::kBackInBootLoader, 5, false},
        {Outcome::kNotNewer, 7, true},
        {Outcome::kPlanned, 0, false},
        {Outcome::kVerifyMismatch, 1, false},
        {Outcome::kVerifyNotPossible, 6, false},
        {Outcome::kUsage, 64, true},
        {Outcome::kPackageUnreadable, 64, true},
        {Outcome::kNotAPackage, 64, true},
        {Outcome::kPackageDamaged, 64, true},
        {Outcome::kChecksumMismatch, 64, true},
        {Outcome::kChecksumFileUnusable, 64, true},
    };
    // Holds strings, so names are compared by their text. Two outcomes with one name would leave
    // the set one smaller than the table.
    std::set<std::string> names;
    for (const auto& row : rows) {
        SCOPED_TRACE(run::OutcomeName(row.outcome));
        EXPECT_EQ(run::ExitCodeOf(row.outcome), row.code);
        EXPECT_EQ(run::IsProgramError(row.outcome), row.toStandardError);
        names.insert(run::OutcomeName(row.outcome));
    }
    EXPECT_EQ(names.size(), std::size(rows));  // every outcome has a name of its own
}

// The mode is judged before the version: a boot loader with the right version word is still
// kBackInBootLoader. waitOver decides only when nothing has been seen.
TEST(Outcomes, OnlyAControllerBackInApplicationModeWithThePackagesVersionIsUpdated) {
    using run::Outcome;
    constexpr uint32_t kPackage = 110;
    const auto version = [](uint32_t word) { return std::optional<uint32_t>(word); };
    const struct {
        const char* name;
        // Filled by position: the version, then no firmware, no answer, and boot loader. An empty
        // one means the controller has not been seen again.
        run::ReturnSeen seen;
        bool waitOver;
        // nullopt means that there is no judgement yet and the wait goes on.
        std::optional<Outcome> outcome;
    } rows[] = {
        {"not back yet", {}, false, std::nullopt},
        {"not back in time", {}, true, Outcome::kNotBack},
        {"application firmware, the package's version",
         {version(kPackage)},
         false,
         Outcome::kUpdated},
        {"application firmware, another version", {version(103)}, false, Outcome::kVersionMismatch},
        {"boot loader, the package's version word",
         {version(kPackage), false, false, true},
         false,
         Outcome::kBackInBootLoader},
        {"boot loader, another version word",
         {version(103), false, false, true},
         true,
         Outcome::kBackInBootLoader},
        {"boot loader without firmware",
         {std::nullopt, true, false, true},
         false,
         Outcome::kBackInBootLoader},
        {"boot loader that did not answer",
         {std::nullopt, false, true, true},
         false,
         Outcome::kBackInBootLoader},
        {"application firmware that did not answer",
         {std::nullopt, false, true, false},
         false,
         Outcome::kBackNoVersion},
    };
    for (const auto& row : rows) {
        // Compares two optionals, so an outcome given too early fails just as a wrong one does.
        EXPECT_EQ(run::JudgeReturn(row.seen, kPackage, row.waitOver), row.outcome) << row.name;
    }
}

}  // namespace
