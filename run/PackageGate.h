// The package checks a run makes as soon as a package is chosen, before the version question
// and before anything is written: can it be read, is it a package, is it whole, does it hold an
// image for this controller, and is that image newer. The verdict is facts; each front end says
// it in its user's language, and its outcome gives the exit code.
//
// The file is read once, whole, and everything is judged on those bytes; a verdict that lets
// the package through carries them, for the update to write exactly what was checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/Versions.h"
#include "package/PackageCheck.h"
#include "package/Sha256.h"
#include "run/Outcome.h"

namespace run {

// Why a package cannot be used.
enum class PackageRefusal {
    kNone,
    kCannotOpen,   // the file system refused it: `systemError`
    kNotAFile,     // a folder (`folder`), a device or a FIFO
    kUnreadable,   // reading it failed: `detail`
    kEmpty,        // not a package: no bytes at all
    kTooShort,     // not a package: shorter than one record's header (`fileLength`)
    kNoRecords,    // not a package: not even its first record is whole (`detail`)
    kNotAPackage,  // not a package: `detail`
    kTruncated,    // a record the update reads is cut: `detail`
    kDamaged,      // a record the update reads is unsound: `detail`
    kNoImage,      // whole, but no image for `wanted`; `identities` are what it holds
    kOlder,        // its image is older than `current`, and that refuses it
    kReinstall,    // its image is the version `current` is, and that refuses it
    // Its SHA-256 (`sha256`) is not `expectedSha256`, which the user gave (`checksumFile`
    // empty) or the checksum file beside it lists.
    kChecksumMismatch,
    kChecksumFileUnusable,  // the checksum file beside it (`checksumFile`) gives no sum
};

struct PackageVerdict {
    Outcome outcome = Outcome::kNone;  // kNone: the package can be used
    PackageRefusal refusal = PackageRefusal::kNone;
    std::string path;
    std::string systemError;  // kCannotOpen: what the system said
    bool folder = false;      // kNotAFile
    std::string detail;  // the inspector's account in English, without the class it starts with
    pkg::ProblemFacts facts;  // the same, as facts, for a front end to say in its language
    uint64_t fileLength = 0;
    pkg::ControllerIdentity wanted;
    std::vector<pkg::ControllerIdentity> identities;
    uint32_t current = 0;  // the controller's version (CheckPackageForUpdate)
    // How the image's version steps from the controller's (CheckPackageForUpdate).
    versions::VersionStep step = versions::VersionStep::kNewer;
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
    // The package's SHA-256 (lower-case hex), once it could be read.
    std::string sha256;
    // The bytes judged, once the file could be read: what the update is to write.
    pkg::PackageBytes bytes;
    std::string expectedSha256;
    std::string checksumFile;
    pkg::ListedSum listed;  // kChecksumFileUnusable: why the file gives no sum
};

// Beside PACKAGE, the checksum file a download page publishes with it: PACKAGE.sha256.
std::string ChecksumFileOf(const std::string& path);

// What the file system says before the file is read: it exists and is a regular file (a FIFO
// would block, a folder is no package).
PackageVerdict CheckFileItself(const std::string& path);
// The verdict on an inspected package, without a controller.
PackageVerdict VerdictFromReport(const std::string& path, const pkg::PackageReport& report);
// The package's SHA-256 against `expectedSha256` (when given) and the checksum file beside it
// (when there is one); the file itself checked first.
PackageVerdict CheckPackageChecksum(const std::string& path, const std::string& expectedSha256);
// Whether the file at `path` is a readable, whole package at all. Its SHA-256 is checked first,
// against `expectedSha256` when one is given and against the checksum file beside it when there
// is one: a package damaged on its way is refused as that, before its records are read.
PackageVerdict CheckPackageFile(const std::string& path, const std::string& expectedSha256 = {});
// The same, and the image a controller of this identity takes from it.
PackageVerdict CheckPackageFor(const std::string& path, pkg::ControllerIdentity identity,
                               const std::string& expectedSha256 = {});

// What the package is checked against when it is chosen for an update.
struct UpdateTarget {
    pkg::ControllerIdentity identity;
    uint32_t current = 0;  // the controller's version word
    bool bootLoader = false;
    // A package that is older, or the same version, is refused (--yes, --dry-run without
    // --allow-older or --allow-reinstall); else the user is asked.
    bool refuseOlder = false;
    bool refuseReinstall = false;
    std::string expectedSha256;  // given by the user; empty: only a checksum file is checked
};
PackageVerdict CheckPackageForUpdate(const std::string& path, const UpdateTarget& target);

}  // namespace run
