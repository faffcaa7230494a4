// An update from the press of the button to its conclusion, the controller's return checked.
#include "app/globals.h"
#include "app/resource.h"
#include "app/updateDlg.h"
#include "platform/Trace.h"
#include "run/DialogRun.h"
#include "terminal/CliTexts.h"
#include "terminal/Controllers.h"
#include "terminal/DryRun.h"
#include "terminal/TerminalHost.h"
#include "terminal/TerminalText.h"

namespace term {
bool TerminalHost::ChooseBeforePress() {
    if (!m_config.followed || !m_keyboard) return true;
    const auto ask = [this](const std::vector<dev::ListedController>& listed) {
        m_questionOpen = true;
        const std::optional<dev::ListedController> answer =
            AskWhichController(m_console, *m_keyboard, listed);
        m_questionOpen = false;
        std::optional<size_t> chosen;
        for (size_t i = 0; answer && i < listed.size(); ++i) {
            if (listed[i].path == answer->path) chosen = i;
        }
        return chosen;
    };
    switch (run::ChooseBeforePress(*m_dlg, *m_config.followed, ask)) {
        case run::PressChoice::kGoOn:
            return true;
        case run::PressChoice::kChosen:
            m_followingForUpdate = true;
            return true;
        case run::PressChoice::kCancelled:
            // Ctrl+C cancels the question, and only the question.
            if (m_signals && m_signals->Pending() != 0) m_signals->Take();
            Conclude(Outcome::kCancelled, T(Txt::kResCancelled));
            return false;
        case run::PressChoice::kGone:
            m_console.Line(
                Tf(Txt::kCannotPress, OneLine(CUpdateDlg::LoadText(kTextUpdateButton)).c_str()));
            return false;
    }
    return false;
}

void TerminalHost::FollowTheUpdatedController() {
    if (m_config.followed &&
        run::FollowByPort(*m_config.followed, m_dlg->m_hid.Backend(), m_dlg->m_hid.m_DevicePath)) {
        m_followingForUpdate = true;
    }
}

void TerminalHost::Press() {
    if (RefusedBackup()) return;
    // From here on the controller is followed by its port: its restart, the check of its return
    // and every later identification never take another one for it.
    FollowTheUpdatedController();
    m_run.Pressed();
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        m_facts = UpdateFacts{};
        m_meter = ProgressMeter{};
    }
    m_stopSaid = false;
    m_dlg->m_VerifyResult = VerifyResult::kNotRun;  // the worker sets it again
    if (m_config.verify && g_bBootMode.load() == 0) {
        m_console.Line(T(Txt::kVerifyAppNote));
        m_console.Event(JsonLine("verify").Str("method", "version_check"));
    }
    NoteSign();
    m_console.VerboseLine(
        Tf(Txt::kPressingLine, OneLine(GetItem(IDC_BTN_USB_UPDATE).text).c_str()));
    Click(IDC_BTN_USB_UPDATE);
    // A channel that would not open starts no worker: the update has ended already.
    if (!m_dlg->IsUpdateRunning()) OnUpdateEnded();
}

void TerminalHost::OnUpdateEnded() {
    UpdateFacts facts;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        facts = m_facts;
    }
    run::DialogEnd dialog = run::DialogEndOf(*m_dlg, GetItem(IDC_DONE_LABEL).visible);
    // A problem said before the press (the identification's) is the same one.
    dialog.openProblem = dialog.openProblem || !m_lastProblem.empty();
    const run::UpdateEnd end = m_run.Ended(dialog);
    ReportBackup();
    const bool boot = end.bootLoader;
    switch (end.reason) {
        case run::EndReason::kSucceeded:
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
        case run::EndReason::kVerifyMismatch:
            Conclude(end.outcome, Tf(Txt::kResVerifyMismatch, m_dlg->m_VerifyAddress));
            return;
        case run::EndReason::kVerifyNotPossible:
            Conclude(end.outcome, Tf(Txt::kResVerifyNotPossible, m_dlg->m_VerifyAddress));
            return;
        case run::EndReason::kCancelled:
            Conclude(end.outcome, T(Txt::kResCancelled));
            return;
        case run::EndReason::kStoppedBeforeStart:
            Conclude(end.outcome, T(Txt::kResStoppedBeforeStart));
            return;
        case run::EndReason::kStoppedAfterEnd:
            Conclude(end.outcome, T(Txt::kResStoppedAfterEnd));
            return;
        case run::EndReason::kStopped:
            Conclude(end.outcome,
                     Tf(boot ? Txt::kResStoppedBoot : Txt::kResStoppedApp, T(Txt::kResetHint)));
            return;
        case run::EndReason::kRefused:
            Conclude(end.outcome, facts.refusal);
            return;
        case run::EndReason::kFailed:
            if (ConcludedFailedBackup()) return;
            Conclude(end.outcome, T(boot ? Txt::kResFailedBoot : Txt::kResFailedApp));
            return;
        case run::EndReason::kNoImageUnknown:
            Conclude(end.outcome, T(Txt::kResNoImageUnknown));
            return;
        case run::EndReason::kNoPermission:
            ReportOpenProblem();
            Conclude(end.outcome, T(Txt::kResNoPermission));
            return;
        case run::EndReason::kOpenFailed:
            Conclude(end.outcome, OneParagraph(run::OpenFailedText(kAgainInTerminal)));
            return;
    }
}

void TerminalHost::DryRun() {
    if (RefusedBackup()) return;
    DryRunInput input;
    input.package = m_config.package;
    input.verify = m_config.verify;
    input.backup = m_config.backup;
    input.allowOlder = m_config.allowOlder;
    input.allowReinstall = m_config.allowReinstall;
    const DryRunResult result = RunDryRun(*m_dlg, m_console, input, m_config.sha256);
    Conclude(result.outcome, result.message);
}

void TerminalHost::CheckReturn() {
    const std::optional<run::ReturnVerdict> verdict = m_run.CheckReturn(m_clock.NowMs());
    if (!verdict) return;
    const std::optional<Outcome> outcome = verdict->outcome;
    const ReturnSeen& seen = verdict->seen;
    const uint32_t expected = verdict->expected;
    m_console.EndProgress();
    // What the firmware reports; a boot loader only reports the version word it was given.
    if (seen.version && !seen.bootLoader) {
        if (*outcome == Outcome::kUpdated) {
            m_console.Line(run::NowRunsText(*seen.version));
        }
        m_console.Event(JsonLine("firmware")
                            .Str("firmware", VersionText(*seen.version))
                            .Int("version_word", *seen.version)
                            .Bool("matches", *outcome == Outcome::kUpdated));
    }
    if (*outcome == Outcome::kUpdated) {
        Conclude(*outcome, T(Txt::kResUpdated));
        return;
    }
    // The words every front end says of it.
    Conclude(*outcome, OneParagraph(run::ReturnText(*outcome, seen, expected, kAgainInTerminal)));
}

void TerminalHost::Conclude(Outcome outcome, const std::string& message) {
    m_run.StopAwaiting();
    m_console.EndProgress();
    m_outcome = outcome;
    if (IsProgramError(outcome)) {
        m_console.Error(message);
    } else {
        m_console.Result(Tf(Txt::kResultLine, message.c_str()));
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
    if (m_run.Active() && !m_dlg->IsUpdateRunning()) OnUpdateEnded();
}

void TerminalHost::ConcludeUnfinishedReturn() {
    // The update was written, but the program ends before the controller was seen again.
    if (m_run.StopAwaiting()) Conclude(Outcome::kNotBack, T(Txt::kResStoppedAwaitingReturn));
}

}  // namespace term
