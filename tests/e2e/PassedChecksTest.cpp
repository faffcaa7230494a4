// A check that passes says so: the package's SHA-256 against the sum given with --sha256 and
// the checksum file beside it, and the read-back of --verify. Silence would read the same as a
// check that was never made.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "package/Sha256.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

const std::string kFromFile = "SHA-256 matches (from listed.dat.sha256)";
const std::string kAsGiven = "SHA-256 matches (as given with --sha256)";

class PassedChecks : public e2e::ProgramTest {};

TEST_F(PassedChecks, EachSumThatMatchesIsNamedByWhereItCameFrom) {
    Plug(sim::Mode::kBootLoader);
    Emulate();
    const std::string listed = Write("listed.dat", e2e::TwoRecordPackage(image));
    const std::optional<std::string> sum = pkg::Sha256OfFile(listed);
    ASSERT_TRUE(sum.has_value());
    {
        std::ofstream listing(listed + ".sha256");
        listing << *sum << "  listed.dat\n";
    }
    // `package` has no checksum file beside it.
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool fromFile;
        bool asGiven;
    } cases[] = {
        {"info, a checksum file", {"info", listed}, true, false},
        {"info, --sha256", {"info", package, "--sha256", *sum}, false, true},
        {"info, no sum at all", {"info", package}, false, false},
        {"--dry-run, both", {"--dry-run", "--package", listed, "--sha256", *sum}, true, true},
        {"--dry-run, no sum at all", {"--dry-run", "--package", package}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const e2e::ProgramResult run = e2e::RunProgram(c.args);
        ASSERT_FALSE(run.timedOut) << run.Transcript();
        EXPECT_EQ(run.exitCode, 0) << run.Transcript();
        EXPECT_EQ(run.Printed(kFromFile), c.fromFile) << run.Transcript();
        EXPECT_EQ(run.Printed(kAsGiven), c.asGiven) << run.Transcript();
    }
}

// An update says both checks in its JSON too: the sum before anything is sent, the read-back
// before the end command.
TEST_F(PassedChecks, AnUpdateSaysItsChecksInJson) {
    Plug(sim::Mode::kBootLoader);
    Emulate();
    const std::string listed = Write("listed.dat", e2e::TwoRecordPackage(image));
    const std::optional<std::string> sum = pkg::Sha256OfFile(listed);
    ASSERT_TRUE(sum.has_value());
    {
        std::ofstream listing(listed + ".sha256");
        listing << *sum << "  listed.dat\n";
    }
    const e2e::ProgramResult run =
        e2e::RunProgram({"update", listed, "--yes", "--verify", "--json", "--sha256", *sum});
    ASSERT_FALSE(run.timedOut) << run.Transcript();
    EXPECT_EQ(run.exitCode, 0) << run.Transcript();
    const int given =
        run.LineStarting(R"({"event":"checksum","sha256":")" + *sum + R"(","from":"--sha256"})");
    const int file = run.LineStarting(R"({"event":"checksum","sha256":")" + *sum +
                                      R"(","from":"listed.dat.sha256"})");
    const int firstWrite = run.LineStarting(R"({"event":"progress","phase":"writing_main")");
    const int verified =
        run.LineStarting(R"({"event":"verify","method":"read_back","matches":true})");
    const int finishing = run.LineStarting(R"({"event":"progress","phase":"finishing")");
    EXPECT_GE(given, 0) << run.Transcript();
    EXPECT_GE(file, 0) << run.Transcript();
    EXPECT_LT(given, firstWrite) << run.Transcript();
    EXPECT_LT(file, firstWrite) << run.Transcript();
    EXPECT_GT(verified, firstWrite) << run.Transcript();
    EXPECT_LT(verified, finishing) << run.Transcript();
}

}  // namespace
