// A bus, a virtual clock and the simulated backend, with the host's side reduced to raw
// reports: tests write the exact bytes a host sends and read what the controller answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "device/HidBackend.h"
#include "platform/Clock.h"
#include "platform/DialogHost.h"
#include "sim/SimController.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

// Records the device-change codes the bus posts.
class EventLog : public plat::IDeviceEventSink {
  public:
    void PostDeviceChange(uint32_t code) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_codes.push_back(code);
    }
    std::vector<uint32_t> Codes() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_codes;
    }

  private:
    mutable std::mutex m_lock;
    std::vector<uint32_t> m_codes;
};

// One bus served by the simulated backend, with the host's two handles on a controller. The
// members are declared so that the handles go before the bus they point into.
class Rig {
  public:
    explicit Rig(plat::IClock& clock) : backend(sim::MakeSimBackend(bus, clock)) {
        registration = backend->RegisterNotification(&events);
    }

    sim::Controller& Plug(const sim::ControllerConfig& config) {
        sim::Controller& c = bus.Plug(config);
        Open(c);
        return c;
    }
    // Opens `c` the way the host's channel does: one handle for writing, one for reading.
    void Open(const sim::Controller& c) {
        writer = backend->Open(c.Path(), dev::OpenAccess::kWrite);
        reader = backend->Open(c.Path(), dev::OpenAccess::kRead);
        EXPECT_TRUE(writer && reader);
    }

    // Writes `bytes` behind report ID 0, the rest of the 65-byte report zero.
    bool Send(const Bytes& bytes) {
        dev::Report report{};
        std::copy(bytes.begin(), bytes.end(), report + 1);
        return writer && writer->Write(report);
    }

    // Reads one input report; empty when none came within `timeoutMs` (see lastRead).
    Bytes Receive(uint32_t timeoutMs = 10) {
        dev::Report report{};
        lastRead = reader ? reader->Read(report, timeoutMs) : dev::kReadNotOpen;
        if (lastRead != dev::kReadOk) return {};
        return Bytes(report, report + dev::kReportSize);
    }

    // One report out, the reply back.
    Bytes Exchange(const Bytes& bytes, uint32_t timeoutMs = 10) {
        EXPECT_TRUE(Send(bytes));
        return Receive(timeoutMs);
    }

    sim::Bus bus;
    std::unique_ptr<dev::IHidBackend> backend;
    EventLog events;
    std::unique_ptr<dev::INotifyRegistration> registration;
    std::unique_ptr<dev::IHidConnection> writer;
    std::unique_ptr<dev::IHidConnection> reader;
    uint32_t lastRead = 0;
};

// Little-endian helpers for building packets in tests.
inline void Append16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Append32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline Bytes Slice(const Bytes& b, size_t from, size_t count) {
    if (b.size() < from + count) return {};
    return Bytes(b.begin() + static_cast<ptrdiff_t>(from),
                 b.begin() + static_cast<ptrdiff_t>(from + count));
}

}  // namespace simtest
