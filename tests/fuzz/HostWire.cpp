/*
 * Decodes the reports a device receives and keeps the record of a session that the checks use at
 * its end. A report goes through ReadBootPacket or FrameReader, and the decoded result goes to
 * SessionWire, whose Add methods store it and answer whether it moved the session forward. Begin
 * must be called between sessions, since the counters and the set of seen packets carry over
 * otherwise. WrittenImage then replays the stored boot packets into a picture of the memory
 * written.
 */
#include "tests/fuzz/HostWire.h"

#include <algorithm>

namespace fuzz {

using namespace sim::wire;

std::optional<BootPacket> ReadBootPacket(const dev::Report& report) {
    // Byte 0 of the report is skipped; the packet's offsets count from the byte behind it.
    const uint8_t* p = report + 1;
    if (p[0] != kPacketMarker) return std::nullopt;
    BootPacket packet;
    packet.command = Le16(p + kPacketCommandAt);
    packet.length = Le32(p + kPacketLengthAt);
    packet.total = Le32(p + kPacketTotalAt);
    packet.address = Le32(p + kPacketAddressAt);
    // `length` keeps the field as sent while the data is cut to what a packet can hold: a field of
    // 100 gives length 100 but 46 data bytes, so a check can still see the odd length.
    const uint32_t n = std::min(packet.length, kPacketDataMax);
    packet.data.assign(p + kPacketDataAt, p + kPacketDataAt + n);
    return packet;
}

std::optional<AppFrame> FrameReader::Add(const dev::Report& report) {
    const uint8_t count = report[1];
    // A report with an impossible count is ignored and leaves the pieces gathered so far in place.
    if (count == 0 || count > kReportMessageMax) return std::nullopt;
    m_pending.insert(m_pending.end(), report + 2, report + 2 + count);
    // Waits until the command byte has arrived, so it can be read below even when the length field
    // is 0.
    if (m_pending.size() < kFrameCommandAt + 1) return std::nullopt;
    // The length field counts from the command byte on, so the bytes before it are added to get
    // the whole frame.
    const size_t whole = kFrameCommandAt + Le16(m_pending.data() + kFrameLengthAt);
    if (whole > kFrameBufferBytes) {
        m_pending.clear();
        return std::nullopt;
    }
    if (m_pending.size() < whole) return std::nullopt;
    AppFrame frame;
    frame.type = m_pending[kFrameTypeAt];
    frame.command = m_pending[kFrameCommandAt];
    if (whole > kFramePayloadAt) {
        frame.payload.assign(m_pending.begin() + kFramePayloadAt,
                             m_pending.begin() + static_cast<ptrdiff_t>(whole));
    }
    // Bytes behind the frame's end are dropped with it, so a report completes at most one frame
    // and the next one starts in a new report.
    m_pending.clear();
    return frame;
}

void SessionWire::Begin() {
    boot.clear();
    app.clear();
    headers = starts = ends = 0;
    imageSent.clear();
    m_seenBoot.clear();
}

bool SessionWire::AddBoot(const BootPacket& packet) {
    boot.push_back(packet);
    // Fourteen bytes hold the four header fields (2 + 4 + 4 + 4) and the data follows. The same
    // data sent to another address is therefore new, and an exact resend is not.
    std::vector<uint8_t> key(14);
    Put16(&key[0], packet.command);
    Put32(&key[2], packet.length);
    Put32(&key[6], packet.total);
    Put32(&key[10], packet.address);
    key.insert(key.end(), packet.data.begin(), packet.data.end());
    return m_seenBoot.emplace(key.begin(), key.end()).second;
}

bool SessionWire::AddApp(const AppFrame& frame) {
    switch (frame.type) {
        case kMsgUpdateStart:
            app.push_back(frame);
            // Repeats still raise the counter, so `starts` ends as the total while only the first
            // one is a step; headers and ends work alike.
            return ++starts == 1;
        case kMsgUpdate:
            app.push_back(frame);
            break;
        default:
            return false;  // receive-failed notices: thousands in a silent session, kept nowhere
    }
    switch (frame.command) {
        case kSetFirmwareHeader:
            return ++headers == 1;
        case kSetFirmwareData:
            imageSent.insert(imageSent.end(), frame.payload.begin(), frame.payload.end());
            return !frame.payload.empty();
        case kSetFirmwareEnd:
            return ++ends == 1;
        case kGetFirmwareVersion:
            return true;
        default:
            return false;
    }
}

void WrittenImage(const std::vector<BootPacket>& packets, uint32_t base, uint32_t span,
                  std::vector<uint8_t>& bytes, std::vector<bool>& covered) {
    // An unwritten byte reads as 0, just like a written zero; only `covered` tells them apart.
    bytes.assign(span, 0);
    covered.assign(span, false);
    for (const BootPacket& packet : packets) {
        if (packet.command != kCmdImageWrite) continue;
        for (size_t i = 0; i < packet.data.size(); ++i) {
            // Added in 64 bits so that an address near the top cannot wrap round into the range.
            // Bytes are clipped one by one: with base 0x1000, four bytes at 0x0FFE leave their
            // last two at indexes 0 and 1.
            const uint64_t at = uint64_t{packet.address} + i;
            if (at < base || at >= uint64_t{base} + span) continue;
            bytes[at - base] = packet.data[i];
            covered[at - base] = true;
        }
    }
}

}  // namespace fuzz
