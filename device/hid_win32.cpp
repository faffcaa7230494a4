// The Windows HID backend. Enumeration walks the HID interface class with SetupDi; the
// connections are plain file handles on the interface path, so the same code serves any path
// that speaks 65-byte messages (the tests give it a named pipe that plays the controller).
#include "device/hid_win32.h"

#include "platform/DialogHost.h"
#include "platform/Trace.h"
#include "platform/win32/Win32.h"
// The setup and HID headers need the types of windows.h; mingw's hidsdi.h declares its
// functions without C linkage of its own.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <cstring>
#include <memory>
#include <vector>

namespace dev {
namespace {

// A system lists a few dozen HID interfaces; the walk stops at the end of the set long before.
constexpr DWORD kMaxHidInterfaces = 4096;
// The detail read with the shared buffer, then once more with a buffer sized by the interface.
constexpr int kDetailReadAttempts = 2;
// A cancelled read completes at once on every driver we know; should one not, the read's
// buffer is abandoned rather than freed under the driver.
constexpr DWORD kCancelledReadLimitMs = 2000;
// Only the presence check opens a handle for overlapped writing, and it never writes in
// practice; the bound keeps such a write from hanging anyway.
constexpr DWORD kOverlappedWriteLimitMs = 2000;

std::string LastErrorText(DWORD error) { return plat::Format("error %lu", error); }

// One overlapped read: the event, the record and the buffer that the driver writes into, kept
// together so that they can outlive the call if a cancelled read never completes.
struct PendingRead {
    OVERLAPPED overlapped{};
    HANDLE event = nullptr;
    uint8_t buffer[kReportSize]{};

    PendingRead() {
        // Manual reset, signalled: the read request resets it when it starts.
        event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        overlapped.hEvent = event;
    }
    ~PendingRead() {
        if (event) CloseHandle(event);
    }
    PendingRead(const PendingRead&) = delete;
    PendingRead& operator=(const PendingRead&) = delete;
};

class Win32Connection final : public IHidConnection {
  public:
    Win32Connection(HANDLE handle, bool overlapped) : m_handle(handle), m_overlapped(overlapped) {}
    ~Win32Connection() override { CloseHandle(m_handle); }
    Win32Connection(const Win32Connection&) = delete;
    Win32Connection& operator=(const Win32Connection&) = delete;

    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof(attributes);
        if (!HidD_GetAttributes(m_handle, &attributes)) return false;
        vendorId = attributes.VendorID;
        productId = attributes.ProductID;
        return true;
    }

    bool Write(const Report& report) override {
        if (!m_overlapped) {
            DWORD written = 0;
            return WriteFile(m_handle, report, kReportSize, &written, nullptr) != FALSE;
        }
        auto io = std::make_unique<PendingRead>();  // its event and record; no buffer used
        if (!io->event) return false;
        DWORD written = 0;
        if (!WriteFile(m_handle, report, kReportSize, nullptr, &io->overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        if (WaitForSingleObject(io->event, kOverlappedWriteLimitMs) != WAIT_OBJECT_0) {
            CancelIo(m_handle);
            if (WaitForSingleObject(io->event, kCancelledReadLimitMs) != WAIT_OBJECT_0) {
                Abandon(io.release());
            }
            return false;
        }
        return GetOverlappedResult(m_handle, &io->overlapped, &written, FALSE) != FALSE;
    }

    uint32_t Read(Report& report, uint32_t timeoutMs) override {
        auto read = std::make_unique<PendingRead>();
        if (!read->event) return kReadFailed;
        if (!ReadFile(m_handle, read->buffer, kReportSize, nullptr, &read->overlapped)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                // The device is gone (or the handle broke): no read is pending, nothing to wait.
                ORV_TRACE("Hid", "ReadFile failed: %s\n", LastErrorText(error).c_str());
                return kReadFailed;
            }
        }
        const DWORD wait = WaitForSingleObject(read->event, timeoutMs);
        if (wait != WAIT_OBJECT_0) {
            // Nothing may land in the buffer or the record after we return: cancel and wait for
            // the cancelled read to complete.
            CancelIo(m_handle);
            if (WaitForSingleObject(read->event, kCancelledReadLimitMs) != WAIT_OBJECT_0) {
                ORV_TRACE("Hid", "cancelled read did not complete within %lu ms\n",
                          static_cast<unsigned long>(kCancelledReadLimitMs));
                Abandon(read.release());
                return kReadFailed;
            }
            DWORD ignored = 0;
            GetOverlappedResult(m_handle, &read->overlapped, &ignored, FALSE);
            return wait == WAIT_FAILED ? kReadFailed : static_cast<uint32_t>(wait);
        }
        DWORD transferred = 0;
        if (!GetOverlappedResult(m_handle, &read->overlapped, &transferred, FALSE)) {
            ORV_TRACE("Hid", "read failed: %s\n", LastErrorText(GetLastError()).c_str());
            return kReadFailed;
        }
        std::memcpy(report, read->buffer, kReportSize);
        return kReadOk;
    }

  private:
    // A read the driver still owns: its memory is left to it for the life of the process.
    static void Abandon(PendingRead* read) { (void)read; }

    HANDLE m_handle;
    bool m_overlapped;
};

class Win32Registration final : public INotifyRegistration {
  public:
    explicit Win32Registration(HDEVNOTIFY handle) : m_handle(handle) {}
    ~Win32Registration() override { UnregisterDeviceNotification(m_handle); }
    Win32Registration(const Win32Registration&) = delete;
    Win32Registration& operator=(const Win32Registration&) = delete;

  private:
    HDEVNOTIFY m_handle;
};

class Win32HidBackend final : public IHidBackend {
  public:
    std::vector<std::wstring> EnumerateInterfaces() override {
        GUID hidGuid;
        HidD_GetHidGuid(&hidGuid);
        HDEVINFO set =
            SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) {
            ORV_TRACE("Hid", "SetupDiGetClassDevs failed: %s\n",
                      LastErrorText(GetLastError()).c_str());
            return {};
        }
        std::vector<std::wstring> paths;
        // One detail buffer for the whole walk, sized by the first interface and again by any
        // interface whose path does not fit.
        std::vector<uint8_t> detail;
        for (DWORD index = 0; index < kMaxHidInterfaces; ++index) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof(data);
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, index, &data)) break;
            bool read = false;
            for (int attempt = 0; attempt < kDetailReadAttempts && !read; ++attempt) {
                if (detail.empty()) {
                    DWORD size = 0;
                    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
                    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) break;
                    detail.assign(size, 0);
                }
                auto* record = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.data());
                record->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
                if (SetupDiGetDeviceInterfaceDetailW(
                        set, &data, record, static_cast<DWORD>(detail.size()), nullptr, nullptr)) {
                    paths.emplace_back(record->DevicePath);
                    read = true;
                } else {
                    detail.clear();  // too small for this path: size it by this interface
                }
            }
            if (!read) {
                ORV_TRACE("Hid", "interface %lu skipped: its detail cannot be read (%s)\n",
                          static_cast<unsigned long>(index), LastErrorText(GetLastError()).c_str());
            }
        }
        SetupDiDestroyDeviceInfoList(set);
        return paths;
    }

    std::unique_ptr<IHidConnection> Open(const std::wstring& path, OpenAccess access) override {
        DWORD desired = GENERIC_READ | GENERIC_WRITE;
        DWORD flags = FILE_FLAG_OVERLAPPED;
        if (access == OpenAccess::kWrite) {
            desired = GENERIC_WRITE;
            flags = 0;
        } else if (access == OpenAccess::kRead) {
            desired = GENERIC_READ;
        }
        HANDLE handle = CreateFileW(path.c_str(), desired, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, flags, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<Win32Connection>(handle, flags == FILE_FLAG_OVERLAPPED);
    }

    std::unique_ptr<INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink* sink) override {
        // The system sends device-change messages to a window; the sink is the dialog's host.
        auto* host = dynamic_cast<plat::IDialogHost*>(sink);
        HWND window = host ? static_cast<HWND>(host->NativeWindow()) : nullptr;
        if (!window) return nullptr;
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        HidD_GetHidGuid(&filter.dbcc_classguid);
        HDEVNOTIFY handle =
            RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (!handle) return nullptr;
        return std::make_unique<Win32Registration>(handle);
    }
};

}  // namespace

std::unique_ptr<IHidBackend> MakeWin32HidBackend() { return std::make_unique<Win32HidBackend>(); }

}  // namespace dev
