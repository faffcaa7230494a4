#include "package/PackageCheck.h"

#include <limits>

#include "package/ProblemText.h"
#include "platform/Trace.h"

namespace pkg {

namespace {

constexpr uint64_t kLargestOffset = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

using ull = unsigned long long;

using Kind = ProblemFacts::Kind;

PackageReport& Refuse(PackageReport& report, PackageProblem problem, const ProblemFacts& facts) {
    report.problem = problem;
    report.facts = facts;
    report.message = ProblemMessage(problem, facts, false);
    return report;
}

ProblemFacts Facts(Kind kind, uint64_t n0 = 0, uint64_t n1 = 0, uint64_t n2 = 0) {
    ProblemFacts facts;
    facts.kind = kind;
    facts.n0 = n0;
    facts.n1 = n1;
    facts.n2 = n2;
    return facts;
}

// The same, about the record `index` whose header is at `headerOffset`.
ProblemFacts At(Kind kind, uint32_t index, uint64_t headerOffset, uint64_t n0 = 0, uint64_t n1 = 0,
                uint64_t n2 = 0) {
    ProblemFacts facts = Facts(kind, n0, n1, n2);
    facts.index = index;
    facts.headerOffset = headerOffset;
    return facts;
}

ProblemFacts::Range RangeOf(uint32_t address, uint32_t length, bool wireless) {
    using Range = ProblemFacts::Range;
    if (length == 0) return Range::kNone;
    const uint64_t end = uint64_t{address} + length;
    if (wireless && (address & kWirelessAddressBit) != 0) return Range::kWirelessBit31Set;
    if (end > kAddressSpace) return Range::kWraps;
    if (end > kWirelessAddressBit) {
        return wireless ? Range::kWirelessReachesBit31 : Range::kReachesBit31;
    }
    return Range::kNone;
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
            Refuse(
                report, PackageProblem::kMalformed,
                At(Kind::kWirelessNoImage, record.index, record.headerOffset, record.headerLength));
            return false;
        }
        record.imageLength = record.headerLength - kWirelessLeadingBytes;
        next = body + length;
        return true;
    }
    Refuse(
        report, PackageProblem::kTruncated,
        At(Kind::kCutWireless, record.index, record.headerOffset, record.headerLength, body, file));
    return false;
}

}  // namespace

std::string FlashRangeProblem(uint32_t address, uint32_t length, bool wireless) {
    return RangeText(RangeOf(address, length, wireless), length, address, false);
}

PackageReport InspectPackage(IPackageSource& source, const StopCheck& stop) {
    PackageReport report;
    report.fileLength = source.Length();
    const uint64_t file = report.fileLength;
    if (file == 0) return Refuse(report, PackageProblem::kNotAPackage, Facts(Kind::kEmpty));
    if (file < kHeaderSize)
        return Refuse(report, PackageProblem::kNotAPackage, Facts(Kind::kShort, file));
    if (file > kLargestOffset)
        return Refuse(report, PackageProblem::kNotAPackage, Facts(Kind::kTooLarge, file));
    const bool searchWireless = file >= kWirelessPackageMinSize;
    bool sawProduct0 = false;

    uint64_t offset = 0;
    while (offset < file) {
        const uint32_t index = static_cast<uint32_t>(report.records.size());
        if (stop && stop())
            return Refuse(report, PackageProblem::kStopped, At(Kind::kStopped, index, offset));
        if (index == kMaxRecords)
            return Refuse(report, PackageProblem::kNotAPackage,
                          Facts(Kind::kTooManyRecords, offset));
        PackageRecord record;
        record.index = index;
        record.headerOffset = static_cast<uint32_t>(offset);
        uint32_t got = 0;
        if (!source.ReadAt(offset, record.header.raw, kHeaderSize, got))
            return Refuse(report, PackageProblem::kUnreadable,
                          At(Kind::kUnreadableAt, index, offset));
        if (got != kHeaderSize) {
            if (index == 0)
                return Refuse(report, PackageProblem::kTruncated,
                              At(Kind::kCutHeader, index, offset, got));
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
                report.cutFacts = report.facts;
                report.problem = PackageProblem::kNone;
                report.message.clear();
                report.facts = {};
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
                const ProblemFacts cut = At(Kind::kCutRecord, index, offset, record.headerLength,
                                            record.bodyOffset, file);
                if (index == 0) return Refuse(report, PackageProblem::kTruncated, cut);
                // Trailing data whose first 28 bytes read as a header: an update that would
                // take this record is refused (RefuseCutImage), every other goes on.
                report.cutRecord = ProblemMessage(PackageProblem::kTruncated, cut, false);
                report.cutFacts = cut;
                report.trailingHeader = true;
                report.trailing = record.header;
                break;
            }
            record.imageOffset = record.bodyOffset;
            record.imageLength = record.headerLength;
        }
        const ProblemFacts::Range range =
            RangeOf(record.address, record.headerLength, record.wireless);
        if (range != ProblemFacts::Range::kNone) {
            ProblemFacts facts =
                At(Kind::kRange, index, offset, record.headerLength, record.address);
            facts.range = range;
            return Refuse(report, PackageProblem::kMalformed, facts);
        }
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
                return Refuse(report, PackageProblem::kTruncated, report.cutFacts);
            return Refuse(report, PackageProblem::kTruncated,
                          Facts(Kind::kCutTail, report.trailingBytes, offset));
        }
    }
    return report;
}

bool RefuseCutImage(PackageReport& report, ControllerIdentity controller) {
    if (!report.Sound() || !report.trailingHeader) return false;
    if (!MatchesController(report.trailing, controller)) return false;
    if (RecordForController(report, controller) != nullptr) return false;
    Refuse(report, PackageProblem::kTruncated, report.cutFacts);
    return true;
}

PackageRead ReadPackage(const std::wstring& path) {
    PackageRead read;
    const plat::WholeFile file = plat::ReadWholeFile(path, kLargestPackage);
    switch (file.status) {
        case plat::WholeFile::Status::kRead:
            read.bytes = file.bytes;
            return read;
        case plat::WholeFile::Status::kTooLarge:
            read.refusal.fileLength = file.length;
            Refuse(read.refusal, PackageProblem::kNotAPackage, Facts(Kind::kTooLarge, file.length));
            return read;
        case plat::WholeFile::Status::kCannotOpen:
        case plat::WholeFile::Status::kUnreadable:
            break;
    }
    ProblemFacts facts = Facts(Kind::kCannotOpen);
    facts.text = plat::Narrow(path);
    facts.system = file.error;
    Refuse(read.refusal, PackageProblem::kUnreadable, facts);
    return read;
}

PackageReport InspectPackageBytes(const std::vector<uint8_t>& bytes, const StopCheck& stop) {
    MemorySource source(bytes);
    return InspectPackage(source, stop);
}

PackageReport InspectPackageFile(const std::wstring& path, const StopCheck& stop) {
    plat::CFile file;
    if (!file.Open(path)) {
        PackageReport report;
        ProblemFacts facts = Facts(Kind::kCannotOpen);
        facts.text = plat::Narrow(path);
        facts.system = file.OpenError();
        return Refuse(report, PackageProblem::kUnreadable, facts);
    }
    FileSource source(file);
    PackageReport report = InspectPackage(source, stop);
    if (report.problem == PackageProblem::kUnreadable) {
        report.facts.text = plat::Narrow(path);
        report.message = ProblemMessage(report.problem, report.facts, false);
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
