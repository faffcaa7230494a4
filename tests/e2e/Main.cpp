// The end-to-end tests run under umockdev's preload library themselves, as umockdev-wrapper
// would run them: the testbed then sees its own /sys for the devices it builds and the
// uevents it sends. Without the preload the program starts itself again with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/ProgramRun.h"

namespace {

// Each test's own time, which the test runner's time-out exceeds (tests/e2e/CMakeLists.txt).
class TestTime : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        e2e::SetTestDeadline(std::chrono::steady_clock::now() +
                             std::chrono::seconds(ORV_E2E_TEST_LIMIT_S));
    }
    void OnTestEnd(const testing::TestInfo&) override { e2e::SetTestDeadline(std::nullopt); }
};

}  // namespace

int main(int argc, char** argv) {
    if (!e2e::RunUnderPreload(argv)) return 1;
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new TestTime);
    e2e::SetHarnessFaultHandler(
        [](const std::string& what) { ADD_FAILURE() << "emulated hidraw: " << what; });
    return RUN_ALL_TESTS();
}
