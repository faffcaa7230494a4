/*
 * Finds the first byte in which two reports differ and turns its index into a field name with both
 * values as text. FirstDifference does the byte scan, then hands the index to the boot-loader or
 * application branch, which looks it up in constant field tables and falls back to naming a data,
 * payload or trailing byte. DescribeRequest and FrameBytesAfter read single reports through the
 * same tables. Nothing is kept between calls: the caller carries the count from FrameBytesAfter to
 * the next report and derives `continuation` from it.
 */
#include "device/ReplayCompare.h"

#include <algorithm>
#include <cstdio>

#include "appmode/AppProtocol.h"
#include "boot/BootProtocol.h"
#include "device/Hid.h"

namespace dev {

namespace {

// A field of a report: where it lies (report bytes, the report ID at 0) and how its value reads.
struct Field {
    const char* name;
    size_t at;
    size_t size;  // 1, 2 or 4 bytes, little-endian
    enum class Show { kHex, kDecimal, kCommand, kAddress } show = Show::kHex;
};

// The boot loader's command packet as BuildBootPacket lays it out, one byte into the report.
constexpr size_t kBootAt = 1;
// The order of the entries matters: the code below picks command, length and address as [1], [3]
// and [5]. Offsets are report bytes, so the length, 5 bytes into the packet, lies at report bytes
// 6-9.
constexpr Field kBootFields[] = {
    {"packet marker", kBootAt + 0, 1},
    {"command", kBootAt + 1, 2, Field::Show::kCommand},
    {"flags", kBootAt + 3, 2},
    {"length", kBootAt + 5, 4, Field::Show::kDecimal},
    {"total", kBootAt + 9, 4, Field::Show::kDecimal},
    {"address", kBootAt + 13, 4, Field::Show::kAddress},
};
constexpr size_t kBootDataAt = kBootAt + boot::kPacketHeaderSize;

// An application-mode report: the report ID, the count byte, then the message bytes; a frame
// begins with its prefix (appmode::BuildUpdateFrame), a short one with five bytes.
constexpr size_t kAppCountAt = 1;
constexpr size_t kAppFrameAt = 2;
// Also picked by position: [0] count, [2] message type, [3] frame length, [4] command. An entry
// inserted in between would silently shift those uses.
constexpr Field kAppFields[] = {
    {"message length", kAppCountAt, 1, Field::Show::kDecimal},
    {"frame start", kAppFrameAt + 0, 1},
    {"message type", kAppFrameAt + 1, 1},
    {"frame length", kAppFrameAt + 2, 2, Field::Show::kDecimal},
    {"command", kAppFrameAt + 4, 1},
    {"payload length", kAppFrameAt + 5, 2, Field::Show::kDecimal},
};
constexpr size_t kAppPayloadAt = kAppFrameAt + appmode::kFramePrefixBytes;
// The header's payload (appmode::BuildHeaderPayload).
constexpr Field kHeaderFields[] = {
    {"image version", kAppPayloadAt + 0, 4},
    {"image address", kAppPayloadAt + 4, 4, Field::Show::kAddress},
    {"image length", kAppPayloadAt + 8, 4, Field::Show::kDecimal},
};

// Assembles the value low byte first: 2E 00 00 00 gives 46. Bytes beyond the end of a short report
// count as zero instead of being read.
uint32_t ValueAt(const std::vector<uint8_t>& report, const Field& field) {
    uint32_t value = 0;
    for (size_t i = 0; i < field.size && field.at + i < report.size(); ++i) {
        value |= uint32_t{report[field.at + i]} << (8 * i);
    }
    return value;
}

// Gives nullptr for a command without a name, so callers have to test the result before printing
// it.
const char* BootCommandName(uint32_t command) {
    switch (command) {
        case boot::kCmdGetInfo:
            return "get-info";
        case boot::kCmdErase:
            return "erase";
        case boot::kCmdWriteImage:
            return "write image";
        case boot::kCmdWriteParam:
            return "write parameter";
        case boot::kCmdRead:
            return "read";
        case boot::kCmdEnd:
            return "end";
        default:
            return nullptr;
    }
}

std::string Show(const Field& field, uint32_t value) {
    char text[64];
    switch (field.show) {
        case Field::Show::kDecimal:
            std::snprintf(text, sizeof text, "%u", value);
            return text;
        case Field::Show::kAddress:
            std::snprintf(text, sizeof text, "0x%08X", value);
            return text;
        case Field::Show::kCommand: {
            const char* name = BootCommandName(value);
            // Without a name the format has one conversion and the surplus argument is ignored, so
            // the null pointer is not read.
            std::snprintf(text, sizeof text, name ? "0x%04X (%s)" : "0x%04X", value, name);
            return text;
        }
        case Field::Show::kHex:
            break;
    }
    // Two hex digits for each byte of the field, so a 2-byte value of 3 reads 0x0003. The `*`
    // width takes an int, hence the cast.
    std::snprintf(text, sizeof text, "0x%0*X", static_cast<int>(field.size * 2), value);
    return text;
}

std::string ByteText(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// The printed end is inclusive: at 6 with size 4 gives "report bytes 6-9".
std::string Span(size_t at, size_t size) {
    return size == 1 ? "report byte " + std::to_string(at)
                     : "report bytes " + std::to_string(at) + "-" + std::to_string(at + size - 1);
}

// Returns a pointer into the table itself, not to a copy, so a caller can tell which entry it got
// by comparing addresses.
template <size_t N>
const Field* FieldAt(const Field (&fields)[N], size_t index) {
    for (const Field& field : fields) {
        if (index >= field.at && index < field.at + field.size) return &field;
    }
    return nullptr;
}

// Shows the whole field from each report even though one byte decided the match: a difference in
// the low length byte reads as 46 against 32.
FieldDifference Named(const Field& field, const char* layout, const std::vector<uint8_t>& recorded,
                      const std::vector<uint8_t>& actual) {
    return {std::string(field.name) + " (" + layout + ", " + Span(field.at, field.size) + ")",
            Show(field, ValueAt(recorded, field)), Show(field, ValueAt(actual, field))};
}

FieldDifference BootDifference(size_t index, const std::vector<uint8_t>& recorded,
                               const std::vector<uint8_t>& actual) {
    if (const Field* field = FieldAt(kBootFields, index)) {
        return Named(*field, "boot-loader packet", recorded, actual);
    }
    // The bound is the largest data area a packet can have, not the length this packet states.
    if (index >= kBootDataAt && index < kBootDataAt + boot::kMaxPacketData) {
        const size_t k = index - kBootDataAt;
        // The target address of the differing byte: with a recorded address of 0x08004000, data
        // byte 16 is shown as 0x08004010.
        const uint32_t address = ValueAt(recorded, kBootFields[5]) + static_cast<uint32_t>(k);
        char where[96];
        std::snprintf(where, sizeof where, "data byte %zu (boot-loader packet, %s, address 0x%08X)",
                      k, Span(index, 1).c_str(), address);
        return {where, ByteText(recorded[index]), ByteText(actual[index])};
    }
    return {"byte after the packet (" + Span(index, 1) + ")", ByteText(recorded[index]),
            ByteText(actual[index])};
}

// The recorded report decides how the bytes are read. The order of the checks matters: the count
// byte is common to all reports, and a continuation has no frame prefix, so it must be dealt with
// before any prefix field is looked up.
FieldDifference AppDifference(size_t index, bool continuation, const std::vector<uint8_t>& recorded,
                              const std::vector<uint8_t>& actual) {
    if (index == kAppCountAt) return Named(kAppFields[0], "application frame", recorded, actual);
    // Piece bytes count from 0 at report byte 2, so index 10 is piece byte 8.
    if (continuation && index > kAppCountAt) {
        return {"data piece byte " + std::to_string(index - kAppFrameAt) +
                    " (application frame continued, " + Span(index, 1) + ")",
                ByteText(recorded[index]), ByteText(actual[index])};
    }
    const uint32_t frameLength = ValueAt(recorded, kAppFields[3]);
    const bool shortFrame = frameLength <= 1;
    // A short frame ends before the payload length field. The smaller limit keeps bytes behind it
    // from being named as that field, which the table alone would do.
    if (index <
        kAppFrameAt + (shortFrame ? appmode::kShortFrameBytes : appmode::kFramePrefixBytes)) {
        if (const Field* field = FieldAt(kAppFields, index)) {
            // In a short frame the byte at the command's place holds the value, so it gets another
            // name.
            if (shortFrame && field == &kAppFields[4]) {
                return {"value (short application frame, " + Span(index, 1) + ")",
                        ByteText(recorded[index]), ByteText(actual[index])};
            }
            return Named(*field, "application frame", recorded, actual);
        }
    }
    const uint8_t command = recorded[kAppFields[4].at];
    const bool update = recorded[kAppFields[2].at] == appmode::MSG_UPDATE;
    // Only the first 12 payload bytes have header fields; a later index falls through to the plain
    // payload byte below.
    if (update && command == appmode::SET_FIRMWARE_HEADER) {
        if (const Field* field = FieldAt(kHeaderFields, index)) {
            return Named(*field, "firmware header", recorded, actual);
        }
    }
    if (index >= kAppPayloadAt && !shortFrame) {
        const char* what =
            update && command == appmode::SET_FIRMWARE_DATA ? "data byte" : "payload byte";
        return {std::string(what) + " " + std::to_string(index - kAppPayloadAt) +
                    " (application frame, " + Span(index, 1) + ")",
                ByteText(recorded[index]), ByteText(actual[index])};
    }
    return {"byte after the message (" + Span(index, 1) + ")", ByteText(recorded[index]),
            ByteText(actual[index])};
}

}  // namespace

// Any other product ID gives kUnknown, and differences are then named by byte position alone.
WireProtocol ProtocolOf(uint16_t productId) {
    if (productId == kBootProductId) return WireProtocol::kBootLoader;
    if (productId == kAppProductId) return WireProtocol::kApplication;
    return WireProtocol::kUnknown;
}

FieldDifference FirstDifference(WireProtocol protocol, bool continuation,
                                const std::vector<uint8_t>& recorded,
                                const std::vector<uint8_t>& actual) {
    size_t index = 0;
    const size_t size = std::min(recorded.size(), actual.size());
    while (index < size && recorded[index] == actual[index]) ++index;
    // Must come before any indexing: it also catches an empty report. Equal reports would end here
    // too, with the same length twice, so callers pass only reports that differ.
    if (index == size)
        return {"length of the report", std::to_string(recorded.size()),
                std::to_string(actual.size())};
    if (index == 0)
        return {"report ID (report byte 0)", ByteText(recorded[0]), ByteText(actual[0])};
    // From here `index` lies inside both reports and all bytes before it are equal, which lets the
    // branches read either report at `index`.
    switch (protocol) {
        case WireProtocol::kBootLoader:
            return BootDifference(index, recorded, actual);
        case WireProtocol::kApplication:
            return AppDifference(index, continuation, recorded, actual);
        case WireProtocol::kUnknown:
            break;
    }
    return {Span(index, 1), ByteText(recorded[index]), ByteText(actual[index])};
}

std::string DescribeRequest(WireProtocol protocol, bool continuation,
                            const std::vector<uint8_t>& report) {
    char text[128];
    // A report too short to hold the header and a data byte is described by its size at the end
    // instead.
    if (protocol == WireProtocol::kBootLoader && report.size() > kBootDataAt) {
        const uint32_t command = ValueAt(report, kBootFields[1]);
        const char* name = BootCommandName(command);
        std::snprintf(text, sizeof text,
                      "boot-loader command 0x%04X%s%s%s, address 0x%08X, length %u", command,
                      name ? " (" : "", name ? name : "", name ? ")" : "",
                      ValueAt(report, kBootFields[5]), ValueAt(report, kBootFields[3]));
        return text;
    }
    if (protocol == WireProtocol::kApplication && report.size() > kAppPayloadAt) {
        // Checked before the fields are read, since in a continued frame those positions hold
        // data.
        if (continuation) return "the next piece of an application-mode data frame";
        std::snprintf(text, sizeof text, "application message type 0x%02X, command %u",
                      report[kAppFields[2].at], report[kAppFields[4].at]);
        return text;
    }
    return "a report of " + std::to_string(report.size()) + " bytes";
}

size_t FrameBytesAfter(const std::vector<uint8_t>& report, size_t remainingBefore) {
    if (report.size() <= kAppPayloadAt) return 0;
    const size_t carried = report[kAppCountAt];
    // Inside a frame only the count byte is used, as the length field's place holds data. Stopping
    // at 0 keeps the unsigned subtraction from wrapping.
    if (remainingBefore > 0) return remainingBefore > carried ? remainingBefore - carried : 0;
    // The frame length counts the bytes behind its own field.
    const size_t frame = 4 + ValueAt(report, kAppFields[3]);
    return frame > carried ? frame - carried : 0;
}

}  // namespace dev
