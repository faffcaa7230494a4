// The host's window: construction, what the dialog's changes print, the progress, RunModal.
#include "terminal/TerminalHost.h"

#include "app/globals.h"
#include "app/resource.h"
#include "app/updateDlg.h"
#include "platform/Trace.h"
#include "terminal/CliTexts.h"
#include "terminal/TerminalText.h"

namespace term {

// Turns what the dialog does into terminal lines and JSON events. The constructor installs the
// callbacks through which boxes, item changes and phase reports arrive, some of them on the
// update's worker thread. Changes come in as short strings that are matched exactly, and phase
// reports feed the progress meter. RunModal ties a dialog to the host, copies the options into it,
// runs the interactive or scripted loop until the dialog ends, then detaches the signals from it.
// State shared with the worker is read and changed under m_factsLock, and printing waits until
// that lock is released.
TerminalHost::TerminalHost(Console& console, Keyboard* keyboard, SignalWatch* signals,
                           plat::IClock& clock, Config config)
    : m_console(console),
      m_keyboard(keyboard),
      m_signals(signals),
      m_clock(clock),
      m_config(std::move(config)) {
    SetBoxResponder([this](const Box& box) { return AnswerBox(box); });
    SetChangeListener([this](const std::string& what) { OnChange(what); });
    SetPhaseListener([this](const plat::PhaseProgress& progress) { OnPhase(progress); });
    if (m_signals) {
        // Until a dialog runs, a signal only wakes the user-interface loop.
        m_signals->SetListener([this](int) { PostToUiThread([] {}); });
    }
}

std::string TerminalHost::ModeText() const {
    return T(g_bBootMode.load() ? Txt::kModeBoot : Txt::kModeApp);
}

// Falls back to the simulated text while no update dialog is attached, so it can be called before
// RunModal has set m_dlg.
std::string TerminalHost::PathText() const {
    if (m_config.simulated || !m_dlg) return T(Txt::kSimulatedPath);
    return plat::Narrow(m_dlg->m_hid.m_DevicePath);
}

void TerminalHost::NoteSign() { m_signs.Note(m_clock.NowMs()); }

void TerminalHost::OnChange(const std::string& what) {
    if (what == "title") {
        OnTitle();
    } else if (what == plat::Format("text %d", IDC_HINT_TEXT)) {
        const std::string text =
            Tf(Txt::kInstructionsLine, OneLine(GetItem(IDC_HINT_TEXT).text).c_str());
        // With a person at the keyboard the instructions are ordinary output; a scripted run shows
        // them only as verbose output.
        if (m_config.interactive) {
            m_console.Line(text);
        } else {
            m_console.VerboseLine(text);
        }
    } else if (what == plat::Format("shown %d", IDC_DONE_LABEL)) {
        const std::string label = OneLine(GetItem(IDC_DONE_LABEL).text);
        m_console.Line(Tf(Txt::kLabelLine, label.c_str()));
        m_console.Event(JsonLine("label").Str("text", label));
        m_run.SuccessShown(m_clock.NowMs());
    } else if (what == plat::Format("enabled %d", IDC_BTN_USB_UPDATE) ||
               what == plat::Format("disabled %d", IDC_BTN_USB_UPDATE)) {
        // Both notifications lead here and the wording follows the button's state as read now, so
        // a change that was overtaken by a later one prints the later state.
        const Item button = GetItem(IDC_BTN_USB_UPDATE);
        m_console.VerboseLine(Tf(button.enabled ? Txt::kButtonEnabled : Txt::kButtonDisabled,
                                 OneLine(button.text).c_str()));
    } else if (what == plat::Format("progress %d", IDC_PROGRESS)) {
        NoteSign();
    }
}

// Counts as a sign of progress even when no run is active; everything after that check belongs to
// a running update.
void TerminalHost::OnPhase(const plat::PhaseProgress& progress) {
    NoteSign();
    if (!m_run.Active()) return;
    m_run.PhaseReported(progress.phase);
    bool verified = false;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        // Must be read before Report, which can move the meter on. Going from kVerifying to
        // another phase with kMatched gives true; a further report within kVerifying gives false.
        const Phase before = m_meter.CurrentPhase();
        m_meter.Report(progress, m_clock.NowUs());
        // The read-back has no step of its own at its end: the step after it is its success.
        verified = before == Phase::kVerifying && m_meter.CurrentPhase() != Phase::kVerifying &&
                   m_dlg && m_dlg->m_VerifyResult == VerifyResult::kMatched;
    }
    if (verified) {
        m_console.Line(T(Txt::kVerified));
        m_console.Event(JsonLine("verify").Str("method", "read_back").Bool("matches", true));
    }
    // Called with m_factsLock free, because ShowProgress takes it itself and a std::mutex locked
    // twice by one thread can deadlock.
    ShowProgress();
}

void TerminalHost::PostDeviceChange(uint32_t code) {
    if (code == plat::kDbtDeviceRemoveComplete) m_run.ControllerLeft();
    plat::ScriptedHost::PostDeviceChange(code);
}

// Copies the meter's state under the lock and prints the copy afterwards; before the first phase
// it prints nothing.
void TerminalHost::ShowProgress() {
    ProgressSnapshot snapshot;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        if (m_meter.CurrentPhase() == Phase::kNone) return;
        snapshot = m_meter.Snapshot(m_clock.NowUs());
    }
    m_console.Progress(snapshot);
}

void TerminalHost::OnTitle() {
    const std::vector<std::wstring> titles = TitleHistory();
    std::vector<std::wstring> fresh;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        // m_titlesPrinted counts the titles already taken. With three in the history and one
        // printed, indexes 1 and 2 are taken here; a repeated call finds none. Advancing it under
        // the lock keeps two threads from printing the same title.
        for (; m_titlesPrinted < titles.size(); ++m_titlesPrinted)
            fresh.push_back(titles[m_titlesPrinted]);
    }
    for (const std::wstring& title : fresh) {
        m_console.Line(Tf(Txt::kTitleLine, OneLine(title).c_str()));
        m_console.Event(JsonLine("title").Str("text", Folded(title)));
    }
    // A title with a version: an identification has just read it (it sets the version first).
    if (!fresh.empty() && fresh.back() != CUpdateDlg::LoadText(kTextTitle)) {
        // Only the newest title decides, so several titles caught up at once give one controller
        // report, with the version current now.
        OnControllerReported(g_CurDevVersion.load(), false);
    }
}

// The path is escaped for the printed line but handed unescaped to the event, since JSON does its
// own escaping.
void TerminalHost::OnControllerReported(uint32_t version, bool blank) {
    const std::string mode = ModeText();
    const std::string path = PathText();
    if (blank) {
        m_console.Line(Tf(Txt::kControllerBlank, mode.c_str(), Escaped(path).c_str()));
    } else {
        m_console.Line(Tf(Txt::kControllerLine, mode.c_str(), VersionText(version).c_str(),
                          Escaped(path).c_str()));
    }
    JsonLine event("controller");
    event.Str("mode", g_bBootMode.load() ? "boot_loader" : "application").Str("path", path);
    if (blank) {
        event.Bool("firmware_present", false);
    } else {
        event.Str("firmware", VersionText(version)).Int("version_word", version);
    }
    m_console.Event(event);
    // A controller without firmware is told to the run by its box (AnswerBox).
    if (!blank) m_run.VersionShown(version, g_bBootMode.load() != 0);
}

int TerminalHost::RunModal(plat::CDialogBase& dlg) {
    Attach(dlg);
    // Null when the dialog is of another type; the options and the signal hand-over below are then
    // skipped.
    m_dlg = dynamic_cast<CUpdateDlg*>(&dlg);
    if (m_dlg) m_dlg->m_bVerify = m_config.verify;
    if (m_dlg) m_dlg->m_BackupRequest.path = m_config.backup;
    if (m_signals && m_dlg) {
        // Installed only after m_dlg is set, since OnSignalTaken uses it unchecked on the watch's
        // thread.
        m_signals->SetListener([this](int signal) { OnSignalTaken(signal); });
    }
    dlg.OnInitDialog();
    // The loops repeat this check only after posted work, so a problem found while the dialog was
    // being set up is reported here.
    ReportOpenProblem();
    if (m_config.interactive) {
        InteractiveLoop();
    } else {
        ScriptedLoop();
    }
    // What is still posted runs, unless the run has told its result: nothing is said after it.
    if (!m_concluded) PumpPosted();
    // The dialog goes once this returns: from here on a signal only wakes.
    if (m_signals) m_signals->SetListener([this](int) { PostToUiThread([] {}); });
    return EndResult();
}

}  // namespace term
