// The terminal front end's window: a ScriptedHost whose user is a person at a terminal (keys,
// answers typed in) or, with --yes, the program itself. Everything a user of the window would
// notice is printed on standard output as one line: the title, each message box with its
// caption, the instructions, whether "USB Update" can be pressed, the success label; the
// progress bar is drawn in place on a terminal and printed as plain lines otherwise.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/portable/ScriptedHost.h"

class CUpdateDlg;

namespace term {

// How often the user-interface loop looks at the keyboard and the end flag.
constexpr int kUiTickMs = 50;
// With --yes: how long the device events must have been quiet before the button is pressed,
// so that a controller that is still re-enumerating (removal, then arrival in its other
// mode) is followed first. A real controller takes up to about a second between its removal
// and its arrival in the other mode, and a busy machine delivers the events late.
constexpr int kSettleMs = 2000;
// With --yes: the longest an update may run before the program asks it to stop.
constexpr int kUpdateLimitMs = 30 * 60 * 1000;
// After asking a running update to stop: how long to wait for the worker before giving up.
constexpr int kStopLimitMs = 60 * 1000;
// How many answers the package question takes before it counts as cancelled.
constexpr int kFilePromptAttempts = 5;
// How many matching files the package question lists.
constexpr size_t kListedFilesMax = 20;
// Plain progress lines are printed at steps of this many percent.
constexpr int kPlainProgressStepPct = 10;
// Width of the in-place progress bar, in characters.
constexpr int kBarWidth = 40;
// Longest line the keyboard reads (a path).
constexpr size_t kLineLimit = 4096;

// Standard output as the window's surface. Safe from any thread.
class Console {
  public:
    Console(std::FILE* out, bool isTerminal) : m_out(out), m_tty(isTerminal) {}
    void Line(const std::string& text);
    void Prompt(const std::string& text);
    void Progress(int pos, int lower, int upper);

  private:
    void ClearBarLocked();
    void DrawBarLocked();

    std::mutex m_lock;
    std::FILE* m_out;
    bool m_tty;
    int m_percent = 0;
    bool m_barShown = false;
    int m_plainStep = 0;
};

// Standard input: single keys without echo on a terminal, plain bytes from a pipe. The
// user-interface loop and a worker's box both read it, one at a time under Lock().
class Keyboard {
  public:
    static constexpr int kNoKey = -1;
    static constexpr int kEof = -2;

    explicit Keyboard(int fd);
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    std::mutex& Lock() { return m_lock; }
    // The next key, waiting at most timeoutMs; kNoKey or kEof otherwise. Hold Lock().
    int PollKey(int timeoutMs);
    // One line with echo, without its line end; nullopt at the end of input. Hold Lock().
    std::optional<std::string> ReadLine();
    bool AtEof() const { return m_eof.load(); }

  private:
    void SetRaw(bool raw);

    std::mutex m_lock;
    int m_fd;
    bool m_tty = false;
    termios m_saved{};
    std::atomic<bool> m_eof{false};
};

// A message box's or label's text on one line: line breaks become " / ", outer blanks go.
std::string OneLine(const std::wstring& text);
// The patterns of a file-dialog filter ("desc(*.dat)|*.dat||" gives {"*.dat"}) and its
// first description.
std::vector<std::string> FilterPatterns(const std::wstring& filter, std::string* description);
bool MatchesFilter(const std::string& path, const std::vector<std::string>& patterns);

// Ctrl+C asks the window to close, as the close box does.
void InstallInterruptHandler();
bool TakeInterrupt();

class TerminalHost : public plat::ScriptedHost {
  public:
    struct Config {
        bool interactive = true;
        std::string package;  // absolute path, or empty: ask (interactive) / cancel
        int waitSeconds = 0;
    };

    TerminalHost(Console& console, Keyboard* keyboard, Config config);

    int RunModal(plat::CDialogBase& dlg) override;
    bool GetOpenFileName(const plat::FileDialogRequest& request, std::wstring& path) override;

    // The program's exit code once RunModal has returned (see Options.h).
    int ExitCode() const { return m_exitCode; }

  private:
    int AnswerBox(const Box& box);
    void OnChange(const std::string& what);
    void ReportOpenProblem();
    void InteractiveLoop();
    void ScriptedLoop();
    int ClassifyEnd();
    void Finish(int exitCode, const std::string& result);
    bool AskClose();
    std::optional<std::string> AskPackage(const plat::FileDialogRequest& request);

    Console& m_console;
    Keyboard* m_keyboard;
    Config m_config;
    CUpdateDlg* m_dlg = nullptr;
    int m_exitCode = 0;
    bool m_finished = false;
    std::wstring m_lastProblem;

    std::mutex m_factsLock;  // the box answers and title lines come from the worker too
    size_t m_titlesPrinted = 0;
    bool m_pressed = false;
    bool m_confirmed = false;
    int m_otherBoxesAfterPress = 0;
};

}  // namespace term
