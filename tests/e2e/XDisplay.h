// An X server of the test's own (Xvfb on a display number it picks itself) and the X tools a
// test drives a window with (xdotool), every wait on them bounded. The tools run without the
// umockdev preload the tests themselves run under: they have no business with the emulated
// /dev and /sys.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

struct ToolResult {
    int exitCode = -1;  // -1: not started, killed at its limit, or ended by a signal
    bool timedOut = false;
    std::string output;  // standard output and standard error together
};

// Runs `args` (args[0] is looked up on PATH) with the test's environment less the preload,
// plus `env`, and kills it after `limitMs`.
ToolResult RunTool(const std::vector<std::string>& args, int limitMs,
                   const std::vector<std::string>& env = {});

// Xvfb on a free display number, at `dpi`, started in the constructor. A machine without
// Xvfb gives Problem() a message naming the package to install: the test fails with it.
class XDisplay {
  public:
    explicit XDisplay(int dpi = 96);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool Started() const { return m_problem.empty(); }
    const std::string& Problem() const { return m_problem; }
    // ":N", for DISPLAY.
    std::string Name() const {
        // Appended: g++ 12 at -O3 warns (falsely) of an overlapping copy in ":" + string.
        std::string name(":");
        return name.append(std::to_string(m_number));
    }

  private:
    pid_t m_pid = -1;
    int m_number = -1;
    std::string m_problem;
};

}  // namespace e2e
