// What orvane-update puts on standard output, and what it does when standard output cannot take
// it: a write that fails is an error of every command, --quiet leaves only the result line and
// the errors, `list --simulate` shows what list prints without a controller attached, and an
// application-mode controller is described by what it tells. The runs here need no emulated
// hidraw device.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/JsonReader.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

class CliOutput : public e2e::ProgramTest {
  protected:
    // A run without the trace, so that standard error holds only what the program says.
    static e2e::ProgramResult Run(const std::vector<std::string>& args,
                                  const std::string& outputFile = {}) {
        e2e::RunOptions options;
        options.trace = false;
        options.outputFile = outputFile;
        return e2e::RunProgram(args, {}, options);
    }
};

// As coreutils' close_stdout has it: output that was lost is an error, said on standard error,
// with a code that is not 0. A failed run keeps its own code, which says more.
TEST_F(CliOutput, AStandardOutputThatCannotBeWrittenIsAnErrorOfEveryCommand) {
    const std::string empty = Write("empty.dat", {});
    const std::string lost =
        "orvane-update: cannot write to standard output: No space left on device";
    const struct {
        std::vector<std::string> args;
        const char* output;
        int exitCode;
        const char* says;  // beyond `lost`
    } cases[] = {
        {{"--help"}, "/dev/full", 1, ""},
        {{"--version"}, "/dev/full", 1, ""},
        {{"list", "--simulate", "boot"}, "/dev/full", 1, ""},
        {{"info", package}, "/dev/full", 1, ""},
        // The run itself succeeded: standard error says so, the result line being lost.
        {{"--simulate", "app", "--yes"}, "/dev/full", 1, "The run itself ended as \"updated\""},
        {{"--simulate", "app", "--yes", "--json"}, "/dev/full", 1, "ended as \"updated\""},
        {{"info", empty}, "/dev/full", 64, ""},
        // Output that goes where it can go is no error.
        {{"--version"}, "/dev/null", 0, nullptr},
        {{"--simulate", "app", "--yes"}, "/dev/null", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back() + " >" + c.output);
        const e2e::ProgramResult run = Run(c.args, c.output);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        if (c.says == nullptr) {
            EXPECT_EQ(run.errors.find("standard output"), std::string::npos) << run.Transcript();
            continue;
        }
        EXPECT_NE(run.errors.find(lost), std::string::npos) << run.Transcript();
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.Transcript();
    }
}

TEST_F(CliOutput, QuietPrintsOnlyTheResultLineAndTheErrors) {
    const std::string empty = Write("empty.dat", {});
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> lines;  // all of standard output
        const char* error;               // part of standard error, or nullptr: nothing there
    } cases[] = {
        {{"--simulate", "app", "--yes", "--quiet"},
         0,
         {"Result: the firmware was updated"},
         nullptr},
        {{"--simulate", "boot", "-qn"},
         0,
         {"Result: dry run: nothing was erased or written; the update would start as planned"},
         nullptr},
        {{"info", "-q", package}, 0, {"The package is sound."}, nullptr},
        {{"update", empty, "-yq"}, 64, {}, "is not a firmware package: the file is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const e2e::ProgramResult run = Run(c.args);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        EXPECT_EQ(run.lines, c.lines) << run.Transcript();
        if (c.error) {
            EXPECT_NE(run.errors.find(c.error), std::string::npos) << run.Transcript();
        } else {
            EXPECT_EQ(run.errors, "") << run.Transcript();
        }
    }
}

// A newcomer sees what list prints without a controller attached: the simulated one, as list
// shows a controller, identified by the same questions.
TEST_F(CliOutput, ListSimulateShowsTheSimulatedControllerAsListShowsOne) {
    const e2e::ProgramResult boot = Run({"list", "--simulate", "boot"});
    ASSERT_FALSE(boot.timedOut) << boot.Transcript();
    EXPECT_EQ(boot.exitCode, 0) << boot.Transcript();
    ASSERT_EQ(boot.lines.size(), 3u) << boot.Transcript();
    EXPECT_EQ(boot.lines[0], "Controllers: 1");
    EXPECT_EQ(boot.lines[1].rfind("DEVICE ", 0), 0u) << boot.lines[1];
    // Device, port (none), mode, IDs, firmware, product, type, the wireless module's version,
    // the serial number.
    EXPECT_EQ(boot.lines[2],
              "simulated       -         boot loader  1209:3002  1.02          0x2002   1     1.50"
              "        ORVSIM0001");

    const e2e::ProgramResult app = Run({"list", "--simulate", "app", "--json"});
    ASSERT_FALSE(app.timedOut) << app.Transcript();
    EXPECT_EQ(app.exitCode, 0) << app.Transcript();
    ASSERT_EQ(app.lines.size(), 1u) << app.Transcript();
    const std::string& array = app.lines[0];
    ASSERT_TRUE(array.size() > 2 && array.front() == '[' && array.back() == ']') << array;
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(e2e::JsonReader(array.substr(1, array.size() - 2)).Object(fields)) << array;
    EXPECT_EQ(fields["device"], "simulated");
    EXPECT_EQ(fields["mode"], "application");
    EXPECT_EQ(fields["state"], "identified");
    EXPECT_EQ(fields["firmware"], "1.02");
}

// Application mode learns no product ID or device type; the controller is told by what it does
// tell: its mode, its firmware's version and its firmware type.
TEST_F(CliOutput, AnApplicationModeControllerIsDescribedByWhatItTells) {
    const e2e::ProgramResult text = Run({"--simulate", "app", "--yes"});
    ASSERT_FALSE(text.timedOut) << text.Transcript();
    EXPECT_EQ(text.exitCode, 0) << text.Transcript();
    for (const char* line :
         {"Controller: application firmware, firmware 1.02 (simulated)",
          "Package: demo-firmware.dat, image 1.10 for the application firmware (firmware type 1; "
          "12,288 bytes)"}) {
        EXPECT_TRUE(text.Printed(line)) << line << "\n" << text.Transcript();
    }
    EXPECT_EQ(text.Transcript().find("0x0000"), std::string::npos) << text.Transcript();

    const e2e::ProgramResult json = Run({"--simulate", "app", "--yes", "--json"});
    ASSERT_FALSE(json.timedOut) << json.Transcript();
    std::map<std::string, std::string> package;
    for (const std::string& line : json.lines) {
        std::map<std::string, std::string> fields;
        if (e2e::JsonReader(line).Object(fields) && fields["event"] == "package") package = fields;
    }
    EXPECT_EQ(package["firmware_type"], "1") << json.Transcript();
}

// Names and texts from outside the program reach the terminal escaped: the escape sequence
// that sets a terminal's title, in a file name, in a checksum file's line and in an argument.
TEST_F(CliOutput, OutsideTextReachesTheTerminalEscaped) {
    const std::vector<uint8_t> sound = e2e::TwoRecordPackage(std::vector<uint8_t>(2048, 0x5A));
    const std::string titled = Write("fw\x1b]0;owned\x07.dat", sound);
    const std::string listed = Write("listed.dat", sound);
    Write("listed.dat.sha256", {'\x1b', ']', '0', ';', 'o', 'w', 'n', 'e', 'd', '\x07', '\n'});
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {"a package's file name", {"info", titled}, R"(fw\x1B]0;owned\x07.dat)"},
        {"a checksum file's line", {"info", listed}, R"(("\x1B]0;owned\x07"))"},
        {"an unknown option", {"list", "--\x1b]0;owned\x07"}, R"(--\x1B]0;owned\x07)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const e2e::ProgramResult run = Run(c.args);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_NE((run.output + run.errors).find(c.shown), std::string::npos) << run.Transcript();
        EXPECT_EQ((run.output + run.errors).find_first_of("\x1b\x07"), std::string::npos)
            << run.Transcript();
    }
}

}  // namespace
