// The version guard: which packages are written without a question, and which need
// --allow-older (or the user's confirmation after a warning).
#include <gtest/gtest.h>

#include "app/updateDlg.h"
#include "platform/terminal/PackageGate.h"

namespace {

using term::VersionStep;

// The boot loader flag decides only between equal versions: 0x6E over 0x6E is kUnfinished with it
// and kNotNewer without it. An older candidate stays kNotNewer even in the boot loader.
TEST(VersionGuard, TheSameVersionInTheBootLoaderIsAnUnfinishedUpdateNotADowngrade) {
    // Versions can't be compared as plain integers: 0x0003006E is the larger number, yet it is the
    // beta that comes before release 0x6E. The rows test this pair in both directions, and an
    // unknown or blank current version makes the candidate kNewer.
    const struct {
        const char* name;
        uint32_t candidate;
        uint32_t current;
        bool bootLoader;
        VersionStep step;
    } cases[] = {
        {"newer", 0x6E, 0x66, false, VersionStep::kNewer},
        {"release after its beta", 0x6E, 0x0003006E, true, VersionStep::kNewer},
        {"nothing reported", 0x66, kVersionUnknown, false, VersionStep::kNewer},
        {"erased version word", 0x66, kVersionBlank, true, VersionStep::kNewer},
        {"the same, application firmware", 0x6E, 0x6E, false, VersionStep::kNotNewer},
        {"the same, boot loader", 0x6E, 0x6E, true, VersionStep::kUnfinished},
        {"the same beta, boot loader", 0x0003006E, 0x0003006E, true, VersionStep::kUnfinished},
        {"older, boot loader", 0x64, 0x6E, true, VersionStep::kNotNewer},
        {"a beta of the same number, boot loader", 0x0003006E, 0x6E, true, VersionStep::kNotNewer},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(term::JudgeVersionStep(k.candidate, k.current, k.bootLoader), k.step) << k.name;
    }
}

}  // namespace
