// The window run's view of the dialog: its titles, labels, phases and boxes, and the package
// checked as soon as it is chosen.
#include "gui/WindowRun.h"

#include "app/globals.h"
#include "app/resource.h"
#include "app/updateDlg.h"
#include "gui/GuiTexts.h"
#include "gui/Verdicts.h"
#include "platform/Trace.h"
#include "run/PackageGate.h"

namespace gui {
namespace {

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
    return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

std::wstring Trimmed(const std::wstring& text) {
    const size_t first = text.find_first_not_of(L" \r\n");
    if (first == std::wstring::npos) return {};
    return text.substr(first, text.find_last_not_of(L" \r\n") - first + 1);
}

}  // namespace

WindowRun::WindowRun(Config config) : m_config(std::move(config)) {
    m_returnTimer.setInterval(kReturnTickMs);
    QObject::connect(&m_returnTimer, &QTimer::timeout, [this] { CheckReturn(); });
    if (!m_config.demoPackage.empty()) SuggestFile(plat::Widen(m_config.demoPackage));
}

WindowRun::~WindowRun() = default;

int WindowRun::RunModal(plat::CDialogBase& dlg) {
    m_dlg = dynamic_cast<CUpdateDlg*>(&dlg);
    const int result = QtDialogHost::RunModal(dlg);
    m_returnTimer.stop();
    bool awaiting = false;
    {
        std::lock_guard<std::mutex> hold(m_factsLock);
        awaiting = m_return.Stop();
    }
    // Closed while the controller was still to come back: written, and not seen back.
    if (awaiting) {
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
    std::lock_guard<std::mutex> hold(m_factsLock);
    m_return.Reported(g_CurDevVersion.load(), g_bBootMode.load() != 0);
}

void WindowRun::ShowItem(int id, bool show) {
    QtDialogHost::ShowItem(id, show);
    if (id != IDC_DONE_LABEL || !show) return;
    std::lock_guard<std::mutex> hold(m_factsLock);
    // The controller restarts now: whatever it reports from here on is its new firmware.
    if (m_facts.active && m_config.clock) {
        m_return.Succeeded(m_config.clock->NowMs(), m_facts.packageVersion, m_facts.bootLoader);
    }
}

void WindowRun::ReportPhase(const plat::PhaseProgress& progress) {
    QtDialogHost::ReportPhase(progress);
    if (progress.phase != plat::UpdatePhase::kFinishing) return;
    std::lock_guard<std::mutex> hold(m_factsLock);
    if (m_facts.active) m_return.Finishing();
}

void WindowRun::PostDeviceChange(uint32_t code) {
    if (code == plat::kDbtDeviceRemoveComplete) {
        std::lock_guard<std::mutex> hold(m_factsLock);
        m_return.Left();
    }
    QtDialogHost::PostDeviceChange(code);
}

int WindowRun::MessageBox(const std::wstring& text, const std::wstring* caption, unsigned type) {
    const bool question = (type & plat::kMbButtonsMask) == plat::kMbOkCancel;
    const bool confirmation = question && StartsWith(text, CUpdateDlg::LoadText(kTextNewFirmware));
    const bool closeQuestion = question && text == CUpdateDlg::LoadText(kTextStopQuestion);
    const bool success = Trimmed(text) == Trimmed(CUpdateDlg::LoadText(kTextSuccess));
    const bool instructions = text == CUpdateDlg::LoadText(kTextInstructions);
    const int answer = QtDialogHost::MessageBox(text, caption, type);
    std::lock_guard<std::mutex> hold(m_factsLock);
    const bool bootLoader = g_bBootMode.load() != 0;
    if (m_return.Awaiting()) {
        // Once the controller has left and come back, a box is its identification's.
        if (instructions) {
            m_return.ReportedBlank(bootLoader);
        } else if (!success) {
            m_return.Unread(bootLoader);
        }
    } else if (m_facts.active) {
        if (confirmation) {
            (answer == plat::kIdOk ? m_facts.confirmed : m_facts.cancelled) = true;
        } else if (closeQuestion) {
            if (answer == plat::kIdOk) m_facts.stopAsked = true;
        } else if (!question && !success) {
            m_facts.failureBox = true;
        }
    }
    return answer;
}

int WindowRun::ConfirmNotNewer(plat::NotNewer kind, const std::wstring& text,
                               const std::wstring& caption) {
    // The dialog's warning box, through this host's boxes.
    const int answer = QtDialogHost::ConfirmNotNewer(kind, text, caption);
    if (answer != plat::kIdOk) {
        std::lock_guard<std::mutex> hold(m_factsLock);
        m_facts.cancelled = true;
    }
    return answer;
}

bool WindowRun::GetOpenFileName(const plat::FileDialogRequest& request, std::wstring& path) {
    plat::FileDialogRequest shown = request;
    if (!m_config.demoPackage.empty()) {
        shown.initialDir =
            plat::Widen(m_config.demoPackage.substr(0, m_config.demoPackage.find_last_of('/') + 1));
    }
    std::wstring chosen;
    if (!QtDialogHost::GetOpenFileName(shown, chosen)) {
        std::lock_guard<std::mutex> hold(m_factsLock);
        m_facts.cancelled = true;
        return false;
    }
    // The whole package is checked now, on the worker: before the version question, before
    // anything is written, against the identity and version the identification read.
    run::UpdateTarget target;
    target.identity = {m_dlg ? m_dlg->m_ProductId : uint16_t{0},
                       m_dlg ? m_dlg->m_DeviceType : uint8_t{0}};
    target.current = g_CurDevVersion.load();
    target.bootLoader = g_bBootMode.load() != 0;
    // A package that is not newer is asked about: the dialog's warning box.
    target.refuseOlder = false;
    target.refuseReinstall = false;
    const run::PackageVerdict verdict = run::CheckPackageForUpdate(plat::Narrow(chosen), target);
    if (verdict.outcome != run::Outcome::kNone) {
        {
            std::lock_guard<std::mutex> hold(m_factsLock);
            m_facts.refused = verdict.outcome;
        }
        ORV_TRACE("gui", "package refused: %s\n", run::OutcomeName(verdict.outcome));
        Tell(RefusalText(verdict), plat::kMbIconError);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(m_factsLock);
        m_facts.chosen = true;
        m_facts.packageVersion = verdict.version;
        m_facts.bootLoader = target.bootLoader;
    }
    path = chosen;
    m_checkedBytes = verdict.bytes;
    return true;
}

bool WindowRun::ChooseFile(const plat::FileDialogRequest& request, plat::ChosenFile& chosen) {
    m_checkedBytes.reset();
    const bool answered = GetOpenFileName(request, chosen.path);
    chosen.bytes = std::move(m_checkedBytes);
    m_checkedBytes.reset();
    return answered;
}

void WindowRun::Tell(const std::string& text, unsigned icon) {
    const std::wstring caption = CUpdateDlg::LoadText(kTextTitle);
    QtDialogHost::MessageBox(plat::Widen(text), &caption, plat::kMbOk | icon);
}

void WindowRun::ReportOpenProblem() {
    if (!m_dlg || m_dlg->IsUpdateRunning() || m_dlg->m_hid.m_bDevicePresent) return;
    const std::wstring problem = m_dlg->m_hid.Backend().LastOpenProblem();
    if (problem.empty() || problem == m_lastProblem) return;
    m_lastProblem = problem;
    Tell(Tf(Gt::kNoPermission, plat::Narrow(problem).c_str()), plat::kMbIconError);
}

}  // namespace gui
