// The Windows HID backend: SetupDi enumeration of the HID interface class, HidD attributes,
// synchronous writes, overlapped reads that are cancelled and waited out on time-out, and
// device-interface notifications sent to the dialog's window.
#pragma once

#include <memory>

#include "device/HidBackend.h"

namespace dev {

std::unique_ptr<IHidBackend> MakeWin32HidBackend();

}  // namespace dev
