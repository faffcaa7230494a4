/*
 * Gives each test a scratch folder holding a firmware package, and builds settings for a simulated
 * controller. The package's first record and those settings take product id and device type from
 * the same constants, so they agree. Setup runs folder, image, package, each step needing the one
 * before; teardown drops the bus, then the folder with its contents.
 */
#include "tests/e2e/ProgramFixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "package/PackageWriter.h"

namespace e2e {
namespace {

void RemoveTree(const std::string& path) {
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat info {};
            // lstat does not follow links, so a link to a directory is unlinked and its target
            // outside the tree stays untouched.
            if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                RemoveTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

}  // namespace

TempFolder::TempFolder() {
    setenv("TMPDIR", "/tmp", 1);
    // A writable array, because mkdtemp replaces the X's in place. On failure m_path stays empty,
    // which SetUp asserts on and the destructor skips.
    char folder[] = "/tmp/orv-e2e-XXXXXX";
    if (mkdtemp(folder)) m_path = folder;
}

TempFolder::~TempFolder() {
    if (!m_path.empty()) RemoveTree(m_path);
}

std::string TempFolder::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string path = m_path + "/" + name;
    // A failed write marks the test failed but does not stop it; the path is still returned.
    EXPECT_TRUE(pkg::WritePackageFile(path, bytes)) << path;
    return path;
}

std::vector<uint8_t> TwoRecordPackage(const std::vector<uint8_t>& image, uint32_t version) {
    pkg::ImageRecord boot;
    boot.version = version;
    boot.address = kImageAddress;
    boot.productId = kGamepadProductId;
    boot.deviceType = kDeviceType;
    boot.body = image;
    // Same image, version and address as the first record; only the two ids are zeroed.
    pkg::ImageRecord app = boot;
    app.productId = 0;
    app.deviceType = 0;
    return pkg::BuildPackage({boot, app});
}

sim::ControllerConfig MatchingController(sim::Mode mode) {
    sim::ControllerConfig config;
    config.mode = mode;
    config.gamepadProductId = kGamepadProductId;
    config.deviceType = kDeviceType;
    config.fwVersion = kControllerVersion;
    return config;
}

void RestartOnItsPort(HidrawBus& hidraw, int returnAfterMs, bool neverReturns) {
    Reenumeration restart;
    restart.returnAfterMs = returnAfterMs;
    restart.neverReturns = neverReturns;
    restart.samePort = true;
    hidraw.SetReenumeration(restart);
    hidraw.SetKernelLikeRemoval(true);
}

void ProgramTest::SetUp() {
    m_folder = std::make_unique<TempFolder>();
    ASSERT_FALSE(m_folder->Path().empty()) << "no temporary folder";
    image = pkg::PatternImage(imageBytes, kImageSeed);
    package = Write("firmware.dat", TwoRecordPackage(image));
}

void ProgramTest::TearDown() {
    hidraw.reset();
    m_folder.reset();
}

}  // namespace e2e
