// What an update would do, worked out before anything is sent that changes the controller: the
// package checked and the image chosen exactly as an update checks and chooses them, the flash
// ranges it would erase, the packets or frames it would send, and how long that would take at
// the controller's measured round trip. A dry run prints it; nothing here writes to a device.
//
//   PlanUpdate(path or bytes, controller, options)
//                                            the plan, from the package and who the controller is
//   MeasureRoundTripUs(dlg)                  one identification exchange, timed on the dialog's
//                                            clock (get-info, or the version query)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/PackageCheck.h"

class CUpdateDlg;

namespace plan {

// What the update knows of the controller once it has been identified.
struct ControllerFacts {
    bool bootLoader = true;
    // The identity the selection matches: the boot loader's record (product IDs that share the
    // 0x2002 firmware already folded), or in application mode what the dialog holds.
    pkg::ControllerIdentity identity;
    uint32_t currentVersion = 0;          // 0x5A5A5A5A: not reported
    std::optional<uint64_t> roundTripUs;  // one exchange; none when it could not be measured
};

struct PlanOptions {
    bool verify = false;  // boot-loader mode: read the images back before the end command
    bool backup = false;  // boot-loader mode: read what is erased before the first erase
};

enum class PlanOutcome {
    kPlanned,         // the update would start
    kPackageRefused,  // unreadable, not a package, truncated, malformed or an empty image
    kNoImage,         // a sound package without an image for this controller
    kStopped,         // the stop check ended the package walk
};

// One image the update would flash.
struct PlannedImage {
    pkg::PackageRecord record;
    uint32_t flashAddress = 0;  // as sent: the wireless module's with bit 31 set
    uint32_t length = 0;        // bytes flashed
    uint32_t eraseAddress = 0;  // the erase command's range (boot-loader mode)
    uint32_t eraseLength = 0;
    uint32_t packets = 0;  // 46-byte write packets (boot loader) or 32-byte data frames
};

struct UpdatePlan {
    PlanOutcome outcome = PlanOutcome::kPlanned;
    std::string message;  // why the package would be refused, or which images it has
    ControllerFacts controller;
    uint64_t packageBytes = 0;
    uint32_t records = 0;
    // Bytes after the last whole record, ignored, and where they start.
    uint64_t trailingBytes = 0;
    uint64_t trailingOffset = 0;

    PlannedImage main;
    bool hasWireless = false;  // boot-loader mode only: application mode never sends it
    PlannedImage wireless;

    // Every report the update would send, and the time at the measured round trip.
    uint32_t parameterWrites = 0;  // version words (boot loader)
    uint32_t verifyReads = 0;      // 46-byte reads when verifying (boot loader)
    uint32_t backupReads = 0;      // 46-byte reads of the backup (boot loader)
    uint64_t backupBytes = 0;      // what the backup reads: the erased ranges, the version words
    uint64_t backupMs = 0;         // the backup's share of the estimate
    uint32_t reports = 0;          // host reports in all, an erase's repeats included
    uint32_t erases = 0;
    // The erases' waits, on the update's own schedule for a boot loader as busy with each as
    // expected (boot::kEraseExpectedBusyMs); one that takes longer takes longer.
    uint64_t eraseWaitMs = 0;
    uint64_t estimateMs = 0;  // 0 when the round trip is not known
};

// The controller's identity as the selection sees it, from the dialog after identification.
ControllerFacts FactsFromDialog(const CUpdateDlg& dlg, bool bootLoader,
                                std::optional<uint64_t> roundTripUs);

UpdatePlan PlanUpdate(const std::wstring& packagePath, const ControllerFacts& controller,
                      const PlanOptions& options, const pkg::StopCheck& stop = {});
// The same from a package already read: the bytes that were checked are the ones planned for.
UpdatePlan PlanUpdate(const std::vector<uint8_t>& package, const ControllerFacts& controller,
                      const PlanOptions& options, const pkg::StopCheck& stop = {});
UpdatePlan PlanFromReport(pkg::PackageReport report, const ControllerFacts& controller,
                          const PlanOptions& options);

// Times one identification exchange: get-info in boot-loader mode, the version query in
// application mode. Sends nothing that changes the controller. None when no answer came.
std::optional<uint64_t> MeasureRoundTripUs(CUpdateDlg& dlg, bool bootLoader);

const char* OutcomeName(PlanOutcome outcome);

}  // namespace plan
