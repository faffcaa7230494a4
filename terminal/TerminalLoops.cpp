// The interactive and scripted (--yes) loops, and what a signal or a close request means there.
#include <signal.h>

#include "app/resource.h"
#include "app/updateDlg.h"
#include "platform/Trace.h"
#include "terminal/CliTexts.h"
#include "terminal/TerminalHost.h"
#include "terminal/TerminalText.h"

namespace term {

bool TerminalHost::EndsWithoutQuestion(int signal) const {
    return signal != SIGINT || !m_config.interactive;
}

void TerminalHost::OnSignalTaken(int signal) {
    ORV_TRACE("terminal", "signal %d taken\n", signal);
    if (EndsWithoutQuestion(signal)) {
        m_endRequested = true;
        m_dlg->RequestEnd();
    }
    // The user-interface loop decides what else the signal means.
    PostToUiThread([] {});
}

int TerminalHost::TakeSignal() {
    const int signal = m_signals ? m_signals->Take() : 0;
    if (signal != 0 && EndsWithoutQuestion(signal)) m_endRequested = true;
    return signal;
}

bool TerminalHost::EndRequestWaiting() {
    if (m_endRequested) return true;
    if (!m_signals) return false;
    return m_config.interactive ? m_signals->Arriving({SIGTERM, SIGHUP})
                                : m_signals->Arriving({SIGINT, SIGTERM, SIGHUP});
}

void TerminalHost::WithdrawQuestion() {
    m_stopWithdrawn = true;
    plat::ScriptedHost::WithdrawQuestion();
}

void TerminalHost::AskClose() {
    if (m_stopSaid && m_dlg && m_dlg->IsUpdateRunning()) {
        m_console.Line(T(Txt::kStillStopping));
        return;
    }
    // A withdrawal that came as the previous question was being answered is not this one's.
    m_stopWithdrawn = false;
    const bool ended = RequestClose();
    // Said once the dialog has asked the worker to stop: from here on nothing more is written.
    if (!ended && m_dlg && m_dlg->IsUpdateRunning() && m_dlg->IsAbortRequested()) {
        m_stopSaid = true;
        m_console.Line(T(Txt::kStopping));
    }
}

bool TerminalHost::HandleInteractiveSignal() {
    // A question that is open takes the signal itself.
    if (!m_signals || m_questionOpen) return false;
    const int pending = m_signals->Pending();
    if (pending != 0 && !EndsWithoutQuestion(pending)) {
        // Before the version question is answered, Ctrl+C is for the question the worker asks
        // (or is about to ask): it cancels it. Nothing is updating yet.
        if (m_run.Active() && !m_run.Confirmed() && m_dlg->IsUpdateRunning()) return false;
        TakeSignal();
        FinishEndedUpdate();
        if (!Ended()) AskClose();
        return true;
    }
    if (pending != 0) {
        TakeSignal();
        // A further signal once the end is under way: said what the stop waits for.
        if (m_endHandled && !Ended()) EndRun();
    }
    if (!m_endRequested || m_endHandled) return pending != 0;
    m_endHandled = true;
    FinishEndedUpdate();
    if (!Ended()) EndRun();
    return true;
}

void TerminalHost::InteractiveLoop() {
    const std::string button = OneLine(CUpdateDlg::LoadText(kTextUpdateButton));
    m_console.Line(Tf(Txt::kKeysLine, button.c_str()));
    while (!Ended()) {
        if (HandleInteractiveSignal()) continue;
        if (WaitForPosted(kUiTickMs)) {
            PumpPosted();
            ReportOpenProblem();
        }
        const bool active = m_run.Active();
        if (active && !m_dlg->IsUpdateRunning()) OnUpdateEnded();
        CheckReturn();
        if (Ended()) break;
        int key = Keyboard::kNoKey;
        {
            std::unique_lock<std::mutex> keys(m_keyboard->Lock(), std::try_to_lock);
            if (!keys.owns_lock()) continue;  // a box or the package question is asking
            key = m_keyboard->PollKey(0);
        }
        if (key == Keyboard::kEof) {
            // Input has ended: close once no update runs.
            if (!m_dlg->IsUpdateRunning()) RequestClose();
        } else if (key == 'u' || key == 'U') {
            if (m_dlg->IsUpdateRunning() || !IsItemEnabled(IDC_BTN_USB_UPDATE)) {
                m_console.Line(Tf(Txt::kCannotPress, button.c_str()));
            } else if (ChooseBeforePress()) {
                Press();
            }
        } else if (key == 'q' || key == 'Q' || key == 27) {
            AskClose();
        } else if (key == '?' || key == 'h') {
            m_console.Line(Tf(Txt::kKeysLine, button.c_str()));
        }
    }
    const bool active = m_run.Active();
    // The window closed after the worker stopped (the close question answered OK).
    if (active) OnUpdateEnded();
    ConcludeUnfinishedReturn();
    bool identifyFailed = false;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        identifyFailed = m_identifyFailed;
    }
    if (m_outcome == Outcome::kNone) {
        if (!m_lastProblem.empty()) {
            m_outcome = Outcome::kNoPermission;
        } else if (identifyFailed) {
            m_outcome = Outcome::kNotIdentified;
        }
    }
}

void TerminalHost::HandleScriptedSignal() {
    // With --yes every signal ends the run; the watch has told the dialog already.
    TakeSignal();
    m_endRequested = true;
    m_endHandled = true;
    FinishEndedUpdate();
    if (Ended()) return;
    const bool active = m_run.Active();
    const bool awaitingReturn = m_run.AwaitingReturn();
    if (active) {
        // As closing the window: the close question (answered OK), then the worker stops at
        // its next safe point and the dialog ends once it has. A further signal is told what
        // the stop still waits for.
        AskClose();
    } else if (awaitingReturn) {
        Conclude(Outcome::kNotBack, T(Txt::kResStoppedAwaitingReturn));
    } else {
        // No update has started, so nothing was written.
        Conclude(Outcome::kStoppedBeforeStart, T(Txt::kResStoppedBeforeStart));
    }
}

void TerminalHost::ScriptedLoop() {
    const uint64_t startMs = m_clock.NowMs();
    uint64_t lastEventMs = 0;
    bool sawEvent = false;
    bool pressed = false;
    bool waitAnnounced = false;
    bool stallStopAsked = false;
    const uint64_t waitMs = uint64_t(m_config.waitSeconds) * 1000;
    while (!Ended()) {
        if ((m_signals && m_signals->Pending() != 0) || (m_endRequested && !m_endHandled)) {
            HandleScriptedSignal();
            continue;
        }
        if (WaitForPosted(kUiTickMs)) {
            PumpPosted();
            sawEvent = true;
            lastEventMs = m_clock.NowMs();
            ReportOpenProblem();
        }
        if (Ended()) break;
        const uint64_t nowMs = m_clock.NowMs();
        const bool active = m_run.Active();
        if (active) {
            if (!m_dlg->IsUpdateRunning()) {
                OnUpdateEnded();
            } else if (!stallStopAsked && m_signs.QuietMs(nowMs) > kNoProgressLimitMs) {
                stallStopAsked = true;
                m_console.Error(
                    Tf(Txt::kUpdateLimitReached, static_cast<int>(kNoProgressLimitMs / 60000)));
                AskClose();
            }
            continue;
        }
        if (pressed) {
            CheckReturn();
            continue;
        }
        // Device events that are still arriving are followed to their end first.
        if (sawEvent && nowMs - lastEventMs < kSettleQuietMs) continue;
        if (IsItemEnabled(IDC_BTN_USB_UPDATE) && m_dlg->m_hid.m_bDevicePresent) {
            pressed = true;
            if (m_config.dryRun) {
                DryRun();
            } else {
                Press();
            }
            continue;
        }
        // A controller that went away may be on its way back in its other mode.
        const bool reenumerating =
            sawEvent && !m_dlg->m_hid.m_bDevicePresent && nowMs - lastEventMs < kReenumerateLimitMs;
        if (nowMs - startMs < waitMs || reenumerating) {
            if (!waitAnnounced && !reenumerating) {
                waitAnnounced = true;
                m_console.Line(Tf(Txt::kWaitingForController, m_config.waitSeconds));
            }
            continue;
        }
        if (m_dlg->m_hid.m_bDevicePresent) {
            Conclude(Outcome::kNotIdentified, T(Txt::kResNotIdentified));
        } else if (!m_dlg->m_hid.Backend().LastOpenProblem().empty()) {
            Conclude(Outcome::kNoPermission, T(Txt::kResNoPermission));
        } else {
            Conclude(Outcome::kNoController, T(Txt::kResNoController));
        }
    }
    const bool active = m_run.Active();
    // The dialog ended by itself: the worker stopped after the close question.
    if (active && !m_concluded) OnUpdateEnded();
    ConcludeUnfinishedReturn();
}

}  // namespace term
