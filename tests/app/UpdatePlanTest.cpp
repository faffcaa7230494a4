// The plan of an update: its numbers follow from the package and the controller, a refused
// package is refused as the update would refuse it, working it out sends only identification
// traffic, and the update that follows does exactly what the plan said.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/UpdatePlan.h"
#include "boot/BootProtocol.h"
#include "package/PackageWriter.h"
#include "platform/Trace.h"
#include "tests/boot/BootTestSupport.h"

namespace {

using orvtest::PackageBuilder;
using plan::PlanOutcome;

constexpr uint32_t kModuleBit = 0x80000000u;

pkg::ImageRecord AppRecord(uint32_t length) {
    pkg::ImageRecord record;
    record.version = 0x6E;
    record.address = 0x08004000;
    record.body = pkg::PatternImage(length, 7);
    return record;
}

std::wstring WritePackage(const orvtest::Harness& h, const std::vector<uint8_t>& bytes) {
    const std::string path = (std::filesystem::path(h.TempDir()) / "plan.dat").string();
    EXPECT_TRUE(pkg::WritePackageFile(path, bytes));
    return plat::Widen(path);
}

plan::ControllerFacts Boot(uint64_t roundTripUs = 2000) {
    plan::ControllerFacts facts;
    facts.bootLoader = true;
    facts.identity = {orvtest::kSimProductId, orvtest::kSimDeviceType};
    facts.currentVersion = 0x66;
    facts.roundTripUs = roundTripUs;
    return facts;
}

plan::ControllerFacts App(uint64_t roundTripUs = 2000) {
    plan::ControllerFacts facts = Boot(roundTripUs);
    facts.bootLoader = false;
    facts.identity = pkg::kApplicationModeIdentity;
    return facts;
}

TEST(UpdatePlan, TheNumbersFollowFromThePackageAndTheController) {
    const auto main = pkg::PatternImage(1000, 1);
    const auto module = pkg::PatternImage(300, 2);
    // A package large enough to carry a module image, which application mode never sends.
    const auto largeApp = pkg::BuildPackage({AppRecord(70000)});
    struct Case {
        const char* what;
        std::vector<uint8_t> package;
        plan::ControllerFacts controller;
        bool verify;
        uint32_t packets;          // of the main image: 46-byte packets or 32-byte frames
        uint32_t wirelessPackets;  // 0: no module image in the plan
        uint32_t verifyReads;
        uint64_t estimateMs;
    } cases[] = {
        // 1000 bytes: 22 packets. Packets, version word and end at 2 ms each; the erase's waits
        // for a boot loader busy 1.5 s (1 s, then 0.5 s after each of two repeats) and its three
        // packets' way out (1 ms each).
        {"boot loader, main image", PackageBuilder().Main(main).Bytes(), Boot(), false, 22, 0, 0,
         2000 + (22 + 1 + 1) * 2 + 3},
        {"boot loader, main image, verified", PackageBuilder().Main(main).Bytes(), Boot(), true, 22,
         0, 23, 2000 + (22 + 1 + 23 + 1) * 2 + 3},
        // The module's 300 bytes: 7 packets; a second erase and version word.
        {"boot loader, with the wireless module, verified",
         PackageBuilder().Main(main).PadTo(0x10000).Wireless(module).Bytes(), Boot(), true, 22, 7,
         23 + 8, 2 * 2000 + (22 + 7 + 2 + 31 + 1) * 2 + 2 * 3},
        // Application mode takes the product-0 record and never the module's image: 100 bytes
        // in 4 frames; start, header and frames answered, the end not.
        {"application mode", pkg::BuildPackage({AppRecord(100)}), App(), false, 4, 0, 0,
         (2 + 4) * 2},
        {"application mode in a large package", largeApp, App(), true, 2188, 0, 0, (2 + 2188) * 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        orvtest::Harness h;
        const plan::UpdatePlan p =
            plan::PlanUpdate(WritePackage(h, k.package), k.controller, {k.verify});
        ASSERT_EQ(p.outcome, PlanOutcome::kPlanned) << p.message;
        EXPECT_EQ(p.main.packets, k.packets);
        EXPECT_EQ(p.hasWireless, k.wirelessPackets != 0);
        if (p.hasWireless) {
            EXPECT_EQ(p.wireless.packets, k.wirelessPackets);
            EXPECT_EQ(p.wireless.length, module.size());
            EXPECT_EQ(p.wireless.eraseAddress, orvtest::kBleFlashAddress | kModuleBit);
            EXPECT_EQ(p.wireless.eraseLength, module.size());
        }
        EXPECT_EQ(p.verifyReads, k.verifyReads);
        EXPECT_EQ(p.estimateMs, k.estimateMs);
        EXPECT_EQ(p.controller.currentVersion, 0x66u);
    }
}

TEST(UpdatePlan, APackageTheUpdateWouldRefuseIsRefused) {
    auto truncated = PackageBuilder().Main(pkg::PatternImage(1000, 1)).Bytes();
    truncated.resize(truncated.size() - 10);
    pkg::ImageRecord other;
    other.productId = 0x2004;
    other.deviceType = 2;
    other.body = pkg::PatternImage(64, 3);
    pkg::ImageRecord empty;
    empty.productId = orvtest::kSimProductId;
    empty.deviceType = orvtest::kSimDeviceType;
    struct Case {
        const char* what;
        std::vector<uint8_t> package;
        PlanOutcome outcome;
        const char* says;
    } cases[] = {
        {"truncated", truncated, PlanOutcome::kPackageRefused, "truncated"},
        {"not a package", std::vector<uint8_t>(5, 0x41), PlanOutcome::kPackageRefused,
         "not a firmware package: the file holds 5 bytes"},
        {"no image for this controller", pkg::BuildPackage({other}), PlanOutcome::kNoImage,
         "0x2004 type 2"},
        {"an empty image", pkg::BuildPackage({empty}), PlanOutcome::kPackageRefused, "empty"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        orvtest::Harness h;
        const plan::UpdatePlan p = plan::PlanUpdate(WritePackage(h, k.package), Boot(), {});
        EXPECT_EQ(p.outcome, k.outcome);
        EXPECT_NE(p.message.find(k.says), std::string::npos) << p.message;
    }
}

TEST(UpdatePlan, MeasuringTheRoundTripSendsOnlyIdentificationTraffic) {
    for (const sim::Mode mode : {sim::Mode::kBootLoader, sim::Mode::kApplication}) {
        const bool bootLoader = mode == sim::Mode::kBootLoader;
        SCOPED_TRACE(bootLoader ? "boot loader" : "application");
        orvtest::Harness h;
        sim::ControllerConfig config;
        config.mode = mode;
        config.latencyUs = 700;
        sim::Controller& c = h.Plug(config);
        h.Start();
        const size_t before = c.Log().size();
        const std::optional<uint64_t> rt = plan::MeasureRoundTripUs(*h.dlg, bootLoader);
        ASSERT_TRUE(rt.has_value());
        EXPECT_EQ(*rt, 1400u);  // one report each way
        const auto log = c.Log();
        for (size_t i = before; i < log.size(); ++i) {
            if (!log[i].fromHost) continue;
            const auto& b = log[i].bytes;
            if (bootLoader) {
                EXPECT_EQ(b[1] | b[2] << 8 | b[3] << 16, 0x00C005);  // get-info
            } else {
                // GET_FIRMWARE_VERSION: MSG_UPDATE with command 4.
                EXPECT_EQ(b[3], 0x16);
                EXPECT_EQ(b[6], 4);
            }
        }
    }
}

TEST(UpdatePlan, TheUpdateThatFollowsDoesWhatThePlanSaid) {
    const auto package = PackageBuilder()
                             .Main(pkg::PatternImage(5000, 1))
                             .PadTo(0x10000)
                             .Wireless(pkg::PatternImage(777, 2))
                             .Bytes();
    orvtest::Harness h;
    sim::Controller& c = h.Plug({});
    h.Start();
    const plan::UpdatePlan p = plan::PlanUpdate(WritePackage(h, package),
                                                plan::FactsFromDialog(*h.dlg, true, 2000), {true});
    ASSERT_EQ(p.outcome, PlanOutcome::kPlanned) << p.message;
    const size_t mark = boottest::HostReports(c);

    h.dlg->m_bVerify = true;
    h.ChoosePackage(package);
    h.PressUpdateAndWait();
    ASSERT_EQ(h.dlg->m_VerifyResult, VerifyResult::kMatched);

    const auto sent = boottest::HostPackets(c, mark);
    const auto erases = boottest::Only(sent, boot::kCmdErase);
    ASSERT_FALSE(erases.empty());
    EXPECT_EQ(erases.front().address, p.main.eraseAddress);
    EXPECT_EQ(erases.front().total, p.main.eraseLength);
    EXPECT_EQ(erases.back().address, p.wireless.eraseAddress);
    EXPECT_EQ(erases.back().total, p.wireless.eraseLength);
    EXPECT_EQ(boottest::Count(sent, boot::kCmdWriteImage), p.main.packets + p.wireless.packets);
    EXPECT_EQ(boottest::Count(sent, boot::kCmdWriteParam), p.parameterWrites);
    EXPECT_EQ(boottest::Count(sent, boot::kCmdRead), p.verifyReads);
    EXPECT_EQ(boottest::Count(sent, boot::kCmdEnd), 1u);
}

// The erase's waits are the update's own: however long the boot loader is busy with an erase,
// the schedule the plan reckons with is what the update's polling takes, packet for packet.
TEST(UpdatePlan, TheEraseScheduleIsWhatTheUpdatesEraseTakes) {
    // Done at once, busy shorter than the first wait, up to it and just past it, as busy as
    // expected, and longer; a reply tells how the erase stood one wait before it is read.
    const struct {
        uint32_t busyMs;
        uint32_t packets;
        uint64_t waitMs;
    } cases[] = {
        {0, 1, 1000},    {1, 2, 1500},    {1000, 2, 1500}, {1001, 3, 2000},
        {1500, 3, 2000}, {2600, 6, 3500}, {4000, 8, 4500},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.busyMs);
        const boot::EraseTiming timing = boot::EraseTimingFor(k.busyMs);
        EXPECT_EQ(timing.packets, k.packets);
        EXPECT_EQ(timing.waitMs, k.waitMs);

        orvtest::Harness h;
        sim::ControllerConfig config;
        config.eraseBusyMs = k.busyMs;
        sim::Controller& c = h.Plug(config);
        h.Start();
        const size_t mark = boottest::HostReports(c);
        const uint64_t startMs = h.clock.NowMs();
        ASSERT_EQ(boot::EraseFlash(*h.dlg, boot::kCmdErase, 0x08004000, 0x800),
                  boot::EraseOutcome::kDone);
        EXPECT_EQ(h.clock.NowMs() - startMs, timing.waitMs);
        EXPECT_EQ(boottest::Count(boottest::HostPackets(c, mark), boot::kCmdErase), timing.packets);
    }
}

// What --dry-run prints is what the update then takes: on the simulated controller (its erase
// as busy as a plan expects), from the first erase packet sent to the end command's reply.
TEST(UpdatePlan, TheEstimateIsWhatTheUpdateTakes) {
    const auto package = PackageBuilder()
                             .Main(pkg::PatternImage(5000, 1))
                             .PadTo(0x10000)
                             .Wireless(pkg::PatternImage(777, 2))
                             .Bytes();
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verified" : "not verified");
        orvtest::Harness h;
        sim::ControllerConfig config;
        config.latencyUs = 700;
        config.eraseBusyMs = boot::kEraseExpectedBusyMs;
        sim::Controller& c = h.Plug(config);
        h.Start();
        const std::optional<uint64_t> rt = plan::MeasureRoundTripUs(*h.dlg, true);
        ASSERT_TRUE(rt.has_value());
        const plan::UpdatePlan p = plan::PlanUpdate(
            WritePackage(h, package), plan::FactsFromDialog(*h.dlg, true, rt), {verify});
        ASSERT_EQ(p.outcome, PlanOutcome::kPlanned) << p.message;
        const size_t mark = c.Log().size();

        h.dlg->m_bVerify = verify;
        h.ChoosePackage(package);
        h.PressUpdateAndWait();
        ASSERT_FALSE(h.host.Boxes().empty());
        ASSERT_EQ(h.host.Boxes().back().text, boottest::SuccessText());

        // The log has when each report reached the controller: the first erase one way after it
        // was sent, the end's reply one way after the end arrived.
        std::optional<uint64_t> firstEraseUs;
        std::optional<uint64_t> endUs;
        size_t reports = 0;
        const auto log = c.Log();
        for (size_t i = mark; i < log.size(); ++i) {
            const std::vector<uint8_t>& b = log[i].bytes;
            if (!log[i].fromHost || b[1] != 0x05) continue;
            const uint16_t command = static_cast<uint16_t>(b[2] | b[3] << 8);
            if (command == boot::kCmdErase && !firstEraseUs) firstEraseUs = log[i].timeUs;
            if (firstEraseUs && !endUs) ++reports;
            if (command == boot::kCmdEnd) endUs = log[i].timeUs;
        }
        ASSERT_TRUE(firstEraseUs && endUs);
        EXPECT_EQ(reports, p.reports);
        const uint64_t tookUs = *endUs - *firstEraseUs + *rt;
        // The estimate is rounded up to the millisecond.
        EXPECT_GE(p.estimateMs * 1000, tookUs);
        EXPECT_LT(p.estimateMs * 1000, tookUs + 1000);
    }
}

}  // namespace
