// The command line of orvane-update: what it reads, what it refuses and why, and the help that
// documents it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "device/Recording.h"
#include "terminal/Options.h"

namespace {

using term::Command;
using term::Simulate;

// Only labels failure messages. A space follows each word and nothing is quoted, so {"--package=a
// b.dat", "--yes"} reads `--package=a b.dat --yes ` and cannot be split back into its words.
std::string Joined(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) line += arg + " ";
    return line;
}

// Covers the lines that must be accepted. Each row pairs a spelling with the fields it has to
// produce, so "./fw.dat -y" without a command word becomes an update, while the same package given
// by --package stays interactive.
TEST(Options, CommandLinesAreReadIntoCommandsAndOptions) {
    // Holds the fields compared for each row. --json, --quiet and --dry-run have no column here,
    // so rows that use them show only that the option is accepted beside the others.
    struct Case {
        std::vector<std::string> args;
        Command command;
        bool yes;
        std::string package;
        Simulate simulate;
        int waitSeconds;
    };
    // No package is expected as "", no --wait as 0. After "--" a word is no longer read as an
    // option, which is how "-odd.dat" becomes a package name. "update" goes without a package when
    // --simulate is given.
    const Case cases[] = {
        {{}, Command::kInteractive, false, "", Simulate::kNone, 0},
        {{"--package", "fw.dat", "--yes"},
         Command::kInteractive,
         true,
         "fw.dat",
         Simulate::kNone,
         0},
        {{"-p", "fw.dat", "-y", "--wait", "15"},
         Command::kInteractive,
         true,
         "fw.dat",
         Simulate::kNone,
         15},
        {{"--package=a b.dat", "--yes"},
         Command::kInteractive,
         true,
         "a b.dat",
         Simulate::kNone,
         0},
        {{"update", "fw.dat", "--yes"}, Command::kUpdate, true, "fw.dat", Simulate::kNone, 0},
        {{"update", "--yes", "--", "-odd.dat"},
         Command::kUpdate,
         true,
         "-odd.dat",
         Simulate::kNone,
         0},
        {{"./fw.dat", "-y"}, Command::kUpdate, true, "./fw.dat", Simulate::kNone, 0},
        {{"update", "--simulate", "boot", "--yes"},
         Command::kUpdate,
         true,
         "",
         Simulate::kBootLoader,
         0},
        {{"info", "fw.dat"}, Command::kInfo, false, "fw.dat", Simulate::kNone, 0},
        {{"info", "--json", "fw.dat"}, Command::kInfo, false, "fw.dat", Simulate::kNone, 0},
        {{"--simulate=app"}, Command::kInteractive, false, "", Simulate::kApplication, 0},
        {{"list", "--simulate", "boot"}, Command::kList, false, "", Simulate::kBootLoader, 0},
        {{"list", "--json", "--simulate=app"},
         Command::kList,
         false,
         "",
         Simulate::kApplication,
         0},
        {{"info", "-q", "fw.dat"}, Command::kInfo, false, "fw.dat", Simulate::kNone, 0},
        {{"update", "fw.dat", "--dry-run", "--quiet"},
         Command::kUpdate,
         false,
         "fw.dat",
         Simulate::kNone,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        // The words are passed without the program's name, so the first one is already a command,
        // an option or a package.
        const term::Options options = term::ParseOptions(c.args);
        // EXPECT rather than ASSERT: a line refused by mistake still has its other fields
        // compared, and the remaining rows still run.
        EXPECT_EQ(options.error, "");
        EXPECT_EQ(options.command, c.command);
        EXPECT_EQ(options.yes, c.yes);
        EXPECT_EQ(options.package, c.package);
        EXPECT_EQ(options.simulate, c.simulate);
        EXPECT_EQ(options.waitSeconds, c.waitSeconds);
    }
}

// A downgrade and a reinstall are allowed each by its own option; --force stays --allow-older.
TEST(Options, OlderAndReinstallAreAllowedEachByItsOwnOption) {
    // Both flags are checked in each row, so an option that also switched on the other one would
    // fail. The last row gives the two together and expects neither to cancel the other.
    const struct {
        std::vector<std::string> args;
        bool older;
        bool reinstall;
    } cases[] = {
        {{"update", "fw.dat", "--yes"}, false, false},
        {{"update", "fw.dat", "--yes", "--allow-older"}, true, false},
        {{"update", "fw.dat", "--yes", "--force"}, true, false},
        {{"update", "fw.dat", "--yes", "--allow-reinstall"}, false, true},
        {{"update", "fw.dat", "--dry-run", "--allow-reinstall", "--allow-older"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const term::Options options = term::ParseOptions(c.args);
        EXPECT_EQ(options.error, "");
        EXPECT_EQ(options.allowOlder, c.older);
        EXPECT_EQ(options.allowReinstall, c.reinstall);
    }
}

// Short options bundle as getopt bundles them; a bundled option that takes a value takes the rest
// of the word, or the next word when it ends the bundle.
TEST(Options, BundledShortOptionsReadAsGetoptReadsThem) {
    // In a row with an error the remaining columns are fillers that nothing compares.
    struct Case {
        std::vector<std::string> args;
        std::string error;  // part of the refusal; empty: read
        bool yes;
        bool dryRun;
        bool quiet;
        std::string package;
        std::string device;
    };
    // In "-ypfw.dat", y takes no value, so reading goes on to p, which takes "fw.dat". In "-yd
    // 1-3", d ends its word and takes the next one. That next word is taken even if it starts with
    // a dash, as "-yp -odd.dat" shows.
    const Case cases[] = {
        {{"-yn", "fw.dat"}, "", true, true, false, "fw.dat", ""},
        {{"update", "-nqy", "fw.dat"}, "", true, true, true, "fw.dat", ""},
        {{"-yp", "fw.dat"}, "", true, false, false, "fw.dat", ""},
        {{"-ypfw.dat"}, "", true, false, false, "fw.dat", ""},
        {{"-pfw.dat", "-y"}, "", true, false, false, "fw.dat", ""},
        // The value is the whole rest of the word, letters of options included.
        {{"-pyn", "-y"}, "", true, false, false, "yn", ""},
        {{"-yd/dev/hidraw3", "fw.dat"}, "", true, false, false, "fw.dat", "/dev/hidraw3"},
        {{"-yd", "1-3", "-p", "fw.dat"}, "", true, false, false, "fw.dat", "1-3"},
        {{"-yp", "-odd.dat"}, "", true, false, false, "-odd.dat", ""},
        {{"-yx", "fw.dat"}, "unknown option \"-x\" in \"-yx\"", false, false, false, "", ""},
        {{"-x"}, "unknown argument \"-x\"", false, false, false, "", ""},
        {{"-yp"}, "-p needs a value", false, false, false, "", ""},
        {{"-ny", "-p", ""}, "name is empty", false, false, false, "", ""},
        // Bundled or not, an option is refused where it does not apply.
        {{"info", "fw.dat", "-yn"}, "--yes does not apply", false, false, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const term::Options options = term::ParseOptions(c.args);
        // A refused line is judged by its message alone. What the parser had filled in by then is
        // not fixed by this test, so the row ends here.
        if (!c.error.empty()) {
            EXPECT_NE(options.error.find(c.error), std::string::npos) << options.error;
            continue;
        }
        EXPECT_EQ(options.error, "");
        EXPECT_EQ(options.yes, c.yes);
        EXPECT_EQ(options.dryRun, c.dryRun);
        EXPECT_EQ(options.quiet, c.quiet);
        EXPECT_EQ(options.package, c.package);
        EXPECT_EQ(options.device, c.device);
    }
}

// Every option that does not fit is refused with a reason, never ignored.
TEST(Options, BadCombinationsAreRefusedWithAReason) {
    // The reason is matched in part, so the wording around it may change. Keep each part
    // non-empty: an empty one is found in any text, and its row would pass whatever the parser
    // did.
    struct Case {
        std::vector<std::string> args;
        std::string reasonPart;
    };
    // Some rows also fix which reason wins. "--wait 10" alone is told that it needs --yes, but
    // "--wait 10s", which lacks --yes too, is told about whole seconds: a malformed value is
    // reported before a bad combination. The longer --sha256 value ends in "g", which is no hex
    // digit.
    const Case cases[] = {
        {{"--wait", "10"}, "--wait needs --yes"},
        {{"--package", "fw.dat", "--wait", "10"}, "--wait needs --yes"},
        {{"--json"}, "--json needs --yes"},
        {{"update", "fw.dat", "--json"}, "--json needs --yes"},
        {{"--json", "--verbose", "--yes", "-p", "fw.dat"}, "--verbose and --json"},
        {{"info", "fw.dat", "--yes"}, "--yes does not apply"},
        {{"info", "fw.dat", "--wait", "1"}, "--wait does not apply"},
        {{"info", "fw.dat", "--simulate", "boot"}, "--simulate does not apply"},
        {{"info", "fw.dat", "--allow-older"}, "--allow-older does not apply"},
        {{"info", "fw.dat", "--force"}, "--force does not apply"},
        {{"info", "fw.dat", "--allow-reinstall"}, "--allow-reinstall does not apply"},
        {{"--replay", "run.jsonl", "--allow-reinstall"}, "only --package, --json"},
        {{"info"}, "info needs a PACKAGE"},
        {{"update"}, "update needs a PACKAGE"},
        {{"update", "--yes"}, "update needs a PACKAGE"},
        {{"--yes"}, "--yes needs a PACKAGE"},
        {{"update", "a.dat", "b.dat"}, "one package at a time"},
        {{"update", "a.dat", "--package", "b.dat"}, "one package at a time"},
        {{"-p", "a.dat", "-p", "b.dat"}, "one package at a time"},
        {{"--package", ""}, "name is empty"},
        {{"--package"}, "needs a value"},
        {{"--simulate", "usb"}, "boot or app"},
        {{"--wait", "-1", "--yes", "-p", "x"}, "whole seconds"},
        {{"--wait", "10s"}, "whole seconds"},
        {{"--wait", "3601"}, "whole seconds"},
        {{"--yes=1"}, "unknown argument \"--yes=1\""},
        {{"--frobnicate"}, "--frobnicate"},
        {{"updte", "fw.dat"}, "unknown command \"updte\""},
        {{"updte"}, "unknown command \"updte\""},
        {{"update", "fw.dat", "--all", "--yes", "--device", "/dev/hidraw1"},
         "does not go with --device"},
        {{"update", "fw.dat", "--all"}, "--all needs --yes"},
        {{"update", "fw.dat", "--all", "--dry-run"}, "does not go with --dry-run"},
        {{"update", "fw.dat", "--all", "--yes", "--dry-run"}, "does not go with --dry-run"},
        {{"update", "fw.dat", "--all", "--yes", "--wait", "5"}, "--wait does not apply"},
        {{"update", "--all", "--yes", "--simulate", "boot"}, "--simulate brings one controller"},
        {{"update", "fw.dat", "--quiet"}, "--quiet needs --yes or --dry-run"},
        {{"-q"}, "--quiet needs --yes or --dry-run"},
        {{"update", "fw.dat", "-y", "--quiet", "--verbose"}, "--quiet and --verbose"},
        {{"update", "fw.dat", "-yq", "--json"}, "--quiet and --json"},
        {{"list", "--quiet"}, "list only shows the controllers: --quiet does not apply"},
        {{"list", "--device", "1-3"}, "--device does not apply"},
        {{"list", "--simulate", "usb"}, "boot or app"},
        {{"update", "fw.dat", "--sha256", "abc"}, "64 hex digits of a SHA-256 sum, not \"abc\""},
        {{"update", "fw.dat", "--sha256",
          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag"},
         "64 hex digits"},
        {{"--sha256", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
         "name the package too"},
        {{"list", "--sha256", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
         "--sha256 does not apply"},
        {{"info", "fw.dat", "--record", "r.jsonl"}, "--record does not apply"},
        {{"update", "fw.dat", "--yes", "--record-serial"}, "it needs --record FILE"},
        {{"update", "fw.dat", "--yes", "--all", "--record", "r.jsonl"}, "record one controller"},
        {{"--record", ""}, "the recording's file name is empty"},
        {{"--replay", "r.jsonl", "--yes"}, "only --package, --json"},
        {{"--replay", "r.jsonl", "--device", "1-3"}, "only --package, --json"},
        {{"--replay", "r.jsonl", "--record", "again.jsonl"}, "only --package, --json"},
        {{"list", "--replay", "r.jsonl"}, "--replay does not apply"},
        {{"--replay", "r.jsonl", "-q"}, "only --package, --json"},
        {{"update", "fw.dat", "--yes", "--backup", ""}, "the backup's file name is empty"},
        {{"update", "fw.dat", "--yes", "--backup"}, "needs a value"},
        {{"info", "fw.dat", "--backup", "old.dat"}, "--backup does not apply"},
        {{"list", "--backup", "old.dat"}, "--backup does not apply"},
        {{"--replay", "r.jsonl", "--backup", "old.dat"}, "only --package, --json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const term::Options options = term::ParseOptions(c.args);
        // A line accepted by mistake fails here too: its error is empty, and no reason can be
        // found in an empty text.
        EXPECT_NE(options.error.find(c.reasonPart), std::string::npos) << options.error;
    }
}

// What a recording, and a replay of it, take from the command line.
TEST(Options, RecordAndReplayAreReadWhereTheyApply) {
    // The list command refuses options such as --device and --quiet, but recording applies to it,
    // including the permission to keep the serial number.
    const term::Options list =
        term::ParseOptions({"list", "--record", "r.jsonl", "--record-serial"});
    EXPECT_EQ(list.error, "");
    EXPECT_EQ(list.record, "r.jsonl");
    EXPECT_TRUE(list.recordSerial);
    // No command word is given here: --replay stands by itself and goes with --package and --json.
    const term::Options replay =
        term::ParseOptions({"--replay", "r.jsonl", "--package", "fw.dat", "--json"});
    EXPECT_EQ(replay.error, "");
    EXPECT_EQ(replay.replay, "r.jsonl");
    EXPECT_EQ(replay.package, "fw.dat");
    EXPECT_EQ(term::ParseOptions({"--record=r.jsonl"}).record, "r.jsonl");  // interactive
}

// The recording keeps the command line without anybody's folders, and without a serial number
// unless it may keep it.
TEST(Options, TheRecordedCommandLineNamesFilesWithoutTheirFolders) {
    // The expected hash is worked out with the same key that RecordedCommandLine gets below,
    // instead of being written into the table. Both sides must keep using one key, or the hashed
    // rows no longer compare like with like.
    const std::string key = dev::rec::NewSerialKey();
    const std::string hash = dev::rec::SerialHash(key, "ORV-0042");
    // File names lose their folders in every spelling: as a separate word, after "=", glued to -p,
    // or after "--". A --device value is treated by its form: "/dev/hidraw3" and the port "1-3.2"
    // stay whole, while "ORV-0042" becomes its hash unless keepSerial is set.
    const struct {
        std::vector<std::string> args;
        bool keepSerial;
        std::vector<std::string> recorded;
    } cases[] = {
        {{"update", "/home/ann/fw.dat", "--yes", "--record", "/home/ann/r.jsonl"},
         false,
         {"update", "fw.dat", "--yes", "--record", "r.jsonl"}},
        {{"--yes", "update", "--package=/tmp/x/fw.dat", "--record=../r.jsonl"},
         false,
         {"--yes", "update", "--package=fw.dat", "--record=r.jsonl"}},
        {{"-p", "/a/fw.dat", "-y", "--device", "/dev/hidraw3"},
         false,
         {"-p", "fw.dat", "-y", "--device", "/dev/hidraw3"}},
        {{"-yp", "/a/fw.dat", "-nd", "ORV-0042"}, false, {"-yp", "fw.dat", "-nd", hash}},
        {{"-p/a/fw.dat", "-yd/dev/hidraw1"}, false, {"-pfw.dat", "-yd/dev/hidraw1"}},
        {{"--device", "1-3.2", "--", "/b/-fw.dat"}, false, {"--device", "1-3.2", "--", "-fw.dat"}},
        {{"--device=ORV-0042", "--wait", "5"}, false, {"--device=" + hash, "--wait", "5"}},
        {{"--device", "ORV-0042", "--record-serial"},
         true,
         {"--device", "ORV-0042", "--record-serial"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        // Whole lists are compared, so the number of words, their order and the way each option
        // was spelled must survive; only the values may change.
        EXPECT_EQ(term::RecordedCommandLine(c.args, c.keepSerial, key), c.recorded);
    }
}

// Both lines would be refused without the last word: --wait lacks --yes, and info lacks its
// package. Asking for help has to clear that refusal as well as set its flag.
TEST(Options, HelpAndVersionAnswerWhateverElseTheLineHolds) {
    EXPECT_TRUE(term::ParseOptions({"--wait", "3", "--help"}).help);
    EXPECT_EQ(term::ParseOptions({"--wait", "3", "--help"}).error, "");
    EXPECT_TRUE(term::ParseOptions({"info", "-V"}).version);
    // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
    // the version after it open.
    EXPECT_EQ(term::VersionLine("orvane-update").rfind("orvane-update ", 0), 0u);
}

// Options and commands come from the parser's own tables, so a new entry fails here until the help
// text describes it.
TEST(Options, HelpListsEveryOptionCommandAndExitCode) {
    const std::string help = term::UsageText("orvane-update");
    for (const term::OptionSpec& spec : term::OptionTable()) {
        EXPECT_NE(help.find(spec.longName), std::string::npos) << spec.longName;
        // An option without a short form has a null shortName, which must not reach std::string.
        if (spec.shortName) {
            EXPECT_NE(help.find(std::string(spec.shortName) + ", " + spec.longName),
                      std::string::npos)
                << spec.shortName;
        }
    }
    for (const std::string& command : term::CommandWords()) {
        // The two blanks before and the one after pick out the command's own entry in the help,
        // not a mention inside a sentence.
        EXPECT_NE(help.find("  " + command + " "), std::string::npos) << command;
    }
    // Unlike the options, the exit codes have no table to walk through: a new code must be added
    // to this list by hand.
    for (int code : std::initializer_list<int>{
             term::kExitUpdated, term::kExitUpdateFailed, term::kExitNoController,
             term::kExitNotTaken, term::kExitNoPermission, term::kExitVersionCheck,
             term::kExitNotNewer, term::kExitPackageNotWhole, term::kExitUsage}) {
        // The line break and blanks around the number keep one code from passing for another: " 6
        // " is not found in " 64 ".
        EXPECT_NE(help.find("\n  " + std::to_string(code) + " "), std::string::npos) << code;
    }
    EXPECT_NE(help.find("70-orvane-update.rules"), std::string::npos);
}

}  // namespace

namespace {

// A file that cannot be opened gives the same empty text as an empty file, so callers have to
// check for that before they search it.
std::string ReadFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return {};
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

// `word` stands on its own in `text`: "--force" is not found in "--forced".
bool HasWord(const std::string& text, const std::string& word) {
    // A hyphen counts as part of a word, so "--record" is not found in "--record-serial", while
    // "=" or a blank ends a word. The cast is needed because isalnum is undefined for the negative
    // values a signed char gives for bytes above 0x7F.
    const auto part = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    };
    // A hit inside a longer word does not end the search. In "--record-serial --record" the hit at
    // 0 is rejected because a hyphen follows it, and the one at 16 is accepted.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t end = at + word.size();
        // The edges of the text count as word boundaries. Testing at == 0 first keeps at - 1 from
        // wrapping around.
        if ((at == 0 || !part(text[at - 1])) && (end == text.size() || !part(text[end])))
            return true;
    }
    return false;
}

// The manual page and the completion sit beside the option table: neither may miss an option.
TEST(Options, ManualPageAndCompletionCoverTheOptionTable) {
    // Both paths come from macros that the build must define as string literals; the second is
    // joined to the file name by the compiler.
    const std::string man = ReadFile(ORV_MAN_PAGE);
    const std::string completion = ReadFile(ORV_TERMINAL_DOC_DIR "/orvane-update.bash");
    // ASSERT ends the test at once, since with an unreadable file every option and command below
    // would be reported as missing.
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(completion.empty());
    // troff writes a minus as \-.
    const auto inMan = [&](std::string word) {
        // Works on its own copy of the word: "--yes" becomes "\-\-yes". The step of 2 passes the
        // backslash just inserted and its hyphen; a step of 1 would find the same hyphen again and
        // never finish.
        for (size_t at = 0; (at = word.find('-', at)) != std::string::npos; at += 2)
            word.replace(at, 1, "\\-");
        return man.find(word) != std::string::npos;
    };
    for (const term::OptionSpec& spec : term::OptionTable()) {
        EXPECT_TRUE(inMan(spec.longName)) << spec.longName;
        if (spec.shortName) {
            EXPECT_TRUE(inMan(spec.shortName)) << spec.shortName;
        }
        // The completion is a shell script, where hyphens stand unescaped, so the name is looked
        // up as it is and as a whole word. Short forms are required only of the manual page.
        EXPECT_TRUE(HasWord(completion, spec.longName)) << spec.longName;
    }
    for (const std::string& command : term::CommandWords()) {
        // Either macro may introduce a command: .BI sets bold and italic by turns, which suits a
        // command followed by an argument, and .B sets a command that stands alone, hence the line
        // break after it.
        EXPECT_TRUE(man.find(".BI " + command) != std::string::npos ||
                    man.find(".B " + command + "\n") != std::string::npos)
            << command;
        EXPECT_TRUE(HasWord(completion, command)) << command;
    }
    // The line break after the number keeps ".B 6" from being satisfied by ".B 64". The codes are
    // written out as numbers, so a new one has to be added here as well as to the help test.
    for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 64})
        EXPECT_NE(man.find(".B " + std::to_string(code) + "\n"), std::string::npos) << code;
}

}  // namespace
