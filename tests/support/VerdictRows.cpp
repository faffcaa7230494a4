/*
 * Reads the shared verdict table from its tab-separated file and turns its words into test
 * conditions: ComeBackAs into controller settings, WriteSums into a checksum file. A word outside
 * the known ones fails the test.
 */
#include "tests/support/VerdictRows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "package/Sha256.h"

namespace orvtest {

std::vector<VerdictRow> ReadVerdictRows() {
    std::vector<VerdictRow> rows;
    std::ifstream file(ORV_VERDICT_ROWS);
    EXPECT_TRUE(file) << "cannot read " << ORV_VERDICT_ROWS;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        VerdictRow row;
        std::getline(fields, row.tag, '\t');
        std::getline(fields, row.afterEnd, '\t');
        std::getline(fields, row.sums, '\t');
        std::getline(fields, row.outcome, '\t');
        EXPECT_FALSE(row.outcome.empty()) << "a row of four fields: " << line;
        rows.push_back(row);
    }
    EXPECT_FALSE(rows.empty());
    return rows;
}

void ComeBackAs(sim::ControllerConfig& config, const std::string& afterEnd) {
    // Both fields are set on every call, so a reused config keeps nothing from an earlier row:
    // "version" gives false and 112, "boot" true and 0.
    config.backInBootLoaderAfterUpdate = afterEnd == "boot";
    config.versionAfterUpdate = afterEnd == "version" ? kOtherVersionAfterEnd : 0;
    EXPECT_TRUE(afterEnd == "updated" || afterEnd == "boot" || afterEnd == "version") << afterEnd;
}

void WriteSums(const std::string& package, const std::string& sums) {
    const std::string path = package + ".sha256";
    // Removed first, so that "none" leaves no file even after an earlier row wrote one.
    std::remove(path.c_str());
    if (sums == "none") return;
    const std::string name = package.substr(package.find_last_of('/') + 1);
    std::string text;
    if (sums == "right") {
        const std::optional<std::string> sum = pkg::Sha256OfFile(package);
        ASSERT_TRUE(sum) << package;
        text = *sum + "  " + name + "\n";
    } else if (sums == "wrong") {
        // As long as a real SHA-256 in hex, so the line has the usual form and only the value is
        // wrong.
        text = std::string(64, '0') + "  " + name + "\n";
    } else {
        ASSERT_EQ(sums, "unusable");
        text = "no sum here\n";
    }
    std::ofstream(path) << text;
}

}  // namespace orvtest
