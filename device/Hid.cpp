// CHid over the backend seam: the search for the controller, the two report channels and the
// notification registration. The backend does the platform's work (enumeration, opening,
// overlapped reads with cancel); this file keeps the channel's rules: which devices count, in
// what order things happen, and what the callers get back.
#include "device/Hid.h"

#include <algorithm>
#include <cstring>

#include "app/globals.h"
#include "platform/DialogHost.h"
#include "platform/Trace.h"

namespace {

constexpr uint32_t kMaxPayload = dev::kReportSize - 1;

// The third pair alone means boot-loader mode; (kStVendorId, kBootProductId) is no controller.
bool IsAcceptedDevice(uint16_t vendorId, uint16_t productId, int& bootMode) {
    if (vendorId == kOwnVendorId && productId == kBootProductId) {
        bootMode = 1;
        return true;
    }
    if ((vendorId == kStVendorId || vendorId == kOwnVendorId) && productId == kAppProductId) {
        bootMode = 0;
        return true;
    }
    return false;
}

}  // namespace

CHid::CHid(std::unique_ptr<dev::IHidBackend> backend) : m_backend(std::move(backend)) {}

CHid::~CHid() {
    // The registration and the connections may depend on the backend: release them first.
    m_hDevNotify.reset();
    CloseChannels();
    m_backend.reset();
}

int CHid::CheckDevice() {
    HidDevHandle probe;
    const int found = FindDevice(probe);
    if (m_bNotifyRegistered == 0) {
        // Tried once per channel, whatever the outcome.
        RegisterNotification();
        m_bNotifyRegistered = 1;
    }
    if (found) {
        ORV_TRACE("Hid", "My Device detected.\n");
        m_bDevicePresent = 1;
        probe.reset();
        return 1;
    }
    ORV_TRACE("Hid", "My Device not detected.\n");
    m_bDevicePresent = 0;
    return 0;
}

int CHid::FindDevice(HidDevHandle& handle) {
    for (const std::wstring& path : m_backend->EnumerateInterfaces()) {
        HidDevHandle candidate = m_backend->Open(path, dev::OpenAccess::kProbe);
        if (!candidate) continue;  // held exclusively by the system, or gone meanwhile
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        int bootMode = 0;
        if (!candidate->GetAttributes(vendorId, productId)) continue;
        if (!IsAcceptedDevice(vendorId, productId, bootMode)) continue;
        // The first accepted interface in the system's order wins.
        m_DevicePath = path;
        plat::DebugOut("m_DevicePath:%s\n", plat::Narrow(path).c_str());
        g_bBootMode = bootMode;
        handle = std::move(candidate);
        return 1;
    }
    return 0;
}

int CHid::OpenChannels() {
    m_hWrite = m_backend->Open(m_DevicePath, dev::OpenAccess::kWrite);
    if (!m_hWrite) return 0;
    m_hRead = m_backend->Open(m_DevicePath, dev::OpenAccess::kRead);
    if (!m_hRead) return 0;
    m_ReadTimeout = kIdentifyReadTimeoutMs;
    return 1;
}

uint32_t CHid::ReadReport(uint8_t* buffer, uint32_t count) {
    if (!m_hRead) return dev::kReadNotOpen;
    dev::Report inbuffer{};
    // The backend returns only once nothing is pending any more, whatever the result.
    const uint32_t result = m_hRead->Read(inbuffer, m_ReadTimeout);
    if (result != dev::kReadOk) return result;
    std::memcpy(buffer, inbuffer + 1, std::min(count, kMaxPayload));
    return dev::kReadOk;
}

int CHid::WriteReport(const uint8_t* bytes, uint32_t count) {
    count = std::min(count, kMaxPayload);
    g_OutReport[0] = 0x00;
    if (count > 0) std::memcpy(g_OutReport + 1, bytes, count);
    // Behind the caller's bytes the report is zero, not the tail of an older, longer report.
    std::memset(g_OutReport + 1 + count, 0, kMaxPayload - count);
    if (!m_hWrite) return 0;
    return m_hWrite->Write(g_OutReport) ? 1 : 0;
}

int CHid::RegisterNotification() {
    m_hDevNotify = m_backend->RegisterNotification(m_hOwner);
    return m_hDevNotify ? 1 : 0;
}

void CHid::CloseChannels() {
    m_hWrite.reset();
    m_hRead.reset();
}

int CHid::IsInterfaceListed(const std::wstring& path) {
    const std::vector<std::wstring> paths = m_backend->EnumerateInterfaces();
    return std::find(paths.begin(), paths.end(), path) != paths.end() ? 1 : 0;
}
