// An update from the press of the button to its result: the choice among several
// controllers, the end of the update judged by run/, and the controller's return watched.
#include <QInputDialog>

#include "app/globals.h"
#include "app/resource.h"
#include "app/updateDlg.h"
#include "gui/GuiTexts.h"
#include "gui/Verdicts.h"
#include "gui/WindowRun.h"
#include "platform/Trace.h"
#include "run/Controllers.h"

namespace gui {

void WindowRun::OnButtonPressed(int id) {
    if (id != IDC_BTN_USB_UPDATE || !m_dlg || m_dlg->IsUpdateRunning() || !IsItemEnabled(id)) {
        QtDialogHost::OnButtonPressed(id);
        return;
    }
    if (!ChooseBeforePress()) return;
    FollowTheUpdatedController();
    {
        std::lock_guard<std::mutex> hold(m_factsLock);
        m_facts = Facts{};
        m_facts.active = true;
        m_return.Reset();
    }
    m_returnTimer.stop();
    m_resultKnown = false;
    // The label says the dialog's word until the controller's return adds to it.
    SetItemText(IDC_DONE_LABEL, CUpdateDlg::LoadText(kTextSuccess));
    QtDialogHost::OnButtonPressed(id);
    // A channel that would not open starts no worker: the update has ended already.
    if (!m_dlg->IsUpdateRunning()) OnUpdateEnded();
}

void WindowRun::EndWithoutQuestion() {
    ORV_TRACE("gui", "ending without a question\n");
    StopAsking();
    if (!m_dlg || Ended()) return;
    // Else the dialog ends the window itself once the update has stopped.
    if (m_dlg->CloseWithoutQuestion()) EndDialog(plat::kIdCancel);
}

void WindowRun::OnCloseAsked() {
    QtDialogHost::OnCloseAsked();
    // The close question may have handled the worker's end (it came while the question was
    // open): its result is taken now.
    if (!Ended()) AfterPosted();
}

void WindowRun::AfterPosted() {
    // A box shown here runs the posted work of its own loop: what it would check then is
    // checked once the box has closed.
    if (m_inAfterPosted) {
        m_afterPostedAgain = true;
        return;
    }
    m_inAfterPosted = true;
    do {
        m_afterPostedAgain = false;
        if (Ended() || !m_dlg) break;
        bool active = false;
        {
            std::lock_guard<std::mutex> hold(m_factsLock);
            active = m_facts.active;
        }
        if (active && !m_dlg->IsUpdateRunning()) OnUpdateEnded();
        CheckReturn();
        ReportOpenProblem();
    } while (m_afterPostedAgain);
    m_inAfterPosted = false;
}

bool WindowRun::ChooseBeforePress() {
    if (!m_config.followed || m_config.followed->Get()) return true;
    const std::vector<dev::ListedController> listed = dev::ListControllers(m_dlg->m_hid.Backend());
    if (listed.size() <= 1) return true;
    QStringList items;
    for (const dev::ListedController& controller : listed) {
        const char* mode = T(controller.bootLoader ? Gt::kModeBoot : Gt::kModeApp);
        items << Q(Tf(Gt::kChooseItem, mode, plat::Narrow(controller.Place().Name()).c_str()));
    }
    QInputDialog question(Window());
    question.setObjectName(QStringLiteral("chooseController"));
    question.setWindowTitle(FromWide(CUpdateDlg::LoadText(kTextTitle)));
    question.setLabelText(Q(Gt::kChooseText));
    question.setComboBoxItems(items);
    question.setComboBoxEditable(false);
    question.setOkButtonText(Q(Gt::kOk));
    question.setCancelButtonText(Q(Gt::kCancel));
    if (question.exec() != QDialog::Accepted) return false;
    const qsizetype index = items.indexOf(question.textValue());
    if (index < 0) return false;
    m_config.followed->Follow(listed[static_cast<size_t>(index)].Place());
    m_followingForUpdate = true;
    // Identified now: the mode, the version and the title the update starts from are its own.
    m_dlg->OnDeviceChange(plat::kDbtDeviceArrival, 0);
    if (m_dlg->m_hid.m_bDevicePresent && IsItemEnabled(IDC_BTN_USB_UPDATE)) return true;
    ReleaseFollowed();
    Tell(T(Gt::kChosenGone), plat::kMbIconWarning);
    return false;
}

void WindowRun::FollowTheUpdatedController() {
    if (m_config.followed &&
        run::FollowByPort(*m_config.followed, m_dlg->m_hid.Backend(), m_dlg->m_hid.m_DevicePath)) {
        m_followingForUpdate = true;
    }
}

void WindowRun::ReleaseFollowed() {
    if (!m_followingForUpdate) return;
    // The update has its result: the next one is for the controller attached then.
    m_config.followed->Release();
    m_followingForUpdate = false;
}

void WindowRun::OnUpdateEnded() {
    Facts facts;
    {
        std::lock_guard<std::mutex> hold(m_factsLock);
        facts = m_facts;
        m_facts.active = false;
    }
    run::EndedUpdate ended;
    ended.succeeded = GetItem(IDC_DONE_LABEL).visible;
    ended.stopRequested = facts.stopAsked || m_dlg->IsAbortRequested();
    ended.begunWriting = m_dlg->HasBegunWriting();
    ended.endSent = m_dlg->IsEndSent();
    ended.cancelled = facts.cancelled;
    ended.refused = facts.refused;
    ended.confirmed = facts.confirmed;
    ended.failureBox = facts.failureBox;
    ended.chosen = facts.chosen;
    const std::wstring problem = m_dlg->m_hid.Backend().LastOpenProblem();
    ended.openProblem = !problem.empty();
    ended.bootLoader = facts.chosen ? facts.bootLoader : g_bBootMode.load() != 0;
    const run::UpdateEnd end = run::JudgeEndedUpdate(ended);
    ORV_TRACE("gui", "update ended: %s\n", run::OutcomeName(end.outcome));
    if (end.reason == run::EndReason::kSucceeded) {
        // The controller restarts; its return and its version decide the result.
        m_returnTimer.start();
        CheckReturn();
        return;
    }
    m_outcome = end.outcome;
    m_resultKnown = true;
    switch (end.reason) {
        case run::EndReason::kNoPermission:
            m_lastProblem = problem;
            Tell(Tf(Gt::kNoPermission, plat::Narrow(problem).c_str()), plat::kMbIconError);
            break;
        case run::EndReason::kOpenFailed:
            Tell(T(Gt::kOpenFailed), plat::kMbIconError);
            break;
        default:
            // The dialog's own box has said how it ended (a failure, the stop's note), the
            // package was refused in a box of its own, or the user cancelled.
            break;
    }
    ReleaseFollowed();
}

void WindowRun::CheckReturn() {
    std::optional<run::Outcome> outcome;
    run::ReturnSeen seen;
    uint32_t expected = 0;
    {
        std::lock_guard<std::mutex> hold(m_factsLock);
        if (m_facts.active || !m_config.clock) return;
        outcome = m_return.Judge(m_config.clock->NowMs());
        seen = m_return.Seen();
        expected = m_return.Expected();
    }
    if (!outcome) return;
    m_returnTimer.stop();
    m_outcome = *outcome;
    m_resultKnown = true;
    ReleaseFollowed();
    ORV_TRACE("gui", "the controller's return: %s\n", run::OutcomeName(*outcome));
    if (*outcome == run::Outcome::kUpdated && seen.version) {
        SetItemText(IDC_DONE_LABEL, CUpdateDlg::LoadText(kTextSuccess) + L"\n" +
                                        plat::Widen(NowRunsText(*seen.version)));
        return;
    }
    // The success label would say what is not so.
    ShowItem(IDC_DONE_LABEL, false);
    Tell(ReturnText(*outcome, seen, expected), plat::kMbIconWarning);
}

}  // namespace gui
