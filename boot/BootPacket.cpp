// Pure byte work of the boot-loader protocol: building packets, reading replies, version texts.
#include <cstring>

#include "boot/BootProtocol.h"
#include "platform/Trace.h"

namespace boot {

namespace {

void PutLe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t GetLe16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

}  // namespace

uint32_t BuildBootPacket(const uint8_t* data, uint32_t length, uint32_t address, uint32_t total,
                         uint16_t command, uint16_t flags, uint8_t (&packet)[kPacketBufferSize]) {
    std::memset(packet, 0, sizeof packet);
    packet[0] = kPacketMarker;
    if (length > kMaxPacketData) length = kMaxPacketData;
    PutLe16(packet + 1, command);
    PutLe16(packet + 3, flags);
    PutLe32(packet + 5, length);
    PutLe32(packet + 9, total);
    PutLe32(packet + 13, address);
    // Without data the length field still says what was asked for (get-info and read ask for a
    // reply of that size), but nothing follows the header.
    if (data == nullptr) return kPacketHeaderSize;
    std::memcpy(packet + kPacketHeaderSize, data, length);
    return kPacketHeaderSize + length;
}

BootReply ParseBootReply(uint32_t readResult, const uint8_t* rx) {
    BootReply reply;
    if (readResult != 0 || rx[0] != 0x00 || rx[1] != kPacketMarker) return reply;
    reply.framed = true;
    reply.status = GetLe16(rx + 2);
    reply.echo = GetLe16(rx + 4);
    return reply;
}

std::string FormatVersionTitle(const std::string& programTitle, uint32_t versionWord) {
    const uint32_t low = versionWord & 0xFFFF;
    const uint32_t beta = versionWord >> 16;
    if (beta != 0)
        return plat::Format("%s(Fw v%0.2f beta%u)", programTitle.c_str(), low / 100.0, beta);
    return plat::Format("%s(Fw v%0.2f)", programTitle.c_str(), versionWord / 100.0);
}

}  // namespace boot
