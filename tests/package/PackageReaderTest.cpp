// The header scan on its own: which record it finds, where it looks, and that a package that
// lies about its lengths can neither make it read outside the file nor run for ever.
#include <gtest/gtest.h>

#include <map>

#include "package/PackageReader.h"
#include "package/PackageWriter.h"

namespace {

using pkg::FwHeader;
using pkg::ImageRecord;
using pkg::ScanHit;
using pkg::ScanStatus;

// Address and body pattern are derived from the product id, so a hit can be traced to its record:
// product 0x2002 gets address 0x08006002 and pattern seed 0x02.
ImageRecord Rec(uint16_t productId, uint8_t type, uint32_t bodyLength, uint32_t version = 0x69) {
    ImageRecord r;
    r.productId = productId;
    r.deviceType = type;
    r.version = version;
    r.address = 0x08004000 + productId;
    r.body = pkg::PatternImage(bodyLength, static_cast<uint8_t>(productId));
    return r;
}

pkg::HeaderMatch Matches(uint16_t productId, uint8_t type) {
    // Captures by value, because the returned matcher is called after this function's parameters
    // are gone.
    return [=](const FwHeader& h) { return h.ProductId() == productId && h.DeviceType() == type; };
}

// `visited` holds the offsets of the headers the scan reported, in order and including the one
// that matched. `hit` means something only when `status` is kFound.
struct ScanResult {
    ScanStatus status;
    ScanHit hit;
    std::vector<uint32_t> visited;
};

ScanResult Scan(const std::vector<uint8_t>& bytes, const pkg::HeaderMatch& match) {
    pkg::MemorySource source(bytes);
    ScanResult result;
    // ScanLength turns the source's 64-bit length into the limit that FindImage scans to. The
    // callback records the path, so tests can check where the scan looked as well as what it
    // found.
    result.status =
        pkg::FindImage(source, pkg::ScanLength(source.Length()), match, result.hit,
                       [&](const FwHeader&, uint32_t at) { result.visited.push_back(at); });
    return result;
}

TEST(PackageScan, OneMatchingRecordHasItsBodyRightBehindTheHeader) {
    const auto bytes = pkg::BuildPackage({Rec(0x2002, 1, 100, 0x00030069)});
    const ScanResult r = Scan(bytes, Matches(0x2002, 1));
    ASSERT_EQ(r.status, ScanStatus::kFound);
    EXPECT_EQ(r.hit.headerOffset, 0u);
    EXPECT_EQ(r.hit.bodyOffset, 28u);
    EXPECT_EQ(r.hit.header.Version(), 0x00030069u);
    EXPECT_EQ(r.hit.header.Address(), 0x08004000u + 0x2002);
    EXPECT_EQ(r.hit.header.Length(), 100u);
}

TEST(PackageScan, ThreeRecordsWithTheMatchLastVisitsEachHeaderOnce) {
    // The odd 45 puts the third header at 56 + 345 = 401, which is not a multiple of four, so a
    // scan that rounded its steps would miss it. The body then starts at 429.
    const uint32_t L0 = 300, L1 = 45;
    const auto bytes =
        pkg::BuildPackage({Rec(0x2004, 1, L0), Rec(0x2002, 2, L1), Rec(0x2002, 1, 77)});
    const ScanResult r = Scan(bytes, Matches(0x2002, 1));
    ASSERT_EQ(r.status, ScanStatus::kFound);
    EXPECT_EQ(r.visited, (std::vector<uint32_t>{0, 28 + L0, 56 + L0 + L1}));
    EXPECT_EQ(r.hit.bodyOffset, 84 + L0 + L1);
}

TEST(PackageScan, OfTwoMatchingRecordsTheFirstWins) {
    // Identical but for version and length, so the version shows which one was returned. The
    // single visit shows that the scan stops at its first match.
    const auto bytes = pkg::BuildPackage({Rec(0x2002, 1, 50, 100), Rec(0x2002, 1, 60, 200)});
    const ScanResult r = Scan(bytes, Matches(0x2002, 1));
    ASSERT_EQ(r.status, ScanStatus::kFound);
    EXPECT_EQ(r.hit.header.Version(), 100u);
    EXPECT_EQ(r.visited.size(), 1u);
}

TEST(PackageScan, BrokenPackagesFindNothing) {
    const auto good = pkg::BuildPackage({Rec(0x2004, 1, 40), Rec(0x2002, 1, 40)});
    ImageRecord lying = Rec(0x2004, 1, 40);
    // The step leads to 28 + 0x7FFFFFFF = 0x8000001B. The matching record that really follows, at
    // offset 68, must not be found by searching for it.
    lying.lengthField = 0x7FFFFFFF;  // steps far past the end of the file
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty package", {}},
        {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 27)},
        {"second header cut short",
         std::vector<uint8_t>(good.begin(), good.begin() + 28 + 40 + 20)},
        {"length field past the end", pkg::BuildPackage({lying, Rec(0x2002, 1, 40)})},
        {"no record for the controller", pkg::BuildPackage({Rec(0x2004, 1, 40)})},
    };
    for (const Case& c : cases) {
        const ScanResult r = Scan(c.bytes, Matches(0x2002, 1));
        // Damaged packages end as kNotFound, not as kReadError, which is kept for a source that
        // fails to read.
        EXPECT_EQ(r.status, ScanStatus::kNotFound) << c.what;
    }
}

// A file that claims to be 4 GiB but holds only a few headers, so that record steps can be
// driven to the edge of the 32-bit range without a large file.
class SparseSource final : public pkg::IPackageSource {
  public:
    uint64_t length = 0xFFFFFFFFull;
    std::map<uint64_t, FwHeader> headers;
    std::vector<uint64_t> reads;
    // Makes every read report failure, whatever the offset.
    bool failReads = false;

    uint64_t Length() override { return length; }
    bool ReadAt(uint64_t offset, uint8_t* buffer, uint32_t count, uint32_t& got) override {
        reads.push_back(offset);
        got = 0;
        if (failReads) return false;
        // A read past the end succeeds with `got` at 0, which lets the scan tell the end of the
        // data from a failing source.
        if (offset + count > length) return true;  // never anything past the end
        auto it = headers.find(offset);
        // An offset without an entry yields a default header, so a scan that strays does not fail
        // here; the `reads` list is what gives it away.
        FwHeader h = it == headers.end() ? FwHeader{} : it->second;
        std::copy(h.raw, h.raw + count, buffer);
        got = count;
        return true;
    }
    static FwHeader Header(uint16_t productId, uint32_t length) {
        // Goes through the writer, so the byte layout is not repeated here. The body stays empty
        // while the length field claims any size, and the first 28 bytes are all that is kept.
        const auto bytes = pkg::BuildPackage({[&] {
            ImageRecord r;
            r.productId = productId;
            r.lengthField = length;
            return r;
        }()});
        FwHeader h;
        std::copy(bytes.begin(), bytes.begin() + 28, h.raw);
        return h;
    }
};

TEST(PackageScan, AStepPastTheLargest32BitOffsetEndsTheScan) {
    SparseSource source;
    // 0xFFFFFF1C, so the second header still fits below the end of the file. Its step of 28 +
    // 0x100 would wrap to 0x38 in 32 bits.
    const uint32_t second = 28 + 0xFFFFFF00u;
    source.headers[0] = SparseSource::Header(0x1111, 0xFFFFFF00u);
    source.headers[second] = SparseSource::Header(0x1111, 0x100);  // next would be 2^32 + 0x38
    ScanHit hit;
    EXPECT_EQ(pkg::FindImage(source, pkg::ScanLength(source.length), Matches(0x2002, 1), hit),
              ScanStatus::kNotFound);
    // A wrapped step would show up as a third read at 0x38, and with headers that led back to each
    // other the scan might never end.
    EXPECT_EQ(source.reads, (std::vector<uint64_t>{0, second}));
}

TEST(PackageScan, AReadErrorIsReportedAsSuch) {
    SparseSource source;
    source.failReads = true;
    ScanHit hit;
    // Kept apart from kNotFound, so that a failing disk is not mistaken for a package without an
    // image for this controller.
    EXPECT_EQ(pkg::FindImage(source, 1000, Matches(0x2002, 1), hit), ScanStatus::kReadError);
}

TEST(PackageScan, ImageRangesInsideAndOutsideTheFile) {
    // An empty range may begin exactly at the end of the file, but not one byte beyond. In the
    // last case 0xFFFFFFF0 + 0x20 exceeds 32 bits; a wrapped sum of 0x10 would look as if it lay
    // inside.
    struct Case {
        uint64_t fileLength, offset, length;
        bool inside;
    } cases[] = {
        {128, 28, 100, true},
        {128, 28, 101, false},
        {128, 128, 0, true},
        {128, 129, 0, false},
        {0, 0, 0, true},
        {100, 28, 0xFFFFFFFFull, false},
        {0xFFFFFFFFull, 0xFFFFFFF0ull, 0x20, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pkg::LiesInside(c.fileLength, c.offset, c.length), c.inside)
            << c.fileLength << " " << c.offset << " " << c.length;
}

TEST(PackageWriter, WirelessRecordCountsOnlyTheFlashedBytes) {
    const auto image = pkg::PatternImage(100, 9);
    const auto bytes = pkg::BuildPackage({pkg::WirelessRecord(0x0312, 0x10000, image)});
    // Header, 28 leading bytes and the image. The announced length covers just the last part, so
    // the image is found at 56 and a step by that length ends 28 bytes short of the record's end.
    ASSERT_EQ(bytes.size(), 28u + 28u + 100u);
    const ScanResult r = Scan(bytes, [](const FwHeader& h) { return h.ProductId() == 0; });
    ASSERT_EQ(r.status, ScanStatus::kFound);
    EXPECT_EQ(r.hit.header.Length(), 100u);
    EXPECT_EQ(r.hit.header.Address(), 0x10000u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin() + 56));
}

}  // namespace
