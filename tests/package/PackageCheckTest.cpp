// The package check: how each record's role and image are decided (the wireless module's
// length read both ways), every way a package is refused and with what class, the bounds of
// the walk (record count, stop request, one read per header) and a FIFO refused without
// blocking.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "package/PackageCheck.h"
#include "package/PackageWriter.h"
#include "platform/Trace.h"
#include "tests/support/Harness.h"
#include "tests/support/PackageBuilder.h"

namespace {

using orvtest::PackageBuilder;
using pkg::PackageProblem;
using pkg::WirelessReading;

// Well above the 28 leading bytes, so the same body makes sense under both readings of the header
// length: 300 when the field counts the image alone, 328 when it counts the leading bytes as well.
constexpr uint32_t kModuleImage = 300;

// Default product 0x2004 differs from the 0x2002 of the main images, so a lookup for the main chip
// does not match these records unless a test asks for it. The length field is left unset; the
// package then announces the body's own size, as the offsets checked below show (a body of 100
// puts the next header at 128).
pkg::ImageRecord Other(uint32_t bodyLength, uint16_t productId = 0x2004) {
    pkg::ImageRecord r;
    r.productId = productId;
    r.deviceType = 1;
    r.address = 0x08004000;
    r.body = pkg::PatternImage(bodyLength, 3);
    return r;
}

// The module record with its 28 leading bytes and `image`, its header length as given.
pkg::ImageRecord Module(uint32_t lengthField, uint32_t imageBytes = kModuleImage) {
    pkg::ImageRecord r = pkg::WirelessRecord(0x0312, 0x20000, pkg::PatternImage(imageBytes, 2));
    // Overrides the announced length and leaves the body alone. Module(328) and Module(300)
    // therefore carry the same 28 + 300 body bytes and differ in the header field, which is the
    // ambiguity the check has to settle.
    r.lengthField = lengthField;
    return r;
}

// A main image, filler to 64 KiB, then `module` and whatever follows it.
std::vector<uint8_t> LargePackage(const std::vector<pkg::ImageRecord>& tail) {
    PackageBuilder b;
    // The filler becomes a record of its own, so the first record of `tail` has index 2 and error
    // messages, which count from one, call it record 3. The padding also takes the package to the
    // size at which a record of product 0 is treated as the wireless module's.
    b.Main(pkg::PatternImage(1000, 1)).PadTo(0x10000);
    for (const pkg::ImageRecord& r : tail) b.Record(r);
    return b.Bytes();
}

// Runs the check over bytes in memory. The default, empty stop check means that nobody asks the
// walk to stop.
pkg::PackageReport Inspect(const std::vector<uint8_t>& bytes, const pkg::StopCheck& stop = {}) {
    pkg::MemorySource source(bytes);
    return pkg::InspectPackage(source, stop);
}

TEST(PackageCheck, TheModuleImageLengthIsDecidedByWhereThePackageEnds) {
    const uint32_t withLead = kModuleImage + pkg::kWirelessLeadingBytes;
    // The header announces 328 bytes and 228 are left after the cut, so the record fits under
    // neither reading.
    std::vector<uint8_t> cut = LargePackage({Module(withLead)});
    cut.resize(cut.size() - 100);
    std::vector<uint8_t> cutImageOnly = LargePackage({Module(kModuleImage)});
    // The cut has to be larger than 28 bytes. The body shrinks from 328 to 278, less than the
    // announced 300. Had 28 been removed, 300 bytes would remain and the length would fit again as
    // one that counts the leading bytes, with an image of 272.
    cutImageOnly.resize(cutImageOnly.size() - 50);
    // For a refused package, `records` is the number accepted before the faulty one, and `reading`
    // and `imageLength` are fillers, because the loop leaves such a case before it compares them.
    struct Case {
        const char* what;
        std::vector<uint8_t> package;
        PackageProblem problem;
        WirelessReading reading;
        uint32_t imageLength;
        size_t records;
        const char* says;  // for a refused package
    } cases[] = {
        {"length counts the image only, record last", LargePackage({Module(kModuleImage)}),
         PackageProblem::kNone, WirelessReading::kImageOnly, kModuleImage, 3, ""},
        {"length counts the leading bytes, record last", LargePackage({Module(withLead)}),
         PackageProblem::kNone, WirelessReading::kCountsLeadingBytes, kModuleImage, 3, ""},
        {"length counts the leading bytes, a record follows",
         LargePackage({Module(withLead), Other(64)}), PackageProblem::kNone,
         WirelessReading::kCountsLeadingBytes, kModuleImage, 4, ""},
        {"empty module image, record last", LargePackage({Module(0, 0)}), PackageProblem::kNone,
         WirelessReading::kImageOnly, 0, 3, ""},
        {"leading-bytes length, file cut short", cut, PackageProblem::kTruncated,
         WirelessReading::kNotWireless, 0, 2, "truncated: the wireless module's record 3"},
        {"image-only length, file cut short", cutImageOnly, PackageProblem::kTruncated,
         WirelessReading::kNotWireless, 0, 2, "truncated: the wireless module's record 3"},
        {"length of exactly the leading bytes, record last", LargePackage({Module(28, 0)}),
         PackageProblem::kMalformed, WirelessReading::kNotWireless, 0, 2,
         "record 3 (header at offset 0x"},
        {"length of exactly the leading bytes, a record follows",
         LargePackage({Module(28, 0), Other(64)}), PackageProblem::kMalformed,
         WirelessReading::kNotWireless, 0, 2, "leaves no image behind its 28 leading bytes"},
        {"length below the leading bytes, a record follows",
         LargePackage({Module(20, 0), Other(64)}), PackageProblem::kMalformed,
         WirelessReading::kNotWireless, 0, 2, "has a length of 0x14 bytes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const pkg::PackageReport r = Inspect(k.package);
        EXPECT_EQ(r.problem, k.problem) << r.message;
        // Checked for refused packages too: the main image and the filler stay in the report,
        // while the record at fault is not added to it.
        EXPECT_EQ(r.records.size(), k.records);
        if (k.problem != PackageProblem::kNone) {
            EXPECT_NE(r.message.find(k.says), std::string::npos) << r.message;
            continue;
        }
        const pkg::PackageRecord* module = r.Wireless();
        // Has to be an ASSERT, since the lines below dereference the pointer.
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->index, 2u);
        EXPECT_EQ(module->reading, k.reading);
        EXPECT_EQ(module->imageLength, k.imageLength);
        // The leading bytes are skipped under both readings. The reading changes how long the
        // image is, not where it starts.
        EXPECT_EQ(module->imageOffset, module->bodyOffset + 28);
        // The image never reaches into another record or past the file.
        EXPECT_LE(uint64_t{module->imageOffset} + module->imageLength,
                  module->index + 1 < r.records.size() ? r.records[module->index + 1].headerOffset
                                                       : r.fileLength);
    }
}

// Product 0 alone does not make a record the wireless module's; the size of the package counts as
// well. Taking this one for a module would cut 28 bytes off the front of an ordinary image.
TEST(PackageCheck, InASmallPackageARecordOfProduct0IsAPlainRecord) {
    // The demo package's application-mode record: product 0, no leading bytes, not last.
    const auto bytes = PackageBuilder().Record(Other(100, 0)).Record(Other(50)).Bytes();
    const pkg::PackageReport r = Inspect(bytes);
    ASSERT_TRUE(r.Sound()) << r.message;
    EXPECT_EQ(r.Wireless(), nullptr);
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].imageLength, 100u);
    // Directly behind the header. A module's image in the same place would start at 56, after its
    // leading bytes.
    EXPECT_EQ(r.records[0].imageOffset, 28u);
    // 28 header bytes plus the 100 of the body: the whole body belongs to the first record.
    EXPECT_EQ(r.records[1].headerOffset, 128u);
}

TEST(PackageCheck, PackagesThatAreNotSoundAreRefusedWithTheirClassAndPlace) {
    // One header and 100 body bytes, 128 in all. The second case below keeps its first 20 bytes,
    // too few for a header.
    const auto good = PackageBuilder().Main(pkg::PatternImage(100, 1)).Bytes();
    // Builds a record for a chosen flash range. The limit is on the end of the image: 0x7FFFFF00 +
    // 0x101 is 0x80000001, so the last byte lies at 0x80000000 and has bit 31 set. With 0x100
    // bytes the last one lies at 0x7FFFFFFF, which the final check of this test accepts.
    // 0xFFFFFF00 + 0x200 passes 2^32 and gets a message of its own.
    auto at = [](uint32_t address, uint32_t length, uint16_t productId = 0x2002) {
        pkg::ImageRecord r = Other(length, productId);
        r.address = address;
        return r;
    };
    pkg::ImageRecord lying = Other(40);
    // One byte more than the body holds, the smallest possible lie. The message prints it in hex,
    // as 0x29.
    lying.lengthField = 41;
    struct Case {
        const char* what;
        std::vector<uint8_t> package;
        PackageProblem problem;
        const char* says;
    } cases[] = {
        {"empty file", {}, PackageProblem::kNotAPackage, "the file is empty"},
        {"less than a header", std::vector<uint8_t>(good.begin(), good.begin() + 20),
         PackageProblem::kNotAPackage, "less than one 28-byte image header"},
        {"the first body past the end", PackageBuilder().Record(lying).Bytes(),
         PackageProblem::kTruncated, "record 1 (header at offset 0x0) announces 0x29 bytes"},
        {"a main image reaching bit 31", PackageBuilder().Record(at(0x7FFFFF00, 0x101)).Bytes(),
         PackageProblem::kMalformed, "reaches bit 31"},
        {"a main image wrapping the address space",
         PackageBuilder().Record(at(0xFFFFFF00, 0x200)).Bytes(), PackageProblem::kMalformed,
         "wraps past the top of the address space"},
        {"a module address with bit 31 set",
         LargePackage({pkg::WirelessRecord(1, 0x80020000, pkg::PatternImage(64, 2))}),
         PackageProblem::kMalformed, "already has bit 31 set"},
        {"a module image reaching bit 31",
         LargePackage({pkg::WirelessRecord(1, 0x7FFFFFF0, pkg::PatternImage(64, 2))}),
         PackageProblem::kMalformed, "would wrap into the main chip's flash"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const pkg::PackageReport r = Inspect(k.package);
        EXPECT_EQ(r.problem, k.problem) << pkg::ProblemName(r.problem);
        // Several cases share the class kMalformed, so the text is what shows that the intended
        // rule refused the package and not a neighbouring one.
        EXPECT_NE(r.message.find(k.says), std::string::npos) << r.message;
    }
    // Up to the edge is fine.
    EXPECT_TRUE(Inspect(PackageBuilder().Record(at(0x7FFFFF00, 0x100)).Bytes()).Sound());
}

// Bytes after the last whole record (a checksum, a signature, padding) are ignored, unless the
// update would take its image from them or a large package has no module record before them.
TEST(PackageCheck, TrailingDataIsIgnoredUnlessAnUpdateWouldTakeItsImageFromIt) {
    const orvtest::PackageBuilder main = PackageBuilder().Main(pkg::PatternImage(100, 1));
    // A copy of the record that Main builds, so that the layouts can place the controller's image
    // first, last or in the middle. Its 100 bytes also set it apart from the 50 and 70 of the
    // other records.
    const pkg::ImageRecord matching = main.Records()[0];
    // `large` pads the package to 64 KiB and `module` then appends a wireless record. The last
    // layout sets the first without the second, which is the combination where trailing bytes are
    // not tolerated.
    const struct Layout {
        const char* what;
        std::vector<pkg::ImageRecord> records;
        bool large;
        bool module;
    } layouts[] = {
        {"match first", {matching, Other(50)}, false, false},
        {"match last", {Other(50), matching}, false, false},
        {"match in the middle", {Other(50), matching, Other(70)}, false, false},
        {"64 KiB with a module record", {matching, Other(50)}, true, true},
        {"64 KiB without a module record", {matching, Other(50)}, true, false},
    };
    // A whole header that announces more than the file holds, then 36 bytes of its body.
    auto cutRecord = [](uint16_t productId) {
        pkg::ImageRecord r = Other(36, productId);
        // The record takes 28 + 36 = 64 bytes in the file but announces 1000, so its body runs
        // past the end wherever it is appended as the last thing.
        r.lengthField = 1000;
        return pkg::BuildPackage({r});
    };
    // The plain tails sit on both sides of the header size: 27 bytes cannot hold a header, while
    // 28 can be read as one whose announced length reaches far past the end of the file.
    const struct Tail {
        const char* what;
        std::vector<uint8_t> bytes;
        bool matchesController;
    } tails[] = {
        {"1 byte", std::vector<uint8_t>(1, 0xEE), false},
        {"27 bytes", std::vector<uint8_t>(27, 0xEE), false},
        {"28 bytes", std::vector<uint8_t>(28, 0xEE), false},
        {"64 bytes", std::vector<uint8_t>(64, 0xEE), false},
        {"a cut record of another controller", cutRecord(0x2004), false},
        {"a cut record of this controller", cutRecord(orvtest::kSimProductId), true},
    };
    const pkg::ControllerIdentity sim{orvtest::kSimProductId, orvtest::kSimDeviceType};
    for (const Layout& layout : layouts) {
        PackageBuilder builder;
        for (const pkg::ImageRecord& r : layout.records) builder.Record(r);
        if (layout.large) builder.PadTo(0x10000);
        if (layout.module) builder.Wireless(pkg::PatternImage(kModuleImage, 2));
        const std::vector<uint8_t> whole = builder.Bytes();
        // Taken from the builder because the filler and the module add records that
        // `layout.records` does not list.
        const size_t records = builder.Records().size();
        for (const Tail& tail : tails) {
            SCOPED_TRACE(std::string(layout.what) + ", " + tail.what);
            // Each tail needs a fresh copy, otherwise it would land behind the tails tried before
            // it.
            std::vector<uint8_t> bytes = whole;
            bytes.insert(bytes.end(), tail.bytes.begin(), tail.bytes.end());
            // Not const, because RefuseCutImage below takes the report by reference and may turn
            // it into a refusal.
            pkg::PackageReport r = Inspect(bytes);
            // Even a single stray byte is enough here. The bytes might be what is left of the
            // module's record, so the package counts as cut short and not as one with harmless
            // padding.
            if (layout.large && !layout.module) {
                EXPECT_EQ(r.problem, PackageProblem::kTruncated) << r.message;
                EXPECT_NE(r.message.find("no wireless module's record comes before them"),
                          std::string::npos)
                    << r.message;
                continue;
            }
            ASSERT_TRUE(r.Sound()) << r.message;
            EXPECT_EQ(r.records.size(), records);
            // The tail starts exactly where the untouched package ended, so offset and count
            // together account for every appended byte.
            EXPECT_EQ(r.trailingOffset, whole.size());
            EXPECT_EQ(r.trailingBytes, tail.bytes.size());
            if (layout.module) {
                ASSERT_NE(r.Wireless(), nullptr);
                EXPECT_EQ(r.Wireless()->imageLength, kModuleImage);
            }
            // The controller's whole record comes first: the cut one is never taken.
            EXPECT_FALSE(pkg::RefuseCutImage(r, sim));
            const pkg::PackageRecord* taken = pkg::RecordForController(r, sim);
            ASSERT_NE(taken, nullptr);
            // The length tells which record was taken: 100 belongs to `matching`, while the others
            // have 50 or 70 and the cut one announces 1000.
            EXPECT_EQ(taken->imageLength, 100u);
        }
    }
    // Without a whole record of its own, the controller would take the cut one: truncated,
    // for that controller only.
    std::vector<uint8_t> bytes = PackageBuilder().Record(Other(50)).Bytes();
    const std::vector<uint8_t> cut = cutRecord(orvtest::kSimProductId);
    bytes.insert(bytes.end(), cut.begin(), cut.end());
    pkg::PackageReport r = Inspect(bytes);
    ASSERT_TRUE(r.Sound()) << r.message;
    // RefuseCutImage writes its verdict into the report it is given, so each controller gets its
    // own copy; reusing one would carry a refusal over to the next question.
    pkg::PackageReport other = r;
    // Product 0x2004 of type 1 has a whole record of 50 bytes at the front, so the cut record
    // behind it does not matter to this controller.
    EXPECT_FALSE(pkg::RefuseCutImage(other, {0x2004, 1}));
    EXPECT_TRUE(other.Sound());
    EXPECT_TRUE(pkg::RefuseCutImage(r, sim));
    // The report was sound until that call. The verdict depends on the controller, so code that
    // goes on to use the image has to ask for its own controller after the general inspection.
    EXPECT_EQ(r.problem, PackageProblem::kTruncated);
    // 0x4e is 78, the 28 header bytes and 50 body bytes of the first record; 0x3e8 is the
    // announced 1000.
    EXPECT_NE(r.message.find("record 2 (header at offset 0x4e) announces 0x3e8 bytes"),
              std::string::npos)
        << r.message;

    // A module record whose length counts only its image ends the records: a scan steps by
    // header lengths and never lands where that image ends, so a whole record there is
    // trailing data too, not an image for the controller.
    const std::vector<uint8_t> afterModule = PackageBuilder().Record(matching).Bytes();
    // The record in front is for product 0x2004, so the controller's matching image exists solely
    // in the bytes appended below.
    std::vector<uint8_t> large = PackageBuilder()
                                     .Record(Other(50))
                                     .PadTo(0x10000)
                                     .Wireless(pkg::PatternImage(kModuleImage, 2))
                                     .Bytes();
    const size_t moduleEnd = large.size();
    large.insert(large.end(), afterModule.begin(), afterModule.end());
    const pkg::PackageReport end = Inspect(large);
    ASSERT_TRUE(end.Sound()) << end.message;
    ASSERT_NE(end.Wireless(), nullptr);
    EXPECT_EQ(end.Wireless()->reading, WirelessReading::kImageOnly);
    // From the module's header a scan steps 28 + 300 = 328 bytes, but the image ends after 28 + 28
    // + 300 = 356. The appended record starts at that second place, 28 bytes beyond where the scan
    // would look.
    EXPECT_EQ(end.trailingOffset, moduleEnd);
    EXPECT_EQ(pkg::RecordForController(end, sim), nullptr);
}

TEST(PackageCheck, TheWalkIsBoundedByTheRecordCountAndReadsOneHeaderPerCall) {
    // Passes every call on to a MemorySource, counting the reads and checking that each asks for
    // exactly one header. A walk that also fetched bodies would fail here even if its report were
    // right.
    class Counting : public pkg::IPackageSource {
      public:
        explicit Counting(const std::vector<uint8_t>& bytes) : m_inner(bytes) {}
        uint64_t Length() override { return m_inner.Length(); }
        bool ReadAt(uint64_t offset, uint8_t* buffer, uint32_t count, uint32_t& got) override {
            ++reads;
            EXPECT_EQ(count, pkg::kHeaderSize);
            return m_inner.ReadAt(offset, buffer, count, got);
        }
        int reads = 0;

      private:
        pkg::MemorySource m_inner;
    };
    // Records of nothing but a header (what a file of zeros of another product reads as).
    auto headersOnly = [](uint32_t count) {
        // With empty bodies the headers follow each other every 28 bytes, the densest package
        // there can be and so the one that takes the most reads for its size.
        std::vector<pkg::ImageRecord> records(count, Other(0));
        return pkg::BuildPackage(records);
    };
    const auto most = headersOnly(pkg::kMaxRecords);
    Counting atLimit(most);
    const pkg::PackageReport fine = pkg::InspectPackage(atLimit);
    // 4096 headers are 114688 bytes, more than 64 KiB and without a module record. The package is
    // still sound because it ends on a record boundary and leaves no trailing bytes to explain.
    EXPECT_TRUE(fine.Sound()) << fine.message;
    EXPECT_EQ(fine.records.size(), pkg::kMaxRecords);
    EXPECT_EQ(atLimit.reads, static_cast<int>(pkg::kMaxRecords));

    const auto tooMany = headersOnly(pkg::kMaxRecords + 1);
    Counting overLimit(tooMany);
    const pkg::PackageReport refused = pkg::InspectPackage(overLimit);
    EXPECT_EQ(refused.problem, PackageProblem::kNotAPackage);
    EXPECT_NE(refused.message.find("more than 4096 records"), std::string::npos);
    // The same number of reads as at the limit: the walk refuses as soon as it would need one
    // record more, without reading that header.
    EXPECT_EQ(overLimit.reads, static_cast<int>(pkg::kMaxRecords));

    // The stop request is polled before every header.
    int polls = 0;
    // The tenth poll asks for the stop. Since it comes before the tenth header is read, nine
    // records are in the report.
    const pkg::PackageReport stopped = Inspect(most, [&polls] { return ++polls == 10; });
    EXPECT_EQ(stopped.problem, PackageProblem::kStopped);
    EXPECT_EQ(stopped.records.size(), 9u);
}

TEST(PackageCheck, TheRecordForAControllerIsTheFirstThatMatchesBothFields) {
    pkg::ImageRecord appMode = Other(30, 0);
    // With product and type both 0 this record answers to kApplicationModeIdentity, which is
    // looked up further down.
    appMode.deviceType = 0;
    const auto bytes = PackageBuilder()
                           .Record(Other(10, 0x2002))  // type 1
                           .Record(appMode)
                           .Main(pkg::PatternImage(20, 1))  // 0x2002 type 1 again
                           .Bytes();
    const pkg::PackageReport r = Inspect(bytes);
    ASSERT_TRUE(r.Sound());
    const pkg::PackageRecord* boot = pkg::RecordForController(r, {0x2002, 1});
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(boot->index, 0u);
    const pkg::PackageRecord* app = pkg::RecordForController(r, pkg::kApplicationModeIdentity);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->index, 1u);
    // The product is in the package twice, but with type 1. A matching product alone must not
    // select an image.
    EXPECT_EQ(pkg::RecordForController(r, {0x2002, 2}), nullptr);
    // In file order and without repeats: the third record has the identity of the first and adds
    // no entry.
    EXPECT_EQ(pkg::IdentitiesInPackage(r),
              (std::vector<pkg::ControllerIdentity>{{0x2002, 1}, {0, 0}}));
}

#ifndef _WIN32
// Both paths exist and can be named like a package, so the kind of file has to be found out
// without waiting for data. The message names the kind, which tells these refusals from a missing
// file.
TEST(PackageCheck, AFifoOrAFolderIsRefusedAtOnceAsNotARegularFile) {
    orvtest::Harness h;  // for its own temporary folder
    ASSERT_FALSE(h.TempDir().empty());
    const std::filesystem::path dir = h.TempDir();
    const std::filesystem::path fifo = dir / "package.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer for good and the test would hang.
    const pkg::PackageReport r = pkg::InspectPackageFile(fifo.wstring());
    EXPECT_EQ(r.problem, PackageProblem::kUnreadable);
    EXPECT_NE(r.message.find("not a regular file (a FIFO)"), std::string::npos) << r.message;
    const pkg::PackageReport folder = pkg::InspectPackageFile(dir.wstring());
    EXPECT_EQ(folder.problem, PackageProblem::kUnreadable);
    EXPECT_NE(folder.message.find("not a regular file (a folder)"), std::string::npos)
        << folder.message;
}
#endif

#ifndef _WIN32
// Huge files of zeros (sparse, so they cost no disk): refused after a few header reads at most,
// never walked header by header to their end. Each size is a test of its own, so that a file
// system that cannot hold one (6 GiB on FAT) skips that size alone.
struct HugeFile {
    const char* what;
    uint64_t size;
    PackageProblem problem;
    const char* says;
};

class HugeFiles : public ::testing::TestWithParam<HugeFile> {};

TEST_P(HugeFiles, AreRefusedWithoutWalkingThem) {
    const HugeFile& k = GetParam();
    orvtest::Harness h;  // for its own temporary folder
    ASSERT_FALSE(h.TempDir().empty());
    const std::filesystem::path path = std::filesystem::path(h.TempDir()) / "huge.dat";
    std::error_code error;
    { std::ofstream create(path); }
    // The stream above is closed by its own scope first, since resize_file needs an existing file.
    // Growing it this way adds zeros without writing them.
    std::filesystem::resize_file(path, k.size, error);
    // Skips on any failure to resize, because the limit then lies in the file system and says
    // nothing about the check.
    if (error) GTEST_SKIP() << "no room for a sparse file of " << k.what << ": " << error.message();
    const pkg::PackageReport r = pkg::InspectPackageFile(path.wstring());
    EXPECT_EQ(r.problem, k.problem) << r.message;
    EXPECT_NE(r.message.find(k.says), std::string::npos) << r.message;
    // A walk that took each zeroed header as an empty record would collect thousands before giving
    // up. At most one shows that the refusal came at the start.
    EXPECT_LE(r.records.size(), 1u);
}

// 6 GiB is more than a 32-bit offset can address, so that size is refused for its length, whatever
// it contains.
INSTANTIATE_TEST_SUITE_P(
    PackageCheck, HugeFiles,
    ::testing::Values(
        // Zero-filled: the first record is the module's, with a length that leaves no image.
        HugeFile{"2 GiB of zeros", uint64_t{2} << 30, PackageProblem::kMalformed,
                 "leaves no image"},
        HugeFile{"6 GiB", uint64_t{6} << 30, PackageProblem::kNotAPackage, "32-bit offsets"}),
    [](const ::testing::TestParamInfo<HugeFile>& info) {
        // The name is derived from the size because `what` contains spaces, which test names may
        // not. Every size other than 2 GiB becomes "SixGiB", so a third value needs a branch of
        // its own here, or two tests would share a name.
        return info.param.size == uint64_t{2} << 30 ? std::string("TwoGiB") : std::string("SixGiB");
    });
#endif

TEST(PackageCheck, AFileOnDiskIsReadLikeTheSameBytesInMemory) {
    // The length of 328 counts the leading bytes and another record follows, so the file reader
    // has to get both the module's reading and the step past it right.
    const auto bytes = LargePackage({Module(kModuleImage + 28), Other(64)});
    orvtest::Harness h;  // for its own temporary folder
    ASSERT_FALSE(h.TempDir().empty());
    const std::filesystem::path path = std::filesystem::path(h.TempDir()) / "package.dat";
    ASSERT_TRUE(pkg::WritePackageFile(path.string(), bytes));
    const pkg::PackageReport onDisk = pkg::InspectPackageFile(path.wstring());
    const pkg::PackageReport inMemory = Inspect(bytes);
    ASSERT_TRUE(onDisk.Sound()) << onDisk.message;
    // Must stop the test on a mismatch, since the loop indexes both lists with the same `i`.
    ASSERT_EQ(onDisk.records.size(), inMemory.records.size());
    for (size_t i = 0; i < onDisk.records.size(); ++i) {
        EXPECT_EQ(onDisk.records[i].headerOffset, inMemory.records[i].headerOffset);
        EXPECT_EQ(onDisk.records[i].imageLength, inMemory.records[i].imageLength);
    }
    // Main image, filler, then the module: the index counts from zero, unlike the record numbers
    // in messages.
    EXPECT_EQ(onDisk.wirelessIndex, 2);
    const pkg::PackageReport missing =
        pkg::InspectPackageFile((path.parent_path() / "no-such-package.dat").wstring());
    EXPECT_EQ(missing.problem, PackageProblem::kUnreadable);
    // The message has to carry the file's name, so that a user can see which path could not be
    // read.
    EXPECT_NE(missing.message.find("no-such-package.dat"), std::string::npos);
}

}  // namespace
