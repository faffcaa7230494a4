// --dry-run: the controller identified and the package checked and matched exactly as an update
// would, then the plan printed (and sent as one JSON object) instead of the update. Nothing goes
// to the controller but identification traffic: one get-info or one version query, timed.
#pragma once

#include <string>

#include "terminal/Console.h"
#include "terminal/Outcome.h"

class CUpdateDlg;

namespace term {

struct DryRunInput {
    std::string package;  // absolute path
    bool verify = false;
    bool allowOlder = false;
};

struct DryRunResult {
    Outcome outcome = Outcome::kPlanned;  // or the refusal the update would start with
    std::string message;
};

// Runs on the user-interface thread of an identified controller, with no update running.
DryRunResult RunDryRun(CUpdateDlg& dlg, Console& console, const DryRunInput& input);

}  // namespace term
