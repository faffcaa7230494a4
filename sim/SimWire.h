// The wire as the controller sees it: identities, the boot loader's packets and replies, and
// the application firmware's frames. Deliberately a second, independent definition: the host
// keeps its own, and a test passes only where both agree with the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef OWN_VENDOR_ID
#define OWN_VENDOR_ID 0x1209
#endif

namespace sim::wire {

// --- identities
constexpr uint16_t kOwnVendor = OWN_VENDOR_ID;
constexpr uint16_t kStVendor = 0x0483;
constexpr uint16_t kApplicationProduct = 0x5750;
constexpr uint16_t kBootLoaderProduct = 0x3002;

// --- reports
constexpr size_t kReportBytes = 65;   // report ID + 64
constexpr size_t kPayloadBytes = 64;  // what follows the report ID
// Input reports the HID stack keeps for a handle before it drops the oldest.
constexpr size_t kInputBufferReports = 32;

// --- boot loader packets (behind the report ID)
constexpr uint8_t kPacketMarker = 0x05;
constexpr size_t kPacketCommandAt = 1;   // 16 bits
constexpr size_t kPacketFlagsAt = 3;     // 16 bits
constexpr size_t kPacketLengthAt = 5;    // 32 bits
constexpr size_t kPacketTotalAt = 9;     // 32 bits
constexpr size_t kPacketAddressAt = 13;  // 32 bits
constexpr size_t kPacketDataAt = 17;
constexpr uint32_t kPacketDataMax = 46;

constexpr uint16_t kCmdParameterWrite = 0x02;
constexpr uint16_t kCmdImageWrite = 0x03;
constexpr uint16_t kCmdErase = 0x04;
constexpr uint16_t kCmdRead = 0x05;
constexpr uint16_t kCmdEnd = 0x07;
constexpr uint16_t kCmdGetInfo = 0xC0;

// Boot loader replies (behind the report ID).
constexpr size_t kReplyMarkerAt = 1;
constexpr size_t kReplyStatusAt = 2;    // 16 bits
constexpr size_t kReplyEchoAt = 4;      // 16 bits
constexpr size_t kReplyLengthAt = 6;    // 32 bits, the request's length field (not read by hosts)
constexpr size_t kReplyAddressAt = 10;  // 32 bits, the request's address (not read by hosts)
constexpr size_t kReplyDataAt = 18;

constexpr uint16_t kStatusDone = 0x0000;
constexpr uint16_t kStatusUnknownCommand = 0x0001;
constexpr uint16_t kStatusBadAddress = 0x0002;
constexpr uint16_t kStatusProgramError = 0x0003;
constexpr uint16_t kStatusBadLength = 0x0004;
constexpr uint16_t kStatusBusy = 0x0010;

// The 44-byte device record of get-info.
constexpr size_t kInfoBytes = 44;
constexpr size_t kInfoProductAt = 0;
constexpr size_t kInfoTypeAt = 2;
constexpr size_t kInfoVersionAt = 4;
constexpr size_t kInfoIdentityAt = 8;  // six 32-bit words

constexpr uint32_t kModuleFlashBit = 0x80000000;
constexpr uint32_t kFwVersionAddress = 0x08000034;
constexpr uint32_t kBleVersionAddress = 0x80010004;

// --- application firmware frames
constexpr size_t kFrameTypeAt = 1;
constexpr size_t kFrameLengthAt = 2;  // 16 bits: bytes after this field
constexpr size_t kFrameCommandAt = 4;
constexpr size_t kFramePayloadLengthAt = 5;  // 16 bits, only with a payload
constexpr size_t kFramePayloadAt = 7;
constexpr size_t kFrameBufferBytes = 1024;
constexpr size_t kReportMessageMax = 63;  // message bytes one report carries

constexpr uint8_t kMsgUpdate = 0x16;
constexpr uint8_t kMsgDeviceInfo = 0x19;
constexpr uint8_t kMsgUpdateStart = 0x1A;
constexpr uint8_t kMsgRecvFailed = 0x1D;
// A message type that no host acts on.
constexpr uint8_t kMsgIgnored = 0x04;

constexpr uint8_t kSetFirmwareData = 0;
constexpr uint8_t kSetFirmwareHeader = 1;
constexpr uint8_t kSetFirmwareEnd = 2;
constexpr uint8_t kGetFirmwareVersion = 4;

constexpr uint8_t kReplyVersion = 4;
constexpr uint8_t kReplyAck = 20;
// The firmware's two refusals: 21 for a message out of turn, 24 for an image it rejects.
constexpr uint8_t kReplyOutOfTurn = 21;
constexpr uint8_t kReplyRejected = 24;

constexpr size_t kHeaderPayloadBytes = 28;
constexpr uint8_t kHeaderFiller = 0xCC;
constexpr size_t kDeviceInfoFrameBytes = 44;
constexpr size_t kDeviceInfoTypeAt = 40;

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace sim::wire
