/*
 * Writes a two-image package into a fresh temporary folder, keeps the image bytes, and later
 * compares them with what a simulated controller took in, so Write has to run before Landed.
 */
#include "sim/DemoPackage.h"

#include <stdlib.h>
#include <unistd.h>

#include "package/PackageWriter.h"

namespace sim {
namespace {

constexpr uint8_t kDemoSeed = 0x5D;

}  // namespace

DemoPackage::~DemoPackage() {
    // The file goes first because rmdir only removes an empty folder.
    if (!m_path.empty()) unlink(m_path.c_str());
    if (!m_folder.empty()) rmdir(m_folder.c_str());
}

bool DemoPackage::Write(const ControllerConfig& controller) {
    m_image = pkg::PatternImage(kDemoImageBytes, kDemoSeed);
    pkg::ImageRecord boot;
    boot.version = kDemoVersion;
    boot.address = kDemoImageAddress;
    boot.productId = controller.gamepadProductId;
    boot.deviceType = controller.deviceType;
    boot.body = m_image;
    pkg::ImageRecord app = boot;
    app.productId = 0;
    app.deviceType = 0;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-demo-XXXXXX";
    if (!mkdtemp(pattern.data())) return false;
    // Stored before the package is written, so that the destructor removes the folder even when
    // WritePackageFile fails.
    m_folder = pattern;
    m_path = m_folder + "/demo-firmware.dat";
    return pkg::WritePackageFile(m_path, pkg::BuildPackage({boot, app}));
}

bool DemoPackage::Landed(const Controller& controller, Mode startMode) const {
    if (startMode == Mode::kBootLoader) {
        return controller.ReadFlash(kDemoImageAddress, kDemoImageBytes) == m_image;
    }
    return controller.ReceivedImage() == m_image && controller.EndReceived();
}

}  // namespace sim
