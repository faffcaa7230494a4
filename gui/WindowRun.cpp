// The window run's view of the dialog: its titles, labels, phases and boxes, and the package
// checked as soon as it is chosen.
#include "gui/WindowRun.h"

#include "app/globals.h"
#include "app/resource.h"
#include "app/updateDlg.h"
#include "gui/GuiTexts.h"
#include "platform/Trace.h"
#include "run/PackageGate.h"
#include "run/Verdicts.h"

namespace gui {

WindowRun::WindowRun(Config config) : m_config(std::move(config)) {
    // The timer is only set up here. OnUpdateEnded starts it after a success, and CheckReturn
    // stops it once there is a verdict.
    m_returnTimer.setInterval(kReturnTickMs);
    QObject::connect(&m_returnTimer, &QTimer::timeout, [this] { CheckReturn(); });
    if (!m_config.demoPackage.empty()) SuggestFile(plat::Widen(m_config.demoPackage));
}

WindowRun::~WindowRun() = default;

int WindowRun::RunModal(plat::CDialogBase& dlg) {
    // A dialog of another type leaves m_dlg null, so code that reads the dialog's state has to
    // allow for that.
    m_dlg = dynamic_cast<CUpdateDlg*>(&dlg);
    const int result = QtDialogHost::RunModal(dlg);
    m_returnTimer.stop();
    // Closed while the controller was still to come back: written, and not seen back.
    if (m_run.StopAwaiting()) {
        m_outcome = run::Outcome::kNotBack;
        m_resultKnown = true;
    }
    return result;
}

void WindowRun::Start(CUpdateDlg& dlg) {
    m_dlg = &dlg;
    dlg.Attach(this);
    Open(dlg);
}

void WindowRun::SetWindowText(const std::wstring& text) {
    QtDialogHost::SetWindowText(text);
    // A title with a version: an identification has just read it (it sets the version first).
    if (text == CUpdateDlg::LoadText(kTextTitle)) return;
    m_run.VersionShown(g_CurDevVersion.load(), g_bBootMode.load() != 0);
}

void WindowRun::ShowItem(int id, bool show) {
    QtDialogHost::ShowItem(id, show);
    // CheckReturn also hides the success label through here, and hiding it must not count as a
    // success. The time comes from the same clock that CheckReturn passes on later; without a
    // clock neither of them does anything.
    if (id != IDC_DONE_LABEL || !show || !m_config.clock) return;
    m_run.SuccessShown(m_config.clock->NowMs());
}

void WindowRun::ReportPhase(const plat::PhaseProgress& progress) {
    QtDialogHost::ReportPhase(progress);
    m_run.PhaseReported(progress.phase);
}

void WindowRun::PostDeviceChange(uint32_t code) {
    // Noted before the event is passed on, so that whatever it sets off finds the departure
    // already in m_run.
    if (code == plat::kDbtDeviceRemoveComplete) m_run.ControllerLeft();
    QtDialogHost::PostDeviceChange(code);
}

int WindowRun::MessageBox(const std::wstring& text, const std::wstring* caption, unsigned type,
                          plat::BoxKind kind) {
    const int answer = QtDialogHost::MessageBox(
        kind == plat::BoxKind::kSuccess ? WithBackupNamed(text) : text, caption, type, kind);
    m_run.BoxAnswered(kind, answer, g_bBootMode.load() != 0);
    return answer;
}

int WindowRun::ConfirmNotNewer(plat::NotNewer kind, const std::wstring& text,
                               const std::wstring& caption) {
    // The dialog's warning box, through this host's boxes.
    const int answer = QtDialogHost::ConfirmNotNewer(kind, text, caption);
    m_run.NotNewerAnswered(answer);
    return answer;
}

// Returns false both for a cancelled dialog and for a refused package; m_run can tell them apart,
// as it gets FileDialogCancelled for the one and the verdict for the other. `path` is written only
// once a package has passed.
bool WindowRun::GetOpenFileName(const plat::FileDialogRequest& request, std::wstring& path) {
    plat::FileDialogRequest shown = request;
    if (!m_config.demoPackage.empty()) {
        // Keeps the folder with its slash: "/tmp/demo/a.bin" has its last slash at 9, so the first
        // 10 characters, "/tmp/demo/", remain. Without a slash npos + 1 wraps to 0 and the folder
        // is empty.
        shown.initialDir =
            plat::Widen(m_config.demoPackage.substr(0, m_config.demoPackage.find_last_of('/') + 1));
    }
    std::wstring chosen;
    if (!QtDialogHost::GetOpenFileName(shown, chosen)) {
        m_run.FileDialogCancelled();
        return false;
    }
    // The whole package is checked now, on the worker: before the version question, before
    // anything is written, against the identity and version the identification read.
    const bool bootLoader = g_bBootMode.load() != 0;
    // Without a dialog the identity is 0 and 0. The mode was read once above, so the check and the
    // note in m_run go by the same value.
    const run::PackageVerdict verdict = run::CheckPackageForUpdate(
        plat::Narrow(chosen), run::TargetForQuestion({m_dlg ? m_dlg->m_ProductId : uint16_t{0},
                                                      m_dlg ? m_dlg->m_DeviceType : uint8_t{0}},
                                                     g_CurDevVersion.load(), bootLoader));
    m_run.PackageChecked(verdict, bootLoader);
    if (verdict.outcome != run::Outcome::kNone) {
        ORV_TRACE("gui", "package refused: %s\n", run::OutcomeName(verdict.outcome));
        Tell(run::RefusalText(verdict), plat::kMbIconError, plat::BoxKind::kRefusal);
        return false;
    }
    path = chosen;
    m_checkedBytes = verdict.bytes;
    return true;
}

bool WindowRun::ChooseFile(const plat::FileDialogRequest& request, plat::ChosenFile& chosen) {
    // Cleared first, so that a cancelled or refused choice cannot hand back the bytes of an
    // earlier one.
    m_checkedBytes.reset();
    const bool answered = GetOpenFileName(request, chosen.path);
    chosen.bytes = std::move(m_checkedBytes);
    m_checkedBytes.reset();
    return answered;
}

void WindowRun::Tell(const std::string& text, unsigned icon, plat::BoxKind kind) {
    const std::wstring caption = CUpdateDlg::LoadText(kTextTitle);
    // Calls the base class by name: this class's own MessageBox would record the answer in m_run.
    QtDialogHost::MessageBox(plat::Widen(text), &caption, plat::kMbOk | icon, kind);
}

void WindowRun::ReportOpenProblem() {
    if (!m_dlg || m_dlg->IsUpdateRunning() || m_dlg->m_hid.m_bDevicePresent) return;
    const std::wstring problem = m_dlg->m_hid.Backend().LastOpenProblem();
    if (problem.empty() || problem == m_lastProblem) return;
    // Remembered so that the repeated calls from AfterPosted show one box for the same problem,
    // not one after each piece of posted work.
    m_lastProblem = problem;
    Tell(run::NoPermissionText(plat::Narrow(problem)), plat::kMbIconError, plat::BoxKind::kFailure);
}

}  // namespace gui
