// CHid: the program's only path to the controller. Finds it among the HID interfaces by
// vendor and product ID, tells boot-loader from application mode, and exchanges 65-byte
// reports: one synchronous write, reads bounded by m_ReadTimeout.
//
// Not thread-safe by design: the dialog makes sure only one party (the user-interface thread
// during identification, or the update's worker) uses the channel at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/HidBackend.h"

#ifndef OWN_VENDOR_ID
#define OWN_VENDOR_ID 0x1209
#endif

namespace plat {
class IDialogHost;
class IClock;
}  // namespace plat

constexpr uint16_t kStVendorId = 0x0483;
constexpr uint16_t kOwnVendorId = OWN_VENDOR_ID;
constexpr uint16_t kAppProductId = 0x5750;
constexpr uint16_t kBootProductId = 0x3002;
constexpr uint32_t kIdentifyReadTimeoutMs = 200;
constexpr uint32_t kInitialReadTimeoutMs = 10;

using HidDevHandle = std::unique_ptr<dev::IHidConnection>;

class CHid {
  public:
    explicit CHid(std::unique_ptr<dev::IHidBackend> backend);
    virtual ~CHid();
    CHid(const CHid&) = delete;
    CHid& operator=(const CHid&) = delete;

    int CheckDevice();
    int FindDevice(HidDevHandle& handle);
    int OpenChannels();
    uint32_t ReadReport(uint8_t* buffer, uint32_t count);
    int WriteReport(const uint8_t* bytes, uint32_t count);
    int RegisterNotification();
    void SetReadTimeout(uint32_t milliseconds) { m_ReadTimeout = milliseconds; }
    // Closes both report channels (the update has ended or the controller is gone).
    void CloseChannels();
    // 1 when the system still lists the interface at `path`. Opens nothing and changes no
    // member, so the user-interface thread may ask while a worker owns the channel.
    int IsInterfaceListed(const std::wstring& path);

    dev::IHidBackend& Backend() { return *m_backend; }

    plat::IDialogHost* m_hOwner = nullptr;
    int m_bDevicePresent = 0;
    HidDevHandle m_hWrite;
    HidDevHandle m_hRead;
    std::wstring m_DevicePath;
    uint32_t m_ReadTimeout = kInitialReadTimeoutMs;
    int m_bNotifyRegistered = 0;
    std::unique_ptr<dev::INotifyRegistration> m_hDevNotify;

  private:
    std::unique_ptr<dev::IHidBackend> m_backend;
};
