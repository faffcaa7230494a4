// The application firmware answers the host's frames byte for byte, puts data frames back
// together from their pieces, and reboots into the image it received.
#include <string>

#include "SimFixture.h"

namespace simtest {
namespace {

sim::ControllerConfig AppConfig() {
    sim::ControllerConfig config;
    config.mode = sim::Mode::kApplication;
    return config;
}

// Count byte, then the header frame: 00 16 1F 00 01 1C 00, version, address, length, 16 x CC.
Bytes HeaderReport(uint32_t version, uint32_t address, uint32_t length) {
    Bytes b{0x23, 0x00, 0x16, 0x1F, 0x00, 0x01, 0x1C, 0x00};
    Append32(b, version);
    Append32(b, address);
    Append32(b, length);
    b.insert(b.end(), 16, 0xCC);
    return b;
}

// A SET_FIRMWARE_DATA frame (without count byte).
Bytes DataFrame(const Bytes& payload) {
    Bytes b{0x00, 0x16};
    Append16(b, static_cast<uint16_t>(payload.size() + 3));
    b.push_back(0x00);
    Append16(b, static_cast<uint16_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes WithCount(const Bytes& piece) {
    // Built in one go: mingw-w64's g++ 12 at -O3 misreads an insert behind a one-byte vector.
    Bytes b(piece.size() + 1);
    b[0] = static_cast<uint8_t>(piece.size());
    std::copy(piece.begin(), piece.end(), b.begin() + 1);
    return b;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 5 * i);
    return b;
}

const Bytes kAckReport{0x00, 0x05, 0x00, 0x16, 0x01, 0x00, 0x14};

TEST(AppFirmware, AnswersTheControlMessagesAndTheVersionQuery) {
    struct Case {
        const char* name;
        uint32_t firmwareType;
        Bytes request;     // behind the report ID: count byte, frame
        size_t replyAt;    // input-report offset of the checked bytes
        Bytes replyBytes;  // empty: no reply at all
    };
    const Case cases[] = {
        // Version report: count 11, 00 16 07 00, code 4, two bytes, version word at 7-10.
        {"version query",
         1,
         {0x05, 0x00, 0x16, 0x01, 0x00, 0x04},
         0,
         {0x00, 0x0B, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00, 0x66, 0x00, 0x00, 0x00}},
        // MSG_DEVICE_INFO: 44-byte frame, firmware type at frame offsets 40-43.
        {"update start, type 1",
         1,
         {0x05, 0x00, 0x1A, 0x01, 0x00, 0x00},
         1,
         {0x2C, 0x00, 0x19, 0x28, 0x00}},
        {"update start, type 200",
         200,
         {0x05, 0x00, 0x1A, 0x01, 0x00, 0x00},
         42,
         {0xC8, 0x00, 0x00, 0x00}},
        {"update start, type 2",
         2,
         {0x05, 0x00, 0x1A, 0x01, 0x00, 0x00},
         42,
         {0x02, 0x00, 0x00, 0x00}},
        {"receive failed notice", 1, {0x05, 0x00, 0x1D, 0x01, 0x00, 0x00}, 0, {}},
    };
    plat::VirtualClock clock;
    for (const Case& k : cases) {
        Rig rig(clock);
        sim::ControllerConfig config = AppConfig();
        config.firmwareType = k.firmwareType;
        sim::Controller& c = rig.Plug(config);
        const Bytes reply = rig.Exchange(k.request);
        if (k.replyBytes.empty()) {
            EXPECT_EQ(rig.lastRead, dev::kReadTimeout) << k.name;
        } else {
            EXPECT_EQ(Slice(reply, k.replyAt, k.replyBytes.size()), k.replyBytes) << k.name;
        }
        for (const std::string& v : c.Violations()) ADD_FAILURE() << k.name << ": " << v;
    }
}

TEST(AppFirmware, SessionIsAcknowledgedFrameByFrameAndRebootsIntoTheNewImage) {
    plat::VirtualClock clock;
    Rig rig(clock);
    sim::Controller& c = rig.Plug(AppConfig());
    const Bytes image = Pattern(40, 0x21);

    EXPECT_EQ(Slice(rig.Exchange({0x05, 0x00, 0x1A, 0x01, 0x00, 0x00}), 2, 2), (Bytes{0x00, 0x19}));
    EXPECT_EQ(Slice(rig.Exchange(HeaderReport(0x00030069, 0x08004000, 40)), 0, 7), kAckReport);
    // A full frame: count 0x27, 00 16 23 00 00 20 00 and 32 bytes; then the last 8 bytes.
    Bytes full{0x27, 0x00, 0x16, 0x23, 0x00, 0x00, 0x20, 0x00};
    const Bytes first = Slice(image, 0, 32);
    full.insert(full.end(), first.begin(), first.end());
    EXPECT_EQ(Slice(rig.Exchange(full), 0, 7), kAckReport);
    EXPECT_EQ(Slice(rig.Exchange(WithCount(DataFrame(Slice(image, 32, 8)))), 0, 7), kAckReport);
    EXPECT_EQ(c.ReceivedImage(), image);
    ASSERT_TRUE(c.ReceivedHeader());
    EXPECT_EQ(c.ReceivedHeader()->length, 40u);

    // SET_FIRMWARE_END (00 16 01 00 02) is not answered: the firmware restarts.
    EXPECT_TRUE(rig.Send({0x05, 0x00, 0x16, 0x01, 0x00, 0x02}));
    EXPECT_TRUE(c.EndReceived());
    EXPECT_EQ(rig.events.Codes(),
              (std::vector<uint32_t>{plat::kDbtDeviceArrival, plat::kDbtDeviceRemoveComplete,
                                     plat::kDbtDeviceArrival}));
    rig.Receive();
    EXPECT_EQ(rig.lastRead, dev::kReadFailed);
    EXPECT_EQ(c.ReadFlash(0x08004000, 40), image);
    rig.Open(c);
    EXPECT_EQ(Slice(rig.Exchange({0x05, 0x00, 0x16, 0x01, 0x00, 0x04}), 9, 4),
              (Bytes{0x69, 0x00, 0x03, 0x00}));
    for (const std::string& v : c.Violations()) ADD_FAILURE() << v;
}

TEST(AppFirmware, DataFrameInPiecesIsAcknowledgedOnceWhole) {
    plat::VirtualClock clock;
    Rig rig(clock);
    sim::Controller& c = rig.Plug(AppConfig());
    rig.Exchange({0x05, 0x00, 0x1A, 0x01, 0x00, 0x00});
    rig.Exchange(HeaderReport(0x66, 0x08004000, 43));

    // A 50-byte frame (43 payload bytes) goes as pieces of 39 and 11 bytes.
    const Bytes payload = Pattern(43, 0x70);
    const Bytes frame = DataFrame(payload);
    ASSERT_EQ(frame.size(), 50u);
    rig.Exchange(WithCount(Slice(frame, 0, 39)));
    EXPECT_EQ(rig.lastRead, dev::kReadTimeout);  // half a frame is not answered
    EXPECT_EQ(Slice(rig.Exchange(WithCount(Slice(frame, 39, 11))), 0, 7), kAckReport);
    EXPECT_EQ(c.ReceivedImage(), payload);
    for (const std::string& v : c.Violations()) ADD_FAILURE() << v;
}

TEST(AppFirmware, MalformedFramesAreReportedAsViolations) {
    struct Case {
        const char* name;
        Bytes report;
        const char* violation;
    };
    Bytes badFiller = HeaderReport(0x66, 0x08004000, 32);
    badFiller.back() = 0x00;
    Bytes wrongLength = HeaderReport(0x66, 0x08004000, 32);
    wrongLength[6] = 0x1B;  // payload length 27 against frame length 0x1F
    const Case cases[] = {
        {"data before the header", WithCount(DataFrame(Pattern(32, 1))), "before the image header"},
        {"header filler", badFiller, "filler"},
        {"frame and payload lengths disagree", wrongLength, "payload length"},
        {"frame not starting with 0x00", {0x05, 0x01, 0x16, 0x01, 0x00, 0x04}, "not 0x00"},
        {"count byte beyond a report", {0x40, 0x00, 0x16, 0x01, 0x00, 0x04}, "count byte"},
    };
    plat::VirtualClock clock;
    for (const Case& k : cases) {
        Rig rig(clock);
        sim::Controller& c = rig.Plug(AppConfig());
        rig.Exchange(k.report);
        const auto violations = c.Violations();
        if (violations.size() != 1u) {
            ADD_FAILURE() << k.name << ": " << violations.size() << " violations";
        } else {
            EXPECT_NE(violations[0].find(k.violation), std::string::npos)
                << k.name << ": " << violations[0];
        }
    }
}

}  // namespace
}  // namespace simtest
