// What a user sends to support from the Windows program: the recording of the run (--record,
// the format the Linux program's --replay plays) and the diagnostic lines (--trace). Both files
// are created before any controller is looked at, so that a file that cannot be created stops
// the program before it has touched one.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "device/HidBackend.h"
#include "device/RecordingBackend.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "run/Outcome.h"
#include "windows/CommandLine.h"

namespace win {

class SupportFiles {
  public:
    SupportFiles() = default;
    ~SupportFiles();
    SupportFiles(const SupportFiles&) = delete;
    SupportFiles& operator=(const SupportFiles&) = delete;

    // Creates the files `options` names (an existing one is replaced). False, with `problem`
    // in the user's language, when one cannot be created; nothing is left open then.
    bool Open(const SupportOptions& options, plat::IClock& clock, std::wstring& problem);

    // `inner` as the run sees it: with --record, every exchange with it recorded. Each backend
    // of the run (its channel's, the place probe's) is wrapped alike, all into one recording.
    std::unique_ptr<dev::IHidBackend> Wrap(std::unique_ptr<dev::IHidBackend> inner) const;

    // With --trace, a sink that writes each line to the file as it comes (flushed, so that a
    // program that is killed leaves every line before it); null without.
    plat::DebugSink TraceSink() const;

    // The run's end: the recording's last lines handed to the file (bounded by the recorder's
    // own wait), with the result line of the run's last update (`outcome`; none when no update
    // ended), the trace file closed.
    void Finish(run::Outcome outcome = run::Outcome::kNone);

  private:
    struct TraceFile;
    std::shared_ptr<TraceFile> m_trace;
    std::shared_ptr<dev::Recorder> m_recorder;
};

// The start of either program, before its window and before any controller is looked at: a
// command line that is wrong, or a file that cannot be created, is said in a box (what is
// wrong, that nothing was touched, what is accepted); --help shows the accepted arguments.
// The exit code when the program ends here, nothing when its window is to open.
std::optional<int> StartSupport(const ParsedCommandLine& line, plat::IClock& clock,
                                SupportFiles& support);

// The exit codes of a program that ends before its window.
constexpr int kExitHelp = 0;
constexpr int kExitUsage = 64;  // as the Linux program's for a command line it refuses

}  // namespace win
