// What the end-to-end tests of the shipped program share: a folder of their own for packages,
// the sound two-record package, controllers configured to match it, and a fixture that puts
// them on the emulated hidraw bus.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"

namespace e2e {

constexpr uint32_t kImageAddress = 0x08004000;
// Whole 46-byte chunks: the updater does not cut the last chunk at the image's end, and a
// tail written past the erased range would count as a fault of the session.
constexpr uint32_t kImageBytes = 46 * 80;
constexpr uint8_t kImageSeed = 0x3C;
constexpr uint32_t kPackageVersion = 110;  // 1.10
constexpr uint16_t kGamepadProductId = 0x2002;
constexpr uint8_t kDeviceType = 1;
// The simulated controller's firmware, 1.02.
constexpr uint32_t kControllerVersion = 0x66;

// A fresh folder under /tmp (umockdev's sockets live under TMPDIR, and their paths must stay
// short), removed with everything in it.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return m_path; }
    // Writes `bytes` to `name` in the folder and returns its path.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const;

  private:
    std::string m_path;
};

// The sound package: the boot loader's record for the simulated controller and the
// application-mode record (which learns no IDs: product 0, type 0), both holding `image`.
std::vector<uint8_t> TwoRecordPackage(const std::vector<uint8_t>& image,
                                      uint32_t version = kPackageVersion);

// A simulated controller in `mode` that the package's records are for.
sim::ControllerConfig MatchingController(sim::Mode mode);

// A real controller's restart, on `hidraw` from now on: it comes back on the USB port it left
// after `returnAfterMs` (or never), and the program's files of the vanished node fail as the
// kernel's do.
void RestartOnItsPort(HidrawBus& hidraw, int returnAfterMs, bool neverReturns = false);

// A test of the shipped program against controllers on the emulated hidraw bus: `package`
// (firmware.dat in the test's own folder) is the sound package of `image`, with
// `imageBytes` set by a derived fixture's constructor where it needs another size.
class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    sim::Controller& Plug(sim::Mode mode) { return bus.Plug(MatchingController(mode)); }
    // The controllers plugged so far, on hidraw nodes.
    void Emulate() { hidraw = std::make_unique<HidrawBus>(bus); }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        return m_folder->Write(name, bytes);
    }
    std::string Folder() const { return m_folder->Path(); }

    uint32_t imageBytes = kImageBytes;
    sim::Bus bus;
    std::unique_ptr<HidrawBus> hidraw;
    std::vector<uint8_t> image;
    std::string package;

  private:
    std::unique_ptr<TempFolder> m_folder;
};

}  // namespace e2e
