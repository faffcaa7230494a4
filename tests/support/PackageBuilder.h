// Package fixtures in a line: records for the controller the simulator reports by default
// (product 0x2002, type 1), the wireless module's record, and the bytes of the whole package.
#pragma once

#include <cstdint>
#include <vector>

#include "package/PackageWriter.h"

namespace orvtest {

constexpr uint16_t kSimProductId = 0x2002;
constexpr uint8_t kSimDeviceType = 1;
constexpr uint32_t kMainFlashAddress = 0x08004000;
// Clear of the module's version word at 0x10004, so the image can be compared whole.
constexpr uint32_t kBleFlashAddress = 0x00020000;

// A main-image record for the controller that identifies as `productId` and `deviceType`
// (product 0, type 0: the application firmware's, which tells no other identity).
pkg::ImageRecord ImageRecordFor(uint16_t productId, uint8_t deviceType,
                                const std::vector<uint8_t>& body, uint32_t version,
                                uint32_t address = kMainFlashAddress);

class PackageBuilder {
  public:
    // A main image for the simulated controller.
    PackageBuilder& Main(const std::vector<uint8_t>& image, uint32_t version = 0x69,
                         uint32_t address = kMainFlashAddress);
    // Any record, as given.
    PackageBuilder& Record(const pkg::ImageRecord& record);
    // The wireless module's record (put it last).
    PackageBuilder& Wireless(const std::vector<uint8_t>& image, uint32_t version = 0x0312,
                             uint32_t address = kBleFlashAddress);
    // Filler record of another product, so that the package reaches `size` bytes in all
    // (it needs room for a header).
    PackageBuilder& PadTo(uint32_t size);

    std::vector<uint8_t> Bytes() const { return pkg::BuildPackage(m_records); }
    const std::vector<pkg::ImageRecord>& Records() const { return m_records; }

  private:
    std::vector<pkg::ImageRecord> m_records;
};

}  // namespace orvtest
