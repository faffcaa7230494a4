/*
 * Ranks, judges and prints version words: the low half is the release number times 100, the high
 * half a beta number, 0 for a release.
 */
#include "app/Versions.h"

#include "app/updateDlg.h"
#include "platform/Trace.h"

namespace versions {

bool VersionUnknown(uint32_t current) {
    return current == kVersionUnknown || current == kVersionBlank;
}

bool IsNewerVersion(uint32_t candidate, uint32_t current) {
    // A release (beta 0) comes after every beta of its number.
    const auto key = [](uint32_t word) {
        const uint64_t beta = word >> 16;
        // The number sits above bit 16 and so outweighs any beta; 0x10000 tops the largest beta,
        // 0xFFFF. 1.10 beta3 gives 110 << 17 | 3, below 1.10's 110 << 17 | 0x10000.
        return uint64_t{word & 0xFFFF} << 17 | (beta == 0 ? 0x10000 : beta);
    };
    return key(candidate) > key(current);
}

VersionStep JudgeVersionStep(uint32_t candidate, uint32_t current, bool bootLoader) {
    // Unknown comes first: an unreported 0x5A5A5A5A would otherwise rank as number 23130, above
    // ordinary packages.
    if (VersionUnknown(current) || IsNewerVersion(candidate, current)) return VersionStep::kNewer;
    if (candidate == current)
        return bootLoader ? VersionStep::kUnfinished : VersionStep::kReinstall;
    return VersionStep::kOlder;
}

bool IsNotNewer(VersionStep step) {
    return step == VersionStep::kOlder || step == VersionStep::kReinstall;
}

std::string VersionText(uint32_t versionWord) {
    const uint32_t beta = versionWord >> 16;
    const double number = (versionWord & 0xFFFF) / 100.0;
    return beta != 0 ? plat::Format("%.2f beta%u", number, beta) : plat::Format("%.2f", number);
}

}  // namespace versions
