// Reading a file whole, as a package is read once at its choice: up to the limit and no byte
// more, and a FIFO, a device or a folder refused at once instead of read.
#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "package/PackageWriter.h"
#include "platform/File.h"
#include "platform/Trace.h"
#include "tests/support/Harness.h"

namespace {

using Status = plat::WholeFile::Status;

TEST(WholeFile, IsReadUpToTheLimitAndRefusedPastIt) {
    orvtest::Harness h;  // for its own temporary folder
    ASSERT_FALSE(h.TempDir().empty());
    constexpr uint64_t kLimit = 100;
    const struct {
        uint32_t size;
        Status status;
    } rows[] = {{0, Status::kRead},
                {kLimit - 1, Status::kRead},
                {kLimit, Status::kRead},
                {kLimit + 1, Status::kTooLarge},
                {3 * kLimit, Status::kTooLarge}};
    for (const auto& row : rows) {
        const std::vector<uint8_t> bytes = pkg::PatternImage(row.size, 9);
        const std::string path = h.TempDir() + "/f" + std::to_string(row.size);
        ASSERT_TRUE(pkg::WritePackageFile(path, bytes));
        const plat::WholeFile file = plat::ReadWholeFile(plat::Widen(path), kLimit);
        EXPECT_EQ(file.status, row.status) << row.size;
        if (row.status == Status::kRead) {
            ASSERT_NE(file.bytes, nullptr) << row.size;
            EXPECT_EQ(*file.bytes, bytes) << row.size;
        } else {
            EXPECT_EQ(file.bytes, nullptr) << row.size;
            EXPECT_EQ(file.length, row.size) << row.size;
        }
    }
}

#ifndef _WIN32
TEST(WholeFile, AFifoOrAFolderIsRefusedWithoutBeingRead) {
    orvtest::Harness h;
    ASSERT_FALSE(h.TempDir().empty());
    const std::string fifo = h.TempDir() + "/package.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever comes: a read of it would wait for good, and the test with it.
    const struct {
        std::string path;
        const char* says;
    } rows[] = {{fifo, "a FIFO"}, {h.TempDir(), "a folder"}, {"/dev/zero", "a character device"}};
    for (const auto& row : rows) {
        const plat::WholeFile file = plat::ReadWholeFile(plat::Widen(row.path), 1 << 20);
        EXPECT_EQ(file.status, Status::kCannotOpen) << row.path;
        EXPECT_EQ(file.bytes, nullptr) << row.path;
        EXPECT_NE(file.error.find(row.says), std::string::npos) << file.error;
    }
}
#endif

}  // namespace
