// The start of every update: the user picks a package, the scan finds the image for the
// connected controller (and, in a large package, the wireless module's), the dialog's image
// records are filled from their headers and the user confirms the version offered.
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/Reasons.h"
#include "app/Versions.h"
#include "app/globals.h"
#include "app/updateDlg.h"
#include "package/PackageCheck.h"
#include "platform/Trace.h"

namespace {

constexpr const char* kTraceSource = "updateDlg";
// Once a package is confirmed, replies come quickly or not at all.
constexpr uint32_t kConfirmedReadTimeoutMs = 10;
constexpr size_t kInitialFolderChars = 256;

void DumpHeaderBytes(const pkg::FwHeader& header, uint32_t from, uint16_t count) {
    DumpHex(header.raw + from, count);
}

// The controllers a package has images for, as a user reads them.
std::string IdentityList(const pkg::PackageReport& report) {
    std::string list;
    for (const pkg::ControllerIdentity& identity : pkg::IdentitiesInPackage(report)) {
        if (!list.empty()) list += ", ";
        list += ReasonText(Reason::kPackageIdentity, unsigned{identity.productId},
                           unsigned{identity.deviceType});
    }
    return list.empty() ? ReasonText(Reason::kPackageNoIdentity) : list;
}

std::wstring CurrentFolder() {
    std::error_code error;
    std::wstring folder = std::filesystem::current_path(error).wstring();
    if (error) return {};
    if (folder.size() >= kInitialFolderChars) folder.clear();
    return folder;
}

}  // namespace

int CUpdateDlg::SelectFirmwareFile() {
    plat::FileDialogRequest request;
    request.filter = LoadText(3) + L"(*.dat)|*.dat||";
    std::memset(m_FwHeader, 0, sizeof m_FwHeader);
    std::memset(m_BleHeader, 0, sizeof m_BleHeader);
    g_bHasBleImage = 0;
    request.initialDir = CurrentFolder();
    request.defaultExt = L"*.*";
    request.flags = plat::kOfnHideReadOnly | plat::kOfnOverwritePrompt;

    plat::ChosenFile chosen;
    m_PackageProblem.clear();
    m_Package.reset();
    if (Host() == nullptr || !Host()->ChooseFile(request, chosen)) return 0;
    m_FilePath = chosen.path;

    // The package is read once, here or by the host that checked it, and everything after
    // works from those bytes. The whole of it is checked before any of it is used: a package
    // that is not sound is refused here, before the controller is touched.
    pkg::PackageBytes bytes = std::move(chosen.bytes);
    pkg::PackageReport report;
    if (!bytes) {
        pkg::PackageRead read = pkg::ReadPackage(m_FilePath);
        bytes = std::move(read.bytes);
        report = std::move(read.refusal);
    }
    if (bytes) report = pkg::InspectPackageBytes(*bytes, [this] { return IsAbortRequested(); });
    pkg::RefuseCutImage(report, {m_ProductId, m_DeviceType});
    if (report.fileLength >= pkg::kWirelessPackageMinSize) g_bHasBleImage = 1;
    const pkg::PackageRecord* main =
        report.Sound() ? pkg::RecordForController(report, {m_ProductId, m_DeviceType}) : nullptr;
    for (const pkg::PackageRecord& record : report.records) {
        ORV_TRACE(kTraceSource, "pid=%04x %04x\n", record.productId, m_ProductId);
        DumpHeaderBytes(record.header, pkg::kTagOffset, 4);
        if (&record == main) break;
    }
    if (!report.Sound()) {
        ORV_TRACE(kTraceSource, "package refused (%s): %s\n", pkg::ProblemName(report.problem),
                  report.message.c_str());
        if (report.problem != pkg::PackageProblem::kStopped) m_PackageProblem = report.message;
        return 0;
    }
    if (main == nullptr) {
        // A package for other controllers: the user asked for an update that cannot happen,
        // and is told which controller this is and which ones the package is for.
        ORV_TRACE(kTraceSource, "no image for product 0x%04x type %u\n", m_ProductId,
                  unsigned{m_DeviceType});
        FailUpdateWith(ReasonText(Reason::kNoImageForController, plat::Narrow(m_FilePath).c_str(),
                                  unsigned{m_ProductId}, unsigned{m_DeviceType},
                                  IdentityList(report).c_str()));
        return 0;
    }
    m_Package = bytes;
    std::memcpy(m_FwHeader, main->header.raw, sizeof m_FwHeader);
    m_FwFileOffset = main->bodyOffset;
    ORV_TRACE(kTraceSource, "file_offset=%x\n", m_FwFileOffset);

    const pkg::PackageRecord* ble = g_bHasBleImage.load() ? report.Wireless() : nullptr;
    if (g_bHasBleImage.load()) {
        for (const pkg::PackageRecord& record : report.records) {
            ORV_TRACE(kTraceSource, "pid=%08x\n", record.productId);
            if (&record == ble) break;
        }
    }
    if (ble != nullptr) {
        std::memcpy(m_BleHeader, ble->header.raw, sizeof m_BleHeader);
        DumpHex(m_BleHeader, sizeof m_BleHeader);
        m_BleFileOffset = ble->bodyOffset;
        ORV_TRACE(kTraceSource, "file_offset=%x\n", m_BleFileOffset);
        ORV_TRACE(kTraceSource,
                  "wireless module image: 0x%x bytes from offset 0x%x (header length 0x%x: %s)\n",
                  ble->imageLength, ble->imageOffset, ble->headerLength,
                  pkg::ReadingName(ble->reading));
    }

    pkg::FwHeader fw;
    std::memcpy(fw.raw, m_FwHeader, sizeof fw.raw);
    m_FwVersion = fw.Version() & 0xFFFF;
    m_FwAddress = fw.Address();
    m_FwLength = fw.Length();
    m_FwWritten = 0;
    if (g_bHasBleImage.load()) {
        pkg::FwHeader bleHeader;
        std::memcpy(bleHeader.raw, m_BleHeader, sizeof bleHeader.raw);
        m_BleVersion = bleHeader.Version() & 0xFFFF;
        m_BleAddress = bleHeader.Address();
        // The bytes that are flashed, as the package's end decided them: the header's length
        // may or may not count the module body's leading bytes.
        m_BleLength = ble != nullptr ? ble->imageLength : 0;
    }

    const uint32_t current = g_CurDevVersion.load();
    const std::wstring caption = LoadText(6);
    // Going back is never one reflexive answer to the version question: a package that is not
    // newer is warned of first, on its own, and only a deliberate yes leads to that question.
    const versions::VersionStep step =
        versions::JudgeVersionStep(fw.Version(), current, g_bBootMode.load() != 0);
    if (versions::IsNotNewer(step)) {
        const bool reinstall = step == versions::VersionStep::kReinstall;
        const std::string warning =
            reinstall
                ? ReasonText(Reason::kWarnReinstall, versions::VersionText(fw.Version()).c_str())
                : ReasonText(Reason::kWarnOlder, versions::VersionText(fw.Version()).c_str(),
                             versions::VersionText(current).c_str());
        const plat::NotNewer kind = reinstall ? plat::NotNewer::kReinstall : plat::NotNewer::kOlder;
        if (Host()->ConfirmNotNewer(kind, plat::Widen(warning), caption) != plat::kIdOk) {
            plat::DebugOut("MessageBox == IDCANCEL\n");
            return 0;
        }
    }

    const std::string newFirmware = plat::Narrow(LoadText(5));
    const uint32_t beta = fw.Version() >> 16;
    std::string msg =
        beta != 0 ? plat::Format("%s %.2f beta%u", newFirmware.c_str(), m_FwVersion / 100.0, beta)
                  : plat::Format("%s %.2f", newFirmware.c_str(), m_FwVersion / 100.0);
    if (!versions::VersionUnknown(current)) {
        // The controller's version beside the package's ("New firmware 1.20 and current is
        // 1.02"). Appended piece by piece: g++ 12 at -O3 takes chained temporaries for an
        // overlapping copy (-Wrestrict).
        msg += ' ';
        msg += plat::Narrow(LoadText(15));
        msg += ' ';
        msg += versions::VersionText(current);
    }
    msg += '\n';
    if (MessageBox(plat::Widen(msg), &caption, plat::kMbOkCancel,
                   plat::BoxKind::kVersionQuestion) == plat::kIdCancel) {
        plat::DebugOut("MessageBox == IDCANCEL\n");
        return 0;
    }

    m_hid.SetReadTimeout(kConfirmedReadTimeoutMs);
    m_FwVersion = fw.Version();
    if (!g_bBootMode.load()) {
        // The header is the application-mode update's first write.
        if (!BeginWriting()) return 0;
        g_UpdateStep = 1;
        SendFirmwareHeader(m_Fw);
        plat::DebugOut("desVersion is %d\n", static_cast<int>(fw.Version()));
    }
    return 1;
}
