#include "tests/e2e/ProgramRun.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

std::optional<std::chrono::steady_clock::time_point>& TestDeadline() {
    static std::optional<std::chrono::steady_clock::time_point> deadline;
    return deadline;
}

std::vector<std::string> ChildEnvironment(const RunOptions& options) {
    const auto given = [&](const std::string& name) {
        return std::any_of(options.env.begin(), options.env.end(), [&](const std::string& entry) {
            return entry.rfind(name + "=", 0) == 0;
        });
    };
    std::vector<std::string> env;
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "LD_PRELOAD" || name == "LC_ALL" || name == "LC_MESSAGES" || name == "LANG" ||
            name == "LANGUAGE" || given(name)) {
            continue;
        }
#ifdef ORV_E2E_PROGRAM_TSAN_OPTIONS
        // The harness's suppressions are for its testbed; the program has its own, narrower.
        if (name == "TSAN_OPTIONS") continue;
#endif
        env.push_back(entry);
    }
#ifdef ORV_E2E_PROGRAM_TSAN_OPTIONS
    if (!given("TSAN_OPTIONS")) env.push_back("TSAN_OPTIONS=" ORV_E2E_PROGRAM_TSAN_OPTIONS);
#endif
    // The tests read the English texts unless they ask for another language.
    if (!given("LC_ALL")) env.push_back("LC_ALL=C.UTF-8");
    env.insert(env.end(), options.env.begin(), options.env.end());
    env.push_back("LD_PRELOAD=" + PreloadList());
    return env;
}

constexpr char kCursorUp[] = "\033[A";

// A terminal line as the user reads it: the bar's redraws ("\r...\033[K"), the moves up to the
// line before and the line end's carriage return taken out.
std::string Visible(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const char* sequence : {"\033[K", kCursorUp}) {
        for (size_t at; (at = line.find(sequence)) != std::string::npos;) line.erase(at, 3);
    }
    const size_t lastReturn = line.rfind('\r');
    if (lastReturn != std::string::npos) line.erase(0, lastReturn + 1);
    return line;
}

}  // namespace

void SetTestDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    TestDeadline() = deadline;
}

bool RunUnderPreload(char** argv) {
    // umockdev_in_mock_environment() answers only once a testbed exists; look at the list.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libumockdev-preload")) return true;
    if (std::getenv("ORV_E2E_PRELOADED")) {
        std::fputs("the umockdev preload did not take effect\n", stderr);
        return false;
    }
    setenv("ORV_E2E_PRELOADED", "1", 1);
    setenv("LD_PRELOAD", PreloadList().c_str(), 1);
    setenv("TMPDIR", "/tmp", 1);
    execv("/proc/self/exe", argv);
    std::perror("cannot start again under the umockdev preload");
    return false;
}

std::string PreloadList() {
    std::string preload;
#ifdef ORV_E2E_ASAN_RUNTIME
    // The sanitizer runtime must be the first library loaded, ahead of the preload.
    preload += ORV_E2E_ASAN_RUNTIME ":";
#endif
    return preload + "libumockdev-preload.so.0";
}

void ProgramControl::Type(const std::string& keys) {
    if (m_input >= 0) {
        [[maybe_unused]] const ssize_t written = write(m_input, keys.data(), keys.size());
    }
}

void ProgramControl::Signal(int signal) { kill(m_pid, signal); }

void ProgramControl::CloseOutput() {
    m_closeAsked = true;
    if (std::this_thread::get_id() == m_reader) return;
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait_for(hold, std::chrono::milliseconds(kProgramLimitMs),
                       [this] { return m_closed; });
}

void ProgramControl::OutputClosed() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_closed = true;
    }
    m_changed.notify_all();
}

bool ProgramResult::Printed(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool ProgramResult::PrintedStarting(const std::string& prefix) const {
    return LineStarting(prefix) >= 0;
}

int ProgramResult::LineStarting(const std::string& prefix) const {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
}

std::string ProgramResult::Transcript() const {
    std::string text = "--- stdout\n";
    for (const std::string& line : lines) text += line + "\n";
    text += "--- stderr\n" + errors;
    if (endedBySignal != 0) {
        text += "--- ended by signal " + std::to_string(endedBySignal) + " (" +
                strsignal(endedBySignal) + ")\n";
    }
    return text;
}

ProgramResult RunProgram(const std::vector<std::string>& args,
                         const std::function<void(const std::string&)>& onLine,
                         const std::function<void(int pid)>& onStarted) {
    RunOptions options;
    options.onStarted = onStarted;
    return RunProgram(
        args,
        [&](const std::string& line, ProgramControl&) {
            if (onLine) onLine(line);
        },
        options);
}

ProgramResult RunProgram(const std::vector<std::string>& args, const LineHandler& onLine,
                         const RunOptions& options,
                         const std::function<void(const std::string&)>& onErrorLine) {
    ProgramResult result;
    int out[2] = {-1, -1};
    int err[2];
    int terminal = -1;  // the pseudo-terminal's master side: the user's keyboard and screen
    if (pipe2(err, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.terminal) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return result;
        if (options.columns > 0) {
            winsize size{};
            size.ws_row = 24;
            size.ws_col = static_cast<unsigned short>(options.columns);
            ioctl(terminal, TIOCSWINSZ, &size);
        }
        const std::string side = ptsname(terminal);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, side.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    } else if (!options.outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputFile.c_str(),
                                         O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else {
        if (pipe2(out, O_CLOEXEC) != 0) return result;
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (!options.folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
    }

    std::vector<std::string> argStrings = {ORV_E2E_PROGRAM};
    if (options.trace) argStrings.push_back("--trace");
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = ChildEnvironment(options);
    std::vector<char*> envp;
    for (std::string& variable : envStrings) envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t child = -1;
    int spawned = 0;
    const char* notStarted = "cannot start the program: ";
    const auto spawn = [&] {
        spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    };
    if (options.withoutRootOverride) {
        // Capabilities belong to a thread: one of its own gives them up for the child alone.
        // Out of the bounding set they stay out across the exec, root or not.
        std::thread([&] {
            const bool root = geteuid() == 0;
            for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
                if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && root) {
                    spawned = errno;
                    notStarted =
                        "cannot take root's power to open any file away from the program: ";
                    return;
                }
            }
            spawn();
        }).join();
    } else {
        spawn();
    }
    posix_spawn_file_actions_destroy(&actions);
    if (out[1] >= 0) close(out[1]);
    close(err[1]);
    const int output = options.terminal ? terminal : out[0];
    if (spawned != 0) {
        if (output >= 0) close(output);
        close(err[0]);
        result.errors = notStarted + std::string(std::strerror(spawned));
        return result;
    }
    int status = 0;
    if (options.onStarted) options.onStarted(child);
    ProgramControl control(child, terminal);
    // Readable once the program has ended: its end is waited for as an event.
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (ended < 0) {
        result.errors =
            std::string("cannot watch the program for its end: ") + std::strerror(errno);
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        if (output >= 0) close(output);
        close(err[0]);
        return result;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramLimitMs);
    const bool testEndsFirst = TestDeadline() && *TestDeadline() < deadline;
    if (testEndsFirst) deadline = *TestDeadline();
    const auto msLeft = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, left.count()));
    };
    std::string pending;
    bool outOpen = output >= 0;  // not read when it goes to a file
    bool errOpen = true;
    bool exited = false;
    std::string errPending;
    bool outClosed = false;  // by the test: its reader went away
    // A close of the output asked for from another thread is acted on between two polls,
    // never under one that watches it: the reading wakes at least this often to see it.
    constexpr int kCloseCheckMs = 50;
    while ((outOpen || errOpen) && msLeft() > 0) {
        if (control.OutputCloseAsked() && !outClosed) {
            close(output);
            outClosed = true;
            outOpen = false;
            control.OutputClosed();
        }
        // The terminal's master side reads on after the program has gone (EIO only once the
        // last holder of the other side has closed it): an exited program ends the reading
        // once what it left there is read.
        const bool watchEnd = options.terminal && !exited;
        pollfd fds[3] = {{outOpen ? output : -1, POLLIN, 0},
                         {errOpen ? err[0] : -1, POLLIN, 0},
                         {watchEnd ? ended : -1, POLLIN, 0}};
        const int ready = poll(fds, 3, exited ? 0 : std::min(msLeft(), kCloseCheckMs));
        if (fds[2].revents != 0) exited = waitpid(child, &status, 0) == child;
        if (ready <= 0 || (fds[0].revents == 0 && fds[1].revents == 0)) {
            if (exited && ready == 0) break;
            continue;
        }
        char buffer[4096];
        if (fds[0].revents) {
            const ssize_t got = read(output, buffer, sizeof buffer);
            if (got <= 0) {
                outOpen = false;
            } else {
                result.output.append(buffer, static_cast<size_t>(got));
                pending.append(buffer, static_cast<size_t>(got));
                size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    const std::string line = pending.substr(0, end);
                    // What the cursor moved up to (a bar drawn above a question) is written
                    // over: the user no longer reads it.
                    for (size_t up = line.find(kCursorUp);
                         up != std::string::npos && !result.lines.empty();
                         up = line.find(kCursorUp, up + 1)) {
                        result.lines.pop_back();
                    }
                    result.lines.push_back(Visible(line));
                    pending.erase(0, end + 1);
                    if (onLine) onLine(result.lines.back(), control);
                }
            }
        }
        if (fds[1].revents) {
            const ssize_t got = read(err[0], buffer, sizeof buffer);
            if (got <= 0) {
                errOpen = false;
            } else {
                result.errors.append(buffer, static_cast<size_t>(got));
                errPending.append(buffer, static_cast<size_t>(got));
                size_t end;
                while ((end = errPending.find('\n')) != std::string::npos) {
                    const std::string line = errPending.substr(0, end);
                    errPending.erase(0, end + 1);
                    if (onErrorLine) onErrorLine(line);
                }
            }
        }
    }
    if (!pending.empty()) result.lines.push_back(Visible(pending));
    if (!outClosed && output >= 0) close(output);
    close(err[0]);
    // A close asked for after the output had ended has nothing left to wait for.
    control.OutputClosed();

    // The child has closed its output; it is exiting.
    while (!exited) {
        pollfd end{ended, POLLIN, 0};
        const int ready = poll(&end, 1, msLeft());
        if (ready > 0) {
            exited = waitpid(child, &status, 0) == child;
            break;
        }
        if (ready == 0 || errno != EINTR) break;
    }
    close(ended);
    if (!exited) {
        result.timedOut = true;
        result.errors += testEndsFirst
                             ? "\n--- killed: the test's time ran out\n"
                             : "\n--- killed: the run's " + std::to_string(kProgramLimitMs / 1000) +
                                   " s ran out\n";
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return result;
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.endedBySignal = WTERMSIG(status);
    return result;
}

}  // namespace e2e
