// Runs the production orvane-update as a child process under the umockdev preload, with
// every wait on it bounded: its output is read until a deadline, after which it is killed.
// A run may sit on a pseudo-terminal (an interactive session: keys typed, a terminal's
// output), and the test may act on it as its lines arrive (type keys, send a signal).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
                                     // and prompts taken out, and a line the cursor went back
                                     // up to replaced by what was written there)
    std::string errors;              // standard error
    std::string output;              // standard output as the program wrote it (a terminal's
                                     // control sequences and carriage returns included)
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
    // On a terminal: its width in columns (0: the pseudo-terminal's own, which tells none).
    int columns = 0;
    // The folder the program starts in (empty: the test's own).
    std::string folder{};
    // Not empty: standard output is this file, opened for writing (/dev/full: every write
    // fails), and nothing of it is read; `lines` stays empty.
    std::string outputFile{};
};

// What the test may do to the running program: from its line callback, or (Signal, Pid,
// CloseOutput) from any thread.
class ProgramControl {
  public:
    ProgramControl(pid_t pid, int input) : m_pid(pid), m_input(input) {}
    // Types `keys` (only on a terminal run).
    void Type(const std::string& keys);
    void Signal(int signal);
    pid_t Pid() const { return m_pid; }
    // The reader of standard output goes away: a pipe's reader exits (`| head -1`), or a
    // terminal is closed (its keyboard goes with it; the hang-up signal is the test's to
    // send). Nothing more of standard output is read. From another thread this returns once
    // the output has gone (within the run's own limit); from the line callback it goes as soon
    // as the callback returns.
    void CloseOutput();

    // For RunProgram's loop.
    bool OutputCloseAsked() const { return m_closeAsked.load(); }
    void OutputClosed();

  private:
    pid_t m_pid;
    int m_input;
    std::thread::id m_reader = std::this_thread::get_id();
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::atomic<bool> m_closeAsked{false};
    bool m_closed = false;
};

// The end of the running test's own time: every run of it is killed there at the latest, so
// that a test that runs out says so itself before the test runner's time-out takes it.
void SetTestDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

// LD_PRELOAD for a process under the testbed: umockdev's library, behind the sanitizer's
// runtime where the build is sanitized.
std::string PreloadList();

// A process that builds the testbed runs under umockdev's preload, as umockdev-wrapper would run
// it: called first in main, this starts the process again with the preload (and a short TMPDIR:
// umockdev's socket paths must stay short) unless it runs with it already. Returns true once the
// preload is in effect; false, having said why, if it cannot be.
bool RunUnderPreload(char** argv);

using LineHandler = std::function<void(const std::string& line, ProgramControl& control)>;

// `onErrorLine` sees each line of standard error (the trace) as it arrives, on the calling
// thread.
ProgramResult RunProgram(const std::vector<std::string>& args, const LineHandler& onLine,
                         const RunOptions& options,
                         const std::function<void(const std::string&)>& onErrorLine = {});
// `onLine` sees each line of standard output as it arrives (on the calling thread).
ProgramResult RunProgram(const std::vector<std::string>& args,
                         const std::function<void(const std::string&)>& onLine = {},
                         const std::function<void(int pid)>& onStarted = {});

}  // namespace e2e
