// Where the Windows backend finds a controller: its IDs in the interface path, and its place
// and serial number in its USB device's instance, as Windows names them.
#include <gtest/gtest.h>

#include <string>

#include "device/hid_win32.h"
#include "platform/Trace.h"

namespace {

namespace names = dev::win32names;

TEST(HidWin32Place, IdsAreReadFromUsbInterfacePathsInAnyCase) {
    struct Case {
        const wchar_t* path;
        bool found;
        uint16_t vendorId, productId;
    };
    const Case cases[] = {
        {LR"(\\?\hid#vid_1209&pid_3002#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
         true, 0x1209, 0x3002},
        {LR"(\\?\HID#VID_1209&PID_300A&MI_00#8&2f0e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
         true, 0x1209, 0x300A},
        // A Bluetooth interface names them otherwise; the backend opens it to ask.
        {LR"(\\?\hid#{00001124-0000-1000-8000-00805f9b34fb}_vid&0002045e_pid&028e#9&1&0)", false, 0,
         0},
        {LR"(\\.\pipe\orvane-controller)", false, 0, 0},
        {LR"(\\?\hid#vid_12g9&pid_3002#x)", false, 0, 0},
        {LR"(\\?\hid#vid_1209&pid_30)", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::Narrow(c.path));
        uint16_t vendorId = 1;
        uint16_t productId = 1;
        EXPECT_EQ(names::IdsOfInterfacePath(c.path, vendorId, productId), c.found);
        if (c.found) {
            EXPECT_EQ(vendorId, c.vendorId);
            EXPECT_EQ(productId, c.productId);
        } else {
            EXPECT_EQ(vendorId, 1);  // left alone
        }
    }
}

TEST(HidWin32Place, TheUsbDeviceAndItsSerialNumberAreToldFromItsInterfaces) {
    struct Case {
        const wchar_t* instance;
        bool usbDevice;
        const wchar_t* serial;
    };
    const Case cases[] = {
        {LR"(USB\VID_1209&PID_3002\OV2024A0001)", true, L"OV2024A0001"},
        {LR"(usb\vid_1209&pid_3002\ov2024a0001)", true, L"ov2024a0001"},
        // No serial number: Windows makes the last part up from the port.
        {LR"(USB\VID_1209&PID_3002\5&2A3B4C5D&0&1)", true, L""},
        // One interface of a composite device, and the HID collection below it.
        {LR"(USB\VID_1209&PID_3002&MI_00\6&1F2E3D&0&0000)", false, L""},
        {LR"(HID\VID_1209&PID_3002\7&1A2B3C4D&0&0000)", false, L""},
        {LR"(USBSTOR\DISK&VEN_X\0001)", false, L"0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::Narrow(c.instance));
        EXPECT_EQ(names::IsUsbDeviceInstance(c.instance), c.usbDevice);
        EXPECT_EQ(names::SerialOfUsbInstance(c.instance), c.serial);
    }
}

TEST(HidWin32Place, AnInterfaceTheLastListingDidNotHaveIsNotDescribed) {
    std::unique_ptr<dev::IHidBackend> backend = dev::MakeWin32HidBackend();
    const std::wstring unlisted =
        LR"(\\?\hid#vid_1209&pid_3002#7&0&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
    dev::InterfaceFacts facts;
    EXPECT_FALSE(backend->Describe(unlisted, facts));
    // Whatever Wine lists is described without an open, or not at all; never with another's
    // IDs than its path names.
    for (const std::wstring& path : backend->EnumerateInterfaces()) {
        SCOPED_TRACE(plat::Narrow(path));
        dev::InterfaceFacts described;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        const bool named = names::IdsOfInterfacePath(path, vendorId, productId);
        EXPECT_EQ(backend->Describe(path, described), named);
        if (named) {
            EXPECT_EQ(described.vendorId, vendorId);
            EXPECT_EQ(described.productId, productId);
        }
    }
}

}  // namespace
