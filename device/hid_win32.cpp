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
// The device tree: a HID interface's USB parent and its location.
#include <cfgmgr32.h>
// The property keys defined here, not only declared: no import library carries them.
#include <initguid.h>
// initguid.h first.
#include <devpkey.h>

#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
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

// A HID interface is a collection of a USB interface of a USB device at most: three steps up.
constexpr int kMaxParentSteps = 4;

std::string LastErrorText(DWORD error) { return plat::Format("error %lu", error); }

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

bool HexWord(const std::wstring& text, size_t at, uint16_t& word) {
    if (at + 4 > text.size()) return false;
    uint16_t value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const wchar_t c = text[i];
        const int digit = c >= L'0' && c <= L'9'   ? c - L'0'
                          : c >= L'a' && c <= L'f' ? c - L'a' + 10
                                                   : -1;
        if (digit < 0) return false;
        value = static_cast<uint16_t>(value * 16 + digit);
    }
    word = value;
    return true;
}

std::wstring InstanceIdOf(DEVINST node) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1]{};
    if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return id;
}

// A string property of a device node; for a list of strings, its first.
std::wstring NodeString(DEVINST node, const DEVPROPKEY& key) {
    DEVPROPTYPE type = 0;
    ULONG size = 0;
    if (CM_Get_DevNode_PropertyW(node, &key, &type, nullptr, &size, 0) != CR_BUFFER_SMALL ||
        size == 0) {
        return {};
    }
    std::vector<uint8_t> buffer(size + sizeof(wchar_t), 0);
    if (CM_Get_DevNode_PropertyW(node, &key, &type, buffer.data(), &size, 0) != CR_SUCCESS ||
        (type != DEVPROP_TYPE_STRING && type != DEVPROP_TYPE_STRING_LIST)) {
        return {};
    }
    return reinterpret_cast<const wchar_t*>(buffer.data());
}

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
    bool Describe(const std::wstring& path, InterfaceFacts& facts) override {
        DEVINST node = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const auto found = m_nodes.find(path);
            if (found == m_nodes.end()) return false;
            node = found->second;
        }
        InterfaceFacts described;
        if (!win32names::IdsOfInterfacePath(path, described.vendorId, described.productId)) {
            return false;
        }
        // The place is the USB device's: its interfaces and collections lie below it, and it
        // stays at its port when it restarts under other interface paths. Nothing found (no USB
        // device behind the interface): no port, and the path names the controller.
        for (int step = 0; node && step < kMaxParentSteps; ++step) {
            DEVINST parent = 0;
            if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
            node = parent;
            const std::wstring id = InstanceIdOf(node);
            if (!win32names::IsUsbDeviceInstance(id)) continue;
            described.port = NodeString(node, DEVPKEY_Device_LocationInfo);
            if (described.port.empty()) {
                described.port = NodeString(node, DEVPKEY_Device_LocationPaths);
            }
            described.serial = win32names::SerialOfUsbInstance(id);
            break;
        }
        facts = described;
        return true;
    }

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
        std::map<std::wstring, DEVINST> nodes;
        // One detail buffer for the whole walk, sized by the first interface and again by any
        // interface whose path does not fit.
        std::vector<uint8_t> detail;
        for (DWORD index = 0; index < kMaxHidInterfaces; ++index) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof(data);
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, index, &data)) break;
            bool read = false;
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof(device);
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
                        set, &data, record, static_cast<DWORD>(detail.size()), nullptr, &device)) {
                    paths.emplace_back(record->DevicePath);
                    nodes[paths.back()] = device.DevInst;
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
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_nodes = std::move(nodes);
        }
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

  private:
    // The device node of each interface of the last listing, for Describe. The user-interface
    // thread and the worker both list; the lock keeps the two from tearing it.
    std::mutex m_lock;
    std::map<std::wstring, DEVINST> m_nodes;
};

}  // namespace

std::unique_ptr<IHidBackend> MakeWin32HidBackend() { return std::make_unique<Win32HidBackend>(); }

namespace win32names {

bool IdsOfInterfacePath(const std::wstring& path, uint16_t& vendorId, uint16_t& productId) {
    const std::wstring lower = Lower(path);
    const size_t vid = lower.find(L"vid_");
    const size_t pid = lower.find(L"pid_");
    uint16_t v = 0;
    uint16_t p = 0;
    if (vid == std::wstring::npos || pid == std::wstring::npos || !HexWord(lower, vid + 4, v) ||
        !HexWord(lower, pid + 4, p)) {
        return false;
    }
    vendorId = v;
    productId = p;
    return true;
}

bool IsUsbDeviceInstance(const std::wstring& instanceId) {
    const std::wstring lower = Lower(instanceId);
    return lower.rfind(L"usb\\", 0) == 0 && lower.find(L"&mi_") == std::wstring::npos;
}

std::wstring SerialOfUsbInstance(const std::wstring& instanceId) {
    const size_t slash = instanceId.find_last_of(L'\\');
    if (slash == std::wstring::npos) return {};
    const std::wstring last = instanceId.substr(slash + 1);
    return last.find(L'&') == std::wstring::npos ? last : std::wstring();
}

}  // namespace win32names

}  // namespace dev
