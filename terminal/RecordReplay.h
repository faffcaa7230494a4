// --record and --replay on the Linux program: the recorder of a run (device/RecordingBackend.h)
// with what its header says, and the replay of a recording (device/ReplayBackend.h) as the run
// its command line asks for, with the verdict said at its end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/RecordingBackend.h"
#include "device/ReplayBackend.h"
#include "platform/Clock.h"
#include "terminal/Console.h"
#include "terminal/Options.h"
#include "terminal/Outcome.h"

namespace term {

// How a run ended: its exit code, and for a run of the window (an update, a dry run, an
// interactive session) the name of its outcome.
struct RunEnd {
    int exitCode = kExitUpdated;
    const char* outcome = nullptr;
};

// --record FILE: the recording of this run, its file created now. Null, with `problem` set,
// when the file cannot be created. `args` is the command line as given; `package` the run's
// package (empty: none yet, the interactive program asks for it).
std::shared_ptr<dev::Recorder> StartRecording(const Options& options,
                                              const std::vector<std::string>& args,
                                              const std::string& package, plat::IClock& clock,
                                              Console& console, std::string& problem);
// Not empty, the message: --record names a file this run reads (its package, the package's
// checksum file, standard input), which the recording would overwrite before it is read.
std::string RecordingOntoInput(const Options& options);
// The run's end in the recording, and a line saying where it is.
void FinishRecording(dev::Recorder& recorder, const std::string& file, const RunEnd& end,
                     Console& console);

// --replay FILE: the recording read, and the run it asks for.
struct ReplayPlan {
    std::shared_ptr<dev::Replay> replay;
    Options options;  // the recorded command line, with this run's package and output
    // The recorded run was interactive and nothing was attempted in it: it is replayed as
    // itself, its keyboard at its end from the start (the program closes).
    bool keyboardClosed = false;
    std::string problem;  // not empty: the recording cannot be played (exit 64)
};
// `demoPackage` writes the simulated controller's demo package and gives its path (empty, errno
// set, when it cannot): a recorded run of the simulated controller without a package took it.
// Every path of the replayed run is the recording's: a recorded command line that would reach
// beyond it (--all, a file name with a folder) is refused.
ReplayPlan PlanReplay(const Options& given, plat::IClock& clock, Console& console,
                      const std::function<std::string()>& demoPackage);
// Says how the replayed run compares with its recording; returns the replay's exit code: 0 when
// it did what the recorded run did, 1 when it did not.
int SayReplayVerdict(const dev::Replay& replay, const RunEnd& end, Console& console);

}  // namespace term
