/*
 * Turns the words of a command line into an Options value, and writes the help text, the version
 * line and a reduced copy of a command line. The table of options drives nearly all of it: parsing
 * looks words up there, the applicability check reads its command flags, the help prints its rows,
 * and the reduced copy uses it to tell which words are values. ParseOptions works in stages: it
 * applies options as they come and sets bare words aside, then settles the command and the
 * package, then checks each given option against the command, and last runs the rules on
 * combinations. The first failure ends parsing with options.error set.
 */
#include "terminal/Options.h"

#include <algorithm>
#include <cstdlib>

#include "device/ControllerPort.h"
#include "device/Recording.h"
#include "orv_version.h"
#include "package/Sha256.h"
#include "platform/Trace.h"
#include "terminal/ProgressLine.h"
#include "terminal/TextLayout.h"

namespace term {
namespace {

// Where an option's help starts. "      --simulate MODE" takes 21 columns and still fits with one
// blank; "      --allow-reinstall" takes 23, so its help moves to the next line.
constexpr size_t kHelpColumn = 22;

}  // namespace

// The table is built on the first call and lives until the program ends, so pointers to its rows,
// as FindOption returns and ParseOptions collects, stay valid.
const std::vector<OptionSpec>& OptionTable() {
    // The value name does more than fill the help: null marks an option without a value, and
    // "FILE" makes RecordedCommandLine cut the folders off the value. A new option that takes a
    // path needs "FILE" here, and every new row needs its own branch in Apply.
    static const std::vector<OptionSpec> table = {
        {"--package", "-p", "FILE", Txt::kOptPackage, true, true, true, false},
        {"--yes", "-y", nullptr, Txt::kOptYes, true, true, false, false},
        {"--wait", nullptr, "SECONDS", Txt::kOptWait, true, true, false, false},
        {"--sha256", nullptr, "HEX", Txt::kOptSha256, true, true, true, false},
        {"--device", "-d", "PATH", Txt::kOptDevice, true, true, false, false},
        {"--all", nullptr, nullptr, Txt::kOptAll, true, true, false, false},
        {"--allow-older", nullptr, nullptr, Txt::kOptAllowOlder, true, true, false, false},
        {"--force", nullptr, nullptr, Txt::kOptForce, true, true, false, false},
        {"--allow-reinstall", nullptr, nullptr, Txt::kOptAllowReinstall, true, true, false, false},
        {"--verify", nullptr, nullptr, Txt::kOptVerify, true, true, false, false},
        {"--backup", nullptr, "FILE", Txt::kOptBackup, true, true, false, false},
        {"--dry-run", "-n", nullptr, Txt::kOptDryRun, true, true, false, false},
        {"--simulate", nullptr, "MODE", Txt::kOptSimulate, true, true, false, true},
        {"--json", nullptr, nullptr, Txt::kOptJson, true, true, true, true},
        {"--quiet", "-q", nullptr, Txt::kOptQuiet, true, true, true, false},
        {"--verbose", "-v", nullptr, Txt::kOptVerbose, true, true, true, true},
        {"--trace", nullptr, nullptr, Txt::kOptTrace, true, true, true, true},
        {"--record", nullptr, "FILE", Txt::kOptRecord, true, true, false, true},
        {"--record-serial", nullptr, nullptr, Txt::kOptRecordSerial, true, true, false, true},
        {"--replay", nullptr, "FILE", Txt::kOptReplay, true, true, false, false},
        {"--version", "-V", nullptr, Txt::kOptVersion, true, true, true, true},
        {"--help", "-h", nullptr, Txt::kOptHelp, true, true, true, true},
    };
    return table;
}

// RecordedCommandLine looks commands up here, while ParseOptions compares the same words itself,
// so a new command has to be added in both places.
const std::vector<std::string>& CommandWords() {
    static const std::vector<std::string> words = {"update", "info", "list"};
    return words;
}

namespace {

// `name` includes its dashes and must match exactly; abbreviations are not found. The test of
// shortName comes first because comparing a string with a null pointer is undefined.
const OptionSpec* FindOption(const std::string& name) {
    for (const OptionSpec& spec : OptionTable()) {
        if (name == spec.longName || (spec.shortName && name == spec.shortName)) return &spec;
    }
    return nullptr;
}

// Has no default label, so the compiler can warn when a new command is left out of the switch; the
// final return refuses a value that is no enumerator.
bool AppliesTo(const OptionSpec& spec, Command command) {
    switch (command) {
        case Command::kInteractive:
            return spec.interactive;
        case Command::kUpdate:
            return spec.update;
        case Command::kInfo:
            return spec.info;
        case Command::kList:
            return spec.list;
    }
    return false;
}

// Sets the option's value; returns false with options.error set when the value is not one.
bool Apply(const OptionSpec& spec, const std::string& value, Options& options) {
    // The long name decides, whichever spelling was typed, since `spec` is the table's row. An
    // option without a value ignores `value`. A repeated option overwrites the earlier value,
    // except --package, where a second one is an error.
    const std::string name = spec.longName;
    if (name == "--package") {
        if (value.empty()) {
            options.error = T(Txt::kErrEmptyPackage);
            return false;
        }
        if (!options.package.empty()) {
            options.error = Tf(Txt::kErrTwoPackages, options.package.c_str(), value.c_str());
            return false;
        }
        options.package = value;
    } else if (name == "--yes") {
        options.yes = true;
    } else if (name == "--wait") {
        char* end = nullptr;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        // The empty text needs its own test: strtol would return 0 with `end` at the terminator,
        // just as for "0". "5s" fails because `end` stops at the "s", and a number too large for
        // long comes back as LONG_MAX and fails the upper bound. The bounds also come before the
        // narrowing to int below.
        if (value.empty() || *end != '\0' || seconds < 0 || seconds > kWaitLimitS) {
            options.error = Tf(Txt::kErrWaitValue, kWaitLimitS, value.c_str());
            return false;
        }
        // waitGiven is kept apart from the number so that the rules can tell `--wait 0` from no
        // --wait at all.
        options.waitSeconds = static_cast<int>(seconds);
        options.waitGiven = true;
    } else if (name == "--sha256") {
        if (!pkg::IsSha256Hex(value)) {
            options.error = Tf(Txt::kErrSha256Value, value.c_str());
            return false;
        }
        options.sha256 = value;
    } else if (name == "--device") {
        if (value.empty()) {
            options.error = T(Txt::kErrEmptyDevice);
            return false;
        }
        options.device = value;
    } else if (name == "--all") {
        options.all = true;
    } else if (name == "--allow-older" || name == "--force") {
        // Both spellings set the same field, so nothing after this point can tell --force from
        // --allow-older.
        options.allowOlder = true;
    } else if (name == "--allow-reinstall") {
        options.allowReinstall = true;
    } else if (name == "--verify") {
        options.verify = true;
    } else if (name == "--backup") {
        if (value.empty()) {
            options.error = T(Txt::kErrEmptyBackup);
            return false;
        }
        options.backup = value;
    } else if (name == "--dry-run") {
        options.dryRun = true;
    } else if (name == "--simulate") {
        if (value == "boot") {
            options.simulate = Simulate::kBootLoader;
        } else if (value == "app") {
            options.simulate = Simulate::kApplication;
        } else {
            options.error = Tf(Txt::kErrSimulateValue, value.c_str());
            return false;
        }
    } else if (name == "--record" || name == "--replay") {
        // The two options share the check for an empty name; the conditional below picks the field
        // that receives the value.
        if (value.empty()) {
            options.error = T(Txt::kErrEmptyRecording);
            return false;
        }
        (name == "--record" ? options.record : options.replay) = value;
    } else if (name == "--record-serial") {
        options.recordSerial = true;
    } else if (name == "--json") {
        options.json = true;
    } else if (name == "--quiet") {
        options.quiet = true;
    } else if (name == "--verbose") {
        options.verbose = true;
    } else if (name == "--trace") {
        options.trace = true;
    } else if (name == "--version") {
        options.version = true;
    } else if (name == "--help") {
        options.help = true;
    }
    // Also reached by a name that has no branch above: such an option would be accepted without
    // any effect.
    return true;
}

// The combinations that do not fit, checked in this order once the whole line is read.
struct Rule {
    // A plain function pointer, so a rule's lambda cannot capture anything and judges by the
    // Options alone. Its message is shown through T without arguments, so the text must not hold
    // placeholders.
    bool (*violated)(const Options&);
    Txt message;
};

// Only the first violated rule is reported, so the order chooses the message. With `--all
// --dry-run` and no --yes, two rules are broken; the dry-run one stands first, so nobody is told
// to add --yes only to be refused again.
const Rule kRules[] = {
    // A replay runs the recorded command line; only how it is shown may be chosen.
    {[](const Options& o) {
         // A new option that changes what a run does belongs in this list. The package, --json,
         // --verbose and --trace are not in it, so `--replay FILE --json` passes this rule while
         // `--replay FILE --quiet` does not.
         return !o.replay.empty() &&
                (o.yes || o.waitGiven || !o.device.empty() || o.all || o.allowOlder ||
                 o.allowReinstall || o.verify || !o.backup.empty() || o.dryRun ||
                 o.simulate != Simulate::kNone || !o.record.empty() || o.recordSerial || o.quiet ||
                 !o.sha256.empty());
     },
     Txt::kErrReplayAlone},
    {[](const Options& o) { return o.command == Command::kInfo && o.package.empty(); },
     Txt::kErrInfoNeedsPackage},
    {[](const Options& o) {
         // A simulated controller lifts the need for a package, here and in the rules for --yes
         // and --dry-run below.
         return o.command == Command::kUpdate && o.package.empty() && o.simulate == Simulate::kNone;
     },
     Txt::kErrUpdateNeedsPackage},
    // A dry run asks no question, as --yes does.
    {[](const Options& o) { return o.waitGiven && !o.yes && !o.dryRun; }, Txt::kErrWaitNeedsYes},
    {[](const Options& o) { return o.json && o.verbose; }, Txt::kErrJsonVerbose},
    {[](const Options& o) { return o.quiet && o.verbose; }, Txt::kErrQuietVerbose},
    {[](const Options& o) { return o.quiet && o.json; }, Txt::kErrQuietJson},
    // The questions of an interactive run are their boxes' texts: they cannot be left out.
    {[](const Options& o) { return o.quiet && !o.yes && !o.dryRun && o.command != Command::kInfo; },
     Txt::kErrQuietNeedsYes},
    {[](const Options& o) {
         // A replay is exempt because the first rule forbids --yes and --dry-run beside it:
         // without the exemption, --json could not be combined with --replay at all. The --quiet
         // rule above needs no exemption for `list`, since the table already refuses --quiet
         // there.
         return o.json && !o.yes && !o.dryRun && o.command != Command::kInfo &&
                o.command != Command::kList && o.replay.empty();
     },
     Txt::kErrJsonNeedsYes},
    {[](const Options& o) { return o.yes && o.package.empty() && o.simulate == Simulate::kNone; },
     Txt::kErrYesNeedsPackage},
    {[](const Options& o) {
         // Needed beside the rule for `update`, because `--package` or `--dry-run` alone leaves
         // the command interactive; only a bare word or `update` itself changes it.
         return o.dryRun && o.package.empty() && o.simulate == Simulate::kNone;
     },
     Txt::kErrDryRunNeedsPackage},
    {[](const Options& o) { return o.all && !o.device.empty(); }, Txt::kErrAllDevice},
    {[](const Options& o) { return !o.sha256.empty() && o.package.empty(); },
     Txt::kErrSha256NoPackage},
    // The children of --all update: a plan of them all would be a run that writes.
    {[](const Options& o) { return o.all && o.dryRun; }, Txt::kErrAllDryRun},
    {[](const Options& o) { return o.all && !o.yes; }, Txt::kErrAllNeedsYes},
    {[](const Options& o) { return o.all && o.waitGiven; }, Txt::kErrAllWait},
    {[](const Options& o) { return (o.all || !o.device.empty()) && o.simulate != Simulate::kNone; },
     Txt::kErrSimulateOne},
    {[](const Options& o) { return o.recordSerial && o.record.empty(); },
     Txt::kErrRecordSerialAlone},
    {[](const Options& o) { return o.all && !o.record.empty(); }, Txt::kErrAllRecord},
};

}  // namespace

// `args` must not include the program's name, since the first bare word may be the command. When
// options.error is set, the other fields hold only what was read before the failure.
Options ParseOptions(const std::vector<std::string>& args) {
    Options options;
    std::vector<std::string> positional;
    // Kept until the command is known, because options may stand before it, as in `--yes info
    // fw.dat`.
    std::vector<const OptionSpec*> given;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" counts as a word, so what passes this test has at least two characters and
        // arg[1] below is a real one. After "--", a name such as "-fw.dat" can be given as a
        // package.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Short options bundle as getopt bundles them: "-yn" is "-y -n". One that takes a
        // value takes the rest of the word ("-pfw.dat"), or the next word when it ends the
        // bundle ("-yp fw.dat").
        if (arg[1] != '-') {
            for (size_t at = 1; at < arg.size(); ++at) {
                const std::string name = std::string("-") + arg[at];
                const OptionSpec* spec = FindOption(name);
                if (!spec) {
                    // A word of two characters is a single option and is named as typed; in a
                    // longer bundle the message names both the letter and the word it stood in.
                    options.error = arg.size() == 2
                                        ? Tf(Txt::kErrUnknownArgument, arg.c_str())
                                        : Tf(Txt::kErrUnknownInBundle, name.c_str(), arg.c_str());
                    return options;
                }
                std::string value;
                if (spec->valueName) {
                    // The rest of the word wins over the next word: in "-pn" the package is "n",
                    // and -n is not set. A value taken from the next word is used as it stands,
                    // even if it begins with a dash.
                    if (at + 1 < arg.size()) {
                        value = arg.substr(at + 1);
                    } else if (i + 1 < args.size()) {
                        value = args[++i];
                    } else {
                        options.error = Tf(Txt::kErrNeedsValue, name.c_str());
                        return options;
                    }
                    // Ends the loop over the bundle, as the remaining letters were the value and
                    // must not be read as options.
                    at = arg.size();
                }
                if (!Apply(*spec, value, options)) return options;
                given.push_back(spec);
            }
            continue;
        }
        // "--name=value" and "--name value" both work for the options that take a value.
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        // Only the first "=" splits, so "--package=a=b" gives the value "a=b".
        const size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            hasValue = true;
        }
        const OptionSpec* spec = FindOption(name);
        // An option that takes no value refuses one, so "--yes=1" is reported as unknown.
        // "--package=" does count as having a value; it goes on to Apply, which rejects the empty
        // text.
        if (!spec || (hasValue && !spec->valueName)) {
            options.error = Tf(Txt::kErrUnknownArgument, arg.c_str());
            return options;
        }
        if (spec->valueName && !hasValue) {
            if (i + 1 >= args.size()) {
                options.error = Tf(Txt::kErrNeedsValue, name.c_str());
                return options;
            }
            value = args[++i];
        }
        if (!Apply(*spec, value, options)) return options;
        given.push_back(spec);
    }
    // --help and --version answer whatever else the line holds.
    if (options.help || options.version) return options;

    // The number of leading words used up as the command: 1 after a command word, otherwise 0, so
    // that the loop below starts at the first package word.
    size_t next = 0;
    if (!positional.empty()) {
        if (positional[0] == "update") {
            options.command = Command::kUpdate;
            next = 1;
        } else if (positional[0] == "info") {
            options.command = Command::kInfo;
            next = 1;
        } else if (positional[0] == "list") {
            options.command = Command::kList;
            next = 1;
        }
    }
    for (; next < positional.size(); ++next) {
        // The package may come from --package or from a bare word, but not from both: `update
        // --package a.dat b.dat` ends in the two-packages error.
        const std::string& word = positional[next];
        if (options.command == Command::kList) {
            options.error = Tf(Txt::kErrListArgument, word.c_str());
            return options;
        }
        // A bare first word that is no command is most likely a mistyped one; a package in
        // the current folder without a dot in its name can be given as ./name.
        if (options.command == Command::kInteractive && next == 0 &&
            word.find_first_of("./") == std::string::npos) {
            options.error = Tf(Txt::kErrUnknownCommand, word.c_str());
            return options;
        }
        if (!options.package.empty()) {
            options.error = Tf(Txt::kErrTwoPackages, options.package.c_str(), word.c_str());
            return options;
        }
        options.package = word;
        // A package named on the line is an update: `orvane-update fw.dat --yes`.
        if (options.command == Command::kInteractive) options.command = Command::kUpdate;
    }
    // Has to wait until the loop above has settled the command. The choice between two messages is
    // enough only as long as the table allows every option for the interactive run and for
    // `update`.
    for (const OptionSpec* spec : given) {
        if (!AppliesTo(*spec, options.command)) {
            options.error =
                Tf(options.command == Command::kList ? Txt::kErrListOption : Txt::kErrInfoOption,
                   spec->longName);
            return options;
        }
    }
    for (const Rule& rule : kRules) {
        if (rule.violated(options)) {
            options.error = T(rule.message);
            return options;
        }
    }
    return options;
}

namespace {

// --help fits a terminal of this width in both languages.
constexpr size_t kHelpWidth = 80;
// Where a command's description starts.
constexpr size_t kCommandColumn = 20;
// Where an exit code's meaning starts.
constexpr size_t kExitCodeColumn = 6;

// A table cell's text after its left column (`used` columns of the line taken, and at least one
// blank after them), continued under its first line.
void AppendCell(std::string& out, const std::string& text, size_t used, size_t column) {
    // At least one blank must remain before the column: with column 22, a left part of 21 still
    // fits, and one of 22 starts a new line. This also keeps `column - used` from wrapping below
    // zero, as both are unsigned.
    if (used + 1 > column) {
        out += "\n";
        used = 0;
    }
    out.append(column - used, ' ');
    out += Wrapped(Joined(text), column, column, kHelpWidth);
    out += "\n";
}

}  // namespace

std::string UsageText(const std::string& program) {
    std::string text;
    // Each usage line continues under the first word after the program's name.
    const std::string usage =
        Tf(Txt::kHelpUsage, program.c_str(), program.c_str(), program.c_str()) +
        Tf(Txt::kHelpUsageReplay, program.c_str());
    // Only text that ends in a newline is taken, so the usage texts must end in one; a last line
    // without it would be dropped.
    for (size_t at = 0, end; (end = usage.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = usage.substr(at, end - at);
        const size_t name = line.find(program);
        // With 7 columns before a program name of 13 characters, continued lines start at 7 + 13 +
        // 1 = 21. A line that does not name the program continues at column 0.
        const size_t indent =
            name == std::string::npos ? 0 : DisplayWidth(line.substr(0, name)) + program.size() + 1;
        text += Wrapped(line, 0, indent, kHelpWidth);
        text += "\n";
    }
    text += "\n";
    text += Wrapped(Joined(T(Txt::kHelpIntro)), 0, 0, kHelpWidth);
    text += "\n\n";
    text += T(Txt::kHelpCommands);
    text += "\n";
    for (Txt command :
         {Txt::kHelpCmdNone, Txt::kHelpCmdUpdate, Txt::kHelpCmdInfo, Txt::kHelpCmdList}) {
        // "word    description": the word, then the description after a run of blanks.
        const std::string entry = T(command);
        // Two blanks mark the gap, so the left part may itself contain single blanks. Every
        // command text, in each language, must have such a gap with a description after it;
        // otherwise the second substr throws std::out_of_range.
        const size_t gap = entry.find("  ");
        const std::string word = entry.substr(0, gap);
        const std::string description = entry.substr(entry.find_first_not_of(' ', gap));
        text += "  " + word;
        AppendCell(text, description, 2 + DisplayWidth(word), kCommandColumn);
    }
    text += "\n";
    text += T(Txt::kHelpOptions);
    text += "\n";
    for (const OptionSpec& spec : OptionTable()) {
        // "  -p, " and the six blanks are equally wide, which lines up the long names whether or
        // not there is a short one.
        std::string left = spec.shortName ? std::string("  ") + spec.shortName + ", " : "      ";
        left += spec.longName;
        if (spec.valueName) left += std::string(" ") + spec.valueName;
        text += left;
        // Only the help of --wait is formatted with a number. It takes the same constant that
        // Apply checks against, so the help and the check agree.
        const std::string help =
            spec.help == Txt::kOptWait ? Tf(spec.help, kWaitLimitS) : std::string(T(spec.help));
        AppendCell(text, help, left.size(), kHelpColumn);
    }
    text += "\n";
    text += Wrapped(Joined(T(Txt::kHelpOutput)), 0, 0, kHelpWidth);
    text += "\n\n";
    text += T(Txt::kHelpExitCodes);
    text += "\n";
    const struct {
        int code;
        Txt help;
    } codes[] = {
        {kExitUpdated, Txt::kExitHelp0},           {kExitUpdateFailed, Txt::kExitHelp1},
        {kExitNoController, Txt::kExitHelp2},      {kExitNotTaken, Txt::kExitHelp3},
        {kExitNoPermission, Txt::kExitHelp4},      {kExitVersionCheck, Txt::kExitHelp5},
        {kExitVerifyNotPossible, Txt::kExitHelp6}, {kExitNotNewer, Txt::kExitHelp7},
        {kExitPackageNotWhole, Txt::kExitHelp8},   {kExitUsage, Txt::kExitHelp64},
    };
    for (const auto& row : codes) {
        // A one-digit code takes 3 columns and gets 3 blanks up to column 6; a two-digit code
        // takes 4 and gets 2.
        const std::string left = plat::Format("  %d", row.code);
        text += left;
        AppendCell(text, T(row.help), left.size(), kExitCodeColumn);
    }
    return text;
}

// Rebuilds the command line with paths cut to their last part and, unless keepSerial is set, a
// serial number given to --device replaced by its hash. It splits words as ParseOptions does but
// checks nothing, so a change to how options are read there must be made here too, or a value
// could be copied unreduced.
std::vector<std::string> RecordedCommandLine(const std::vector<std::string>& args, bool keepSerial,
                                             const std::string& serialKey) {
    // "/tmp/fw.dat" becomes "fw.dat"; a name without a slash stays as it is.
    const auto fileName = [](const std::string& path) {
        const size_t slash = path.find_last_of('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    };
    // A --device that names neither a node nor a port names a serial number.
    const auto device = [&](const std::string& value) {
        // The rfind with position 0 only tests whether the value begins with "/", which marks a
        // device node.
        if (keepSerial || value.rfind("/", 0) == 0 || dev::IsPortName(value)) return value;
        return dev::rec::SerialHash(serialKey, value);
    };
    // Values other than a device or a FILE, such as those of --wait and --sha256, are copied
    // unchanged. The names are compared as strings because comparing the char pointers would
    // compare addresses.
    const auto reduced = [&](const OptionSpec& spec, const std::string& value) {
        if (spec.longName == std::string("--device")) return device(value);
        return spec.valueName == std::string("FILE") ? fileName(value) : value;
    };
    std::vector<std::string> line;
    size_t words = 0;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            const bool command =
                words++ == 0 && std::find(CommandWords().begin(), CommandWords().end(), arg) !=
                                    CommandWords().end();
            line.push_back(command ? arg : fileName(arg));
            continue;
        }
        // A bundle of short options (-yp fw.dat, -pfw.dat): the value of the one that takes
        // one is the rest of the word, or the next word.
        if (arg[1] != '-') {
            std::string bundle = "-";
            const OptionSpec* valueNext = nullptr;
            for (size_t at = 1; at < arg.size(); ++at) {
                bundle += arg[at];
                const OptionSpec* spec = FindOption(std::string("-") + arg[at]);
                // A letter that is unknown or takes no value is simply kept, and the scan goes on.
                // "-yp/tmp/fw.dat" becomes "-ypfw.dat": y is kept, then p takes the rest.
                if (!spec || !spec->valueName) continue;
                if (at + 1 < arg.size()) {
                    bundle += reduced(*spec, arg.substr(at + 1));
                } else {
                    valueNext = spec;
                }
                break;
            }
            line.push_back(bundle);
            // The value is added after the bundle to keep the order of the words. If it is missing
            // at the end of the line, the bundle stands alone.
            if (valueNext && i + 1 < args.size()) line.push_back(reduced(*valueNext, args[++i]));
            continue;
        }
        const size_t equals = arg.find('=');
        // Without "=", `equals` is npos and the name is the whole word, so `name != arg` below
        // means that the value is in the same word.
        const std::string name = arg.substr(0, equals);
        const OptionSpec* spec = FindOption(name);
        if (arg == "--" || !spec || !spec->valueName) {
            optionsEnded = optionsEnded || arg == "--";
            line.push_back(arg);
        } else if (name != arg) {
            line.push_back(name + "=" + reduced(*spec, arg.substr(equals + 1)));
        } else {
            // The value in the next word is consumed here, so that it is not taken for an option
            // or a bare word on the next pass.
            line.push_back(arg);
            if (i + 1 < args.size()) line.push_back(reduced(*spec, args[++i]));
        }
    }
    return line;
}

std::string VersionLine(const std::string& program) {
    return Tf(Txt::kVersionLine, program.c_str(), ORV_VERSION_STRING) + "\n";
}

}  // namespace term
