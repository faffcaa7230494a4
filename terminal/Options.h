// The command line of orvane-update: its commands, its options (one table, which --help, the
// man page and the bash completion are checked against), and the combinations it refuses.
#pragma once

#include <string>
#include <vector>

#include "terminal/CliTexts.h"
#include "terminal/Outcome.h"

namespace term {

enum class Command { kInteractive, kUpdate, kInfo, kList };
enum class Simulate { kNone, kBootLoader, kApplication };

// The longest --wait that is accepted, in seconds.
constexpr int kWaitLimitS = 3600;

struct Options {
    Command command = Command::kInteractive;
    bool help = false;
    bool version = false;
    bool yes = false;             // no questions: press the button, answer every box with OK
    bool trace = false;           // debug and trace lines to standard error
    bool verbose = false;         // the button's state and other internals on standard output
    bool json = false;            // one JSON object per line on standard output
    bool quiet = false;           // only the result line on standard output, and the errors
    bool allowOlder = false;      // --yes also writes a package that is older
    bool allowReinstall = false;  // --yes also writes the version the controller runs
    bool verify = false;          // read the written images back before the end command
    bool dryRun = false;          // identify and plan only: nothing that changes the controller
    std::string backup;           // --backup: where what the update erases is kept (boot loader)
    std::string package;
    std::string device;  // --device: a hidraw path, a USB port or a serial, as `list` shows them
    std::string sha256;  // --sha256: the package's SHA-256 as its publisher gives it
    bool all = false;    // --all: every attached controller, each by a process of its own
    Simulate simulate = Simulate::kNone;
    int waitSeconds = 0;
    bool waitGiven = false;
    std::string record;         // --record: the file the run is recorded in
    bool recordSerial = false;  // --record-serial: the recording keeps the serial number
    std::string replay;         // --replay: the recording this run plays as the controller
    std::string error;          // not empty: the command line was not understood or does not fit
};

// One option of the table. `commands` says where it applies; the parser refuses it elsewhere.
struct OptionSpec {
    const char* longName;   // "--package"
    const char* shortName;  // "-p", or nullptr
    const char* valueName;  // "FILE", or nullptr for a flag
    Txt help;
    bool interactive;  // applies with no command
    bool update;
    bool info;
    bool list;
};

const std::vector<OptionSpec>& OptionTable();
// The command words ("update", "info", "list").
const std::vector<std::string>& CommandWords();

Options ParseOptions(const std::vector<std::string>& args);
std::string UsageText(const std::string& program);
// The command line as a recording keeps it: the files it names reduced to their names (nobody's
// folders), and a serial number given to --device reduced to the hash the recording gives it,
// unless `keepSerial`.
std::vector<std::string> RecordedCommandLine(const std::vector<std::string>& args, bool keepSerial,
                                             const std::string& serialKey);
std::string VersionLine(const std::string& program);

}  // namespace term
