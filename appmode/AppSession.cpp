// The application-mode session: identifying a connected controller (both modes), and the
// update worker that the controller paces: every acknowledgement releases exactly one packet
// (header, then the image in chunks of at most 32 bytes, then the end command).
//
// Every loop that waits on the controller is bounded: the identification by kIdentifyLimitMs,
// a session by kSilenceLimitMs of consecutive failed reads, by kStallLimitMs without forward
// progress while the controller keeps talking, by kRestartLimitMs (appmode/RestartWait.cpp) for
// the restart that shows the end command was taken, by the removal of the controller and by the
// user closing the window. The session bounds are for a dead controller, not a slow one: they
// leave room for the longest thing a working controller does before it answers, and they never
// count the time the user spends in the package dialog or the version question.
//
// A session takes the controller's identity (MSG_DEVICE_INFO) once; a controller that sends it
// again cannot make the session choose the package again and start over.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "app/Reasons.h"
#include "app/globals.h"
#include "app/updateDlg.h"
#include "appmode/AppProtocol.h"
#include "appmode/ReadStretch.h"
#include "appmode/RestartWait.h"
#include "platform/Trace.h"

using namespace appmode;

namespace {

// How long the identification may read before it gives up on a version report: about fifteen
// reads of the 200 ms identification time-out.
constexpr uint64_t kIdentifyLimitMs = 3000;
// How long a session goes on answering a silent controller with MSG_RECV_FAILED before it
// gives up (measured from the first failed read of an unbroken run of them). A controller may
// erase its staging flash before it acknowledges the header, which takes seconds (a few
// hundred KiB erased sector by sector), and may pause as long again while it writes a full
// sector of received chunks; 30 s leaves room for several times the slowest of these.
constexpr uint64_t kSilenceLimitMs = 30000;
// How long a session may go on without forward progress (a step taken for the first time in
// the session, or image bytes acknowledged that were not acknowledged before) while the
// controller keeps sending messages that mean nothing here. The same real delays as above may
// come with messages the host ignores, so the bound is of the same order, and above the
// silence bound so that a silent controller is reported as silent. Counted from the last step
// the session took, never over the user's time in the package dialog or the version question.
constexpr uint64_t kStallLimitMs = 45000;

constexpr int kTextSuccess = 4;
constexpr int kTextTitle = 6;
constexpr int kTextBootModeNeeded = 11;
constexpr int kTextInstructions = 14;

// What the worker of the running session knows. `running` is read by the user-interface
// thread too (an identification must not take a late acknowledgement for a session's); the
// rest belongs to the worker alone.
struct SessionState {
    std::atomic<bool> running{false};
    bool lastChunkSent = false;
    // The end command has gone out; the session waits for the controller to restart.
    bool endSent = false;
    // The package's bytes as chosen and checked; the chunks are cut from these.
    plat::FileBytes package;
    size_t position = 0;  // of the next chunk's first byte
    // The controller's identity has been taken; a later MSG_DEVICE_INFO is ignored.
    bool deviceInfoTaken = false;
    // Forward progress: the highest step taken and the image bytes acknowledged in this
    // session; `progress` counts each time either grew, for the stall bound.
    int highestStep = 0;
    uint32_t bytesAcknowledged = 0;
    uint64_t progress = 0;

    void Reset() {
        lastChunkSent = false;
        endSent = false;
        package.reset();
        position = 0;
        deviceInfoTaken = false;
        highestStep = 0;
        bytesAcknowledged = 0;
        progress = 0;
    }
    void StepTaken(int step) {
        if (step <= highestStep) return;
        highestStep = step;
        ++progress;
    }
    void Acknowledged(uint32_t bytes) {
        if (bytes <= bytesAcknowledged) return;
        bytesAcknowledged = bytes;
        ++progress;
    }
};
SessionState s_session;

enum class Turn { kMessage, kFailedRead, kDeviceGone };

// One turn of the reading loop that the identification and the worker share: read a report and
// handle it, or answer a failed read with MSG_RECV_FAILED.
Turn ReadOneMessage(CUpdateDlg& dlg) {
    const uint32_t result = dlg.m_hid.ReadReport(g_RxReport, sizeof g_RxReport);
    if (result == dev::kReadOk) {
        plat::DebugOut(" %d Bytes received from sender\n", g_RxReport[0]);
        dlg.OnDeviceMessage(&g_RxReport[kRxFrameOffset], g_RxReport[0]);
        return Turn::kMessage;
    }
    plat::DebugOut("recv() failed with error code 0x%x\n", result);
    SendShortPacket(MSG_RECV_FAILED, 0);
    return result == dev::kReadFailed ? Turn::kDeviceGone : Turn::kFailedRead;
}

std::wstring TitleText() { return CUpdateDlg::LoadText(kTextTitle); }

// `icon`: none for the instructions, the error icon for a refusal, the information icon for a
// success.
void ShowBox(CUpdateDlg& dlg, const std::string& text, unsigned icon, plat::BoxKind kind) {
    const std::wstring caption = TitleText();
    dlg.MessageBox(plat::Widen(text), &caption, plat::kMbOk | icon, kind);
}

void ShowVersion(CUpdateDlg& dlg, uint32_t version) {
    g_CurDevVersion = version;
    plat::DebugOut("cur_devVersion 0x%x\n", version);
    ORV_TRACE("updateDlg", "cur_devVersion 0x%x\n", version);
    if (version == kVersionBlank) {
        // No application firmware to report on: tell the user how to reach the boot loader.
        ShowBox(dlg, plat::Narrow(CUpdateDlg::LoadText(kTextInstructions)), 0,
                plat::BoxKind::kNoFirmware);
        return;
    }
    dlg.SetWindowText(plat::Widen(VersionTitle(plat::Narrow(TitleText()), version)));
    dlg.m_bInfoShown = true;
}

void ImageComplete(CUpdateDlg& /*dlg*/) {
    plat::DebugOut("update successful\n");
    g_UpdateStep = 3;
    s_session.StepTaken(3);
    s_session.lastChunkSent = true;
    // The button stays disabled until the worker has ended: a press while the last
    // acknowledgement is awaited could only be refused.
}

// Reads the next chunk of the image (never past it) and sends it. False when the session has
// ended because the package did not hold the bytes.
bool SendNextChunk(CUpdateDlg& dlg, int& readCnt) {
    const uint32_t wanted = NextChunkBytes(dlg.m_FwWritten, dlg.m_FwLength);
    const std::vector<uint8_t>& package = *s_session.package;
    const size_t left = package.size() - std::min(s_session.position, package.size());
    const uint32_t got = static_cast<uint32_t>(std::min<size_t>(wanted, left));
    std::copy_n(package.data() + s_session.position, got, dlg.m_DataBuf);
    s_session.position += got;
    if (got != wanted || wanted == 0) {
        const std::string why = ReasonText(Reason::kAppFileEndsEarly);
        dlg.FailUpdateWith(ReasonText(Reason::kAppChunkUnreadable, dlg.m_FwWritten,
                                      dlg.m_FwWritten + wanted, dlg.m_FwLength,
                                      plat::Narrow(dlg.m_FilePath).c_str(), why.c_str()));
        return false;
    }
    readCnt = static_cast<int>(got);
    dlg.SendFirmwareData(dlg.m_DataBuf, readCnt);
    return true;
}

// The header has been acknowledged: send the first chunk of the image, from the package's bytes
// as they were checked.
void StartImage(CUpdateDlg& dlg) {
    s_session.package = dlg.m_Package;
    if (!s_session.package) {
        dlg.FailUpdateWith(
            ReasonText(Reason::kAppCannotOpenPackage, plat::Narrow(dlg.m_FilePath).c_str()));
        return;
    }
    g_UpdateStep = 2;
    s_session.StepTaken(2);
    s_session.position = dlg.m_FwFileOffset;
    if (dlg.m_FwLength == 0 || dlg.m_FwFileOffset > s_session.package->size()) {
        dlg.FailUpdateWith(ReasonText(Reason::kAppCannotReadImage, dlg.m_FwLength,
                                      dlg.m_FwFileOffset, plat::Narrow(dlg.m_FilePath).c_str()));
        return;
    }
    int readCnt = 0;
    dlg.ReportPhase(plat::UpdatePhase::kWritingMain, 0, dlg.m_FwLength);
    if (!SendNextChunk(dlg, readCnt)) return;
    plat::DebugOut("update file is 0x%x\n", dlg.m_FwLength);
    dlg.m_FwWritten += static_cast<uint32_t>(readCnt);
    dlg.ReportPhase(plat::UpdatePhase::kWritingMain, dlg.m_FwWritten, dlg.m_FwLength);
    if (dlg.m_FwWritten >= dlg.m_FwLength) {
        g_pProgress->SetPos(ProgressPercent(dlg.m_FwWritten, dlg.m_FwLength));
        ImageComplete(dlg);
    }
}

// A chunk has been acknowledged: send the next one and move the bar.
void ContinueImage(CUpdateDlg& dlg) {
    s_session.Acknowledged(dlg.m_FwWritten);
    int readCnt = 0;
    if (!SendNextChunk(dlg, readCnt)) return;
    dlg.m_FwWritten += static_cast<uint32_t>(readCnt);
    plat::DebugOut("\nSET_FIRMWARE_DATA read_pos %d offset 0x%x\n\n", readCnt, dlg.m_FwWritten);
    dlg.ReportPhase(plat::UpdatePhase::kWritingMain, dlg.m_FwWritten, dlg.m_FwLength);
    g_pProgress->SetPos(ProgressPercent(dlg.m_FwWritten, dlg.m_FwLength));
    if (dlg.m_FwWritten >= dlg.m_FwLength) ImageComplete(dlg);
}

// The last chunk has been acknowledged: the controller has the whole image and is told to
// take it on. Success is only told once it has restarted (AwaitRestart).
void FinishSession(CUpdateDlg& dlg) {
    s_session.lastChunkSent = false;
    dlg.ReportPhase(plat::UpdatePhase::kFinishing);
    if (dlg.SendFirmwarePacket(SET_FIRMWARE_END, nullptr, 0) == 0) {
        // The controller holds every chunk but was never told that the image is whole, so it
        // keeps its old firmware: that is no success.
        dlg.FailUpdateWith(ReasonText(Reason::kAppEndNotSent));
        return;
    }
    s_session.endSent = true;
    dlg.NoteEndSent();
    s_session.StepTaken(4);
}

void ShowSuccess(CUpdateDlg& dlg) {
    g_bStopUpdate = 1;
    ShowBox(dlg, plat::Format("\n %s \n", plat::Narrow(CUpdateDlg::LoadText(kTextSuccess)).c_str()),
            plat::kMbIconInformation, plat::BoxKind::kSuccess);
    g_pDoneLabel->ShowWindow(plat::kSwShow);
    g_pProgress->SetPos(0);
}

void OnAcknowledged(CUpdateDlg& dlg) {
    // Only a running session has sent something to acknowledge; the identification on arrival
    // and a session that is ending must not take an acknowledgement for success.
    if (!s_session.running || g_bStopUpdate != 0) {
        ORV_TRACE("updateDlg", "acknowledgement outside an update ignored (step %d)\n",
                  g_UpdateStep.load());
        return;
    }
    switch (g_UpdateStep.load()) {
        case 1:
            StartImage(dlg);
            break;
        case 2:
            ContinueImage(dlg);
            break;
        case 3:
            if (s_session.lastChunkSent) {
                FinishSession(dlg);
            } else {
                ORV_TRACE("updateDlg", "acknowledgement before any image was sent ignored\n");
            }
            break;
        default:
            break;
    }
}

// The worker's reading loop; returns when the session has ended one way or another.
void RunSession(CUpdateDlg& dlg) {
    plat::IClock& clock = dlg.Clock();
    ReadStretch silence;
    bool silent = false;
    int noticesSent = 0;
    uint64_t progressSeen = s_session.progress;
    ReadStretch stall;
    stall.Begin(clock.NowMs());
    for (;;) {
        if (dlg.IsAbortRequested()) {
            ORV_TRACE("updateDlg", "update abandoned: the window is closing\n");
            dlg.StopUpdate();
            return;
        }
        if (g_bStopUpdate != 0) return;
        if (s_session.endSent) {
            if (AwaitRestart(dlg)) ShowSuccess(dlg);
            return;
        }
        if (g_bDeviceRemoved != 0) {
            dlg.FailUpdateWith(ReasonText(Reason::kAppUnplugged));
            return;
        }
        const uint64_t beforeMs = clock.NowMs();
        const uint32_t waitMs = dlg.m_hid.m_ReadTimeout;
        const Turn turn = ReadOneMessage(dlg);
        if (s_session.progress != progressSeen) {
            // Read after the message was handled: the user's time in a question is behind us.
            progressSeen = s_session.progress;
            stall.Begin(clock.NowMs());
        } else {
            stall.Charge(turn == Turn::kFailedRead ? waitMs : kFailedReadLeastMs);
            const uint64_t stalledMs = stall.ElapsedMs(clock.NowMs());
            if (g_bStopUpdate == 0 && stalledMs >= kStallLimitMs) {
                dlg.FailUpdateWith(
                    ReasonText(Reason::kAppStalled, static_cast<unsigned long long>(stalledMs),
                               g_UpdateStep.load(), s_session.bytesAcknowledged, dlg.m_FwLength));
                return;
            }
        }
        if (turn == Turn::kMessage) {
            silent = false;
            continue;
        }
        if (turn == Turn::kDeviceGone) {
            if (g_bStopUpdate == 0) {
                dlg.FailUpdateWith(ReasonText(Reason::kAppConnectionLost));
            }
            return;
        }
        if (!silent) {
            silent = true;
            noticesSent = 0;
            silence.Begin(beforeMs);
        }
        silence.Charge(waitMs);
        ++noticesSent;
        const uint64_t silentMs = silence.ElapsedMs(clock.NowMs());
        if (g_bStopUpdate == 0 && silentMs >= kSilenceLimitMs) {
            dlg.FailUpdateWith(ReasonText(Reason::kAppSilent,
                                          static_cast<unsigned long long>(silentMs), noticesSent));
            return;
        }
    }
}

}  // namespace

void CUpdateDlg::OnAppDeviceArrived() {
    // Nothing of the controller identified before survives this identification, whatever it
    // finds: it may be another controller, or the same one in its other mode. (The firmware
    // type is told only at an update's start, and the press clears it.)
    g_CurDevVersion = kVersionUnknown;
    m_Identified = IdentifiedController{};
    m_Identified.bootLoader = g_bBootMode != 0;
    m_ProductId = 0;
    m_DeviceType = 0;
    if (!m_hid.OpenChannels()) return;
    m_Identified.devicePath = m_hid.m_DevicePath;
    if (g_bBootMode != 0) {
        BootReadDeviceInfo();
        return;
    }
    // The running firmware tells no product ID or device type: its images are those of
    // product 0, type 0.
    m_Identified.known = true;
    SendFirmwarePacket(GET_FIRMWARE_VERSION, nullptr, 0);

    ReadStretch spent;
    spent.Begin(Clock().NowMs());
    while (g_CurDevVersion == kVersionUnknown) {
        if (spent.ElapsedMs(Clock().NowMs()) >= kIdentifyLimitMs) {
            ORV_TRACE("updateDlg", "no version report within %llu ms; the title stays\n",
                      static_cast<unsigned long long>(kIdentifyLimitMs));
            return;
        }
        const uint32_t waitMs = m_hid.m_ReadTimeout;
        const Turn turn = ReadOneMessage(*this);
        if (turn == Turn::kDeviceGone) {
            ORV_TRACE("updateDlg", "controller gone during identification\n");
            return;
        }
        // Every message counts too: a controller that sends them back to back, however fast,
        // must not keep the user-interface thread here beyond the bound.
        spent.Charge(turn == Turn::kFailedRead ? waitMs : kFailedReadLeastMs);
    }
}

void CUpdateDlg::OnDeviceMessage(const uint8_t* frame, int /*count*/) {
    const ControllerMessage message = ParseControllerMessage(frame);
    switch (message.kind) {
        case ControllerMessage::Kind::kIgnored:
            return;
        case ControllerMessage::Kind::kDeviceInfo:
            break;
        default:
            OnUpdateResponse(frame + kRxReplyCodeAt);
            return;
    }

    if (s_session.running && s_session.deviceInfoTaken) {
        // Taking it again would choose the package again and send the header again: a
        // controller that keeps sending it would keep the session going round for ever.
        ORV_TRACE("updateDlg",
                  "device information (firmware type %u) again at step %d ignored: the session "
                  "has taken the controller's identity\n",
                  message.firmwareType, g_UpdateStep.load());
        return;
    }
    g_FirmwareType = static_cast<int32_t>(message.firmwareType);
    plat::DebugOut("firmware type %d\n", g_FirmwareType.load());
    if (!s_session.running) {
        // Only a session's start message asks for the identity; outside one it offers nothing
        // to act on.
        ORV_TRACE("updateDlg", "device information outside an update ignored\n");
        return;
    }
    s_session.deviceInfoTaken = true;
    if (IsUpdatableFirmwareType(message.firmwareType)) {
        if (SelectFirmwareFile()) {
            s_session.StepTaken(1);
            return;
        }
        if (m_PackageProblem.empty()) {
            StopUpdate();
        } else {
            FailUpdateWith(ReasonText(Reason::kAppPackageRefused, m_PackageProblem.c_str()));
        }
        return;
    }
    StopUpdate();
    const std::string text = plat::Narrow(LoadText(kTextBootModeNeeded)) + "\n";
    plat::DebugOut("%s", text.c_str());
    ShowBox(*this, text, plat::kMbIconError, plat::BoxKind::kFailure);
}

void CUpdateDlg::OnUpdateResponse(const uint8_t* reply) {
    const ControllerMessage message = ParseUpdateReply(reply);
    switch (message.kind) {
        case ControllerMessage::Kind::kAck:
            OnAcknowledged(*this);
            break;
        case ControllerMessage::Kind::kFailure:
            ORV_TRACE("updateDlg", "the controller reported failure code %d at step %d\n",
                      message.replyCode, g_UpdateStep.load());
            // Application mode writes nothing before the end command: the firmware is intact.
            FailUpdateWith(ReasonText(Reason::kAppRefusedByController, message.replyCode));
            break;
        case ControllerMessage::Kind::kVersion:
            ShowVersion(*this, message.version);
            break;
        default:
            break;
    }
}

void Usb_UpdateThread(void* /*parameter*/) {
    CUpdateDlg& dlg = *g_pUpdateDlg;
    // An end asked for before the press: the controller is not even asked to start.
    if (dlg.IsAbortRequested()) {
        dlg.StopUpdate();
        dlg.RefreshUpdateButton();
        return;
    }
    const int sent = SendShortPacket(MSG_UPDATE_START, 0);
    if (sent == 0) {
        plat::DebugOut("send() failed with error code %d\n", errno);
        dlg.FailUpdateWith(ReasonText(Reason::kAppStartNotSent));
        return;
    }
    plat::DebugOut("send() is OK!\n");
    plat::DebugOut("Bytes Sent: %d\n", sent);

    s_session.Reset();
    // No step yet: an earlier session may have ended at any step, and an acknowledgement that
    // comes before this session's header must not send that session's image.
    g_UpdateStep = 0;
    s_session.running = true;
    RunSession(dlg);
    s_session.running = false;

    dlg.RefreshUpdateButton();
    plat::DebugOut("Exit Usb_UpdateThread\n");
}
