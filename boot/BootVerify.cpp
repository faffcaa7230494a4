// Read-back verification of a boot-loader update: once the images and their version words are
// written, and before the end command, the flash is read back 46 bytes at a time and compared
// byte for byte with what was meant to be written (the package's image bytes, with the version
// words where they lie inside an image). It runs only when a front end asks for it.
//
// Three answers, kept apart because they ask different things of the user: the flash holds the
// images; it does not (the first differing address is named, and the controller stays in its
// boot loader so that the update can be tried again); or the boot loader would not read back,
// which says nothing about the flash and is left for the user to decide.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/Reasons.h"
#include "app/globals.h"
#include "app/updateDlg.h"
#include "boot/BootProtocol.h"
#include "platform/File.h"
#include "platform/Trace.h"

namespace {

using namespace boot;

constexpr const char* kTraceSource = "updateDlg";

// A differing read is read again once before it counts: a reply that arrived after its read
// had given up would otherwise be taken for the next read's data. Before the second read the
// channel is emptied of such late replies; the bound is for a controller that keeps sending.
constexpr int kLateReplyDrainReadsMax = 8;

std::string StaysInBootLoader() { return ReasonText(Reason::kAdviceNoEndCommand); }

// Bytes that should be in flash at `address`: package bytes from `fileOffset`, or fixed bytes
// (a version word) when `word` is not empty.
struct Expected {
    uint32_t address = 0;
    uint32_t length = 0;
    uint32_t fileOffset = 0;
    std::vector<uint8_t> word;
    std::string what;
};

// A version word that the boot loader wrote over part of an image.
void OverlayWord(const Expected& word, uint32_t address, uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < word.length; ++i) {
        const uint64_t at = uint64_t{word.address} + i;
        if (at >= address && at < uint64_t{address} + count) bytes[at - address] = word.word[i];
    }
}

class Verifier {
  public:
    explicit Verifier(CUpdateDlg& dlg) : d(dlg) {}

    VerifyReport Run(bool wireless) {
        Expected main{d.m_FwAddress,
                      d.m_FwLength,
                      d.m_FwFileOffset,
                      {},
                      ReasonText(Reason::kWhatFirmwareImage)};
        Expected mainWord{
            kFwVersionAddress, 4, 0, {}, ReasonText(Reason::kWhatFirmwareVersionWord)};
        for (int i = 0; i < 4; ++i)
            mainWord.word.push_back(static_cast<uint8_t>(d.m_FwVersion >> (8 * i)));
        m_items = {main, mainWord};
        m_words = {mainWord};
        if (wireless) {
            Expected module{d.m_BleAddress | kWirelessFlashBit,
                            d.m_BleLength,
                            d.m_BleFileOffset + kBleImageSkip,
                            {},
                            ReasonText(Reason::kWhatModuleImage)};
            const uint16_t version = static_cast<uint16_t>(d.m_BleVersion);
            Expected moduleWord{kBleVersionAddress,
                                2,
                                0,
                                {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8)},
                                ReasonText(Reason::kWhatModuleVersionWord)};
            m_items.push_back(module);
            m_items.push_back(moduleWord);
            m_words.push_back(moduleWord);
        }
        uint64_t total = 0;
        for (const Expected& item : m_items) total += item.length;
        m_total = total;

        m_package = d.m_Package;
        if (!m_package) {
            return Report(
                VerifyResult::kNotPossible, 0,
                ReasonText(Reason::kVerifyCannotReopen, plat::Narrow(d.m_FilePath).c_str(),
                           StaysInBootLoader().c_str()));
        }
        d.ReportPhase(plat::UpdatePhase::kVerifying, 0, m_total);
        const uint32_t flashingTimeoutMs = d.m_hid.m_ReadTimeout;
        d.m_hid.SetReadTimeout(kReadBackTimeoutMs);
        for (const Expected& item : m_items) {
            VerifyReport report;
            if (!VerifyItem(item, report)) {
                d.m_hid.SetReadTimeout(flashingTimeoutMs);
                return report;
            }
        }
        d.m_hid.SetReadTimeout(flashingTimeoutMs);
        ORV_TRACE(kTraceSource, "verified 0x%llx bytes\r\n",
                  static_cast<unsigned long long>(m_total));
        return Report(VerifyResult::kMatched, 0, {});
    }

  private:
    bool VerifyItem(const Expected& item, VerifyReport& report) {
        if (item.word.empty() && !LiesInside(item.fileOffset, item.length)) {
            report = PackageUnreadable(item);
            return false;
        }
        uint8_t expected[kMaxPacketData];
        uint8_t found[kMaxPacketData];
        for (uint32_t offset = 0; offset < item.length;) {
            if (UpdateMustStop(d)) {
                report = Report(VerifyResult::kStopped, 0, {});
                return false;
            }
            const uint32_t n = std::min(kMaxPacketData, item.length - offset);
            const uint32_t address = item.address + offset;
            if (!item.word.empty()) {
                std::memcpy(expected, item.word.data() + offset, n);
            } else {
                std::memcpy(expected, m_package->data() + item.fileOffset + offset, n);
                for (const Expected& word : m_words) OverlayWord(word, address, expected, n);
            }
            if (!ReadBack(found, n, address, report)) return false;
            uint32_t differs = FirstDifference(expected, found, n);
            if (differs < n) {
                ORV_TRACE(kTraceSource, "verify: 0x%08x differs; reading it again\r\n",
                          address + differs);
                DrainLateReplies();
                if (!ReadBack(found, n, address, report)) return false;
                differs = FirstDifference(expected, found, n);
            }
            if (differs < n) {
                report =
                    Report(VerifyResult::kMismatch, address + differs,
                           ReasonText(Reason::kVerifyMismatch, item.what.c_str(), address + differs,
                                      unsigned{found[differs]}, unsigned{expected[differs]},
                                      StaysInBootLoader().c_str()));
                return false;
            }
            offset += n;
            m_done += n;
            d.ReportPhase(plat::UpdatePhase::kVerifying, m_done, m_total);
        }
        return true;
    }

    bool ReadBack(uint8_t* found, uint32_t n, uint32_t address, VerifyReport& report) {
        if (d.BootReadFlash(found, n, address) == 1) return true;
        if (UpdateMustStop(d)) {
            report = Report(VerifyResult::kStopped, 0, {});
            return false;
        }
        report =
            Report(VerifyResult::kNotPossible, address,
                   ReasonText(Reason::kVerifyNotReadBack, address, StaysInBootLoader().c_str()));
        return false;
    }

    bool LiesInside(uint64_t offset, uint64_t length) const {
        return offset <= m_package->size() && length <= m_package->size() - offset;
    }

    static uint32_t FirstDifference(const uint8_t* a, const uint8_t* b, uint32_t n) {
        uint32_t i = 0;
        while (i < n && a[i] == b[i]) ++i;
        return i;
    }

    void DrainLateReplies() {
        for (int i = 0; i < kLateReplyDrainReadsMax; ++i) {
            if (d.m_hid.ReadReport(g_RxReport, sizeof g_RxReport) != 0) return;
        }
    }

    VerifyReport PackageUnreadable(const Expected& item) {
        return Report(
            VerifyResult::kNotPossible, item.address,
            ReasonText(Reason::kVerifyPackageUnreadable, plat::Narrow(d.m_FilePath).c_str(),
                       item.what.c_str(), StaysInBootLoader().c_str()));
    }

    VerifyReport Report(VerifyResult result, uint32_t address, std::string message) {
        VerifyReport report;
        report.result = result;
        report.address = address;
        report.bytesCompared = m_done;
        report.message = std::move(message);
        return report;
    }

    CUpdateDlg& d;
    plat::FileBytes m_package;
    std::vector<Expected> m_items;
    std::vector<Expected> m_words;
    uint64_t m_total = 0;
    uint64_t m_done = 0;
};

}  // namespace

namespace boot {

VerifyReport VerifyWrittenImages(CUpdateDlg& dlg, bool wireless) {
    return Verifier(dlg).Run(wireless);
}

}  // namespace boot
