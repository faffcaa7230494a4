// The package format as the fuzz targets' checks read it, written again from the format's rules
// (records of a 28-byte header and a body from offset 0, the first match in file order, the
// wireless module's record only in a package of at least 0x10000 bytes) and not from the
// program's reader, so that the two must agree for a check to pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace fuzz {

constexpr uint32_t kModelHeaderBytes = 28;
constexpr uint32_t kModelWirelessPackageMin = 0x10000;
constexpr uint32_t kModelWirelessSkip = 28;
constexpr uint32_t kModelWirelessBit = 0x80000000;

struct ModelRecord {
    uint32_t headerOffset = 0;
    uint32_t bodyOffset = 0;
    uint32_t version = 0;
    uint32_t address = 0;
    uint32_t length = 0;
    uint16_t productId = 0;
    uint8_t deviceType = 0;
};

// Package bytes for the targets' inputs, written by the same rules.
void PutLe32(std::vector<uint8_t>& out, uint32_t value);
// A record: its 28-byte header (the bytes after the device type zero) and `body` behind it.
std::vector<uint8_t> RecordBytes(uint32_t version, uint32_t address, uint32_t length,
                                 uint16_t productId, uint8_t deviceType,
                                 const std::vector<uint8_t>& body = {});
// `n` bytes unlike their neighbours: byte i is i * step + seed.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed, uint8_t step);

// The first record whose product ID is `productId` and, when `deviceType` is given, whose
// device type is that.
std::optional<ModelRecord> FindRecord(const std::vector<uint8_t>& package, uint16_t productId,
                                      std::optional<uint8_t> deviceType);

// The main image and, where the package may carry one, the wireless module's record.
struct ModelPackage {
    std::optional<ModelRecord> main;
    std::optional<ModelRecord> wireless;
};
ModelPackage ReadModel(const std::vector<uint8_t>& package, uint16_t productId, uint8_t deviceType);

// `count` package bytes from `offset`, or nothing when they do not all lie inside the package.
std::optional<std::vector<uint8_t>> Slice(const std::vector<uint8_t>& package, uint64_t offset,
                                          uint64_t count);

}  // namespace fuzz
