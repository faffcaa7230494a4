// Two updates in one interactive session of the shipped orvane-update: the second is chosen by
// what the controller attached at its press says of itself (after its restart into the other
// mode, or plugged in again holding LB+RB), never by what it said before the first.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/PackageWriter.h"
#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"
#include "tests/support/PackageBuilder.h"

namespace {

using e2e::kImageAddress;

// How long a real controller takes from leaving the bus to enumerating again.
constexpr int kRestartMs = 300;

// The boot loader's record; the application firmware's (it tells no product ID or type).
pkg::ImageRecord Boot(const std::vector<uint8_t>& body, uint32_t version) {
    return orvtest::ImageRecordFor(e2e::kGamepadProductId, e2e::kDeviceType, body, version,
                                   kImageAddress);
}
pkg::ImageRecord App(const std::vector<uint8_t>& body, uint32_t version) {
    return orvtest::ImageRecordFor(0, 0, body, version, kImageAddress);
}

// Presses "USB Update" twice, answers each version question with Enter and each result's box
// with Enter, and closes once the keys are asked for a third time. With `bootBetween`, the
// controller is plugged in again in its boot loader before the second press, which waits until
// the program has identified it.
struct TwoPresses {
    sim::Bus* bus = nullptr;
    sim::Controller* controller = nullptr;
    bool bootBetween = false;
    int keyPrompts = 0;
    bool switched = false;
    bool secondPressDue = false;
};

e2e::ProgramResult RunTwoPresses(const std::string& package, std::shared_ptr<TwoPresses> s) {
    return e2e::RunProgram(
        {"--package", package},
        [s](const std::string& line, e2e::ProgramControl& control) {
            if (line.rfind("Keys: ", 0) == 0) {
                ++s->keyPrompts;
                if (s->keyPrompts == 1) {
                    control.Type("u");
                } else if (s->keyPrompts == 2 && s->bootBetween && !s->switched) {
                    s->switched = true;
                    s->secondPressDue = true;
                    s->bus->SwitchMode(*s->controller, sim::Mode::kBootLoader);
                } else if (s->keyPrompts == 2 && !s->bootBetween) {
                    control.Type("u");
                } else if (!s->secondPressDue) {
                    control.Type("q");
                }
            } else if (s->secondPressDue &&
                       line.rfind("Controller: boot loader, firmware", 0) == 0) {
                s->secondPressDue = false;
                control.Type("u");
            } else if (line.rfind("Box ", 0) == 0) {
                control.Type("\n");  // the version question, a result's box: OK
            }
        },
        e2e::RunOptions{true, {}, true, {}});
}

class SecondUpdate : public e2e::ProgramTest {};

TEST_F(SecondUpdate, TheSecondPressTakesTheRecordOfTheControllerAsItIsNow) {
    const std::vector<uint8_t> first = pkg::PatternImage(46 * 40, 0x11);
    const std::vector<uint8_t> second = pkg::PatternImage(46 * 40, 0x22);
    const struct {
        const char* name;
        sim::Mode mode;
        std::vector<pkg::ImageRecord> records;
        bool bootBetween;
        // The second update writes this image in that mode; nullopt: it is refused.
        std::optional<std::vector<uint8_t>> secondImage;
        int exitCode;
    } cases[] = {
        {"boot loader, then application firmware: a boot-loader-only package is refused",
         sim::Mode::kBootLoader,
         {Boot(first, 110)},
         false,
         std::nullopt,
         3},
        {"boot loader, then application firmware: the application's record is written",
         sim::Mode::kBootLoader,
         {Boot(first, 110), App(second, 120)},
         false,
         second,
         0},
        {"application firmware, then its boot loader: the boot loader's record is written",
         sim::Mode::kApplication,
         {App(first, 110), Boot(second, 120)},
         true,
         second,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus caseBus;
        sim::Controller& controller = caseBus.Plug(e2e::MatchingController(c.mode));
        e2e::HidrawBus caseHidraw(caseBus);
        e2e::RestartOnItsPort(caseHidraw, kRestartMs);
        const std::string path = Write("session.dat", pkg::BuildPackage(c.records));
        auto s = std::make_shared<TwoPresses>();
        s->bus = &caseBus;
        s->controller = &controller;
        s->bootBetween = c.bootBetween;

        const e2e::ProgramResult run = RunTwoPresses(path, s);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Transcript();
        EXPECT_GE(s->keyPrompts, 3) << run.Transcript();
        EXPECT_TRUE(controller.Violations().empty()) << controller.Violations().front();
        if (!c.secondImage) {
            // The application firmware was never sent an image header after its restart, and
            // the flash holds what the first update wrote.
            EXPECT_FALSE(controller.ReceivedHeader().has_value()) << run.Transcript();
            EXPECT_EQ(controller.ReadFlash(kImageAddress, first.size()), first);
            continue;
        }
        EXPECT_EQ(controller.ReadFlash(kImageAddress, c.secondImage->size()), *c.secondImage)
            << run.Transcript();
    }
}

}  // namespace
