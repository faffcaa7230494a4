/*
 * Gives each outcome its exit code, name and program-error flag from one table, and judges how a
 * controller came back after an update. The three accessors at the end share RowOf, so an
 * outcome's properties are changed in its row alone. Several outcomes share an exit code, as
 * kStopped and kVerifyMismatch do, and only the name tells them apart.
 */
#include "run/Outcome.h"

namespace run {
namespace {

struct Row {
    Outcome outcome;
    int exitCode;
    const char* name;
    bool programError;
};

// A new outcome needs a row here, or all three lookups answer as if it were the fallback row.
constexpr Row kRows[] = {
    {Outcome::kNone, kExitUpdated, "none", false},
    {Outcome::kUpdated, kExitUpdated, "updated", false},
    {Outcome::kUpdateFailed, kExitUpdateFailed, "failed", false},
    {Outcome::kPlanned, kExitUpdated, "planned", false},
    {Outcome::kVerifyMismatch, kExitUpdateFailed, "verify_mismatch", false},
    {Outcome::kVerifyNotPossible, kExitVerifyNotPossible, "verify_not_possible", false},
    {Outcome::kStopped, kExitUpdateFailed, "stopped", false},
    {Outcome::kStoppedBeforeStart, kExitNotTaken, "stopped_before_start", false},
    {Outcome::kNotIdentified, kExitUpdateFailed, "not_identified", false},
    {Outcome::kOpenFailed, kExitUpdateFailed, "open_failed", false},
    {Outcome::kNoController, kExitNoController, "no_controller", true},
    {Outcome::kCancelled, kExitNotTaken, "cancelled", false},
    {Outcome::kNoImage, kExitNotTaken, "no_image", true},
    {Outcome::kNoPermission, kExitNoPermission, "no_permission", true},
    {Outcome::kVersionMismatch, kExitVersionCheck, "version_mismatch", false},
    {Outcome::kNotBack, kExitVersionCheck, "not_back", false},
    {Outcome::kBackNoVersion, kExitVersionCheck, "back_without_version", false},
    {Outcome::kBackInBootLoader, kExitVersionCheck, "back_in_boot_loader", false},
    {Outcome::kNotNewer, kExitNotNewer, "not_newer", true},
    {Outcome::kUsage, kExitUsage, "usage", true},
    {Outcome::kPackageUnreadable, kExitUsage, "package_unreadable", true},
    {Outcome::kNotAPackage, kExitUsage, "not_a_package", true},
    {Outcome::kPackageDamaged, kExitUsage, "package_damaged", true},
    {Outcome::kSeveralControllers, kExitUsage, "several_controllers", true},
    {Outcome::kChecksumMismatch, kExitUsage, "checksum_mismatch", true},
    {Outcome::kChecksumFileUnusable, kExitUsage, "checksum_file_unusable", true},
};

const Row& RowOf(Outcome outcome) {
    for (const Row& row : kRows) {
        if (row.outcome == outcome) return row;
    }
    // The index is positional: it means kUpdateFailed only while that row stays third, so new rows
    // belong after it.
    return kRows[2];  // unreachable while every outcome has its row; a failure is the safe side
}

}  // namespace

// An empty result means keep waiting, and is given only while nothing was seen and time remains.
// Once the controller is seen, waitOver no longer matters. With 110 expected outside the boot
// loader, 110 gives kUpdated and 102 gives kVersionMismatch.
std::optional<Outcome> JudgeReturn(const ReturnSeen& seen, uint32_t expected, bool waitOver) {
    const bool seenBack = seen.version || seen.blank || seen.unread;
    if (!seenBack) return waitOver ? std::optional<Outcome>(Outcome::kNotBack) : std::nullopt;
    // The boot loader reports the version word the update wrote, whether or not the firmware
    // behind it starts: back in the boot loader, the new firmware did not start.
    if (seen.bootLoader) return Outcome::kBackInBootLoader;
    // Blank or unread firmware ends here. The boot-loader test has to come earlier, since a
    // matching version reported from there would otherwise pass as kUpdated.
    if (!seen.version) return Outcome::kBackNoVersion;
    return *seen.version == expected ? Outcome::kUpdated : Outcome::kVersionMismatch;
}

int ExitCodeOf(Outcome outcome) { return RowOf(outcome).exitCode; }
const char* OutcomeName(Outcome outcome) { return RowOf(outcome).name; }
bool IsProgramError(Outcome outcome) { return RowOf(outcome).programError; }

}  // namespace run
