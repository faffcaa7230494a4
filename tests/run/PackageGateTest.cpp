// The package gate: each class of package a run refuses, with the facts a front end says, and the
// image it takes from a package it accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "package/PackageCheck.h"
#include "package/PackageWriter.h"
#include "package/Sha256.h"
#include "platform/Trace.h"
#include "run/PackageGate.h"
#include "tests/support/Harness.h"
#include "tests/support/Join.h"
#include "tests/support/PackageBuilder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using orvtest::Join;

using run::Outcome;
using run::PackageRefusal;

// The identity of the harness's simulated controller, for which PackageBuilder's Main writes its
// record; the packages built here therefore hold an image for it.
constexpr pkg::ControllerIdentity kSim{orvtest::kSimProductId, orvtest::kSimDeviceType};

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a function
// that returns one. After a failed write the path is still returned, and the check that uses it
// fails in turn.
std::string Write(const std::filesystem::path& dir, const char* name,
                  const std::vector<uint8_t>& bytes) {
    const std::string path = (dir / name).string();
    EXPECT_TRUE(pkg::WritePackageFile(path, bytes));
    return path;
}

// The outcome is the broad class that sets the exit code, and the refusal is the exact reason.
// Four different refusals share kNotAPackage, so both are compared.
TEST(PackageGate, EachClassOfUnusablePackageHasItsRefusal) {
    orvtest::Harness h;  // for its own temporary folder
    ASSERT_FALSE(h.TempDir().empty());
    const std::filesystem::path dir = h.TempDir();
    const std::vector<uint8_t> good =
        orvtest::PackageBuilder().Main(pkg::PatternImage(256, 1), 0x69).Bytes();
    // The header stays whole, but its image now runs 10 bytes past the end of the file. Such a
    // record does not count, so the refusal is kNoRecords and not one about a damaged package.
    std::vector<uint8_t> cut = good;
    cut.resize(good.size() - 10);
    // Long enough to pass the length check that the three bytes of short.dat fail, so the refusal
    // comes from the search for records.
    std::vector<uint8_t> noise(64, 0xEE);
#ifndef _WIN32
    // Opening a FIFO for reading blocks until something opens it for writing, and nothing does
    // here. A gate that opened the path before looking at its type would hang this test.
    const std::string fifo = (dir / "fifo.dat").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
    // One byte more than any package can hold: sparse, so it costs no disk, and never read.
    const std::string huge = (dir / "huge.dat").string();
    { std::ofstream create(huge); }
    // The overload with an error code does not throw. Where the file cannot be made this large,
    // room is set, and both the table's row and the block after the loop are left out.
    std::error_code room;
    std::filesystem::resize_file(huge, pkg::kLargestPackage + 1, room);
    const struct {
        const char* name;
        std::string path;
        Outcome outcome;
        PackageRefusal refusal;
    } rows[] = {
        {"missing", (dir / "missing.dat").string(), Outcome::kPackageUnreadable,
         PackageRefusal::kCannotOpen},
        {"a folder", dir.string(), Outcome::kPackageUnreadable, PackageRefusal::kNotAFile},
#ifndef _WIN32
        {"a FIFO", fifo, Outcome::kPackageUnreadable, PackageRefusal::kNotAFile},
#endif
        {"empty", Write(dir, "empty.dat", {}), Outcome::kNotAPackage, PackageRefusal::kEmpty},
        {"shorter than a header", Write(dir, "short.dat", {1, 2, 3}), Outcome::kNotAPackage,
         PackageRefusal::kTooShort},
        {"random bytes", Write(dir, "noise.dat", noise), Outcome::kNotAPackage,
         PackageRefusal::kNoRecords},
        {"cut inside the image", Write(dir, "cut.dat", cut), Outcome::kNotAPackage,
         PackageRefusal::kNoRecords},
        {"larger than 32-bit offsets reach", huge, Outcome::kNotAPackage,
         PackageRefusal::kNotAPackage},
    };
    for (const auto& row : rows) {
        if (row.path == huge && room) continue;  // a file system without room for it
        const run::PackageVerdict verdict = run::CheckPackageFor(row.path, kSim);
        EXPECT_EQ(verdict.outcome, row.outcome) << row.name;
        EXPECT_EQ(verdict.refusal, row.refusal) << row.name;
        // A refusal still names the file it is about, so a front end can say it without keeping
        // the path itself.
        EXPECT_EQ(verdict.path, row.path) << row.name;
        EXPECT_FALSE(verdict.hasImage) << row.name;
    }
    if (!room) {
        const run::PackageVerdict verdict = run::CheckPackageFor(huge, kSim);
        EXPECT_NE(verdict.detail.find("32-bit offsets"), std::string::npos) << verdict.detail;
        EXPECT_EQ(verdict.fileLength, pkg::kLargestPackage + 1);
        // Refused before a byte of it was read: no sum was taken over its 4 GiB.
        EXPECT_TRUE(verdict.sha256.empty()) << verdict.sha256;
    }
    // A folder and a FIFO share the refusal kNotAFile, so the folder flag carries the difference.
    // A file that could not be opened brings the system's own words.
    EXPECT_TRUE(run::CheckPackageFor(dir.string(), kSim).folder);
    EXPECT_FALSE(run::CheckPackageFor((dir / "missing.dat").string(), kSim).systemError.empty());
}

TEST(PackageGate, TheControllersImageAndTheVersionJudgement) {
    // Only a package of 64 KiB or more carries the wireless module's image.
    constexpr uint32_t kLarge = 70 * 1024;
    orvtest::Harness h;
    ASSERT_FALSE(h.TempDir().empty());
    // The main image alone is 70 * 1024 = 71680 bytes, already past 65536, so the wireless image
    // needs no padding before it.
    const std::vector<uint8_t> package = orvtest::PackageBuilder()
                                             .Main(pkg::PatternImage(kLarge, 2), 0x69)
                                             .Wireless(pkg::PatternImage(64, 3))
                                             .Bytes();
    const std::string path = Write(h.TempDir(), "p.dat", package);

    // The package is sound but has no record for this product and type. That is kNoImage, kept
    // apart from the refusals of files that are no package at all.
    const run::PackageVerdict other = run::CheckPackageFor(path, {0x2002, 7});
    EXPECT_EQ(other.outcome, Outcome::kNoImage);
    EXPECT_EQ(other.refusal, PackageRefusal::kNoImage);
    // What the package holds, for the message that names it.
    EXPECT_NE(std::find(other.identities.begin(), other.identities.end(), kSim),
              other.identities.end());

    // The controller runs 0x70, which is 112, and the package holds 0x69, which is 105, so the
    // step is a downgrade. Neither refuse flag is set here, so the verdict reports the step and
    // leaves the decision to the caller.
    run::UpdateTarget target;
    target.identity = kSim;
    target.current = 0x70;
    target.bootLoader = true;
    run::PackageVerdict taken = run::CheckPackageForUpdate(path, target);
    EXPECT_EQ(taken.outcome, Outcome::kNone);
    // The bytes judged go with the verdict, and their sum is the one reported.
    ASSERT_NE(taken.bytes, nullptr);
    EXPECT_EQ(*taken.bytes, package);
    pkg::Sha256 sum;
    sum.Update(taken.bytes->data(), taken.bytes->size());
    EXPECT_EQ(taken.sha256, pkg::HexDigest(sum.Final()));
    EXPECT_TRUE(taken.hasImage);
    EXPECT_EQ(taken.version, 0x69u);
    EXPECT_EQ(taken.length, kLarge);
    EXPECT_TRUE(taken.hasWireless);
    EXPECT_EQ(taken.wirelessLength, 64u);
    EXPECT_EQ(taken.step, versions::VersionStep::kOlder);  // asked about, not refused

    // Older and the same version are refused each by its own flag: allowing a reinstall
    // allows no downgrade, and the other way round.
    const struct {
        const char* name;
        // Judged against the package's 0x69: 0x70 makes the package older, 0x69 makes it the same
        // and 0x60 makes it newer.
        uint32_t current;
        // Matters when the versions are equal: a controller sitting in its boot loader may have
        // been left there by an unfinished update, so installing the same version again is let
        // through even with both flags set.
        bool bootLoader;
        bool refuseOlder;
        bool refuseReinstall;
        PackageRefusal refusal;
    } cases[] = {
        {"older, refused", 0x70, true, true, false, PackageRefusal::kOlder},
        {"older, only reinstalls refused", 0x70, true, false, true, PackageRefusal::kNone},
        {"the same, refused", 0x69, false, false, true, PackageRefusal::kReinstall},
        {"the same, only older refused", 0x69, false, true, false, PackageRefusal::kNone},
        {"the same in the boot loader: an update cut short", 0x69, true, true, true,
         PackageRefusal::kNone},
        {"newer", 0x60, true, true, true, PackageRefusal::kNone},
    };
    // One target serves all the cases. Each field that varies is set on each turn, so nothing is
    // left over from the case before; the identity stays as it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        target.current = c.current;
        target.bootLoader = c.bootLoader;
        target.refuseOlder = c.refuseOlder;
        target.refuseReinstall = c.refuseReinstall;
        taken = run::CheckPackageForUpdate(path, target);
        EXPECT_EQ(taken.refusal, c.refusal);
        EXPECT_EQ(taken.outcome,
                  c.refusal == PackageRefusal::kNone ? Outcome::kNone : Outcome::kNotNewer);
        // The controller's version goes into the verdict whether the package is taken or refused,
        // so a message can name both versions.
        EXPECT_EQ(taken.current, c.current);
    }
}

TEST(PackageGate, APackageWhoseSumIsNotTheOneGivenOrListedBesideItIsRefused) {
    orvtest::Harness h;
    ASSERT_FALSE(h.TempDir().empty());
    const std::filesystem::path dir = h.TempDir();
    std::vector<uint8_t> bytes = orvtest::PackageBuilder().Main(pkg::PatternImage(300, 4)).Bytes();
    const std::string path = Write(dir, "fw.dat", bytes);
    // Taken before any checksum file exists, so nothing can refuse the package yet. It is the
    // reference for each row below.
    const std::string sum = run::CheckPackageFile(path).sha256;
    ASSERT_TRUE(pkg::IsSha256Hex(sum));
    std::string upper = sum;
    // toupper is defined only for values of unsigned char and EOF, hence the inner cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Has the form of a SHA-256 sum, 64 hex digits, so it is compared and found different instead
    // of being rejected as malformed.
    const std::string other(64, 'a');
    // Writes the checksum file that belongs to the package, replacing an earlier one. Binary mode
    // keeps the line ends as the rows spell them. The lambda returns nothing, which ASSERT_NE
    // needs.
    const auto listing = [&](const std::string& text) {
        std::FILE* f = std::fopen(run::ChecksumFileOf(path).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    // A given sum and a listed one must each match; a right one does not make up for a wrong one.
    // In a listing of several files the entry is found by name, while a single entry counts even
    // under another name. A listing that gives no sum for this package is unusable, which is not
    // the same as a mismatch.
    const struct {
        const char* name;
        std::string given;
        std::optional<std::string> listed;  // the checksum file's text; nullopt: none
        Outcome outcome;
    } rows[] = {
        {"nothing to check", "", std::nullopt, Outcome::kNone},
        {"the sum given, in capitals", upper, std::nullopt, Outcome::kNone},
        {"another sum given", other, std::nullopt, Outcome::kChecksumMismatch},
        {"listed by name", "", Join({other, "  other.dat\n", sum, "  fw.dat\n"}), Outcome::kNone},
        {"listed alone under another name", "", Join({sum, " *renamed.dat\n"}), Outcome::kNone},
        {"listed tagged", "", Join({"SHA256 (fw.dat) = ", sum, "\n"}), Outcome::kNone},
        {"listed wrong", "", Join({other, "  fw.dat\n"}), Outcome::kChecksumMismatch},
        {"given right, listed wrong", sum, Join({other, "  fw.dat\n"}), Outcome::kChecksumMismatch},
        {"a listing of others", "", Join({other, "  a.dat\n", other, "  b.dat\n"}),
         Outcome::kChecksumFileUnusable},
        {"an empty listing", "", "# nothing\n", Outcome::kChecksumFileUnusable},
        {"no listing at all", "", "not a sum\n", Outcome::kChecksumFileUnusable},
    };
    for (const auto& row : rows) {
        // The file of the row before would otherwise still be there for a row that has none.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(run::ChecksumFileOf(path));
        if (row.listed) listing(*row.listed);
        const run::PackageVerdict verdict = run::CheckPackageFor(path, kSim, row.given);
        EXPECT_EQ(verdict.outcome, row.outcome) << row.name;
        // The package's actual sum is reported on refusal too, so a message can show it beside the
        // expected one.
        EXPECT_EQ(verdict.sha256, sum) << row.name;
        if (row.outcome == Outcome::kChecksumMismatch) {
            EXPECT_EQ(verdict.expectedSha256, other) << row.name;
            // Tells where the wrong sum came from: the field is empty when the caller gave it, and
            // names the checksum file when it was listed there.
            EXPECT_EQ(verdict.checksumFile.empty(), !row.listed) << row.name;
        }
        if (row.outcome == Outcome::kNone) {
            EXPECT_TRUE(verdict.hasImage) << row.name;
        }
    }

    // A flipped byte in the body, which the package's own checks cannot see.
    std::filesystem::remove(run::ChecksumFileOf(path));
    // The listing holds the sum of the bytes before the change. Flipping one bit of the fifth byte
    // from the end then leaves the length and the header as they were, so only the checksum can
    // tell the two files apart.
    listing(Join({sum, "  fw.dat\n"}));
    bytes[bytes.size() - 5] ^= 0x01;
    ASSERT_TRUE(pkg::WritePackageFile(path, bytes));
    EXPECT_EQ(run::CheckPackageFile(path).outcome, Outcome::kChecksumMismatch);
}

#ifndef _WIN32
// Links, which Windows makes only for its administrators.
TEST(PackageGate, AChecksumFileThatIsALinkIsFollowedAndOneToNothingIsRefused) {
    orvtest::Harness h;
    ASSERT_FALSE(h.TempDir().empty());
    const std::filesystem::path dir = h.TempDir();
    const std::string path =
        Write(dir, "fw.dat", orvtest::PackageBuilder().Main(pkg::PatternImage(300, 4)).Bytes());
    // Taken while no checksum file stands beside the package, as the rows below replace that file
    // with links.
    const std::string sum = run::CheckPackageFile(path).sha256;
    ASSERT_TRUE(pkg::IsSha256Hex(sum));
    // The real listing lies under a name that the gate does not look for, so it is reached only
    // through the link.
    const std::filesystem::path listing = dir / "sums.txt";
    {
        std::FILE* f = std::fopen(listing.string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(Join({sum, "  fw.dat\n"}).c_str(), f);
        std::fclose(f);
    }
    using Problem = pkg::ListedSum::Problem;
    // The link to itself does exist, unlike the target of the dangling one, but following it leads
    // to no text. It is therefore refused with another problem, though with the same outcome.
    const struct {
        const char* name;
        std::filesystem::path target;  // what PACKAGE.sha256 links to
        Outcome outcome;
        Problem problem;
    } rows[] = {
        {"to the listing", listing, Outcome::kNone, Problem::kNone},
        {"to nothing", dir / "gone.sha256", Outcome::kChecksumFileUnusable, Problem::kDanglingLink},
        {"to itself", run::ChecksumFileOf(path), Outcome::kChecksumFileUnusable, Problem::kEmpty},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the link and not what it points to, so sums.txt stays in place.
        std::filesystem::remove(run::ChecksumFileOf(path));
        // The target need not exist when the link is made, which is what makes the second and
        // third rows possible.
        std::filesystem::create_symlink(row.target, run::ChecksumFileOf(path));
        const run::PackageVerdict verdict = run::CheckPackageFile(path);
        EXPECT_EQ(verdict.outcome, row.outcome);
        EXPECT_EQ(verdict.listed.problem, row.problem);
        if (row.problem == Problem::kDanglingLink) {
            // For a dangling link the line field carries the link's target, so a message can name
            // the file that is gone as well as the link.
            EXPECT_EQ(verdict.listed.line, row.target.string());
            EXPECT_EQ(verdict.checksumFile, run::ChecksumFileOf(path));
        }
    }
}
#endif

}  // namespace
