/*
 * Turns a package path into one PackageVerdict, going from cheap checks to deep ones: the file
 * itself, its bytes, its SHA-256, its records, the image for one controller and last the step in
 * version. Each stage starts only while the outcome is still kNone, so the first refusal is the
 * one the caller gets. The bytes are read once and handed from stage to stage, then moved into the
 * verdict after the last check that reads them. Several stages replace the whole verdict, so what
 * an earlier stage found has to be carried over by hand.
 */
#include "run/PackageGate.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Trace.h"

namespace run {
namespace {

// Fills just the path and the reason; fields such as sha256 or fileLength keep their defaults
// until the caller sets them. Assigning the result over an existing verdict therefore loses what
// that one held.
PackageVerdict Refuse(const std::string& path, Outcome outcome, PackageRefusal refusal,
                      std::string detail = {}) {
    PackageVerdict verdict;
    verdict.path = path;
    verdict.outcome = outcome;
    verdict.refusal = refusal;
    verdict.detail = std::move(detail);
    return verdict;
}

// The inspector's message without the class it starts with: a front end says the class in its
// user's language around it.
std::string Detail(const std::string& message) {
    // At most one prefix is cut, and only at the very start: rfind with position 0 can match
    // nowhere else. "the package is truncated: record 2" becomes "record 2", while a message with
    // none of the three prefixes comes back whole.
    for (const char* prefix :
         {"not a firmware package: ", "the package is truncated: ", "the package is malformed: "}) {
        if (message.rfind(prefix, 0) == 0) return message.substr(std::strlen(prefix));
    }
    return message;
}

// The checksum file's text, read whole; a listing is a few lines, and more than this is none.
constexpr std::uintmax_t kChecksumFileMax = 1 << 20;

// The file read whole, once; every later check looks at these bytes only. A verdict that
// refuses the file is returned; else `bytes` is set.
PackageVerdict ReadOnce(const std::string& path, pkg::PackageBytes& bytes) {
    // The file system is asked first, because opening a FIFO to read it could block.
    PackageVerdict verdict = CheckFileItself(path);
    if (verdict.outcome != Outcome::kNone) return verdict;
    pkg::PackageRead read = pkg::ReadPackage(plat::Widen(path));
    if (read.bytes) {
        bytes = std::move(read.bytes);
        return verdict;
    }
    // A failure to open is kept apart from the other read problems so that the system's own text
    // reaches the verdict.
    if (read.refusal.facts.kind == pkg::ProblemFacts::Kind::kCannotOpen) {
        // Replaced by something else since it was looked at, or unreadable.
        verdict = Refuse(path, Outcome::kPackageUnreadable, PackageRefusal::kCannotOpen);
        verdict.systemError = read.refusal.facts.system;
        return verdict;
    }
    return VerdictFromReport(path, read.refusal);
}

// The package's SHA-256 against what the user gave and what the checksum file lists.
void CheckChecksums(PackageVerdict& verdict, const std::string& expected,
                    const std::vector<uint8_t>& bytes) {
    // The digest is stored before any comparison, so a verdict that passes carries it too.
    pkg::Sha256 sha;
    sha.Update(bytes.data(), bytes.size());
    verdict.sha256 = pkg::HexDigest(sha.Final());
    // Replaces the verdict as a whole, so the digest is copied into the refusal first. An empty
    // `file` tells the front end that the sum came from the user and not from a listing.
    const auto mismatch = [&verdict](const std::string& wanted, const std::string& file) {
        PackageVerdict refused =
            Refuse(verdict.path, Outcome::kChecksumMismatch, PackageRefusal::kChecksumMismatch);
        refused.sha256 = verdict.sha256;
        refused.expectedSha256 = wanted;
        refused.checksumFile = file;
        verdict = std::move(refused);
    };
    // The digest is lower-case hex, so a sum typed in capitals must be folded before it is
    // compared. An empty one skips this check, and a matching one does not excuse the package from
    // the listing below.
    std::string lower = expected;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.empty() && lower != verdict.sha256) return mismatch(lower, {});

    const std::string file = ChecksumFileOf(verdict.path);
    std::error_code error;
    // A link is there even when what it points to is not: a listing that was meant to be
    // checked and cannot be is refused, never passed over as if there were none.
    if (std::filesystem::symlink_status(file, error).type() ==
        std::filesystem::file_type::not_found) {
        return;
    }
    // Prepared once for the three ways a listing can fail below. From here on a checksum file
    // counts as present, so each path ends in a matching sum or a refusal. A lookup that failed
    // for a reason other than absence also gets here, as its type is not not_found.
    PackageVerdict unusable =
        Refuse(verdict.path, Outcome::kChecksumFileUnusable, PackageRefusal::kChecksumFileUnusable);
    unusable.checksumFile = file;
    unusable.sha256 = verdict.sha256;
    // status follows the link where symlink_status did not, so not_found here means that the link
    // exists and its target does not. The link's target goes into `line` for the front end to
    // show.
    if (std::filesystem::status(file, error).type() == std::filesystem::file_type::not_found) {
        unusable.listed.problem = pkg::ListedSum::Problem::kDanglingLink;
        unusable.listed.line = std::filesystem::read_symlink(file, error).string();
        verdict = std::move(unusable);
        return;
    }
    std::string listing;
    // On failure file_size sets `error` and returns the largest value, so `error` has to be looked
    // at before the size is used. The limit is inclusive: 1,048,576 bytes are still read. The test
    // for a regular file comes before fopen, which could block on a FIFO.
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    std::FILE* in = nullptr;
    if (!error && size <= kChecksumFileMax && std::filesystem::is_regular_file(file, error)) {
        in = std::fopen(file.c_str(), "rb");
    }
    if (in) {
        listing.resize(static_cast<size_t>(size));
        // Cuts the text to what was really read, in case the file shrank after its size was taken;
        // otherwise the tail would be zero bytes.
        listing.resize(std::fread(listing.data(), 1, listing.size(), in));
        std::fclose(in);
    } else {
        // Unreadable, too large, or no regular file: no listing can be taken from it.
        unusable.listed.problem = pkg::ListedSum::Problem::kEmpty;
        verdict = std::move(unusable);
        return;
    }
    // The listing is searched for the bare file name, without the folders of the path:
    // "/tmp/a.bin" is looked up as "a.bin".
    const std::string name = std::filesystem::path(verdict.path).filename().string();
    const pkg::ListedSum listed = pkg::SumForFile(listing, name);
    if (!listed.hex) {
        unusable.listed = listed;
        verdict = std::move(unusable);
        return;
    }
    if (*listed.hex != verdict.sha256) mismatch(*listed.hex, file);
}

}  // namespace

std::string ChecksumFileOf(const std::string& path) { return path + ".sha256"; }

PackageVerdict CheckPackageChecksum(const std::string& path, const std::string& expectedSha256) {
    pkg::PackageBytes bytes;
    PackageVerdict verdict = ReadOnce(path, bytes);
    if (verdict.outcome != Outcome::kNone) return verdict;
    CheckChecksums(verdict, expectedSha256, *bytes);
    // The bytes are attached even when the checksum was refused, so a caller must go by the
    // outcome and not by whether bytes are there.
    verdict.bytes = std::move(bytes);
    return verdict;
}

PackageVerdict CheckFileItself(const std::string& path) {
    std::error_code error;
    // status follows links, so a link to a regular file passes as that file.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error) {
        PackageVerdict verdict =
            Refuse(path, Outcome::kPackageUnreadable, PackageRefusal::kCannotOpen);
        verdict.systemError = error.message();
        return verdict;
    }
    if (!std::filesystem::is_regular_file(status)) {
        PackageVerdict verdict =
            Refuse(path, Outcome::kPackageUnreadable, PackageRefusal::kNotAFile);
        verdict.folder = std::filesystem::is_directory(status);
        return verdict;
    }
    PackageVerdict verdict;
    verdict.path = path;
    return verdict;
}

PackageVerdict VerdictFromReport(const std::string& path, const pkg::PackageReport& report) {
    PackageVerdict verdict;
    // Only kNone leaves the outcome at kNone; a problem that has no case of its own falls to the
    // default and is refused as damaged.
    switch (report.problem) {
        case pkg::PackageProblem::kNone:
            verdict.path = path;
            break;
        case pkg::PackageProblem::kUnreadable:
        case pkg::PackageProblem::kStopped:
            verdict = Refuse(path, Outcome::kPackageUnreadable, PackageRefusal::kUnreadable,
                             Detail(report.message));
            break;
        case pkg::PackageProblem::kNotAPackage:
            // The length alone settles the two plain cases, and the order matters: 0 is also less
            // than kHeaderSize, so an empty file would otherwise be called too short.
            if (report.fileLength == 0) {
                verdict = Refuse(path, Outcome::kNotAPackage, PackageRefusal::kEmpty);
            } else if (report.fileLength < pkg::kHeaderSize) {
                verdict = Refuse(path, Outcome::kNotAPackage, PackageRefusal::kTooShort);
            } else {
                verdict = Refuse(path, Outcome::kNotAPackage, PackageRefusal::kNotAPackage,
                                 Detail(report.message));
            }
            break;
        case pkg::PackageProblem::kTruncated:
        case pkg::PackageProblem::kMalformed:
            // Not even the first record is whole: these bytes are no sequence of records
            // (random bytes read as a header announce a length far past the file).
            if (report.records.empty()) {
                verdict = Refuse(path, Outcome::kNotAPackage, PackageRefusal::kNoRecords,
                                 Detail(report.message));
            } else {
                verdict = Refuse(path, Outcome::kPackageDamaged,
                                 report.problem == pkg::PackageProblem::kTruncated
                                     ? PackageRefusal::kTruncated
                                     : PackageRefusal::kDamaged,
                                 Detail(report.message));
            }
            break;
        default:
            verdict =
                Refuse(path, Outcome::kPackageDamaged, PackageRefusal::kDamaged, report.message);
            break;
    }
    // Set after the switch because Refuse replaces the verdict inside it; refusals and passes
    // alike carry the length and the facts.
    verdict.fileLength = report.fileLength;
    verdict.facts = report.facts;
    return verdict;
}

PackageVerdict CheckPackageFile(const std::string& path, const std::string& expectedSha256) {
    pkg::PackageBytes bytes;
    PackageVerdict verdict = ReadOnce(path, bytes);
    if (verdict.outcome != Outcome::kNone) return verdict;
    CheckChecksums(verdict, expectedSha256, *bytes);
    if (verdict.outcome != Outcome::kNone) return verdict;
    // VerdictFromReport builds a new verdict, so the digest is saved here and put back afterwards.
    const std::string sha256 = verdict.sha256;
    verdict = VerdictFromReport(path, pkg::InspectPackageBytes(*bytes));
    verdict.sha256 = sha256;
    verdict.bytes = std::move(bytes);
    return verdict;
}

PackageVerdict CheckPackageFor(const std::string& path, pkg::ControllerIdentity identity,
                               const std::string& expectedSha256) {
    pkg::PackageBytes bytes;
    PackageVerdict verdict = ReadOnce(path, bytes);
    if (verdict.outcome != Outcome::kNone) return verdict;
    CheckChecksums(verdict, expectedSha256, *bytes);
    if (verdict.outcome != Outcome::kNone) return verdict;
    const std::string sha256 = verdict.sha256;
    pkg::PackageReport report = pkg::InspectPackageBytes(*bytes);
    // Has to run before the verdict is taken from the report, since it may change the report on
    // account of this controller's image.
    pkg::RefuseCutImage(report, identity);
    verdict = VerdictFromReport(path, report);
    verdict.sha256 = sha256;
    verdict.bytes = std::move(bytes);
    // Set before the early return, so that a refusal also names the controller it was judged for.
    verdict.wanted = identity;
    if (verdict.outcome != Outcome::kNone) return verdict;
    const pkg::PackageRecord* record = pkg::RecordForController(report, identity);
    if (!record) {
        // The package itself is sound here, so the verdict is amended instead of replaced and
        // keeps its digest, bytes and length.
        verdict.outcome = Outcome::kNoImage;
        verdict.refusal = PackageRefusal::kNoImage;
        verdict.identities = pkg::IdentitiesInPackage(report);
        return verdict;
    }
    // The values are copied out of the record because the report it was looked up in ends with
    // this call.
    verdict.hasImage = true;
    verdict.trailingBytes = report.trailingBytes;
    verdict.trailingOffset = report.trailingOffset;
    verdict.version = record->version;
    verdict.address = record->address;
    verdict.length = record->imageLength;
    verdict.productId = record->productId;
    verdict.deviceType = record->deviceType;
    if (const pkg::PackageRecord* wireless = report.Wireless()) {
        verdict.hasWireless = true;
        verdict.wirelessVersion = wireless->version;
        verdict.wirelessLength = wireless->imageLength;
    }
    return verdict;
}

PackageVerdict CheckPackageForUpdate(const std::string& path, const UpdateTarget& target) {
    PackageVerdict verdict = CheckPackageFor(path, target.identity, target.expectedSha256);
    // Set ahead of the return so that refusals carry it as well. `step` is judged only for a
    // usable package; after an earlier refusal it still holds its default, kNewer, which then
    // means nothing.
    verdict.current = target.current;
    if (verdict.outcome != Outcome::kNone) return verdict;
    verdict.step = versions::JudgeVersionStep(verdict.version, target.current, target.bootLoader);
    // Without the refuse flags an older package leaves with outcome kNone and step kOlder, and the
    // caller can ask the user. With them only the outcome and the refusal change: hasImage, the
    // version and the bytes stay filled, so hasImage alone does not mean that the package may be
    // written.
    if (target.refuseOlder && verdict.step == versions::VersionStep::kOlder) {
        verdict.outcome = Outcome::kNotNewer;
        verdict.refusal = PackageRefusal::kOlder;
    } else if (target.refuseReinstall && verdict.step == versions::VersionStep::kReinstall) {
        verdict.outcome = Outcome::kNotNewer;
        verdict.refusal = PackageRefusal::kReinstall;
    }
    return verdict;
}

}  // namespace run
