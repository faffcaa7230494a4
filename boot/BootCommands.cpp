// The boot loader's commands: each sends one packet, waits for its reply by its own bounded
// rule and answers 1 (done) or 0. Nothing here talks to the user; the callers decide that.
//
// Replies are matched to requests by the command echo only, so one command at a time: the
// dialog keeps identification and flashing apart.
#include <cstring>
#include <functional>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "boot/BootProtocol.h"
#include "platform/Trace.h"

namespace {

constexpr const char* kTraceSource = "updateDlg";

uint32_t ReadReply(CUpdateDlg& dlg) { return dlg.m_hid.ReadReport(g_RxReport, sizeof g_RxReport); }

// Drops the replies already waiting: none of them can answer a request not yet sent.
void DropPendingReplies(CUpdateDlg& dlg) {
    const uint32_t readTimeoutMs = dlg.m_hid.m_ReadTimeout;
    dlg.m_hid.SetReadTimeout(0);
    int dropped = 0;
    while (dropped < boot::kStaleRepliesLimit && ReadReply(dlg) == 0) ++dropped;
    dlg.m_hid.SetReadTimeout(readTimeoutMs);
    if (dropped) ORV_TRACE(kTraceSource, "dropped %d stale replies\n", dropped);
}

// Sends `command` and reads its reply into g_RxReport: up to five reads, each failed one
// followed by a wait and `resend`. A rejected reply costs a read, unless it answers another
// command: that one is stale, and up to kStaleRepliesLimit of them are skipped for nothing.
bool RequestWithReply(CUpdateDlg& dlg, uint16_t command, const std::function<void()>& send,
                      const std::function<void()>& resend) {
    DropPendingReplies(dlg);
    send();
    int reads = 0;
    int skipped = 0;
    while (reads < boot::kInfoReadAttempts) {
        const uint32_t result = ReadReply(dlg);
        if (result != 0) {
            ++reads;
            ORV_TRACE(kTraceSource, "recv() failed with error code 0x%x\n", result);
            dlg.Clock().SleepMs(boot::kInfoRetryWaitMs);
            resend();
            continue;
        }
        const boot::BootReply reply = boot::ParseBootReply(result, g_RxReport);
        if (reply.AcceptedFor(command)) return true;
        if (reply.framed && reply.echo != command && skipped < boot::kStaleRepliesLimit) {
            ++skipped;
            ORV_TRACE(kTraceSource, "skipped a stale reply to command 0x%x\n", reply.echo);
            continue;
        }
        // A rejected reply is not worth a re-send: the next read may bring the right one.
        ++reads;
    }
    return false;
}

void TraceRejected(const boot::BootReply& reply) {
    ORV_TRACE(kTraceSource,
              "-------------------------------------------header_ptr cmd 0x%x cmd_params 0x%x "
              "----------------------------------- error\r\n",
              reply.status, reply.echo);
}

}  // namespace

void DumpHex(const uint8_t* bytes, uint16_t count) {
    // Every packet of an update is dumped, so this sits on the per-chunk path: skip the work
    // when nobody reads the trace, and build the line without a format call per byte.
    if (!plat::DebugEnabled()) return;
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string line(count * 3u + 1, ' ');
    for (uint16_t i = 0; i < count; ++i) {
        line[i * 3u] = kHexDigits[bytes[i] >> 4];
        line[i * 3u + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    line.back() = '\n';
    ORV_TRACE(kTraceSource, "%s", line.c_str());
}

namespace boot {

bool UpdateMustStop(const CUpdateDlg& dlg) {
    return dlg.IsAbortRequested() || g_bDeviceRemoved.load() != 0;
}

EraseOutcome EraseFlash(CUpdateDlg& dlg, uint16_t command, uint32_t address, uint32_t length) {
    const uint64_t startMs = dlg.Clock().NowMs();
    dlg.SendBootCommand(nullptr, 0, address, length, command, 0);
    uint32_t polls = 0;  // packets sent after the command, on the erase's one schedule
    dlg.Clock().SleepMs(EraseWaitBeforeReplyMs(polls));
    // The boot loader is polled by repeating the erase packet. Replies that say nothing count
    // towards the poll limit; a busy reply restarts it, so the erase as a whole has its own
    // limit as well.
    uint16_t count = 0;
    do {
        const uint32_t result = ReadReply(dlg);
        if (result == 0) DumpHex(g_RxReport, sizeof g_RxReport);
        const BootReply reply = ParseBootReply(result, g_RxReport);
        if (reply.framed && reply.echo == command) {
            if (reply.status == kStatusDone) {
                ORV_TRACE(kTraceSource, "count=%d\n", count);
                return EraseOutcome::kDone;
            }
            if (reply.status == kStatusBusy) {
                count = 0;
                ORV_TRACE(kTraceSource, "BOOT is busy!\n");
            }
        }
        if (UpdateMustStop(dlg)) {
            ORV_TRACE(kTraceSource, "BootEraseFlash 0x%x stopped: the update is ending\r\n",
                      address);
            return EraseOutcome::kStopped;
        }
        if (dlg.Clock().NowMs() - startMs >= kEraseBusyLimitMs) {
            ORV_TRACE(kTraceSource, "BootEraseFlash 0x%x still busy after %u ms\r\n", address,
                      kEraseBusyLimitMs);
            return EraseOutcome::kBusyTooLong;
        }
        dlg.SendBootCommand(nullptr, 0, address, length, command, 0);
        dlg.Clock().SleepMs(EraseWaitBeforeReplyMs(++polls));
        ++count;
    } while (count < kErasePollsWithoutReply);
    ORV_TRACE(kTraceSource, "count=%d\n", count);
    return EraseOutcome::kNoDoneReply;
}

EraseTiming EraseTimingFor(uint64_t busyMs) {
    EraseTiming timing;
    uint64_t sentAtMs = 0;  // the packet whose reply is read next
    for (uint32_t poll = 0;; ++poll) {
        ++timing.packets;
        timing.waitMs += EraseWaitBeforeReplyMs(poll);
        if (sentAtMs >= busyMs || timing.waitMs >= kEraseBusyLimitMs) return timing;
        sentAtMs = timing.waitMs;
    }
}

}  // namespace boot

using namespace boot;

int CUpdateDlg::SendBootCommand(const uint8_t* data, uint32_t length, uint32_t address,
                                uint32_t total, uint16_t command, uint16_t flags) {
    uint8_t packet[kPacketBufferSize];
    const uint32_t count = BuildBootPacket(data, length, address, total, command, flags, packet);
    DumpHex(packet, static_cast<uint16_t>(count));
    return m_hid.WriteReport(packet, count);
}

int CUpdateDlg::BootGetGamepadInfo(uint8_t* destination, uint32_t length) {
    ORV_TRACE(kTraceSource, "BootGetGamepadInfo: len 0x%x\r\n", length);
    const bool answered = RequestWithReply(
        *this, kCmdGetInfo,
        [&] { SendBootCommand(nullptr, kGamepadInfoSize, 0, kGamepadInfoSize, kCmdGetInfo, 0); },
        // The boot loader takes the re-send as a plain request for its record.
        [&] { SendBootCommand(nullptr, 0, 0, 0, kCmdGetInfo, 0); });
    if (!answered) return 0;
    std::memcpy(destination, g_RxReport + kReplyDataOffset,
                length < kMaxPacketData ? length : kMaxPacketData);
    return 1;
}

int CUpdateDlg::BootReadFlash(uint8_t* destination, uint32_t length, uint32_t address) {
    ORV_TRACE(kTraceSource, "BootReadFlash address 0x%x len 0x%x\r\n", address, length);
    const auto send = [&] { SendBootCommand(nullptr, length, address, length, kCmdRead, 0); };
    if (!RequestWithReply(*this, kCmdRead, send, send)) return 0;
    std::memcpy(destination, g_RxReport + kReplyDataOffset,
                length < kMaxPacketData ? length : kMaxPacketData);
    return 1;
}

int CUpdateDlg::BootEraseFlash(uint16_t command, uint32_t address, uint32_t length) {
    return EraseFlash(*this, command, address, length) == EraseOutcome::kDone ? 1 : 0;
}

int CUpdateDlg::BootWriteFlash(const uint8_t* data, uint32_t address, uint32_t length,
                               uint32_t total, int imageChunk) {
    const uint16_t command = imageChunk ? kCmdWriteImage : kCmdWriteParam;
    ORV_TRACE(kTraceSource, "BootWriteFlash 0x%x len 0x%x\r\n", address, length);
    SendBootCommand(data, length, address, total, command, 0);
    // Never sent again from here: whether a chunk is worth another try is the caller's call.
    for (int attempt = 0; attempt < kWriteReadAttempts; ++attempt) {
        const BootReply reply = ParseBootReply(ReadReply(*this), g_RxReport);
        if (!reply.framed) continue;
        if (reply.AcceptedFor(command)) return 1;
        TraceRejected(reply);
        ORV_TRACE(kTraceSource, "cmd:%x %x cmd_params:%x %x\n", reply.status, 0, reply.echo,
                  command);
        DumpHex(g_RxReport, sizeof g_RxReport);
    }
    ORV_TRACE(kTraceSource,
              "-------------------------------------------BootWriteFlash 0x%x len 0x%x "
              "----------------------------------- error\r\n",
              address, length);
    return 0;
}

int CUpdateDlg::BootEndUpdate() {
    SendBootCommand(nullptr, 0, 0, 0, kCmdEnd, 0);
    const BootReply reply = ParseBootReply(ReadReply(*this), g_RxReport);
    if (!reply.framed) return 0;
    if (reply.AcceptedFor(kCmdEnd)) return 1;
    TraceRejected(reply);
    DumpHex(g_RxReport, sizeof g_RxReport);
    return 0;
}

int CUpdateDlg::BootWriteFwVersion() {
    uint8_t word[4];
    for (int i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(m_FwVersion >> (8 * i));
    return BootWriteFlash(word, kFwVersionAddress, sizeof word, sizeof word, 0);
}

int CUpdateDlg::BootWriteBleVersion() {
    const uint16_t app_version = static_cast<uint16_t>(m_BleVersion);
    const uint8_t word[2] = {static_cast<uint8_t>(app_version),
                             static_cast<uint8_t>(app_version >> 8)};
    return BootWriteFlash(word, kBleVersionAddress, sizeof word, sizeof word, 0);
}
