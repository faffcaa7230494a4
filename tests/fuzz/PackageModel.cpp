/*
 * Builds package bytes for inputs and reads packages back as the checks' own reference.
 * RecordBytes lays out one record, and several of them put end to end form a package. ReadModel
 * walks such bytes through FindRecord, which gives positions and header fields but does not
 * promise that the body is there; Slice is the step that checks the bounds when the bytes are
 * taken.
 */
#include "tests/fuzz/PackageModel.h"

#include <limits>

namespace fuzz {

// Lowest byte first: 0x12345678 is appended as 78 56 34 12.
void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// `length` is written as given and never compared with the size of `body`, so a target can build a
// record that claims more or less than it carries.
std::vector<uint8_t> RecordBytes(uint32_t version, uint32_t address, uint32_t length,
                                 uint16_t productId, uint8_t deviceType,
                                 const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    PutLe32(out, version);
    PutLe32(out, address);
    PutLe32(out, length);
    out.push_back(static_cast<uint8_t>(productId));
    out.push_back(static_cast<uint8_t>(productId >> 8));
    out.push_back(deviceType);
    // The fields above fill 15 bytes; this pads the header with zeros to 28 so that the body
    // starts where readers expect it.
    out.resize(kModelHeaderBytes, 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed, uint8_t step) {
    std::vector<uint8_t> bytes(n);
    // Values wrap at 256: seed 250 and step 3 give 250, 253, 0, 3. A step of 0 would make all
    // bytes alike.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * step + seed);
    return bytes;
}

namespace {

// Does no bounds check: the caller must know that four bytes lie at `at`, as FindRecord does from
// its loop condition.
uint32_t Le32At(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

}  // namespace

std::optional<ModelRecord> FindRecord(const std::vector<uint8_t>& package, uint16_t productId,
                                      std::optional<uint8_t> deviceType) {
    constexpr uint64_t kLargestOffset = std::numeric_limits<uint32_t>::max();
    const uint64_t scanEnd = package.size() < kLargestOffset ? package.size() : kLargestOffset;
    uint64_t offset = 0;
    // Only a complete header is read. The offset grows by at least 28 each round, even for a
    // length of 0, so the walk ends.
    while (offset + kModelHeaderBytes <= package.size()) {
        ModelRecord record;
        record.headerOffset = static_cast<uint32_t>(offset);
        record.bodyOffset = static_cast<uint32_t>(offset + kModelHeaderBytes);
        record.version = Le32At(package, offset);
        record.address = Le32At(package, offset + 4);
        record.length = Le32At(package, offset + 8);
        record.productId = static_cast<uint16_t>(package[offset + 12] | package[offset + 13] << 8);
        record.deviceType = package[offset + 14];
        // A match is returned even when its length runs past the end of the package; only the walk
        // to the next record looks at where the body ends.
        if (record.productId == productId && (!deviceType || record.deviceType == *deviceType))
            return record;
        // Computed in 64 bits so that a huge length cannot wrap back to an earlier record:
        // 0xFFFFFFFF at offset 0 gives 0x10000001B, which ends the search.
        const uint64_t next = offset + kModelHeaderBytes + record.length;
        if (next > kLargestOffset || next >= scanEnd) return std::nullopt;
        offset = next;
    }
    return std::nullopt;
}

ModelPackage ReadModel(const std::vector<uint8_t>& package, uint16_t productId,
                       uint8_t deviceType) {
    ModelPackage model;
    model.main = FindRecord(package, productId, deviceType);
    // The wireless record is looked up under product ID 0 with any device type, and only once the
    // main image was found.
    if (model.main && package.size() >= kModelWirelessPackageMin)
        model.wireless = FindRecord(package, 0, std::nullopt);
    return model;
}

std::optional<std::vector<uint8_t>> Slice(const std::vector<uint8_t>& package, uint64_t offset,
                                          uint64_t count) {
    // Comparing with the bytes left avoids the overflow that offset + count could have. For 100
    // bytes and offset 90, a count of 10 works and 11 gives nothing; offset 100 with count 0 gives
    // an empty vector, not nothing.
    if (offset > package.size() || count > package.size() - offset) return std::nullopt;
    return std::vector<uint8_t>(package.begin() + static_cast<ptrdiff_t>(offset),
                                package.begin() + static_cast<ptrdiff_t>(offset + count));
}

}  // namespace fuzz
