// --dry-run as the terminal says it: the plan printed, and sent as one JSON object.
#pragma once

#include <string>

#include "run/DryRun.h"
#include "terminal/Console.h"
#include "terminal/Outcome.h"

class CUpdateDlg;

namespace term {

using run::DryRunInput;

struct DryRunResult {
    Outcome outcome = Outcome::kPlanned;
    std::string message;
};

// Plans the update (run/DryRun.h) and prints the plan, or says why the update would not start.
// `sha256` is the sum given with --sha256 (empty: none).
DryRunResult RunDryRun(CUpdateDlg& dlg, Console& console, const DryRunInput& input,
                       const std::string& sha256);

}  // namespace term
