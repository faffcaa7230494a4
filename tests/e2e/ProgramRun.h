// Runs the production orvane-update as a child process under the umockdev preload, with
// every wait on it bounded: its output is read until a deadline, after which it is killed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace e2e {

// The longest one run of the program may take, in real time. A boot-loader update of the test
// image takes a few seconds (the erase alone keeps the controller busy for 1.5 s).
constexpr int kProgramLimitMs = 90'000;

struct ProgramResult {
    int exitCode = -1;               // -1: killed or did not exit normally
    bool timedOut = false;           // killed at kProgramLimitMs
    std::vector<std::string> lines;  // standard output, line by line
    std::string errors;              // standard error
    bool Printed(const std::string& line) const;
    bool PrintedStarting(const std::string& prefix) const;
    std::string Transcript() const;
};

// LD_PRELOAD for a process under the testbed: umockdev's library, behind the sanitizer's
// runtime where the build is sanitized.
std::string PreloadList();

// `onLine` sees each line of standard output as it arrives (on the calling thread);
// `onStarted` is told the child's process ID as soon as it runs (for a test that signals it).
ProgramResult RunProgram(const std::vector<std::string>& args,
                         const std::function<void(const std::string&)>& onLine = {},
                         const std::function<void(int pid)>& onStarted = {});

}  // namespace e2e
