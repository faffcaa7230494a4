/*
 * Updates the connected controllers side by side by starting one child process for each and
 * following what the children report. Run() lists the controllers, spawns the children, then loops
 * on poll() until AllDone(): Drain() cuts pipe output into lines, OnLine() feeds them to the
 * child's ChildStatus, and Show() brings changes to the screen. Reap() turns an ended process into
 * a concluded status, which CombinedExitCode() and Summary() then work from. The loop runs on one
 * thread and keeps its state in m_children, so the handlers take no lock.
 */
#include "terminal/MultiUpdate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "package/BackupFile.h"
#include "platform/Trace.h"
#include "terminal/CliTexts.h"
#include "terminal/MultiStatus.h"
#include "terminal/Outcome.h"
#include "terminal/Progress.h"

extern char** environ;

namespace term {
namespace {

// The last bytes of a child's standard error that are kept for the summary of a child that
// ended without a result.
constexpr size_t kErrorTailBytes = 2048;

// One child process, its two pipes and what it has said so far. A descriptor of -1 means closed,
// and both must be closed before the process is reaped. `exited` is also set for a child that
// could not be started, so that AllDone() does not wait for it.
struct Child {
    dev::ListedController controller;
    std::string port;  // what --device is given: the port, or the path where none is known
    std::string device;
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string outPending;
    std::string errPending;
    std::string errTail;
    ChildStatus status;
    uint64_t lastSignMs = 0;
    // 0 until a stop has been asked for, then the start of the grace period before SIGKILL.
    uint64_t stopAskedMs = 0;
    bool killed = false;
    bool exited = false;
    int waitStatus = 0;
    int plainStep = 0;
    std::string plainPhase;
};

Phase PhaseByName(const std::string& name) {
    for (Phase phase : {Phase::kWaiting, Phase::kBackingUp, Phase::kErasing, Phase::kMain,
                        Phase::kWireless, Phase::kFinishing, Phase::kRestart}) {
        if (name == PhaseName(phase)) return phase;
    }
    return Phase::kNone;
}

std::string Dash(const std::string& text) { return text.empty() ? std::string("-") : text; }

// The result is looked at before the phase because the phase keeps its last value after the child
// has concluded; the other way round, a finished controller would go on showing its last
// percentage.
std::string StatusText(const Child& child) {
    const ChildStatus& s = child.status;
    if (s.concluded) {
        if (s.Succeeded()) return Tf(Txt::kAllLineUpdated, Dash(s.newVersion).c_str());
        if (s.Skipped()) return T(Txt::kAllLineSkipped);
        return Tf(Txt::kAllLineFailed, s.exitCode);
    }
    if (child.exited) return Tf(Txt::kAllLineFailed, kExitUpdateFailed);
    if (s.phase.empty()) return T(Txt::kAllLineStarting);
    return plat::Format("%s %3d%%", T(PhaseText(PhaseByName(s.phase))), s.percent);
}

std::string LineOf(const Child& child) {
    const ChildStatus& s = child.status;
    const std::string mode =
        s.mode.empty()
            ? std::string(T(child.controller.bootLoader ? Txt::kListModeBoot : Txt::kListModeApp))
            : std::string(T(s.mode == "boot_loader" ? Txt::kListModeBoot : Txt::kListModeApp));
    const std::string versions = Dash(s.oldVersion) + " -> " + Dash(s.target);
    return plat::Format("%-9s %-15s %-12s %-20s %s", Escaped(child.port).c_str(),
                        Escaped(child.device).c_str(), mode.c_str(), versions.c_str(),
                        StatusText(child).c_str());
}

// The child's command line: the one-controller program, answering no question, speaking JSON,
// for the controller at its port.
std::vector<std::string> ChildArguments(const Options& options, const std::string& program,
                                        const std::string& package, const std::string& port) {
    std::vector<std::string> args = {program,  "update",   package, "--yes",
                                     "--json", "--device", port};
    if (options.allowOlder) args.push_back("--allow-older");
    if (options.allowReinstall) args.push_back("--allow-reinstall");
    if (options.verify) args.push_back("--verify");
    if (!options.backup.empty()) {
        args.push_back("--backup");
        args.push_back(pkg::BackupPathForPlace(options.backup, port));
    }
    if (!options.sha256.empty()) {
        args.push_back("--sha256");
        args.push_back(options.sha256);
    }
    if (options.trace) args.push_back("--trace");
    return args;
}

// Starts the child with its output on two pipes. On success `child` holds the read ends, which
// Drain() closes later; on failure pid is -1, no pipe is left open, and errno is there for the
// caller's message.
bool Spawn(Child& child, const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    // Close-on-exec keeps these ends out of children spawned later. A sibling holding a copy of
    // the write end would keep the pipe open after this child has gone, and Drain() would not see
    // its end. The copies that dup2 makes on descriptors 1 and 2 do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The parent blocks its signals for its watch thread; a child starts with none blocked and
    // the default actions, and sets up its own watch. In a process group of its own, a Ctrl+C
    // at the terminal reaches it once, passed on by the parent, not twice.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's own write ends must go too, or read() would never report the end of the child's
    // output.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        child.pid = -1;
        // posix_spawn returns its error number instead of setting errno, and the caller reads
        // errno.
        errno = spawned;
        return false;
    }
    child.out = out[0];
    child.err = err[0];
    // Drain() reads until nothing is left; on a blocking pipe that last read would hold up the
    // other children and the signals.
    fcntl(child.out, F_SETFL, fcntl(child.out, F_GETFL) | O_NONBLOCK);
    fcntl(child.err, F_SETFL, fcntl(child.err, F_GETFL) | O_NONBLOCK);
    return true;
}

class AllRun {
  public:
    AllRun(const Options& options, Console& console, SignalWatch* signals, plat::IClock& clock)
        : m_options(options),
          m_console(console),
          m_signals(signals),
          m_clock(clock),
          m_terminal(isatty(STDOUT_FILENO) == 1 && !console.Json() && !console.Quiet()) {}

    int Run(const std::string& package, const std::string& program,
            const BackendFactory& makeBackend);

  private:
    void OnLine(Child& child, const std::string& line);
    void OnErrorLine(Child& child, const std::string& line);
    void Drain(Child& child, int fd, std::string& pending, bool error);
    void Reap(Child& child);
    void EnforceBounds(Child& child);
    void PassOnSignal();
    void Show(Child& child, bool changed);
    void Redraw(bool force);
    void Summary(const std::vector<std::string>& newcomers, int exitCode);
    bool AllDone() const {
        return std::all_of(m_children.begin(), m_children.end(),
                           [](const Child& c) { return c.exited; });
    }

    const Options& m_options;
    Console& m_console;
    SignalWatch* m_signals;
    plat::IClock& m_clock;
    bool m_terminal;
    std::vector<Child> m_children;
    bool m_drawn = false;
    uint64_t m_lastDrawMs = 0;
};

// Takes one line of the child's standard output. A line that is not a flat JSON object changes no
// status but still counts as a sign of life, and in JSON mode it is passed on as text by
// TagJsonLine().
void AllRun::OnLine(Child& child, const std::string& line) {
    if (line.empty()) return;
    child.lastSignMs = m_clock.NowMs();
    const std::optional<std::map<std::string, std::string>> event = ParseFlatJson(line);
    bool changed = false;
    if (event) changed = child.status.Take(*event);
    if (m_console.Json()) {
        std::fputs((TagJsonLine(line, child.port, child.device) + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    Show(child, changed);
}

void AllRun::OnErrorLine(Child& child, const std::string& line) {
    child.lastSignMs = m_clock.NowMs();
    // Only the end is kept: the oldest bytes go once the text exceeds the limit, which may cut
    // into the first line kept. Reap() uses just the last line.
    child.errTail += line + "\n";
    if (child.errTail.size() > kErrorTailBytes) {
        child.errTail.erase(0, child.errTail.size() - kErrorTailBytes);
    }
    // The trace of every child, each line marked with its controller.
    if (m_options.trace) {
        // Appended piece by piece: g++ 12 at -O3 takes chained temporaries for an overlapping
        // copy (-Wrestrict).
        std::string marked = "[";
        marked += Escaped(child.port);
        marked += "] ";
        marked += line;
        marked += '\n';
        std::fputs(marked.c_str(), stderr);
        std::fflush(stderr);
    }
}

// Reads what the pipe holds and hands on whole lines. A line split over two reads waits in
// `pending`: if {"a": arrives first and 1} with its newline later, the handler is called once,
// with {"a":1}. At the end of output a last line without a newline is still delivered, then the
// descriptor is closed and set to -1, which takes it out of the poll set.
void AllRun::Drain(Child& child, int fd, std::string& pending, bool error) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            pending.append(buffer, static_cast<size_t>(got));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (error) {
                    OnErrorLine(child, line);
                } else {
                    OnLine(child, line);
                }
            }
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // End of output: the child has closed it (it is ending).
        if (!pending.empty()) {
            const std::string line = pending;
            pending.clear();
            if (error) {
                OnErrorLine(child, line);
            } else {
                OnLine(child, line);
            }
        }
        close(fd);
        (error ? child.err : child.out) = -1;
        return;
    }
}

// Collects the child's exit without waiting for it; a child that has closed its pipes but still
// runs is tried again on the next turn. If no result line came, a failed status is made from the
// wait status, so that a reaped child is always concluded.
void AllRun::Reap(Child& child) {
    if (child.exited || child.pid < 0) return;
    const pid_t waited = waitpid(child.pid, &child.waitStatus, WNOHANG);
    if (waited != child.pid) return;
    child.exited = true;
    if (!child.status.concluded) {
        // Killed, or ended without its result line: a failure, with what it said last.
        child.status.concluded = true;
        child.status.outcome = "failed";
        child.status.exitCode = kExitUpdateFailed;
        std::string why;
        if (WIFSIGNALED(child.waitStatus)) {
            why = plat::Format("ended by signal %d", WTERMSIG(child.waitStatus));
        } else if (WIFEXITED(child.waitStatus)) {
            why = plat::Format("exit code %d", WEXITSTATUS(child.waitStatus));
            if (WEXITSTATUS(child.waitStatus) != 0) {
                // A code other than 0 is kept: exit code 5 stays 5. Exit code 0 without a result
                // stays kExitUpdateFailed, since nothing says that the update was done.
                child.status.exitCode = WEXITSTATUS(child.waitStatus);
            }
        }
        std::string tail = child.errTail;
        while (!tail.empty() && tail.back() == '\n') tail.pop_back();
        const size_t lastLine = tail.find_last_of('\n');
        if (lastLine != std::string::npos) tail.erase(0, lastLine + 1);
        child.status.message = Tf(Txt::kAllNoResult, why.c_str());
        if (!tail.empty()) child.status.message += " " + tail;
    }
    Show(child, true);
}

// Stops a child in two steps: SIGTERM after too long a silence, then SIGKILL if it is still there
// when the grace period is over. stopAskedMs marks the first step as done and times the second.
void AllRun::EnforceBounds(Child& child) {
    // Once a child is reaped, its process number may be given to another process, so no signal may
    // be sent to it. Until then the system keeps the number for this child, even if it has already
    // ended.
    if (child.exited || child.pid < 0) return;
    const uint64_t now = m_clock.NowMs();
    if (child.stopAskedMs == 0 && now - child.lastSignMs > kChildSilenceLimitMs) {
        child.stopAskedMs = now;
        m_console.Error(Tf(Txt::kAllChildSilent, Escaped(child.port).c_str(),
                           static_cast<int>(kChildSilenceLimitMs / 60000)));
        kill(child.pid, SIGTERM);
    } else if (child.stopAskedMs != 0 && !child.killed &&
               now - child.stopAskedMs > kChildStopGraceMs) {
        child.killed = true;
        kill(child.pid, SIGKILL);
    }
}

// Takes the pending signal and sends the same one to the children still running. A second signal
// is passed on again but does not restart the grace period.
void AllRun::PassOnSignal() {
    if (!m_signals || m_signals->Pending() == 0) return;
    const int signal = m_signals->Take();
    const uint64_t now = m_clock.NowMs();
    for (Child& child : m_children) {
        if (child.exited || child.pid < 0) continue;
        kill(child.pid, signal);
        // From here on the child's stop is bounded like a silent child's.
        if (child.stopAskedMs == 0) child.stopAskedMs = now;
    }
    // Said once every child has been told, so that the line is true when it is read.
    m_console.Error(T(Txt::kAllStopping));
}

void AllRun::Show(Child& child, bool changed) {
    if (m_console.Json() || m_console.Quiet() || !changed) return;
    if (m_terminal) {
        Redraw(child.status.concluded);
        return;
    }
    // Plain output: a line when the step changes, at each 10 % and at the end.
    const ChildStatus& s = child.status;
    // Whole steps by integer division: with a step of 10, 37 % is step 3, and the next line in the
    // same phase comes at 40 %.
    const int step = s.percent / kPlainProgressStepPct;
    const bool phaseChanged = s.phase != child.plainPhase;
    if (s.concluded || phaseChanged || step > child.plainStep || s.phase.empty()) {
        child.plainPhase = s.phase;
        // A new phase begins at its own step, even a lower one. Within a phase the step only
        // rises, so a percentage that falls back and climbs again does not repeat a line.
        child.plainStep = phaseChanged ? step : std::max(step, child.plainStep);
        m_console.Line(LineOf(child));
    }
}

// Draws the whole block, at most once per interval unless forced. A drawing left out loses
// nothing: the rows are made from the current state, Run() calls again on each turn, and Summary()
// forces the last one.
void AllRun::Redraw(bool force) {
    const uint64_t now = m_clock.NowMs();
    if (!force && m_drawn && now - m_lastDrawMs < kAllRedrawIntervalMs) return;
    m_lastDrawMs = now;
    std::string block;
    // Back to the first row: the cursor stands below the last one, since each row ends in a
    // newline. The count must match the rows drawn before, so m_children may not change size after
    // the first drawing.
    if (m_drawn) block += plat::Format("\033[%zuA", m_children.size());
    // Appended piece by piece: g++ 12 at -O3 takes "\r" + a temporary for an overlapping copy.
    for (const Child& child : m_children) {
        block += '\r';
        block += LineOf(child);
        block += "\033[K\n";
    }
    m_drawn = true;
    std::fputs(block.c_str(), stdout);
    std::fflush(stdout);
}

void AllRun::Summary(const std::vector<std::string>& newcomers, int exitCode) {
    if (m_terminal) Redraw(true);
    std::string failedPorts;
    int failed = 0;
    int updated = 0;
    std::string rows = "[";
    for (const Child& child : m_children) {
        const ChildStatus& s = child.status;
        if (s.Succeeded()) {
            ++updated;
        } else if (!s.Skipped()) {
            ++failed;
            failedPorts += (failedPorts.empty() ? "" : ", ") + child.port;
        }
        if (rows.size() > 1) rows += ",";
        rows += JsonLine("controller")
                    .Str("controller", child.port)
                    .Str("device", child.device)
                    .Str("old_firmware", s.oldVersion)
                    .Str("new_firmware", s.newVersion)
                    .Str("outcome", s.outcome)
                    .Int("exit_code", s.exitCode)
                    .Str("message", s.message)
                    .Text();
    }
    rows += "]";
    m_console.Line("");
    m_console.Line(T(Txt::kAllSummaryColumns));
    for (const Child& child : m_children) {
        const ChildStatus& s = child.status;
        std::string result =
            s.Succeeded() ? std::string(T(Txt::kAllResultUpdated))
            : s.Skipped() ? std::string(T(Txt::kAllLineSkipped))
                          : Tf(Txt::kAllResultFailed, s.exitCode, Escaped(s.message).c_str());
        const std::string row =
            plat::Format("%-11s %-15s %-11s %-11s %s", Escaped(child.port).c_str(),
                         Escaped(child.device).c_str(), Dash(s.oldVersion).c_str(),
                         Dash(s.newVersion).c_str(), result.c_str());
        // --quiet leaves the table out; a controller that was not updated is an error all the
        // same, and the result line's "each line above" is this one.
        if (m_console.Quiet() && !s.Succeeded() && !s.Skipped()) {
            m_console.Error(row);
        } else {
            m_console.Line(row);
        }
    }
    for (const std::string& newcomer : newcomers) {
        m_console.Line(Tf(Txt::kAllNewcomer, Escaped(newcomer).c_str()));
        m_console.Event(JsonLine("not_updated")
                            .Str("controller", newcomer)
                            .Str("reason", "plugged_in_during_run"));
    }
    std::string message;
    if (exitCode == kExitUpdated) {
        message = Tf(Txt::kAllEveryUpdated, updated);
    } else if (exitCode == kExitNotTaken && failed == 0) {
        // The code alone does not decide this: children that failed alike can also give
        // kExitNotTaken, so no failure may have been counted.
        message = T(Txt::kAllNoneTaken);
    } else {
        // Skipped controllers are left out of the total: with 1 failed, 3 updated and 1 skipped,
        // the numbers are 1 and 4.
        message = Tf(Txt::kAllSomeFailed, failed, failed + updated, Escaped(failedPorts).c_str());
    }
    m_console.Result(Tf(Txt::kResultLine, message.c_str()));
    m_console.Event(JsonLine("summary").Raw("controllers", rows));
    m_console.Event(JsonLine("result")
                        .Str("outcome", exitCode == kExitUpdated ? "updated" : "not_all_updated")
                        .Int("exit_code", exitCode)
                        .Int("updated", updated)
                        .Int("failed", failed)
                        .Str("message", message));
}

int AllRun::Run(const std::string& package, const std::string& program,
                const BackendFactory& makeBackend) {
    std::vector<dev::ListedController> listed;
    {
        std::unique_ptr<dev::IHidBackend> backend = makeBackend();
        listed = dev::ListControllers(*backend);
    }
    if (listed.empty()) {
        const std::string message = T(Txt::kListNone);
        m_console.Error(message);
        m_console.Event(JsonLine("result")
                            .Str("outcome", OutcomeName(Outcome::kNoController))
                            .Int("exit_code", kExitNoController)
                            .Str("message", message));
        return kExitNoController;
    }
    const std::string name = package.substr(package.find_last_of('/') + 1);
    m_console.Line(Tf(Txt::kAllStarting, static_cast<int>(listed.size()), Escaped(name).c_str()));
    m_console.Line(T(Txt::kAllColumns));
    const uint64_t startMs = m_clock.NowMs();
    // Sized before the first spawn and not changed again: `owners` keeps pointers into it, and
    // Redraw() counts its rows even while later children have not been started.
    m_children.resize(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        Child& child = m_children[i];
        child.controller = listed[i];
        child.port = plat::Narrow(listed[i].Place().Name());
        child.device = plat::Narrow(listed[i].path);
        // Silence is counted from the start; left at 0, EnforceBounds() could take a new child for
        // one long silent.
        child.lastSignMs = startMs;
        if (!Spawn(child, ChildArguments(m_options, program, package, child.port))) {
            // Marked as ended and concluded at once, so the loop passes over it and the summary
            // lists it as failed while the others go on.
            child.exited = true;
            child.status.concluded = true;
            child.status.outcome = "failed";
            child.status.exitCode = kExitUpdateFailed;
            child.status.message = Tf(Txt::kAllNoStart, std::strerror(errno));
        }
        Show(child, true);
    }
    if (m_terminal) Redraw(true);

    while (!AllDone()) {
        PassOnSignal();
        std::vector<pollfd> fds;
        std::vector<std::pair<Child*, bool>> owners;
        for (Child& child : m_children) {
            if (child.out >= 0) {
                fds.push_back({child.out, POLLIN, 0});
                owners.emplace_back(&child, false);
            }
            if (child.err >= 0) {
                fds.push_back({child.err, POLLIN, 0});
                owners.emplace_back(&child, true);
            }
        }
        if (m_signals && m_signals->Started()) {
            // This only ends the wait. Having no child as owner, it is skipped below, and
            // PassOnSignal() takes the signal at the top of the next turn.
            fds.push_back({m_signals->WakeFd(), POLLIN, 0});
            owners.emplace_back(nullptr, false);
        }
        // The time-out keeps the loop turning when no output comes, so that silent children are
        // noticed and a child whose pipes are closed is still reaped. With no descriptors left it
        // is a plain pause.
        const int ready = poll(fds.data(), fds.size(), kChildPollMs);
        if (ready > 0) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!fds[i].revents || !owners[i].first) continue;
                Child& child = *owners[i].first;
                if (owners[i].second) {
                    Drain(child, child.err, child.errPending, true);
                } else {
                    Drain(child, child.out, child.outPending, false);
                }
            }
        }
        for (Child& child : m_children) {
            // Reaped once its output has ended, so that its last lines are read first.
            if (child.out < 0 && child.err < 0) Reap(child);
            EnforceBounds(child);
        }
        if (m_terminal) Redraw(false);
    }

    // Controllers that were not there at the start: not updated, but said so.
    std::vector<std::string> newcomers;
    {
        std::unique_ptr<dev::IHidBackend> backend = makeBackend();
        for (const dev::ListedController& now : dev::ListControllers(*backend)) {
            // Compared by place and not by path, so a controller that comes back at its port under
            // another path is not taken for a new one.
            const bool known = std::any_of(listed.begin(), listed.end(), [&](const auto& was) {
                return was.Place().Name() == now.Place().Name();
            });
            if (!known) {
                newcomers.push_back(plat::Narrow(now.Place().Name()) + " (" +
                                    plat::Narrow(now.path) + ")");
            }
        }
    }
    const int exitCode = CombinedExitCode([&] {
        std::vector<ChildStatus> statuses;
        for (const Child& child : m_children) statuses.push_back(child.status);
        return statuses;
    }());
    Summary(newcomers, exitCode);
    return exitCode;
}

}  // namespace

int RunAll(const Options& options, const std::string& package, const std::string& program,
           Console& console, SignalWatch* signals, const BackendFactory& makeBackend,
           plat::IClock& clock) {
    AllRun run(options, console, signals, clock);
    return run.Run(package, program, makeBackend);
}

// The link names the running program's file by its full path, even if argv0 is a bare command
// name, and posix_spawn() does not search PATH. readlink() adds no terminating zero, so the string
// is built from the length; argv0 is used when the link cannot be read.
std::string ThisProgram(const std::string& argv0) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? std::string(self, static_cast<size_t>(length)) : argv0;
}

}  // namespace term
