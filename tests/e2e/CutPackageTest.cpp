// A package cut short inside the application-mode record, behind the boot loader's whole one:
// info says which controllers can use it and which cannot, and its last line and exit code say
// that the package is not whole; the boot loader's update still goes ahead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

constexpr int kExitNotWhole = 8;

class CutPackage : public e2e::ProgramTest {
  protected:
    // The sound package, cut 100 bytes into the application-mode record's image.
    std::string CutInTheApplicationImage() {
        std::vector<uint8_t> bytes = e2e::TwoRecordPackage(image);
        bytes.resize(2 * 28 + image.size() + 100);
        return Write("cut.dat", bytes);
    }
};

TEST_F(CutPackage, InfoSaysWhoCanUseItAndThatItIsNotWhole) {
    Emulate();  // no controller: info needs none
    const std::string cut = CutInTheApplicationImage();
    const std::string offset = "0xe7c";  // where the application-mode record starts
    const struct {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> lines;  // printed, in this order, the last one last
    } cases[] = {
        {"English",
         {},
         {"A controller with product 0x2002 type 1 takes record 1 (firmware 1.10).",
          "A controller in application mode (its records are for product 0x0000 type 0) would "
          "take the record cut short at offset " +
              offset + ": its update is refused as truncated.",
          "The package is not whole: it is cut short at offset " + offset +
              ". A controller that takes a whole record above can be updated with it; for the "
              "others, get the package again."}},
        {"Chinese",
         {"LC_ALL=zh_CN.UTF-8"},
         {"产品 0x2002 类型 1 的手柄使用第 1 条记录（固件 1.10）。",
          "固件包不完整：在偏移 " + offset + " 处被截断。"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const e2e::ProgramResult run =
            e2e::RunProgram({"info", cut}, {}, e2e::RunOptions{false, c.env, false, {}});
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, kExitNotWhole) << run.Transcript();
        int previous = -1;
        for (const std::string& line : c.lines) {
            const int at = run.LineStarting(line);
            EXPECT_GT(at, previous) << line << "\n" << run.Transcript();
            previous = at;
        }
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back().rfind(c.lines.back(), 0), 0u) << run.Transcript();
        EXPECT_FALSE(run.PrintedStarting("The package is sound.")) << run.Transcript();
        EXPECT_FALSE(run.PrintedStarting("固件包完好。")) << run.Transcript();
    }

    const e2e::ProgramResult json = e2e::RunProgram({"info", cut, "--json"});
    EXPECT_EQ(json.exitCode, kExitNotWhole) << json.Transcript();
    ASSERT_FALSE(json.lines.empty());
    EXPECT_EQ(
        json.lines.back().rfind(R"({"event":"result","outcome":"not_whole","exit_code":8,)", 0), 0u)
        << json.Transcript();
}

// The boot loader's record is whole: its update goes ahead as with a sound package, while the
// controller in application mode, which would take the cut record, is refused untouched.
TEST_F(CutPackage, TheUpdateOfAControllerWithAWholeImageGoesAhead) {
    const struct {
        sim::Mode mode;
        int exitCode;
    } cases[] = {{sim::Mode::kBootLoader, 0}, {sim::Mode::kApplication, 64}};
    const std::string cut = CutInTheApplicationImage();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode == sim::Mode::kBootLoader ? "boot loader" : "application");
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(c.mode));
        e2e::ProgramResult run;
        {
            e2e::HidrawBus caseHidraw(caseBus);
            run = e2e::RunProgram({"update", cut, "--yes"});
        }
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        if (c.exitCode == 0) {
            EXPECT_EQ(controller.ReadFlash(e2e::kImageAddress, e2e::kImageBytes), image);
        } else {
            EXPECT_TRUE(controller.Writes().empty());
        }
    }
}

}  // namespace
