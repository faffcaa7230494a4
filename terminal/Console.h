// Where the program's output goes. Standard output carries the window's texts (title, boxes,
// success label), status lines and the progress; with --json it carries nothing but one JSON
// object per line. Standard error carries the program's own errors. Safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "terminal/Json.h"
#include "terminal/Progress.h"

namespace term {

// A terminal's progress line is redrawn at most this often.
constexpr uint64_t kRedrawIntervalUs = 100'000;
// Plain progress lines are printed at steps of this many percent.
constexpr int kPlainProgressStepPct = 10;
// A terminal's width where it does not tell it.
constexpr int kDefaultColumns = 80;

class Console {
  public:
    struct Mode {
        bool terminal = false;  // standard output is a terminal: the bar is drawn in place
        bool json = false;
        bool verbose = false;
        // The terminal's width; 0: asked of the terminal at each draw, so that a window made
        // narrower or wider is followed from the next draw on.
        int columns = 0;
        bool quiet = false;  // --quiet: of standard output only the result line
    };
    Console(std::FILE* out, std::FILE* err, Mode mode, plat::IClock& clock);

    bool Json() const { return m_mode.json; }
    bool Verbose() const { return m_mode.verbose; }
    bool Quiet() const { return m_mode.quiet; }
    bool Terminal() const { return m_mode.terminal; }
    // The width a table may take: the terminal's (or the one given), 0 (no limit) where standard
    // output is no terminal and none was given: a script reads the columns as they always are.
    int TableWidth() const;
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
    // A question's prompt, which the calling thread then waits to have answered. Until
    // EndQuestion, nothing is printed into it: what other threads print (lines, steps, plain
    // progress lines, standard error too) is held in its order, and the bar is not drawn. The
    // asking thread's own lines (the answer) go out at once.
    void Ask(const std::string& prompt);
    // A question asked while the update runs on underneath it (the stop question): nothing is
    // held, since the user must see what the update does while deciding whether to stop it.
    // The prompt stays the last line: what others print goes out above it, and on a terminal
    // the progress is redrawn on the one line between them.
    void AskBeside(const std::string& prompt);
    // Its answer (what was chosen, or that the question went), put after the prompt; the
    // question is closed, and the bar is drawn below as before.
    void EndBesideQuestion(const std::string& answer);
    // The question is answered: what was held is printed in its order, then the bar as it
    // stands now.
    void EndQuestion();

    // Progress of the running update, drawn (terminal), printed per 10 % (plain), or sent as
    // an event at each percent and each step (--json).
    void Progress(const ProgressSnapshot& snapshot);
    // The update has ended: the bar goes, and nothing claims progress until the next update.
    void EndProgress();

  private:
    void ClearBarLocked();
    void DrawBarLocked();
    // The foot of a question asked beside the update: the bar's line (a terminal's, while an
    // update shows progress) and the prompt below it. Cleared, the cursor stands at the start
    // of the line where the foot began.
    void ClearFootLocked();
    void DrawFootLocked();
    void WriteLocked(std::FILE* to, const std::string& text);
    // True when a line from this thread is to be held (a question is open).
    bool HoldingLocked() const;
    int ColumnsLocked() const;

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
    bool m_asking = false;
    std::thread::id m_asker;
    bool m_beside = false;  // the open question lets the update's output through
    std::string m_prompt;   // its prompt, drawn again below what goes out above it
    bool m_footShown = false;
    bool m_footBar = false;  // the foot shown has the bar's line above the prompt
    std::vector<std::pair<std::FILE*, std::string>> m_held;
};

}  // namespace term
