// `orvane-update info PACKAGE`: what a package holds and what is wrong with it, without a
// controller. Every record (offset, product ID, device type, version, flash address, length,
// whether it is the wireless module's image), which record a controller of each identity the
// package names would take (and an application-mode controller, which matches product 0 type
// 0), and every problem. Exit 0 for a sound package, 64 for a broken one.
#pragma once

#include <string>

#include "terminal/Console.h"
#include "terminal/Signals.h"

namespace term {

// `expectedSha256`: the sum the user gave (empty: none); the checksum file beside the package is
// checked in any case.
int RunInfo(const std::string& path, const std::string& expectedSha256, Console& console,
            SignalWatch* signals);

}  // namespace term
