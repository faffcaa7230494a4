/*
 * Starts child processes with posix_spawnp and listens to them through a pipe, measuring each wait
 * for output against a steady-clock deadline. RunTool carries one command from start to reaping,
 * while XDisplay holds a server process from constructor to destructor. Both build the child's
 * environment with ToolEnvironment and close their own copy of the pipe's write end after the
 * spawn, so that end of file can arrive. Pipe and spawn failures come back as text, in the
 * result's output or in m_problem.
 */
#include "tests/e2e/XDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Xvfb's start on a busy machine (it tells its display number once it accepts clients).
constexpr int kServerStartLimitMs = 30'000;

// An inherited variable that `extra` also sets is dropped, so the name occurs once: with
// "DISPLAY=:5" given, an inherited "DISPLAY=:0" goes. The "=" in the comparison keeps an inherited
// "DISP" from matching it.
std::vector<std::string> ToolEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = name == "LD_PRELOAD";
        for (const std::string& given : extra) replaced |= given.rfind(name + "=", 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive them unchanged. The
// closing null ends the list, as argv and envp require.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Never negative, because poll takes a negative time-out as no limit; 0 makes it look once and
// return.
int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads `fd` into `text` until its writers close it or the deadline passes. False at the
// deadline.
bool ReadUntilClosed(int fd, std::string& text, Clock::time_point deadline) {
    for (;;) {
        pollfd watched{fd, POLLIN, 0};
        const int ready = poll(&watched, 1, RemainingMs(deadline));
        // An interrupted poll goes on with the time left, not with the whole limit again.
        if (ready < 0 && errno == EINTR) continue;
        // A poll error counts as the deadline too, so RunTool then kills the child.
        if (ready <= 0) return false;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
        text.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& args, int limitMs,
                   const std::vector<std::string>& env) {
    ToolResult result;
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the dup2 copies below lack
    // the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.output = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<std::string> argStrings = args;
    std::vector<std::string> envStrings = ToolEnvironment(env);
    pid_t child = -1;
    // The error number is the return value, not errno.
    const int spawned = posix_spawnp(&child, argStrings[0].c_str(), &actions, nullptr,
                                     Pointers(argStrings).data(), Pointers(envStrings).data());
    posix_spawn_file_actions_destroy(&actions);
    // While this copy is open, read never reports end of file and a finished tool would seem to
    // run until its limit.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        result.output = "cannot start " + args[0] + ": " + std::strerror(spawned);
        return result;
    }
    // Read before waitpid: a child blocked on a full pipe would never exit.
    const bool closed =
        ReadUntilClosed(out[0], result.output, Clock::now() + std::chrono::milliseconds(limitMs));
    close(out[0]);
    if (!closed) {
        result.timedOut = true;
        kill(child, SIGKILL);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

XDisplay::XDisplay(int dpi) {
    // -displayfd: the server takes the first free display number and writes it there once it
    // accepts clients, so nothing is guessed and nothing waited on by the clock.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        m_problem = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Its talk (the display numbers it found taken on the way) is no news to the test.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Must match the number given after -displayfd.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    // With -noreset the server keeps its state when its last client leaves, so tools can connect
    // one after another.
    std::vector<std::string> argStrings = {"Xvfb", "-displayfd",        "3",       "-nolisten",
                                           "tcp",  "-screen",           "0",       "1280x1024x24",
                                           "-dpi", std::to_string(dpi), "-noreset"};
    std::vector<std::string> envStrings = ToolEnvironment({});
    const int spawned = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, Pointers(argStrings).data(),
                                     Pointers(envStrings).data());
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (spawned != 0) {
        close(ready[0]);
        // Makes the destructor skip a server that never ran.
        m_pid = -1;
        m_problem = std::string("cannot start Xvfb (") + std::strerror(spawned) +
                    "): install it with tools/install-deps.sh test (Debian: xvfb)";
        return;
    }
    std::string told;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kServerStartLimitMs);
    // Only the newline proves the number complete: "1" followed by "2\n" is display 12.
    while (told.find('\n') == std::string::npos) {
        pollfd watched{ready[0], POLLIN, 0};
        const int polled = poll(&watched, 1, RemainingMs(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char buffer[32];
        const ssize_t got = read(ready[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        told.append(buffer, static_cast<size_t>(got));
    }
    close(ready[0]);
    if (told.find('\n') == std::string::npos) {
        // m_pid stays set, so the destructor still ends a hanging server.
        m_problem = "Xvfb did not tell its display number within " +
                    std::to_string(kServerStartLimitMs / 1000) + " s (it ended or hangs)";
        return;
    }
    m_number = std::stoi(told);
}

XDisplay::~XDisplay() {
    // kill with -1 would signal every process the user may signal.
    if (m_pid <= 0) return;
    // SIGTERM lets the server remove its lock file and socket; waitpid then reaps it.
    kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace e2e
