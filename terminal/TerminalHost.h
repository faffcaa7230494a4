// The terminal front end's window: a ScriptedHost whose user is a person at a terminal (keys,
// answers typed in) or, with --yes, the program itself. What a user of the window would read is
// printed on standard output, one line each: the title, each box with its caption, the success
// label; around it the program says what it is doing (the controller, the package, the step,
// the progress) and, at the end of each update, its result, which decides the exit code.
//
// Threads: the user-interface loop runs here (RunModal); the update's worker calls in through
// the boxes, the file dialog and the change notifications. What both touch is under
// m_factsLock or atomic.
//
// Signals: SIGTERM and SIGHUP (and with --yes every signal) end the run. The watch's thread
// hands them to the dialog at once, so that a stop that comes before the update's first write
// leaves the controller untouched; nobody is asked, since after a hang-up nobody can answer and
// SIGTERM comes from the system. A question open then is cancelled (OK where that is its only
// answer, and at the close question), a running update stops at its next safe point, and the
// program ends. Ctrl+C at a terminal asks, as closing the window does: it cancels a question
// before the update, and during one asks whether to stop it.
//
// The members are defined by concern: TerminalHost.cpp the window and the progress,
// TerminalBoxes.cpp the boxes and the package question, TerminalRun.cpp an update from the press
// of the button to its conclusion, TerminalLoops.cpp the loops and the signals.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/ControllerPort.h"
#include "platform/Clock.h"
#include "platform/portable/ScriptedHost.h"
#include "run/UpdateEnd.h"
#include "run/UpdateRun.h"
#include "terminal/Console.h"
#include "terminal/Keyboard.h"
#include "terminal/Outcome.h"
#include "terminal/PackageGate.h"
#include "terminal/Progress.h"
#include "terminal/Signals.h"

class CUpdateDlg;

namespace term {

// How often the user-interface loop looks at the keyboard and its timers.
constexpr int kUiTickMs = 50;
// With --yes: device events that are still arriving (a controller re-enumerating: removal,
// then arrival in its other mode) are followed until none has come for this long. A real
// controller re-enumerates within about a second, and udev hands on each of its events within
// milliseconds; the settling ends as soon as they stop.
constexpr uint64_t kSettleQuietMs = 500;
// With --yes: a controller that went away is waited for this long after the last device event
// before the run ends without one: between its removal and its arrival in its other mode a
// real controller takes up to about a second, and a busy machine hands the events on late.
constexpr uint64_t kReenumerateLimitMs = 5000;
// With --yes: an update that has shown no sign of progress (the bar, a box, a step) for this
// long is asked to stop. Above every bound of the update itself (the longest, a boot loader
// busy erasing, is 60 s), so it only ends an update that its own bounds failed to end.
constexpr uint64_t kNoProgressLimitMs = 10 * 60 * 1000;
// How many answers that choose no package the package question takes before it gives up (it
// says so; the run counts it as cancelled).
constexpr int kFilePromptAttempts = 5;
// How many matching files the package question lists.
constexpr size_t kListedFilesMax = 20;

// A message box's or label's text on one line: line breaks become " / ", outer blanks go (for
// JSON, which escapes what is left itself).
std::string Folded(const std::wstring& text);
// The same, to be printed as text: what would control the terminal is escaped.
std::string OneLine(const std::wstring& text);
// The patterns of a file-dialog filter ("desc(*.dat)|*.dat||" gives {"*.dat"}) and its
// first description.
std::vector<std::string> FilterPatterns(const std::wstring& filter, std::string* description);
bool MatchesFilter(const std::string& path, const std::vector<std::string>& patterns);
// "~" and "~/..." as the shell expands them, from $HOME.
std::string ExpandHome(const std::string& path);

class TerminalHost : public plat::ScriptedHost {
  public:
    struct Config {
        bool interactive = true;
        std::string package;  // absolute path, or empty: ask (interactive) / cancel
        int waitSeconds = 0;
        bool allowOlder = false;
        bool allowReinstall = false;
        bool simulated = false;
        bool verify = false;  // read the written images back (boot loader)
        // Keep what a boot-loader update erases in this file (UTF-8; empty: no backup).
        std::string backup;
        std::string sha256;   // the package's SHA-256 as the user gave it (empty: none)
        bool dryRun = false;  // identify and plan; press nothing
        // Run after an update succeeded, before its result: false turns it into a failure
        // (the simulated controller checks that it holds the demo image).
        std::function<bool()> afterUpdate;
        // The controller the channel follows by its USB port (null: the simulated controller).
        // A place in it from the start (--device, the question at the start) is kept for the
        // whole run; else the controller being updated is followed from the press of the
        // button until its result (interactive: then the next update may be for another one).
        std::shared_ptr<dev::FollowedPlace> followed;
    };

    TerminalHost(Console& console, Keyboard* keyboard, SignalWatch* signals, plat::IClock& clock,
                 Config config);

    int RunModal(plat::CDialogBase& dlg) override;

    // Notes the controller's leaving after an update's end, then passes the event on.

    void PostDeviceChange(uint32_t code) override;
    bool GetOpenFileName(const plat::FileDialogRequest& request, std::wstring& path) override;
    // The file dialog with the bytes the package check judged: the update writes those.
    bool ChooseFile(const plat::FileDialogRequest& request, plat::ChosenFile& chosen) override;
    // The warning on its own line; Enter cancels, only the typed word (older, reinstall) goes
    // on. --allow-older and --allow-reinstall answer it; without them --yes refuses the
    // package before any question.
    int ConfirmNotNewer(plat::NotNewer kind, const std::wstring& text,
                        const std::wstring& caption) override;
    bool EndRequestWaiting() override;
    // The update has ended under the stop question: the question goes, answered as Cancel.
    void WithdrawQuestion() override;

    // How the run ended (the last update's result in interactive mode) once RunModal returned.
    Outcome Result() const { return m_outcome; }

  private:
    // What the terminal says of the running update besides the run's verdict: the refusal's
    // words, and the package taken (for the plan it prints).
    struct UpdateFacts {
        std::string refusal;
        PackageVerdict package;
    };

    int AnswerBox(const Box& box);
    void OnChange(const std::string& what);
    void OnPhase(const plat::PhaseProgress& progress);
    void OnTitle();
    void OnControllerReported(uint32_t version, bool blank);
    void ReportOpenProblem();
    void InteractiveLoop();
    void ScriptedLoop();
    void Press();
    // Interactive, nothing followed and several controllers attached: asks which one the update
    // is for and identifies it. False when nothing is to be pressed.
    bool ChooseBeforePress();
    void FollowTheUpdatedController();
    void OnUpdateEnded();
    void CheckReturn();
    void Conclude(Outcome outcome, const std::string& message);
    void ConcludeUnfinishedReturn();
    void HandleScriptedSignal();
    bool HandleInteractiveSignal();
    void AskClose();
    // Ends the run without a question: at once, or once the running update has stopped.
    void EndRun();
    // Concludes an update whose worker has ended and whose end is still to be handled, so that
    // a signal acts on the state that update left.
    void FinishEndedUpdate();
    // On the watch's thread: a signal that ends the run reaches the dialog at once.
    void OnSignalTaken(int signal);
    bool EndsWithoutQuestion(int signal) const;
    // Takes the waiting signal (0 when none); one that ends the run is noted whoever takes it.
    int TakeSignal();
    std::optional<std::string> AskPackage(const plat::FileDialogRequest& request);
    std::string ModeText() const;
    std::string PathText() const;
    void NoteSign();
    void ShowProgress();
    void DryRun();
    // --backup (TerminalBackup.cpp): refused in application mode before anything is sent
    // (true: the run has its result); once an update has ended, the backup it saved.
    bool RefusedBackup();
    void ReportBackup();
    // The update failed because its backup could not be made: concluded as such (true).
    bool ConcludedFailedBackup();

    Console& m_console;
    Keyboard* m_keyboard;
    SignalWatch* m_signals;
    plat::IClock& m_clock;
    Config m_config;
    CUpdateDlg* m_dlg = nullptr;
    Outcome m_outcome = Outcome::kNone;
    bool m_concluded = false;

    std::mutex
        m_factsLock;  // the boxes, the file dialog and the notifications come from the worker
    UpdateFacts m_facts;
    // The bytes of the package just checked, from GetOpenFileName to ChooseFile (the worker's).
    plat::FileBytes m_checkedBytes;
    ProgressMeter m_meter;
    size_t m_titlesPrinted = 0;
    std::wstring m_lastProblem;
    bool m_identifyFailed = false;
    // The update's facts and the controller's return: the run decides, this host says it.
    run::UpdateRun m_run;

    // The place followed was set for the running update (user-interface thread only).
    bool m_followingForUpdate = false;

    std::atomic<bool> m_questionOpen{false};
    SignWatch m_signs;
    // A signal that ends the run has come (set on the watch's thread or by a question that took
    // it); the loop acts on it once (m_endHandled), whoever took the signal itself.
    std::atomic<bool> m_endRequested{false};
    bool m_endHandled = false;
    // "Stopping the update" has been said for the running update; a further signal is told
    // what the stop still waits for.
    bool m_stopSaid = false;
    // The dialog has withdrawn the stop question that is open (or about to be shown: the
    // dialog may withdraw it before the question's loop has begun). Cleared before the next
    // close request, when no question is open and none can be withdrawn.
    std::atomic<bool> m_stopWithdrawn{false};
};

}  // namespace term
