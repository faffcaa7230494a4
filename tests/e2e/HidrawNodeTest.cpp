// The emulated hidraw node as a program that is a session leader sees it (Wine's device host is
// one, and opens its nodes without O_NOCTTY): a hidraw node never becomes a controlling
// terminal, so the program keeps none, and the controller's removal sends it no SIGHUP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/ProgramFixture.h"

extern char** environ;

namespace {

// A node goes within milliseconds of the removal; this bounds a hung emulation.
constexpr auto kNodeLimit = std::chrono::seconds(10);

// The controlling terminal of process `pid` (0: none), from /proc/<pid>/stat.
long TerminalOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the command's closing parenthesis: state ppid pgrp session tty_nr.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    long ppid = 0, group = 0, session = 0, terminal = -1;
    rest >> state >> ppid >> group >> session >> terminal;
    return terminal;
}

TEST(HidrawNode, ASessionLeaderOpeningItGetsNoTerminalAndNoHangUpAtTheRemoval) {
    sim::Bus bus;
    sim::Controller& controller = bus.Plug(e2e::MatchingController(sim::Mode::kBootLoader));
    e2e::HidrawBus hidraw(bus);
    ASSERT_EQ(hidraw.Nodes().size(), 1u);
    const std::string node = hidraw.Nodes().front();

    // A shell in a session of its own opens the node as Wine does (a plain open, read and
    // write), says so, and waits for a line before it ends normally.
    int input[2];
    int output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const std::string script = "exec 3<>" + node + " && echo open && read line";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t shell = -1;
    ASSERT_EQ(
        posix_spawn(&shell, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(input[0]);
    close(output[1]);

    char said[16] = {};
    const ssize_t got = read(output[0], said, sizeof said - 1);
    EXPECT_EQ(std::string(said, got > 0 ? static_cast<size_t>(got) : 0), "open\n");
    EXPECT_EQ(TerminalOf(shell), 0) << "the node became the controlling terminal";

    bus.Unplug(controller);
    const auto deadline = std::chrono::steady_clock::now() + kNodeLimit;
    while (!hidraw.Nodes().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(hidraw.Nodes().empty()) << "the node did not go";

    // A hang-up signal sent at the removal is pending by now and ends the shell before it
    // reads its line.
    EXPECT_EQ(write(input[1], "\n", 1), 1);
    close(input[1]);
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(shell, &status, 0), shell);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace
