/*
 * Walks a package from header to header until the caller's predicate accepts one. FindImage reads
 * through IPackageSource, so a file and a memory buffer scan alike, and NextRecordOffset turns
 * each header's length into the next position. Both sources report the end of the data as a short
 * count and keep false for a failed read, which the scan turns into different statuses.
 */
#include "package/PackageReader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/File.h"

namespace pkg {

uint64_t FileSource::Length() { return m_file.GetLength(); }

bool FileSource::ReadAt(uint64_t offset, uint8_t* buffer, uint32_t count, uint32_t& got) {
    bool readError = false;
    got = m_file.ReadAt(offset, buffer, count, &readError);
    return !readError;
}

bool MemorySource::ReadAt(uint64_t offset, uint8_t* buffer, uint32_t count, uint32_t& got) {
    got = 0;
    // Starting at or past the end is a successful read of 0 bytes; returning here also keeps the
    // subtraction below from wrapping.
    if (offset >= m_bytes.size()) return true;
    got = static_cast<uint32_t>(std::min<uint64_t>(count, m_bytes.size() - offset));
    std::memcpy(buffer, m_bytes.data() + offset, got);
    return true;
}

uint32_t ScanLength(uint64_t fileLength) {
    return static_cast<uint32_t>(
        std::min<uint64_t>(fileLength, std::numeric_limits<uint32_t>::max()));
}

std::optional<uint32_t> NextRecordOffset(uint32_t headerOffset, uint32_t bodyLength) {
    // Summed in 64 bits so an overflow shows: 0xFFFFFFF0 + 28 gives 0x10000000C and is refused,
    // not wrapped to 12.
    const uint64_t next = uint64_t{headerOffset} + kHeaderSize + bodyLength;
    if (next > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(next);
}

bool LiesInside(uint64_t fileLength, uint64_t offset, uint64_t length) {
    // The first test must come first, or the subtraction could wrap. With a file of 100, offset 90
    // and length 20, 20 exceeds the 10 left.
    return offset <= fileLength && length <= fileLength - offset;
}

ScanStatus FindImage(IPackageSource& source, uint32_t scanLength, const HeaderMatch& match,
                     ScanHit& hit, const HeaderVisit& visit) {
    // Every step moves at least one header further on and stops below scanLength, so the scan
    // ends after at most scanLength / 28 headers whatever the file says.
    uint32_t offset = 0;
    for (;;) {
        FwHeader header;
        uint32_t got = 0;
        if (!source.ReadAt(offset, header.raw, kHeaderSize, got)) return ScanStatus::kReadError;
        if (got != kHeaderSize) return ScanStatus::kNotFound;
        if (visit) visit(header, offset);
        if (match(header)) {
            // A body length of 0 yields the offset just past the header, where the body starts.
            const std::optional<uint32_t> body = NextRecordOffset(offset, 0);
            if (!body) return ScanStatus::kNotFound;
            hit.headerOffset = offset;
            hit.bodyOffset = *body;
            hit.header = header;
            return ScanStatus::kFound;
        }
        const std::optional<uint32_t> next = NextRecordOffset(offset, header.Length());
        // A next offset equal to scanLength is the ordinary end, after a last record that fills
        // the file.
        if (!next || *next >= scanLength) return ScanStatus::kNotFound;
        offset = *next;
    }
}

}  // namespace pkg
