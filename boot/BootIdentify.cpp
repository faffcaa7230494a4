// Who is the controller in boot-loader mode, and which firmware does it hold: asked once per
// arrival on the user-interface thread, answered in the window title.
#include "app/globals.h"
#include "app/updateDlg.h"
#include "boot/BootProtocol.h"
#include "platform/Trace.h"

namespace {

constexpr const char* kTraceSource = "updateDlg";

// Controllers that share the firmware of the 0x2002 model.
constexpr uint16_t kSharedFirmwareProductId = 0x2002;
constexpr uint16_t kProductIdsOnSharedFirmware[] = {0x2003, 0x2006};

// Offsets in the device record.
constexpr uint32_t kInfoProductIdOffset = 0;
constexpr uint32_t kInfoDeviceTypeOffset = 2;
// The version is a little-endian word in bytes 4 to 7; byte 3 of the record is not read here.
constexpr uint32_t kInfoVersionOffset = 4;

// Each byte is widened before its shift, so a top byte of 0x80 or more never lands in the sign bit
// of an int. Bytes 66 00 03 00 give 0x00030066.
uint32_t GetLe32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

void CUpdateDlg::BootReadDeviceInfo() {
    uint8_t Info[boot::kGamepadInfoSize] = {};
    // A failed read returns before any member or g_CurDevVersion is assigned, so they keep what
    // they held before.
    if (!BootGetGamepadInfo(Info, sizeof Info)) {
        if (g_pBtnUpdate) g_pBtnUpdate->EnableWindow(false);
        MessageBox(L"Get gamepad info error", nullptr, plat::kMbOk | plat::kMbIconError,
                   plat::BoxKind::kIdentifyFailed);
        return;
    }
    DumpHex(Info, sizeof Info);

    m_ProductId =
        static_cast<uint16_t>(Info[kInfoProductIdOffset] | Info[kInfoProductIdOffset + 1] << 8);
    m_DeviceType = Info[kInfoDeviceTypeOffset];
    // This runs before the copy into m_Identified, so both hold the mapped ID: a controller
    // reporting 0x2006 is known as 0x2002 from here on, and its own ID shows only in the hex dump
    // above.
    for (uint16_t shared : kProductIdsOnSharedFirmware)
        if (m_ProductId == shared) m_ProductId = kSharedFirmwareProductId;
    m_Identified.productId = m_ProductId;
    m_Identified.deviceType = m_DeviceType;
    m_Identified.known = true;

    const uint32_t version = GetLe32(Info + kInfoVersionOffset);
    ORV_TRACE(kTraceSource, "version 0x%x\r\n", version);
    // Stored before the blank check, so the global also takes kVersionBlank when there is no
    // firmware.
    g_CurDevVersion = version;
    ORV_TRACE(kTraceSource, "cur_devVersion 0x%x\n", g_CurDevVersion.load());

    const std::wstring title = LoadText(6);
    if (version == kVersionBlank) {
        // A controller without firmware: tell the user how to put firmware on it.
        MessageBox(plat::Widen(plat::Format("%s", plat::Narrow(LoadText(14)).c_str())), &title,
                   plat::kMbOk, plat::BoxKind::kNoFirmware);
    } else {
        // The low half is hundredths and the high half the beta number: 0x00030066 gives "(Fw
        // v1.02 beta3)" after the title.
        const std::string msg_version = boot::FormatVersionTitle(plat::Narrow(title), version);
        m_bInfoShown = true;
        ORV_TRACE(kTraceSource, "msg_version=%s\n", msg_version.c_str());
        SetWindowText(plat::Widen(msg_version));
    }

    // The module's version is only traced, and failing to read it leaves the identification above
    // in place.
    if (g_bHasBleImage.load()) {
        Clock().SleepMs(boot::kBleVersionReadDelayMs);
        uint8_t versionBle[2] = {};
        if (BootReadFlash(versionBle, sizeof versionBle, boot::kBleVersionAddress)) {
            const unsigned word = versionBle[0] | versionBle[1] << 8;
            ORV_TRACE(kTraceSource, "versionBle 0x%x (v%.2f Beta%d)\r\n", word,
                      versionBle[0] / 10.0, versionBle[1]);
        } else {
            MessageBox(L"Get ble version failed\n", nullptr, plat::kMbOk | plat::kMbIconError,
                       plat::BoxKind::kIdentifyFailed);
        }
    }
}
