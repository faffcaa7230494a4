// The main dialog: start-up, device events, the start of an update and the operations through
// which the workers report back.
//
// One party talks to the controller at a time. While a worker runs, the user-interface thread
// neither identifies nor checks presence through the channel: device events are only noted,
// and handled once the worker's end has been posted back here. A removal during the update is
// told to the worker through g_bDeviceRemoved, found by a probe that changes no channel state.
#include "app/updateDlg.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "app/Reasons.h"
#include "app/globals.h"
#include "platform/Trace.h"

namespace {

constexpr int kProgressMin = 0;
constexpr int kProgressMax = 100;
// How long the worker's last box waits for the stop question to be withdrawn. The window
// closes it at once; a host that cannot leaves it to the user, and the box then comes anyway.
constexpr auto kQuestionWithdrawLimit = std::chrono::seconds(5);

constexpr int kTextStopQuestion = 2;
constexpr int kTextTitle = 6;
constexpr int kTextResetHint = 16;

plat::IClock& FallbackClock() {
    static plat::RealClock clock;
    return clock;
}

}  // namespace

CUpdateDlg::CUpdateDlg(DialogServices services, plat::CDialogBase* /*pParent*/)
    : plat::CDialogBase(IDD),
      m_hid(std::move(services.backend)),
      m_clock(services.clock ? services.clock : &FallbackClock()),
      m_workerOnPressingThread(services.workerOnPressingThread) {
    // The icon is the host's business (SetIcons); there is no handle to keep here.
    g_pUpdateDlg = this;
    m_bInfoShown = false;
}

CUpdateDlg::~CUpdateDlg() {
    // No worker may outlive the channel, the file and the controls it uses.
    if (m_hThread.joinable()) {
        m_bAbortRequested = true;
        g_bStopUpdate = 1;
        m_hThread.join();
    }
    *m_alive = false;
    if (g_pUpdateDlg == this) {
        g_pUpdateDlg = nullptr;
        g_pBtnUpdate = nullptr;
        g_pProgress = nullptr;
        g_pDoneLabel = nullptr;
        g_pHintLabel = nullptr;
    }
}

bool CUpdateDlg::OnInitDialog() {
    plat::CDialogBase::OnInitDialog();
    if (m_host) m_host->SetIcons();

    g_pBtnUpdate = GetDlgItem(IDC_BTN_USB_UPDATE);
    g_pProgress = GetDlgItem(IDC_PROGRESS);
    g_pDoneLabel = GetDlgItem(IDC_DONE_LABEL);
    g_pDoneLabel->ShowWindow(plat::kSwHide);
    g_pDoneLabel->SetWindowText(LoadText(4));
    g_pHintLabel = GetDlgItem(IDC_HINT_TEXT);
    g_pHintLabel->SetWindowText(LoadText(14));
    g_pProgress->SetRange(kProgressMin, kProgressMax);
    g_pProgress->SetPos(kProgressMin);

    m_Fw = FwImageInfo{};
    m_Ble = FwImageInfo{};
    std::memset(m_FwHeader, 0, sizeof m_FwHeader);
    std::memset(m_BleHeader, 0, sizeof m_BleHeader);
    g_bStopUpdate = 1;
    g_pBtnUpdate->SetWindowText(LoadText(12));

    m_uiThread = std::this_thread::get_id();
    // Before the first presence check: that check registers this window for notifications.
    m_hid.m_hOwner = m_host;
    g_CurDevVersion = kVersionUnknown;
    if (m_hid.CheckDevice()) {
        g_pBtnUpdate->EnableWindow(true);
        OnAppDeviceArrived();
    } else {
        g_pBtnUpdate->EnableWindow(false);
    }
    g_UpdateStep = 3;
    // The identification of either mode has put the version into the title: it stays. Only
    // without one (no controller, no answer, erased firmware) is the title the program's.
    if (!m_bInfoShown) SetWindowText(LoadText(6));
    return true;
}

bool CUpdateDlg::OnDeviceChange(unsigned nEventType, uintptr_t /*dwData*/) {
    const uint16_t code = static_cast<uint16_t>(nEventType & 0xFFFF);
    if (code != plat::kDbtDevNodesChanged && code != plat::kDbtDeviceArrival &&
        code != plat::kDbtDeviceRemoveComplete) {
        return true;
    }
    if (!m_bUpdateRunning) {
        HandleDeviceEvent(code);
        return true;
    }
    // The worker owns the channel: remember the event for the end of the update.
    if (code == plat::kDbtDeviceArrival) {
        m_bArrivalDuringUpdate = true;
        return true;
    }
    m_bPresenceChangedDuringUpdate = true;
    if (code == plat::kDbtDeviceRemoveComplete) m_bRemovalDuringUpdate = true;
    if (!g_bDeviceRemoved && !m_hid.IsInterfaceListed(m_updateDevicePath)) {
        ORV_TRACE("updateDlg", "controller removed during the update\n");
        g_bDeviceRemoved = 1;
    }
    return true;
}

void CUpdateDlg::HandleDeviceEvent(uint16_t code) {
    const int present = m_hid.CheckDevice();
    switch (code) {
        case plat::kDbtDevNodesChanged:
            g_pBtnUpdate->EnableWindow(present != 0);
            if (!present) {
                ForgetController();
                SetWindowText(LoadText(6));
            }
            break;
        case plat::kDbtDeviceArrival:
            if (present) {
                g_pBtnUpdate->EnableWindow(true);
                OnAppDeviceArrived();
            }
            break;
        case plat::kDbtDeviceRemoveComplete:
            if (!present) {
                ForgetController();
                g_pBtnUpdate->EnableWindow(false);
                plat::DebugOut("%s", plat::Narrow(LoadText(6)).c_str());
                SetWindowText(LoadText(6));
            }
            break;
        default:
            break;
    }
}

void CUpdateDlg::OnCommand(int id) {
    if (id == IDC_BTN_USB_UPDATE) OnBnClickedUsbUpdate();
}

void CUpdateDlg::OnPaint() {
    // When the window is not minimised, the host's own dialog painting runs.
    if (m_host) m_host->PaintIconIfMinimised();
}

bool CUpdateDlg::OnCloseRequest() {
    if (!m_bUpdateRunning) return true;
    if (m_bCloseAfterUpdate) return false;  // already confirmed; the worker is stopping
    const std::wstring caption = LoadText(kTextTitle);
    {
        std::lock_guard<std::mutex> hold(m_questionLock);
        m_questionOpen = true;
    }
    // Going on is the safe answer: Enter must never stop a firmware write.
    const int answer =
        MessageBox(LoadText(kTextStopQuestion), &caption, plat::kMbOkCancel | plat::kMbDefButton2,
                   plat::BoxKind::kStopQuestion);
    {
        std::lock_guard<std::mutex> hold(m_questionLock);
        m_questionOpen = false;
    }
    m_questionClosed.notify_all();
    if (m_endAfterQuestion) {
        // The update ended while the question was open, which was withdrawn: there is nothing
        // left to stop. Its end is handled now; only an OK given before the withdrawal still
        // closes the window, as the user asked.
        m_endAfterQuestion = false;
        OnWorkerEnded();
        return answer == plat::kIdOk;
    }
    if (answer != plat::kIdOk) return false;
    m_bCloseAfterUpdate = true;
    m_bAbortRequested = true;
    g_bStopUpdate = 1;
    // Said once the stop is in force, as RequestEnd says its own: whoever reads the trace (a
    // user, a test that holds the controller until then) knows that the update's next safe
    // point stops it.
    ORV_TRACE("updateDlg", "closing: stopping the update first\n");
    return false;
}

void CUpdateDlg::OnBoxOpening(unsigned type) {
    // A box with OK alone, shown while an update runs, ends it: a success, a failure, a
    // refusal. The questions before the update (the version, the warning) are OK and Cancel.
    if ((type & plat::kMbButtonsMask) != plat::kMbOk || !m_bUpdateRunning) return;
    m_resultShown = true;
    if (std::this_thread::get_id() == m_uiThread) return;
    std::unique_lock<std::mutex> hold(m_questionLock);
    if (!m_questionOpen) return;
    // The update has ended under the user's stop question: the answer no longer matters. The
    // question goes first, so that the result is not shown beside it, or answered unread.
    ORV_TRACE("updateDlg", "the update ended while the stop question was open: withdrawn\n");
    if (m_host) m_host->WithdrawQuestion();
    if (!m_questionClosed.wait_for(hold, kQuestionWithdrawLimit,
                                   [this] { return !m_questionOpen; })) {
        ORV_TRACE("updateDlg", "the stop question is still open; the result is shown anyway\n");
    }
}

void CUpdateDlg::OnPhaseReported(plat::UpdatePhase phase) {
    if (phase == plat::UpdatePhase::kFinishing) {
        m_finishing = true;
    } else if (phase != plat::UpdatePhase::kVerifying && phase != plat::UpdatePhase::kBackingUp) {
        m_flashTouched = true;
    }
}

std::string CUpdateDlg::StoppedText() const {
    if (m_resultShown) return {};
    const std::string reset = plat::Narrow(LoadText(kTextResetHint));
    if (m_bootUpdate) {
        // Nothing erased yet: the controller holds what it held.
        return m_flashTouched ? ReasonText(Reason::kStoppedBootLoader, reset.c_str())
                              : ReasonText(Reason::kStoppedBeforeWriting, reset.c_str());
    }
    // Application mode writes nothing of its own before the end command; after it, the
    // controller may be taking the image on.
    return m_finishing ? ReasonText(Reason::kStoppedAwaitingRestart)
                       : ReasonText(Reason::kStoppedApplication, reset.c_str());
}

bool CUpdateDlg::RequestEnd() {
    std::lock_guard<std::mutex> gate(m_writeGate);
    m_bEndRequested = true;
    m_bAbortRequested = true;
    g_bStopUpdate = 1;
    const bool begun = m_bWritingBegun.load();
    ORV_TRACE("updateDlg", "end requested: %s\n",
              !m_bUpdateRunning ? "no update runs"
              : begun           ? "the update stops at its next safe point"
                                : "before the update's first write; nothing is written");
    return begun;
}

bool CUpdateDlg::CloseWithoutQuestion() {
    if (!m_bUpdateRunning) return true;
    RequestEnd();
    m_bCloseAfterUpdate = true;
    return false;
}

bool CUpdateDlg::BeginWriting() {
    // Asked outside the gate: the host's side of a request takes its own lock before it
    // calls RequestEnd, which takes the gate.
    const bool waiting = m_host && m_host->EndRequestWaiting();
    std::lock_guard<std::mutex> gate(m_writeGate);
    if (waiting) {
        m_bAbortRequested = true;
        g_bStopUpdate = 1;
    }
    if (m_bAbortRequested) {
        ORV_TRACE("updateDlg", "a stop came before the update's first write; nothing is written\n");
        return false;
    }
    if (!m_bWritingBegun.exchange(true)) ORV_TRACE("updateDlg", "the update begins writing\n");
    return true;
}

void CUpdateDlg::OnBnClickedUsbUpdate() {
    // A second worker must never start; the button is disabled, this covers a late click.
    if (m_bUpdateRunning) return;
    g_pDoneLabel->ShowWindow(plat::kSwHide);
    if (!m_hid.OpenChannels()) return;
    if (!IdentificationIsCurrent()) {
        ORV_TRACE("updateDlg", "the controller was not identified as it is now: identifying it\n");
        OnAppDeviceArrived();
        if (!IdentificationIsCurrent()) {
            ORV_TRACE("updateDlg", "no update: the controller could not be identified\n");
            return;
        }
    }
    PrepareUpdateState();
    g_bStopUpdate = 0;
    g_pBtnUpdate->EnableWindow(false);
    g_pProgress->SetPos(kProgressMin);
    StartWorker(g_bBootMode ? BootUpdateThread : Usb_UpdateThread);
}

bool CUpdateDlg::IdentificationIsCurrent() const {
    return m_Identified.known && m_Identified.bootLoader == (g_bBootMode.load() != 0) &&
           m_Identified.devicePath == m_hid.m_DevicePath;
}

void CUpdateDlg::PrepareUpdateState() {
    m_Fw = FwImageInfo{};
    m_Ble = FwImageInfo{};
    std::memset(m_FwHeader, 0, sizeof m_FwHeader);
    std::memset(m_BleHeader, 0, sizeof m_BleHeader);
    m_ProductId = m_Identified.productId;
    m_DeviceType = m_Identified.deviceType;
    m_FilePath.clear();
    m_Package.reset();
    m_PackageProblem.clear();
    m_VerifyResult = VerifyResult::kNotRun;
    m_VerifyAddress = 0;
    g_FirmwareType = 0;
    ORV_TRACE("updateDlg", "update for the controller identified as product 0x%04x type %u (%s)\n",
              m_ProductId, unsigned{m_DeviceType},
              m_Identified.bootLoader ? "boot loader" : "application firmware");
}

void CUpdateDlg::ForgetController() {
    m_Identified = IdentifiedController{};
    g_CurDevVersion = kVersionUnknown;
}

void CUpdateDlg::StartWorker(void (*procedure)(void*)) {
    {
        std::lock_guard<std::mutex> gate(m_writeGate);
        m_bUpdateRunning = true;
        // An end asked for before the press holds for this update too.
        m_bAbortRequested = m_bEndRequested.load();
        m_bWritingBegun = false;
    }
    m_bEndSent = false;
    m_bCloseAfterUpdate = false;
    m_bootUpdate = g_bBootMode != 0;
    m_flashTouched = m_finishing = m_resultShown = false;
    m_bArrivalDuringUpdate = false;
    m_bPresenceChangedDuringUpdate = false;
    m_bRemovalDuringUpdate = false;
    m_updateDevicePath = m_hid.m_DevicePath;
    g_bDeviceRemoved = 0;
    const unsigned seq = ++m_workerSeq;
    plat::IDialogHost* host = m_host;
    std::shared_ptr<bool> alive = m_alive;
    if (m_workerOnPressingThread) {
        procedure(nullptr);
        if (host)
            host->PostToUiThread([this, seq, alive] {
                if (*alive && seq == m_workerSeq && m_bUpdateRunning) OnWorkerEnded();
            });
        return;
    }
    try {
        m_hThread = std::thread([this, procedure, seq, host, alive] {
            procedure(nullptr);
            if (!host) return;
            host->PostToUiThread([this, seq, alive] {
                // WaitForWorker may have run this end already, or a later worker may run now.
                if (*alive && seq == m_workerSeq && m_bUpdateRunning) OnWorkerEnded();
            });
        });
    } catch (const std::system_error& error) {
        m_bUpdateRunning = false;
        FailUpdateWith(ReasonText(Reason::kThreadNotStarted, error.what()));
    }
}

void CUpdateDlg::OnWorkerEnded() {
    {
        std::lock_guard<std::mutex> hold(m_questionLock);
        if (m_questionOpen) {
            // This runs inside the stop question's own message loop: the question goes first,
            // the end follows once it has closed (OnCloseRequest).
            m_endAfterQuestion = true;
            if (m_host) m_host->WithdrawQuestion();
            return;
        }
    }
    if (m_hThread.joinable()) m_hThread.join();
    m_bUpdateRunning = false;
    if (m_bCloseAfterUpdate) {
        // Stopped at the user's request: before the window goes, what the controller holds
        // now and what to do. An update that ended on its own has said so in its last box.
        const std::string stopped = StoppedText();
        if (m_host && !stopped.empty()) {
            m_host->ShowClosingNote(plat::Widen(stopped), LoadText(kTextTitle));
        }
        if (m_host) m_host->EndDialog(plat::kIdCancel);
        return;
    }
    // The worker's final presence check (RefreshUpdateButton) decides the button.
    g_pBtnUpdate->EnableWindow(m_hid.m_bDevicePresent != 0);
    const bool presenceChanged = m_bPresenceChangedDuringUpdate;
    const bool removal = m_bRemovalDuringUpdate;
    const bool arrival = m_bArrivalDuringUpdate;
    m_bPresenceChangedDuringUpdate = m_bRemovalDuringUpdate = m_bArrivalDuringUpdate = false;
    if (presenceChanged) {
        HandleDeviceEvent(removal ? plat::kDbtDeviceRemoveComplete : plat::kDbtDevNodesChanged);
    }
    if (arrival) HandleDeviceEvent(plat::kDbtDeviceArrival);
}

void CUpdateDlg::WaitForWorker() {
    if (!m_hThread.joinable()) return;
    m_hThread.join();
    if (m_bUpdateRunning) OnWorkerEnded();
}

void CUpdateDlg::RefreshUpdateButton() {
    const int present = m_hid.CheckDevice();
    // During an update the button stays disabled; the worker's end enables it from this check.
    g_pBtnUpdate->EnableWindow(present == 1 && !m_bUpdateRunning);
}

void CUpdateDlg::StopUpdate() {
    m_Package.reset();
    g_bStopUpdate = 1;
}

void CUpdateDlg::FailUpdate() {
    StopUpdate();
    const std::wstring caption = LoadText(6);
    MessageBox(LoadText(7) + L"\n", &caption, plat::kMbOk | plat::kMbIconError,
               plat::BoxKind::kFailure);
    if (m_hid.m_bDevicePresent && !m_bUpdateRunning) g_pBtnUpdate->EnableWindow(true);
}

void CUpdateDlg::FailUpdateWith(const std::string& reason) {
    ORV_TRACE("updateDlg", "update failed: %s\n", reason.c_str());
    StopUpdate();
    const std::wstring caption = LoadText(6);
    MessageBox(LoadText(7) + L"\n" + plat::Widen(reason), &caption,
               plat::kMbOk | plat::kMbIconError, plat::BoxKind::kFailure);
    if (m_hid.m_bDevicePresent && !m_bUpdateRunning) g_pBtnUpdate->EnableWindow(true);
}
