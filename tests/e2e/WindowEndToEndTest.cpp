// The shipped orvane-update-gui, unchanged, on an X server of the test's own (Xvfb) against the
// simulated controller on emulated hidraw: the update is clicked through as a user does it,
// with xdotool pressing the keys on the windows the program shows, and the flash is checked on
// the controller. The program's trace (--trace, on standard error) tells which box is open, so
// that each key goes to the window it is meant for; every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"
#include "tests/e2e/XDisplay.h"

namespace {

using Clock = std::chrono::steady_clock;

// One step of the user's (a window showing up, a key reaching it) on a busy machine.
constexpr int kStepLimitMs = 60'000;

// The program's standard error as it arrives, for a driver on another thread to wait on.
class TraceLines {
  public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_lines.push_back(line);
        m_changed.notify_all();
    }
    void End() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }
    // The first line from `from` on that holds `part`; its index, or -1 once the program has
    // ended or the step's limit passed without one.
    int WaitFor(const std::string& part, size_t from = 0) {
        std::unique_lock<std::mutex> hold(m_lock);
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStepLimitMs);
        for (size_t at = from;; ++at) {
            if (!m_changed.wait_until(hold, deadline,
                                      [&] { return at < m_lines.size() || m_ended; })) {
                return -1;
            }
            if (at >= m_lines.size()) return -1;
            if (m_lines[at].find(part) != std::string::npos) return static_cast<int>(at);
        }
    }

    std::string Line(int at) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_lines.at(static_cast<size_t>(at));
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_ended = false;
};

// An extended regular expression that matches `text` alone (xdotool's --name takes one).
std::string Exactly(const std::string& text) {
    std::string pattern = "^";
    for (const char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

struct WindowCase {
    const char* name;
    sim::Mode mode;
    // The main window's title once the controller is identified (the button is enabled then).
    const char* title;
};

const WindowCase kWindowCases[] = {
    {"BootLoader", sim::Mode::kBootLoader, "Orvane Update v2.00(Fw v1.02)"},
    {"Application", sim::Mode::kApplication, "Orvane Update v2.00(GamePad V1.02)"},
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class WindowEndToEnd : public e2e::ProgramTest, public testing::WithParamInterface<WindowCase> {};

TEST_P(WindowEndToEnd, UpdateClickedThroughToFirmwareUpgraded) {
    const WindowCase& c = GetParam();
    sim::Controller& controller = Plug(c.mode);
    Emulate();
    // Installed by tools/install-deps.sh test: a machine without them fails here, saying so.
    const e2e::XDisplay display(96);
    ASSERT_TRUE(display.Started()) << display.Problem();
    const std::vector<std::string> x = {"DISPLAY=" + display.Name()};
    const e2e::ToolResult xdotool = e2e::RunTool({"xdotool", "getmouselocation"}, kStepLimitMs, x);
    ASSERT_EQ(xdotool.exitCode, 0)
        << "xdotool on " << display.Name()
        << " (install it with tools/install-deps.sh test; Debian: xdotool): " << xdotool.output;

    TraceLines trace;
    std::atomic<int> pid{0};
    std::string failed;  // the driver's first failure, read after it has been joined
    const auto fail = [&](const std::string& what) {
        failed = what;
        if (pid.load() > 0) kill(pid.load(), SIGKILL);
    };
    const auto tool = [&](const std::vector<std::string>& args, const std::string& title) {
        const e2e::ToolResult run = e2e::RunTool(args, kStepLimitMs, x);
        if (run.exitCode == 0) return true;
        fail(args[1] + " on the window \"" + title + "\"" +
             (run.timedOut ? " did not end within the step's limit" : " failed") + ": " +
             run.output);
        return false;
    };
    // Finds the visible window named `title` (waiting for it to be mapped), gives it the
    // keyboard, types `text` if there is one, and presses Enter (XTEST's keys go to the window
    // with the keyboard, as a user's do).
    const auto answer = [&](const std::string& title, const std::string& text = "") {
        const e2e::ToolResult found =
            e2e::RunTool({"xdotool", "search", "--sync", "--onlyvisible", "--name", Exactly(title)},
                         kStepLimitMs, x);
        if (found.exitCode != 0) {
            fail("no window \"" + title + "\" showed up" +
                 (found.timedOut ? " within the step's limit" : ": " + found.output));
            return false;
        }
        // The newest window of that name is listed last.
        std::string window = found.output;
        while (!window.empty() && window.back() == '\n') window.pop_back();
        window = window.substr(window.rfind('\n') + 1);
        if (!tool({"xdotool", "windowfocus", "--sync", window},
                  title + "\" (" + found.output + ")")) {
            return false;
        }
        if (!text.empty() && !tool({"xdotool", "type", "--delay", "5", text}, title)) return false;
        return tool({"xdotool", "key", "Return"}, title);
    };

    std::thread user([&] {
        // The controller identified: the title shows its version and the button is enabled.
        // Enter presses the focused "USB Update".
        if (!answer(c.title)) return;
        int at = trace.WaitFor("file dialog [");
        if (at < 0) return fail("no file dialog after USB Update was pressed");
        // Qt's own file dialog (no desktop here to lend its own): its name box has the focus.
        const std::string line = trace.Line(at);
        const size_t open = line.find('[') + 1;
        if (!answer(line.substr(open, line.find(']', open) - open), package)) return;
        at = trace.WaitFor(
            "box version_question [Orvane Update v2.00]: New firmware 1.10 and current is 1.02");
        if (at < 0) return fail("no version question after the package was typed");
        if (!answer("Orvane Update v2.00")) return;
        at = trace.WaitFor("box success [Orvane Update v2.00]: Firmware upgraded!", at + 1);
        if (at < 0) return fail("no \"Firmware upgraded!\" box after the version was confirmed");
        if (!answer("Orvane Update v2.00")) return;
        at = trace.WaitFor("the controller's return: updated", at + 1);
        if (at < 0) return fail("the window did not see the controller return updated");
        // The window's end as a closed session ends it: no question, the last result kept.
        kill(pid.load(), SIGTERM);
    });

    e2e::RunOptions options;
    // X, whatever platform the test's own environment names.
    // The window keeps a copy of the firmware it replaces in the user's data folder: the
    // test's own, never the home folder of whoever runs the tests.
    options.env = {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb",
                   "XDG_DATA_HOME=" + Folder() + "/data"};
    options.folder = Folder();
    options.onStarted = [&](int started) { pid = started; };
    const e2e::ProgramResult run =
        e2e::RunProgram({}, {}, options, [&](const std::string& line) { trace.Add(line); });
    trace.End();
    user.join();

    EXPECT_EQ(failed, "") << run.Transcript();
    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, 0) << run.Transcript();
    if (c.mode == sim::Mode::kBootLoader) {
        EXPECT_EQ(controller.ReadFlash(e2e::kImageAddress, e2e::kImageBytes), image);
        EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
    } else {
        EXPECT_EQ(controller.ReceivedImage(), image);
        EXPECT_TRUE(controller.EndReceived());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowEndToEnd, testing::ValuesIn(kWindowCases),
                         [](const testing::TestParamInfo<WindowCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
