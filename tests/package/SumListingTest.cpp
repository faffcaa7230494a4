// Checksum listings as sha256sum writes them, each read here and, where the system has it, by
// `sha256sum -c` too: the program takes a package that sha256sum takes, and where the two part
// ways the table says why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/Sha256.h"
#include "tests/support/Join.h"

#ifndef _WIN32
#include <stdlib.h>
#include <sys/wait.h>
#endif

namespace {

using orvtest::Join;

// Reads each listing with pkg::SumForFile and, outside Windows, also runs the real sha256sum on
// it, then holds both verdicts against one table. Sum hashes a text in one go and supplies the
// digests from which the listings are put together. Sha256sumPasses lays the case's files out in a
// temporary folder, writes the listing beside them and turns the command's exit status into a
// verdict. A row whose two verdicts differ must give a reason, and a row whose verdicts agree must
// not.
std::string Sum(const std::string& text) {
    pkg::Sha256 sha;
    sha.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return pkg::HexDigest(sha.Final());
}

struct File {
    std::string path;  // under the case's folder; a name may hold "\\", "\n" or "\r"
    std::string bytes;
};

#ifndef _WIN32
// sha256sum -c --status on `listing` beside `files`, in a folder of their own: whether it
// passes them all.
std::optional<bool> Sha256sumPasses(const std::string& listing, const std::vector<File>& files) {
    // mkdtemp replaces the six X's in place, so it needs this writable string, which afterwards
    // holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-sums-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return std::nullopt;
    const std::filesystem::path dir = pattern;
    for (const File& file : files) {
        const std::filesystem::path path = dir / file.path;
        // Names such as a/fw.dat need their folder made before the file can be written.
        std::filesystem::create_directories(path.parent_path());
        // The unnamed stream closes at the end of the statement, so the bytes are on disk before
        // the command runs. Binary mode keeps them exact for hashing.
        std::ofstream(path, std::ios::binary) << file.bytes;
    }
    std::ofstream(dir / "listing.sha256", std::ios::binary) << listing;
    // Names in the listing are relative, so the command has to run from inside the folder.
    const std::string command =
        "cd '" + dir.string() + "' && sha256sum -c --status listing.sha256 2>/dev/null";
    const int status = std::system(command.c_str());
    // Removed before the status is looked at, so the early return below leaves no folder behind.
    std::filesystem::remove_all(dir);
    // 0 means that all files passed and 1 that a check failed. A higher status is no verdict on
    // the listing: a shell gives 127, for example, when it cannot find the command.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
    return WEXITSTATUS(status) == 0;
}
#endif

TEST(SumListing, ReadsWhatSha256sumWritesAndSaysWhereItPartsWays) {
    // Two different contents, so that a sum of y in the listing is a wrong sum for a file holding
    // x.
    const std::string x = "the package";
    const std::string y = "another package";
    using Problem = pkg::ListedSum::Problem;
    const struct {
        const char* name;
        std::vector<File> files;  // the first is the package
        // A backslash at the very start of a line marks its name as escaped. The literal
        // "fw\\\\1.dat" is fw\\1.dat in the listing, which with the mark names the file fw\1.dat
        // and without it a file with two backslashes.
        std::string listing;
        // Two entries count as ambiguous when they differ in folder, even with equal sums, or in
        // sum under one name. The same entry repeated exactly is harmless and gives kNone.
        Problem problem;
        bool passes;                     // the listing gives the package's own sum
        bool sha256sumPasses;            // sha256sum -c passes every file listed
        const char* partsWays;           // why the two verdicts differ; nullptr: they agree
        // Names keep their escapes here: a/fw\\1.dat is reported with both backslashes, as it
        // stands in the listing.
        std::vector<std::string> names;  // kAmbiguous: the two entries, as written
    } rows[] = {
        {"plain",
         {{"fw.dat", x}},
         Join({Sum(x), "  fw.dat\n"}),
         Problem::kNone,
         true,
         true,
         nullptr,
         {}},
        {"a backslash, escaped",
         {{"fw\\1.dat", x}},
         Join({"\\", Sum(x), "  fw\\\\1.dat\n"}),
         Problem::kNone,
         true,
         true,
         nullptr,
         {}},
        {"a newline, escaped",
         {{"fw\nnew.dat", x}},
         Join({"\\", Sum(x), " *fw\\nnew.dat\n"}),
         Problem::kNone,
         true,
         true,
         nullptr,
         {}},
        {"a carriage return, escaped",
         {{"fw\rcr.dat", x}},
         Join({"\\", Sum(x), "  fw\\rcr.dat\n"}),
         Problem::kNone,
         true,
         true,
         nullptr,
         {}},
        {"tagged and escaped",
         {{"fw\\1.dat", x}},
         Join({"\\SHA256 (fw\\\\1.dat) = ", Sum(x), "\n"}),
         Problem::kNone,
         true,
         true,
         nullptr,
         {}},
        {"escaped, another sum",
         {{"fw\\1.dat", x}},
         Join({"\\", Sum(y), "  fw\\\\1.dat\n"}),
         Problem::kNone,
         false,
         false,
         nullptr,
         {}},
        {"an escape sha256sum never writes",
         {{"fw\\t.dat", x}},
         Join({"\\", Sum(x), "  fw\\t.dat\n"}),
         Problem::kBadLine,
         false,
         false,
         nullptr,
         {}},
        {"a backslash without the mark is the name's own",
         {{"fw\\\\1.dat", x}},
         Join({Sum(x), "  fw\\\\1.dat\n"}),
         Problem::kNone,
         true,
         true,
         nullptr,
         {}},
        {"a byte-order mark",
         {{"fw.dat", x}},
         Join({"\xEF\xBB\xBF", Sum(x), "  fw.dat\n"}),
         Problem::kNone,
         true,
         false,
         "a Windows editor's mark, which sha256sum reads as part of the first line",
         {}},
        {"lines ended by CR alone",
         {{"fw.dat", x}, {"other.dat", y}},
         Join({Sum(y), "  other.dat\r", Sum(x), "  fw.dat\r"}),
         Problem::kNone,
         true,
         false,
         "sha256sum reads one line, whose name runs on into the next entry",
         {}},
        {"the same base name in two folders",
         {{"a/fw.dat", x}, {"b/fw.dat", y}},
         Join({Sum(x), "  a/fw.dat\n", Sum(y), "  b/fw.dat\n"}),
         Problem::kAmbiguous,
         false,
         true,
         "sha256sum checks both files; which one this package is cannot be told",
         {"a/fw.dat", "b/fw.dat"}},
        {"the top folder's and another's, one sum",
         {{"fw.dat", x}, {"dist/fw.dat", x}},
         Join({Sum(x), "  fw.dat\n", Sum(x), "  dist/fw.dat\n"}),
         Problem::kAmbiguous,
         false,
         true,
         "sha256sum checks both files; which one this package is cannot be told",
         {"fw.dat", "dist/fw.dat"}},
        {"escaped names in two folders",
         {{"a/fw\\1.dat", x}, {"b/fw\\1.dat", x}},
         Join({"\\", Sum(x), "  a/fw\\\\1.dat\n\\", Sum(x), "  b/fw\\\\1.dat\n"}),
         Problem::kAmbiguous,
         false,
         true,
         "sha256sum checks both files; which one this package is cannot be told",
         {"a/fw\\\\1.dat", "b/fw\\\\1.dat"}},
        {"one name, two sums",
         {{"fw.dat", x}},
         Join({Sum(x), "  fw.dat\n", Sum(y), "  fw.dat\n"}),
         Problem::kAmbiguous,
         false,
         false,
         nullptr,
         {"fw.dat", "fw.dat"}},
        {"one entry twice",
         {{"fw.dat", x}},
         Join({Sum(x), "  fw.dat\n", Sum(x), "  fw.dat\n"}),
         Problem::kNone,
         true,
         true,
         nullptr,
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const File& package = row.files.front();
#ifdef _WIN32
        // A backslash separates folders there: no package's own name holds one.
        if (package.path.find('\\') != std::string::npos) continue;
#endif
        // Only the base name is passed on, so a/fw.dat is looked up as fw.dat and matches the
        // entries of both folders.
        const std::string fileName = std::filesystem::path(package.path).filename().string();
        const pkg::ListedSum listed = pkg::SumForFile(row.listing, fileName);
        EXPECT_EQ(listed.problem, row.problem);
        // An empty optional equals no string, so a bad or ambiguous listing counts as not passing.
        // A readable listing with the wrong sum also gives false here, though its problem is
        // kNone.
        EXPECT_EQ(listed.hex == Sum(package.bytes), row.passes);
        EXPECT_EQ(listed.names, row.names);
        // Checks the table itself: a reason must be given exactly where the two expected verdicts
        // differ.
        EXPECT_EQ(row.partsWays == nullptr, row.passes == row.sha256sumPasses);
#ifndef _WIN32
        EXPECT_EQ(Sha256sumPasses(row.listing, row.files), row.sha256sumPasses);
#endif
    }
}

}  // namespace
