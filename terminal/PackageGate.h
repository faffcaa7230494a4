// The package gate's verdict (run/PackageGate.h) said in the user's language: each class of
// problem has its own message, with what to do next.
#pragma once

#include <string>

#include "app/Versions.h"
#include "run/PackageGate.h"
#include "terminal/Console.h"
#include "terminal/Outcome.h"

namespace term {

using run::PackageRefusal;

struct PackageVerdict : run::PackageVerdict {
    std::string message;  // why the package is refused (empty when it can be used)
};

// The refusal's message.
std::string RefusalMessage(const run::PackageVerdict& verdict);
PackageVerdict Said(run::PackageVerdict verdict);

inline PackageVerdict CheckFileItself(const std::string& path) {
    return Said(run::CheckFileItself(path));
}
inline PackageVerdict VerdictFromReport(const std::string& path, const pkg::PackageReport& report) {
    return Said(run::VerdictFromReport(path, report));
}
inline PackageVerdict CheckPackageFile(const std::string& path,
                                       const std::string& expectedSha256 = {}) {
    return Said(run::CheckPackageFile(path, expectedSha256));
}
inline PackageVerdict CheckPackageChecksum(const std::string& path,
                                           const std::string& expectedSha256) {
    return Said(run::CheckPackageChecksum(path, expectedSha256));
}

// A package that passed its checks: which sums it matched (the one given with --sha256, the
// checksum file beside it), each said, so that a check that passed is not mistaken for one that
// was never made.
void SayChecksumsMatched(Console& console, const std::string& path, const std::string& given,
                         const std::string& sha256);

// The version guard is the core's, shared with the window.
using versions::IsNewerVersion;
using versions::JudgeVersionStep;
using versions::VersionStep;
using versions::VersionUnknown;

}  // namespace term
