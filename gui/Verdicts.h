// The run's verdicts (run/) in the window's words: each class of package refusal with what to
// do, and how the controller came back after an update. Facts in, the text of a box out.
#pragma once

#include <cstdint>
#include <string>

#include "run/Outcome.h"
#include "run/PackageGate.h"

namespace gui {

// Why the chosen package cannot be used, and what to do; empty when it can.
std::string RefusalText(const run::PackageVerdict& verdict);

// The controller's return after a successful update. `seen` and `expected` as the watch
// reports them; empty for kUpdated, which the success label says (NowRunsText).
std::string ReturnText(run::Outcome outcome, const run::ReturnSeen& seen, uint32_t expected);
std::string NowRunsText(uint32_t version);

}  // namespace gui
