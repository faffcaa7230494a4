// Fuzz target: the Linux program's command line. The input is the argument list, the arguments
// separated by NUL bytes.
//
// Checks: the parser either explains what it did not understand or returns options within
// their documented ranges; the options it returns read back the same when written out again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "terminal/Options.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using namespace fuzz;

std::vector<std::string> Arguments(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    if (size == 0) args.clear();
    return args;
}

// The options written out as a command line of their own: the command word, every option in
// its --name=value form, then the package after "--" so that no name of it reads as an option.
std::vector<std::string> WriteOut(const term::Options& options) {
    std::vector<std::string> args;
    if (options.command == term::Command::kUpdate) args.push_back("update");
    if (options.command == term::Command::kInfo) args.push_back("info");
    if (options.command == term::Command::kList) args.push_back("list");
    const std::pair<bool, const char*> flags[] = {
        {options.help, "--help"},        {options.version, "--version"},
        {options.yes, "--yes"},          {options.trace, "--trace"},
        {options.verbose, "--verbose"},  {options.json, "--json"},
        {options.allowOlder, "--force"}, {options.allowReinstall, "--allow-reinstall"},
        {options.verify, "--verify"},    {options.dryRun, "--dry-run"},
        {options.all, "--all"},          {options.recordSerial, "--record-serial"},
    };
    for (const auto& [set, name] : flags)
        if (set) args.push_back(name);
    if (!options.device.empty()) args.push_back("--device=" + options.device);
    if (options.simulate == term::Simulate::kBootLoader) args.push_back("--simulate=boot");
    if (options.simulate == term::Simulate::kApplication) args.push_back("--simulate=app");
    if (options.waitGiven) args.push_back("--wait=" + std::to_string(options.waitSeconds));
    if (!options.record.empty()) args.push_back("--record=" + options.record);
    if (!options.replay.empty()) args.push_back("--replay=" + options.replay);
    if (options.command == term::Command::kInteractive && !options.package.empty())
        args.push_back("--package=" + options.package);
    if (options.command != term::Command::kInteractive && !options.package.empty()) {
        args.push_back("--");
        args.push_back(options.package);
    }
    return args;
}

bool Same(const term::Options& a, const term::Options& b) {
    return a.command == b.command && a.help == b.help && a.version == b.version && a.yes == b.yes &&
           a.trace == b.trace && a.verbose == b.verbose && a.json == b.json &&
           a.allowOlder == b.allowOlder && a.allowReinstall == b.allowReinstall &&
           a.verify == b.verify && a.dryRun == b.dryRun && a.all == b.all && a.device == b.device &&
           a.package == b.package && a.simulate == b.simulate && a.waitSeconds == b.waitSeconds &&
           a.waitGiven == b.waitGiven && a.record == b.record && a.recordSerial == b.recordSerial &&
           a.replay == b.replay;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = Arguments(data, size);
    const term::Options options = term::ParseOptions(args);
    if (!options.error.empty()) return 0;
    FUZZ_CHECK(options.waitSeconds >= 0 && options.waitSeconds <= term::kWaitLimitS,
               "--wait outside 0.." + std::to_string(term::kWaitLimitS));
    // --help and --version answer whatever else the line holds: nothing else is done then.
    const bool answersOnly = options.help || options.version;
    FUZZ_CHECK(answersOnly || !options.yes || !options.package.empty() ||
                   options.simulate != term::Simulate::kNone,
               "--yes accepted without a package");
    const term::Options again = term::ParseOptions(WriteOut(options));
    FUZZ_CHECK(again.error.empty(), "the parsed options do not parse again: " + again.error);
    FUZZ_CHECK(Same(options, again), "the parsed options read back differently");
    return 0;
}
