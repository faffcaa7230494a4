// Faults on demand as the host meets them through the backend, the bus's enumeration and
// events, and the clock the simulated wire runs on.
#include <atomic>
#include <thread>

#include "SimFixture.h"

namespace simtest {
namespace {

// One request per mode: this packet is answered by the boot loader, and kVersionQuery below, a
// count byte and a frame of five bytes, by the application.
const Bytes kGetInfo{0x05, 0xC0, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00,
                     0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kVersionQuery{0x05, 0x00, 0x16, 0x01, 0x00, 0x04};

// Without busy time of its own, an erase that reports busy does so only because a fault was added.
sim::ControllerConfig Config(sim::Mode mode) {
    sim::ControllerConfig config;
    config.mode = mode;
    config.eraseBusyMs = 0;
    return config;
}

// The good exchange first shows that the rig works and is itself report 1, so a silence starting
// at report 2 hits the first exchange of the loop. It then holds for all three.
TEST(Faults, SilenceTimesOutAfterExactlyTheReadTimeout) {
    plat::VirtualClock clock;
    Rig rig(clock);
    sim::Controller& c = rig.Plug(Config(sim::Mode::kBootLoader));
    EXPECT_FALSE(rig.Exchange(kGetInfo).empty());
    c.AddFault({sim::Fault::Kind::kSilence, 2});
    for (int i = 0; i < 3; ++i) {
        const uint64_t before = clock.NowUs();
        EXPECT_TRUE(rig.Exchange(kGetInfo, 200).empty());
        EXPECT_EQ(rig.lastRead, dev::kReadTimeout);
        // Time is virtual, so the wait can be checked to the microsecond: a 200 ms timeout moves
        // the clock by exactly 200,000.
        EXPECT_EQ(clock.NowUs() - before, 200'000u);
    }
}

TEST(Faults, LateReplyMissesTheReadAndArrivesForTheNextOne) {
    plat::VirtualClock clock;
    Rig rig(clock);
    sim::Controller& c = rig.Plug(Config(sim::Mode::kBootLoader));
    // The fields after the kind are the first report, the command (-1 for any), how many times,
    // and a value, here the delay in milliseconds.
    c.AddFault({sim::Fault::Kind::kLateReply, 1, -1, 1, 300});
    const uint64_t sent = clock.NowUs();
    EXPECT_TRUE(rig.Exchange(kGetInfo, 200).empty());
    // The first read gives up at 200 ms and this one gets the reply at 300 ms, after 100 ms of
    // waiting. The late reply is kept, so a host that has moved on can receive the answer to an
    // earlier request.
    const Bytes late = rig.Receive(200);
    EXPECT_EQ(Slice(late, 5, 2), (Bytes{0xC0, 0x00}));
    EXPECT_EQ(clock.NowUs() - sent, 300'000u);
}

// Each row names the bytes its fault changes: index 1 is the first reply byte, 3 the status, 5 the
// echo. With no value given the wrong echo is the right one plus one, 0xC1. A status of 0x0102
// arrives as 02 01.
TEST(Faults, ReplyFaultsAlterTheNamedBytesForTheirCommandAndCount) {
    struct Case {
        const char* name;
        sim::Fault fault;
        size_t at;  // input-report offset
        Bytes faulty;
        Bytes clean;
    };
    using K = sim::Fault::Kind;
    const Case cases[] = {
        {"wrong echo", {K::kWrongEcho, 1, 0xC0}, 5, {0xC1, 0x00}, {0xC0, 0x00}},
        {"wrong echo, given", {K::kWrongEcho, 1, -1, 1, 3}, 5, {0x03, 0x00}, {0xC0, 0x00}},
        {"wrong first byte", {K::kWrongFirstByte, 1, -1, 1, 0x05}, 1, {0x05}, {0x00}},
        {"bad status", {K::kBadStatus, 1, -1, 1, 0x0102}, 3, {0x02, 0x01}, {0x00, 0x00}},
        {"busy", {K::kBusy, 1}, 3, {0x10, 0x00}, {0x00, 0x00}},
        {"twice, from report 2", {K::kBusy, 2, -1, 2}, 3, {0x10, 0x00}, {0x00, 0x00}},
    };
    plat::VirtualClock clock;
    for (const Case& k : cases) {
        Rig rig(clock);
        sim::Controller& c = rig.Plug(Config(sim::Mode::kBootLoader));
        c.AddFault(k.fault);
        // It would also apply from report 1, so a bad status showing up here would mean that the
        // command filter failed.
        c.AddFault({K::kBadStatus, 1, 0x03});  // another command's fault leaves get-info alone
        std::vector<Bytes> seen;
        for (int report = 1; report <= 4; ++report) {
            seen.push_back(Slice(rig.Exchange(kGetInfo), k.at, k.faulty.size()));
        }
        const int first = k.fault.fromReport;
        for (int report = 1; report <= 4; ++report) {
            // The fault covers the reports from first up to, but not including, first + times. For
            // the last row that is 2 and 3, with 1 and 4 clean on either side.
            const bool hit = report >= first && report < first + k.fault.times;
            EXPECT_EQ(seen[report - 1], hit ? k.faulty : k.clean)
                << k.name << ", report " << report;
        }
    }
}

TEST(Faults, EraseBusyForGoodNeverCompletes) {
    plat::VirtualClock clock;
    Rig rig(clock);
    sim::Controller& c = rig.Plug(Config(sim::Mode::kBootLoader));
    // A count of -1 keeps the fault active until ClearFaults, here for erases (command 0x04) only.
    c.AddFault({sim::Fault::Kind::kBusy, 1, 0x04, -1});
    const Bytes erase{0x05, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x08, 0x00, 0x00, 0x00, 0x40, 0x00, 0x08};
    for (int poll = 0; poll < 50; ++poll) {
        EXPECT_EQ(Slice(rig.Exchange(erase), 3, 2), (Bytes{0x10, 0x00})) << poll;
        // Fifty polls half a second apart make 25 s of virtual time, far beyond any busy time
        // configured here, which is none.
        clock.AdvanceUs(500'000);
    }
    c.ClearFaults();
    // The same packet completes at once, so the fault alone was holding it up.
    EXPECT_EQ(Slice(rig.Exchange(erase), 3, 2), (Bytes{0x00, 0x00}));
}

TEST(Faults, FailCodeRefusesTheChosenUpdateCommand) {
    plat::VirtualClock clock;
    Rig rig(clock);
    sim::Controller& c = rig.Plug(Config(sim::Mode::kApplication));
    sim::Fault fail{sim::Fault::Kind::kFailCode, 1, 0x16, 1, 24};
    // Version query, header and data frames all carry 0x16, so the command by itself is too wide.
    // The byte behind the frame length tells them apart: 4 for the query, 1 for the header, 0 for
    // data.
    fail.updateCommand = 0;  // the first data frame only
    c.AddFault(fail);
    EXPECT_EQ(Slice(rig.Exchange(kVersionQuery), 6, 1), (Bytes{0x04}));
    rig.Exchange({0x05, 0x00, 0x1A, 0x01, 0x00, 0x00});
    Bytes header{0x23, 0x00, 0x16, 0x1F, 0x00, 0x01, 0x1C, 0x00};
    for (uint32_t word : {0x66u, 0x08004000u, 8u}) Append32(header, word);
    header.insert(header.end(), 16, 0xCC);
    // The header passes with the normal code 0x14, so the fault has not been used up by the frames
    // before the data.
    EXPECT_EQ(Slice(rig.Exchange(header), 6, 1), (Bytes{0x14}));
    // Eight payload bytes give a frame length of 11 (0x0B) and a count byte of 15 (0x0F). The
    // reply carries 24 (0x18) in place of 0x14.
    const Bytes data{0x0F, 0x00, 0x16, 0x0B, 0x00, 0x00, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Slice(rig.Exchange(data), 0, 7), (Bytes{0x00, 0x05, 0x00, 0x16, 0x01, 0x00, 0x18}));
}

TEST(Faults, RemovalOnReportNUnplugsAndLaterTrafficFailsAtOnce) {
    plat::VirtualClock clock;
    Rig rig(clock);
    sim::Controller& c = rig.Plug(Config(sim::Mode::kApplication));
    c.AddFault({sim::Fault::Kind::kRemove, 3});
    EXPECT_TRUE(rig.Send(kVersionQuery));
    EXPECT_TRUE(rig.Send(kVersionQuery));
    // The third report sets off the removal and fails itself, yet it is counted as received at the
    // end of the test.
    EXPECT_FALSE(rig.Send(kVersionQuery));
    const uint64_t before = clock.NowUs();
    rig.Receive(200);
    EXPECT_EQ(rig.lastRead, dev::kReadFailed);
    // A read on a removed device fails without waiting, which is how the host can tell it from
    // silence, where the whole timeout passes.
    EXPECT_EQ(clock.NowUs(), before);
    EXPECT_FALSE(c.IsPlugged());
    EXPECT_TRUE(rig.bus.Present().empty());
    EXPECT_EQ(rig.events.Codes(),
              (std::vector<uint32_t>{plat::kDbtDeviceArrival, plat::kDbtDeviceRemoveComplete}));
    EXPECT_EQ(c.ReportsReceived(), 3);
}

// A send costs 1000 us and the reply another 1000, so a round trip ends at 2000. The log stamps
// the reply with the time it reaches the host, not the time it was made.
TEST(Wire, LatencyCostsOneReportTimeEachWayOnTheClock) {
    plat::VirtualClock clock;
    Rig rig(clock);
    sim::ControllerConfig config = Config(sim::Mode::kBootLoader);
    config.latencyUs = 1000;
    sim::Controller& c = rig.Plug(config);
    const uint64_t start = clock.NowUs();
    ASSERT_TRUE(rig.Send(kGetInfo));
    EXPECT_EQ(clock.NowUs() - start, 1000u);
    EXPECT_FALSE(rig.Receive().empty());
    EXPECT_EQ(clock.NowUs() - start, 2000u);
    const auto log = c.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].fromHost);
    // The first logged byte is skipped; the 17 behind it are the packet as sent.
    EXPECT_EQ(Bytes(log[0].bytes.begin() + 1, log[0].bytes.begin() + 18), kGetInfo);
    EXPECT_FALSE(log[1].fromHost);
    EXPECT_EQ(log[1].timeUs - start, 2000u);
}

// Checks order, identity and events together. The foreign device takes its place in the
// enumeration but raises no event: three devices were added, and only two arrivals precede the
// switch.
TEST(Bus, ForeignDevicesComeFirstAndAModeSwitchReenumerates) {
    plat::VirtualClock clock;
    Rig rig(clock);
    rig.bus.AddForeignDevice(0x046D, 0xC077);
    sim::Controller& app = rig.bus.Plug(Config(sim::Mode::kApplication));
    sim::ControllerConfig st = Config(sim::Mode::kApplication);
    st.vendorId = 0x0483;
    sim::Controller& second = rig.bus.Plug(st);

    std::vector<std::wstring> paths = rig.backend->EnumerateInterfaces();
    ASSERT_EQ(paths.size(), 3u);
    std::vector<std::pair<uint16_t, uint16_t>> ids;
    for (const std::wstring& path : paths) {
        auto connection = rig.backend->Open(path, dev::OpenAccess::kProbe);
        uint16_t vid = 0, pid = 0;
        ASSERT_TRUE(connection && connection->GetAttributes(vid, pid));
        ids.emplace_back(vid, pid);
    }
    EXPECT_EQ(ids, (std::vector<std::pair<uint16_t, uint16_t>>{
                       {0x046D, 0xC077}, {OWN_VENDOR_ID, 0x5750}, {0x0483, 0x5750}}));

    // Kept before the switch, because the controller comes back under another path and the old one
    // must no longer open.
    const std::wstring oldPath = app.Path();
    rig.bus.SwitchMode(app, sim::Mode::kBootLoader);
    EXPECT_EQ(rig.events.Codes(),
              (std::vector<uint32_t>{plat::kDbtDeviceArrival, plat::kDbtDeviceArrival,
                                     plat::kDbtDeviceRemoveComplete, plat::kDbtDeviceArrival}));
    EXPECT_EQ(app.VendorId(), OWN_VENDOR_ID);
    EXPECT_EQ(app.ProductId(), 0x3002);
    EXPECT_EQ(rig.backend->Open(oldPath, dev::OpenAccess::kProbe), nullptr);
    // The switched controller keeps its place ahead of the second one, although it arrived again
    // later.
    EXPECT_EQ(rig.bus.Present(), (std::vector<sim::Controller*>{&app, &second}));
    rig.Open(app);
    // The get-info reply shows that the new mode answers, not just that the product ID changed.
    EXPECT_EQ(Slice(rig.Exchange(kGetInfo), 5, 2), (Bytes{0xC0, 0x00}));
}

// A worker talks to the controller while the test thread looks at the bus and plugs devices.
TEST(Bus, ConcurrentCallersShareTheBusSafely) {
    plat::VirtualClock clock;
    Rig rig(clock);
    sim::Controller& c = rig.Plug(Config(sim::Mode::kBootLoader));
    constexpr int kExchanges = 200;
    std::atomic<int> answered{0};
    // Only the worker calls Exchange, which also updates rig.lastRead; the test thread keeps to
    // the bus, the log and the enumeration.
    std::thread worker([&] {
        for (int i = 0; i < kExchanges; ++i) {
            if (!rig.Exchange(kGetInfo).empty()) ++answered;
        }
    });
    for (int i = 0; i < 50; ++i) {
        // A new product ID each time, so the list of devices grows while the worker's connection
        // is in use.
        rig.bus.AddForeignDevice(0x1234, static_cast<uint16_t>(i));
        (void)c.Log();
        (void)rig.bus.Present();
        (void)rig.backend->EnumerateInterfaces();
    }
    // Joined before the counts are read, so both are final. Equal numbers mean that no report was
    // lost, repeated or left unanswered.
    worker.join();
    EXPECT_EQ(answered.load(), kExchanges);
    EXPECT_EQ(c.ReportsReceived(), kExchanges);
}

}  // namespace
}  // namespace simtest
