// The whole update of a controller in boot-loader mode, on its own worker thread: choose the
// package, check that its images lie inside it, erase and write the main image and its
// version word, then the wireless module's image and version word when the package carries
// one, and close with the end command.
//
// The first failure ends the update: the user is told what failed, the end command is not sent
// and the controller stays in its boot loader, so the update can simply be tried again. Every
// retry is bounded and every chunk stops at its image's end, so nothing is written past an
// image and nothing waits for ever.
//
// A stop (the window closing, a signal, the controller unplugged) is looked for before every
// write, the version words, the read-back and the end command included: once it is confirmed,
// nothing more goes to the controller, which stays in its boot loader until the update is run
// again. A stop before the first erase leaves the controller untouched.
#include <algorithm>
#include <string>

#include "app/Reasons.h"
#include "app/globals.h"
#include "app/updateDlg.h"
#include "boot/BootBackup.h"
#include "boot/BootProtocol.h"
#include "package/PackageCheck.h"
#include "platform/Trace.h"

namespace {

using namespace boot;

constexpr const char* kTraceSource = "updateDlg";
constexpr int kProgressFull = 100;

std::string RetryAdvice() { return ReasonText(Reason::kAdviceBootRetry); }
std::string PackageAdvice() { return ReasonText(Reason::kAdviceBootPackage); }

class BootFlasher {
  public:
    explicit BootFlasher(CUpdateDlg& dlg) : d(dlg) {}

    void Run() {
        if (!d.SelectFirmwareFile()) {
            // A refused package is told; a cancel or a package without an image is not.
            if (!d.m_PackageProblem.empty())
                Fail(ReasonText(Reason::kBootPackageRefused, d.m_PackageProblem.c_str(),
                                PackageAdvice().c_str()));
            return;
        }
        // Our own reference: the bytes stay what they are for the whole update, whoever lets
        // go of the dialog's.
        m_package = d.m_Package;
        m_carriesBle = g_bHasBleImage.load() != 0 && d.m_BleLength != 0;
        m_mainLength = d.m_FwLength;
        m_total = uint64_t{d.m_FwLength} + (g_bHasBleImage.load() ? d.m_BleLength : 0);
        if (!CheckImages()) return;
        if (!BackedUpIfAsked()) return;
        if (!MainPhase()) return;
        if (!m_carriesBle) {
            if (VerifiedIfAsked()) SuccessClose();
            return;
        }
        if (!WirelessPhase()) return;
        if (VerifiedIfAsked()) SuccessClose();
    }

  private:
    // Before each step that writes or reads the controller: a confirmed stop ends the update
    // here, and nothing more is sent.
    bool MayGoOn() { return UpdateMustStop(d) ? Stopped() : true; }

    // The backup a front end may ask for, before the first erase: when it cannot be made,
    // nothing is erased and the controller keeps its firmware.
    bool BackedUpIfAsked() {
        if (d.m_BackupRequest.path.empty()) return true;
        if (!MayGoOn()) return false;
        d.m_Backup = BackUpBeforeErase(d, d.m_BackupRequest, m_carriesBle);
        switch (d.m_Backup.status) {
            case BackupResult::Status::kSaved:
                return true;
            case BackupResult::Status::kFailed:
                return Fail(d.m_Backup.message);
            default:
                return Stopped();
        }
    }

    // The read-back a front end may ask for, before the end command: a controller whose flash
    // does not hold the images, or whose flash could not be read, stays in its boot loader.
    bool VerifiedIfAsked() {
        if (!MayGoOn()) return false;
        if (!d.m_bVerify) return true;
        const VerifyReport report = VerifyWrittenImages(d, m_carriesBle);
        d.m_VerifyResult = report.result;
        d.m_VerifyAddress = report.address;
        switch (report.result) {
            case VerifyResult::kMatched:
                return true;
            case VerifyResult::kMismatch:
                return Fail(report.message);
            case VerifyResult::kNotPossible: {
                // Not a failure of the update: the user decides what follows.
                ORV_TRACE(kTraceSource, "verification not possible: %s\n", report.message.c_str());
                d.StopUpdate();
                const std::wstring caption = CUpdateDlg::LoadText(6);
                d.MessageBox(plat::Widen(report.message), &caption,
                             plat::kMbOk | plat::kMbIconWarning, plat::BoxKind::kFailure);
                return false;
            }
            default:
                return Stopped();
        }
    }

    // Refuses a package whose images do not lie wholly inside it, or would be written where
    // they do not belong, before the controller is touched: a half-written controller is worse
    // than an untouched one. The selection has checked the package already; this is checked
    // again against the bytes the flashing will read and the lengths it will use.
    bool CheckImages() {
        if (!m_package) {
            ORV_TRACE(kTraceSource, "open the %s file is error\r\n",
                      plat::Narrow(d.m_FilePath).c_str());
            return Fail(ReasonText(Reason::kBootCannotOpenPackage,
                                   plat::Narrow(d.m_FilePath).c_str(), PackageAdvice().c_str()));
        }
        const uint64_t fileLength = m_package->size();
        if (d.m_FwLength == 0)
            return Fail(ReasonText(Reason::kBootImageEmpty, PackageAdvice().c_str()));
        if (!pkg::LiesInside(fileLength, d.m_FwFileOffset, d.m_FwLength))
            return Fail(ReasonText(Reason::kBootImagePastEnd, d.m_FwLength, d.m_FwFileOffset,
                                   static_cast<unsigned long long>(fileLength),
                                   PackageAdvice().c_str()));
        const std::string mainRange = pkg::FlashRangeProblem(d.m_FwAddress, d.m_FwLength, false);
        if (!mainRange.empty())
            return Fail(ReasonText(Reason::kBootPackageRefused, mainRange.c_str(),
                                   PackageAdvice().c_str()));
        if (!m_carriesBle) return true;
        const uint64_t moduleImage = uint64_t{d.m_BleFileOffset} + kBleImageSkip;
        if (!pkg::LiesInside(fileLength, moduleImage, d.m_BleLength))
            return Fail(ReasonText(Reason::kBootModulePastEnd, d.m_BleLength,
                                   static_cast<unsigned long long>(moduleImage),
                                   static_cast<unsigned long long>(fileLength),
                                   PackageAdvice().c_str()));
        const std::string moduleRange = pkg::FlashRangeProblem(d.m_BleAddress, d.m_BleLength, true);
        if (!moduleRange.empty())
            return Fail(ReasonText(Reason::kBootPackageRefused, moduleRange.c_str(),
                                   PackageAdvice().c_str()));
        return true;
    }

    bool MainPhase() {
        if (!Erase(d.m_FwAddress, d.m_FwLength, false)) return false;
        if (!OpenPackageAt(d.m_FwFileOffset)) return false;
        SetProgress(0);
        if (!WriteImage(d.m_DataBuf, d.m_FwAddress, d.m_FwLength, d.m_FwWritten, 0, false))
            return false;
        if (!MayGoOn()) return false;
        if (!d.BootWriteFwVersion()) {
            ORV_TRACE(kTraceSource, "Set Qel7 version error\r\n");
            return Fail(
                ReasonText(Reason::kBootFwVersionWord, kFwVersionAddress, RetryAdvice().c_str()));
        }
        return true;
    }

    bool WirelessPhase() {
        const uint32_t base = d.m_BleAddress | kWirelessFlashBit;
        if (!Erase(base, d.m_BleLength, true)) return false;
        if (!OpenPackageAt(d.m_BleFileOffset)) return false;
        // The module image proper follows 28 bytes of its own that are never flashed.
        if (Take(d.m_BleHeader, kBleImageSkip) != kBleImageSkip)
            return PackageEnded(0, d.m_BleLength);
        d.m_BleWritten = 0;
        if (!WriteImage(d.m_BleDataBuf, base, d.m_BleLength, d.m_BleWritten, m_mainLength, true))
            return false;
        if (!MayGoOn()) return false;
        if (!d.BootWriteBleVersion()) {
            ORV_TRACE(kTraceSource, "Set Qel7 version error\r\n");
            return Fail(ReasonText(Reason::kBootModuleVersionWord, kBleVersionAddress,
                                   RetryAdvice().c_str()));
        }
        return true;
    }

    bool Erase(uint32_t address, uint32_t length, bool wireless) {
        // The main erase is the update's first write: a stop that came before it leaves the
        // controller untouched.
        if (UpdateMustStop(d) || !d.BeginWriting()) return Stopped();
        d.ReportPhase(wireless ? plat::UpdatePhase::kErasingWireless : plat::UpdatePhase::kErasing);
        const EraseOutcome outcome = EraseFlash(d, kCmdErase, address, length);
        if (outcome == EraseOutcome::kDone) return true;
        ORV_TRACE(kTraceSource, "BootEraseFlash 0x%x len 0x%x error\r\n", address, length);
        if (outcome == EraseOutcome::kStopped) return Stopped();
        if (wireless) {
            // The wireless module's erase keeps the box it has always had, and says what next.
            d.StopUpdate();
            d.MessageBox(
                plat::Widen(plat::Format("Boot erase ble flash error<address:0x%x len:0x%x>\n%s",
                                         address, length, RetryAdvice().c_str())),
                nullptr, plat::kMbOk | plat::kMbIconError, plat::BoxKind::kFailure);
            return false;
        }
        const std::string why =
            outcome == EraseOutcome::kBusyTooLong
                ? ReasonText(Reason::kBootEraseStillBusy, kEraseBusyLimitMs / 1000)
                : ReasonText(Reason::kBootEraseNoDoneReply, unsigned{kErasePollsWithoutReply});
        return Fail(ReasonText(Reason::kBootEraseFailed, length, address, why.c_str(),
                               RetryAdvice().c_str()));
    }

    bool OpenPackageAt(uint32_t offset) {
        ORV_TRACE(kTraceSource, "file_offset=%08x\n", offset);
        if (offset > m_package->size()) return PackageEnded(0, 0);
        m_position = offset;
        return true;
    }

    // Up to `count` package bytes from the current position, as a file read would give them.
    uint32_t Take(uint8_t* buffer, uint32_t count) {
        const size_t left = m_package->size() - std::min<size_t>(m_position, m_package->size());
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, left));
        std::copy_n(m_package->data() + m_position, n, buffer);
        m_position += n;
        return n;
    }

    // Writes `length` image bytes from the package's current position to `base`, in chunks of
    // at most 46 bytes, the last one cut at the image's end. Each chunk gets a bounded number
    // of attempts; the package ending early is a failure, never an empty chunk.
    bool WriteImage(uint8_t* buffer, uint32_t base, uint32_t length, uint32_t& written,
                    uint32_t progressBase, bool wireless) {
        const plat::UpdatePhase phase =
            wireless ? plat::UpdatePhase::kWritingWireless : plat::UpdatePhase::kWritingMain;
        uint32_t offset = 0;
        d.ReportPhase(phase, 0, length);
        while (offset < length) {
            if (UpdateMustStop(d)) return Stopped();
            const uint32_t want = std::min(kChunkSize, length - offset);
            const uint32_t n = Take(buffer, want);
            if (n != want) return PackageEnded(offset, length);
            // The main image's chunks all announce the whole image; the module's announce what
            // is still to come.
            const uint32_t totalField = wireless ? length - offset : length;
            bool acknowledged = false;
            for (int attempt = 1; attempt <= kChunkAttempts && !acknowledged; ++attempt) {
                // A reply can be lost after the chunk was programmed: writing it again would
                // program cells that are no longer erased. Look first; send again only onto
                // erased cells.
                const ChunkCells cells =
                    attempt > 1 ? LookAt(buffer, base + offset, n) : ChunkCells::kErased;
                if (cells == ChunkCells::kHeld) {
                    ORV_TRACE(kTraceSource, "chunk at 0x%x is on the flash: its reply was lost\n",
                              base + offset);
                    acknowledged = true;
                    break;
                }
                if (cells == ChunkCells::kOther)
                    return Fail(ReasonText(Reason::kBootFlashHoldsOther, base + offset, n,
                                           RetryAdvice().c_str()));
                if (cells == ChunkCells::kErased)
                    acknowledged = d.BootWriteFlash(buffer, base + offset, n, totalField, 1) == 1;
                ORV_TRACE(kTraceSource, "offset=%x <%x>\n", acknowledged ? offset + n : offset,
                          length);
                if (acknowledged) break;
                if (UpdateMustStop(d)) return Stopped();
                if (attempt < kChunkAttempts) d.Clock().SleepMs(kChunkRetryWaitMs);
            }
            if (!acknowledged)
                return Fail(ReasonText(Reason::kBootChunkNotAcknowledged, n, base + offset,
                                       kChunkAttempts, RetryAdvice().c_str()));
            offset += n;
            written += n;
            SetProgress(uint64_t{progressBase} + written);
            d.ReportPhase(phase, offset, length);
        }
        return true;
    }

    // What the cells of a chunk hold, read back from the boot loader.
    enum class ChunkCells { kHeld, kErased, kOther, kUnreadable };
    ChunkCells LookAt(const uint8_t* bytes, uint32_t address, uint32_t count) {
        uint8_t found[kChunkSize];
        if (d.BootReadFlash(found, count, address) != 1) return ChunkCells::kUnreadable;
        if (std::equal(bytes, bytes + count, found)) return ChunkCells::kHeld;
        const bool erased = std::all_of(found, found + count, [](uint8_t b) { return b == 0xFF; });
        return erased ? ChunkCells::kErased : ChunkCells::kOther;
    }

    bool PackageEnded(uint32_t offset, uint32_t length) {
        return Fail(ReasonText(Reason::kBootPackageEnded, offset, length, RetryAdvice().c_str()));
    }

    void SetProgress(uint64_t bytesDone) {
        if (g_pProgress == nullptr || m_total == 0) return;
        g_pProgress->SetPos(static_cast<int>(bytesDone * kProgressFull / m_total));
    }

    bool Fail(const std::string& reason) {
        if (UpdateMustStop(d)) return Stopped();
        d.FailUpdateWith(reason);
        return false;
    }

    // The user is closing the window (nothing more to tell) or the controller went away (the
    // user should know the update did not happen).
    bool Stopped() {
        if (g_bDeviceRemoved.load() != 0 && !d.IsAbortRequested()) {
            d.FailUpdateWith(ReasonText(Reason::kBootUnplugged));
        } else {
            ORV_TRACE(kTraceSource, "update stopped: the window is closing\r\n");
            d.StopUpdate();
        }
        return false;
    }

    void SuccessClose() {
        if (!MayGoOn()) return;
        d.ReportPhase(plat::UpdatePhase::kFinishing);
        d.BootEndUpdate();
        g_bStopUpdate = 1;
        const std::wstring caption = CUpdateDlg::LoadText(6);
        d.MessageBox(
            plat::Widen(plat::Format("\n %s \n", plat::Narrow(CUpdateDlg::LoadText(4)).c_str())),
            &caption, plat::kMbOk | plat::kMbIconInformation, plat::BoxKind::kSuccess);
        if (g_pDoneLabel) g_pDoneLabel->ShowWindow(plat::kSwShow);
        if (g_pProgress) g_pProgress->SetPos(0);
    }

    CUpdateDlg& d;
    pkg::PackageBytes m_package;
    size_t m_position = 0;  // of the next byte Take gives
    bool m_carriesBle = false;
    uint32_t m_mainLength = 0;
    uint64_t m_total = 0;
};

}  // namespace

void CUpdateDlg::BootUpdateFirmware() {
    m_VerifyResult = VerifyResult::kNotRun;
    m_Backup = {};
    BootFlasher(*this).Run();
    RefreshUpdateButton();
}

void BootUpdateThread(void* /*parameter*/) {
    if (g_pUpdateDlg) g_pUpdateDlg->BootUpdateFirmware();
}
