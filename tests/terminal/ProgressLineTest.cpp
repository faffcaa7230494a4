// The progress line on a terminal of any width, the question it never writes into, and the
// stop question it is drawn above.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "terminal/Console.h"
#include "terminal/ProgressLine.h"

namespace {

// The texts in one language for the test's time.
class Language {
  public:
    explicit Language(const char* locale) {
        if (const char* saved = std::getenv("LC_ALL")) m_saved = saved;
        setenv("LC_ALL", locale, 1);
    }
    ~Language() {
        if (m_saved) {
            setenv("LC_ALL", m_saved->c_str(), 1);
        } else {
            unsetenv("LC_ALL");
        }
    }

  private:
    std::optional<std::string> m_saved;
};

term::ProgressSnapshot Facts(term::Phase phase, int percent, uint64_t bytes, uint64_t total,
                             double rate = -1, int64_t left = -1) {
    term::ProgressSnapshot s;
    s.phase = phase;
    s.percent = percent;
    s.bytes = bytes;
    s.total = total;
    s.rateBytesPerS = rate;
    s.secondsLeft = left;
    return s;
}

// A 1 MiB image on its way, an erase (no bytes to count) and the long step of the read-back.
const term::ProgressSnapshot kWriting =
    Facts(term::Phase::kMain, 42, 440'000, 1'048'576, 52'100, 12);
const term::ProgressSnapshot kErasing = Facts(term::Phase::kErasing, 0, 0, 0);
const term::ProgressSnapshot kVerifying = Facts(term::Phase::kVerifying, 100, 3680, 3680);

TEST(ProgressLine, WhatDoesNotFitGoesTheLeastImportantFirst) {
    const struct {
        const char* locale;
        term::ProgressSnapshot facts;
        int columns;
        std::string line;
    } cases[] = {
        {"C", kWriting, 120,
         "[############..................]  42%  writing the main image  440,000/1,048,576  "
         "52.1 kB/s  0:12 left"},
        // The bar goes first, then the rate, then the counts; the time left stays longest.
        {"C", kWriting, 80,
         " 42%  writing the main image  440,000/1,048,576  52.1 kB/s  0:12 left"},
        {"C", kWriting, 60, " 42%  writing the main image  440,000/1,048,576  0:12 left"},
        {"C", kWriting, 40, " 42%  writing the main image  0:12 left"},
        {"C", kWriting, 30, " 42%  writing the main image"},
        {"C", kWriting, 20, " 42%  writing the…"},
        // Where the other parts leave room, the bar narrows before it goes.
        {"C", kErasing, 80, "[..............................]   0%  erasing"},
        {"C", kErasing, 40, "[.......................]   0%  erasing"},
        {"C", kErasing, 25, "  0%  erasing"},
        {"C", kVerifying, 80,
         "[#####################] 100%  verifying: reading the firmware back  3,680/3,680"},
        {"C", kVerifying, 40, "100%  verifying: reading the firmware…"},
        // Chinese characters take two columns each.
        {"zh_CN.UTF-8", kWriting, 80,
         "[#####.........]  42%  正在写入主映像  440,000/1,048,576  52.1 kB/秒  剩余 0:12"},
        {"zh_CN.UTF-8", kWriting, 40, " 42%  正在写入主映像  剩余 0:12"},
        {"zh_CN.UTF-8", kWriting, 20, " 42%  正在写入主映…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " at " + std::to_string(c.columns));
        Language language(c.locale);
        EXPECT_EQ(term::ProgressLine(c.facts, c.columns), c.line);
    }
}

// However wide the terminal, the line leaves its last column free, and a wider one never shows
// less.
TEST(ProgressLine, NeverFillsTheLastColumnAndShowsMoreOnAWiderTerminal) {
    for (const char* locale : {"C", "zh_CN.UTF-8"}) {
        Language language(locale);
        for (const term::ProgressSnapshot& facts : {kWriting, kErasing, kVerifying}) {
            size_t before = 0;
            for (int columns = 1; columns <= 140; ++columns) {
                SCOPED_TRACE(std::string(locale) + " at " + std::to_string(columns));
                const std::string line = term::ProgressLine(facts, columns);
                const size_t width = term::DisplayWidth(line);
                EXPECT_LE(width, static_cast<size_t>(columns - 1)) << line;
                EXPECT_GE(width, before) << line;
                before = width;
            }
        }
    }
}

// A console on a virtual clock, its output captured.
struct Screen {
    plat::VirtualClock clock;
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    std::unique_ptr<term::Console> console;

    explicit Screen(term::Console::Mode mode) {
        console = std::make_unique<term::Console>(out, out, mode, clock);
    }
    ~Screen() {
        console.reset();
        std::fclose(out);  // the stream itself, and the last of its buffer
        std::free(buffer);
    }
    std::string Text() {
        std::fflush(out);
        return std::string(buffer, size);
    }
};

// While a question waits for its answer, the update goes on: its steps and the lines other
// threads print wait for the answer and follow it in their order, and the bar is drawn again.
TEST(ProgressLine, NothingIsPrintedIntoAnOpenQuestion) {
    Language language("C");
    term::Console::Mode mode;
    mode.terminal = true;
    mode.columns = 80;
    Screen screen(mode);
    screen.console->Progress(Facts(term::Phase::kMain, 40, 1472, 3680));
    screen.console->Ask("Stop the update? > ");
    const size_t asked = screen.Text().size();
    screen.clock.AdvanceUs(500'000);
    screen.console->Progress(Facts(term::Phase::kMain, 90, 3312, 3680));
    std::thread([&] { screen.console->Line("Label: from the worker"); }).join();
    screen.console->Progress(Facts(term::Phase::kVerifying, 10, 368, 3680));
    std::thread([&] { screen.console->Error("an error meanwhile"); }).join();
    EXPECT_EQ(screen.Text().size(), asked) << screen.Text();

    screen.console->Line("go on");  // the answer, from the asking thread
    screen.console->EndQuestion();
    EXPECT_EQ(screen.Text().substr(asked),
              "go on\n"
              "Label: from the worker\n"
              "Step: verifying: reading the firmware back\n"
              "orvane-update: an error meanwhile\n"
              "\r[##.....................]  10%  verifying: reading the firmware back  368/3,680"
              "\033[K");
}

// The question whether to stop the update stands while the update runs on beneath it: what the
// update and other threads print goes out at once, above the prompt, which stays the last thing
// shown; a terminal redraws the progress on the line between them. The answer goes after the
// prompt, and the bar below it as before.
TEST(ProgressLine, TheStopQuestionLetsTheUpdateThroughAndKeepsItsPromptLast) {
    Language language("C");
    const std::string prompt = "Stop the update? > ";
    const term::ProgressSnapshot nearlyWritten = Facts(term::Phase::kMain, 90, 3312, 3680);
    const term::ProgressSnapshot verifying = Facts(term::Phase::kVerifying, 10, 368, 3680);
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        term::Console::Mode mode;
        mode.terminal = terminal;
        mode.columns = 80;
        Screen screen(mode);
        screen.console->Progress(Facts(term::Phase::kMain, 40, 1472, 3680));
        const size_t before = screen.Text().size();
        screen.console->AskBeside(prompt);
        const auto shownLast = [&](const std::string& what) {
            const std::string text = screen.Text();
            EXPECT_NE(text.find(what, before), std::string::npos) << text;
            EXPECT_EQ(text.substr(text.size() - prompt.size()), prompt) << text;
        };
        screen.clock.AdvanceUs(500'000);
        screen.console->Progress(nearlyWritten);
        // The bar as it stands now, on the line above the prompt.
        if (terminal) shownLast(term::ProgressLine(nearlyWritten, 80) + "\033[K\n" + prompt);
        std::thread([&] { screen.console->Line("Label: from the worker"); }).join();
        shownLast("Label: from the worker\n");
        screen.console->Progress(verifying);
        shownLast("Step: verifying: reading the firmware back\n");
        if (terminal) shownLast(term::ProgressLine(verifying, 80) + "\033[K\n" + prompt);
        std::thread([&] { screen.console->Error("an error meanwhile"); }).join();
        shownLast("orvane-update: an error meanwhile\n");

        screen.console->EndBesideQuestion("go on");
        const std::string text = screen.Text();
        if (terminal) {
            // Each redraw first goes back up over the bar it drew, so that only one stays; the
            // answer's line is written where that bar stood.
            EXPECT_EQ(text.substr(text.rfind("\033[A")), "\033[A\r\033[K" + prompt + "go on\n\r" +
                                                             term::ProgressLine(verifying, 80) +
                                                             "\033[K")
                << text;
        } else {
            // Without a cursor to move, the prompt is said again below what went out.
            EXPECT_EQ(text.substr(before),
                      "Stop the update? > \n"
                      "Progress: 90%, 3,312 of 3,680 bytes\n"
                      "Stop the update? > \n"
                      "Label: from the worker\n"
                      "Stop the update? > \n"
                      "Step: verifying: reading the firmware back\n"
                      "Progress: 10%, 368 of 3,680 bytes\n"
                      "Stop the update? > \n"
                      "orvane-update: an error meanwhile\n"
                      "Stop the update? > go on\n")
                << text;
        }
    }
}

}  // namespace
