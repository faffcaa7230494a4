// The framed message protocol that a controller running its application firmware speaks, as
// pure functions: frame building, cutting data frames into report pieces and reading the
// controller's messages. No channel, no dialog, no clock, so every layout can be checked (and
// measured) without a device. The send operations of CUpdateDlg stage these bytes into reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace appmode {

// Message types, host to controller and back.
constexpr uint8_t MSG_UPDATE = 0x16;
constexpr uint8_t MSG_DEVICE_INFO = 0x19;
constexpr uint8_t MSG_UPDATE_START = 0x1A;
constexpr uint8_t MSG_RECV_FAILED = 0x1D;

// Commands of MSG_UPDATE (host to controller).
constexpr uint8_t SET_FIRMWARE_DATA = 0;
constexpr uint8_t SET_FIRMWARE_HEADER = 1;
constexpr uint8_t SET_FIRMWARE_END = 2;
constexpr uint8_t GET_FIRMWARE_VERSION = 4;

// Reply codes of MSG_UPDATE (controller to host).
constexpr uint8_t REPLY_VERSION = GET_FIRMWARE_VERSION;
constexpr uint8_t REPLY_ACK = 20;
constexpr uint8_t REPLY_FAILED = 21;
constexpr uint8_t REPLY_REJECTED = 24;

// Firmware types that may be updated in application mode.
constexpr uint32_t kFirmwareTypeGamepad = 1;
constexpr uint32_t kFirmwareTypeGamepadAlt = 200;

// Sizes.
constexpr size_t kFrameBufferBytes = 1024;
constexpr size_t kFramePrefixBytes = 7;  // 0x00, type, length word, command, payload length
constexpr size_t kShortFrameBytes = 5;   // 0x00, type, 0x01, 0x00, command or value
constexpr size_t kMaxPayloadBytes = kFrameBufferBytes - kFramePrefixBytes;
constexpr size_t kReportMessageBytes = 63;  // a report: report ID, count byte, 63 message bytes
constexpr size_t kDataPieceBytes = 39;      // a data frame travels in pieces of at most this
constexpr size_t kChunkBytes = 32;          // image bytes per SET_FIRMWARE_DATA
constexpr size_t kHeaderPayloadBytes = 28;
constexpr uint8_t kHeaderFiller = 0xCC;
constexpr size_t kHeaderFillerBytes = 16;

// Offsets in a controller's frame (the frame starts one byte into the received report).
constexpr size_t kRxFrameOffset = 1;
constexpr size_t kRxFirmwareTypeAt = 40;
constexpr size_t kRxReplyCodeAt = 4;
constexpr size_t kRxVersionAt = 7;  // from the frame start; three bytes behind the reply code
constexpr size_t kRxFrameBytes = 63;

using FrameBuffer = std::array<uint8_t, kFrameBufferBytes>;

inline void PutLe16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

inline void PutLe32(uint8_t* at, uint32_t value) {
    PutLe16(at, value & 0xFFFF);
    PutLe16(at + 2, value >> 16);
}

inline uint32_t GetLe32(const uint8_t* at) {
    return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) |
           (uint32_t{at[3]} << 24);
}

// Builds a MSG_UPDATE frame with `command` and `n` payload bytes into `frame`; n <= 0 means no
// payload. Returns the frame length, or 0 when the payload does not fit the frame buffer.
inline size_t BuildUpdateFrame(FrameBuffer& frame, uint8_t command, const uint8_t* payload, int n) {
    frame[0] = 0x00;
    frame[1] = MSG_UPDATE;
    if (n <= 0) {
        PutLe16(&frame[2], 1);
        frame[4] = command;
        return kShortFrameBytes;
    }
    const size_t count = static_cast<size_t>(n);
    if (count > kMaxPayloadBytes || payload == nullptr) return 0;
    PutLe16(&frame[2], static_cast<uint32_t>(count + 3));
    frame[4] = command;
    PutLe16(&frame[5], static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) frame[kFramePrefixBytes + i] = payload[i];
    return count + kFramePrefixBytes;
}

// The five bytes of a control message without payload (MSG_UPDATE_START, MSG_RECV_FAILED).
inline std::array<uint8_t, kShortFrameBytes> BuildShortFrame(uint8_t type, uint8_t value) {
    return {0x00, type, 0x01, 0x00, value};
}

// The SET_FIRMWARE_HEADER payload: version word, flash address, image length, sixteen fillers.
inline std::array<uint8_t, kHeaderPayloadBytes> BuildHeaderPayload(uint32_t version,
                                                                   uint32_t address,
                                                                   uint32_t length) {
    std::array<uint8_t, kHeaderPayloadBytes> payload{};
    PutLe32(&payload[0], version);
    PutLe32(&payload[4], address);
    PutLe32(&payload[8], length);
    for (size_t i = 0; i < kHeaderFillerBytes; ++i) payload[12 + i] = kHeaderFiller;
    return payload;
}

// Length of the data-frame piece that starts at `offset` of a frame of `frameLength` bytes.
inline size_t DataPieceLength(size_t frameLength, size_t offset) {
    const size_t remaining = offset < frameLength ? frameLength - offset : 0;
    return remaining < kDataPieceBytes ? remaining : kDataPieceBytes;
}

// Fills a staging buffer (count byte, then the message bytes) and returns how many of its bytes
// go to the report writer: the count byte included.
inline size_t StageMessage(uint8_t (&tx)[64], const uint8_t* bytes, size_t count) {
    tx[0] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; ++i) tx[1 + i] = bytes[i];
    return count + 1;
}

// What a message from the controller asks of the host.
struct ControllerMessage {
    enum class Kind {
        kIgnored,     // not ours: first byte not 0x00, or a type the host does not handle
        kDeviceInfo,  // MSG_DEVICE_INFO: `firmwareType`
        kVersion,     // MSG_UPDATE reply 4: `version`
        kAck,         // MSG_UPDATE reply REPLY_ACK
        kFailure,     // MSG_UPDATE reply 21 or 24: `replyCode`
    };
    Kind kind = Kind::kIgnored;
    uint8_t type = 0;
    uint8_t replyCode = 0;
    uint32_t firmwareType = 0;
    uint32_t version = 0;
};

// Reads a MSG_UPDATE reply from its reply code on (frame offset 4; the version word lies three
// bytes further).
inline ControllerMessage ParseUpdateReply(const uint8_t* reply) {
    ControllerMessage message;
    message.type = MSG_UPDATE;
    message.replyCode = reply[0];
    switch (message.replyCode) {
        case REPLY_VERSION:
            message.kind = ControllerMessage::Kind::kVersion;
            message.version = GetLe32(&reply[kRxVersionAt - kRxReplyCodeAt]);
            break;
        case REPLY_ACK:
            message.kind = ControllerMessage::Kind::kAck;
            break;
        case REPLY_FAILED:
        case REPLY_REJECTED:
            message.kind = ControllerMessage::Kind::kFailure;
            break;
        default:
            break;
    }
    return message;
}

// Reads a controller frame; `frame` holds kRxFrameBytes bytes (the received report behind its
// count byte). The frame's own length and the count byte are not trusted: every field is read
// at its fixed offset.
inline ControllerMessage ParseControllerMessage(const uint8_t* frame) {
    ControllerMessage message;
    if (frame[0] != 0x00) return message;
    message.type = frame[1];
    if (message.type == MSG_DEVICE_INFO) {
        message.kind = ControllerMessage::Kind::kDeviceInfo;
        message.firmwareType = GetLe32(&frame[kRxFirmwareTypeAt]);
        return message;
    }
    if (message.type != MSG_UPDATE) return message;
    return ParseUpdateReply(&frame[kRxReplyCodeAt]);
}

inline bool IsUpdatableFirmwareType(uint32_t type) {
    return type == kFirmwareTypeGamepad || type == kFirmwareTypeGamepadAlt;
}

// Progress of a transfer in percent, within 0..100 whatever the counts say.
inline int ProgressPercent(uint32_t written, uint32_t length) {
    if (length == 0) return 0;
    const uint64_t percent = uint64_t{written} * 100 / length;
    return percent > 100 ? 100 : static_cast<int>(percent);
}

// Bytes of the next chunk: at most kChunkBytes and never past the image.
inline uint32_t NextChunkBytes(uint32_t written, uint32_t length) {
    const uint32_t remaining = written < length ? length - written : 0;
    return remaining < kChunkBytes ? remaining : static_cast<uint32_t>(kChunkBytes);
}

// The window title for a reported version word: the program title followed directly by
// "(GamePad V1.05)", or "(GamePad V1.05 beta3)" when the high half carries a beta number.
inline std::string VersionTitle(const std::string& programTitle, uint32_t version) {
    const float number = static_cast<float>(version & 0xFFFF) / 100.0f;
    const unsigned beta = version >> 16;
    char text[64];
    if (beta != 0) {
        std::snprintf(text, sizeof text, "(GamePad V%0.2f beta%u)", number, beta);
    } else {
        std::snprintf(text, sizeof text, "(GamePad V%0.2f)", number);
    }
    return programTitle + text;
}

}  // namespace appmode
