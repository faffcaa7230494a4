// The outcome of a run and its exit code are the core's (run/Outcome.h); the Linux program names
// them as its own.
#pragma once

#include "run/Outcome.h"

namespace term {

using run::ExitCode;
using run::kExitNoController;
using run::kExitNoPermission;
using run::kExitNotNewer;
using run::kExitNotTaken;
using run::kExitUpdated;
using run::kExitUpdateFailed;
using run::kExitUsage;
using run::kExitVerifyNotPossible;
using run::kExitVersionCheck;

// info only: the package is cut short inside a record that some controller would take, while
// others take whole records (an update of those goes ahead). The core's codes stop below it.
constexpr int kExitPackageNotWhole = 8;
static_assert(kExitPackageNotWhole > run::kExitNotNewer && kExitPackageNotWhole < kExitUsage);

using run::ExitCodeOf;
using run::IsProgramError;
using run::JudgeReturn;
using run::Outcome;
using run::OutcomeName;
using run::ReturnSeen;

}  // namespace term
