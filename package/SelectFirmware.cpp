// The start of every update: the user picks a package, the scan finds the image for the
// connected controller (and, in a large package, the wireless module's), the dialog's image
// records are filled from their headers and the user confirms the version offered.
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "package/PackageReader.h"
#include "platform/Trace.h"

namespace {

constexpr const char* kTraceSource = "updateDlg";
// Once a package is confirmed, replies come quickly or not at all.
constexpr uint32_t kConfirmedReadTimeoutMs = 10;
constexpr size_t kInitialFolderChars = 256;

void DumpHeaderBytes(const pkg::FwHeader& header, uint32_t from, uint16_t count) {
    DumpHex(header.raw + from, count);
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

    std::wstring path;
    if (Host() == nullptr || !Host()->GetOpenFileName(request, path)) return 0;
    m_FilePath = path;

    plat::CFile f_myFile;
    if (!f_myFile.Open(m_FilePath)) return 0;
    f_myFile.SetUnbuffered();
    pkg::FileSource source(f_myFile);
    const uint32_t fileLength = pkg::ScanLength(source.Length());
    if (fileLength >= pkg::kWirelessPackageMinSize) g_bHasBleImage = 1;

    pkg::ScanHit main;
    const pkg::ScanStatus mainScan = pkg::FindImage(
        source, fileLength,
        [this](const pkg::FwHeader& header) {
            return header.ProductId() == m_ProductId && header.DeviceType() == m_DeviceType;
        },
        main,
        [this](const pkg::FwHeader& header, uint32_t) {
            ORV_TRACE(kTraceSource, "pid=%04x %04x\n", header.ProductId(), m_ProductId);
            DumpHeaderBytes(header, pkg::kTagOffset, 4);
        });
    if (mainScan != pkg::ScanStatus::kFound) return 0;
    std::memcpy(m_FwHeader, main.header.raw, sizeof m_FwHeader);
    m_FwFileOffset = main.bodyOffset;
    ORV_TRACE(kTraceSource, "file_offset=%x\n", m_FwFileOffset);

    if (g_bHasBleImage.load()) {
        pkg::ScanHit ble;
        const pkg::ScanStatus bleScan = pkg::FindImage(
            source, fileLength,
            [](const pkg::FwHeader& header) {
                return header.ProductId() == pkg::kWirelessProductId;
            },
            ble,
            [](const pkg::FwHeader& header, uint32_t) {
                ORV_TRACE(kTraceSource, "pid=%08x\n", header.ProductId());
            });
        if (bleScan == pkg::ScanStatus::kReadError) return 0;
        if (bleScan == pkg::ScanStatus::kFound) {
            std::memcpy(m_BleHeader, ble.header.raw, sizeof m_BleHeader);
            DumpHex(m_BleHeader, sizeof m_BleHeader);
            m_BleFileOffset = ble.bodyOffset;
            ORV_TRACE(kTraceSource, "file_offset=%x\n", m_BleFileOffset);
        }
    }
    f_myFile.Close();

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
        m_BleLength = bleHeader.Length();
    }

    const std::string newFirmware = plat::Narrow(LoadText(5));
    const uint32_t beta = fw.Version() >> 16;
    const std::string msg =
        beta != 0 ? plat::Format("%s %.2f beta%u\n", newFirmware.c_str(), m_FwVersion / 100.0, beta)
                  : plat::Format("%s %.2f\n", newFirmware.c_str(), m_FwVersion / 100.0);
    const std::wstring caption = LoadText(6);
    if (MessageBox(plat::Widen(msg), &caption, plat::kMbOkCancel) == plat::kIdCancel) {
        plat::DebugOut("MessageBox == IDCANCEL\n");
        return 0;
    }

    m_hid.SetReadTimeout(kConfirmedReadTimeoutMs);
    m_FwVersion = fw.Version();
    if (!g_bBootMode.load()) {
        g_UpdateStep = 1;
        SendFirmwareHeader(m_Fw);
        plat::DebugOut("desVersion is %d\n", static_cast<int>(fw.Version()));
    }
    return 1;
}
