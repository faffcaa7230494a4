#include "terminal/DryRun.h"

#include "app/UpdatePlan.h"
#include "app/globals.h"
#include "app/updateDlg.h"
#include "platform/Trace.h"
#include "terminal/PackageGate.h"

namespace term {
namespace {

std::string Seconds(uint64_t ms) {
    return plat::Format("%.1f s", static_cast<double>(ms) / 1000.0);
}

void PrintPlan(Console& console, const plan::UpdatePlan& p) {
    const plan::ControllerFacts& c = p.controller;
    const std::string current =
        VersionUnknown(c.currentVersion) ? std::string("?") : VersionText(c.currentVersion);
    console.Line(Tf(Txt::kPlanController, T(c.bootLoader ? Txt::kModeBoot : Txt::kModeApp),
                    unsigned{c.identity.productId}, unsigned{c.identity.deviceType},
                    current.c_str()));
    const pkg::PackageRecord& r = p.main.record;
    console.Line(Tf(Txt::kPlanImage, r.index + 1, p.records, VersionText(r.version).c_str(),
                    unsigned{r.productId}, unsigned{r.deviceType}, Grouped(p.main.length).c_str(),
                    p.main.flashAddress));
    if (p.trailingBytes != 0) {
        console.Line(Tf(Txt::kTrailingBytes, Grouped(p.trailingBytes).c_str(),
                        static_cast<unsigned long long>(p.trailingOffset)));
    }
    if (c.bootLoader) {
        console.Line(Tf(Txt::kPlanBootWrites, Grouped(p.main.eraseLength).c_str(),
                        p.main.eraseAddress, p.main.packets));
        if (p.hasWireless) {
            console.Line(Tf(Txt::kPlanWireless, p.wireless.record.index + 1,
                            p.wireless.record.version & 0xFFFF,
                            Grouped(p.wireless.eraseLength).c_str(), p.wireless.eraseAddress,
                            p.wireless.packets));
        } else {
            console.Line(T(Txt::kPlanNoWireless));
        }
        if (p.verifyReads > 0) console.Line(Tf(Txt::kPlanVerify, p.verifyReads));
    } else {
        console.Line(Tf(Txt::kPlanAppFrames, p.main.packets));
    }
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
}

std::string ImageJson(const plan::PlannedImage& image, bool bootLoader) {
    JsonLine object("");
    object.Int("record", image.record.index + 1)
        .Int("version_word", image.record.version)
        .Str("firmware", VersionText(image.record.version))
        .Int("product_id", image.record.productId)
        .Int("device_type", image.record.deviceType)
        .Int("address", image.flashAddress)
        .Int("bytes", image.length);
    if (bootLoader) {
        object.Int("erase_address", image.eraseAddress)
            .Int("erase_bytes", image.eraseLength)
            .Int("write_packets", image.packets);
    } else {
        object.Int("data_frames", image.packets);
    }
    // The event name JsonLine puts first is not wanted inside the plan.
    std::string text = object.Text();
    const std::string lead = "{\"event\":\"\",";
    // Replaced in place: g++ 12 at -O3 takes "{" + a temporary for an overlapping copy.
    if (text.rfind(lead, 0) == 0) text.replace(0, lead.size(), "{");
    return text;
}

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
        .Int("reports", p.reports);
    if (c.roundTripUs) {
        event.Int("round_trip_us", static_cast<int64_t>(*c.roundTripUs))
            .Int("estimate_ms", static_cast<int64_t>(p.estimateMs))
            .Int("erase_wait_ms", static_cast<int64_t>(p.eraseWaitMs));
    }
    console.Event(event);
}

}  // namespace

DryRunResult RunDryRun(CUpdateDlg& dlg, Console& console, const DryRunInput& input) {
    const bool bootLoader = g_bBootMode.load() != 0;
    // The checks an update with --yes makes once the package is chosen, in the same order.
    const PackageVerdict verdict =
        CheckPackageFor(input.package, dlg.m_ProductId, dlg.m_DeviceType);
    if (verdict.outcome != Outcome::kNone) return {verdict.outcome, verdict.message};
    const uint32_t current = g_CurDevVersion.load();
    if (JudgeVersionStep(verdict.version, current, bootLoader) == VersionStep::kNotNewer &&
        !input.allowOlder) {
        return {Outcome::kNotNewer, Tf(Txt::kResNotNewer, VersionText(verdict.version).c_str(),
                                       VersionText(current).c_str())};
    }

    const std::optional<uint64_t> roundTrip = plan::MeasureRoundTripUs(dlg, bootLoader);
    plan::PlanOptions options;
    options.verify = input.verify && bootLoader;
    const plan::UpdatePlan p = plan::PlanUpdate(
        plat::Widen(input.package), plan::FactsFromDialog(dlg, bootLoader, roundTrip), options);
    switch (p.outcome) {
        case plan::PlanOutcome::kPlanned:
            break;
        case plan::PlanOutcome::kNoImage:
            return {Outcome::kNoImage, p.message};
        case plan::PlanOutcome::kStopped:
            return {Outcome::kStoppedBeforeStart, T(Txt::kResStoppedBeforeStart)};
        case plan::PlanOutcome::kPackageRefused:
            return {Outcome::kPackageDamaged,
                    Tf(Txt::kPkgDamaged, input.package.c_str(), p.message.c_str())};
    }
    if (input.verify && !bootLoader) console.Line(T(Txt::kVerifyAppNote));
    PrintPlan(console, p);
    SendPlan(console, p);
    return {Outcome::kPlanned, T(Txt::kResPlanned)};
}

}  // namespace term
