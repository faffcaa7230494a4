// Identification of a controller in boot-loader mode: the window title, the facts kept for the
// package selection, and the boxes when the controller has no firmware or does not answer.
#include <gtest/gtest.h>

#include "app/globals.h"
#include "app/resource.h"
#include "boot/BootProtocol.h"
#include "tests/boot/BootTestSupport.h"

namespace {

using sim::Fault;

// The low half of the word is the version times 100 and the high half the beta number: 0x00030066
// has 0x66 = 102, so v1.02, and 3, so beta3. A zero high half leaves the beta part out. Each case
// has its own harness, so the title comes from that word's identification alone.
TEST(BootIdentify, TheVersionWordGoesIntoTheTitle) {
    struct Case {
        uint32_t word;
        std::wstring suffix;
    } cases[] = {
        {0x00000066, L"(Fw v1.02)"},
        {0x00030066, L"(Fw v1.02 beta3)"},
        {0x00000064, L"(Fw v1.00)"},
    };
    for (const Case& k : cases) {
        orvtest::Harness h;
        sim::ControllerConfig config;
        config.fwVersion = k.word;
        h.Plug(config);
        h.Start();
        EXPECT_EQ(h.host.Title(), CUpdateDlg::LoadText(6) + k.suffix);
        EXPECT_TRUE(h.dlg->m_bInfoShown);
        EXPECT_EQ(g_CurDevVersion.load(), k.word);
        EXPECT_TRUE(h.host.Boxes().empty());
        EXPECT_TRUE(h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
    }
}

TEST(BootIdentify, AControllerWithoutFirmwareGetsTheInstructionsAndKeepsThePlainTitle) {
    orvtest::Harness h;
    sim::ControllerConfig config;
    // With all bits set the word stands for "no firmware", yet it is still stored in
    // g_CurDevVersion as it was read.
    config.fwVersion = 0xFFFFFFFF;
    h.Plug(config);
    h.Start();
    const auto boxes = h.host.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, CUpdateDlg::LoadText(14));
    EXPECT_EQ(boxes[0].caption, CUpdateDlg::LoadText(6));
    EXPECT_EQ(boxes[0].type, plat::kMbOk) << "instructions: neither a failure nor a success";
    // The whole history is checked, not just the last title, so a version title shown for a moment
    // and then replaced fails too.
    for (const std::wstring& title : h.host.TitleHistory())
        EXPECT_EQ(title, CUpdateDlg::LoadText(6));
    EXPECT_FALSE(h.dlg->m_bInfoShown);
    EXPECT_EQ(g_CurDevVersion.load(), 0xFFFFFFFFu);
    // The button has to stay usable, since an update is what puts firmware on such a controller.
    EXPECT_TRUE(h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
}

// 0x2006 and 0x2003 are kept as 0x2002, while 0x2004 and 0x2002 stay as reported. Only the product
// ID is mapped: the device type comes through unchanged, so it still tells the models apart.
TEST(BootIdentify, ModelsOnSharedFirmwareAreMatchedAsTheirBaseModel) {
    struct Case {
        uint16_t reported;
        uint8_t type;
        uint16_t kept;
    } cases[] = {
        {0x2006, 1, 0x2002}, {0x2003, 2, 0x2002}, {0x2004, 1, 0x2004}, {0x2002, 3, 0x2002}};
    for (const Case& k : cases) {
        orvtest::Harness h;
        sim::ControllerConfig config;
        config.gamepadProductId = k.reported;
        config.deviceType = k.type;
        h.Plug(config);
        h.Start();
        EXPECT_EQ(h.dlg->m_ProductId, k.kept) << std::hex << k.reported;
        EXPECT_EQ(h.dlg->m_DeviceType, k.type) << std::hex << k.reported;
    }
}

TEST(BootIdentify, ASilentBootLoaderDisablesTheButtonAndSaysSo) {
    orvtest::Harness h;
    sim::Controller& c = h.Plug(sim::ControllerConfig{});
    // The fault starts at the first report, for any command and without end. It must be in place
    // before Start(), which already runs the identification.
    c.AddFault(Fault{Fault::Kind::kSilence, 1, -1, -1});
    h.Start();
    const auto boxes = h.host.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Get gamepad info error");
    EXPECT_FALSE(boxes[0].caption.has_value());
    EXPECT_EQ(boxes[0].type, plat::kMbOk | plat::kMbIconError);
    EXPECT_FALSE(h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
    EXPECT_FALSE(h.dlg->m_bInfoShown);
    // Five reads, each followed by a re-send.
    EXPECT_EQ(boottest::Count(boottest::HostPackets(c), boot::kCmdGetInfo), 6u);
}

// This holds while g_bHasBleImage is zero; the two tests below set it to get the module version
// read.
TEST(BootIdentify, NoWirelessVersionIsReadBeforeAPackageHasBeenChosen) {
    orvtest::Harness h;
    sim::Controller& c = h.Plug(sim::ControllerConfig{});
    h.Start();
    EXPECT_EQ(boottest::Count(boottest::HostPackets(c), boot::kCmdRead), 0u);
}

// The low byte is the version times ten and the high byte the beta number: 0x0312 has 0x12 = 18,
// so v1.80, and Beta3. Unlike in the title, a beta number of zero is written out.
TEST(BootIdentify, AfterAWirelessPackageTheModuleVersionIsReadAndTraced) {
    struct Case {
        uint16_t word;
        const char* trace;
    } cases[] = {{0x0312, "versionBle 0x312 (v1.80 Beta3)"},
                 {0x000F, "versionBle 0xf (v1.50 Beta0)"}};
    for (const Case& k : cases) {
        orvtest::Harness h;
        sim::ControllerConfig config;
        config.bleVersion = k.word;
        h.Plug(config);
        h.Start();
        // Set only after Start(), so the wireless read belongs to the second identification, the
        // direct call below.
        g_bHasBleImage = 1;
        h.dlg->BootReadDeviceInfo();
        EXPECT_TRUE(h.DebugContains(k.trace)) << k.trace;
        EXPECT_TRUE(h.host.Boxes().empty());
    }
}

TEST(BootIdentify, AnUnreadableWirelessVersionIsReportedAndChangesNothingElse) {
    orvtest::Harness h;
    sim::Controller& c = h.Plug(sim::ControllerConfig{});
    h.Start();
    const std::wstring title = h.host.Title();
    // Counting from the next report and naming only the read command leaves get-info answered, so
    // the one box can come only from the wireless version.
    c.AddFault(Fault{Fault::Kind::kNoReply, c.ReportsReceived() + 1, boot::kCmdRead, -1});
    g_bHasBleImage = 1;
    h.dlg->BootReadDeviceInfo();
    const auto boxes = h.host.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Get ble version failed\n");
    EXPECT_FALSE(boxes[0].caption.has_value());
    EXPECT_EQ(boxes[0].type, plat::kMbOk | plat::kMbIconError);
    EXPECT_EQ(h.host.Title(), title);
    EXPECT_TRUE(h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
}

}  // namespace
