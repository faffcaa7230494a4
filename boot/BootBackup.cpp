// The backup before the first erase. Bytes outside the ranges an update erases are never
// touched by it, so reading exactly those ranges and the two version words keeps everything
// the update destroys. Only read commands go out: whatever goes wrong here, the controller is
// as it was, and the update does not go on to its erase.
#include "boot/BootBackup.h"

#include <algorithm>
#include <vector>

#include "app/Reasons.h"
#include "app/globals.h"
#include "app/updateDlg.h"
#include "boot/BootProtocol.h"
#include "platform/Trace.h"

namespace {

using namespace boot;

constexpr const char* kTraceSource = "updateDlg";

// A read that took longer than its time-out was sent again, and its second reply may still be
// on its way: taken by the next read, it would put one range's bytes at another's address,
// and a restore would write them there. Such a read is read again, the channel emptied first,
// until two reads agree; bounded for a controller whose every reply is slow.
constexpr int kSlowReadAttempts = 4;
constexpr int kLateReplyDrainReadsMax = 8;

class BackupReader {
  public:
    explicit BackupReader(CUpdateDlg& dlg) : d(dlg) {}

    // Fills `out` with `length` bytes from `address`; false when a read failed (`failedAt`) or
    // a stop came (`stopped`).
    bool ReadRange(uint32_t address, uint32_t length, std::vector<uint8_t>& out) {
        out.assign(length, 0);
        for (uint32_t offset = 0; offset < length;) {
            const uint32_t n = std::min(kMaxPacketData, length - offset);
            if (!ReadChunk(out.data() + offset, n, address + offset)) return false;
            offset += n;
            bytes += n;
            d.ReportPhase(plat::UpdatePhase::kBackingUp, bytes, total);
        }
        return true;
    }

    bool stopped = false;
    uint32_t failedAt = 0;
    uint64_t bytes = 0;
    uint64_t total = 0;  // what the whole backup reads

  private:
    bool ReadChunk(uint8_t* into, uint32_t n, uint32_t address) {
        uint8_t again[kMaxPacketData];
        bool slow = false;
        if (!ReadOnce(into, n, address, slow)) return false;
        for (int attempt = 1; slow && attempt < kSlowReadAttempts; ++attempt) {
            ORV_TRACE(kTraceSource, "backup: read at 0x%08x was slow; reading it again\r\n",
                      address);
            DrainLateReplies();
            if (!ReadOnce(again, n, address, slow)) return false;
            if (std::equal(into, into + n, again)) return true;
            std::copy_n(again, n, into);
            slow = true;  // two reads differ: neither is known to be this address's
        }
        if (!slow) return true;
        failedAt = address;
        return false;
    }

    bool ReadOnce(uint8_t* into, uint32_t n, uint32_t address, bool& slow) {
        if (UpdateMustStop(d)) {
            stopped = true;
            return false;
        }
        const uint64_t start = d.Clock().NowMs();
        const bool read = d.BootReadFlash(into, n, address) == 1;
        slow = d.Clock().NowMs() - start >= kReadBackTimeoutMs;
        if (read) return true;
        stopped = UpdateMustStop(d);
        failedAt = address;
        return false;
    }

    void DrainLateReplies() {
        for (int i = 0; i < kLateReplyDrainReadsMax; ++i) {
            if (d.m_hid.ReadReport(g_RxReport, sizeof g_RxReport) != 0) return;
        }
    }

    CUpdateDlg& d;
};

uint32_t Le(const std::vector<uint8_t>& bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes.size(); ++i) value |= uint32_t{bytes[i]} << (8 * i);
    return value;
}

BackupResult Read(CUpdateDlg& d, BackupReader& reader, pkg::BackupContents& contents,
                  bool wireless) {
    BackupResult result;
    std::vector<uint8_t> word;
    contents.productId = d.m_ProductId;
    contents.deviceType = d.m_DeviceType;
    contents.main.address = d.m_FwAddress;
    bool read = reader.ReadRange(d.m_FwAddress, d.m_FwLength, contents.main.bytes) &&
                reader.ReadRange(kFwVersionAddress, 4, word);
    if (read) contents.main.version = Le(word);
    if (read && wireless) {
        pkg::BackupImage module;
        module.address = d.m_BleAddress;
        read = reader.ReadRange(d.m_BleAddress | kWirelessFlashBit, d.m_BleLength, module.bytes) &&
               reader.ReadRange(kBleVersionAddress, 2, word);
        module.version = Le(word);
        if (read) contents.module = std::move(module);
    }
    result.bytes = reader.bytes;
    if (read) return result;
    result.status = reader.stopped ? BackupResult::Status::kStopped : BackupResult::Status::kFailed;
    if (!reader.stopped) result.message = ReasonText(Reason::kBackupNotRead, reader.failedAt);
    return result;
}

}  // namespace

namespace boot {

uint32_t BackupReads(uint32_t mainLength, uint32_t moduleLength) {
    const auto reads = [](uint32_t length) {
        return (length + kMaxPacketData - 1) / kMaxPacketData;
    };
    return reads(mainLength) + 1 + (moduleLength != 0 ? reads(moduleLength) + 1 : 0);
}

BackupResult BackUpBeforeErase(CUpdateDlg& d, const BackupRequest& request, bool wireless) {
    // Asked before the reads: the backup of an earlier update may be there (the same command
    // run twice), and the new firmware read over it would lose the old one for good.
    for (const std::string& taken : {request.path, request.path + ".sha256"}) {
        if (!pkg::PathTaken(taken)) continue;
        BackupResult refused;
        refused.status = BackupResult::Status::kFailed;
        refused.path = request.path;
        refused.message = ReasonText(Reason::kBackupExists, taken.c_str());
        return refused;
    }
    const uint32_t flashingTimeoutMs = d.m_hid.m_ReadTimeout;
    d.m_hid.SetReadTimeout(kReadBackTimeoutMs);
    BackupReader reader(d);
    reader.total = uint64_t{d.m_FwLength} + 4 + (wireless ? uint64_t{d.m_BleLength} + 2 : 0);
    d.ReportPhase(plat::UpdatePhase::kBackingUp, 0, reader.total);
    pkg::BackupContents contents;
    BackupResult result = Read(d, reader, contents, wireless);
    d.m_hid.SetReadTimeout(flashingTimeoutMs);
    result.path = request.path;
    if (result.status != BackupResult::Status::kNotRun) return result;
    if (UpdateMustStop(d)) {
        result.status = BackupResult::Status::kStopped;
        return result;
    }
    const pkg::SavedBackup saved =
        pkg::SaveBackup(request.path, pkg::BuildBackupPackage(contents), request.writer);
    if (!saved.saved) {
        result.status = BackupResult::Status::kFailed;
        result.message = ReasonText(Reason::kBackupNotSaved, saved.error.c_str());
        return result;
    }
    ORV_TRACE(kTraceSource, "backup of 0x%llx bytes saved as %s\r\n",
              static_cast<unsigned long long>(result.bytes), request.path.c_str());
    result.status = BackupResult::Status::kSaved;
    result.sha256 = saved.sha256;
    return result;
}

}  // namespace boot
