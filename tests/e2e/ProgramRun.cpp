#include "tests/e2e/ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace e2e {
namespace {

// How long one poll of the child's output waits before the deadline is looked at again.
constexpr int kOutputPollMs = 100;

std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "LD_PRELOAD" || name == "LC_ALL" || name == "LC_MESSAGES" || name == "LANG" ||
            name == "LANGUAGE") {
            continue;
        }
        env.push_back(entry);
    }
    // The tests read the English texts.
    env.push_back("LC_ALL=C.UTF-8");
    env.push_back("LD_PRELOAD=" + PreloadList());
    return env;
}

}  // namespace

std::string PreloadList() {
    std::string preload;
#ifdef ORV_E2E_ASAN_RUNTIME
    // The sanitizer runtime must be the first library loaded, ahead of the preload.
    preload += ORV_E2E_ASAN_RUNTIME ":";
#endif
    return preload + "libumockdev-preload.so.0";
}

bool ProgramResult::Printed(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool ProgramResult::PrintedStarting(const std::string& prefix) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

std::string ProgramResult::Transcript() const {
    std::string text = "--- stdout\n";
    for (const std::string& line : lines) text += line + "\n";
    text += "--- stderr\n" + errors;
    return text;
}

ProgramResult RunProgram(const std::vector<std::string>& args,
                         const std::function<void(const std::string&)>& onLine,
                         const std::function<void(int pid)>& onStarted) {
    ProgramResult result;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    // The trace goes to standard error, which a failing test prints.
    std::vector<std::string> argStrings = {ORV_E2E_PROGRAM, "--trace"};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = ChildEnvironment();
    std::vector<char*> envp;
    for (std::string& variable : envStrings) envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        result.errors = std::string("cannot start the program: ") + std::strerror(spawned);
        return result;
    }
    if (onStarted) onStarted(child);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramLimitMs);
    std::string pending;
    bool outOpen = true;
    bool errOpen = true;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, kOutputPollMs) <= 0) continue;
        char buffer[4096];
        if (fds[0].revents) {
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) {
                outOpen = false;
            } else {
                pending.append(buffer, static_cast<size_t>(got));
                size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    result.lines.push_back(pending.substr(0, end));
                    pending.erase(0, end + 1);
                    if (onLine) onLine(result.lines.back());
                }
            }
        }
        if (fds[1].revents) {
            const ssize_t got = read(err[0], buffer, sizeof buffer);
            if (got <= 0) {
                errOpen = false;
            } else {
                result.errors.append(buffer, static_cast<size_t>(got));
            }
        }
    }
    if (!pending.empty()) result.lines.push_back(pending);
    close(out[0]);
    close(err[0]);

    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd none{-1, 0, 0};
        poll(&none, 1, kOutputPollMs);  // the child has closed its output; it is exiting
    }
    if (waited == 0) {
        result.timedOut = true;
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return result;
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace e2e
