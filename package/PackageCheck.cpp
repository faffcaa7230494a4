#include "package/PackageCheck.h"

#include <limits>

#include "platform/File.h"
#include "platform/Trace.h"

namespace pkg {

namespace {

constexpr uint64_t kLargestOffset = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

using ull = unsigned long long;

PackageReport& Refuse(PackageReport& report, PackageProblem problem, const std::string& message) {
    report.problem = problem;
    report.message = message;
    return report;
}

std::string Where(uint32_t index, uint64_t headerOffset) {
    return plat::Format("record %u (header at offset 0x%llx)", index + 1,
                        static_cast<ull>(headerOffset));
}

// Whether a whole record (header and body) starts at `offset`.
bool WholeRecordAt(IPackageSource& source, uint64_t offset, uint64_t file) {
    if (offset + kHeaderSize > file) return false;
    FwHeader header;
    uint32_t got = 0;
    if (!source.ReadAt(offset, header.raw, kHeaderSize, got) || got != kHeaderSize) return false;
    return offset + kHeaderSize + header.Length() <= file;
}

// Decides the module record's image from where the file ends and what follows the record.
// False (with the report's problem set) when the record cannot be read either way.
bool DecideWirelessImage(IPackageSource& source, PackageReport& report, PackageRecord& record,
                         uint64_t& next) {
    const uint64_t body = record.bodyOffset;
    const uint64_t length = record.headerLength;
    const uint64_t file = report.fileLength;
    record.wireless = true;
    record.imageOffset = static_cast<uint32_t>(body + kWirelessLeadingBytes);
    const bool imageOnlyEndsFile = body + kWirelessLeadingBytes + length == file;
    // The length counts the leading bytes when the structure says so: the record then ends
    // the file or is followed by a whole record. Otherwise, when the length that counts only
    // the image fits, that reading wins and what follows it is trailing data: every byte the
    // header announces is flashed. A file that ends between the two ends is a module image
    // cut short, not a short tail: which it is cannot be told, and only one is safe to assume.
    const bool countsLeadingFits =
        body + length <= file &&
        (body + length == file || WholeRecordAt(source, body + length, file));
    if (imageOnlyEndsFile || (!countsLeadingFits && body + kWirelessLeadingBytes + length < file)) {
        // Read so, the record is the last: a scan steps over records by their header length,
        // so no record can begin where this image ends, and what follows is trailing data.
        record.reading = WirelessReading::kImageOnly;
        record.imageLength = record.headerLength;
        next = body + kWirelessLeadingBytes + length;
        return true;
    }
    if (countsLeadingFits) {
        record.reading = WirelessReading::kCountsLeadingBytes;
        if (length <= kWirelessLeadingBytes) {
            Refuse(report, PackageProblem::kMalformed,
                   plat::Format("the package is malformed: the wireless module's %s has a length "
                                "of 0x%x bytes, which does not end the file and leaves no image "
                                "behind its %u leading bytes",
                                Where(record.index, record.headerOffset).c_str(),
                                record.headerLength, kWirelessLeadingBytes));
            return false;
        }
        record.imageLength = record.headerLength - kWirelessLeadingBytes;
        next = body + length;
        return true;
    }
    Refuse(report, PackageProblem::kTruncated,
           plat::Format("the package is truncated: the wireless module's %s announces 0x%x bytes "
                        "from offset 0x%llx, but the file ends at 0x%llx",
                        Where(record.index, record.headerOffset).c_str(), record.headerLength,
                        static_cast<ull>(body), static_cast<ull>(file)));
    return false;
}

}  // namespace

std::string FlashRangeProblem(uint32_t address, uint32_t length, bool wireless) {
    if (length == 0) return {};
    const uint64_t end = uint64_t{address} + length;
    if (wireless && (address & kWirelessAddressBit) != 0) {
        return plat::Format(
            "the wireless module's image address 0x%08x already has bit 31 set, which the "
            "update sets itself",
            address);
    }
    if (end > kAddressSpace) {
        return plat::Format(
            "the image of 0x%x bytes at flash address 0x%08x wraps past the top of the address "
            "space",
            length, address);
    }
    if (end > kWirelessAddressBit) {
        return wireless ? plat::Format(
                              "the wireless module's image of 0x%x bytes at flash "
                              "address 0x%08x reaches bit 31 and would wrap into the "
                              "main chip's flash",
                              length, address)
                        : plat::Format(
                              "the image of 0x%x bytes at flash address 0x%08x reaches "
                              "bit 31, where the wireless module's flash is addressed",
                              length, address);
    }
    return {};
}

PackageReport InspectPackage(IPackageSource& source, const StopCheck& stop) {
    PackageReport report;
    report.fileLength = source.Length();
    const uint64_t file = report.fileLength;
    if (file == 0)
        return Refuse(report, PackageProblem::kNotAPackage,
                      "not a firmware package: the file is empty");
    if (file < kHeaderSize)
        return Refuse(report, PackageProblem::kNotAPackage,
                      plat::Format("not a firmware package: the file holds %llu bytes, less than "
                                   "one %u-byte image header",
                                   static_cast<ull>(file), kHeaderSize));
    if (file > kLargestOffset)
        return Refuse(report, PackageProblem::kNotAPackage,
                      plat::Format("not a firmware package: the file holds %llu bytes, more than "
                                   "a package's 32-bit offsets reach",
                                   static_cast<ull>(file)));
    const bool searchWireless = file >= kWirelessPackageMinSize;
    bool sawProduct0 = false;

    uint64_t offset = 0;
    while (offset < file) {
        const uint32_t index = static_cast<uint32_t>(report.records.size());
        if (stop && stop())
            return Refuse(
                report, PackageProblem::kStopped,
                plat::Format("the package check was stopped at %s", Where(index, offset).c_str()));
        if (index == kMaxRecords)
            return Refuse(report, PackageProblem::kNotAPackage,
                          plat::Format("not a firmware package: more than %u records (the "
                                       "%u-th would start at offset 0x%llx)",
                                       kMaxRecords, kMaxRecords + 1, static_cast<ull>(offset)));
        PackageRecord record;
        record.index = index;
        record.headerOffset = static_cast<uint32_t>(offset);
        uint32_t got = 0;
        if (!source.ReadAt(offset, record.header.raw, kHeaderSize, got))
            return Refuse(
                report, PackageProblem::kUnreadable,
                plat::Format("the package could not be read at %s", Where(index, offset).c_str()));
        if (got != kHeaderSize) {
            if (index == 0)
                return Refuse(report, PackageProblem::kTruncated,
                              plat::Format("the package is truncated: it ends %u bytes into the "
                                           "%u-byte header of %s",
                                           got, kHeaderSize, Where(index, offset).c_str()));
            break;  // trailing data: fewer bytes than a header
        }
        const FwHeader& h = record.header;
        record.bodyOffset = static_cast<uint32_t>(offset + kHeaderSize);
        record.version = h.Version();
        record.address = h.Address();
        record.productId = h.ProductId();
        record.deviceType = h.DeviceType();
        record.headerLength = h.Length();

        uint64_t next = 0;
        const bool firstOfProduct0 = record.productId == kWirelessProductId && !sawProduct0;
        sawProduct0 = sawProduct0 || record.productId == kWirelessProductId;
        if (searchWireless && firstOfProduct0) {
            if (!DecideWirelessImage(source, report, record, next)) {
                // The record cannot be whole: it begins the trailing data unless it is the
                // first, or the module's record, which an update of a large package uses.
                if (report.problem != PackageProblem::kTruncated || index == 0) return report;
                report.cutRecord = report.message;
                report.problem = PackageProblem::kNone;
                report.message.clear();
                report.wirelessIndex = -1;
                report.trailingHeader = true;
                report.trailing = record.header;
                break;
            }
            report.wirelessIndex = static_cast<int>(index);
        } else {
            next = uint64_t{record.bodyOffset} + record.headerLength;
            // A module record in the form whose length counts only the image, in a package
            // too small to be searched for one: it still ends the file, and is not flashed.
            if (firstOfProduct0 && next + kWirelessLeadingBytes == file) next = file;
            if (next > file) {
                std::string cut = plat::Format(
                    "the package is truncated: %s announces 0x%x bytes from offset "
                    "0x%x, but the file ends at 0x%llx",
                    Where(index, offset).c_str(), record.headerLength, record.bodyOffset,
                    static_cast<ull>(file));
                if (index == 0) return Refuse(report, PackageProblem::kTruncated, cut);
                // Trailing data whose first 28 bytes read as a header: an update that would
                // take this record is refused (RefuseCutImage), every other goes on.
                report.cutRecord = std::move(cut);
                report.trailingHeader = true;
                report.trailing = record.header;
                break;
            }
            record.imageOffset = record.bodyOffset;
            record.imageLength = record.headerLength;
        }
        const std::string range =
            FlashRangeProblem(record.address, record.headerLength, record.wireless);
        if (!range.empty())
            return Refuse(report, PackageProblem::kMalformed,
                          plat::Format("the package is malformed: %s: %s",
                                       Where(index, offset).c_str(), range.c_str()));
        report.records.push_back(record);
        offset = next;
        if (record.reading == WirelessReading::kImageOnly) break;
    }
    if (offset < file) {
        report.trailingOffset = offset;
        report.trailingBytes = file - offset;
        // A large package carries its module image, and an update writes it; with no module
        // record before the tail, the tail cannot be told from a download cut before it.
        if (searchWireless && report.wirelessIndex < 0) {
            if (report.trailingHeader && report.trailing.ProductId() == kWirelessProductId)
                return Refuse(report, PackageProblem::kTruncated, report.cutRecord);
            return Refuse(report, PackageProblem::kTruncated,
                          plat::Format("the package is truncated: its last %llu bytes, from "
                                       "offset 0x%llx, form no whole record, and no wireless "
                                       "module's record comes before them, which a package of "
                                       "%u bytes or more carries",
                                       static_cast<ull>(report.trailingBytes),
                                       static_cast<ull>(offset), kWirelessPackageMinSize));
        }
    }
    return report;
}

bool RefuseCutImage(PackageReport& report, ControllerIdentity controller) {
    if (!report.Sound() || !report.trailingHeader) return false;
    if (!MatchesController(report.trailing, controller)) return false;
    if (RecordForController(report, controller) != nullptr) return false;
    Refuse(report, PackageProblem::kTruncated, report.cutRecord);
    return true;
}

PackageReport InspectPackageFile(const std::wstring& path, const StopCheck& stop) {
    plat::CFile file;
    if (!file.Open(path)) {
        PackageReport report;
        return Refuse(report, PackageProblem::kUnreadable,
                      plat::Format("cannot read the package %s: %s", plat::Narrow(path).c_str(),
                                   file.OpenError().c_str()));
    }
    FileSource source(file);
    PackageReport report = InspectPackage(source, stop);
    if (report.problem == PackageProblem::kUnreadable) {
        report.message += " (" + plat::Narrow(path) + ")";
    }
    return report;
}

bool MatchesController(const FwHeader& header, ControllerIdentity controller) {
    return header.ProductId() == controller.productId &&
           header.DeviceType() == controller.deviceType;
}

const PackageRecord* RecordForController(const PackageReport& report,
                                         ControllerIdentity controller) {
    for (const PackageRecord& record : report.records)
        if (MatchesController(record.header, controller)) return &record;
    return nullptr;
}

std::vector<ControllerIdentity> IdentitiesInPackage(const PackageReport& report) {
    std::vector<ControllerIdentity> identities;
    for (const PackageRecord& record : report.records) {
        const ControllerIdentity identity{record.productId, record.deviceType};
        bool known = false;
        for (const ControllerIdentity& seen : identities) known = known || seen == identity;
        if (!known) identities.push_back(identity);
    }
    return identities;
}

const char* ProblemName(PackageProblem problem) {
    switch (problem) {
        case PackageProblem::kNone:
            return "sound";
        case PackageProblem::kUnreadable:
            return "unreadable";
        case PackageProblem::kNotAPackage:
            return "not a firmware package";
        case PackageProblem::kTruncated:
            return "truncated";
        case PackageProblem::kMalformed:
            return "malformed";
        case PackageProblem::kStopped:
            return "stopped";
    }
    return "unknown";
}

const char* ReadingName(WirelessReading reading) {
    switch (reading) {
        case WirelessReading::kNotWireless:
            return "not the wireless module's record";
        case WirelessReading::kImageOnly:
            return "the header length counts only the module image";
        case WirelessReading::kCountsLeadingBytes:
            return "the header length counts the 28 leading bytes too";
    }
    return "unknown";
}

}  // namespace pkg
