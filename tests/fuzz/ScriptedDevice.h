// A controller whose every answer comes from the fuzz input: at each read of the host the
// script says what arrives (a message, nothing, silence for a while, a raw report), or that the
// controller is unplugged, plugged in again, or that the user closes the window. Where the
// script ends, the controller answers truthfully: each request once, as a good controller would.
//
// Script operations, one byte each, followed by their arguments:
//   0x00       truthful answer to the latest request (nothing when it was answered already)
//   0x01-0x07  a message of the protocol (the subclass says which)
//   0x08       this read times out
//   0x09 n16   silence for n * 10 ms: every read times out until then
//   0x0A n16   the clock moves on n ms, then the truthful answer
//   0x0B b[64] a raw report, the input's bytes
//   0x0C       the controller is unplugged
//   0x0D       the user asks to close the window (this read times out)
//   0x0E       the controller is plugged in again, as a new device (this read times out)
//   0x0F n16 k the next k operations are played n times more
// The upper four bits of the operation byte are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/HidBackend.h"
#include "platform/DialogHost.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/HostWire.h"

namespace fuzz {

class ScriptedDevice {
  public:
    ScriptedDevice(Program& program, Liveness& liveness, Input& script, uint16_t vendorId,
                   uint16_t productId);
    virtual ~ScriptedDevice() = default;

    // The backend that serves this device to the program's channel.
    std::unique_ptr<dev::IHidBackend> MakeBackend();

    SessionWire wire;
    // Reports the device has answered or will answer; reads past a limit end the script.
    uint64_t Reads() const { return m_reads; }

  protected:
    // A host report arrived; returns true when it is a step forward. Remember what the truthful
    // answer to it would be.
    virtual bool OnHostReport(const dev::Report& report) = 0;
    // Builds message `op` (1 to 7) of the protocol into `reply`, reading its arguments from the
    // script. False when the operation sends nothing.
    virtual bool Message(uint8_t op, Input& script, dev::Report& reply) = 0;
    // The truthful answer to the latest request; false when there is none (already answered).
    virtual bool Truthful(dev::Report& reply) = 0;

    Program& m_program;

  private:
    friend class ScriptedConnection;
    friend class ScriptedBackend;

    bool Write(uint64_t generation, const dev::Report& report);
    uint32_t Read(uint64_t generation, dev::Report& report, uint32_t timeoutMs);
    bool Alive(uint64_t generation) const { return m_present && generation == m_generation; }
    void Unplug();
    void PlugIn();
    // The next operation, with the repeat loop applied; false at the end of the script.
    bool NextOp(uint8_t& op);

    Liveness& m_liveness;
    Input& m_script;
    uint16_t m_vendorId;
    uint16_t m_productId;
    bool m_present = true;
    uint64_t m_generation = 1;
    std::wstring m_path;
    plat::IDeviceEventSink* m_sink = nullptr;
    uint64_t m_silentUntilUs = 0;
    uint64_t m_reads = 0;
    // The repeat loop: m_loopSpan operations from m_loopStart, m_loopLeft more times.
    size_t m_loopStart = 0;
    size_t m_loopOpsLeft = 0;
    uint32_t m_loopLeft = 0;
    uint32_t m_loopSpan = 0;
};

}  // namespace fuzz
