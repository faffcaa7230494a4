// Packet bytes and reply checks of the boot-loader protocol, without a controller.
#include <gtest/gtest.h>

#include <vector>

#include "boot/BootProtocol.h"

namespace {

using boot::BuildBootPacket;
using boot::ParseBootReply;

// The 17 header bytes are the 0x05 marker, the command at 1, two bytes that are zero here, the
// length at 5, the total at 9 and the address at 13, all little-endian. Length is capped at 46 but
// total is not, so 60 data bytes of 100 go out as 17 + 46 = 63 bytes with the total still 100.
TEST(BootPacket, LayoutOfCommandsWithAndWithoutData) {
    std::vector<uint8_t> data(60);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    struct Case {
        const char* what;
        const uint8_t* data;
        uint32_t length, address, total;
        uint16_t command;
        uint32_t sent;
        std::vector<uint8_t> head;  // the first 17 bytes
    } cases[] = {
        {"60 data bytes are cut to 46",
         data.data(),
         60,
         0x08004000,
         100,
         3,
         63,
         {0x05, 0x03, 0x00, 0x00, 0x00, 46, 0, 0, 0, 100, 0, 0, 0, 0x00, 0x40, 0x00, 0x08}},
        {"get-info asks for 44 bytes and sends none",
         nullptr,
         44,
         0,
         44,
         0xC0,
         17,
         {0x05, 0xC0, 0x00, 0x00, 0x00, 44, 0, 0, 0, 44, 0, 0, 0, 0, 0, 0, 0}},
        {"wireless erase carries bit 31",
         nullptr,
         0,
         0x80010000,
         100,
         4,
         17,
         {0x05, 0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0, 100, 0, 0, 0, 0x00, 0x00, 0x01, 0x80}},
        {"a read of 60 bytes asks for 46",
         nullptr,
         60,
         0x80010004,
         60,
         5,
         17,
         {0x05, 0x05, 0x00, 0x00, 0x00, 46, 0, 0, 0, 60, 0, 0, 0, 0x04, 0x00, 0x01, 0x80}},
    };
    for (const Case& c : cases) {
        uint8_t packet[boot::kPacketBufferSize];
        // A non-zero fill shows up any byte the builder leaves unwritten; the last loop expects
        // zeros from the end of the packet to the end of the buffer.
        std::fill(std::begin(packet), std::end(packet), 0xAB);
        const uint32_t sent =
            BuildBootPacket(c.data, c.length, c.address, c.total, c.command, 0, packet);
        EXPECT_EQ(sent, c.sent) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(packet, packet + 17), c.head) << c.what;
        // Runs only for the case with data; the others send 17 bytes, the header alone.
        for (uint32_t i = 17; i < sent; ++i) EXPECT_EQ(packet[i], data[i - 17]) << c.what;
        for (uint32_t i = sent; i < sizeof packet; ++i) EXPECT_EQ(packet[i], 0) << c.what;
    }
}

// Framing needs a read result of 0 and a reply starting 0x00, 0x05. Acceptance also needs zero
// status bytes at 2 and the command echoed at 4. Busy (0x10) and a foreign echo therefore stay
// framed, which lets a caller tell them from a read that brought nothing usable. The last two
// cases carry the bytes of the accepted one, so the read result alone rejects them.
TEST(BootPacket, OnlyARightlyFramedDoneReplyWithTheEchoIsAccepted) {
    struct Case {
        const char* what;
        uint32_t readResult;
        std::vector<uint8_t> reply;
        bool accepted;
        bool framed;
    } cases[] = {
        {"done, right echo", 0, {0x00, 0x05, 0x00, 0x00, 0x03, 0x00}, true, true},
        {"report that begins with the marker",
         0,
         {0x05, 0x05, 0x00, 0x00, 0x03, 0x00},
         false,
         false},
        {"done for another command", 0, {0x00, 0x05, 0x00, 0x00, 0x02, 0x00}, false, true},
        {"busy", 0, {0x00, 0x05, 0x10, 0x00, 0x03, 0x00}, false, true},
        {"time-out with stale bytes", 258, {0x00, 0x05, 0x00, 0x00, 0x03, 0x00}, false, false},
        {"device gone", 0xFFFFFFFF, {0x00, 0x05, 0x00, 0x00, 0x03, 0x00}, false, false},
    };
    for (const Case& c : cases) {
        uint8_t rx[64] = {};
        std::copy(c.reply.begin(), c.reply.end(), rx);
        const boot::BootReply reply = ParseBootReply(c.readResult, rx);
        EXPECT_EQ(reply.AcceptedFor(3), c.accepted) << c.what;
        EXPECT_EQ(reply.framed, c.framed) << c.what;
    }
}

// The low half is split by 100 with two digits after the point: 0x0001000A gives 10, so v0.10, and
// its high half gives beta1.
TEST(BootPacket, VersionTitles) {
    struct Case {
        uint32_t word;
        const char* title;
    } cases[] = {
        {0x00000066, "T(Fw v1.02)"},
        {0x00030066, "T(Fw v1.02 beta3)"},
        {100, "T(Fw v1.00)"},
        {0x0001000A, "T(Fw v0.10 beta1)"},
    };
    for (const Case& c : cases) EXPECT_EQ(boot::FormatVersionTitle("T", c.word), c.title);
}

}  // namespace
