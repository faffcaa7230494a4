#include "tests/e2e/HidrawBus.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "platform/Trace.h"

namespace e2e {
namespace {

// A vendor-defined collection with one 64-byte input and one 64-byte output report and no
// report IDs, as the controller declares it.
const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8
    0x95, 0x40,        //   report count 64
    0x09, 0x01,        //   usage 1
    0x81, 0x02,        //   input (data, variable, absolute)
    0x95, 0x40,        //   report count 64
    0x09, 0x01,        //   usage 1
    0x91, 0x02,        //   output (data, variable, absolute)
    0xC0,              // end collection
};
constexpr uint16_t kBusUsb = 3;
// How long a node's socket may take to start listening: umockdev's worker thread does it
// within milliseconds; only a hung worker takes this long.
constexpr int kListenLimitMs = 30'000;

std::string Hex4(uint16_t value) { return plat::Format("%04x", value); }

}  // namespace

struct HidrawBus::Node {
    HidrawBus* owner = nullptr;
    std::wstring simPath;
    sim::Controller* controller = nullptr;  // null for a foreign device
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    int index = 0;
    std::string devnode;  // /dev/hidrawN
    std::string usbPath, interfacePath, hidPath, hidrawPath;
    std::string name;
    std::string pty;  // the doorbell's side that the node is a link to
    int master = -1;  // the doorbell's side that rings and hangs up
    int slave = -1;   // the harness's own open of the doorbell, to take the byte back
    // The session that has the doorbell as its controlling terminal (see HoldTerminal).
    pid_t holder = -1;
    UMockdevIoctlBase* handler = nullptr;
    std::unique_ptr<dev::IHidConnection> wire;  // the harness's end of the controller
    std::thread pump;
    std::atomic<bool> stop{false};
    std::atomic<bool> dead{false};
    // Gone from the bus while the handler stays for the program's open files.
    std::atomic<bool> removed{false};

    // A write to the controller wakes the pump, so that its reply is passed on when it is due,
    // not at the end of the pump's turn: a turn that began before the write would otherwise
    // hold every exchange up for up to kPumpReadMs.
    std::mutex wakeLock;
    std::condition_variable wake;
    bool writePending = false;

    std::mutex lock;
    std::map<UMockdevIoctlClient*, std::deque<std::vector<uint8_t>>> queues;
    std::vector<UMockdevIoctlClient*> order;  // clients by age, newest last
    UMockdevIoctlClient* lastReader = nullptr;
    bool rung = false;

    ~Node() {
        DropClientsLocked(false);
        HangUpLocked();
    }

    // Forgets the clients whose file has been closed (or whose process died), or all of them.
    // umockdev does not tell of a closed file reliably (client-vanished may never come, a
    // killed process's least of all), but a client's connected property does. Each client is
    // held by a reference while it is here, so that a later open cannot get its address and
    // with it the reports the closed file had left unread: a real hidraw file starts empty.
    void DropClientsLocked(bool onlyClosed) {
        for (auto it = order.begin(); it != order.end();) {
            UMockdevIoctlClient* client = *it;
            if (onlyClosed && umockdev_ioctl_client_get_connected(client)) {
                ++it;
                continue;
            }
            queues.erase(client);
            if (lastReader == client) lastReader = nullptr;
            it = order.erase(it);
            g_object_unref(client);
        }
    }

    // The client that poll() is answered for: the one that read last, else the newest.
    UMockdevIoctlClient* ReaderLocked() {
        if (lastReader && queues.count(lastReader)) return lastReader;
        return order.empty() ? nullptr : order.back();
    }
    // Rings while the reader has a report waiting. Once the node is removed it hangs up as soon
    // as the reader has fetched what was buffered (or has gone): hidraw hands a vanished
    // device's buffered reports out before its reads fail, however long the program takes.
    void DoorbellLocked() {
        if (master < 0) return;
        UMockdevIoctlClient* reader = ReaderLocked();
        const bool want = reader && !queues[reader].empty();
        if (removed && !want) {
            HangUpLocked();
            return;
        }
        if (want && !rung) {
            const char ring = 1;
            rung = write(master, &ring, 1) == 1;
        } else if (!want && rung) {
            char ring = 0;
            rung = read(slave, &ring, 1) != 1;
        }
    }
    // Every open file of the node reports POLLHUP from now on, as a vanished hidraw device's do.
    void HangUpLocked() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
        master = slave = -1;
        rung = false;
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            holder = -1;
        }
    }

    void Pump() {
        bool more = false;  // the last turn passed a report on: there may be another behind it
        while (!stop.load()) {
            bool replyDue = false;
            if (!more) {
                std::unique_lock<std::mutex> hold(wakeLock);
                // Reports the controller sends unasked are looked for once a turn.
                wake.wait_for(hold, std::chrono::milliseconds(kPumpReadMs),
                              [this] { return writePending || stop.load(); });
                replyDue = writePending;
                writePending = false;
            }
            if (stop.load()) return;
            dev::Report report{};
            const uint32_t result = wire->Read(report, replyDue ? kPumpReadMs : 0);
            if (result == dev::kReadFailed) {
                dead = true;
                return;
            }
            more = result == dev::kReadOk;
            if (!more) continue;
            std::lock_guard<std::mutex> guard(lock);
            // A report that comes while no file is open is lost, as with hidraw.
            DropClientsLocked(true);
            // hidraw hands out unnumbered reports without their report ID.
            for (auto& [client, queue] : queues) {
                queue.emplace_back(report + 1, report + dev::kReportSize);
                if (queue.size() > kClientQueueReports) queue.pop_front();
            }
            DoorbellLocked();
        }
    }
    void WakePump() {
        {
            std::lock_guard<std::mutex> hold(wakeLock);
            writePending = true;
        }
        wake.notify_one();
    }

    static void Connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        Node& node = *static_cast<Node*>(self);
        std::lock_guard<std::mutex> guard(node.lock);
        node.DropClientsLocked(true);
        if (node.queues.count(client)) return;
        g_object_ref(client);
        node.queues[client];
        node.order.push_back(client);
        node.DoorbellLocked();
    }
    static void Vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        Node& node = *static_cast<Node*>(self);
        std::lock_guard<std::mutex> guard(node.lock);
        const auto held = std::find(node.order.begin(), node.order.end(), client);
        if (held != node.order.end()) {
            node.queues.erase(client);
            node.order.erase(held);
            if (node.lastReader == client) node.lastReader = nullptr;
            g_object_unref(client);
        }
        node.DropClientsLocked(true);
        node.DoorbellLocked();
    }
    static gboolean Read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        Node& node = *static_cast<Node*>(self);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::unique_lock<std::mutex> guard(node.lock);
        const auto found = node.queues.find(client);
        if (found != node.queues.end()) node.lastReader = client;
        if (found == node.queues.end() || found->second.empty()) {
            // Nothing buffered: what a non-blocking hidraw read says; hidapi takes it as a
            // time-out. A vanished device has nothing more to come.
            node.DoorbellLocked();
            guard.unlock();
            umockdev_ioctl_client_complete(client, -1, node.removed ? EIO : EAGAIN);
            return TRUE;
        }
        const std::vector<uint8_t> payload = std::move(found->second.front());
        found->second.pop_front();
        node.DoorbellLocked();
        guard.unlock();
        const size_t n = std::min(payload.size(), static_cast<size_t>(arg->data_len));
        std::memcpy(arg->data, payload.data(), n);
        umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
        return TRUE;
    }
    static gboolean Write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        Node& node = *static_cast<Node*>(self);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        dev::Report report{};
        const size_t n = std::min(static_cast<size_t>(arg->data_len), size_t{dev::kReportSize});
        std::memcpy(report, arg->data, n);
        // Report ID 0 is not sent on the wire; the controller sees the 64 bytes behind it.
        const bool written = !node.dead && !node.removed && node.wire->Write(report);
        if (written) {
            node.WakePump();
            node.owner->OnWritten();
        }
        umockdev_ioctl_client_complete(client, written ? static_cast<glong>(arg->data_len) : -1,
                                       written ? 0 : EIO);
        return TRUE;
    }
    static gboolean Ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        Node& node = *static_cast<Node*>(self);
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        const unsigned type = _IOC_TYPE(request);
        const unsigned nr = _IOC_NR(request);
        const size_t size = _IOC_SIZE(request);
        if (type != 'H' || !arg || size == 0) {
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
        }
        if (node.removed) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        // The argument is the caller's pointer: its memory is fetched into a local copy that
        // completing the call writes back.
        GError* error = nullptr;
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
        if (!data) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        glong result = 0;
        int code = 0;
        if (request == HIDIOCGRDESCSIZE) {
            const int descriptorSize = sizeof kReportDescriptor;
            std::memcpy(data->data, &descriptorSize, sizeof descriptorSize);
        } else if (request == HIDIOCGRDESC) {
            hidraw_report_descriptor descriptor{};
            std::memcpy(&descriptor, data->data, sizeof descriptor);
            const uint32_t n = std::min<uint32_t>(descriptor.size, sizeof kReportDescriptor);
            descriptor.size = n;
            std::memcpy(descriptor.value, kReportDescriptor, n);
            std::memcpy(data->data, &descriptor, sizeof descriptor);
        } else if (request == HIDIOCGRAWINFO) {
            hidraw_devinfo info{};
            info.bustype = kBusUsb;
            info.vendor = static_cast<int16_t>(node.vendorId);
            info.product = static_cast<int16_t>(node.productId);
            std::memcpy(data->data, &info, sizeof info);
        } else if (nr == _IOC_NR(HIDIOCGRAWNAME(0)) && _IOC_DIR(request) == _IOC_READ) {
            const size_t n = std::min(size, node.name.size() + 1);
            std::memcpy(data->data, node.name.c_str(), n);
            result = static_cast<glong>(n);
        } else {
            result = -1;
            code = EINVAL;
        }
        umockdev_ioctl_client_complete(client, result, code);
        g_object_unref(data);
        return TRUE;
    }
};

namespace {

// umockdev starts listening on a node's socket on its own thread, after attaching returns; a
// program that opens the node before then is ended by the preload ("Failed to connect to ioctl
// socket"). So the node is announced only once its socket takes a connection.
bool WaitUntilListening(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kListenLimitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return false;
        const bool taken =
            connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        if (taken) return true;
        std::this_thread::yield();
    }
    return false;
}

// A terminal becomes the controlling terminal of a session leader that opens it without
// O_NOCTTY, unless it is some session's already; hidraw nodes never are. A program that opens
// its hidraw node that way as a session leader (Wine's winedevice.exe) would take the doorbell
// for its terminal, and its hang-up at the controller's removal would end that program with
// SIGHUP. So the doorbell is given a session of its own before it is announced: a process that
// only holds it, in a new session, and is ended when the doorbell hangs up. Every fd but the
// terminal is closed in it, so that it keeps none of the harness's pipes open.
pid_t HoldTerminal(const char* terminal) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The new session comes first, then the open that makes the terminal its own.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&actions, 0, terminal, O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 1);
    char sleep[] = "sleep";
    char forever[] = "infinity";
    char* argv[] = {sleep, forever, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, sleep, &actions, &attributes, argv, envp) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

std::function<void(const std::string&)>& FaultHandler() {
    static std::function<void(const std::string&)> handler;
    return handler;
}

// A fault of the emulation itself, not of the program: it must not pass for the program's.
void HarnessFault(const std::string& what) {
    if (FaultHandler()) {
        FaultHandler()(what);
        return;
    }
    std::fprintf(stderr, "emulated hidraw: %s\n", what.c_str());
    std::abort();
}

}  // namespace

void SetHarnessFaultHandler(std::function<void(const std::string&)> handler) {
    FaultHandler() = std::move(handler);
}

HidrawBus::HidrawBus(sim::Bus& bus) : m_bus(bus) {
    m_backend = sim::MakeSimBackend(m_bus, m_clock);
    m_testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(m_testbed);
    m_root = root;
    g_free(root);
    m_registration = m_backend->RegisterNotification(this);
    Sync();
    m_hotplug = std::thread([this] { HotplugLoop(); });
}

HidrawBus::~HidrawBus() {
    {
        std::lock_guard<std::mutex> guard(m_hotplugLock);
        m_stop = true;
    }
    m_hotplugWake.notify_all();
    m_hotplug.join();
    m_registration.reset();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& node : m_nodes) RemoveNode(*node);
        for (auto& node : m_nodes) ReleaseNode(*node, true);
        for (auto& node : m_removed) ReleaseNode(*node, true);
        m_nodes.clear();
        m_removed.clear();
    }
    g_object_unref(m_testbed);
}

void HidrawBus::SetWriteHook(std::function<void(size_t)> hook) {
    std::lock_guard<std::mutex> guard(m_hookLock);
    m_hook = std::move(hook);
}

void HidrawBus::OnWritten() {
    const size_t count = ++m_written;
    std::function<void(size_t)> hook;
    {
        std::lock_guard<std::mutex> guard(m_hookLock);
        hook = m_hook;
    }
    if (hook) hook(count);
}

void HidrawBus::SetReenumeration(const Reenumeration& how) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_reenumeration = how;
}

void HidrawBus::SetKernelLikeRemoval(bool on) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_kernelLikeRemoval = on;
}

bool HidrawBus::SetNoAccess(const std::string& devnode) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& node : m_nodes) {
        if (node->devnode == devnode) return chmod(node->pty.c_str(), 0) == 0;
    }
    return false;
}

std::vector<std::string> HidrawBus::Nodes() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> nodes;
    for (auto& node : m_nodes) nodes.push_back(node->devnode);
    return nodes;
}

void HidrawBus::PostDeviceChange(uint32_t) {
    {
        std::lock_guard<std::mutex> guard(m_hotplugLock);
        m_hotplugPending = true;
    }
    m_hotplugWake.notify_all();
}

void HidrawBus::KeepReplugging(uint16_t vendorId, uint16_t productId, int halfPeriodMs) {
    {
        std::lock_guard<std::mutex> guard(m_hotplugLock);
        m_restless = Restless{vendorId, productId, std::chrono::milliseconds(halfPeriodMs),
                              std::chrono::steady_clock::now(), false};
        m_hotplugPending = true;  // the loop may be waiting with no time to wake at
    }
    m_hotplugWake.notify_all();
}

void HidrawBus::HotplugLoop() {
    std::unique_lock<std::mutex> guard(m_hotplugLock);
    std::optional<Time> due;
    for (;;) {
        const auto woken = [this] { return m_stop || m_hotplugPending; };
        std::optional<Time> wake = due;
        if (m_restless) wake = wake ? std::min(*wake, m_restless->next) : m_restless->next;
        if (wake) {
            m_hotplugWake.wait_until(guard, *wake, woken);
        } else {
            m_hotplugWake.wait(guard, woken);
        }
        if (m_stop) return;
        m_hotplugPending = false;
        // The restless device's turn: its events come through the bus, as a controller's do.
        std::optional<Restless> turn;
        if (m_restless && m_restless->next <= std::chrono::steady_clock::now()) {
            m_restless->plugged = !m_restless->plugged;
            m_restless->next += m_restless->halfPeriod;
            turn = m_restless;
        }
        guard.unlock();
        if (turn) {
            if (turn->plugged) {
                m_bus.PlugForeignDevice(turn->vendorId, turn->productId);
            } else {
                m_bus.UnplugForeignDevice(turn->vendorId, turn->productId);
            }
            ++m_replugs;
        }
        due = Sync();
        guard.lock();
    }
}

std::optional<HidrawBus::Time> HidrawBus::Sync() {
    std::lock_guard<std::mutex> guard(m_lock);
    // A node whose controller left the bus or came back as another identity goes first, as
    // the kernel removes the old interface before the new one appears.
    for (auto it = m_nodes.begin(); it != m_nodes.end();) {
        Node& node = **it;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        const bool alive = !node.dead && node.wire->GetAttributes(vendorId, productId) &&
                           vendorId == node.vendorId && productId == node.productId;
        if (alive) {
            ++it;
            continue;
        }
        RemoveNode(node);
        // Still plugged in: the controller re-enumerates by itself, and how it comes back is
        // the test's choice. Its clock starts once the old node is gone.
        if (node.controller && node.controller->IsPlugged()) {
            m_leftAt[node.controller] = std::chrono::steady_clock::now();
        }
        m_removed.push_back(std::move(*it));
        it = m_nodes.erase(it);
    }
    // The interfaces first: a controller that re-enumerates in between leaves a stale path,
    // which AddNode cannot open, rather than a new one taken for a stranger.
    const std::vector<std::wstring> paths = m_backend->EnumerateInterfaces();
    std::map<std::wstring, sim::Controller*> controllers;
    for (sim::Controller* controller : m_bus.Present())
        controllers[controller->Path()] = controller;
    const Time now = std::chrono::steady_clock::now();
    std::optional<Time> due;
    for (const std::wstring& path : paths) {
        const bool known = std::any_of(m_nodes.begin(), m_nodes.end(),
                                       [&](const auto& node) { return node->simPath == path; });
        if (known) continue;
        const auto found = controllers.find(path);
        sim::Controller* controller = found == controllers.end() ? nullptr : found->second;
        // The controller re-enumerated after its old node was looked at above: the old node goes
        // at the next look (the re-enumeration's own events bring one) before the new one comes,
        // or the new one would meet the old one's devices on the same USB port.
        if (controller && std::any_of(m_nodes.begin(), m_nodes.end(), [&](const auto& node) {
                return node->controller == controller;
            })) {
            continue;
        }
        const auto left = m_leftAt.find(controller);
        if (controller && left != m_leftAt.end()) {
            if (m_reenumeration.neverReturns) continue;
            const Time back =
                left->second + std::chrono::milliseconds(m_reenumeration.returnAfterMs);
            if (back > now) {
                due = due ? std::min(*due, back) : back;
                continue;
            }
            m_leftAt.erase(left);
        }
        AddNode(path, controller);
    }
    return due;
}

void HidrawBus::AddNode(const std::wstring& simPath, sim::Controller* controller) {
    auto node = std::make_unique<Node>();
    node->owner = this;
    node->simPath = simPath;
    node->controller = controller;
    node->wire = m_backend->Open(simPath, dev::OpenAccess::kProbe);
    if (!node->wire || !node->wire->GetAttributes(node->vendorId, node->productId)) return;

    // The lowest free minor, as hidraw numbers its nodes. With kernel-like removal a removed
    // node that the program still holds open keeps its minor; else it gives it up here.
    for (auto& gone : m_removed) ReleaseNode(*gone, false);
    const auto taken = [&](int minor) {
        const auto holds = [&](const auto& other) { return other->index == minor; };
        return std::any_of(m_nodes.begin(), m_nodes.end(), holds) ||
               (m_kernelLikeRemoval &&
                std::any_of(m_removed.begin(), m_removed.end(),
                            [&](const auto& other) { return other->handler && holds(other); }));
    };
    int index = 0;
    while (taken(index)) ++index;
    for (auto& gone : m_removed) {
        if (gone->index == index) ReleaseNode(*gone, true);
    }
    node->index = index;
    node->devnode = plat::Format("/dev/hidraw%d", index);
    node->name = plat::Format("Orvane Gamepad %s", node->productId == 0x3002 ? "Boot" : "");

    char slaveName[128] = {};
    if (openpty(&node->master, &node->slave, slaveName, nullptr, nullptr) != 0) return;
    node->pty = slaveName;
    // The program must not inherit the doorbell's master: it would keep the pty from hanging up.
    fcntl(node->master, F_SETFD, FD_CLOEXEC);
    fcntl(node->slave, F_SETFD, FD_CLOEXEC);
    termios raw{};
    tcgetattr(node->slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(node->slave, TCSANOW, &raw);
    fcntl(node->slave, F_SETFL, fcntl(node->slave, F_GETFL) | O_NONBLOCK);
    node->holder = HoldTerminal(slaveName);
    if (node->holder < 0) {
        HarnessFault(
            plat::Format("%s could not be given a session of its own: a program that "
                         "opens it could take it for its terminal",
                         slaveName));
    }
    // By its name, not its descriptor: openpty makes the descriptor behind ThreadSanitizer's
    // back, and on this thread a number the test thread has just closed would look reused.
    struct stat slaveStat {};
    stat(slaveName, &slaveStat);
    // The preload fakes stat() of the node but not fstat() of an open one, which shows the
    // pty: the dev attribute must name the pty's numbers for hidapi's lookup to find the device.
    // libudev takes the numbers from the uevent's MAJOR and MINOR, the kernel's dev attribute
    // carries them as well.
    const std::string devMajor = plat::Format("%u", major(slaveStat.st_rdev));
    const std::string devMinor = plat::Format("%u", minor(slaveStat.st_rdev));
    const std::string majorMinor = devMajor + ":" + devMinor;

    // The node is made ready before its devices are added: umockdev announces each device as it
    // is added, and a program that opens the node on that first announcement must find it
    // answering, not missing, nor a bare pty, nor a socket that does not listen yet (which ends
    // the program inside umockdev's preload). The node itself: the pty, reached through the
    // testbed's /dev.
    const std::string link = m_root + node->devnode;
    mkdir((m_root + "/dev").c_str(), 0755);
    unlink(link.c_str());
    if (symlink(slaveName, link.c_str()) != 0) return;

    // Only a controller's node answers as hidraw does. Another device's node is there to be
    // listed and heard of, not used: opening it gives no hidraw device, as a user who may open
    // only the controller (the udev rule) finds of other devices. It may come and go at any
    // moment, and umockdev's preload ends the program when a handler goes under its open file.
    if (controller) {
        node->handler = umockdev_ioctl_base_new();
        g_signal_connect(node->handler, "client-connected", G_CALLBACK(Node::Connected),
                         node.get());
        g_signal_connect(node->handler, "client-vanished", G_CALLBACK(Node::Vanished), node.get());
        g_signal_connect(node->handler, "handle-read", G_CALLBACK(Node::Read), node.get());
        g_signal_connect(node->handler, "handle-write", G_CALLBACK(Node::Write), node.get());
        g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(Node::Ioctl), node.get());
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(m_testbed, node->devnode.c_str(), node->handler,
                                           &error)) {
            g_clear_error(&error);
            unlink(link.c_str());
            return;
        }
        if (!WaitUntilListening(m_root + "/ioctl" + node->devnode)) {
            // Announced now, the node would end the program that opens it inside umockdev's
            // preload, which would look like the program's own failure.
            HarnessFault(
                plat::Format("umockdev's socket for %s did not listen within %d s: its "
                             "controller is not announced",
                             node->devnode.c_str(), kListenLimitMs / 1000));
            ReleaseNode(*node, true);
            unlink(link.c_str());
            return;
        }
        Node* raw_node = node.get();
        node->pump = std::thread([raw_node] { raw_node->Pump(); });
    }

    const auto seen = m_ports.find(controller);
    const int port = controller && m_reenumeration.samePort && seen != m_ports.end() ? seen->second
                                                                                     : ++m_usbPort;
    if (controller) m_ports[controller] = port;
    const std::string vid = Hex4(node->vendorId);
    const std::string pid = Hex4(node->productId);
    const std::string serial = controller && !controller->Config().usbSerial.empty()
                                   ? plat::Narrow(controller->Config().usbSerial)
                                   : plat::Format("ORV%04d", port);
    gchar* usb = umockdev_testbed_add_device(
        m_testbed, "usb", plat::Format("pci0000:00/0000:00:14.0/usb1/1-%d", port).c_str(), nullptr,
        // attributes
        "idVendor", vid.c_str(), "idProduct", pid.c_str(), "bcdDevice", "0200", "manufacturer",
        "Orvane", "product", node->name.c_str(), "serial", serial.c_str(), "busnum", "1", "devnum",
        plat::Format("%d", port + 1).c_str(), "speed", "12", nullptr,
        // properties
        "DEVTYPE", "usb_device", "PRODUCT",
        plat::Format("%x/%x/200", node->vendorId, node->productId).c_str(), "BUSNUM", "001",
        "DEVNUM", plat::Format("%03d", port + 1).c_str(), nullptr);
    node->usbPath = usb;
    g_free(usb);
    // Children are added by their whole path: umockdev looks a parent up in the real /sys
    // unless the harness itself runs under its preload.
    const std::string usbName = node->usbPath.substr(std::strlen("/sys/devices/"));
    const std::string interfaceName = usbName + plat::Format("/1-%d:1.0", port);
    gchar* interface = umockdev_testbed_add_device(
        m_testbed, "usb", interfaceName.c_str(), nullptr, "bInterfaceNumber", "00",
        "bInterfaceClass", "03", "bInterfaceSubClass", "00", "bInterfaceProtocol", "00",
        "bNumEndpoints", "02", nullptr, "DEVTYPE", "usb_interface", "INTERFACE", "3/0/0", nullptr);
    node->interfacePath = interface;
    g_free(interface);
    const std::string hidName =
        interfaceName + plat::Format("/0003:%04X:%04X.%04X", node->vendorId, node->productId, port);
    gchar* hid = umockdev_testbed_add_device(
        m_testbed, "hid", hidName.c_str(), nullptr, nullptr, "HID_ID",
        plat::Format("0003:%08X:%08X", node->vendorId, node->productId).c_str(), "HID_NAME",
        node->name.c_str(), "HID_PHYS", plat::Format("usb-0000:00:14.0-%d/input0", port).c_str(),
        "HID_UNIQ", "", "MODALIAS",
        plat::Format("hid:b0003g0001v%08Xp%08X", node->vendorId, node->productId).c_str(), nullptr);
    node->hidPath = hid;
    g_free(hid);
    umockdev_testbed_set_attribute_binary(m_testbed, node->hidPath.c_str(), "report_descriptor",
                                          const_cast<guint8*>(kReportDescriptor),
                                          sizeof kReportDescriptor);
    const std::string hidrawName = hidName + plat::Format("/hidraw/hidraw%d", index);
    gchar* hidraw =
        umockdev_testbed_add_device(m_testbed, "hidraw", hidrawName.c_str(), nullptr, "dev",
                                    majorMinor.c_str(), nullptr, "DEVNAME", node->devnode.c_str(),
                                    "MAJOR", devMajor.c_str(), "MINOR", devMinor.c_str(), nullptr);
    node->hidrawPath = hidraw;
    g_free(hidraw);
    // hidapi reads the report descriptor through the node's link to its HID device.
    umockdev_testbed_set_attribute_link(m_testbed, node->hidrawPath.c_str(), "device", "../..");

    // umockdev has announced each device once already, as it was added (before the link above);
    // these announce them again with every level in place.
    for (const std::string* path :
         {&node->usbPath, &node->interfacePath, &node->hidPath, &node->hidrawPath}) {
        umockdev_testbed_uevent(m_testbed, path->c_str(), "add");
    }
    m_nodes.push_back(std::move(node));
}

void HidrawBus::RemoveNode(Node& node) {
    // The remove uevents go out while the devices still exist, so that their properties can
    // be read; the kernel announces the hidraw node first.
    for (const std::string* path :
         {&node.hidrawPath, &node.hidPath, &node.interfacePath, &node.usbPath}) {
        if (!path->empty()) umockdev_testbed_uevent(m_testbed, path->c_str(), "remove");
    }
    node.stop = true;
    node.wake.notify_all();
    if (node.pump.joinable()) node.pump.join();
    // The doorbell hangs up once the reports already on their way have been fetched: at once
    // when there are none, else by the read that takes the last (the umockdev handlers ring
    // and quiet it under the node's lock, from their own thread).
    {
        std::lock_guard<std::mutex> guard(node.lock);
        node.removed = true;
        node.DoorbellLocked();
    }
    // The handler stays for the files the program still holds open: taking it away under a
    // file in use makes umockdev's preload abort the program, where a vanished hidraw device
    // only fails.
    ReleaseNode(node, false);
    RemoveDevices(node);
}

void HidrawBus::RemoveDevices(Node& node) {
    // Each level by itself, the node first: removing a parent leaves its children's class and
    // bus links behind, and a later node of the same name could not be added.
    for (const std::string* path :
         {&node.hidrawPath, &node.hidPath, &node.interfacePath, &node.usbPath}) {
        if (!path->empty()) umockdev_testbed_remove_device(m_testbed, path->c_str());
    }
    if (!node.devnode.empty()) unlink((m_root + node.devnode).c_str());
}

bool HidrawBus::ReleaseNode(Node& node, bool force) {
    if (!node.handler) return true;
    if (!force) {
        std::lock_guard<std::mutex> guard(node.lock);
        node.DropClientsLocked(true);
        if (!node.order.empty()) return false;
    }
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(m_testbed, node.devnode.c_str(), &error);
    g_clear_error(&error);
    // Clients of the old node may still come and go; they must not reach this node.
    g_signal_handlers_disconnect_by_data(node.handler, &node);
    g_object_unref(node.handler);
    node.handler = nullptr;
    std::lock_guard<std::mutex> guard(node.lock);
    node.DropClientsLocked(false);
    node.HangUpLocked();
    return true;
}

}  // namespace e2e
