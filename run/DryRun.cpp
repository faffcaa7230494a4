/*
 * Carries out an update's checks and stops at the plan. The package gate comes first, and its
 * refusal returns before the round trip is measured; the measured time and the dialog's facts then
 * feed the planner. The outcome starts as kPlanned and is overwritten only by a refusal.
 */
#include "run/DryRun.h"

#include "app/globals.h"
#include "app/updateDlg.h"
#include "platform/Trace.h"

namespace run {

DryRunResult PlanDryRun(CUpdateDlg& dlg, const DryRunInput& input) {
    DryRunResult result;
    result.bootLoader = g_bBootMode.load() != 0;
    // The checks an update with --yes makes once the package is chosen, in the same order.
    UpdateTarget target;
    target.identity = {dlg.Identified().productId, dlg.Identified().deviceType};
    target.current = g_CurDevVersion.load();
    target.bootLoader = result.bootLoader;
    target.refuseOlder = !input.allowOlder;
    target.refuseReinstall = !input.allowReinstall;
    // Only kNone lets the run continue to the plan, which dereferences the bytes held in this
    // verdict.
    result.package = CheckPackageForUpdate(input.package, target);
    if (result.package.outcome != Outcome::kNone) {
        result.outcome = result.package.outcome;
        return result;
    }

    const std::optional<uint64_t> roundTrip = plan::MeasureRoundTripUs(dlg, result.bootLoader);
    plan::PlanOptions options;
    // Verify and backup enter the plan only in boot-loader mode; in application mode both stay
    // false whatever was asked for.
    options.verify = input.verify && result.bootLoader;
    options.backup = !input.backup.empty() && result.bootLoader;
    // The plan is made from the bytes just checked, not from the file read again.
    plan::UpdatePlan p = plan::PlanUpdate(
        *result.package.bytes, plan::FactsFromDialog(dlg, result.bootLoader, roundTrip), options);
    switch (p.outcome) {
        case plan::PlanOutcome::kPlanned:
            // The plan is moved out here, so this case returns at once instead of reaching the
            // read of p.message below.
            result.plan = std::move(p);
            return result;
        case plan::PlanOutcome::kNoImage:
            result.outcome = Outcome::kNoImage;
            break;
        case plan::PlanOutcome::kStopped:
            result.outcome = Outcome::kStoppedBeforeStart;
            break;
        case plan::PlanOutcome::kPackageRefused:
            result.outcome = Outcome::kPackageDamaged;
            break;
    }
    result.planProblem = p.message;
    return result;
}

}  // namespace run
