/*
 * Collects image records in call order and leaves turning them into bytes to pkg::BuildPackage.
 * Main and Wireless both go through Record, which returns the builder for chaining. PadTo sizes
 * its filler by the records added so far, so one added later takes the package beyond the
 * requested size.
 */
#include "tests/support/PackageBuilder.h"

#include "package/PackageReader.h"

namespace orvtest {

namespace {

constexpr uint16_t kFillerProductId = 0x7777;

uint32_t PackageSize(const std::vector<pkg::ImageRecord>& records) {
    uint32_t size = 0;
    for (const pkg::ImageRecord& record : records)
        size += pkg::kHeaderSize + static_cast<uint32_t>(record.body.size());
    return size;
}

}  // namespace

pkg::ImageRecord ImageRecordFor(uint16_t productId, uint8_t deviceType,
                                const std::vector<uint8_t>& body, uint32_t version,
                                uint32_t address) {
    pkg::ImageRecord record;
    record.version = version;
    record.address = address;
    record.productId = productId;
    record.deviceType = deviceType;
    record.body = body;
    return record;
}

PackageBuilder& PackageBuilder::Main(const std::vector<uint8_t>& image, uint32_t version,
                                     uint32_t address) {
    return Record(ImageRecordFor(kSimProductId, kSimDeviceType, image, version, address));
}

PackageBuilder& PackageBuilder::Record(const pkg::ImageRecord& record) {
    m_records.push_back(record);
    return *this;
}

PackageBuilder& PackageBuilder::Wireless(const std::vector<uint8_t>& image, uint32_t version,
                                         uint32_t address) {
    return Record(pkg::WirelessRecord(version, address, image));
}

PackageBuilder& PackageBuilder::PadTo(uint32_t size) {
    const uint32_t now = PackageSize(m_records);
    pkg::ImageRecord filler;
    filler.productId = kFillerProductId;
    // The filler brings its own header: after one 100-byte image, PadTo(1000) needs a body of 900
    // - 2 * kHeaderSize bytes. The subtraction is unsigned, so size must be at least now +
    // kHeaderSize.
    filler.body.assign(size - now - pkg::kHeaderSize, 0xEE);
    return Record(filler);
}

}  // namespace orvtest
