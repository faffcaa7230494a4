// The command line of orvane-update and the texts its terminal window prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/terminal/Options.h"
#include "platform/terminal/TerminalHost.h"

namespace {

using term::Simulate;

// For a row with a non-empty errorPart only the error text is compared, so the other values of
// that row are fillers and say nothing about what the parser returns beside an error.
struct ParseCase {
    std::vector<std::string> args;
    bool yes;
    std::string package;
    Simulate simulate;
    int waitSeconds;
    std::string errorPart;  // empty: accepted
};

TEST(Options, CommandLinesAreReadOrRejectedWithAReason) {
    // An empty command line is accepted, but --yes alone is refused with a message naming
    // --package. The rows for --wait cover a negative number, a unit after the digits and 3601,
    // all refused with the same "whole seconds" text.
    const ParseCase cases[] = {
        {{}, false, "", Simulate::kNone, 0, ""},
        {{"--package", "fw.dat", "--yes"}, true, "fw.dat", Simulate::kNone, 0, ""},
        {{"-p", "fw.dat", "-y", "--wait", "15"}, true, "fw.dat", Simulate::kNone, 15, ""},
        {{"--package=a b.dat", "--yes"}, true, "a b.dat", Simulate::kNone, 0, ""},
        {{"--simulate", "boot", "--yes"}, true, "", Simulate::kBootLoader, 0, ""},
        {{"--simulate=app"}, false, "", Simulate::kApplication, 0, ""},
        {{"--simulate", "usb"}, false, "", Simulate::kNone, 0, "boot or app"},
        {{"--yes"}, true, "", Simulate::kNone, 0, "--package"},
        {{"--package"}, false, "", Simulate::kNone, 0, "needs a value"},
        {{"--wait", "-1", "--package", "x"}, false, "", Simulate::kNone, 0, "whole seconds"},
        {{"--wait", "10s"}, false, "", Simulate::kNone, 0, "whole seconds"},
        {{"--wait", "3601"}, false, "", Simulate::kNone, 0, "whole seconds"},
        {{"--frobnicate"}, false, "", Simulate::kNone, 0, "--frobnicate"},
    };
    for (const ParseCase& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        SCOPED_TRACE(line);
        const term::Options options = term::ParseOptions(c.args);
        if (!c.errorPart.empty()) {
            // A part of the message is enough, so its wording can change as long as the words
            // listed in the row stay in it.
            EXPECT_NE(options.error.find(c.errorPart), std::string::npos) << options.error;
            continue;
        }
        EXPECT_EQ(options.error, "");
        EXPECT_EQ(options.yes, c.yes);
        EXPECT_EQ(options.package, c.package);
        EXPECT_EQ(options.simulate, c.simulate);
        EXPECT_EQ(options.waitSeconds, c.waitSeconds);
    }
}

TEST(Options, HelpDocumentsEveryExitCode) {
    const std::string help = term::UsageText("orvane-update");
    for (int code : {term::kExitUpdated, term::kExitUpdateFailed, term::kExitNoController,
                     term::kExitNotTaken, term::kExitNoPermission, term::kExitUsage}) {
        // The line break, the two spaces before the number and the space after it tie the match to
        // an entry of the list: a code of 1 is not found inside 10 or in running text.
        EXPECT_NE(help.find("\n  " + std::to_string(code) + " "), std::string::npos) << code;
    }
    EXPECT_NE(help.find("70-orvane-update.rules"), std::string::npos);
}

TEST(TerminalText, BoxTextsBecomeOneLine) {
    // Line breaks inside the text become " / ", those at its ends vanish with the spaces around
    // them, and an empty line between two others adds no second separator.
    const struct {
        std::wstring text;
        std::string line;
    } cases[] = {
        {L"\n Firmware upgraded! \n", "Firmware upgraded!"},
        {L"Firmware update failure\nFailed to erase", "Firmware update failure / Failed to erase"},
        {L"1. Press.\r\n\r\n2. Click.", "1. Press. / 2. Click."},
        {L"New firmware 1.10\n", "New firmware 1.10"},
        {L"升级成功。", "升级成功。"},
        {L"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(term::OneLine(c.text), c.line);
}

TEST(TerminalText, FileDialogFilterIsAppliedToTypedNames) {
    std::string description;
    const std::vector<std::string> patterns =
        term::FilterPatterns(L"File type(*.dat)|*.dat||", &description);
    EXPECT_EQ(patterns, std::vector<std::string>{"*.dat"});
    EXPECT_EQ(description, "File type(*.dat)");

    // The pattern has to match up to the end of the path, whatever the case of its letters: a
    // directory named dir.dat does not help fw.bin, and fw.dat.bak fails. The star also stands for
    // nothing, so /x/.dat passes.
    const struct {
        std::string path;
        bool accepted;
    } cases[] = {
        {"/home/me/fw.dat", true}, {"fw.DAT", true}, {"/tmp/dir.dat/fw.bin", false},
        {"fw.dat.bak", false},     {"fw", false},    {"/x/.dat", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(term::MatchesFilter(c.path, patterns), c.accepted) << c.path;

    // Patterns of all the filter's entries come back as one list in their order, split at the
    // semicolons; a null description is allowed.
    EXPECT_EQ(term::FilterPatterns(L"Images|*.dat;*.bin|All|*.*||", nullptr),
              (std::vector<std::string>{"*.dat", "*.bin", "*.*"}));
}

}  // namespace

namespace {

// The inner block destroys the console while its stream is still open. Closing the stream then
// brings buffer and size up to date, so the text is copied only after that, and the buffer is the
// caller's to free.
std::string Captured(bool isTerminal, const std::vector<int>& positions) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    {
        term::Console console(out, isTerminal);
        for (int pos : positions) console.Progress(pos, 0, 100);
        console.Line("Box [Orvane Update v2.00]: Firmware upgraded!");
    }
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// A line appears when the position enters another step of ten, rounded down: 3, 9 and 15 print
// nothing, and 55 prints 50% without the steps skipped. The first 0 is silent, but the fall from
// 100 back to 0 is reported.
TEST(TerminalProgress, PlainOutputGetsALinePerTenPercent) {
    EXPECT_EQ(Captured(false, {0, 3, 9, 10, 15, 55, 100, 0}),
              "Progress: 10%\nProgress: 50%\nProgress: 100%\nProgress: 0%\n"
              "Box [Orvane Update v2.00]: Firmware upgraded!\n");
}

TEST(TerminalProgress, TerminalBarIsRedrawnInPlaceAndStaysBelowPrintedLines) {
    const std::string text = Captured(true, {0, 50});
    // The bar has 40 cells, so 50 of 100 fills 20 of them. The opening position 0 leaves no
    // output, which is why the text expected below starts with this bar.
    const std::string half = "\r[" + std::string(20, '#') + std::string(20, '.') + "] 50%\033[K";
    // Drawn once for 50 %, then cleared for the line and drawn again below it.
    EXPECT_EQ(text, half + "\r\033[KBox [Orvane Update v2.00]: Firmware upgraded!\n" + half);
}

}  // namespace
