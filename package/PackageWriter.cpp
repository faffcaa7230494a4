/*
 * Serialises image records into package bytes: a fixed-size little-endian header, then the body,
 * packed back to back in the order given. Nothing is checked on the way, so an inconsistent record
 * comes out just as it was described.
 */
#include "package/PackageWriter.h"

#include <fstream>

#include "package/PackageReader.h"

namespace pkg {

namespace {

// Lowest byte first: 0x1234 with a count of 2 appends 34 12.
void AppendLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

ImageRecord WirelessRecord(uint32_t version, uint32_t address, const std::vector<uint8_t>& image,
                           uint8_t leadingFill) {
    ImageRecord record;
    record.version = version;
    record.address = address;
    record.productId = kWirelessProductId;
    record.body.assign(kHeaderSize, leadingFill);
    record.body.insert(record.body.end(), image.begin(), image.end());
    // The body also holds the leading fill, so without this BuildPackage would fall back to the
    // body's size and count the fill.
    record.lengthField = static_cast<uint32_t>(image.size());
    return record;
}

std::vector<uint8_t> BuildPackage(const std::vector<ImageRecord>& records) {
    std::vector<uint8_t> out;
    for (const ImageRecord& record : records) {
        const size_t start = out.size();
        AppendLe(out, record.version, 4);
        AppendLe(out, record.address, 4);
        AppendLe(out, record.lengthField.value_or(static_cast<uint32_t>(record.body.size())), 4);
        AppendLe(out, record.productId, 2);
        out.push_back(record.deviceType);
        out.push_back(0);
        AppendLe(out, record.tag, 4);
        // The fields above take 20 bytes; zeros fill the rest of the header, counted from this
        // record's own start.
        out.resize(start + kHeaderSize, 0);
        out.insert(out.end(), record.body.begin(), record.body.end());
    }
    return out;
}

bool WritePackageFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

std::vector<uint8_t> PatternImage(uint32_t length, uint8_t seed) {
    std::vector<uint8_t> image(length);
    // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each block, so with seed 1 byte 0
    // is 31 and byte 256 is 32.
    for (uint32_t i = 0; i < length; ++i)
        image[i] = static_cast<uint8_t>((i * 7u + seed * 31u + (i >> 8)) & 0xFF);
    return image;
}

}  // namespace pkg
