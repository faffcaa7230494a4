// --dry-run: the controller identified and the package checked and matched exactly as an update
// would, then the plan instead of the update. Nothing goes to the controller but identification
// traffic: one get-info or one version query, timed.
#pragma once

#include <optional>
#include <string>

#include "app/UpdatePlan.h"
#include "run/Outcome.h"
#include "run/PackageGate.h"

class CUpdateDlg;

namespace run {

struct DryRunInput {
    std::string package;  // absolute path
    bool verify = false;
    std::string backup;  // --backup: where what the update erases would be kept
    bool allowOlder = false;
    bool allowReinstall = false;
};

struct DryRunResult {
    Outcome outcome = Outcome::kPlanned;   // or the refusal the update would start with
    PackageVerdict package;                // the gate's verdict; its refusal, when it refused
    std::string planProblem;               // the plan's refusal, when it refused
    std::optional<plan::UpdatePlan> plan;  // kPlanned: what the update would do
    bool bootLoader = false;
};

// Runs on the user-interface thread of an identified controller, with no update running.
DryRunResult PlanDryRun(CUpdateDlg& dlg, const DryRunInput& input);

}  // namespace run
