// Fuzz target: the Linux program's command line. The input is the argument list, the arguments
// separated by NUL bytes.
//
// Checks: the parser either explains what it did not understand or returns options within
// their documented ranges; the options it returns read back the same when written out again;
// the usage text names every option.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/terminal/Options.h"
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

// The options written out as a command line of their own.
std::vector<std::string> WriteOut(const term::Options& options) {
    std::vector<std::string> args;
    if (options.help) args.push_back("--help");
    if (options.yes) args.push_back("--yes");
    if (options.trace) args.push_back("--trace");
    if (!options.package.empty()) args.push_back("--package=" + options.package);
    if (options.simulate == term::Simulate::kBootLoader) args.push_back("--simulate=boot");
    if (options.simulate == term::Simulate::kApplication) args.push_back("--simulate=app");
    if (options.waitSeconds != 0) args.push_back("--wait=" + std::to_string(options.waitSeconds));
    return args;
}

bool Same(const term::Options& a, const term::Options& b) {
    return a.help == b.help && a.yes == b.yes && a.trace == b.trace && a.package == b.package &&
           a.simulate == b.simulate && a.waitSeconds == b.waitSeconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = Arguments(data, size);
    const term::Options options = term::ParseOptions(args);
    if (!options.error.empty()) return 0;
    FUZZ_CHECK(options.waitSeconds >= 0 && options.waitSeconds <= term::kWaitLimitS,
               "--wait outside 0.." + std::to_string(term::kWaitLimitS));
    FUZZ_CHECK(
        !options.yes || !options.package.empty() || options.simulate != term::Simulate::kNone,
        "--yes accepted without a package");
    const term::Options again = term::ParseOptions(WriteOut(options));
    FUZZ_CHECK(again.error.empty(), "the parsed options do not parse again: " + again.error);
    FUZZ_CHECK(Same(options, again), "the parsed options read back differently");
    static const std::string usage = term::UsageText("orvane-update");
    for (const char* name : {"--package", "--yes", "--wait", "--simulate", "--trace", "--help"})
        FUZZ_CHECK(usage.find(name) != std::string::npos, std::string("usage omits ") + name);
    return 0;
}
