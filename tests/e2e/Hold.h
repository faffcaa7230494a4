// Holding the program's traffic at an exact point: the emulation keeps back the program's
// write of a chosen boot-loader packet while the test acts (a signal, a closed terminal), so
// that what the program does next is known to follow that act.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/SimController.h"

namespace e2e {

// How long the emulation holds a write back while the program takes a signal: far above the
// few milliseconds that takes, bounded so that a program that never reacts fails the test
// instead of hanging it.
constexpr auto kSignalTakenLimit = std::chrono::seconds(20);

// Get-info is told by its command alone: its address field carries nothing.
constexpr uint16_t kCmdGetInfo = 0xC0;

struct Packet {
    uint16_t command = 0;
    uint32_t address = 0;
};

// A boot-loader packet in an output report (report ID, then the packet).
inline bool IsPacket(const std::vector<uint8_t>& report, Packet packet) {
    if (report.size() < 18 || report[1] != 0x05) return false;
    const uint16_t command = static_cast<uint16_t>(report[2] | report[3] << 8);
    const uint32_t address = uint32_t{report[14]} | uint32_t{report[15]} << 8 |
                             uint32_t{report[16]} << 16 | uint32_t{report[17]} << 24;
    return command == packet.command &&
           (packet.command == kCmdGetInfo || address == packet.address);
}

// Holds the program's write of the first report that is `at` on the controller's side, runs
// `act` there (a signal, a closed terminal) and lets the write go once Release is called or
// kSignalTakenLimit has passed. Holds that share `first` on several controllers: only the one
// whose controller gets there first holds (the emulation serves every node from one thread, so
// one held write keeps the others' traffic waiting too).
class Hold {
  public:
    Hold(sim::Controller& controller, Packet at, std::function<void()> act,
         std::atomic<bool>* first = nullptr)
        : m_controller(controller) {
        controller.SetReceiveHook([this, at, act, first](const std::vector<uint8_t>& report) {
            if (m_reached.load() || !IsPacket(report, at)) return;
            if (first && first->exchange(true)) return;
            m_reportsAtHold = m_controller.ReportsReceived();
            m_reached = true;
            act();
            std::unique_lock<std::mutex> hold(m_lock);
            m_changed.wait_for(hold, kSignalTakenLimit, [this] { return m_released; });
        });
    }
    ~Hold() {
        Release();
        m_controller.SetReceiveHook({});
    }
    void Release() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }
    bool Reached() const { return m_reached.load(); }
    // The controller's output reports up to the held one, that one included.
    int ReportsAtHold() const { return m_reportsAtHold.load(); }

  private:
    sim::Controller& m_controller;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_released = false;
    std::atomic<bool> m_reached{false};
    std::atomic<int> m_reportsAtHold{0};
};

}  // namespace e2e
