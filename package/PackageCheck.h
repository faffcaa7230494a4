// Inspecting a firmware package before anything is written: the whole file is walked as a
// sequence of records (28-byte image header, then the body), each record's role and the bytes
// it would flash are decided, and a package that is not sound is refused with what is wrong
// and where. The update paths and the Linux program's package check use the same walk and the
// same matching, so what `info` says a package holds is what an update takes from it.
//
//   PackageReport InspectPackage(IPackageSource&, StopCheck)
//   PackageRead ReadPackage(path)
//       The package file read whole, once: the bytes that are checked are the bytes that are
//       written, whatever happens to the file after the choice. A regular file only, opened
//       without blocking (a FIFO or a device is refused at once, never read), and refused
//       without being read when it is larger than any package can be (kLargestPackage).
//   PackageReport InspectPackage(IPackageSource&, StopCheck)
//   PackageReport InspectPackageBytes(bytes, StopCheck)
//   PackageReport InspectPackageFile(path, StopCheck)
//       Walks the records. `problem` is kNone for a sound package; otherwise `message` says
//       what is wrong with its context (record number from 1, file offsets) and `records`
//       holds those read before the problem. The StopCheck is polled before every header: when
//       it returns true the walk ends with kStopped. An update walks the bytes ReadPackage
//       took. InspectPackageFile describes a file as it lies on disk, for a look that writes
//       nothing: opened the same way (a FIFO is refused at once) and read with one positioned
//       read per header, so that a huge file is judged without its bodies being read.
//   bool RefuseCutImage(report, ControllerIdentity)
//       Called before RecordForController by every update path: see trailing data below.
//   const PackageRecord* RecordForController(report, ControllerIdentity)
//       The record an update takes for a controller: the first, in file order, whose product
//       ID and device type both match. A boot-loader controller is identified by the product
//       ID and device type of its get-info record; an application-mode session matches what
//       the dialog holds, which is 0 and 0 unless a boot-loader identification ran before in
//       the same program run (kApplicationModeIdentity).
//   std::vector<ControllerIdentity> IdentitiesInPackage(report)
//       Every product ID and device type the package has a record for, in file order, each
//       once: what to tell a user whose controller has none.
//
// Problem classes map to the Linux program's exit codes: kUnreadable, kNotAPackage, kTruncated
// and kMalformed to 64 (the package cannot be used); a sound package without a record for the
// controller (RecordForController returns null) to 3; kStopped to the program's stop path.
//
// The rules:
//  - At most kMaxRecords records; more is "not a firmware package". So is an empty file, a
//    file shorter than one header, and a file larger than the 32-bit offsets reach.
//  - Records follow one another, so they never overlap. The first record must be whole, or
//    the file is no package. What follows the last whole record and forms no whole record
//    (fewer bytes than a header, or a header announcing more than the file holds) is trailing
//    data: checksums, signatures and padding that stored packages carry. It is ignored,
//    except that
//      - in a package of at least kWirelessPackageMinSize bytes without a module record
//        before it, it cannot be told from a download cut before the module's record: that
//        package is truncated;
//      - when its header matches a controller that no whole record matches, the update of
//        that controller would take a cut image: RefuseCutImage makes that truncated.
//  - In a package of at least kWirelessPackageMinSize bytes, the first record with product ID
//    0 is the wireless module's. Its body begins with kWirelessLeadingBytes bytes that are
//    never flashed, and its header length L is read one of two ways, decided by where the
//    file ends (B is the body offset):
//      file ends at B + 28 + L     L counts only the module image: the image is L bytes, and
//                                  the record is the last one;
//      file ends at B + L, or a whole record starts there
//                                  L counts the 28 leading bytes too: the image is L - 28
//                                  bytes and the next record (if any) starts at B + L;
//                                  L <= 28 leaves no image and is malformed;
//      file ends past B + 28 + L   L counts only the module image, followed by trailing data;
//      otherwise                   truncated.
//    In a smaller package the first record with product ID 0 is a plain record, except that
//    it may end the file 28 bytes after its header length (a module record whose length
//    counts only the image): those bytes are then part of it.
//  - Flash addresses: a record's range (address + header length) may neither wrap the 32-bit
//    address space nor reach bit 31, which addresses the wireless module's flash; the wireless
//    module's own address must not have bit 31 set, since the update sets it. Records of
//    length 0 flash nothing and are not checked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "package/PackageReader.h"
#include "package/ProblemText.h"
#include "platform/File.h"

namespace pkg {

// No real package holds more than a few hundred records.
constexpr uint32_t kMaxRecords = 4096;
// The module body's leading bytes, which are never flashed.
constexpr uint32_t kWirelessLeadingBytes = 28;
// Bit 31 of a flash address selects the wireless module's flash.
constexpr uint32_t kWirelessAddressBit = 0x80000000;

enum class PackageProblem {
    kNone,
    kUnreadable,   // cannot be opened or read, or not a regular file
    kNotAPackage,  // empty, shorter than a header, too large, or more than kMaxRecords records
    kTruncated,    // the file ends inside a record
    kMalformed,    // a record that cannot be flashed as it stands (addresses, module length)
    kStopped,      // the stop check asked the walk to end
};

// How the wireless module record's header length was read.
enum class WirelessReading {
    kNotWireless,
    kImageOnly,           // the length counts only the module image
    kCountsLeadingBytes,  // the length counts the 28 leading bytes as well
};

struct PackageRecord {
    uint32_t index = 0;  // from 0, in file order
    uint32_t headerOffset = 0;
    uint32_t bodyOffset = 0;
    uint32_t version = 0;
    uint32_t address = 0;
    uint16_t productId = 0;
    uint8_t deviceType = 0;
    uint32_t headerLength = 0;  // the header's body length, as written
    uint32_t imageOffset = 0;   // package offset of the first byte that is flashed
    uint32_t imageLength = 0;   // bytes that are flashed, as decided
    bool wireless = false;      // the wireless module's record
    WirelessReading reading = WirelessReading::kNotWireless;
    FwHeader header;
};

struct PackageReport {
    PackageProblem problem = PackageProblem::kNone;
    std::string message;  // empty for a sound package
    ProblemFacts facts;   // what the message says, as facts
    uint64_t fileLength = 0;
    std::vector<PackageRecord> records;
    // Index into `records` of the wireless module's record, or -1.
    int wirelessIndex = -1;
    // Bytes after the last whole record that form no whole record; 0 when it ends the file.
    uint64_t trailingOffset = 0;
    uint64_t trailingBytes = 0;
    // The trailing data starts with a whole header whose record is cut; what is cut.
    bool trailingHeader = false;
    FwHeader trailing;
    std::string cutRecord;
    ProblemFacts cutFacts;

    bool Sound() const { return problem == PackageProblem::kNone; }
    const PackageRecord* Wireless() const {
        return wirelessIndex < 0 ? nullptr : &records[static_cast<size_t>(wirelessIndex)];
    }
};

// Polled while a package is walked; true ends the walk.
using StopCheck = std::function<bool()>;

// Record offsets are 32-bit: no package is longer than the largest of them.
constexpr uint64_t kLargestPackage = 0xFFFFFFFF;

// A package's bytes, read once when it was chosen and never changed afterwards.
using PackageBytes = plat::FileBytes;

struct PackageRead {
    PackageBytes bytes;     // null when the file could not be taken
    PackageReport refusal;  // why not: kUnreadable, or kNotAPackage for a file too large
};
PackageRead ReadPackage(const std::wstring& path);

PackageReport InspectPackage(IPackageSource& source, const StopCheck& stop = {});
PackageReport InspectPackageBytes(const std::vector<uint8_t>& bytes, const StopCheck& stop = {});
PackageReport InspectPackageFile(const std::wstring& path, const StopCheck& stop = {});

struct ControllerIdentity {
    uint16_t productId = 0;
    uint8_t deviceType = 0;
    bool operator==(const ControllerIdentity&) const = default;
};
// What an application-mode session matches when no boot-loader identification ran before.
constexpr ControllerIdentity kApplicationModeIdentity{0, 0};

bool MatchesController(const FwHeader& header, ControllerIdentity controller);
const PackageRecord* RecordForController(const PackageReport& report,
                                         ControllerIdentity controller);
// Makes a sound report truncated when the controller's image would be the cut record at the
// start of the trailing data (no whole record matches it). True when it did.
bool RefuseCutImage(PackageReport& report, ControllerIdentity controller);
std::vector<ControllerIdentity> IdentitiesInPackage(const PackageReport& report);

// Short names for messages and traces.
const char* ProblemName(PackageProblem problem);
const char* ReadingName(WirelessReading reading);

// Why an image of `length` bytes at flash `address` may not be flashed, or empty when it may.
// `wireless`: the module's image, whose address gets bit 31 set.
std::string FlashRangeProblem(uint32_t address, uint32_t length, bool wireless);

}  // namespace pkg
