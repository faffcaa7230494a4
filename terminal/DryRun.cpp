/*
 * Turns the plan worked out by run::PlanDryRun into text lines and one JSON event. RunDryRun first
 * returns refusals and failures with their message, so only a finished plan reaches PrintPlan and
 * SendPlan. Both are called in each mode, and Console drops the lines with --json and the event
 * without it. The split between boot loader and application mode runs through both, as the two are
 * written to in different ways.
 */
#include "terminal/DryRun.h"

#include "package/BackupFile.h"
#include "platform/Trace.h"
#include "terminal/PackageGate.h"

namespace term {
namespace {

// One decimal place: 12345 ms gives "12.3 s", and 40 ms gives "0.0 s".
std::string Seconds(uint64_t ms) {
    return plat::Format("%.1f s", static_cast<double>(ms) / 1000.0);
}

void PrintPlan(Console& console, const plan::UpdatePlan& p, const std::string& backup) {
    // This is the plan's own ControllerFacts, a different type from the one the controller list
    // uses.
    const plan::ControllerFacts& c = p.controller;
    const std::string current =
        VersionUnknown(c.currentVersion) ? std::string("?") : VersionText(c.currentVersion);
    const pkg::PackageRecord& r = p.main.record;
    if (c.bootLoader) {
        console.Line(Tf(Txt::kPlanController, T(Txt::kModeBoot), unsigned{c.identity.productId},
                        unsigned{c.identity.deviceType}, current.c_str()));
        // Records are indexed from 0 and shown from 1: index 0 of 4 records reads as 1 of 4.
        // ImageJson adds the same 1, so the text and the event agree.
        console.Line(Tf(Txt::kPlanImage, r.index + 1, p.records, VersionText(r.version).c_str(),
                        unsigned{r.productId}, unsigned{r.deviceType},
                        Grouped(p.main.length).c_str(), p.main.flashAddress));
    } else {
        // Application mode learns no product ID or device type (its records carry zeros).
        console.Line(Tf(Txt::kPlanControllerApp, current.c_str()));
        console.Line(Tf(Txt::kPlanImageApp, r.index + 1, p.records, VersionText(r.version).c_str(),
                        Grouped(p.main.length).c_str(), p.main.flashAddress));
    }
    if (p.trailingBytes != 0) {
        console.Line(Tf(Txt::kTrailingBytes, Grouped(p.trailingBytes).c_str(),
                        static_cast<unsigned long long>(p.trailingOffset)));
    }
    // Only a boot loader's plan names erase ranges, wireless firmware, verify reads and a backup.
    // In application mode the single count is that of the data frames.
    if (c.bootLoader) {
        console.Line(Tf(Txt::kPlanBootWrites, Grouped(p.main.eraseLength).c_str(),
                        p.main.eraseAddress, p.main.packets));
        if (p.hasWireless) {
            // The text shows only the low 16 bits of the wireless version, so 0x00010203 is passed
            // on as 0x0203. The event sends the whole word.
            console.Line(Tf(Txt::kPlanWireless, p.wireless.record.index + 1,
                            p.wireless.record.version & 0xFFFF,
                            Grouped(p.wireless.eraseLength).c_str(), p.wireless.eraseAddress,
                            p.wireless.packets));
        } else {
            console.Line(T(Txt::kPlanNoWireless));
        }
        if (p.verifyReads > 0) console.Line(Tf(Txt::kPlanVerify, p.verifyReads));
        if (p.backupReads > 0) {
            console.Line(Tf(Txt::kPlanBackup, Grouped(p.backupBytes).c_str(), p.backupReads,
                            Escaped(backup).c_str()));
            // The update would stop there, before its erase: better known now.
            if (pkg::PathTaken(backup))
                console.Line(Tf(Txt::kPlanBackupTaken, Escaped(backup).c_str()));
        }
    } else {
        console.Line(Tf(Txt::kPlanAppFrames, p.main.packets));
    }
    // The time estimate rests on a measured round trip; without one it is said that there is none.
    // The round trip is turned from microseconds into milliseconds: 1500 is shown as 1.5.
    if (!c.roundTripUs) {
        console.Line(T(Txt::kPlanNoEstimate));
    } else if (p.eraseWaitMs > 0) {
        console.Line(Tf(Txt::kPlanEstimateErase, Seconds(p.estimateMs).c_str(),
                        static_cast<double>(*c.roundTripUs) / 1000.0,
                        Seconds(p.eraseWaitMs).c_str()));
    } else {
        console.Line(Tf(Txt::kPlanEstimate, Seconds(p.estimateMs).c_str(),
                        static_cast<double>(*c.roundTripUs) / 1000.0));
    }
    // The backup's time needs the same measurement, and a backup that reads something.
    if (c.roundTripUs && p.backupReads > 0)
        console.Line(Tf(Txt::kPlanBackupTime, Seconds(p.backupMs).c_str()));
}

std::string ImageJson(const plan::PlannedImage& image, bool bootLoader) {
    // JsonLine is borrowed as a builder for a plain object, with an empty event name that is cut
    // off again at the end.
    JsonLine object("");
    object.Int("record", image.record.index + 1)
        .Int("version_word", image.record.version)
        .Str("firmware", VersionText(image.record.version))
        .Int("product_id", image.record.productId)
        .Int("device_type", image.record.deviceType)
        .Int("address", image.flashAddress)
        .Int("bytes", image.length);
    // The same packet count goes out under two keys, write_packets or data_frames, and the erase
    // range only for the boot loader.
    if (bootLoader) {
        object.Int("erase_address", image.eraseAddress)
            .Int("erase_bytes", image.eraseLength)
            .Int("write_packets", image.packets);
    } else {
        object.Int("data_frames", image.packets);
    }
    // The event name JsonLine puts first is not wanted inside the plan.
    std::string text = object.Text();
    // Turns `{"event":"","record":1,...` into `{"record":1,...`. The rfind from position 0 matches
    // at the start only, so the same characters further in are left alone.
    const std::string lead = "{\"event\":\"\",";
    // Replaced in place: g++ 12 at -O3 takes "{" + a temporary for an overlapping copy.
    if (text.rfind(lead, 0) == 0) text.replace(0, lead.size(), "{");
    return text;
}

// Sizes and times are sent as plain numbers, without the grouping and rounding of the text. The
// "wireless" key is always there, as an object or null.
void SendPlan(Console& console, const plan::UpdatePlan& p) {
    const plan::ControllerFacts& c = p.controller;
    JsonLine event("plan");
    event.Str("mode", c.bootLoader ? "boot_loader" : "application")
        .Int("product_id", c.identity.productId)
        .Int("device_type", c.identity.deviceType)
        .Int("current_version_word", c.currentVersion)
        .Int("records", p.records)
        .Int("trailing_bytes", static_cast<int64_t>(p.trailingBytes))
        .Raw("image", ImageJson(p.main, c.bootLoader))
        .Raw("wireless", p.hasWireless ? ImageJson(p.wireless, true) : "null")
        .Int("parameter_writes", p.parameterWrites)
        .Int("verify_reads", p.verifyReads)
        .Int("backup_reads", p.backupReads)
        .Int("backup_bytes", static_cast<int64_t>(p.backupBytes))
        .Int("reports", p.reports);
    // The four timing fields come together or not at all, so their absence means that no round
    // trip was measured, not that the time is zero.
    if (c.roundTripUs) {
        event.Int("round_trip_us", static_cast<int64_t>(*c.roundTripUs))
            .Int("estimate_ms", static_cast<int64_t>(p.estimateMs))
            .Int("erase_wait_ms", static_cast<int64_t>(p.eraseWaitMs))
            .Int("backup_ms", static_cast<int64_t>(p.backupMs));
    }
    console.Event(event);
}

}  // namespace

DryRunResult RunDryRun(CUpdateDlg& dlg, Console& console, const DryRunInput& input,
                       const std::string& sha256) {
    const run::DryRunResult result = run::PlanDryRun(dlg, input);
    // The package's refusal is looked at first, as its message comes from the package check and
    // not from planProblem.
    if (result.package.outcome != Outcome::kNone) {
        return {result.outcome, RefusalMessage(result.package)};
    }
    SayChecksumsMatched(console, input.package, sha256, result.package.sha256);
    // Only kPlanned goes on past the switch, and the plan is dereferenced below, so that outcome
    // has to come with a plan. An outcome without a case of its own is reported with planProblem
    // as it stands.
    switch (result.outcome) {
        case Outcome::kPlanned:
            break;
        case Outcome::kStoppedBeforeStart:
            return {result.outcome, T(Txt::kResStoppedBeforeStart)};
        case Outcome::kPackageDamaged:
            return {result.outcome,
                    Tf(Txt::kPkgDamaged, input.package.c_str(), result.planProblem.c_str())};
        default:
            return {result.outcome, result.planProblem};
    }
    // Printed ahead of the plan, since an application-mode plan lists no verify reads although
    // they were asked for.
    if (input.verify && !result.bootLoader) console.Line(T(Txt::kVerifyAppNote));
    PrintPlan(console, *result.plan, input.backup);
    SendPlan(console, *result.plan);
    return {Outcome::kPlanned, T(Txt::kResPlanned)};
}

}  // namespace term
