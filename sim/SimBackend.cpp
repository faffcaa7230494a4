// The simulated HID backend: serves the bus to CHid. A write costs the report's latency on the
// clock; a read waits on the clock for the next input report, so a virtual clock jumps straight
// to it and a whole update takes milliseconds of real time.
#include <algorithm>
#include <cstring>

#include "device/HidBackend.h"
#include "platform/Clock.h"
#include "platform/DialogHost.h"
#include "sim/SimImpl.h"

namespace sim {

namespace {

// One open handle, either on a simulated controller or, with a null controller, on a foreign
// device that never answers. The controller's Send puts replies straight into this object's queue,
// and Read takes them out once the clock has reached their time. The bus lock guards the queue and
// the controller, and is released before sleeping or posting events.
class SimConnection final : public dev::IHidConnection {
  public:
    SimConnection(Bus::Impl& bus, plat::IClock& clock, Controller::Impl* controller,
                  uint16_t vendorId, uint16_t productId, dev::OpenAccess access,
                  std::wstring foreignPath = {})
        : m_bus(bus),
          m_clock(clock),
          m_controller(controller),
          m_foreignPath(std::move(foreignPath)),
          m_vendorId(vendorId),
          m_productId(productId),
          m_access(access) {
        if (m_controller) {
            // Arrive and Remove both change the generation, so a handle opened before a reset
            // stays dead even if the controller returns under the same path. The constructor takes
            // no lock itself: Open already holds it.
            m_generation = m_controller->generation;
            // A write-only handle cannot read, so its queue would only fill up.
            if (m_access != dev::OpenAccess::kWrite) m_controller->readers.push_back(&m_queue);
        }
    }

    ~SimConnection() override {
        if (!m_controller) return;
        std::lock_guard<std::mutex> hold(m_bus.lock);
        auto& readers = m_controller->readers;
        // The controller holds a raw pointer to the queue, which must be gone before the queue is.
        // After a removal the list has already been cleared and nothing is found.
        readers.erase(std::remove(readers.begin(), readers.end(), &m_queue), readers.end());
    }

    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        std::lock_guard<std::mutex> hold(m_bus.lock);
        if (m_controller && !AliveLocked()) return false;
        if (!m_controller && !ForeignPluggedLocked()) return false;
        vendorId = m_vendorId;
        productId = m_productId;
        return true;
    }

    bool Write(const dev::Report& report) override {
        if (m_access == dev::OpenAccess::kRead) return false;
        if (!m_controller) return true;  // a foreign device takes the report and ignores it
        uint32_t latencyUs = 0;
        {
            Bus::Impl::Events events;
            std::unique_lock<std::mutex> hold(m_bus.lock);
            // Resets and removals that have fallen due are applied first, so the liveness check
            // sees the bus as it is at this moment.
            m_bus.RunDue(m_clock.NowUs(), events);
            const bool alive = AliveLocked();
            latencyUs = m_controller->config.latencyUs;
            // Sinks are called without the bus lock, so they may use controller or backend methods
            // that take it.
            hold.unlock();
            m_bus.Post(events);
            if (!alive) return false;
        }
        // The report is on the wire for one latency.
        if (latencyUs) m_clock.SleepUntilUs(m_clock.NowUs() + latencyUs);
        Bus::Impl::Events events;
        bool written = false;
        std::function<void(const std::vector<uint8_t>&)> hook;
        {
            // The clock moved during the latency and the controller may have been reset or pulled
            // meanwhile, so liveness is checked again before the report is handed over.
            std::lock_guard<std::mutex> hold(m_bus.lock);
            const uint64_t now = m_clock.NowUs();
            m_bus.RunDue(now, events);
            if (AliveLocked()) {
                written = m_controller->Receive(report, now);
                // Receive may have asked for a removal or an immediate reset; running it here
                // makes it take effect before Write returns.
                m_bus.RunDue(now, events);
                // Copied under the lock but called after it is released, so the hook can call
                // Controller and Bus methods. It also runs for the report on which the controller
                // is pulled.
                hook = m_controller->receiveHook;
            }
        }
        m_bus.Post(events);
        if (hook) hook(std::vector<uint8_t>(report, report + dev::kReportSize));
        return written;
    }

    uint32_t Read(dev::Report& report, uint32_t timeoutMs) override {
        if (m_access == dev::OpenAccess::kWrite) return dev::kReadFailed;
        if (!m_controller) {
            // A foreign device sends nothing, so the read uses up its whole timeout.
            m_clock.SleepUntilUs(m_clock.NowUs() + uint64_t{timeoutMs} * 1000);
            return dev::kReadTimeout;
        }
        const uint64_t deadlineUs = m_clock.NowUs() + uint64_t{timeoutMs} * 1000;
        // Each turn either delivers, gives up, or moves the clock forward to the next thing that
        // happens (a reply, a reset, the deadline); the deadline ends it.
        for (;;) {
            Bus::Impl::Events events;
            std::unique_lock<std::mutex> hold(m_bus.lock);
            const uint64_t now = m_clock.NowUs();
            m_bus.RunDue(now, events);
            if (!AliveLocked()) {
                hold.unlock();
                m_bus.Post(events);
                return dev::kReadFailed;
            }
            // Only the front entry is looked at, so a delayed reply also holds back those queued
            // behind it.
            if (!m_queue.entries.empty() && m_queue.entries.front().availableUs <= now) {
                const ReaderQueue::Entry entry = m_queue.entries.front();
                m_queue.entries.pop_front();
                std::memcpy(report, entry.bytes.data(), dev::kReportSize);
                Controller::Impl& c = *m_controller;
                // A reset can be waiting for the host to read a certain reply. Reading that reply
                // triggers it at once: this call still returns the report, and the next one fails
                // because the generation has changed.
                if (c.resetMode && c.resetAfterSeq == entry.seq) m_bus.Reset(c, events);
                hold.unlock();
                m_bus.Post(events);
                return dev::kReadOk;
            }
            // Tested after the queue, so a report that is ready exactly at the deadline, or on a
            // zero timeout, is still delivered.
            if (now >= deadlineUs) {
                hold.unlock();
                m_bus.Post(events);
                return dev::kReadTimeout;
            }
            // Sleeps until the earliest of deadline, front reply and pending reset. With now at 0,
            // a deadline of 500000, a reply at 3000 and a reset at 8000, it wakes at 3000. The
            // reset counts because it makes the read fail.
            uint64_t wakeUs = deadlineUs;
            if (!m_queue.entries.empty())
                wakeUs = std::min(wakeUs, m_queue.entries.front().availableUs);
            if (m_controller->resetMode)
                wakeUs = std::min(wakeUs, std::max(m_controller->resetDueUs, now));
            hold.unlock();
            m_bus.Post(events);
            if (wakeUs > now) m_clock.SleepUntilUs(wakeUs);
        }
    }

  private:
    // The caller holds the bus lock, and m_controller must not be null.
    bool AliveLocked() const {
        return m_controller->plugged && m_controller->generation == m_generation;
    }
    // Foreign devices have no generation. MakePath numbers each path anew, so a device plugged in
    // again does not revive an old handle.
    bool ForeignPluggedLocked() const {
        return std::any_of(m_bus.foreign.begin(), m_bus.foreign.end(),
                           [&](const auto& f) { return f.path == m_foreignPath; });
    }

    Bus::Impl& m_bus;
    plat::IClock& m_clock;
    Controller::Impl* m_controller;  // null for a foreign device
    std::wstring m_foreignPath;      // the foreign device's path
    uint16_t m_vendorId;
    uint16_t m_productId;
    dev::OpenAccess m_access;
    uint64_t m_generation = 0;
    // The controller keeps this member's address while the handle is registered as a reader, so
    // the connection must stay where it was created.
    ReaderQueue m_queue;
};

class SimRegistration final : public dev::INotifyRegistration {
  public:
    SimRegistration(Bus::Impl& bus, plat::IDeviceEventSink* sink) : m_bus(bus), m_sink(sink) {}
    ~SimRegistration() override {
        // Post holds the same mutex while it calls the sinks, so this waits for a running delivery
        // and the sink gets no event afterwards. A sink must therefore not destroy its
        // registration from inside PostDeviceChange.
        std::lock_guard<std::mutex> hold(m_bus.sinkLock);
        auto& sinks = m_bus.sinks;
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }

  private:
    Bus::Impl& m_bus;
    plat::IDeviceEventSink* m_sink;
};

class SimBackend final : public dev::IHidBackend {
  public:
    SimBackend(Bus::Impl& bus, plat::IClock& clock) : m_bus(bus), m_clock(clock) {
        std::lock_guard<std::mutex> hold(m_bus.lock);
        // Lends the clock to the bus, so that Bus::Present can also apply what has fallen due.
        m_bus.clock = &m_clock;
    }
    ~SimBackend() override {
        std::lock_guard<std::mutex> hold(m_bus.lock);
        // A backend made later may have put its own clock here, which must stay.
        if (m_bus.clock == &m_clock) m_bus.clock = nullptr;
    }

    std::vector<std::wstring> EnumerateInterfaces() override {
        Bus::Impl::Events events;
        std::vector<std::wstring> paths;
        {
            std::lock_guard<std::mutex> hold(m_bus.lock);
            m_bus.RunDue(m_clock.NowUs(), events);
            for (const auto& f : m_bus.foreign) paths.push_back(f.path);
            for (const Controller::Impl* c : m_bus.present) paths.push_back(c->path);
        }
        m_bus.Post(events);
        return paths;
    }

    std::unique_ptr<dev::IHidConnection> Open(const std::wstring& path,
                                              dev::OpenAccess access) override {
        Bus::Impl::Events events;
        // Stays null when no device has the path.
        std::unique_ptr<dev::IHidConnection> connection;
        {
            std::lock_guard<std::mutex> hold(m_bus.lock);
            m_bus.RunDue(m_clock.NowUs(), events);
            for (const auto& f : m_bus.foreign) {
                if (f.path == path)
                    connection = std::make_unique<SimConnection>(
                        m_bus, m_clock, nullptr, f.vendorId, f.productId, access, f.path);
            }
            for (Controller::Impl* c : m_bus.present) {
                if (c->path == path)
                    connection = std::make_unique<SimConnection>(m_bus, m_clock, c, c->vendorId,
                                                                 c->productId, access);
            }
        }
        m_bus.Post(events);
        return connection;
    }

    // The simulated bus has no USB ports: a controller is known by its path alone.
    bool Describe(const std::wstring& path, dev::InterfaceFacts& facts) override {
        // Looks at the bus as it stands, without running due resets first.
        std::lock_guard<std::mutex> hold(m_bus.lock);
        for (const auto& f : m_bus.foreign) {
            if (f.path == path) {
                facts = {f.vendorId, f.productId, {}, {}};
                return true;
            }
        }
        for (const Controller::Impl* c : m_bus.present) {
            if (c->path == path) {
                facts = {c->vendorId, c->productId, {}, c->serial};
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<dev::INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink* sink) override {
        if (!sink) return nullptr;
        std::lock_guard<std::mutex> hold(m_bus.sinkLock);
        m_bus.sinks.push_back(sink);
        return std::make_unique<SimRegistration>(m_bus, sink);
    }

  private:
    Bus::Impl& m_bus;
    plat::IClock& m_clock;
};

}  // namespace

std::unique_ptr<dev::IHidBackend> MakeSimBackend(Bus& bus, plat::IClock& clock) {
    // The backend keeps references to the bus and the clock, so both must outlive it.
    return std::make_unique<SimBackend>(bus.impl(), clock);
}

}  // namespace sim
