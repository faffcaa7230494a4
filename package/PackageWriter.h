// Builds package files from image records: the tests' fixtures and the Linux program's demo
// package. The reverse of PackageReader, written so that a broken package is as easy to make
// as a good one (a length field that lies, a record cut short).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pkg {

struct ImageRecord {
    uint32_t version = 0;
    uint32_t address = 0;
    uint16_t productId = 0;
    uint8_t deviceType = 0;
    uint32_t tag = 0;  // header bytes 16-19: not interpreted, only traced
    std::vector<uint8_t> body;
    // The header's body length; the body's size unless a test wants it to lie.
    std::optional<uint32_t> lengthField;
};

// A record for the wireless module: its body starts with 28 bytes that nothing interprets, and
// the header's length counts the module image that follows them, the bytes that are flashed.
// Such a record belongs at the end of a package.
ImageRecord WirelessRecord(uint32_t version, uint32_t address, const std::vector<uint8_t>& image,
                           uint8_t leadingFill = 0xA5);

std::vector<uint8_t> BuildPackage(const std::vector<ImageRecord>& records);

// Writes `bytes` to `path`, replacing the file. False when it cannot.
bool WritePackageFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Deterministic image bytes for fixtures and the demo: distinct per seed and per position.
std::vector<uint8_t> PatternImage(uint32_t length, uint8_t seed);

}  // namespace pkg
