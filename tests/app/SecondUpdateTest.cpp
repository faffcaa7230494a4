// Two updates in one session of the window: the second is chosen and judged by what the
// controller attached at its press says of itself, never by what an earlier controller, or the
// same controller in its other mode, said before.
#include <gtest/gtest.h>

#include <optional>

#include "package/PackageWriter.h"
#include "platform/Trace.h"
#include "tests/support/Harness.h"
#include "tests/support/PackageBuilder.h"

namespace orvtest {
namespace {

constexpr uint16_t kOtherProductId = 0x2004;
constexpr uint8_t kOtherDeviceType = 2;
// Long past every restart the simulated controllers schedule after an update.
constexpr uint64_t kRestartSettleUs = 60'000'000;

// Images told apart by their bytes, so a check of the flash names the record that was taken.
const std::vector<uint8_t> kBootImage1 = pkg::PatternImage(600, 1);
const std::vector<uint8_t> kBootImage2 = pkg::PatternImage(600, 2);
const std::vector<uint8_t> kAppImage1 = pkg::PatternImage(600, 3);
const std::vector<uint8_t> kAppImage2 = pkg::PatternImage(600, 4);
const std::vector<uint8_t> kOtherImage1 = pkg::PatternImage(600, 5);
const std::vector<uint8_t> kOtherImage2 = pkg::PatternImage(600, 6);

// The boot loader's record of the default simulated controller; the application firmware's
// (product 0, type 0: the running firmware tells no other identity); another model's.
pkg::ImageRecord Boot(const std::vector<uint8_t>& body, uint32_t version) {
    return ImageRecordFor(kSimProductId, kSimDeviceType, body, version);
}
pkg::ImageRecord App(const std::vector<uint8_t>& body, uint32_t version) {
    return ImageRecordFor(0, 0, body, version);
}
pkg::ImageRecord Other(const std::vector<uint8_t>& body, uint32_t version) {
    return ImageRecordFor(kOtherProductId, kOtherDeviceType, body, version);
}

enum class Between {
    kRestart,       // the controller restarts after the update, in whatever mode it comes back
    kSwitchToBoot,  // the user plugs it in again holding LB+RB
    kOtherModel,    // unplugged; a boot loader of another product ID and type plugged in
};

// What the second update does: writes `image` (through the boot loader's protocol or the
// application's), or refuses the package before anything is written.
struct Expect {
    std::optional<std::vector<uint8_t>> image;
    sim::Mode writtenIn = sim::Mode::kBootLoader;
};

struct Session {
    const char* name;
    sim::ControllerConfig first;
    std::vector<pkg::ImageRecord> firstPackage;
    std::vector<uint8_t> firstImage;
    Between between;
    std::vector<pkg::ImageRecord> secondPackage;
    Expect second;
};

const sim::ControllerConfig kBoot{.mode = sim::Mode::kBootLoader};
const sim::ControllerConfig kApp{.mode = sim::Mode::kApplication};
const sim::ControllerConfig kBootStaysBoot{.mode = sim::Mode::kBootLoader,
                                           .backInBootLoaderAfterUpdate = true};

const Session kSessions[] = {
    {"boot loader, then its application firmware: a boot-loader-only package is refused",
     kBoot,
     {Boot(kBootImage1, 0x69)},
     kBootImage1,
     Between::kRestart,
     {Boot(kBootImage2, 0x6E)},
     {std::nullopt}},
    {"boot loader, then its application firmware: the application's record is taken",
     kBoot,
     {Boot(kBootImage1, 0x69)},
     kBootImage1,
     Between::kRestart,
     {Boot(kBootImage2, 0x6E), App(kAppImage2, 0x6E)},
     {kAppImage2, sim::Mode::kApplication}},
    {"application firmware, then its boot loader",
     kApp,
     {App(kAppImage1, 0x69)},
     kAppImage1,
     Between::kSwitchToBoot,
     {App(kAppImage2, 0x6E), Boot(kBootImage2, 0x6E)},
     {kBootImage2, sim::Mode::kBootLoader}},
    {"another model plugged in between",
     kBoot,
     {Boot(kBootImage1, 0x69), Other(kOtherImage1, 0x69)},
     kBootImage1,
     Between::kOtherModel,
     {Boot(kBootImage2, 0x6E), Other(kOtherImage2, 0x6E)},
     {kOtherImage2, sim::Mode::kBootLoader}},
    {"another model plugged in between: the first model's package is refused",
     kBoot,
     {Boot(kBootImage1, 0x69)},
     kBootImage1,
     Between::kOtherModel,
     {Boot(kBootImage2, 0x6E)},
     {std::nullopt}},
    {"the same boot loader twice",
     kBootStaysBoot,
     {Boot(kBootImage1, 0x69)},
     kBootImage1,
     Between::kRestart,
     {Boot(kBootImage2, 0x6E)},
     {kBootImage2, sim::Mode::kBootLoader}},
    {"the same application firmware twice",
     kApp,
     {App(kAppImage1, 0x69)},
     kAppImage1,
     Between::kRestart,
     {App(kAppImage2, 0x6E)},
     {kAppImage2, sim::Mode::kApplication}},
};

bool SuccessShown(const plat::ScriptedHost& host, size_t from) {
    const std::vector<plat::ScriptedHost::Box> boxes = host.Boxes();
    for (size_t i = from; i < boxes.size(); ++i) {
        if (boxes[i].text.find(CUpdateDlg::LoadText(4)) != std::wstring::npos) return true;
    }
    return false;
}

// Lets the restart that follows an update come due and the window take its events.
void SettleAfterUpdate(Harness& h) {
    h.clock.AdvanceUs(kRestartSettleUs);
    h.bus.Present();
    h.Pump();
}

TEST(SecondUpdate, TakesTheRecordOfTheControllerAttachedAtThePress) {
    for (const Session& s : kSessions) {
        SCOPED_TRACE(s.name);
        Harness h;
        sim::Controller* pad = &h.Plug(s.first);
        h.Start();

        h.ChoosePackage(pkg::BuildPackage(s.firstPackage), "first.dat");
        h.PressUpdateAndWait();
        ASSERT_TRUE(SuccessShown(h.host, 0));
        if (s.first.mode == sim::Mode::kBootLoader) {
            EXPECT_EQ(pad->ReadFlash(kMainFlashAddress, s.firstImage.size()), s.firstImage);
        } else {
            EXPECT_EQ(pad->ReceivedImage(), s.firstImage);
        }
        SettleAfterUpdate(h);

        switch (s.between) {
            case Between::kRestart:
                break;
            case Between::kSwitchToBoot:
                h.bus.SwitchMode(*pad, sim::Mode::kBootLoader);
                h.Pump();
                break;
            case Between::kOtherModel: {
                h.bus.Unplug(*pad);
                h.Pump();
                sim::ControllerConfig other = kBoot;
                other.gamepadProductId = kOtherProductId;
                other.deviceType = kOtherDeviceType;
                pad = &h.Plug(other);
                h.Pump();
                break;
            }
        }
        ASSERT_TRUE(h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
        const std::vector<uint8_t> flashBefore =
            pad->ReadFlash(kMainFlashAddress, kBootImage2.size());
        const size_t erasesBefore = pad->Erases().size();
        const size_t boxesBefore = h.host.Boxes().size();

        h.ChoosePackage(pkg::BuildPackage(s.secondPackage), "second.dat");
        h.PressUpdateAndWait();

        if (!s.second.image) {
            EXPECT_FALSE(SuccessShown(h.host, boxesBefore));
            const std::vector<plat::ScriptedHost::Box> boxes = h.host.Boxes();
            ASSERT_GT(boxes.size(), boxesBefore);
            EXPECT_EQ(boxes.back().text.rfind(CUpdateDlg::LoadText(7), 0), 0u)
                << plat::Narrow(boxes.back().text);
            // Nothing reached the controller's flash: no erase, no image header.
            EXPECT_EQ(pad->ReadFlash(kMainFlashAddress, kBootImage2.size()), flashBefore);
            EXPECT_EQ(pad->Erases().size(), erasesBefore);
            EXPECT_FALSE(pad->ReceivedHeader().has_value());
            continue;
        }
        ASSERT_TRUE(SuccessShown(h.host, boxesBefore));
        EXPECT_TRUE(pad->Violations().empty());
        if (s.second.writtenIn == sim::Mode::kBootLoader) {
            EXPECT_EQ(pad->ReadFlash(kMainFlashAddress, s.second.image->size()), *s.second.image);
        } else {
            EXPECT_EQ(pad->ReceivedImage(), *s.second.image);
        }
    }
}

}  // namespace
}  // namespace orvtest
