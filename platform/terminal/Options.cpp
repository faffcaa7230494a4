/*
 * Turns the command line into an Options value and supplies the help text. Parsing goes from left
 * to right, stops at the first error and reports it in the error field rather than by printing or
 * exiting, so a caller has to look at that field before using the rest. A check across options
 * follows once the single arguments have passed. Both functions use the same limit for the waiting
 * time, which keeps the help in step with what is accepted.
 */
#include "platform/terminal/Options.h"

#include <cstdlib>

#include "platform/Trace.h"

namespace term {

// The arguments come without the program's name, which would be refused as unknown like any other
// bare word. When --package, --simulate or --wait is repeated, the last value counts.
Options ParseOptions(const std::vector<std::string>& args) {
    Options options;
    for (size_t i = 0; i < args.size() && options.error.empty(); ++i) {
        const std::string& arg = args[i];
        // "--name=value" and "--name value" both work for the options that take a value.
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        const size_t equals = arg.find('=');
        // Only long names are split, at the first equals sign: "--package=a=b.dat" gives the value
        // "a=b.dat", while "-p=a.dat" stays whole and is refused as unknown.
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            hasValue = true;
        }
        const auto takeValue = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= args.size()) {
                options.error = name + " needs a value";
                return false;
            }
            // Moves the loop's own index on, so the value is not read again as an option. It is
            // taken as it stands, even when it begins with a dash.
            value = args[++i];
            return true;
        };
        if (name == "-h" || name == "--help") {
            // Parsing goes on after this, so help and error can both be set; which one wins is
            // left to the caller.
            options.help = true;
        } else if (name == "-y" || name == "--yes") {
            options.yes = true;
        } else if (name == "--trace") {
            options.trace = true;
        } else if (name == "-p" || name == "--package") {
            if (!takeValue()) break;
            if (value.empty()) options.error = "--package needs a file name";
            options.package = value;
        } else if (name == "--simulate") {
            if (!takeValue()) break;
            if (value == "boot") {
                options.simulate = Simulate::kBootLoader;
            } else if (value == "app") {
                options.simulate = Simulate::kApplication;
            } else {
                options.error = "--simulate takes boot or app, not \"" + value + "\"";
            }
        } else if (name == "--wait") {
            if (!takeValue()) break;
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            // strtol stops at the first character it cannot use: "5s" leaves end at the "s" and is
            // refused. Empty text needs its own test, since there end already points at the
            // terminator and the result is 0. A number too large for long comes back as the
            // largest long and fails the limit, and the cast below is reached only for values in
            // range.
            if (value.empty() || *end != '\0' || seconds < 0 || seconds > kWaitLimitS) {
                options.error = plat::Format("--wait takes whole seconds from 0 to %d, not \"%s\"",
                                             kWaitLimitS, value.c_str());
            } else {
                options.waitSeconds = static_cast<int>(seconds);
            }
        } else {
            options.error = "unknown argument \"" + arg + "\"";
        }
    }
    // Checked after the loop because the options may come in any order: "--yes --package FILE" and
    // the reverse both pass. An earlier error is kept, not overwritten.
    if (options.error.empty() && options.yes && options.package.empty() &&
        options.simulate == Simulate::kNone) {
        options.error = "--yes needs --package FILE (only --simulate brings a package of its own)";
    }
    return options;
}

// The whole text is one format string, so a literal percent sign in it must be doubled, and the
// arguments must follow the order of the conversions: the program's name, then the limit shown
// under --wait.
std::string UsageText(const std::string& program) {
    return plat::Format(
        "Usage: %s [--package FILE.dat] [--yes] [--wait SECONDS] [--simulate boot|app] "
        "[--trace]\n"
        "\n"
        "Writes new firmware into the game controller attached by USB.\n"
        "\n"
        "Without --yes the program is interactive: press u to start \"USB Update\", q to close;\n"
        "boxes are answered with Enter (OK) or c (Cancel); the package is asked for by path.\n"
        "\n"
        "  -p, --package FILE   the firmware package (*.dat); skips the file question\n"
        "  -y, --yes            no questions: identify the controller, start the update, take\n"
        "                       FILE, confirm its version, and exit with the result\n"
        "      --wait SECONDS   with --yes: wait up to SECONDS (0-%d, default 0) for a\n"
        "                       controller to be connected\n"
        "      --simulate MODE  use the built-in simulated controller, MODE boot (boot loader)\n"
        "                       or app (application firmware); without --package it is\n"
        "                       updated with a demo package\n"
        "      --trace          write the debug and trace lines to standard error\n"
        "  -h, --help           this text\n"
        "\n"
        "Every window title, message box (caption and text) and the success label are printed\n"
        "on standard output, one line each. The language follows LC_ALL, LC_MESSAGES, LANG.\n"
        "\n"
        "Exit codes:\n"
        "  0   the firmware was updated\n"
        "  1   the update failed (or the controller could not be identified)\n"
        "  2   no controller was found\n"
        "  3   cancelled, or the package holds no image for this controller\n"
        "  4   a controller is attached but may not be opened: install the udev rule\n"
        "      70-orvane-update.rules (sudo cmake --install BUILD), then plug it in again\n"
        "  64  bad command line, or the package file cannot be read\n",
        program.c_str(), kWaitLimitS);
}

}  // namespace term
