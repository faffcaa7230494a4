// The demo package that the programs' built-in simulated controller is updated with when no
// package is given: one image for the simulated boot loader's product and device type, and
// one with product ID 0 and type 0, which is what an application-mode update looks for (no
// boot-loader identification has filled in the controller's IDs). It lives in a folder of its
// own under $TMPDIR and goes with the object, whichever way the program ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimController.h"

namespace sim {

constexpr uint32_t kDemoImageAddress = 0x08004000;
constexpr uint32_t kDemoImageBytes = 0x3000;
constexpr uint32_t kDemoVersion = 110;  // 1.10, newer than the simulated controller's 1.02
// Room for a package of a few MiB in the simulated controller's main flash.
constexpr uint32_t kDemoFlashBytes = 0x200000;

class DemoPackage {
  public:
    DemoPackage() = default;
    ~DemoPackage();
    DemoPackage(const DemoPackage&) = delete;
    DemoPackage& operator=(const DemoPackage&) = delete;

    // Writes the package for `controller`; false (errno set) when it cannot.
    bool Write(const ControllerConfig& controller);
    const std::string& Folder() const { return m_folder; }
    const std::string& Path() const { return m_path; }
    // Whether the controller holds what the package carried, after an update that started in
    // `startMode`.
    bool Landed(const Controller& controller, Mode startMode) const;

  private:
    std::string m_folder;
    std::string m_path;
    std::vector<uint8_t> m_image;
};

}  // namespace sim
