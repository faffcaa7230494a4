// The command line of orvane-update and what its exit code means.
#pragma once

#include <string>
#include <vector>

namespace term {

// Exit codes, as documented in --help. Scripts tell the failures apart by them.
enum ExitCode : int {
    kExitUpdated = 0,
    kExitUpdateFailed = 1,  // the controller was found but the update (or identification) failed
    kExitNoController = 2,  // no controller appeared
    kExitNotTaken = 3,      // cancelled, or the package holds no image for this controller
    kExitNoPermission = 4,  // a controller is there but may not be opened: install the udev rule
    kExitUsage = 64,        // bad command line, or the package file cannot be read
};

enum class Simulate { kNone, kBootLoader, kApplication };

// The longest --wait that is accepted, in seconds.
constexpr int kWaitLimitS = 3600;

struct Options {
    bool help = false;
    bool yes = false;    // non-interactive: press the button, answer every box with OK
    bool trace = false;  // debug and trace lines to standard error
    std::string package;
    Simulate simulate = Simulate::kNone;
    int waitSeconds = 0;  // how long --yes waits for a controller to be connected
    std::string error;    // not empty: the command line was not understood
};

Options ParseOptions(const std::vector<std::string>& args);
std::string UsageText(const std::string& program);

}  // namespace term
