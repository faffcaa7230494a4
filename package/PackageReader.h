// The package file: records of a 28-byte image header followed by the image body, one after
// the other from offset 0, little-endian throughout. The scan reads headers only, each with a
// positioned read, never a body; it trusts no length from the file for an allocation, reads nothing
// outside the file and ends where a record step would leave the file or the 32-bit range.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace plat {
class CFile;
}

namespace pkg {

constexpr uint32_t kHeaderSize = 28;
// Packages this large may carry an image for the wireless module (product ID 0).
constexpr uint32_t kWirelessPackageMinSize = 0x10000;
constexpr uint16_t kWirelessProductId = 0;

// Header fields by offset.
constexpr uint32_t kVersionOffset = 0;
constexpr uint32_t kAddressOffset = 4;
constexpr uint32_t kLengthOffset = 8;
constexpr uint32_t kProductIdOffset = 12;
constexpr uint32_t kDeviceTypeOffset = 14;
constexpr uint32_t kTagOffset = 16;

struct FwHeader {
    uint8_t raw[kHeaderSize] = {};

    uint32_t Version() const { return Le32(kVersionOffset); }
    uint32_t Address() const { return Le32(kAddressOffset); }
    uint32_t Length() const { return Le32(kLengthOffset); }
    uint16_t ProductId() const {
        return static_cast<uint16_t>(raw[kProductIdOffset] | raw[kProductIdOffset + 1] << 8);
    }
    uint8_t DeviceType() const { return raw[kDeviceTypeOffset]; }

  private:
    uint32_t Le32(uint32_t at) const {
        return static_cast<uint32_t>(raw[at]) | static_cast<uint32_t>(raw[at + 1]) << 8 |
               static_cast<uint32_t>(raw[at + 2]) << 16 | static_cast<uint32_t>(raw[at + 3]) << 24;
    }
};

// Where the scan reads from: small positioned reads.
class IPackageSource {
  public:
    virtual ~IPackageSource() = default;
    virtual uint64_t Length() = 0;
    // Reads up to `count` bytes at `offset` into `buffer`; `got` is the count read (short at the
    // end of the file). False when the read itself failed.
    virtual bool ReadAt(uint64_t offset, uint8_t* buffer, uint32_t count, uint32_t& got) = 0;
};

// The package as the program reads it: an open file object, one positioned read per call.
class FileSource final : public IPackageSource {
  public:
    explicit FileSource(plat::CFile& file) : m_file(file) {}
    uint64_t Length() override;
    bool ReadAt(uint64_t offset, uint8_t* buffer, uint32_t count, uint32_t& got) override;

  private:
    plat::CFile& m_file;
};

// A package held in memory (tests, benchmarks).
class MemorySource final : public IPackageSource {
  public:
    explicit MemorySource(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
    uint64_t Length() override { return m_bytes.size(); }
    bool ReadAt(uint64_t offset, uint8_t* buffer, uint32_t count, uint32_t& got) override;

  private:
    const std::vector<uint8_t>& m_bytes;
};

enum class ScanStatus { kFound, kNotFound, kReadError };

struct ScanHit {
    uint32_t headerOffset = 0;
    uint32_t bodyOffset = 0;
    FwHeader header;
};

using HeaderMatch = std::function<bool(const FwHeader&)>;
// Called with every whole header the scan reads, before it is matched.
using HeaderVisit = std::function<void(const FwHeader&, uint32_t headerOffset)>;

// The package length as the scan sees it: offsets are 32-bit, so a larger file is scanned as
// far as a 32-bit offset reaches.
uint32_t ScanLength(uint64_t fileLength);

// The first record, in file order, whose header `match` accepts. A header that cannot be read
// whole ends the scan as not found; so does a record step that reaches the scan length or would
// pass the largest 32-bit offset.
ScanStatus FindImage(IPackageSource& source, uint32_t scanLength, const HeaderMatch& match,
                     ScanHit& hit, const HeaderVisit& visit = {});

// Offset of the record that follows the one at `headerOffset`, or nothing when it would pass
// the largest 32-bit offset.
std::optional<uint32_t> NextRecordOffset(uint32_t headerOffset, uint32_t bodyLength);

// True when `length` bytes from `offset` lie wholly inside a file of `fileLength` bytes.
bool LiesInside(uint64_t fileLength, uint64_t offset, uint64_t length);

}  // namespace pkg
