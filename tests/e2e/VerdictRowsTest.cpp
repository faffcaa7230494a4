// The verdicts every front end is held to (tests/data/verdict-rows.tsv), through the shipped
// terminal program on the emulated hidraw controller: the same rows as the Linux window's and
// the Windows window's.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/JsonReader.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"
#include "tests/support/VerdictRows.h"

namespace {

class VerdictRows : public e2e::ProgramTest {};

TEST_F(VerdictRows, EachRowEndsAsInEveryOtherFrontEnd) {
    // A real controller's restart: it leaves and comes back on its port.
    constexpr int kRestartMs = 300;
    for (const orvtest::VerdictRow& row : orvtest::ReadVerdictRows()) {
        SCOPED_TRACE(row.tag);
        sim::Bus caseBus;
        sim::ControllerConfig config = e2e::MatchingController(sim::Mode::kBootLoader);
        orvtest::ComeBackAs(config, row.afterEnd);
        sim::Controller& controller = caseBus.Plug(config);
        e2e::HidrawBus caseHidraw(caseBus);
        e2e::RestartOnItsPort(caseHidraw, kRestartMs);
        const std::string rowPackage = Write(row.tag + ".dat", e2e::TwoRecordPackage(image));
        orvtest::WriteSums(rowPackage, row.sums);
        const e2e::ProgramResult run = e2e::RunProgram({"update", rowPackage, "--yes", "--json"});
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        ASSERT_FALSE(run.lines.empty()) << run.Transcript();
        std::map<std::string, std::string> result;
        ASSERT_TRUE(e2e::JsonReader(run.lines.back()).Object(result)) << run.Transcript();
        EXPECT_EQ(result["event"], "result") << run.Transcript();
        EXPECT_EQ(result["outcome"], row.outcome) << run.Transcript();
        if (orvtest::RefusedBeforeTheUpdate(row)) {
            EXPECT_TRUE(controller.Writes().empty());
        }
    }
}

}  // namespace
