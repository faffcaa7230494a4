// The host's output reports as the controller side reads them, written from the wire format
// alone (the simulator's definitions, never the host's own): boot-loader packets, and the
// application-mode frames reassembled from their pieces. The fuzz targets keep what the host
// sent in a session with these, tell a step forward from a repeat, and check it at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/HidBackend.h"
#include "sim/SimWire.h"

namespace fuzz {

struct BootPacket {
    uint16_t command = 0;
    uint32_t length = 0;
    uint32_t total = 0;
    uint32_t address = 0;
    std::vector<uint8_t> data;  // as far as the length field says, at most 46
};

// Nothing when the report does not hold a boot-loader packet.
std::optional<BootPacket> ReadBootPacket(const dev::Report& report);

// One application-mode frame as the host sent it.
struct AppFrame {
    uint8_t type = 0;
    uint8_t command = 0;           // MSG_UPDATE only
    std::vector<uint8_t> payload;  // MSG_UPDATE with a payload
};

// Reassembles frames from report pieces (count byte, then message bytes).
class FrameReader {
  public:
    // The frame this report completes, if it does.
    std::optional<AppFrame> Add(const dev::Report& report);

  private:
    std::vector<uint8_t> m_pending;
};

// What the host sent in one session, and whether a report was a step forward.
class SessionWire {
  public:
    void Begin();
    // Records a boot-loader packet; true when the session never sent it before.
    bool AddBoot(const BootPacket& packet);
    // Records an application-mode frame; true when it is a step forward: a first start, header
    // or end of the session, or image bytes past those sent so far.
    bool AddApp(const AppFrame& frame);

    std::vector<BootPacket> boot;
    std::vector<AppFrame> app;
    size_t headers = 0;
    size_t starts = 0;
    size_t ends = 0;
    std::vector<uint8_t> imageSent;  // the SET_FIRMWARE_DATA payloads in order

  private:
    // Keyed by the packet's bytes as a string: g++ 12 at -O3 warns falsely (stringop-overread)
    // on the comparison of byte vectors that a set of them instantiates.
    std::set<std::string> m_seenBoot;
};

// The image bytes a boot-loader session wrote with image-chunk packets into [base, base + span),
// the latest write of each byte winning; `covered` marks the bytes written at all.
void WrittenImage(const std::vector<BootPacket>& packets, uint32_t base, uint32_t span,
                  std::vector<uint8_t>& bytes, std::vector<bool>& covered);

}  // namespace fuzz
