// The Windows HID backend: SetupDi enumeration of the HID interface class, HidD attributes,
// synchronous writes, overlapped reads that are cancelled and waited out on time-out, and
// device-interface notifications sent to the dialog's window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/HidBackend.h"

namespace dev {

std::unique_ptr<IHidBackend> MakeWin32HidBackend();

// How Windows names what lies behind a HID interface; Describe reads a controller's place and
// serial number from these names without opening it.
namespace win32names {

// The vendor and product ID in a USB HID interface path ("\\?\hid#vid_1209&pid_3002#..."),
// in any case; false when the path names none (a Bluetooth interface, a stand-in).
bool IdsOfInterfacePath(const std::wstring& path, uint16_t& vendorId, uint16_t& productId);
// A USB device's own instance ("USB\VID_1209&PID_3002\SERIAL"), not one interface of a
// composite device ("USB\VID_1209&PID_3002&MI_00\...") nor a HID collection ("HID\...").
bool IsUsbDeviceInstance(const std::wstring& instanceId);
// The serial number in a USB device's instance ID: its last part, unless Windows made that part
// up for a device that reports none (it then holds '&': "5&2a3b4c&0&1").
std::wstring SerialOfUsbInstance(const std::wstring& instanceId);

}  // namespace win32names

}  // namespace dev
