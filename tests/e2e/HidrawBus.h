// The simulated controller as the kernel would show it: for each controller on a sim::Bus, a
// USB device, its interface, a HID device and a hidraw node /dev/hidrawN in a umockdev testbed,
// with the uevents a hotplug produces. A program started under the testbed's preload library
// finds the controller with hidapi and libudev and talks to it unchanged.
//
// Report traffic goes through a UMockdevIoctlBase handler on the node, which answers read,
// write and the HIDIOC* ioctls hidapi uses. Each open of the node is one client with its own
// input queue, as hidraw gives every open file its own buffer. A pty stands behind the node
// only as a doorbell: it holds one byte while the client that reads has a report waiting, so
// that poll() wakes up, and it hangs up when the controller is unplugged.
#pragma once

#include <umockdev.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
// Before a node goes away, how long the reading client may take to fetch the reports that were
// already on their way (as hidraw hands out what it had buffered).
constexpr int kDrainLimitMs = 300;
// hidraw keeps this many reports per open file and drops the oldest beyond it.
constexpr size_t kClientQueueReports = 64;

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

    // Called by the simulated bus on arrival and removal.
    void PostDeviceChange(uint32_t code) override;

    struct Node;

  private:
    void Sync();
    void HotplugLoop();
    void AddNode(const std::wstring& simPath);
    void RemoveNode(Node& node);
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

    std::mutex m_hotplugLock;
    std::condition_variable m_hotplugWake;
    bool m_hotplugPending = false;
    bool m_stop = false;
    std::thread m_hotplug;
};

}  // namespace e2e
