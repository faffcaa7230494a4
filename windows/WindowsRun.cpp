#include "windows/WindowsRun.h"

#include "app/globals.h"
#include "app/resource.h"
#include "app/updateDlg.h"
#include "platform/Trace.h"
#include "run/Controllers.h"
#include "run/PackageGate.h"
#include "run/Verdicts.h"

namespace plat {
namespace {

// The dialog's texts this run says itself.
constexpr int kTextTitle = 6;

}  // namespace

WindowsRun::WindowsRun(HINSTANCE instance, Config config)
    : Win32DialogHost(instance), m_config(std::move(config)) {}

int WindowsRun::RunModal(CDialogBase& dlg) {
    m_dlg = dynamic_cast<CUpdateDlg*>(&dlg);
    const int result = Win32DialogHost::RunModal(dlg);
    // Closed while the controller was still to come back: written, and not seen back.
    if (m_run.StopAwaiting()) m_outcome = run::Outcome::kNotBack;
    return result;
}

void WindowsRun::SetWindowText(const std::wstring& text) {
    Win32DialogHost::SetWindowText(text);
    // A title with a version: an identification has just read it (it sets the version first).
    if (text == CUpdateDlg::LoadText(kTextTitle)) return;
    m_run.VersionShown(g_CurDevVersion.load(), g_bBootMode.load() != 0);
}

void WindowsRun::ShowItem(int id, bool show) {
    Win32DialogHost::ShowItem(id, show);
    if (id != IDC_DONE_LABEL || !show || !m_config.clock) return;
    m_run.SuccessShown(m_config.clock->NowMs());
}

void WindowsRun::ReportPhase(const PhaseProgress& progress) {
    Win32DialogHost::ReportPhase(progress);
    m_run.PhaseReported(progress.phase);
}

void WindowsRun::PostDeviceChange(uint32_t code) {
    if (code == kDbtDeviceRemoveComplete) m_run.ControllerLeft();
    Win32DialogHost::PostDeviceChange(code);
}

int WindowsRun::MessageBox(const std::wstring& text, const std::wstring* caption, unsigned type,
                           BoxKind kind) {
    const int answer = Win32DialogHost::MessageBox(text, caption, type, kind);
    m_run.BoxAnswered(kind, answer, g_bBootMode.load() != 0);
    return answer;
}

bool WindowsRun::GetOpenFileName(const FileDialogRequest& request, std::wstring& path) {
    std::wstring chosen;
    if (!Win32DialogHost::GetOpenFileName(request, chosen)) {
        m_run.FileDialogCancelled();
        return false;
    }
    // The whole package is checked now, on the worker: before the version question, before
    // anything is written, against the identity and version the identification read; with the
    // checksum file a download page publishes beside it (PACKAGE.sha256).
    const bool bootLoader = g_bBootMode.load() != 0;
    const run::PackageVerdict verdict = run::CheckPackageForUpdate(
        Narrow(chosen), run::TargetForQuestion({m_dlg ? m_dlg->m_ProductId : uint16_t{0},
                                                m_dlg ? m_dlg->m_DeviceType : uint8_t{0}},
                                               g_CurDevVersion.load(), bootLoader));
    m_run.PackageChecked(verdict, bootLoader);
    if (verdict.outcome != run::Outcome::kNone) {
        ORV_TRACE("win32", "package refused: %s\n", run::OutcomeName(verdict.outcome));
        Tell(run::RefusalText(verdict), kMbIconError, BoxKind::kRefusal);
        return false;
    }
    path = chosen;
    m_checkedBytes = verdict.bytes;
    return true;
}

bool WindowsRun::ChooseFile(const FileDialogRequest& request, ChosenFile& chosen) {
    m_checkedBytes.reset();
    const bool answered = GetOpenFileName(request, chosen.path);
    chosen.bytes = std::move(m_checkedBytes);
    m_checkedBytes.reset();
    return answered;
}

void WindowsRun::Tell(const std::string& text, unsigned icon, BoxKind kind) {
    const std::wstring caption = CUpdateDlg::LoadText(kTextTitle);
    Win32DialogHost::MessageBox(Widen(text), &caption, kMbOk | icon, kind);
}

void WindowsRun::OnButtonPressed(int id) {
    if (id != IDC_BTN_USB_UPDATE || !m_dlg || m_dlg->IsUpdateRunning() || !IsItemEnabled(id)) {
        Win32DialogHost::OnButtonPressed(id);
        return;
    }
    if (!ChooseBeforePress()) return;
    FollowTheUpdatedController();
    m_run.Pressed();
    StopTick();
    Win32DialogHost::OnButtonPressed(id);
    // A channel that would not open starts no worker: the update has ended already.
    if (!m_dlg->IsUpdateRunning()) OnUpdateEnded();
}

void WindowsRun::AfterPosted() {
    // A box shown here runs the window's messages in its own loop: what it would check then is
    // checked once the box has closed.
    if (m_inAfterPosted) {
        m_afterPostedAgain = true;
        return;
    }
    m_inAfterPosted = true;
    do {
        m_afterPostedAgain = false;
        if (!m_dlg) break;
        if (m_run.Active() && !m_dlg->IsUpdateRunning()) OnUpdateEnded();
        CheckReturn();
    } while (m_afterPostedAgain);
    m_inAfterPosted = false;
}

void WindowsRun::OnTick() { AfterPosted(); }

bool WindowsRun::ChooseBeforePress() {
    if (!m_config.followed || !m_config.ask) return true;
    switch (run::ChooseBeforePress(*m_dlg, *m_config.followed, m_config.ask)) {
        case run::PressChoice::kGoOn:
            return true;
        case run::PressChoice::kChosen:
            m_followingForUpdate = true;
            return true;
        case run::PressChoice::kCancelled:
            return false;
        case run::PressChoice::kGone:
            Tell(run::ChosenGoneText(), kMbIconWarning, BoxKind::kFailure);
            return false;
    }
    return false;
}

void WindowsRun::FollowTheUpdatedController() {
    if (m_config.followed &&
        run::FollowByPort(*m_config.followed, m_dlg->m_hid.Backend(), m_dlg->m_hid.m_DevicePath)) {
        m_followingForUpdate = true;
    }
}

void WindowsRun::ReleaseFollowed() {
    if (!m_followingForUpdate) return;
    // The update has its result: the next one is for the controller attached then.
    m_config.followed->Release();
    m_followingForUpdate = false;
}

void WindowsRun::OnUpdateEnded() {
    const std::wstring problem = m_dlg->m_hid.Backend().LastOpenProblem();
    const run::UpdateEnd end = m_run.Ended(run::DialogEndOf(*m_dlg, IsItemVisible(IDC_DONE_LABEL)));
    ORV_TRACE("win32", "update ended: %s\n", run::OutcomeName(end.outcome));
    if (end.reason == run::EndReason::kSucceeded) {
        // The controller restarts; its return and its version decide the result.
        StartTick();
        CheckReturn();
        return;
    }
    m_outcome = end.outcome;
    switch (end.reason) {
        case run::EndReason::kNoPermission:
            Tell(run::NoPermissionText(Narrow(problem)), kMbIconError, BoxKind::kVerdict);
            break;
        case run::EndReason::kOpenFailed:
            Tell(run::OpenFailedText(), kMbIconError, BoxKind::kVerdict);
            break;
        default:
            // The dialog's own box has said how it ended (a failure, the stop's note), the
            // package was refused in a box of its own, or the user cancelled.
            break;
    }
    ReleaseFollowed();
}

void WindowsRun::CheckReturn() {
    if (!m_config.clock) return;
    const std::optional<run::ReturnVerdict> verdict = m_run.CheckReturn(m_config.clock->NowMs());
    if (!verdict) return;
    StopTick();
    m_outcome = verdict->outcome;
    ReleaseFollowed();
    ORV_TRACE("win32", "the controller's return: %s\n", run::OutcomeName(verdict->outcome));
    // Back as updated: the success label stays, and the title shows the version it runs.
    if (verdict->outcome == run::Outcome::kUpdated) return;
    // The success label would say what is not so.
    Win32DialogHost::ShowItem(IDC_DONE_LABEL, false);
    Tell(run::ReturnText(verdict->outcome, verdict->seen, verdict->expected), kMbIconWarning,
         BoxKind::kVerdict);
}

}  // namespace plat
