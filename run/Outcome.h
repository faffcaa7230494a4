// How a run of an update ended, and the one mapping from that to its exit code, for every front
// end: the core decides the outcome, a front end only says it. Scripts tell the failures apart
// by the code; the Linux program's --help, its man page and the README list them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace run {

enum ExitCode : int {
    kExitUpdated = 0,
    kExitUpdateFailed = 1,  // the update failed or was stopped, or no identification
    kExitNoController = 2,
    kExitNotTaken = 3,           // cancelled, or the package holds no image for this controller
    kExitNoPermission = 4,       // a controller is there but may not be opened: the udev rule
    kExitVersionCheck = 5,       // written, but the controller did not come back with the version
    kExitVerifyNotPossible = 6,  // --verify: written, but the boot loader would not read back
    kExitNotNewer = 7,           // --yes refused a package that is not newer than the controller's
    kExitUsage = 64,             // bad command line, or a package that cannot be used at all
};

enum class Outcome {
    kNone,  // nothing was attempted and nothing failed
    kUpdated,
    kPlanned,  // --dry-run: the plan was printed; the update would start
    kUpdateFailed,
    kVerifyMismatch,      // --verify: the flash differs from the package
    kVerifyNotPossible,   // --verify: the boot loader would not read its flash back
    kStopped,             // a signal or the close question stopped a running update
    kStoppedBeforeStart,  // --yes: a signal before the update began
    kNotIdentified,
    kOpenFailed,
    kNoController,
    kCancelled,
    kNoImage,
    kNoPermission,
    kVersionMismatch,
    kNotBack,
    kBackNoVersion,
    kBackInBootLoader,  // the controller restarted into its boot loader, not its new firmware
    kNotNewer,
    kUsage,
    kPackageUnreadable,
    kNotAPackage,
    kPackageDamaged,
    kSeveralControllers,    // --yes without --device while several controllers are attached
    kChecksumMismatch,      // the package's SHA-256 is not the one given or listed beside it
    kChecksumFileUnusable,  // the checksum file beside the package gives no sum for it
};

// What the controller showed of itself once it was back after an update.
struct ReturnSeen {
    std::optional<uint32_t> version;  // the version word it reported
    bool blank = false;               // it reported that it holds no firmware
    bool unread = false;              // it was there, but its identification failed
    bool bootLoader = false;          // it was back in its boot loader
};
// The update's result from the controller's return: updated only when it is back in
// application mode with `expected`. nullopt while nothing was seen and the wait goes on.
std::optional<Outcome> JudgeReturn(const ReturnSeen& seen, uint32_t expected, bool waitOver);

int ExitCodeOf(Outcome outcome);
// The outcome's name in JSON ("updated", "no_controller", ...).
const char* OutcomeName(Outcome outcome);
// Errors of the program itself (command line, package, permission, no controller) go to
// standard error; the results of an update go to standard output.
bool IsProgramError(Outcome outcome);

}  // namespace run
