// The version guard both front ends share: which packages are written without a question, and
// which need the user's confirmation after a warning, older and reinstall apart (or
// --allow-older, --allow-reinstall); and how a version
// word reads in the boxes.
#include <gtest/gtest.h>

#include "app/Versions.h"
#include "app/updateDlg.h"

namespace {

using versions::VersionStep;

// Two tables pin down how a version word is compared and how it is shown. The low half holds the
// number and the high half a beta mark, zero for a release, so the judgement cannot be a plain
// comparison of words: 0x6E counts as newer than 0x0003006E. An unknown or blank current version
// yields kNewer. The boot loader flag matters for equal words, where it turns kReinstall into
// kUnfinished; an older candidate stays kOlder with or without it.
TEST(VersionGuard, TheSameVersionInTheBootLoaderIsAnUnfinishedUpdateNotADowngrade) {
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
        {"the same, application firmware", 0x6E, 0x6E, false, VersionStep::kReinstall},
        {"the same beta, application firmware", 0x0003006E, 0x0003006E, false,
         VersionStep::kReinstall},
        {"older, application firmware", 0x64, 0x6E, false, VersionStep::kOlder},
        {"the same, boot loader", 0x6E, 0x6E, true, VersionStep::kUnfinished},
        {"the same beta, boot loader", 0x0003006E, 0x0003006E, true, VersionStep::kUnfinished},
        {"older, boot loader", 0x64, 0x6E, true, VersionStep::kOlder},
        {"a beta of the same number, boot loader", 0x0003006E, 0x6E, true, VersionStep::kOlder},
        {"another beta of the same number", 0x0002006E, 0x0003006E, false, VersionStep::kOlder},
        {"a later beta of the same number", 0x0004006E, 0x0003006E, false, VersionStep::kNewer},
        {"a beta of a higher number", 0x0001006F, 0x6E, false, VersionStep::kNewer},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(versions::JudgeVersionStep(k.candidate, k.current, k.bootLoader), k.step)
            << k.name;
    }
}

TEST(VersionGuard, AVersionWordReadsAsItsNumberAndItsBeta) {
    // The number counts hundredths: 0x66 is 102 and reads 1.02, while the low half 0x6E is 110 and
    // reads 1.10. The fraction keeps both digits, so 100 gives 1.00, and a zero high half adds no
    // beta word.
    const struct {
        uint32_t word;
        const char* text;
    } cases[] = {{0x66, "1.02"}, {100, "1.00"}, {0x0003006E, "1.10 beta3"}, {0, "0.00"}};
    for (const auto& k : cases) EXPECT_EQ(versions::VersionText(k.word), k.text) << k.word;
}

}  // namespace
