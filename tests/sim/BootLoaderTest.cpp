// The boot loader answers the host's packets byte for byte, keeps the flash honest and
// re-enumerates when the update ends.
#include <string>

#include "SimFixture.h"

namespace simtest {
namespace {

// A command packet as a host builds it: marker, command, flags, length, total, address, data.
Bytes Packet(uint16_t command, uint32_t length, uint32_t total, uint32_t address,
             const Bytes& data = {}) {
    // The header takes 17 bytes (1 + 2 + 2 + 4 + 4 + 4), low byte first, so data starts at index
    // 17. Packet(0xC0, 44, 44, 0) gives 05 C0 00 00 00 2C 00 00 00 2C and seven zeros, the request
    // that is spelled out by hand in the get-info test.
    Bytes b{0x05};
    Append16(b, command);
    Append16(b, 0);
    Append32(b, length);
    Append32(b, total);
    Append32(b, address);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Report ID, then reply offsets 0-5: 0x00, 0x05, status, echo.
Bytes ReplyHead(uint16_t status, uint16_t echo) {
    // The report ID shifts everything by one: reply offset n is found at index n + 1.
    // ReplyHead(0x0010, 4) is 00 00 05 10 00 04 00, seven bytes, which is why the tests slice 0 to
    // 7.
    Bytes b{0x00, 0x00, 0x05};
    Append16(b, status);
    Append16(b, echo);
    return b;
}

// Neighbouring bytes differ, and so do the starts of the chunks: with seed 0x11 byte 0 is 0x11 and
// byte 46 is 0x9B. A chunk written to the wrong place therefore shows in the comparison.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 3 * i);
    return b;
}

// With no busy time an erase is reported complete in its first reply. The one test about polling
// sets its own time.
sim::ControllerConfig BootConfig() {
    sim::ControllerConfig config;
    config.mode = sim::Mode::kBootLoader;
    config.eraseBusyMs = 0;
    return config;
}

// Checks the layout of the record: product ID, type, a zero byte, then the version, low byte
// first, so 0x00030066 reads 66 00 03 00. The last case carries 0xFFFFFFFF, the value a version
// word has once its flash is erased.
TEST(BootLoader, GetInfoAnswersTheDeviceRecordAtOffset18) {
    struct Case {
        uint16_t productId;
        uint8_t type;
        uint32_t version;
        Bytes record;  // record offsets 0-7
    };
    const Case cases[] = {
        {0x2002, 1, 0x00000066, {0x02, 0x20, 0x01, 0x00, 0x66, 0x00, 0x00, 0x00}},
        {0x2006, 2, 0x00030066, {0x06, 0x20, 0x02, 0x00, 0x66, 0x00, 0x03, 0x00}},
        {0x2004, 1, 0xFFFFFFFF, {0x04, 0x20, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    plat::VirtualClock clock;
    for (const Case& c : cases) {
        Rig rig(clock);
        sim::ControllerConfig config = BootConfig();
        config.gamepadProductId = c.productId;
        config.deviceType = c.type;
        config.fwVersion = c.version;
        rig.Plug(config);
        // The get-info request, then its re-send with length and total 0.
        const Bytes request{0x05, 0xC0, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00,
                            0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        // Both forms must get the same answer, so the reply cannot depend on the length and total
        // fields.
        for (const Bytes& packet : {request, Packet(0xC0, 0, 0, 0)}) {
            const Bytes reply = rig.Exchange(packet);
            EXPECT_EQ(Slice(reply, 0, 7), ReplyHead(0, 0xC0)) << std::hex << c.version;
            // Index 19 is record offset 18 behind the report ID.
            EXPECT_EQ(Slice(reply, 19, 8), c.record) << std::hex << c.version;
        }
    }
}

// Follows the host's order: erase until it is no longer busy, write the chunks, then the version
// word. Bit 31 stays set in each address to reach module flash.
TEST(BootLoader, ModuleImageIsErasedWrittenAndReadBackAsTheHostSendsIt) {
    plat::VirtualClock clock;
    Rig rig(clock);
    sim::ControllerConfig config = BootConfig();
    config.eraseBusyMs = 1500;
    sim::Controller& c = rig.Plug(config);
    const Bytes image = Pattern(100, 0x11);

    // Erase 100 bytes of module flash at 0x00010000 (bit 31 set): busy until 1.5 s have passed.
    const Bytes erase{0x05, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80};
    // Status 0x0010 means still busy, and the host polls by sending the same erase again.
    EXPECT_EQ(Slice(rig.Exchange(erase), 0, 7), ReplyHead(0x0010, 4));
    clock.AdvanceUs(1'000'000);
    EXPECT_EQ(Slice(rig.Exchange(erase), 0, 7), ReplyHead(0x0010, 4));
    // 1.0 s and 0.5 s make up the 1500 ms exactly. Completion here also shows that the repeated
    // packet did not start the erase anew, or it would still be busy.
    clock.AdvanceUs(500'000);
    EXPECT_EQ(Slice(rig.Exchange(erase), 0, 7), ReplyHead(0, 4));

    // 46-byte chunks with the remaining length as total, then the module's version word.
    Bytes first{0x05, 0x03, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00,
                0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80};
    const Bytes chunk1 = Slice(image, 0, 46);
    first.insert(first.end(), chunk1.begin(), chunk1.end());
    EXPECT_EQ(Slice(rig.Exchange(first), 0, 7), ReplyHead(0, 3));
    // The 100 bytes go as 46 + 46 + 8. Address and total move together: 0x8001002E with 54 left,
    // then 0x8001005C with 8 left.
    EXPECT_EQ(Slice(rig.Exchange(Packet(3, 46, 54, 0x8001002E, Slice(image, 46, 46))), 0, 7),
              ReplyHead(0, 3));
    EXPECT_EQ(Slice(rig.Exchange(Packet(3, 8, 8, 0x8001005C, Slice(image, 92, 8))), 0, 7),
              ReplyHead(0, 3));
    // Compared before the version word goes in, because that word overwrites two bytes of this
    // image.
    EXPECT_EQ(c.ReadFlash(0x80010000, 100), image);

    // The cells at offset 4 already hold image bytes, yet command 2 replaces them with status 0
    // and no violation, unlike a second data write in the test below.
    EXPECT_EQ(Slice(rig.Exchange(Packet(2, 2, 2, 0x80010004, {0x12, 0x03})), 0, 7),
              ReplyHead(0, 2));
    const Bytes read = rig.Exchange(Packet(5, 2, 2, 0x80010004));
    EXPECT_EQ(Slice(read, 0, 7), ReplyHead(0, 5));
    EXPECT_EQ(Slice(read, 19, 2), (Bytes{0x12, 0x03}));

    // The three erase packets count as one erase, recorded with the full address including bit 31.
    ASSERT_EQ(c.Erases().size(), 1u);
    EXPECT_EQ(c.Erases()[0].address, 0x80010000u);
    EXPECT_EQ(c.Erases()[0].length, 100u);
    // Three chunks and the version word.
    EXPECT_EQ(c.Writes().size(), 4u);
    for (const std::string& v : c.Violations()) ADD_FAILURE() << v;
}

// Status and violation are separate: the status is what the host sees, the violation what the
// simulator noted. A write at 0x080040F0 runs 16 bytes past the erased range, which ends at
// 0x08004100. Those cells happen to be blank, so it succeeds with status 0 and is still reported.
TEST(BootLoader, WritesOutsideFreshlyErasedCellsAreReported) {
    struct Case {
        const char* name;
        bool blankFlash;
        bool erase;  // erase 0x100 bytes at 0x08004000 first
        bool writeTwice;
        uint32_t address;
        uint16_t status;        // of the (last) write
        const char* violation;  // expected in the summary, or null
    };
    const Case cases[] = {
        {"into erased cells", false, true, false, 0x08004000, 0, nullptr},
        {"without an erase", false, false, false, 0x08004000, 3, "unerased"},
        {"twice to one place", false, true, true, 0x08004010, 3, "unerased"},
        {"past the erased range, same page", false, true, false, 0x080040F0, 0,
         "outside every erased range"},
        {"into blank flash never erased", true, false, false, 0x08004000, 0,
         "outside every erased range"},
        {"beyond the flash", false, true, false, 0x09000000, 2, "outside the flash"},
    };
    plat::VirtualClock clock;
    for (const Case& k : cases) {
        Rig rig(clock);
        sim::ControllerConfig config = BootConfig();
        config.blankFlash = k.blankFlash;
        sim::Controller& c = rig.Plug(config);
        if (k.erase) {
            // The size of an erase travels in the total field; the length field is 0.
            EXPECT_EQ(Slice(rig.Exchange(Packet(4, 0, 0x100, 0x08004000)), 0, 7), ReplyHead(0, 4));
        }
        const Bytes data = Pattern(32, 0x40);
        if (k.writeTwice) rig.Exchange(Packet(3, 32, 32, k.address, data));
        // Taken after the first of two writes, so it holds what the last write finds. A refused
        // write must leave exactly these bytes.
        const std::vector<uint8_t> before = c.ReadFlash(k.address, 32);
        EXPECT_EQ(Slice(rig.Exchange(Packet(3, 32, 32, k.address, data)), 0, 7),
                  ReplyHead(k.status, 3))
            << k.name;
        EXPECT_EQ(c.ReadFlash(k.address, 32), k.status == 0 ? data : before) << k.name;
        const auto violations = c.Violations();
        if (!k.violation) {
            EXPECT_TRUE(violations.empty()) << k.name;
        } else if (violations.size() != 1u) {
            // Exactly one violation is wanted; a second would mean that one bad write is reported
            // under two rules.
            ADD_FAILURE() << k.name << ": " << violations.size() << " violations";
        } else {
            EXPECT_NE(violations[0].find(k.violation), std::string::npos)
                << k.name << ": " << violations[0];
        }
    }
}

// The version word lies at 0x08000034, inside the 0x800 bytes erased first, so the version the
// restarted application reports can only be the one written here.
TEST(BootLoader, EndIsAnsweredThenTheControllerReenumeratesRunningTheWrittenVersion) {
    plat::VirtualClock clock;
    Rig rig(clock);
    sim::Controller& c = rig.Plug(BootConfig());
    EXPECT_EQ(Slice(rig.Exchange(Packet(4, 0, 0x800, 0x08000000)), 0, 7), ReplyHead(0, 4));
    EXPECT_EQ(c.CurrentVersion(), 0xFFFFFFFFu);  // the version word went with the erase
    EXPECT_EQ(Slice(rig.Exchange(Packet(2, 4, 4, 0x08000034, {0x69, 0x00, 0x03, 0x00})), 0, 7),
              ReplyHead(0, 2));

    // The reply must still be readable on the old connection, although the controller leaves the
    // bus right after it.
    EXPECT_EQ(Slice(rig.Exchange(Packet(7, 0, 0, 0)), 0, 7), ReplyHead(0, 7));
    // The first arrival comes from plugging in; the removal and second arrival are the restart.
    EXPECT_EQ(rig.events.Codes(),
              (std::vector<uint32_t>{plat::kDbtDeviceArrival, plat::kDbtDeviceRemoveComplete,
                                     plat::kDbtDeviceArrival}));
    // The boot loader's handles died with it.
    EXPECT_FALSE(rig.Send(Packet(0xC0, 44, 44, 0)));
    rig.Receive();
    EXPECT_EQ(rig.lastRead, dev::kReadFailed);

    EXPECT_EQ(c.CurrentMode(), sim::Mode::kApplication);
    EXPECT_EQ(c.ProductId(), 0x5750);
    // A new connection is needed before the application can be asked. Index 9 is where the version
    // word starts in its reply.
    rig.Open(c);
    EXPECT_EQ(Slice(rig.Exchange({0x05, 0x00, 0x16, 0x01, 0x00, 0x04}), 9, 4),
              (Bytes{0x69, 0x00, 0x03, 0x00}));
}

}  // namespace
}  // namespace simtest
