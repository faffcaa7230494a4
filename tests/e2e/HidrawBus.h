// The simulated controller as the kernel would show it: for each controller on a sim::Bus, a
// USB device, its interface, a HID device and a hidraw node /dev/hidrawN in a umockdev testbed,
// with the uevents a hotplug produces. A program started under the testbed's preload library
// finds the controller with hidapi and libudev and talks to it unchanged.
//
// Report traffic goes through a UMockdevIoctlBase handler on the node, which answers read,
// write and the HIDIOC* ioctls hidapi uses. Each open of the node is one client with its own
// input queue, as hidraw gives every open file its own buffer. A pty stands behind the node
// only as a doorbell: it holds one byte while the client that reads has a report waiting, so
// that poll() wakes up, and it hangs up once the controller is unplugged and the reports it had
// sent are fetched.
#pragma once

#include <umockdev.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/HidBackend.h"
#include "platform/Clock.h"
#include "platform/DialogHost.h"
#include "sim/SimController.h"

namespace e2e {

// How long the harness's side of the wire waits for the controller in one turn.
constexpr uint32_t kPumpReadMs = 20;
// hidraw keeps this many reports per open file and drops the oldest beyond it.
constexpr size_t kClientQueueReports = 64;

// How a controller that re-enumerates by itself (it restarts into its firmware after an
// update, or switches mode) comes back. The default is today's kernel at its fastest: at once,
// on the USB port it left.
struct Reenumeration {
    // Real time from the old node's removal to the new node's arrival.
    int returnAfterMs = 0;
    // The controller leaves and stays away (its new firmware does not start).
    bool neverReturns = false;
    // It comes back on the USB port it left, as a real controller does: the same sysfs path.
    // false: on a port of its own, as a controller plugged in elsewhere would be, which the
    // program must not take for the one it updated.
    bool samePort = true;
};

// Where the emulation reports a fault of its own (a node it could not make ready), which must
// not pass for the program's. Without a handler it is printed and the process ends.
void SetHarnessFaultHandler(std::function<void(const std::string&)> handler);

class HidrawBus : public plat::IDeviceEventSink {
  public:
    explicit HidrawBus(sim::Bus& bus);
    ~HidrawBus() override;
    HidrawBus(const HidrawBus&) = delete;
    HidrawBus& operator=(const HidrawBus&) = delete;

    std::string RootDir() const { return m_root; }
    // The hidraw nodes present now ("/dev/hidraw0", ...).
    std::vector<std::string> Nodes();
    // Reports written to and read from the nodes so far, all nodes together.
    size_t ReportsWritten() const { return m_written.load(); }

    // Called on the emulation's thread after each output report has reached the controller,
    // with the count so far: lets a test act at a chosen point of the traffic.
    void SetWriteHook(std::function<void(size_t count)> hook);

    // How re-enumerations play out from now on.
    void SetReenumeration(const Reenumeration& how);

    // The files the program still holds open on a removed node stay and fail, as a vanished
    // hidraw device's do (ioctls with ENODEV, reads with EIO once the buffered reports are out,
    // writes with EIO, poll hangs up), until they are closed or a new node takes the minor.
    // Which minor a new node gets:
    //   on (the default): as the kernel does, a removed node keeps its minor until the program
    //     has closed its last file of it: a controller that comes back meanwhile gets the next
    //     one.
    //   off: the lowest one no present node has. A removed node still open gives its minor up
    //     then, and umockdev's preload aborts the program at its next ioctl, read or write on
    //     the old file ("Error communicating with ioctl socket"): on a loaded machine that
    //     passed for the program's crash, which is why it is no longer the default.
    void SetKernelLikeRemoval(bool on);

    // A device that is not a controller (a mouse, say) from now on plugged in and unplugged by
    // turns, each `halfPeriodMs` after the last, until the bus goes.
    void KeepReplugging(uint16_t vendorId, uint16_t productId, int halfPeriodMs);
    // How many times it was plugged in or unplugged so far.
    int Replugs() const { return m_replugs.load(); }
    // The node of a present controller may from now on be opened by nobody but root's power to
    // open any file, as a node without the udev rule is for the user at the seat: its file
    // mode is taken away. False when no such node is present.
    bool SetNoAccess(const std::string& devnode);

    // Called by the simulated bus on arrival and removal.
    void PostDeviceChange(uint32_t code) override;

    struct Node;

  private:
    using Time = std::chrono::steady_clock::time_point;
    // Returns when the next held-back controller is due to come back, if one is.
    std::optional<Time> Sync();
    void HotplugLoop();
    void AddNode(const std::wstring& simPath, sim::Controller* controller);
    void RemoveNode(Node& node);
    void RemoveDevices(Node& node);
    // Detaches the handler of a removed node once the program has closed every file of it, or
    // at once with `force`. False while it stays.
    bool ReleaseNode(Node& node, bool force);
    void OnWritten();

    sim::Bus& m_bus;
    plat::RealClock m_clock;
    std::unique_ptr<dev::IHidBackend> m_backend;
    UMockdevTestbed* m_testbed = nullptr;
    std::string m_root;
    std::unique_ptr<dev::INotifyRegistration> m_registration;

    std::mutex m_lock;  // the node list and the testbed
    std::vector<std::unique_ptr<Node>> m_nodes;
    // Nodes that were unplugged: kept until the end, since the program may still hold them open.
    std::vector<std::unique_ptr<Node>> m_removed;
    std::mutex m_hookLock;
    std::function<void(size_t)> m_hook;
    int m_usbPort = 0;
    std::atomic<size_t> m_written{0};
    // Guarded by m_lock: how controllers come back, when each re-enumerating controller left,
    // and the USB port each controller was last seen on.
    Reenumeration m_reenumeration;
    bool m_kernelLikeRemoval = true;
    std::map<const sim::Controller*, Time> m_leftAt;
    std::map<const sim::Controller*, int> m_ports;

    std::mutex m_hotplugLock;
    std::condition_variable m_hotplugWake;
    bool m_hotplugPending = false;
    // The device KeepReplugging plugs and unplugs (guarded by m_hotplugLock).
    struct Restless {
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        std::chrono::milliseconds halfPeriod{0};
        Time next;
        bool plugged = false;
    };
    std::optional<Restless> m_restless;
    std::atomic<int> m_replugs{0};
    bool m_stop = false;
    std::thread m_hotplug;
};

}  // namespace e2e
