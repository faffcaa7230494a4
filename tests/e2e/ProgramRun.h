// Runs the production orvane-update as a child process under the umockdev preload, with
// every wait on it bounded: its output is read until a deadline, after which it is killed.
// A run may sit on a pseudo-terminal (an interactive session: keys typed, a terminal's
// output), and the test may act on it as its lines arrive (type keys, send a signal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The longest one run of the program may take, in real time. A boot-loader update of the test
// image takes a few seconds (the erase alone keeps the controller busy for 1.5 s).
constexpr int kProgramLimitMs = 90'000;

struct ProgramResult {
    int exitCode = -1;               // -1: killed or did not exit normally
    bool timedOut = false;           // killed at kProgramLimitMs
    int endedBySignal = 0;           // the signal that ended the program, if one did
    std::vector<std::string> lines;  // standard output, line by line (a terminal's redraws
                                     // and prompts taken out)
    std::string errors;              // standard error
    bool Printed(const std::string& line) const;
    bool PrintedStarting(const std::string& prefix) const;
    // The index of the first line that starts with `prefix`, or -1.
    int LineStarting(const std::string& prefix) const;
    std::string Transcript() const;
};

struct RunOptions {
    // Standard input and output on a pseudo-terminal, as a user at a terminal has them.
    bool terminal = false;
    // "NAME=value" entries for the child's environment; LC_ALL here replaces the English the
    // tests read by default.
    std::vector<std::string> env;
    // --trace goes first on the command line (the trace lands on standard error).
    bool trace = true;
    // Told the child's process ID as soon as it runs (for a test that signals it).
    std::function<void(int pid)> onStarted;
    // The program runs without root's power to open any file (CAP_DAC_OVERRIDE and
    // CAP_DAC_READ_SEARCH), as a user at the seat does, even when the tests run as root.
    bool withoutRootOverride = false;
};

// What the test may do to the running program from its line callback.
class ProgramControl {
  public:
    ProgramControl(pid_t pid, int input) : m_pid(pid), m_input(input) {}
    // Types `keys` (only on a terminal run).
    void Type(const std::string& keys);
    void Signal(int signal);
    pid_t Pid() const { return m_pid; }

  private:
    pid_t m_pid;
    int m_input;
};

// The end of the running test's own time: every run of it is killed there at the latest, so
// that a test that runs out says so itself before the test runner's time-out takes it.
void SetTestDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

// LD_PRELOAD for a process under the testbed: umockdev's library, behind the sanitizer's
// runtime where the build is sanitized.
std::string PreloadList();

using LineHandler = std::function<void(const std::string& line, ProgramControl& control)>;

ProgramResult RunProgram(const std::vector<std::string>& args, const LineHandler& onLine,
                         const RunOptions& options);
// `onLine` sees each line of standard output as it arrives (on the calling thread).
ProgramResult RunProgram(const std::vector<std::string>& args,
                         const std::function<void(const std::string&)>& onLine = {},
                         const std::function<void(int pid)>& onStarted = {});

}  // namespace e2e
