// What orvane-update prints: its texts in both languages, JSON lines that always parse, the
// exit code of each outcome, and the progress as a terminal, a pipe and a script see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/updateDlg.h"
#include "platform/Clock.h"
#include "platform/TextEscape.h"
#include "platform/Trace.h"
#include "run/Verdicts.h"
#include "terminal/CliTexts.h"
#include "terminal/Console.h"
#include "terminal/Controllers.h"
#include "terminal/Json.h"
#include "terminal/Progress.h"
#include "terminal/ProgressLine.h"
#include "terminal/TerminalHost.h"
#include "tests/support/FormatConversions.h"

namespace {

// The letters of a format's printf conversions, in order: the two languages may pad a field
// differently, but take the same arguments.
std::vector<std::string> Conversions(const std::string& format) {
    std::vector<std::string> letters;
    for (const std::string& conversion : orvtest::FormatConversions(format))
        letters.push_back(conversion.substr(conversion.size() - 1));
    return letters;
}

TEST(CliTexts, BothLanguagesTakeTheSameArgumentsAndChineseIsTranslated) {
    int untranslated = 0;
    for (int i = 0; i < static_cast<int>(term::Txt::kCount); ++i) {
        const auto id = static_cast<term::Txt>(i);
        SCOPED_TRACE(term::TextEn(id));
        EXPECT_EQ(Conversions(term::TextEn(id)), Conversions(term::TextZh(id)));
        if (std::string(term::TextEn(id)) == term::TextZh(id)) ++untranslated;
    }
    // Only the pure formats ("%s %s") read the same in both languages.
    EXPECT_LE(untranslated, 2);
}

TEST(CliTexts, TheResetHintIsTheWindowsOwnInEnglish) {
    // The window shows its hint in English in both languages; the program says it in Chinese
    // too, and in English exactly as the window does.
    EXPECT_EQ(std::string(term::TextEn(term::Txt::kResetHint)),
              plat::Narrow(CUpdateDlg::LoadText(16)));
    EXPECT_NE(std::string(term::TextZh(term::Txt::kResetHint)),
              term::TextEn(term::Txt::kResetHint));
}

TEST(CliTexts, LanguageFollowsTheLocaleVariables) {
    const char* saved = std::getenv("LC_ALL");
    const std::string keep = saved ? saved : "";
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    EXPECT_EQ(std::string(term::T(term::Txt::kOk)), "确定");
    EXPECT_EQ(run::NowRunsText(110), "手柄现在运行固件 1.10");
    setenv("LC_ALL", "zh_TW.UTF-8", 1);
    EXPECT_EQ(std::string(term::T(term::Txt::kOk)), "OK");
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(run::NowRunsText(110), "The controller now runs firmware 1.10");
    if (saved) {
        setenv("LC_ALL", keep.c_str(), 1);
    } else {
        unsetenv("LC_ALL");
    }
}

TEST(CliTexts, NumbersAndVersionsReadAsTheWindowShowsThem) {
    EXPECT_EQ(term::Grouped(0), "0");
    EXPECT_EQ(term::Grouped(999), "999");
    EXPECT_EQ(term::Grouped(12288), "12,288");
    EXPECT_EQ(term::Grouped(1234567), "1,234,567");
    EXPECT_EQ(term::VersionText(110), "1.10");
    EXPECT_EQ(term::VersionText(0x0003006E), "1.10 beta3");
}

TEST(Json, StringsAreEscapedAndAlwaysValidUtf8) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"固件 1.10", "\"固件 1.10\""},
        {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
        {"cut \xe5\x9b", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"overlong \xc0\xaf", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate \xed\xa0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"emoji \xf0\x9f\x8e\xae", "\"emoji \xf0\x9f\x8e\xae\""},
    };
    for (const auto& c : cases) EXPECT_EQ(term::JsonString(c.in), c.out) << c.in;
}

TEST(Json, LinesCarryTheEventFirstAndTypedValues) {
    const std::string line = term::JsonLine("result")
                                 .Str("outcome", "updated")
                                 .Int("exit_code", 0)
                                 .Bool("matches", true)
                                 .Num("rate", 1234.56)
                                 .Num("never", 1.0 / 0.0)
                                 .Raw("record", "null")
                                 .Text();
    EXPECT_EQ(line,
              "{\"event\":\"result\",\"outcome\":\"updated\",\"exit_code\":0,\"matches\":true,"
              "\"rate\":1234.6,\"never\":null,\"record\":null}");
}

// Progress as an update reports it, printed by a console on a virtual clock.
struct Capture {
    plat::VirtualClock clock;
    term::ProgressMeter meter;
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    std::unique_ptr<term::Console> console;

    explicit Capture(term::Console::Mode mode) {
        console = std::make_unique<term::Console>(out, out, mode, clock);
    }
    ~Capture() { std::free(buffer); }
    void Report(plat::UpdatePhase phase, uint64_t done, uint64_t total, uint64_t advanceUs) {
        clock.AdvanceUs(advanceUs);
        meter.Report(plat::PhaseProgress{phase, done, total}, clock.NowUs());
        console->Progress(meter.Snapshot(clock.NowUs()));
    }
    std::string Text() {
        std::fclose(out);
        out = nullptr;
        return std::string(buffer, size);
    }
};

using plat::UpdatePhase;

TEST(Progress, StepsBytesRateAndTimeLeftFollowTheUpdatesReports) {
    term::ProgressMeter meter;
    meter.Start(true);
    meter.Report({UpdatePhase::kErasing, 0, 0}, 1);  // before the question: not this update's
    EXPECT_EQ(meter.CurrentPhase(), term::Phase::kNone);
    meter.Confirmed(2);
    EXPECT_EQ(meter.CurrentPhase(), term::Phase::kErasing);
    meter.Report({UpdatePhase::kWritingMain, 0, 10000}, 1'500'000);
    meter.Report({UpdatePhase::kWritingMain, 5000, 10000}, 2'000'000);
    const term::ProgressSnapshot half = meter.Snapshot(2'000'000);
    EXPECT_EQ(half.phase, term::Phase::kMain);
    EXPECT_EQ(half.percent, 50);
    EXPECT_EQ(half.bytes, 5000u);
    EXPECT_DOUBLE_EQ(half.rateBytesPerS, 10000.0);
    EXPECT_EQ(half.secondsLeft, 1);
    meter.Report({UpdatePhase::kErasingWireless, 0, 0}, 2'600'000);
    EXPECT_EQ(meter.Snapshot(2'600'000).total, 0u);
    meter.Report({UpdatePhase::kWritingWireless, 100, 2000}, 3'000'000);
    EXPECT_EQ(meter.Snapshot(3'000'000).percent, 5);
    EXPECT_LT(meter.Snapshot(3'000'000).rateBytesPerS, 0);  // too early in the step to tell
    meter.Report({UpdatePhase::kFinishing, 0, 0}, 3'500'000);
    EXPECT_EQ(meter.Snapshot(3'500'000).percent, 100);
    meter.SetPhase(term::Phase::kRestart, 3'600'000);
    meter.Report({UpdatePhase::kWritingMain, 0, 10}, 3'700'000);  // late: no longer this update's
    EXPECT_EQ(meter.CurrentPhase(), term::Phase::kRestart);

    term::ProgressMeter app;
    app.Start(false);
    app.Confirmed(1);
    EXPECT_EQ(app.CurrentPhase(), term::Phase::kWaiting);
    app.Report({UpdatePhase::kWritingMain, 0, 4096}, 2);
    EXPECT_EQ(app.CurrentPhase(), term::Phase::kMain);
}

// The --yes loop reads its clock, then asks how long the update has shown no sign of life, to
// stop one that its own bounds failed to end; the worker may note a sign in between. That sign
// is newer than the loop's clock: no time without a sign, never an age wrapped around to
// centuries that stops a healthy update with "has run for 10 minutes".
TEST(Progress, ASignNotedAfterTheLoopReadItsClockIsNoTimeWithoutOne) {
    const struct {
        uint64_t signMs, nowMs, quietMs;
    } cases[] = {
        {1000, 1000, 0},
        {1000, 1250, 250},
        {1005, 1000, 0},
        {1000, 1000 + term::kNoProgressLimitMs + 1, term::kNoProgressLimitMs + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signMs);
        term::SignWatch signs;
        signs.Note(c.signMs);
        EXPECT_EQ(signs.QuietMs(c.nowMs), c.quietMs);
        EXPECT_EQ(signs.QuietMs(c.nowMs) > term::kNoProgressLimitMs,
                  c.nowMs > c.signMs + term::kNoProgressLimitMs);
    }
}

TEST(Progress, PipeGetsTheStepsAndALinePerTenPercent) {
    Capture run(term::Console::Mode{});
    run.meter.Start(true);
    run.meter.Confirmed(0);
    run.console->Progress(run.meter.Snapshot(0));
    for (uint64_t done : {0, 300, 900, 1000, 1500, 5500, 10000})
        run.Report(UpdatePhase::kWritingMain, done, 10000, 100'000);
    run.Report(UpdatePhase::kFinishing, 0, 0, 1000);
    run.console->EndProgress();
    run.console->Line("Result: the firmware was updated");
    const std::string text = run.Text();
    EXPECT_EQ(text,
              "Step: erasing\n"
              "Step: writing the main image\n"
              "Progress: 10%, 1,000 of 10,000 bytes, 3.3 kB/s, 0:03 left\n"
              "Progress: 55%, 5,500 of 10,000 bytes, 11.0 kB/s, 0:00 left\n"
              "Progress: 100%, 10,000 of 10,000 bytes, 16.7 kB/s, 0:00 left\n"
              "Step: finishing\n"
              "Result: the firmware was updated\n");
}

TEST(Progress, TerminalRedrawsAtMostTenTimesASecondAndClearsTheBarForLines) {
    term::Console::Mode mode;
    mode.terminal = true;
    mode.columns = 120;  // room for the bar beside the rate and the time left
    Capture run(mode);
    run.meter.Start(true);
    run.meter.Confirmed(0);
    run.Report(UpdatePhase::kWritingMain, 0, 100000, 0);
    // 50 reports within 0.5 s: a redraw at most every 100 ms.
    for (uint64_t done = 1000; done <= 50000; done += 1000)
        run.Report(UpdatePhase::kWritingMain, done, 100000, 10'000);
    run.console->Line("Box [Orvane Update v2.00]: Firmware upgraded!");
    run.console->EndProgress();
    const std::string text = run.Text();
    int draws = 0;
    for (size_t at = 0; (at = text.find("\r[", at)) != std::string::npos; ++at) ++draws;
    EXPECT_GE(draws, 5) << text;
    EXPECT_LE(draws, 8) << text;
    // The line goes above the bar: the bar is cleared first, drawn again after it, and
    // cleared for good at the end.
    EXPECT_NE(text.find("\r\033[KBox [Orvane Update v2.00]: Firmware upgraded!\n\r["),
              std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.size() - 4), "\r\033[K");
}

TEST(Progress, JsonGetsAnEventPerStepAndPercentAndNoText) {
    term::Console::Mode mode;
    mode.json = true;
    Capture run(mode);
    run.meter.Start(false);
    run.meter.Confirmed(0);
    run.console->Progress(run.meter.Snapshot(0));
    run.Report(UpdatePhase::kWritingMain, 10, 1000, 1000);
    run.Report(UpdatePhase::kWritingMain, 12, 1000, 1000);  // the same percent: no event
    run.Report(UpdatePhase::kWritingMain, 20, 1000, 1000);
    run.console->Line("not printed with --json");
    EXPECT_EQ(run.Text(),
              "{\"event\":\"progress\",\"phase\":\"waiting\",\"percent\":0,\"bytes\":0,"
              "\"total\":0}\n"
              "{\"event\":\"progress\",\"phase\":\"writing_main\",\"percent\":1,\"bytes\":10,"
              "\"total\":1000}\n"
              "{\"event\":\"progress\",\"phase\":\"writing_main\",\"percent\":2,\"bytes\":20,"
              "\"total\":1000}\n");
}

TEST(TerminalText, BoxTextsBecomeOneLine) {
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
        // A file name the dialog quotes may carry what would rewrite the terminal.
        {L"Cannot open\tfw\x1b[2J.dat\n", R"(Cannot open fw\x1B[2J.dat)"},
    };
    for (const auto& c : cases) EXPECT_EQ(term::OneLine(c.text), c.line);
}

TEST(TerminalText, WhatWouldControlTheTerminalIsEscaped) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"ORV0001", "ORV0001"},
        {"\x1b]0;owned\x07", R"(\x1B]0;owned\x07)"},  // sets the window's title
        {"a\nb\rc\td", R"(a\x0Ab\x0Dc\x09d)"},
        {"\x7f", R"(\x7F)"},
        {"\xc2\x9b"
         "2J",
         R"(\x9B2J)"},                            // the one-byte CSI, as UTF-8
        {"fw\xff\xfe.dat", R"(fw\xFF\xFE.dat)"},  // not UTF-8
        {"\xe2\x80\xae"
         "tad.exe",
         R"(\u{202E}tad.exe)"},  // reverses what follows
        {"固件 ü", "固件 ü"},
        {R"(\\?\hid#vid_1209)", R"(\\?\hid#vid_1209)"},
        {R"(\x1B)", R"(\x1B)"},  // escaped twice: unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(plat::Escaped(c.text), c.shown);
    }
}

TEST(TerminalText, PackageQuestionTakesTheDialogsFilterAndExpandsTheHomeFolder) {
    std::string description;
    const std::vector<std::string> patterns =
        term::FilterPatterns(L"File type(*.dat)|*.dat||", &description);
    EXPECT_EQ(patterns, std::vector<std::string>{"*.dat"});
    EXPECT_EQ(description, "File type(*.dat)");
    const struct {
        std::string path;
        bool accepted;
    } cases[] = {
        {"/home/me/fw.dat", true}, {"fw.DAT", true}, {"/tmp/dir.dat/fw.bin", false},
        {"fw.dat.bak", false},     {"fw", false},    {"/x/.dat", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(term::MatchesFilter(c.path, patterns), c.accepted) << c.path;
    EXPECT_EQ(term::FilterPatterns(L"Images|*.dat;*.bin|All|*.*||", nullptr),
              (std::vector<std::string>{"*.dat", "*.bin", "*.*"}));

    const char* home = std::getenv("HOME");
    const std::string keep = home ? home : "";
    setenv("HOME", "/home/me", 1);
    EXPECT_EQ(term::ExpandHome("~/fw.dat"), "/home/me/fw.dat");
    EXPECT_EQ(term::ExpandHome("~"), "/home/me");
    EXPECT_EQ(term::ExpandHome("~other/fw.dat"), "~other/fw.dat");
    EXPECT_EQ(term::ExpandHome("a~/fw.dat"), "a~/fw.dat");
    setenv("HOME", keep.c_str(), 1);
}

}  // namespace

namespace {

// Where each column of a `list` line starts, as the terminal shows it: after a run of blanks.
std::vector<size_t> ColumnStarts(const std::string& line) {
    std::vector<size_t> starts;
    bool blank = true;
    size_t column = 0;
    for (size_t i = 0; i < line.size();) {
        size_t length = 1;
        const unsigned char lead = static_cast<unsigned char>(line[i]);
        if (lead >= 0xF0) {
            length = 4;
        } else if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC0) {
            length = 2;
        }
        const bool isBlank = line[i] == ' ';
        if (blank && !isBlank) starts.push_back(column);
        blank = isBlank;
        column += term::DisplayWidth(line.substr(i, length));
        i += length;
    }
    return starts;
}

TEST(ControllerList, ColumnsStayUnderTheirHeadingsInBothLanguages) {
    term::ControllerFacts boot;
    boot.listed.path = L"/dev/hidraw0";
    boot.listed.facts = {0x1209, 0x3002, L"1-1", L"ORV0001"};
    boot.listed.bootLoader = true;
    boot.state = term::ControllerFacts::State::kIdentified;
    boot.version = 102;
    boot.gamepadProductId = 0x2002;
    boot.deviceType = 1;
    boot.wirelessVersion = 15;
    term::ControllerFacts app = boot;
    app.listed.path = L"/dev/hidraw1";
    app.listed.bootLoader = false;
    app.wirelessVersion.reset();
    const char* saved = std::getenv("LC_ALL");
    const std::string keep = saved ? saved : "";
    for (const char* locale : {"C", "zh_CN.UTF-8"}) {
        SCOPED_TRACE(locale);
        setenv("LC_ALL", locale, 1);
        Capture run(term::Console::Mode{});
        term::ShowControllers(*run.console, {boot, app});
        std::vector<std::string> lines;
        const std::string text = run.Text();
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        ASSERT_EQ(lines.size(), 4u) << text;
        // Every cell of the boot loader's row is filled, so each starts under its heading (a
        // cell of two words, "boot loader", starts once more inside).
        const std::vector<size_t> row = ColumnStarts(lines[2]);
        for (size_t heading : ColumnStarts(lines[1])) {
            EXPECT_NE(std::find(row.begin(), row.end(), heading), row.end()) << heading << "\n"
                                                                             << text;
        }
    }
    if (saved) {
        setenv("LC_ALL", keep.c_str(), 1);
    } else {
        unsetenv("LC_ALL");
    }
}

}  // namespace
