// IHidBackend on hidraw: libudev lists the nodes and reports arrival and removal, and the
// reports go through the node itself.
//
// hidraw hands out unnumbered input reports without their report ID, so a read of this
// device yields 64 bytes and the backend puts the report ID 0 in front; writes go out as the
// whole 65-byte report, ID first, as the kernel expects. A read that fails (the node vanished,
// poll reported a hang-up) is kReadFailed: the caller treats the device as gone.
//
// The connection is the node's own file (open, HIDIOCGRAWINFO, poll, read, write), not
// hidapi's: hidapi 0.13.1's hid_open_path, when the node vanishes between its open and its
// first ioctl (a controller restarting after its update, under the final presence check),
// closes the device and then writes its error into the freed memory, freeing whatever lies
// there: the heap is corrupted and the program dies a little later. A node that vanishes at
// any step here only fails: no controller.
//
// The nodes are listed with libudev, which hidapi uses beneath as well, not with hidapi's
// hid_enumerate: hidapi 0.13.1 reads each node's attributes without checking them, and a node
// that vanishes while it lists them (a controller restarting after its update, another device
// unplugged) leaves it a null string: the program dies in strlen. Here such a node is only left
// out.
//
// Arrival and removal come from a udev monitor on the hidraw subsystem, watched by one thread
// per registration. The thread shares nothing with the rest of the program but the sink it
// posts to (which is safe from any thread), its stop pipe and libudev's process-wide state.
// Only the events of a controller's identities are posted: a mouse or a headset plugged in and
// out is none of the program's business, and every event passed on restarts its waits for a
// controller that re-enumerates. A removed node's identity can no longer be read from the
// system once it is gone, so the thread keeps the identity of every node it has seen.
//
// hidapi keeps one process-wide error string that hid_init and hid_exit free and replace on
// every call, and libudev, beneath hidapi, the listing and the monitor thread, has process-wide
// state of its own (the hash key it seeds on first use). Presence checks run on two threads at
// the end of an update (the worker's last check, the user-interface thread's removal probe),
// so every hidapi and libudev call runs under StackLock(): one lock for the
// process, as that state is one for the process. The node's own reads and writes touch no
// shared state and run outside it: a read blocks for its whole time-out and must not hold up
// the other thread's presence probe.
#include "device/hid_linux.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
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
// poll takes the time-out as an int; larger values are clamped to this.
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

// The USB port of the device behind a hidraw node, as the kernel names the USB device ("1-3",
// "3-1.2": bus, then the ports from the root hub down): where the controller is plugged in,
// which its restart and its mode switch leave unchanged; and the serial number that USB device
// reports. Both stay empty when the node has no USB device behind it or is gone. libudev: call
// under StackLock().
void UsbFactsOfLocked(const std::string& node, InterfaceFacts& facts) {
    const size_t slash = node.find_last_of('/');
    const std::string name = slash == std::string::npos ? node : node.substr(slash + 1);
    udev* context = udev_new();
    if (!context) return;
    if (udev_device* hidraw =
            udev_device_new_from_subsystem_sysname(context, "hidraw", name.c_str())) {
        // The parent is owned by its child: not unreferenced here.
        udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device");
        const char* sysname = usb ? udev_device_get_sysname(usb) : nullptr;
        if (sysname) facts.port = plat::Widen(sysname);
        const char* serial = usb ? udev_device_get_sysattr_value(usb, "serial") : nullptr;
        if (serial) facts.serial = plat::Widen(serial);
        udev_device_unref(hidraw);
    }
    udev_unref(context);
}

// The vendor and product ID of the device behind a hidraw node, as its HID device tells
// ("HID_ID=0003:00000483:00005750"); nullopt when they cannot be read (the node is gone, or
// there is no HID device behind it). libudev: call under StackLock().
std::optional<std::pair<uint16_t, uint16_t>> NodeIdsLocked(udev_device* hidraw) {
    // The parent is owned by its child: not unreferenced here.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    const char* id = hid ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
    unsigned bus = 0;
    unsigned vendorId = 0;
    unsigned productId = 0;
    if (!id || std::sscanf(id, "%x:%x:%x", &bus, &vendorId, &productId) != 3) return std::nullopt;
    return std::make_pair(static_cast<uint16_t>(vendorId), static_cast<uint16_t>(productId));
}

// Whether a controller is behind a hidraw node; nullopt when its IDs cannot be read.
std::optional<bool> IsControllerNodeLocked(udev_device* hidraw) {
    const auto ids = NodeIdsLocked(hidraw);
    if (!ids) return std::nullopt;
    return IsAcceptedPair(ids->first, ids->second);
}

struct ListedNode {
    std::string node;  // /dev/hidrawN
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

// The hidraw nodes present, in the system's order, each with its IDs. A node that cannot be
// read to the end (it vanished meanwhile) is left out. libudev: call under StackLock().
std::vector<ListedNode> ListNodesLocked(udev* context) {
    std::vector<ListedNode> listed;
    udev_enumerate* nodes = udev_enumerate_new(context);
    if (!nodes) return listed;
    if (udev_enumerate_add_match_subsystem(nodes, "hidraw") >= 0 &&
        udev_enumerate_scan_devices(nodes) >= 0) {
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(nodes)) {
            const char* syspath = udev_list_entry_get_name(entry);
            udev_device* device =
                syspath ? udev_device_new_from_syspath(context, syspath) : nullptr;
            if (!device) continue;
            const char* node = udev_device_get_devnode(device);
            const auto ids = NodeIdsLocked(device);
            if (node && ids) listed.push_back({node, ids->first, ids->second});
            udev_device_unref(device);
        }
    }
    udev_enumerate_unref(nodes);
    return listed;
}

// One open of a hidraw node, used by one thread at a time. Its identity is read once, when it
// is opened: what the node said then is what the connection is.
class LinuxConnection final : public IHidConnection {
  public:
    LinuxConnection(int fd, uint16_t vendorId, uint16_t productId)
        : m_fd(fd), m_vendorId(vendorId), m_productId(productId) {}
    ~LinuxConnection() override { close(m_fd); }
    LinuxConnection(const LinuxConnection&) = delete;
    LinuxConnection& operator=(const LinuxConnection&) = delete;

    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        vendorId = m_vendorId;
        productId = m_productId;
        return true;
    }

    bool Write(const Report& report) override {
        return write(m_fd, report, kReportSize) == static_cast<ssize_t>(kReportSize);
    }

    uint32_t Read(Report& report, uint32_t timeoutMs) override {
        const int wait =
            static_cast<int>(timeoutMs < kLongestReadTimeoutMs ? timeoutMs : kLongestReadTimeoutMs);
        pollfd ready{m_fd, POLLIN, 0};
        const int polled = poll(&ready, 1, wait);
        if (polled == 0) return kReadTimeout;
        if (polled < 0) {
            if (errno == EINTR) return kReadTimeout;
            ORV_TRACE("Hid", "hidraw poll failed: %s\n", std::strerror(errno));
            return kReadFailed;
        }
        if (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            ORV_TRACE("Hid", "hidraw read failed: the device is gone\n");
            return kReadFailed;
        }
        uint8_t payload[kReportSize - 1];
        const ssize_t got = read(m_fd, payload, sizeof payload);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) return kReadTimeout;
            ORV_TRACE("Hid", "hidraw read failed: %s\n", std::strerror(errno));
            return kReadFailed;
        }
        report[0] = 0;
        std::memcpy(report + 1, payload, static_cast<size_t>(got));
        std::memset(report + 1 + got, 0, sizeof payload - static_cast<size_t>(got));
        return kReadOk;
    }

  private:
    int m_fd;
    uint16_t m_vendorId;
    uint16_t m_productId;
};

// The monitor thread and its stop pipe. Destroying it stops the thread and waits for it;
// the thread notices the stop within kMonitorPollMs even if the wake-up byte were lost.
class UdevRegistration final : public INotifyRegistration {
  public:
    // Called under StackLock(): the nodes present now are looked at before the thread starts.
    UdevRegistration(udev* context, udev_monitor* monitor, int stopRead, int stopWrite,
                     plat::IDeviceEventSink* sink)
        : m_udev(context), m_monitor(monitor), m_stopRead(stopRead), m_stopWrite(stopWrite) {
        NotePresentNodesLocked();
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
    void NotePresentNodesLocked() {
        for (const ListedNode& listed : ListNodesLocked(m_udev)) {
            m_controllerNode[listed.node] = IsAcceptedPair(listed.vendorId, listed.productId);
        }
    }

    // Whether an event of `node` may be a controller's. A node whose identity was never read
    // counts as one: better a wait restarted for nothing than a controller's restart missed.
    // libudev: call under StackLock().
    bool ConcernsControllerLocked(udev_device* device, const char* node, uint32_t code) {
        std::optional<bool> controller = IsControllerNodeLocked(device);
        if (node) {
            const auto known = m_controllerNode.find(node);
            if (!controller && known != m_controllerNode.end()) controller = known->second;
            if (code == plat::kDbtDeviceRemoveComplete) {
                if (known != m_controllerNode.end()) m_controllerNode.erase(known);
            } else if (controller) {
                m_controllerNode[node] = *controller;
            }
        }
        return controller.value_or(true);
    }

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
            std::wstring path;
            {
                std::lock_guard<std::mutex> guard(StackLock());
                udev_device* device = udev_monitor_receive_device(m_monitor);
                if (!device) continue;
                const char* action = udev_device_get_action(device);
                const char* node = udev_device_get_devnode(device);
                if (node) path = plat::Widen(node);
                if (action && std::strcmp(action, "add") == 0) code = plat::kDbtDeviceArrival;
                if (action && std::strcmp(action, "remove") == 0) {
                    code = plat::kDbtDeviceRemoveComplete;
                }
                if (code && !ConcernsControllerLocked(device, node, code)) {
                    ORV_TRACE("Hid", "udev %s %s: not a controller, ignored\n", action,
                              node ? node : "(no node)");
                    code = 0;
                }
                if (code) ORV_TRACE("Hid", "udev %s %s\n", action, node ? node : "(no node)");
                udev_device_unref(device);
            }
            if (!code) continue;
            if (auto* detailed = dynamic_cast<IInterfaceEventSink*>(sink)) {
                detailed->PostInterfaceChange(code, path);
            } else {
                sink->PostDeviceChange(code);
            }
        }
    }

    udev* m_udev;
    udev_monitor* m_monitor;
    // Each hidraw node seen, by its device path: whether a controller is behind it. The monitor
    // thread's own (filled before it starts).
    std::map<std::string, bool> m_controllerNode;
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
            udev* context = udev_new();
            const std::vector<ListedNode> listed =
                context ? ListNodesLocked(context) : std::vector<ListedNode>{};
            if (context) udev_unref(context);
            for (const ListedNode& node : listed) {
                std::wstring path = plat::Widen(node.node);
                if (ids.count(path)) continue;  // one hidraw node, listed once
                ids[path] = {node.vendorId, node.productId};
                ORV_TRACE("Hid", "hidraw %s %04x:%04x\n", node.node.c_str(), node.vendorId,
                          node.productId);
                paths.push_back(std::move(path));
            }
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_ids = std::move(ids);
        m_problem.clear();  // each walk over the interfaces tells its own story
        return paths;
    }

    std::unique_ptr<IHidConnection> Open(const std::wstring& path, OpenAccess access) override {
        // hidraw has no separate read and write opens worth having: every access opens the
        // node read-write, as hidapi does.
        (void)access;
        const std::string node = plat::Narrow(path);
        const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            const int why = errno;
            ORV_TRACE("Hid", "cannot open %s: %s\n", node.c_str(), std::strerror(why));
            if ((why == EACCES || why == EPERM) && IsController(path)) {
                SetProblem(plat::Widen(plat::Format(
                    "No permission to open the controller at %s. Install the udev rule %s "
                    "(\"sudo cmake --install <build folder> --component cli\" puts it in "
                    "/etc/udev/rules.d), run \"sudo udevadm control --reload-rules && sudo "
                    "udevadm trigger\", then unplug the controller and plug it in again.",
                    node.c_str(), kUdevRuleName)));
            }
            return nullptr;
        }
        // Also the proof that this is a hidraw node. A node that vanished since its open
        // answers ENODEV.
        hidraw_devinfo info{};
        if (ioctl(fd, HIDIOCGRAWINFO, &info) < 0) {
            ORV_TRACE("Hid", "cannot identify %s: %s\n", node.c_str(), std::strerror(errno));
            close(fd);
            return nullptr;
        }
        if (IsController(path)) SetProblem({});
        return std::make_unique<LinuxConnection>(fd, static_cast<uint16_t>(info.vendor),
                                                 static_cast<uint16_t>(info.product));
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

    bool Describe(const std::wstring& path, InterfaceFacts& facts) override {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const auto found = m_ids.find(path);
            if (found == m_ids.end()) return false;
            facts.vendorId = found->second.first;
            facts.productId = found->second.second;
        }
        std::lock_guard<std::mutex> guard(StackLock());
        UsbFactsOfLocked(plat::Narrow(path), facts);
        return true;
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
