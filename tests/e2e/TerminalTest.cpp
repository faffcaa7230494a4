// The shipped orvane-update on a pseudo-terminal as a user sees it: the question after Ctrl+C
// during an update, which nothing is printed into, which shows the update going on beneath it
// and whose Enter goes on, and the progress redrawn in place on terminals 80 and 40 columns
// wide, read back through a model of the terminal's screen, and the package question's list.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/Hold.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

using e2e::kImageAddress;
using e2e::kImageBytes;

const std::string kSuccessLabel = "Label: Firmware upgraded!";

constexpr uint16_t kCmdImageWrite = 0x03;
constexpr uint16_t kCmdRead = 0x05;
constexpr uint32_t kMiddleChunk = kImageAddress + 46 * 40;

// A boot-loader read of the flash, at any address: the read-back of --verify.
bool IsRead(const std::vector<uint8_t>& report) {
    return report.size() >= 4 && report[1] == 0x05 && (report[2] | report[3] << 8) == kCmdRead;
}

// What a terminal `columns` wide shows once it has been sent `output`, row by row: printable
// characters (UTF-8, one column each: the tests read English), carriage return, line feed,
// erase to the end of the line, one line up, and the wrap at the right edge as xterm does it (a
// character written into the last column leaves the cursor there until the next one wraps).
std::vector<std::string> ScreenAfter(const std::string& output, size_t columns) {
    std::vector<std::vector<std::string>> rows(1);
    size_t row = 0;
    size_t column = 0;
    bool wrapNext = false;
    std::string* last = nullptr;  // the cell that a UTF-8 continuation byte belongs to
    for (size_t at = 0; at < output.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(output[at]);
        if (c == '\r' || c == '\n') {
            column = 0;
            wrapNext = false;
            if (c == '\n' && ++row == rows.size()) rows.emplace_back();
        } else if (c == 0x1B && at + 1 < output.size() && output[at + 1] == '[') {
            size_t end = at + 2;
            while (end < output.size() && (std::isdigit(output[end]) || output[end] == ';')) ++end;
            if (end < output.size() && output[end] == 'K' && rows[row].size() > column) {
                rows[row].resize(column);
            } else if (end < output.size() && output[end] == 'A' && row > 0) {
                --row;  // one line up, in the same column
                wrapNext = false;
            }
            at = end;
        } else if ((c & 0xC0) == 0x80) {
            if (last) *last += static_cast<char>(c);
        } else if (c >= 0x20) {
            if (wrapNext) {
                if (++row == rows.size()) rows.emplace_back();
                column = 0;
                wrapNext = false;
            }
            if (rows[row].size() <= column) rows[row].resize(column + 1, " ");
            rows[row][column] = std::string(1, static_cast<char>(c));
            last = &rows[row][column];
            if (column + 1 == columns) {
                wrapNext = true;
            } else {
                ++column;
            }
        }
    }
    std::vector<std::string> screen;
    for (const std::vector<std::string>& cells : rows) {
        std::string text;
        for (const std::string& cell : cells) text += cell;
        screen.push_back(text);
    }
    return screen;
}

std::string Shown(const std::vector<std::string>& screen) {
    std::string text;
    for (const std::string& row : screen) text += "|" + row + "\n";
    return text;
}

// The UTF-8 characters of `text`: its columns, where every character takes one.
size_t Characters(const std::string& text) {
    size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

class AtTheTerminal : public e2e::ProgramTest {};

// Ctrl+C during an update asks the dialog's question and then the program's own, whose Enter
// goes on: a reflex Enter never stops a firmware write; `s` or a second Ctrl+C does. The update
// goes on while the question waits (here from the middle of the image to its read-back, where
// the controller waits for the answer): the user watches it meanwhile, its steps printed above
// the question and its progress redrawn on the one line between them, and nothing is printed
// into the question. An update that ends while nobody answers withdraws the question, tells its
// result and exits as it ended: an `s` typed then changes nothing.
TEST_F(AtTheTerminal, CtrlCAsksWhetherToStopAndEnterGoesOn) {
    const std::string english = "Stop the update?  [s] stop   [Enter] go on > ";
    const std::string chinese = "要停止更新吗？  [s] 停止   [Enter] 继续 > ";
    const std::string box =
        "Box [Orvane Update v2.00]: The new firmware is updating,and it is turned off";
    const std::string withdrawn = "no answer needed: the update has ended, and its result follows";
    const std::string step = "Step: verifying: reading the firmware back";
    const struct {
        const char* name;
        const char* locale;
        std::string key;  // typed at the question; empty: a second Ctrl+C
        bool late;        // typed only once the update has ended (else at its read-back)
        std::string box;  // the dialog's question
        std::string prompt;
        std::string echo;
        int exitCode;
        std::string step;  // said while the question waits
        std::string result;
    } cases[] = {
        {"Enter goes on", "C.UTF-8", "\n", false, box, english, "go on", 0, step,
         "Result: the firmware was updated"},
        {"s stops", "C.UTF-8", "s", false, box, english, "stop", 1, step,
         "Result: the update was stopped before it finished"},
        {"a second Ctrl+C stops", "C.UTF-8", "", false, box, english, "stop", 1, step,
         "Result: the update was stopped before it finished"},
        {"s once the update has ended", "C.UTF-8", "s", true, box, english, withdrawn, 0, step,
         "Result: the firmware was updated"},
        {"Enter goes on, in Chinese", "zh_CN.UTF-8", "\n", false,
         "提示框 [Orvane Update v2.00]：正在更新固件,是否立即停止？", chinese, "继续", 0,
         "步骤：正在校验：回读固件", "结果：固件已更新"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
        e2e::HidrawBus caseHidraw(caseBus);
        std::atomic<int> pid{0};
        std::atomic<e2e::ProgramControl*> control{nullptr};
        std::mutex lock;
        std::condition_variable changed;
        bool asked = false;
        bool signalled = false;
        bool answered = false;  // the key was typed (or the second Ctrl+C sent)
        bool echoed = false;    // the program has put the answer after its prompt
        const auto answer = [&] {
            answered = true;
            if (c.key.empty()) {
                kill(pid.load(), SIGINT);
            } else if (e2e::ProgramControl* program = control.load()) {
                program->Type(c.key);
            }
        };
        // In the middle of the image Ctrl+C is pressed, and the write waits until the question
        // is open. At the read-back the answer is given, and the controller waits for the
        // program to take it: the update cannot end under the question.
        controller.SetReceiveHook([&](const std::vector<uint8_t>& report) {
            std::unique_lock<std::mutex> hold(lock);
            if (!signalled && e2e::IsPacket(report, {kCmdImageWrite, kMiddleChunk})) {
                signalled = true;
                kill(pid.load(), SIGINT);
                changed.wait_for(hold, e2e::kSignalTakenLimit, [&] { return asked; });
            } else if (!c.late && asked && !answered && IsRead(report)) {
                answer();
                changed.wait_for(hold, e2e::kSignalTakenLimit, [&] { return echoed; });
            }
        });
        e2e::RunOptions options;
        options.terminal = true;
        options.env = {std::string("LC_ALL=") + c.locale};
        options.onStarted = [&](int child) { pid = child; };
        int keyPrompts = 0;
        const e2e::ProgramResult run = e2e::RunProgram(
            {"update", package, "--verify"},
            [&](const std::string& line, e2e::ProgramControl& program) {
                control = &program;
                if (line.rfind(c.prompt, 0) == 0) {
                    std::lock_guard<std::mutex> hold(lock);
                    echoed = true;
                    changed.notify_all();
                    // The question has gone with the update's end: too late to answer it.
                    if (c.late && !answered) answer();
                }
                if (line.rfind("Keys: ", 0) == 0 || line.rfind("按键：", 0) == 0) {
                    program.Type(++keyPrompts == 1 ? "u" : "q");
                } else if (line.find("New firmware 1.10") != std::string::npos ||
                           line.find("新固件 1.10") != std::string::npos ||
                           line.find("Firmware upgraded!") != std::string::npos ||
                           line.find("升级成功") != std::string::npos) {
                    program.Type("\n");
                }
            },
            options,
            [&](const std::string& line) {
                std::lock_guard<std::mutex> hold(lock);
                if (line.find("asking: " + c.prompt) != std::string::npos) {
                    asked = true;
                    changed.notify_all();
                }
                // A question left standing by the update's end (which it should not be): the
                // late key reaches it.
                if (c.late && !answered &&
                    line.find("the stop question is still open") != std::string::npos) {
                    answer();
                }
            });
        controller.SetReceiveHook({});

        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_TRUE(answered) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        // The dialog's question as it is, then the update's step, then the program's question
        // with its answer, and the result after it.
        const int shownBox = run.LineStarting(c.box);
        const int shownStep = run.LineStarting(c.step);
        const int answerLine = run.LineStarting(c.prompt);
        ASSERT_GE(shownBox, 0) << run.Transcript();
        EXPECT_GT(shownStep, shownBox) << run.Transcript();
        EXPECT_GT(answerLine, shownStep) << run.Transcript();
        ASSERT_GE(answerLine, 0) << run.Transcript();
        EXPECT_EQ(run.lines[answerLine], c.prompt + c.echo) << run.Transcript();
        EXPECT_NE(run.output.find(c.prompt + c.echo + "\r\n"), std::string::npos)
            << run.Transcript();
        EXPECT_GT(run.LineStarting(c.result), answerLine) << run.Transcript();

        // The screen as it stood when the question was last drawn before its answer: the prompt
        // is the last line, the progress just above it (one draw, no copy of an earlier one),
        // the step above that.
        const size_t echo = run.output.find(c.prompt + c.echo);
        ASSERT_NE(echo, std::string::npos) << run.Transcript();
        const size_t lastDrawn = run.output.rfind(c.prompt, echo - 1);
        ASSERT_NE(lastDrawn, std::string::npos) << run.Transcript();
        const std::vector<std::string> screen =
            ScreenAfter(run.output.substr(0, lastDrawn + c.prompt.size()), 80);
        ASSERT_GE(screen.size(), 3u);
        EXPECT_EQ(screen.back(), c.prompt) << Shown(screen);
        EXPECT_NE(screen[screen.size() - 2].find("%  "), std::string::npos) << Shown(screen);
        EXPECT_EQ(std::count_if(
                      screen.begin(), screen.end(),
                      [](const std::string& row) { return row.find("%  ") != std::string::npos; }),
                  1)
            << Shown(screen);
        EXPECT_NE(std::find(screen.begin(), screen.end(), c.step), screen.end()) << Shown(screen);

        EXPECT_EQ(controller.CurrentMode() == sim::Mode::kBootLoader, c.exitCode != 0);
        if (c.exitCode == 0) {
            EXPECT_EQ(controller.ReadFlash(kImageAddress, kImageBytes), image);
        }
    }
}

// The progress is drawn in place within the terminal's width: each draw fits on its line with
// its last column free and clears what an earlier draw left, so that once the update has ended
// no piece of a bar is left on the screen. At 80 columns the rate and the time left are shown;
// at 40 the percent and the step still are.
TEST_F(AtTheTerminal, ProgressIsRedrawnWithinTheTerminalsWidth) {
    const struct {
        size_t columns;
        std::string shown;  // a part that some draw shows
    } cases[] = {{80, " left"}, {40, "writing the main image"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        sim::Bus caseBus;
        sim::ControllerConfig config = e2e::MatchingController(sim::Mode::kBootLoader);
        // Slow enough for the rate to be known: it is shown once a step has run for 0.2 s.
        config.latencyUs = 4000;
        caseBus.Plug(config);
        e2e::HidrawBus caseHidraw(caseBus);
        e2e::RestartOnItsPort(caseHidraw, 100);
        e2e::RunOptions options;
        options.terminal = true;
        options.columns = static_cast<int>(c.columns);
        const e2e::ProgramResult run =
            e2e::RunProgram({"update", package, "--yes", "--verify"}, {}, options);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, 0) << run.Transcript();

        // Every draw: from the line's start, cleared to its end, within the width.
        int draws = 0;
        bool shown = false;
        for (size_t at = 0; (at = run.output.find("\r", at)) != std::string::npos;) {
            const size_t end = run.output.find("\033[K", ++at);
            const size_t lineEnd = run.output.find_first_of("\r\n", at);
            if (end == std::string::npos || end > lineEnd || end == at) continue;
            const std::string draw = run.output.substr(at, end - at);
            ++draws;
            shown = shown || draw.find(c.shown) != std::string::npos;
            EXPECT_LT(Characters(draw), c.columns) << draw;
            EXPECT_NE(draw.find('%'), std::string::npos) << draw;
        }
        EXPECT_GT(draws, 0) << run.Transcript();
        EXPECT_TRUE(shown) << run.Transcript();

        const std::vector<std::string> screen = ScreenAfter(run.output, c.columns);
        for (const std::string& row : screen) {
            EXPECT_EQ(row.find("%  "), std::string::npos)
                << "a piece of an earlier draw is left on the screen:\n"
                << Shown(screen);
        }
    }
}

// The progress line is cleared before a box, a step or any other line: on the screen, at 80 and
// 40 columns, each of them starts its row, and no piece of a bar is left beside it (the success
// box came while the bar stood at "100%  finishing").
TEST_F(AtTheTerminal, ABoxOrAStepStartsOnARowOfItsOwn) {
    for (size_t columns : {80, 40}) {
        SCOPED_TRACE(columns);
        sim::Bus caseBus;
        caseBus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
        e2e::HidrawBus caseHidraw(caseBus);
        e2e::RunOptions options;
        options.terminal = true;
        options.columns = static_cast<int>(columns);
        int keyPrompts = 0;
        const e2e::ProgramResult run = e2e::RunProgram(
            {"update", package, "--verify"},
            [&](const std::string& line, e2e::ProgramControl& program) {
                if (line.rfind("Keys: ", 0) == 0) {
                    program.Type(++keyPrompts == 1 ? "u" : "q");
                } else if (line.find("New firmware 1.10") != std::string::npos ||
                           line.find("Firmware upgraded!") != std::string::npos) {
                    program.Type("\n");
                }
            },
            options);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, 0) << run.Transcript();
        const std::vector<std::string> screen = ScreenAfter(run.output, columns);
        int lines = 0;
        for (const std::string& row : screen) {
            for (const char* start : {"Box [", "Step: ", "Verified: ", "Label: ", "Title: "}) {
                const size_t at = row.find(start);
                if (at == std::string::npos) continue;
                ++lines;
                EXPECT_EQ(at, 0u) << "a line printed after a piece of the bar:\n" << Shown(screen);
            }
            EXPECT_EQ(row.find("%  "), std::string::npos)
                << "a piece of the bar is left on the screen:\n"
                << Shown(screen);
        }
        EXPECT_GT(lines, 5) << Shown(screen);
    }
}

// The package question lists only what can be chosen: no folder and no FIFO named like a
// package. Every answer that chooses nothing says why; after five of them the question says
// that it gives up, and the next press of the button asks again.
TEST_F(AtTheTerminal, ThePackageMenuOffersOnlyPackagesAndSaysWhyAnAnswerIsRefused) {
    Plug(sim::Mode::kBootLoader);
    Emulate();
    const std::string folder = Folder() + "/menu";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    Write("menu/a-fw.dat", e2e::TwoRecordPackage(image));
    Write("menu/b-fw.dat", e2e::TwoRecordPackage(image));
    ASSERT_EQ(mkdir((folder + "/a-folder.dat").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((folder + "/fifo.dat").c_str(), 0644), 0);
    e2e::RunOptions options;
    options.terminal = true;
    options.folder = folder;
    int keyPrompts = 0;
    int questions = 0;
    const e2e::ProgramResult run = e2e::RunProgram(
        {},
        [&](const std::string& line, e2e::ProgramControl& program) {
            if (line.rfind("Keys: ", 0) == 0) {
                program.Type(++keyPrompts <= 2 ? "u" : "q");
            } else if (line.rfind("Choose the firmware package", 0) == 0) {
                // Typed at once: the answers are read one by one.
                program.Type(++questions == 1 ? "0\n3\na-folder.dat\nfifo.dat\nmissing.dat\n"
                                              : "2\n");
            } else if (line.find("New firmware 1.10") != std::string::npos ||
                       line.find("Firmware upgraded!") != std::string::npos) {
                program.Type("\n");
            }
        },
        options);
    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, 0) << run.Transcript();
    EXPECT_EQ(questions, 2) << run.Transcript();
    const int list = run.LineStarting("Choose the firmware package");
    ASSERT_GE(list, 0) << run.Transcript();
    ASSERT_LT(list + 3, static_cast<int>(run.lines.size())) << run.Transcript();
    EXPECT_EQ(run.lines[list + 1], "  1) a-fw.dat") << run.Transcript();
    EXPECT_EQ(run.lines[list + 2], "  2) b-fw.dat") << run.Transcript();
    EXPECT_FALSE(run.PrintedStarting("  3) ")) << run.Transcript();
    // The echo of a typed-ahead answer depends on when the terminal took it: the reasons are
    // looked for in the output, in their order.
    size_t at = 0;
    for (const std::string& reason :
         {std::string("0 is not a number in the list: choose 1 to 2, or type the package's path."),
          std::string("3 is not a number in the list: choose 1 to 2, or type the package's path."),
          folder + "/a-folder.dat is a folder: choose a package file in it.",
          folder + "/fifo.dat is not a file but a device or other special file.",
          "There is no file " + folder + "/missing.dat.",
          std::string("No package was chosen in 5 answers: the question is closed, nothing was "
                      "written and the controller is as it was. Press u to choose again."),
          std::string("Package: none (cancelled)"), std::string("Package: b-fw.dat, image 1.10"),
          kSuccessLabel}) {
        SCOPED_TRACE(reason);
        at = run.output.find(reason, at);
        ASSERT_NE(at, std::string::npos) << run.Transcript();
    }
}

}  // namespace
