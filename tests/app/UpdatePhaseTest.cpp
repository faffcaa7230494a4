// The phases an update reports to the window host, in both modes: each phase in order, with
// the bytes done and the total where a phase has them, so that a front end can show a rate.
#include <gtest/gtest.h>

#include <vector>

#include "package/PackageWriter.h"
#include "tests/support/Harness.h"
#include "tests/support/PackageBuilder.h"

namespace {

using plat::UpdatePhase;

struct PhaseCase {
    const char* what;
    sim::Mode mode;
    std::vector<uint8_t> package;
    std::vector<UpdatePhase> phases;
    std::vector<uint64_t> totals;  // per phase
};

pkg::ImageRecord AppRecord(const std::vector<uint8_t>& body) {
    pkg::ImageRecord record;
    record.version = 0x69;
    record.address = 0x08004000;
    record.body = body;
    return record;
}

TEST(UpdatePhases, EachModeReportsItsPhasesInOrderWithTheirBytes) {
    const auto image = pkg::PatternImage(1000, 4);
    const auto module = pkg::PatternImage(300, 5);
    const PhaseCase cases[] = {
        {"boot loader, main image",
         sim::Mode::kBootLoader,
         orvtest::PackageBuilder().Main(image).Bytes(),
         {UpdatePhase::kErasing, UpdatePhase::kWritingMain, UpdatePhase::kFinishing},
         {0, 1000, 0}},
        {"boot loader, with the wireless module",
         sim::Mode::kBootLoader,
         orvtest::PackageBuilder().Main(image).PadTo(0x10000).Wireless(module).Bytes(),
         {UpdatePhase::kErasing, UpdatePhase::kWritingMain, UpdatePhase::kErasingWireless,
          UpdatePhase::kWritingWireless, UpdatePhase::kFinishing},
         {0, 1000, 0, 300, 0}},
        {"application mode",
         sim::Mode::kApplication,
         pkg::BuildPackage({AppRecord(image)}),
         {UpdatePhase::kWritingMain, UpdatePhase::kFinishing},
         {1000, 0}},
    };
    for (const PhaseCase& k : cases) {
        SCOPED_TRACE(k.what);
        orvtest::Harness h;
        sim::ControllerConfig config;
        config.mode = k.mode;
        h.Plug(config);
        h.Start();
        h.ChoosePackage(k.package);
        h.PressUpdateAndWait();

        const auto phases = h.host.PhaseHistory();
        ASSERT_EQ(phases.size(), k.phases.size());
        for (size_t i = 0; i < phases.size(); ++i) {
            SCOPED_TRACE(plat::PhaseName(phases[i].phase));
            EXPECT_EQ(phases[i].phase, k.phases[i]);
            EXPECT_EQ(phases[i].bytesTotal, k.totals[i]);
            // A phase with bytes ends with all of them done, one report per chunk on the way.
            EXPECT_EQ(phases[i].bytesDone, k.totals[i]);
            if (k.totals[i] > 0) {
                EXPECT_GT(phases[i].reports, 1);
            }
        }
    }
}

}  // namespace
