// An update from the press of the button to its conclusion, the controller's return checked.
#include "app/globals.h"
#include "app/resource.h"
#include "app/updateDlg.h"
#include "platform/Trace.h"
#include "terminal/CliTexts.h"
#include "terminal/Controllers.h"
#include "terminal/DryRun.h"
#include "terminal/TerminalHost.h"
#include "terminal/TerminalText.h"

namespace term {
namespace {

std::string Quoted(const std::wstring& text) {
    // Built by appending: g++ 12 at -O3 warns (falsely) on "literal" + std::string&&.
    std::string quoted(1, '"');
    quoted.append(OneLine(text));
    quoted.push_back('"');
    return quoted;
}

}  // namespace

bool TerminalHost::ChooseBeforePress() {
    if (!m_config.followed || m_config.followed->Get() || !m_keyboard) return true;
    const std::vector<dev::ListedController> listed = dev::ListControllers(m_dlg->m_hid.Backend());
    if (listed.size() <= 1) return true;
    m_questionOpen = true;
    const std::optional<dev::ListedController> chosen =
        AskWhichController(m_console, *m_keyboard, listed);
    m_questionOpen = false;
    if (!chosen) {
        // Ctrl+C cancels the question, and only the question.
        if (m_signals && m_signals->Pending() != 0) m_signals->Take();
        Conclude(Outcome::kCancelled, T(Txt::kResCancelled));
        return false;
    }
    m_config.followed->Follow(chosen->Place());
    m_followingForUpdate = true;
    // Identified now: the mode, the version and the title the update starts from are its own.
    m_dlg->OnDeviceChange(plat::kDbtDeviceArrival, 0);
    if (m_dlg->m_hid.m_bDevicePresent && IsItemEnabled(IDC_BTN_USB_UPDATE)) return true;
    m_config.followed->Release();
    m_followingForUpdate = false;
    m_console.Line(Tf(Txt::kCannotPress, OneLine(CUpdateDlg::LoadText(kTextUpdateButton)).c_str()));
    return false;
}

void TerminalHost::FollowTheUpdatedController() {
    if (!m_config.followed || m_config.followed->Get()) return;
    const std::wstring path = m_dlg->m_hid.m_DevicePath;
    dev::InterfaceFacts facts;
    // Where the system tells no port, only the path is known, and the restart changes it: such
    // a controller is looked for wherever it comes back, as it always was.
    if (!m_dlg->m_hid.Backend().Describe(path, facts) || facts.port.empty()) return;
    m_config.followed->Follow({facts.port, path});
    m_followingForUpdate = true;
}

void TerminalHost::Press() {
    // From here on the controller is followed by its port: its restart, the check of its return
    // and every later identification never take another one for it.
    FollowTheUpdatedController();
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        m_facts = UpdateFacts{};
        m_facts.active = true;
        m_finishing = false;
        m_leftSinceFinishing = false;
        m_meter = ProgressMeter{};
        m_awaitingReturn = false;
    }
    m_stopSaid = false;
    m_dlg->m_VerifyResult = VerifyResult::kNotRun;  // the worker sets it again
    if (m_config.verify && g_bBootMode.load() == 0) {
        m_console.Line(T(Txt::kVerifyAppNote));
        m_console.Event(JsonLine("verify").Str("method", "version_check"));
    }
    NoteSign();
    m_console.VerboseLine(Tf(Txt::kPressingLine, Quoted(GetItem(IDC_BTN_USB_UPDATE).text).c_str()));
    Click(IDC_BTN_USB_UPDATE);
    // A channel that would not open starts no worker: the update has ended already.
    if (!m_dlg->IsUpdateRunning()) OnUpdateEnded();
}

void TerminalHost::OnUpdateEnded() {
    UpdateFacts facts;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        facts = m_facts;
        m_facts.active = false;
    }
    if (ConcludeVerification()) return;
    const bool succeeded = GetItem(IDC_DONE_LABEL).visible;
    if (succeeded) {
        if (m_config.afterUpdate && !m_config.afterUpdate()) {
            Conclude(Outcome::kUpdateFailed, T(Txt::kResDemoCheckFailed));
            return;
        }
        // The controller restarts; its return and its version decide the result.
        {
            std::lock_guard<std::mutex> guard(m_factsLock);
            m_meter.SetPhase(Phase::kRestart, m_clock.NowUs());
        }
        ShowProgress();
        CheckReturn();
        return;
    }
    const bool bootLoader = facts.chosen ? facts.bootLoader : g_bBootMode.load() != 0;
    if ((facts.stopAsked || m_dlg->IsAbortRequested()) && !m_dlg->HasBegunWriting()) {
        // A signal that came at a question cancelled it: said as the cancel it was.
        if (facts.cancelled) {
            Conclude(Outcome::kCancelled, T(Txt::kResCancelled));
        } else {
            Conclude(Outcome::kStoppedBeforeStart, T(Txt::kResStoppedBeforeStart));
        }
    } else if ((facts.stopAsked || m_dlg->IsAbortRequested()) && m_dlg->IsEndSent()) {
        // Stopped while the worker waited for the restart that shows the end command taken:
        // the controller has the whole firmware and may be taking it on.
        Conclude(Outcome::kNotBack, T(Txt::kResStoppedAfterEnd));
    } else if (facts.stopAsked || m_dlg->IsAbortRequested()) {
        Conclude(Outcome::kStopped, Tf(bootLoader ? Txt::kResStoppedBoot : Txt::kResStoppedApp,
                                       plat::Narrow(CUpdateDlg::LoadText(kTextResetHint)).c_str()));
    } else if (facts.refused) {
        Conclude(*facts.refused, facts.refusal);
    } else if (facts.cancelled) {
        // The package question or the version question: either comes before the first write,
        // and a package that was chosen before the version question was cancelled is no
        // reason to speak of its images.
        Conclude(Outcome::kCancelled, T(Txt::kResCancelled));
    } else if (facts.confirmed || facts.failureBox) {
        Conclude(Outcome::kUpdateFailed, T(bootLoader ? Txt::kResFailedBoot : Txt::kResFailedApp));
    } else if (facts.chosen) {
        Conclude(Outcome::kNoImage, T(Txt::kResNoImageUnknown));
    } else if (!m_lastProblem.empty() || !m_dlg->m_hid.Backend().LastOpenProblem().empty()) {
        ReportOpenProblem();
        Conclude(Outcome::kNoPermission, T(Txt::kResNoPermission));
    } else {
        Conclude(Outcome::kOpenFailed, T(Txt::kResOpenFailed));
    }
}

bool TerminalHost::ConcludeVerification() {
    switch (m_dlg->m_VerifyResult) {
        case VerifyResult::kMismatch:
            Conclude(Outcome::kVerifyMismatch, Tf(Txt::kResVerifyMismatch, m_dlg->m_VerifyAddress));
            return true;
        case VerifyResult::kNotPossible:
            Conclude(Outcome::kVerifyNotPossible,
                     Tf(Txt::kResVerifyNotPossible, m_dlg->m_VerifyAddress));
            return true;
        default:
            return false;
    }
}

void TerminalHost::DryRun() {
    DryRunInput input;
    input.package = m_config.package;
    input.verify = m_config.verify;
    input.allowOlder = m_config.allowOlder;
    const DryRunResult result = RunDryRun(*m_dlg, m_console, input);
    Conclude(result.outcome, result.message);
}

void TerminalHost::CheckReturn() {
    ReturnSeen seen;
    uint64_t startMs = 0;
    uint32_t expected = 0;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        if (!m_awaitingReturn || m_facts.active) return;
        seen = m_returned;
        startMs = m_returnStartMs;
        expected = m_facts.package.version;
    }
    const std::optional<Outcome> outcome =
        JudgeReturn(seen, expected, m_clock.NowMs() - startMs >= kReturnLimitMs);
    if (!outcome) return;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        m_awaitingReturn = false;
    }
    m_console.EndProgress();
    // What the firmware reports; a boot loader only reports the version word it was given.
    if (seen.version && !seen.bootLoader) {
        if (*outcome == Outcome::kUpdated) {
            m_console.Line(Tf(Txt::kNowRuns, VersionText(*seen.version).c_str()));
        }
        m_console.Event(JsonLine("firmware")
                            .Str("firmware", VersionText(*seen.version))
                            .Int("version_word", *seen.version)
                            .Bool("matches", *outcome == Outcome::kUpdated));
    }
    switch (*outcome) {
        case Outcome::kUpdated:
            Conclude(*outcome, T(Txt::kResUpdated));
            break;
        case Outcome::kVersionMismatch:
            Conclude(*outcome, Tf(Txt::kResVersionMismatch, VersionText(*seen.version).c_str(),
                                  VersionText(expected).c_str()));
            break;
        case Outcome::kBackInBootLoader:
            Conclude(*outcome, T(Txt::kResBackInBootLoader));
            break;
        case Outcome::kBackNoVersion:
            Conclude(*outcome, T(Txt::kResBackNoVersion));
            break;
        default:
            Conclude(Outcome::kNotBack,
                     Tf(Txt::kResNotBack, static_cast<int>(kReturnLimitMs / 1000)));
            break;
    }
}

void TerminalHost::Conclude(Outcome outcome, const std::string& message) {
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        m_awaitingReturn = false;
    }
    m_console.EndProgress();
    m_outcome = outcome;
    if (IsProgramError(outcome)) {
        m_console.Error(message);
    } else {
        m_console.Line(Tf(Txt::kResultLine, message.c_str()));
    }
    m_console.Event(JsonLine("result")
                        .Str("outcome", OutcomeName(outcome))
                        .Int("exit_code", ExitCodeOf(outcome))
                        .Str("message", message));
    if (m_config.interactive) {
        if (m_followingForUpdate) {
            // The update has its result: the next one is for the controller attached then.
            m_config.followed->Release();
            m_followingForUpdate = false;
        }
        // Once a signal has ended the run nobody is asked for anything.
        if (Ended() || m_endRequested) return;
        // The keys are asked for again: the next update, or close.
        m_console.Line(
            Tf(Txt::kKeysLine, OneLine(CUpdateDlg::LoadText(kTextUpdateButton)).c_str()));
    } else {
        m_concluded = true;
        // Only here, never while a worker runs: every caller has seen the update end.
        EndDialog(outcome == Outcome::kUpdated ? plat::kIdOk : plat::kIdCancel);
    }
}

void TerminalHost::EndRun() {
    if (!m_dlg || m_dlg->CloseWithoutQuestion()) {
        EndDialog(plat::kIdCancel);
        return;
    }
    if (m_stopSaid) {
        m_console.Line(T(Txt::kStillStopping));
        return;
    }
    m_stopSaid = true;
    m_console.Line(T(Txt::kStopping));
}

void TerminalHost::FinishEndedUpdate() {
    bool active = false;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        active = m_facts.active;
    }
    if (active && !m_dlg->IsUpdateRunning()) OnUpdateEnded();
}

void TerminalHost::ConcludeUnfinishedReturn() {
    bool awaiting = false;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        awaiting = m_awaitingReturn;
        m_awaitingReturn = false;
    }
    // The update was written, but the program ends before the controller was seen again.
    if (awaiting) Conclude(Outcome::kNotBack, T(Txt::kResStoppedAwaitingReturn));
}

}  // namespace term
