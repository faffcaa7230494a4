// Version words as both front ends judge and show them: which package counts as newer than the
// controller's firmware, and how a word reads ("1.02", "1.10 beta3").
#pragma once

#include <cstdint>
#include <string>

namespace versions {

// Version words in release order: 1.10 beta3 comes before 1.10, which comes before 1.11.
bool IsNewerVersion(uint32_t candidate, uint32_t current);
// The controller's version word when it tells nothing to compare with (not reported yet, or
// erased flash): any package counts as newer.
bool VersionUnknown(uint32_t current);

// What the version guard makes of writing `candidate` over the controller's `current`.
enum class VersionStep {
    kNewer,  // or nothing to compare with: written without a question
    // The same version on a controller in its boot loader: an earlier update was cut short
    // after it had written the version word, so the controller reports the package's version
    // over an image that may be incomplete. Running the update again is what every failure
    // message advises, so it is let through as if newer, with a word to the user.
    kUnfinished,
    // These two need the user's own consent after a warning, each its own (or, with --yes,
    // --allow-older and --allow-reinstall): a reinstall is no downgrade.
    kOlder,
    kReinstall,  // the version the application firmware already runs
};
VersionStep JudgeVersionStep(uint32_t candidate, uint32_t current, bool bootLoader);
// kOlder and kReinstall.
bool IsNotNewer(VersionStep step);

// "1.02", or "1.02 beta3" when the high half carries a beta number.
std::string VersionText(uint32_t versionWord);

}  // namespace versions
