// IHidBackend on hidapi (hidraw) and libudev.
//
// hidraw hands out unnumbered input reports without their report ID, so a read of this
// device yields 64 bytes and the backend puts the report ID 0 in front; writes go out as the
// whole 65-byte report, ID first, as the kernel expects. A read that fails (the node vanished,
// poll reported a hang-up) is kReadFailed: the caller treats the device as gone.
//
// Arrival and removal come from a udev monitor on the hidraw subsystem, watched by one thread
// per registration. The thread shares nothing with the rest of the program but the sink it
// posts to (which is safe from any thread), its stop pipe and libudev's process-wide state.
//
// hidapi (0.13 on hidraw) keeps one process-wide error string. hid_init, hid_exit,
// hid_enumerate and hid_open_path free and replace it on every call, and so does
// hid_get_device_info whenever a node's sysfs entries vanish under it (its report descriptor can
// no longer be read: a controller restarting after its update). At the end of an update the
// presence checks run on two threads (the worker's last check, the user-interface thread's
// removal probe), so two such calls could free the same string twice and corrupt the heap.
// libudev, beneath hidapi and under the monitor thread, has process-wide state of its own (the
// hash key it seeds on first use). So every hidapi call that can reach that state, and every
// libudev call, runs under StackLock(): one lock for the process, as that state is one for the
// process. hid_read_timeout and hid_write touch only their own device (its error string and its
// file), and a connection is used by one thread at a time, so they run outside the lock: a read
// blocks for its whole time-out and must not hold up the other thread's presence probe.
#include "device/hid_linux.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "device/Hid.h"
#include "platform/DialogHost.h"
#include "platform/Trace.h"

namespace dev {
namespace {

// Longest wait of the monitor thread's poll; the stop pipe wakes it at once, this bounds
// how long a lost wake-up could keep the thread alive.
constexpr int kMonitorPollMs = 250;
// hidapi takes the time-out as an int; larger values are clamped to this.
constexpr uint32_t kLongestReadTimeoutMs = 0x7FFFFFFF;

// Serializes hidapi and libudev; see the top of this file.
std::mutex& StackLock() {
    static std::mutex lock;
    return lock;
}

bool IsAcceptedPair(uint16_t vendorId, uint16_t productId) {
    return (vendorId == kStVendorId && productId == kAppProductId) ||
           (vendorId == kOwnVendorId && productId == kAppProductId) ||
           (vendorId == kOwnVendorId && productId == kBootProductId);
}

class LinuxConnection final : public IHidConnection {
  public:
    explicit LinuxConnection(hid_device* device) : m_device(device) {}
    ~LinuxConnection() override {
        std::lock_guard<std::mutex> guard(StackLock());
        hid_close(m_device);
    }
    LinuxConnection(const LinuxConnection&) = delete;
    LinuxConnection& operator=(const LinuxConnection&) = delete;

    // A node that vanishes between its open and this read is no controller: false.
    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        std::wstring problem;
        {
            std::lock_guard<std::mutex> guard(StackLock());
            const hid_device_info* info = hid_get_device_info(m_device);
            if (info) {
                vendorId = info->vendor_id;
                productId = info->product_id;
                return true;
            }
            problem = ErrorTextLocked();
        }
        ORV_TRACE("Hid", "no device information: %s\n", plat::Narrow(problem).c_str());
        return false;
    }

    bool Write(const Report& report) override {
        return hid_write(m_device, report, kReportSize) == static_cast<int>(kReportSize);
    }

    uint32_t Read(Report& report, uint32_t timeoutMs) override {
        uint8_t payload[kReportSize - 1];
        const int wait =
            static_cast<int>(timeoutMs < kLongestReadTimeoutMs ? timeoutMs : kLongestReadTimeoutMs);
        const int got = hid_read_timeout(m_device, payload, sizeof payload, wait);
        if (got == 0) return kReadTimeout;
        if (got < 0) {
            std::wstring problem;
            {
                std::lock_guard<std::mutex> guard(StackLock());
                problem = ErrorTextLocked();
            }
            ORV_TRACE("Hid", "hidraw read failed: %s\n", plat::Narrow(problem).c_str());
            return kReadFailed;
        }
        report[0] = 0;
        std::memcpy(report + 1, payload, static_cast<size_t>(got));
        std::memset(report + 1 + got, 0, sizeof payload - static_cast<size_t>(got));
        return kReadOk;
    }

  private:
    // The device's own error text, copied while the lock is held.
    std::wstring ErrorTextLocked() {
        const wchar_t* text = hid_error(m_device);
        return text ? text : L"unknown error";
    }

    hid_device* m_device;
};

// The monitor thread and its stop pipe. Destroying it stops the thread and waits for it;
// the thread notices the stop within kMonitorPollMs even if the wake-up byte were lost.
class UdevRegistration final : public INotifyRegistration {
  public:
    UdevRegistration(udev* context, udev_monitor* monitor, int stopRead, int stopWrite,
                     plat::IDeviceEventSink* sink)
        : m_udev(context), m_monitor(monitor), m_stopRead(stopRead), m_stopWrite(stopWrite) {
        m_thread = std::thread([this, sink] { Run(sink); });
    }
    ~UdevRegistration() override {
        m_stop.store(true);
        const char wake = 1;
        [[maybe_unused]] const ssize_t written = write(m_stopWrite, &wake, 1);
        m_thread.join();
        close(m_stopRead);
        close(m_stopWrite);
        std::lock_guard<std::mutex> guard(StackLock());
        udev_monitor_unref(m_monitor);
        udev_unref(m_udev);
    }
    UdevRegistration(const UdevRegistration&) = delete;
    UdevRegistration& operator=(const UdevRegistration&) = delete;

  private:
    void Run(plat::IDeviceEventSink* sink) {
        pollfd fds[2] = {{udev_monitor_get_fd(m_monitor), POLLIN, 0}, {m_stopRead, POLLIN, 0}};
        while (!m_stop.load()) {
            const int ready = poll(fds, 2, kMonitorPollMs);
            if (ready < 0 && errno != EINTR) {
                ORV_TRACE("Hid", "udev monitor poll failed: %s\n", std::strerror(errno));
                return;
            }
            if (ready <= 0 || fds[1].revents) continue;
            if (!(fds[0].revents & POLLIN)) continue;
            uint32_t code = 0;
            {
                std::lock_guard<std::mutex> guard(StackLock());
                udev_device* device = udev_monitor_receive_device(m_monitor);
                if (!device) continue;
                const char* action = udev_device_get_action(device);
                const char* node = udev_device_get_devnode(device);
                if (action && std::strcmp(action, "add") == 0) code = plat::kDbtDeviceArrival;
                if (action && std::strcmp(action, "remove") == 0) {
                    code = plat::kDbtDeviceRemoveComplete;
                }
                if (code) ORV_TRACE("Hid", "udev %s %s\n", action, node ? node : "(no node)");
                udev_device_unref(device);
            }
            if (code) sink->PostDeviceChange(code);
        }
    }

    udev* m_udev;
    udev_monitor* m_monitor;
    int m_stopRead;
    int m_stopWrite;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class LinuxHidBackend final : public IHidBackend {
  public:
    LinuxHidBackend() {
        std::lock_guard<std::mutex> guard(StackLock());
        if (hid_init() != 0) ORV_TRACE("Hid", "hid_init failed\n");
    }
    ~LinuxHidBackend() override {
        std::lock_guard<std::mutex> guard(StackLock());
        hid_exit();
    }

    std::vector<std::wstring> EnumerateInterfaces() override {
        std::vector<std::wstring> paths;
        std::map<std::wstring, std::pair<uint16_t, uint16_t>> ids;
        {
            std::lock_guard<std::mutex> guard(StackLock());
            hid_device_info* list = hid_enumerate(0, 0);
            for (const hid_device_info* info = list; info; info = info->next) {
                if (!info->path) continue;
                std::wstring path = plat::Widen(info->path);
                if (ids.count(path)) continue;  // one hidraw node, listed once
                ids[path] = {info->vendor_id, info->product_id};
                ORV_TRACE("Hid", "hidraw %s %04x:%04x\n", info->path, info->vendor_id,
                          info->product_id);
                paths.push_back(std::move(path));
            }
            hid_free_enumeration(list);
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_ids = std::move(ids);
        m_problem.clear();  // each walk over the interfaces tells its own story
        return paths;
    }

    std::unique_ptr<IHidConnection> Open(const std::wstring& path, OpenAccess access) override {
        // hidraw has no separate read and write opens worth having: every access opens the
        // node read-write, which is what hidapi does.
        (void)access;
        const std::string node = plat::Narrow(path);
        hid_device* device = nullptr;
        {
            std::lock_guard<std::mutex> guard(StackLock());
            device = hid_open_path(node.c_str());
        }
        if (device) {
            if (IsController(path)) SetProblem({});
            return std::make_unique<LinuxConnection>(device);
        }
        // hidapi's error path may overwrite errno; ask the node itself why.
        const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        const int why = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        ORV_TRACE("Hid", "cannot open %s: %s\n", node.c_str(),
                  why ? std::strerror(why) : "not a hidraw device");
        if ((why == EACCES || why == EPERM) && IsController(path)) {
            SetProblem(plat::Widen(plat::Format(
                "No permission to open the controller at %s. Install the udev rule %s "
                "(\"sudo cmake --install <build folder>\" puts it in /etc/udev/rules.d), run "
                "\"sudo udevadm control --reload-rules && sudo udevadm trigger\", then unplug "
                "the controller and plug it in again.",
                node.c_str(), kUdevRuleName)));
        }
        return nullptr;
    }

    std::unique_ptr<INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink* sink) override {
        if (!sink) return nullptr;
        std::lock_guard<std::mutex> guard(StackLock());
        udev* context = udev_new();
        if (!context) return nullptr;
        udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
        int stop[2] = {-1, -1};
        const bool ready =
            monitor &&
            udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) >= 0 &&
            udev_monitor_enable_receiving(monitor) >= 0 && pipe2(stop, O_CLOEXEC) == 0;
        if (!ready) {
            ORV_TRACE("Hid", "udev monitor unavailable: %s\n", std::strerror(errno));
            if (monitor) udev_monitor_unref(monitor);
            udev_unref(context);
            return nullptr;
        }
        return std::make_unique<UdevRegistration>(context, monitor, stop[0], stop[1], sink);
    }

    std::wstring LastOpenProblem() override {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_problem;
    }

  private:
    bool IsController(const std::wstring& path) {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_ids.find(path);
        return found != m_ids.end() && IsAcceptedPair(found->second.first, found->second.second);
    }
    void SetProblem(std::wstring text) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_problem = std::move(text);
    }

    // Presence checks run on the user-interface thread and, at the end of an update, on the
    // worker; the lock keeps the two from tearing these.
    std::mutex m_lock;
    std::map<std::wstring, std::pair<uint16_t, uint16_t>> m_ids;
    std::wstring m_problem;
};

}  // namespace

std::unique_ptr<IHidBackend> MakeLinuxHidBackend() { return std::make_unique<LinuxHidBackend>(); }

}  // namespace dev
