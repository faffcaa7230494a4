// The Linux HID backend: hidapi on hidraw for the reports, a libudev monitor for arrival and
// removal. Built only where hidapi-hidraw and libudev are present (ORV_LINUX_DEVICE).
#pragma once

#include <memory>

#include "device/HidBackend.h"

namespace dev {

// The udev rule that grants the logged-in user access to the controller, as installed.
constexpr const char* kUdevRuleName = "70-orvane-update.rules";

std::unique_ptr<IHidBackend> MakeLinuxHidBackend();

}  // namespace dev
