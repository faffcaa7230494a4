// Frame layouts and message parsing of the application-mode protocol, without a device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appmode/AppProtocol.h"

using namespace appmode;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the protocol's pure functions on byte vectors, from outgoing frames to incoming messages
// and the texts and numbers shown to the user. Outgoing data goes through two helpers: one builds
// an update frame and cuts the buffer to the returned length, the other puts the count byte in
// front, and the result is compared with literal bytes. Incoming frames are made by hand at fixed
// offsets and then parsed. The tests share no state, so their order does not matter.
Bytes Frame(uint8_t command, const Bytes& payload) {
    FrameBuffer buffer{};
    const size_t length =
        BuildUpdateFrame(buffer, command, payload.data(), static_cast<int>(payload.size()));
    return Bytes(buffer.begin(), buffer.begin() + static_cast<long>(length));
}

// The count byte takes one of the 64 bytes, so a message passed here may have at most 63; the
// longest one in the table has 39.
Bytes Staged(const Bytes& message) {
    uint8_t tx[64] = {};
    const size_t total = StageMessage(tx, message.data(), message.size());
    return Bytes(tx, tx + total);
}

// Neighbouring bytes differ, so a shifted, dropped or swapped payload byte shows up in the
// comparison. Values wrap past 0xFF.
Bytes Sequence(size_t count, uint8_t first) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AppFraming, FramesAndStagedReportsMatchTheWireLayout) {
    // Version, address and size go out low byte first, followed by 16 bytes of 0xCC: 12 + 16 = 28
    // payload bytes, the 0x1C in the image header case below.
    const auto header = BuildHeaderPayload(0x00030069, 0x08004000, 0x000003E8);
    const Bytes headerPayload(header.begin(), header.end());
    const Bytes chunk = Sequence(32, 0x40);
    const Bytes eight = Sequence(8, 0x90);
    const auto start = BuildShortFrame(MSG_UPDATE_START, 0);
    const auto recvFailed = BuildShortFrame(MSG_RECV_FAILED, 0);

    struct Case {
        const char* what;
        Bytes message;
        Bytes staged;  // count byte and message, as handed to the report writer
    };
    // After the count byte come a zero, the type, a two-byte length L and the command. With a
    // payload, a two-byte n follows and L = n + 3: 32 bytes give n = 0x20, L = 0x23 and a message
    // of 7 + 32 = 39 = 0x27 bytes. Without one, n is left out altogether and L is 1, which makes 5
    // bytes.
    const Case cases[] = {
        {"version query", Frame(GET_FIRMWARE_VERSION, {}), {0x05, 0x00, 0x16, 0x01, 0x00, 0x04}},
        {"end command", Frame(SET_FIRMWARE_END, {}), {0x05, 0x00, 0x16, 0x01, 0x00, 0x02}},
        {"empty data frame", Frame(SET_FIRMWARE_DATA, {}), {0x05, 0x00, 0x16, 0x01, 0x00, 0x00}},
        {"update start", Bytes(start.begin(), start.end()), {0x05, 0x00, 0x1A, 0x01, 0x00, 0x00}},
        {"receive failed",
         Bytes(recvFailed.begin(), recvFailed.end()),
         {0x05, 0x00, 0x1D, 0x01, 0x00, 0x00}},
        {"full data frame", Frame(SET_FIRMWARE_DATA, chunk),
         Concat({0x27, 0x00, 0x16, 0x23, 0x00, 0x00, 0x20, 0x00}, chunk)},
        {"last chunk of 8", Frame(SET_FIRMWARE_DATA, eight),
         Concat({0x0F, 0x00, 0x16, 0x0B, 0x00, 0x00, 0x08, 0x00}, eight)},
        {"image header", Frame(SET_FIRMWARE_HEADER, headerPayload),
         Concat({0x23, 0x00, 0x16, 0x1F, 0x00, 0x01, 0x1C, 0x00, 0x69, 0x00,
                 0x03, 0x00, 0x00, 0x40, 0x00, 0x08, 0xE8, 0x03, 0x00, 0x00},
                Bytes(16, 0xCC))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Staged(c.message), c.staged) << c.what;
    }
}

TEST(AppFraming, PayloadBeyondTheFrameBufferIsRefused) {
    FrameBuffer buffer{};
    const Bytes largest(kMaxPayloadBytes, 0x11);
    EXPECT_EQ(BuildUpdateFrame(buffer, SET_FIRMWARE_DATA, largest.data(),
                               static_cast<int>(largest.size())),
              kFrameBufferBytes);
    EXPECT_EQ(buffer[2], 0xFC);  // L = 1017 + 3 = 0x03FC, low byte first
    EXPECT_EQ(buffer[3], 0x03);
    EXPECT_EQ(buffer[5], 0xF9);  // n = 1017 = 0x03F9
    EXPECT_EQ(buffer[6], 0x03);
    // One byte over the limit yields length 0 instead of a shortened frame, so a caller has to
    // treat 0 as a refusal.
    const Bytes tooLarge(kMaxPayloadBytes + 1, 0x11);
    EXPECT_EQ(BuildUpdateFrame(buffer, SET_FIRMWARE_DATA, tooLarge.data(),
                               static_cast<int>(tooLarge.size())),
              0u);
}

TEST(AppFraming, DataFramesAreCutIntoPiecesOfAtMost39Bytes) {
    struct Case {
        size_t frameLength;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {5, {5}}, {39, {39}}, {40, {39, 1}}, {50, {39, 11}}, {78, {39, 39}}, {79, {39, 39, 1}},
    };
    for (const Case& c : cases) {
        std::vector<size_t> pieces;
        for (size_t offset = 0; offset < c.frameLength;) {
            const size_t piece = DataPieceLength(c.frameLength, offset);
            // A zero piece would never advance the offset; the assertion leaves the test instead
            // of looping for ever. For 79 bytes the offsets run 0, 39, 78 and the last piece is 1.
            ASSERT_GT(piece, 0u);
            pieces.push_back(piece);
            offset += piece;
        }
        EXPECT_EQ(pieces, c.pieces) << "frame of " << c.frameLength;
    }
}

// A received frame (the report behind its count byte) with the given type and reply fields.
Bytes Incoming(uint8_t first, uint8_t type, uint8_t code, uint32_t word = 0,
               uint32_t firmwareType = 0) {
    Bytes frame(kRxFrameBytes, 0);
    frame[0] = first;
    frame[1] = type;
    frame[4] = code;
    // The version word fills bytes 7 to 10 and the firmware type bytes 40 to 43, both low byte
    // first, so kRxFrameBytes must be at least 44.
    PutLe32(&frame[7], word);
    PutLe32(&frame[40], firmwareType);
    return frame;
}

TEST(AppFraming, ControllerMessagesAreReadAtTheirFixedOffsets) {
    using Kind = ControllerMessage::Kind;
    struct Case {
        const char* what;
        Bytes frame;
        Kind kind;
        uint32_t value;  // firmware type or version word, where the kind carries one
    };
    // For MSG_UPDATE the code selects the kind: 4 is a version, 20 an acknowledgement, 21 and 24
    // failures, while 0 and 22 are ignored. A non-zero first byte makes even a well-formed message
    // ignored.
    const Case cases[] = {
        {"device info, type 200", Incoming(0, MSG_DEVICE_INFO, 0, 0, 200), Kind::kDeviceInfo, 200},
        {"device info, type 2", Incoming(0, MSG_DEVICE_INFO, 0, 0, 2), Kind::kDeviceInfo, 2},
        {"version report", Incoming(0, MSG_UPDATE, 4, 0x00030069), Kind::kVersion, 0x00030069},
        {"blank version", Incoming(0, MSG_UPDATE, 4, 0xFFFFFFFF), Kind::kVersion, 0xFFFFFFFF},
        {"acknowledgement", Incoming(0, MSG_UPDATE, 20), Kind::kAck, 0},
        {"failure 21", Incoming(0, MSG_UPDATE, 21), Kind::kFailure, 0},
        {"failure 24", Incoming(0, MSG_UPDATE, 24), Kind::kFailure, 0},
        {"unknown code 22", Incoming(0, MSG_UPDATE, 22), Kind::kIgnored, 0},
        {"unknown code 0", Incoming(0, MSG_UPDATE, 0), Kind::kIgnored, 0},
        {"type 0x04", Incoming(0, 0x04, 20), Kind::kIgnored, 0},
        {"ack behind a non-zero first byte", Incoming(0x01, MSG_UPDATE, 20), Kind::kIgnored, 0},
        {"info behind a non-zero first byte", Incoming(0x80, MSG_DEVICE_INFO, 0, 0, 1),
         Kind::kIgnored, 0},
    };
    for (const Case& c : cases) {
        const ControllerMessage message = ParseControllerMessage(c.frame.data());
        EXPECT_EQ(message.kind, c.kind) << c.what;
        if (c.kind == Kind::kDeviceInfo) {
            EXPECT_EQ(message.firmwareType, c.value) << c.what;
        }
        if (c.kind == Kind::kVersion) {
            EXPECT_EQ(message.version, c.value) << c.what;
        }
    }
    // Parsing accepts a device info of type 2 as well; whether that type may be updated is decided
    // separately, here.
    EXPECT_TRUE(IsUpdatableFirmwareType(1));
    EXPECT_TRUE(IsUpdatableFirmwareType(200));
    EXPECT_FALSE(IsUpdatableFirmwareType(2));
    EXPECT_FALSE(IsUpdatableFirmwareType(0));
}

TEST(AppFraming, VersionTitlesFollowTheProgramTitleWithoutABlank) {
    const std::string title = "Orvane Update v2.00";
    EXPECT_EQ(VersionTitle(title, 0x00000069), "Orvane Update v2.00(GamePad V1.05)");
    EXPECT_EQ(VersionTitle(title, 0x00030069), "Orvane Update v2.00(GamePad V1.05 beta3)");
    EXPECT_EQ(VersionTitle(title, 0x000000C8), "Orvane Update v2.00(GamePad V2.00)");
    EXPECT_EQ(VersionTitle(title, 0x00000064), "Orvane Update v2.00(GamePad V1.00)");
    // The whole low half is the number, 65535 hundredths, and the zero high half means that no
    // beta is named.
    EXPECT_EQ(VersionTitle(title, 0x0000FFFF), "Orvane Update v2.00(GamePad V655.35)");
}

TEST(AppFraming, ChunksStopAtTheImageAndProgressStaysWithinTheBar) {
    EXPECT_EQ(NextChunkBytes(0, 1000), 32u);
    // 31 full chunks of 32 cover 992 bytes, which leaves 8; at the end of the image the result is
    // 0.
    EXPECT_EQ(NextChunkBytes(992, 1000), 8u);
    EXPECT_EQ(NextChunkBytes(1000, 1000), 0u);
    EXPECT_EQ(NextChunkBytes(0, 20), 20u);
    EXPECT_EQ(ProgressPercent(64, 1000), 6);
    EXPECT_EQ(ProgressPercent(1000, 1000), 100);
    // A count rounded up to whole chunks, 32 * 32 = 1024, passes the image size and must still
    // read 100.
    EXPECT_EQ(ProgressPercent(1024, 1000), 100);
    // The multiplication by 100 must not wrap at 32 bits: it would leave 0xFFFFFF9C, and the
    // division would then give 0 instead of 100.
    EXPECT_EQ(ProgressPercent(0xFFFFFFFF, 0xFFFFFFFE), 100);
    EXPECT_EQ(ProgressPercent(5, 0), 0);
}

}  // namespace
