// The emulated hidraw node as programs other than ours meet it (Wine's device host):
//   - opened on the first announcement of its device, it is there and answers as hidraw
//   - opened by a session leader without O_NOCTTY, it never becomes a controlling terminal, so
//     the program keeps none, and the controller's removal sends it no SIGHUP
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Trace.h"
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

// The hidraw node announced by the next "add" uevent on `monitor`, opened at once, as a program
// that reacts to the announcement does: what HIDIOCGRAWINFO says of it, or why it failed. With
// `removal`, it waits for the next "remove" instead, taking the announcements before it.
std::string OpenOnFirstAnnouncement(udev_monitor* monitor, bool removal = false) {
    const auto deadline = std::chrono::steady_clock::now() + kNodeLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watch{udev_monitor_get_fd(monitor), POLLIN, 0};
        if (poll(&watch, 1, 100) <= 0) continue;
        udev_device* device = udev_monitor_receive_device(monitor);
        if (!device) continue;
        const char* action = udev_device_get_action(device);
        const char* node = udev_device_get_devnode(device);
        std::string seen;
        if (removal && action && std::string(action) == "remove") {
            seen = "removed";
        } else if (!removal && action && std::string(action) == "add" && node) {
            const int fd = open(node, O_RDWR | O_CLOEXEC);
            hidraw_devinfo info{};
            if (fd < 0) {
                seen = std::string(node) + ": open failed: " + std::strerror(errno);
            } else if (ioctl(fd, HIDIOCGRAWINFO, &info) != 0) {
                seen = std::string(node) + ": HIDIOCGRAWINFO failed: " + std::strerror(errno);
            } else {
                seen = plat::Format("%04x:%04x", static_cast<uint16_t>(info.vendor),
                                    static_cast<uint16_t>(info.product));
            }
            if (fd >= 0) close(fd);
        }
        udev_device_unref(device);
        if (!seen.empty()) return seen;
    }
    return "no announcement";
}

TEST(HidrawNode, OpenedOnItsFirstAnnouncementItAnswersAsHidraw) {
    sim::Bus bus;
    e2e::HidrawBus hidraw(bus);
    udev* context = udev_new();
    ASSERT_NE(context, nullptr);
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    ASSERT_NE(monitor, nullptr);
    udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr);
    ASSERT_EQ(udev_monitor_enable_receiving(monitor), 0);

    // Each mode's identity, and a node name given up and taken again in between.
    for (const sim::Mode mode :
         {sim::Mode::kBootLoader, sim::Mode::kApplication, sim::Mode::kBootLoader}) {
        sim::Controller& controller = bus.Plug(e2e::MatchingController(mode));
        const std::string expected =
            plat::Format("%04x:%04x", controller.VendorId(), controller.ProductId());
        EXPECT_EQ(OpenOnFirstAnnouncement(monitor), expected);
        bus.Unplug(controller);
        const auto deadline = std::chrono::steady_clock::now() + kNodeLimit;
        while (!hidraw.Nodes().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(hidraw.Nodes().empty()) << "the node did not go";
        // The node's later announcements go with it.
        ASSERT_EQ(OpenOnFirstAnnouncement(monitor, true), "removed");
    }
    udev_monitor_unref(monitor);
    udev_unref(context);
}

// This process's environment for a plain shell: under the umockdev preload alone, without a
// sanitizer's runtime that a sanitized build puts ahead of it.
std::vector<char*> ShellEnvironment(std::vector<std::string>& strings) {
    for (char** variable = environ; *variable; ++variable) {
        if (std::strncmp(*variable, "LD_PRELOAD=", 11) != 0) strings.emplace_back(*variable);
    }
    strings.emplace_back("LD_PRELOAD=libumockdev-preload.so.0");
    std::vector<char*> pointers;
    for (std::string& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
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
    std::vector<std::string> strings;
    std::vector<char*> environment = ShellEnvironment(strings);
    ASSERT_EQ(posix_spawn(&shell, "/bin/sh", &actions, &attributes, const_cast<char**>(argv),
                          environment.data()),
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
