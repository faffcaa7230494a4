// The one seam between CHid and an operating system's HID stack. One backend per file:
// hid_win32.cpp (SetupDi + overlapped I/O), hid_linux.cpp (hidapi on hidraw + libudev),
// and the simulated backend in sim/ that hosts the controller model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/DialogHost.h"

namespace dev {

constexpr uint32_t kReportSize = 65;  // report ID + 64 bytes
using Report = uint8_t[kReportSize];

// Read results, as the Windows wait functions report them.
constexpr uint32_t kReadOk = 0;
constexpr uint32_t kReadTimeout = 258;        // WAIT_TIMEOUT
constexpr uint32_t kReadNotOpen = 128;        // WAIT_ABANDONED: the read channel is not open
constexpr uint32_t kReadFailed = 0xFFFFFFFF;  // WAIT_FAILED: the device is gone or the read broke

enum class OpenAccess {
    kProbe,  // read and write, overlapped: the presence check's open
    kWrite,  // write only, synchronous
    kRead,   // read only, overlapped
};

class IHidConnection {
  public:
    virtual ~IHidConnection() = default;
    // Vendor and product ID; false when the attributes cannot be read.
    virtual bool GetAttributes(uint16_t& vendorId, uint16_t& productId) = 0;
    // Writes one whole output report synchronously. True when it was written.
    virtual bool Write(const Report& report) = 0;
    // Waits at most `timeoutMs` for one input report. Returns kReadOk with the report copied
    // into `report`, kReadTimeout, or another non-zero code. Nothing stays pending afterwards:
    // `report` is not touched once the call has returned.
    virtual uint32_t Read(Report& report, uint32_t timeoutMs) = 0;
};

// Keeps a notification registration alive; destroying it unregisters.
class INotifyRegistration {
  public:
    virtual ~INotifyRegistration() = default;
};

// What the system tells of an interface without opening it.
struct InterfaceFacts {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // The USB port the device is plugged into, as the system names it ("1-3", "3-1.2"): its
    // physical location, which stays the same when the device re-enumerates (a mode switch, the
    // restart after an update) and gets another interface path. Empty when it is not known.
    std::wstring port;
    // The USB serial number the device reports; empty when it reports none or the system does
    // not tell.
    std::wstring serial;
};

// A notification sink that also learns which interface an event is about (its path, empty when
// the system did not say). A backend that knows posts here instead of PostDeviceChange.
class IInterfaceEventSink : public plat::IDeviceEventSink {
  public:
    virtual void PostInterfaceChange(uint32_t code, const std::wstring& path) = 0;
};

class IHidBackend {
  public:
    virtual ~IHidBackend() = default;
    // Paths of the present HID interfaces, in the order of the system's device set.
    virtual std::vector<std::wstring> EnumerateInterfaces() = 0;
    // Null when the path cannot be opened with that access.
    virtual std::unique_ptr<IHidConnection> Open(const std::wstring& path, OpenAccess access) = 0;
    // Registers for HID arrival and removal; events go to `sink` (or, on Windows, to the
    // sink's native window as device-change messages). Null when the platform refused.
    virtual std::unique_ptr<INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink* sink) = 0;
    // Why the last Open failed when it was for lack of permission: a text that tells the user
    // what to do. Empty otherwise.
    virtual std::wstring LastOpenProblem() { return {}; }
    // The facts of an interface listed by the last EnumerateInterfaces. False when this
    // backend cannot tell them without opening the interface, or the path is not listed.
    virtual bool Describe(const std::wstring& path, InterfaceFacts& facts) {
        (void)path;
        (void)facts;
        return false;
    }
};

}  // namespace dev
