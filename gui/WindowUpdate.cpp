// An update from the press of the button to its result: the choice among several
// controllers, the end of the update judged by run/, and the controller's return watched.
#include <QInputDialog>

#include "app/globals.h"
#include "app/resource.h"
#include "app/updateDlg.h"
#include "gui/GuiTexts.h"
#include "gui/WindowRun.h"
#include "platform/Trace.h"
#include "run/Controllers.h"
#include "run/DialogRun.h"
#include "run/Verdicts.h"

namespace gui {

void WindowRun::OnButtonPressed(int id) {
    if (id != IDC_BTN_USB_UPDATE || !m_dlg || m_dlg->IsUpdateRunning() || !IsItemEnabled(id)) {
        QtDialogHost::OnButtonPressed(id);
        return;
    }
    if (!ChooseBeforePress()) return;
    RequestBackup();
    FollowTheUpdatedController();
    m_run.Pressed();
    m_returnTimer.stop();
    m_resultKnown = false;
    // The label says the dialog's word until the controller's return adds to it.
    SetItemText(IDC_DONE_LABEL, CUpdateDlg::LoadText(kTextSuccess));
    QtDialogHost::OnButtonPressed(id);
    AllowBackup();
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
        if (m_run.Active() && !m_dlg->IsUpdateRunning()) OnUpdateEnded();
        CheckReturn();
        AllowBackup();
        ShowController();
        ReportOpenProblem();
    } while (m_afterPostedAgain);
    m_inAfterPosted = false;
}

bool WindowRun::ChooseBeforePress() {
    if (!m_config.followed) return true;
    const auto ask = [this](const std::vector<dev::ListedController>& listed) {
        QStringList items;
        for (const dev::ListedController& controller : listed) {
            items << Q(run::ChooseItemText(controller));
        }
        QInputDialog question(Window());
        question.setObjectName(QStringLiteral("chooseController"));
        question.setWindowTitle(FromWide(CUpdateDlg::LoadText(kTextTitle)));
        question.setLabelText(Q(run::ChooseQuestionText()));
        question.setComboBoxItems(items);
        question.setComboBoxEditable(false);
        question.setOkButtonText(Q(Gt::kOk));
        question.setCancelButtonText(Q(Gt::kCancel));
        std::optional<size_t> chosen;
        if (question.exec() != QDialog::Accepted) return chosen;
        const qsizetype index = items.indexOf(question.textValue());
        if (index >= 0) chosen = static_cast<size_t>(index);
        return chosen;
    };
    switch (run::ChooseBeforePress(*m_dlg, *m_config.followed, ask)) {
        case run::PressChoice::kGoOn:
            return true;
        case run::PressChoice::kChosen:
            m_followingForUpdate = true;
            return true;
        case run::PressChoice::kCancelled:
            return false;
        case run::PressChoice::kGone:
            Tell(run::ChosenGoneText(), plat::kMbIconWarning, plat::BoxKind::kFailure);
            return false;
    }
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
    const std::wstring problem = m_dlg->m_hid.Backend().LastOpenProblem();
    const run::UpdateEnd end =
        m_run.Ended(run::DialogEndOf(*m_dlg, GetItem(IDC_DONE_LABEL).visible));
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
            Tell(run::NoPermissionText(plat::Narrow(problem)), plat::kMbIconError,
                 plat::BoxKind::kVerdict);
            break;
        case run::EndReason::kOpenFailed:
            Tell(run::OpenFailedText(), plat::kMbIconError, plat::BoxKind::kVerdict);
            break;
        default:
            // The dialog's own box has said how it ended (a failure, the stop's note), the
            // package was refused in a box of its own, or the user cancelled.
            break;
    }
    ReleaseFollowed();
}

void WindowRun::CheckReturn() {
    if (!m_config.clock) return;
    const std::optional<run::ReturnVerdict> verdict = m_run.CheckReturn(m_config.clock->NowMs());
    if (!verdict) return;
    const std::optional<run::Outcome> outcome = verdict->outcome;
    const run::ReturnSeen& seen = verdict->seen;
    const uint32_t expected = verdict->expected;
    m_returnTimer.stop();
    m_outcome = *outcome;
    m_resultKnown = true;
    ReleaseFollowed();
    ORV_TRACE("gui", "the controller's return: %s\n", run::OutcomeName(*outcome));
    if (*outcome == run::Outcome::kUpdated && seen.version) {
        SetItemText(IDC_DONE_LABEL, CUpdateDlg::LoadText(kTextSuccess) + L"\n" +
                                        plat::Widen(run::NowRunsText(*seen.version)));
        return;
    }
    // The success label would say what is not so.
    ShowItem(IDC_DONE_LABEL, false);
    Tell(run::ReturnText(*outcome, seen, expected), plat::kMbIconWarning, plat::BoxKind::kVerdict);
}

}  // namespace gui
