// A scripted HID stack for testing the channel on its own: a list of interfaces with their
// IDs, which of them open, and queues of input reports. It records every open, write and read
// so that a test can check what the channel asked of the system.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "device/HidBackend.h"
#include "platform/DialogHost.h"

namespace orvtest {

// Lets a test play the system's side of HID. The test fills a FakeHidState, and the backend with
// the connections and registrations it hands out share that one object, so a change to the list,
// the flags or a queue counts from the next call, even on a connection already open. Calls leave
// their traces in the same object for the test to read afterwards. Nothing here locks or waits, so
// a test that calls in from several threads must bring its own lock.
struct FakeInterface {
    std::wstring path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool opens = true;
    bool attributesReadable = true;
    std::deque<std::vector<uint8_t>> inputReports;  // 65 bytes each, report ID first
    uint32_t readFailure = dev::kReadTimeout;       // what a read returns with nothing queued
    std::wstring port;                              // the USB port Describe tells
};

struct FakeHidState {
    // Shared pointers keep the reference from Add valid while the list grows, and let an open
    // connection keep its device after the test has removed it from the list.
    std::vector<std::shared_ptr<FakeInterface>> interfaces;
    bool grantRegistration = true;
    int registrations = 0;
    int liveRegistrations = 0;
    // Borrowed, and not cleared when the registration ends: use it only while the sink is alive.
    plat::IDeviceEventSink* registeredSink = nullptr;
    int liveConnections = 0;
    // Decides only what Write returns; the report is recorded either way.
    bool writeSucceeds = true;
    // Attempts in call order, including those that found nothing to open.
    std::vector<std::pair<std::wstring, dev::OpenAccess>> opens;
    std::vector<std::vector<uint8_t>> written;
    std::vector<uint32_t> readTimeoutsMs;

    FakeInterface& Add(const std::wstring& path, uint16_t vendorId, uint16_t productId) {
        auto device = std::make_shared<FakeInterface>();
        device->path = path;
        device->vendorId = vendorId;
        device->productId = productId;
        interfaces.push_back(device);
        return *device;
    }
};

class FakeConnection : public dev::IHidConnection {
  public:
    FakeConnection(std::shared_ptr<FakeHidState> state, std::shared_ptr<FakeInterface> device)
        : m_state(std::move(state)), m_device(std::move(device)) {
        ++m_state->liveConnections;
    }
    ~FakeConnection() override { --m_state->liveConnections; }

    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        // A refusal leaves both IDs as the caller had them.
        if (!m_device->attributesReadable) return false;
        vendorId = m_device->vendorId;
        productId = m_device->productId;
        return true;
    }
    bool Write(const dev::Report& report) override {
        m_state->written.emplace_back(report, report + dev::kReportSize);
        return m_state->writeSucceeds;
    }
    uint32_t Read(dev::Report& report, uint32_t timeoutMs) override {
        m_state->readTimeoutsMs.push_back(timeoutMs);
        // With an empty queue the code comes back at once and the caller's report is untouched;
        // the timeout is only recorded.
        if (m_device->inputReports.empty()) return m_device->readFailure;
        // Copies a full report without looking at the vector's size, so each queued report must
        // hold at least kReportSize bytes, as those of PatternReport do.
        std::memcpy(report, m_device->inputReports.front().data(), dev::kReportSize);
        m_device->inputReports.pop_front();
        return dev::kReadOk;
    }

  private:
    std::shared_ptr<FakeHidState> m_state;
    std::shared_ptr<FakeInterface> m_device;
};

class FakeRegistration : public dev::INotifyRegistration {
  public:
    explicit FakeRegistration(std::shared_ptr<FakeHidState> state) : m_state(std::move(state)) {
        ++m_state->liveRegistrations;
    }
    ~FakeRegistration() override { --m_state->liveRegistrations; }

  private:
    std::shared_ptr<FakeHidState> m_state;
};

class FakeHidBackend : public dev::IHidBackend {
  public:
    explicit FakeHidBackend(std::shared_ptr<FakeHidState> state) : m_state(std::move(state)) {}

    std::vector<std::wstring> EnumerateInterfaces() override {
        std::vector<std::wstring> paths;
        for (const auto& device : m_state->interfaces) paths.push_back(device->path);
        return paths;
    }
    std::unique_ptr<dev::IHidConnection> Open(const std::wstring& path,
                                              dev::OpenAccess access) override {
        m_state->opens.emplace_back(path, access);
        for (const auto& device : m_state->interfaces) {
            if (device->path == path && device->opens)
                return std::make_unique<FakeConnection>(m_state, device);
        }
        return nullptr;
    }
    std::unique_ptr<dev::INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink* sink) override {
        ++m_state->registrations;
        // Stored before the refusal below, so a test can see which sink was offered even when no
        // registration is granted.
        m_state->registeredSink = sink;
        if (!m_state->grantRegistration) return nullptr;
        return std::make_unique<FakeRegistration>(m_state);
    }

    bool Describe(const std::wstring& path, dev::InterfaceFacts& facts) override {
        // Answers from the list without adding to `opens`, so a test can tell describing from
        // opening.
        for (const auto& device : m_state->interfaces) {
            if (device->path != path) continue;
            facts.vendorId = device->vendorId;
            facts.productId = device->productId;
            facts.port = device->port;
            return true;
        }
        return false;
    }

  private:
    std::shared_ptr<FakeHidState> m_state;
};

// An input report whose payload bytes are first, first + 1, ...; the report ID is `reportId`.
inline std::vector<uint8_t> PatternReport(uint8_t first, uint8_t reportId = 0x00) {
    std::vector<uint8_t> report(dev::kReportSize);
    report[0] = reportId;
    // The cast wraps past 0xFF: with first = 0xF0, byte 16 is 0xFF and byte 17 is 0x00.
    for (size_t i = 1; i < report.size(); ++i) report[i] = static_cast<uint8_t>(first + i - 1);
    return report;
}

}  // namespace orvtest
