// The package checks the program runs as soon as a package is chosen, before the version
// question and before anything is written: can it be read, is it a package, is it whole, and
// does it hold an image for this controller. Each class of problem has its own message (in
// the user's language) and outcome, and so its own exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/Versions.h"
#include "terminal/Outcome.h"

namespace pkg {
struct PackageReport;
}

namespace term {

struct PackageVerdict {
    Outcome outcome = Outcome::kNone;  // kNone: the package can be used
    std::string message;               // why not, with what to do next
    // The image the controller takes, when it takes one.
    bool hasImage = false;
    uint32_t version = 0;
    uint32_t address = 0;
    uint32_t length = 0;
    uint16_t productId = 0;
    uint8_t deviceType = 0;
    // The wireless module's image, when the package carries one.
    bool hasWireless = false;
    uint32_t wirelessVersion = 0;
    uint32_t wirelessLength = 0;
    // Bytes after the last whole record, which the update ignores, and where they start.
    uint64_t trailingBytes = 0;
    uint64_t trailingOffset = 0;
};

// What the file system says before the file is read: it exists, is a regular file (a FIFO
// would block, a folder is no package) and may be opened.
PackageVerdict CheckFileItself(const std::string& path);
// The verdict on an inspected package, without a controller.
PackageVerdict VerdictFromReport(const std::string& path, const pkg::PackageReport& report);
// Whether the file at `path` is a readable, whole package at all.
PackageVerdict CheckPackageFile(const std::string& path);
// The same, and the image a controller of this identity takes from it.
PackageVerdict CheckPackageFor(const std::string& path, uint16_t productId, uint8_t deviceType);

// The version guard is the core's, shared with the window.
using versions::IsNewerVersion;
using versions::JudgeVersionStep;
using versions::VersionStep;
using versions::VersionUnknown;

}  // namespace term
