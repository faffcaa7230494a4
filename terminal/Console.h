// Where the program's output goes. Standard output carries the window's texts (title, boxes,
// success label), status lines and the progress; with --json it carries nothing but one JSON
// object per line. Standard error carries the program's own errors. Safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "terminal/Json.h"
#include "terminal/Progress.h"

namespace term {

// A terminal's progress line is redrawn at most this often.
constexpr uint64_t kRedrawIntervalUs = 100'000;
// Plain progress lines are printed at steps of this many percent.
constexpr int kPlainProgressStepPct = 10;
// Width of the in-place progress bar, in characters.
constexpr int kBarWidth = 30;

class Console {
  public:
    struct Mode {
        bool terminal = false;  // standard output is a terminal: the bar is drawn in place
        bool json = false;
        bool verbose = false;
        bool quiet = false;  // --quiet: of standard output only the result line
    };
    Console(std::FILE* out, std::FILE* err, Mode mode, plat::IClock& clock);

    bool Json() const { return m_mode.json; }
    bool Verbose() const { return m_mode.verbose; }
    bool Quiet() const { return m_mode.quiet; }
    bool Terminal() const { return m_mode.terminal; }
    // A line of text on standard output; nothing with --json or --quiet.
    void Line(const std::string& text);
    // The line that concludes a run ("Result: ...", "The package is sound."): with --quiet too.
    void Result(const std::string& text);
    // A line only with --verbose.
    void VerboseLine(const std::string& text);
    // An error of the program itself, on standard error (with --json too).
    void Error(const std::string& text);
    // An event for scripts; nothing without --json.
    void Event(const JsonLine& line);
    // A question without its line end (interactive only).
    void Prompt(const std::string& text);

    // Progress of the running update, drawn (terminal), printed per 10 % (plain), or sent as
    // an event at each percent and each step (--json).
    void Progress(const ProgressSnapshot& snapshot);
    // The update has ended: the bar goes, and nothing claims progress until the next update.
    void EndProgress();

  private:
    void ClearBarLocked();
    void DrawBarLocked();
    void WriteLocked(std::FILE* to, const std::string& text);

    std::mutex m_lock;
    std::FILE* m_out;
    std::FILE* m_err;
    Mode m_mode;
    plat::IClock& m_clock;
    ProgressSnapshot m_last;
    bool m_active = false;
    bool m_barShown = false;
    uint64_t m_lastDrawUs = 0;
    int m_plainStep = 0;
};

}  // namespace term
