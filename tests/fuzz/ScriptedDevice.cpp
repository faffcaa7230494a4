/*
 * Plays a HID device whose behaviour is driven by the fuzz input. The backend and its connections
 * hold no device state of their own: they refer to one ScriptedDevice, which must outlive them. A
 * write is passed to OnHostReport to learn whether the session moved on, and a read takes the next
 * operation from the script and turns it into a report, a timeout, a failure or an event such as a
 * removal. Waiting moves the virtual clock only, and Unplug, PlugIn and a close request give the
 * user-interface thread its turn in the middle of a read.
 */
#include "tests/fuzz/ScriptedDevice.h"

#include <cstring>

#include "platform/Trace.h"

namespace fuzz {

namespace {

// Reads one input may ask for through its repeat loops before the script is taken as ended: far
// beyond any bound a session keeps (a minute of one-millisecond messages).
constexpr uint64_t kReadsLimit = 400'000;

// The low four bits of a script byte. The values 0x01 to 0x07 have no name here: Read hands them
// to Message.
enum Op : uint8_t {
    kTruthful = 0x00,
    kTimeOut = 0x08,
    kSilence = 0x09,
    kLate = 0x0A,
    kRaw = 0x0B,
    kUnplug = 0x0C,
    kClose = 0x0D,
    kPlugIn = 0x0E,
    kRepeat = 0x0F,
};
// Unit of the 16-bit silence operand, which thus reaches 655350 ms.
constexpr uint32_t kSilenceStepMs = 10;

// Refers to the device's own sink pointer and clears it when dropped, so a later Unplug or PlugIn
// does not post to a receiver that is gone.
class ScriptedRegistration final : public dev::INotifyRegistration {
  public:
    explicit ScriptedRegistration(plat::IDeviceEventSink*& slot) : m_slot(slot) {}
    ~ScriptedRegistration() override { m_slot = nullptr; }

  private:
    plat::IDeviceEventSink*& m_slot;
};

}  // namespace

// Remembers the generation in which it was opened and passes it with each call, so the device can
// tell a handle from before a replug from a current one.
class ScriptedConnection final : public dev::IHidConnection {
  public:
    ScriptedConnection(ScriptedDevice& device, dev::OpenAccess access)
        : m_device(device), m_generation(device.m_generation), m_access(access) {}
    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        if (!m_device.Alive(m_generation)) return false;
        vendorId = m_device.m_vendorId;
        productId = m_device.m_productId;
        return true;
    }
    bool Write(const dev::Report& report) override {
        // A call the access mode forbids is refused here and never reaches the device, so it
        // counts neither as a turn nor as a read.
        if (m_access == dev::OpenAccess::kRead) return false;
        return m_device.Write(m_generation, report);
    }
    uint32_t Read(dev::Report& report, uint32_t timeoutMs) override {
        if (m_access == dev::OpenAccess::kWrite) return dev::kReadFailed;
        return m_device.Read(m_generation, report, timeoutMs);
    }

  private:
    ScriptedDevice& m_device;
    uint64_t m_generation;
    dev::OpenAccess m_access;
};

class ScriptedBackend final : public dev::IHidBackend {
  public:
    explicit ScriptedBackend(ScriptedDevice& device) : m_device(device) {}
    std::vector<std::wstring> EnumerateInterfaces() override {
        if (!m_device.m_present) return {};
        return {m_device.m_path};
    }
    std::unique_ptr<dev::IHidConnection> Open(const std::wstring& path,
                                              dev::OpenAccess access) override {
        // The path changes with each plug-in, so a path listed before a replug no longer opens
        // anything.
        if (!m_device.m_present || path != m_device.m_path) return nullptr;
        return std::make_unique<ScriptedConnection>(m_device, access);
    }
    std::unique_ptr<dev::INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink* sink) override {
        if (!sink) return nullptr;
        // There is one slot: a later registration takes the place of an earlier one.
        m_device.m_sink = sink;
        return std::make_unique<ScriptedRegistration>(m_device.m_sink);
    }

  private:
    ScriptedDevice& m_device;
};

ScriptedDevice::ScriptedDevice(Program& program, Liveness& liveness, Input& script,
                               uint16_t vendorId, uint16_t productId)
    : m_program(program),
      m_liveness(liveness),
      m_script(script),
      m_vendorId(vendorId),
      m_productId(productId) {
    m_path = plat::Widen(
        plat::Format("/dev/hidraw-fuzz-%llu", static_cast<unsigned long long>(m_generation)));
}

std::unique_ptr<dev::IHidBackend> ScriptedDevice::MakeBackend() {
    return std::make_unique<ScriptedBackend>(*this);
}

bool ScriptedDevice::Write(uint64_t generation, const dev::Report& report) {
    // Comes before the check of the handle, so a host that keeps writing to a dead one still runs
    // into the time bound.
    m_liveness.Turn(false);
    if (!Alive(generation)) return false;
    // A report that is no step is still accepted: the write succeeds, but the quiet time goes on.
    if (OnHostReport(report)) m_liveness.Step("a new report");
    return true;
}

void ScriptedDevice::Unplug() {
    if (!m_present) return;
    // The state changes before the event is posted, because UiTurn may run its handler at once and
    // that handler must find the device gone.
    m_present = false;
    if (m_sink) m_sink->PostDeviceChange(plat::kDbtDeviceRemoveComplete);
    m_program.UiTurn();
}

void ScriptedDevice::PlugIn() {
    if (m_present) return;
    m_present = true;
    // A new generation and path come before the arrival event, so a handler that lists the
    // interfaces already gets the new path.
    ++m_generation;
    m_path = plat::Widen(
        plat::Format("/dev/hidraw-fuzz-%llu", static_cast<unsigned long long>(m_generation)));
    if (m_sink) m_sink->PostDeviceChange(plat::kDbtDeviceArrival);
    m_program.UiTurn();
}

// Takes the next operation and keeps the one active loop: m_loopSpan is its length in operations
// (0 for no loop), m_loopOpsLeft what remains of this pass, m_loopLeft the passes still to come.
// With times 2 and span 3, the three operations behind the repeat run three times in all, nine
// operations, and the script then goes on behind them.
bool ScriptedDevice::NextOp(uint8_t& op) {
    // Past the limit the script counts as ended, and Read answers truthfully from there on.
    if (m_reads > kReadsLimit) return false;
    // The rewind waits until the next operation is wanted, because Read takes the operands of the
    // last one after NextOp has returned. If the script runs out inside the body, operations are
    // left over and there is no rewind.
    if (m_loopSpan > 0 && m_loopOpsLeft == 0) {
        if (m_loopLeft > 0) {
            --m_loopLeft;
            m_script.Seek(m_loopStart);
            m_loopOpsLeft = m_loopSpan;
        } else {
            m_loopSpan = 0;
        }
    }
    if (m_script.Empty()) return false;
    op = m_script.Byte() & 0x0F;
    // A nested repeat uses up one of the loop's operations too, although it has no other effect.
    if (m_loopSpan > 0) --m_loopOpsLeft;
    if (op == kRepeat) {
        // The operands are read even when the repeat is ignored, so that they are not taken for
        // operations.
        const uint32_t times = m_script.U16();
        const uint32_t span = m_script.Byte();
        if (m_loopSpan == 0 && span > 0) {
            m_loopStart = m_script.Position();
            m_loopSpan = span;
            m_loopOpsLeft = span;
            m_loopLeft = times;
        }
        op = kTruthful;  // a repeat takes no read of its own; a nested one is ignored
        return NextOp(op);
    }
    return true;
}

uint32_t ScriptedDevice::Read(uint64_t generation, dev::Report& report, uint32_t timeoutMs) {
    // Counted before the handle is checked, so a host that spins on a dead handle is caught as
    // well.
    m_liveness.Turn();
    ++m_reads;
    plat::IClock& clock = m_program.clock;
    // A read without an answer costs its full timeout in virtual time; that is what lets the
    // host's own deadlines pass.
    const auto timeOut = [&] {
        clock.SleepUntilUs(clock.NowUs() + uint64_t{timeoutMs} * 1000);
        return dev::kReadTimeout;
    };
    for (;;) {
        if (!Alive(generation)) return dev::kReadFailed;
        dev::Report reply{};
        // No operation is taken during a silence, so the script resumes where it stopped.
        if (clock.NowUs() < m_silentUntilUs) return timeOut();
        uint8_t op = kTruthful;
        // Once the script has ended the device behaves truthfully, so a session can still come to
        // its end.
        if (!NextOp(op))
            return Truthful(reply) ? (std::memcpy(report, reply, sizeof reply), dev::kReadOk)
                                   : timeOut();
        switch (op) {
            case kTruthful:
                if (!Truthful(reply)) return timeOut();
                std::memcpy(report, reply, sizeof reply);
                return dev::kReadOk;
            case kTimeOut:
                return timeOut();
            case kSilence:
                // An operand of 300 means 3000 ms: with reads of 1000 ms, this one and the next
                // two time out, and the fourth takes a new operation.
                m_silentUntilUs = clock.NowUs() + uint64_t{m_script.U16()} * kSilenceStepMs * 1000;
                return timeOut();
            case kLate: {
                const uint32_t lateMs = m_script.U16();
                // The late reply is dropped, not kept for the next read, which takes its own
                // operation.
                if (lateMs >= timeoutMs) return timeOut();  // this read misses it
                clock.SleepUntilUs(clock.NowUs() + uint64_t{lateMs} * 1000);
                if (!Truthful(reply)) return timeOut();
                std::memcpy(report, reply, sizeof reply);
                return dev::kReadOk;
            }
            case kRaw: {
                const std::vector<uint8_t> bytes = m_script.Take(dev::kReportSize - 1);
                // Byte 0 stays zero, and so does the tail when the script has fewer bytes left
                // than a report needs.
                if (!bytes.empty()) std::memcpy(reply + 1, bytes.data(), bytes.size());
                std::memcpy(report, reply, sizeof reply);
                return dev::kReadOk;
            }
            case kUnplug:
                Unplug();
                return dev::kReadFailed;
            // Each takes a read of its own, so that a repeat loop of them stays within the
            // reads an input may ask for.
            case kClose:
                m_program.PostCloseRequest();
                m_program.UiTurn();
                return timeOut();
            case kPlugIn:
                PlugIn();
                // With the device already present PlugIn does nothing and the read just times out;
                // a handle that is not alive afterwards fails at once, without waiting.
                return Alive(generation) ? timeOut() : dev::kReadFailed;
            default:
                // Message gets the script too, so it can draw operands from it; when it has no
                // reply to give, the read times out.
                if (!Message(op, m_script, reply)) return timeOut();
                std::memcpy(report, reply, sizeof reply);
                return dev::kReadOk;
        }
    }
}

}  // namespace fuzz
