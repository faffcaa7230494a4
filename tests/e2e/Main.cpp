// The end-to-end tests run under umockdev's preload library themselves, as umockdev-wrapper
// would run them: the testbed then sees its own /sys for the devices it builds and the
// uevents it sends. Without the preload the program starts itself again with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // umockdev_in_mock_environment() answers only once a testbed exists; look at the list.
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "libumockdev-preload")) {
        if (std::getenv("ORV_E2E_PRELOADED")) {
            std::fputs("the umockdev preload did not take effect\n", stderr);
            return 1;
        }
        setenv("ORV_E2E_PRELOADED", "1", 1);
        setenv("LD_PRELOAD", e2e::PreloadList().c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("cannot start the tests under the umockdev preload");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new TestTime);
    e2e::SetHarnessFaultHandler(
        [](const std::string& what) { ADD_FAILURE() << "emulated hidraw: " << what; });
    return RUN_ALL_TESTS();
}
