// A backup of what an update erases, kept as a package of our own format so that restoring it
// is an ordinary update: a record for the controller's product and type holding the old main
// image bytes at their address, with the old version word as its version, and a record for the
// wireless module when its range is erased too.
//
// The file appears whole or not at all: it is written under a temporary name in the same
// folder, read back and compared, and only then renamed; FILE.sha256 (sha256sum's format)
// follows it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pkg {

// Bytes read off the controller: the range an update erases and the version word it rewrites.
struct BackupImage {
    uint32_t address = 0;  // the package's address (the module's without the flash's bit 31)
    uint32_t version = 0;
    std::vector<uint8_t> bytes;
};

struct BackupContents {
    uint16_t productId = 0;
    uint8_t deviceType = 0;
    BackupImage main;
    std::optional<BackupImage> module;
};

// Product ID of the record that pads a backup with a module image to the size at which a
// package may carry one; no controller has it.
constexpr uint16_t kBackupFillerProductId = 0xFFFF;

std::vector<uint8_t> BuildBackupPackage(const BackupContents& contents);

// Writes `bytes` to `path` (replacing it); false with `error` set when it cannot. The program
// writes through the file system; tests put a full disk or a cut write in its place.
using FileWriter = std::function<bool(const std::string& path, const std::vector<uint8_t>& bytes,
                                      std::string& error)>;
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

struct SavedBackup {
    bool saved = false;
    std::string sha256;  // lower-case hex of the file
    std::string error;   // why not, when not saved
};
// Saves `bytes` as `path` and its sum as `path`.sha256; a failure leaves no file of the
// backup's behind (a temporary one is removed, an earlier file at `path` is kept as it was).
// `writer` null: the file system.
SavedBackup SaveBackup(const std::string& path, const std::vector<uint8_t>& bytes,
                       const FileWriter& writer = {});

// True when something (a file, a folder, a dangling link) is at `path`: a backup never
// replaces it, since it may be the backup of an earlier update.
bool PathTaken(const std::string& path);

// The line sha256sum writes for a file of that name.
std::string SumLine(const std::string& hex, const std::string& fileName);

// Where --all keeps each controller's backup: `path` with the controller's place put before
// the extension ("old.dat" and "1-2" give "old-1-2.dat"); characters that do not belong in a
// file name become '_'.
std::string BackupPathForPlace(const std::string& path, const std::string& place);

}  // namespace pkg
