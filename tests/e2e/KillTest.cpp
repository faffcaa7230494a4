// Zero-brick end to end: the shipped orvane-update is killed with SIGKILL at a chosen point of a
// boot-loader update on the emulated hidraw device (after the erase, in the middle of the
// image, between the main image and the wireless module, before the end command), leaving the
// controller as it was at that moment. Run again, the program must update it completely.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "package/PackageWriter.h"
#include "sim/SimController.h"
#include "sim/SimWire.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/ProgramRun.h"

namespace {

constexpr uint32_t kMainAddress = 0x08004000;
constexpr uint32_t kModuleAddress = 0x00020000;
constexpr uint32_t kMainBytes = 46 * 20;
constexpr uint32_t kModuleBytes = 300;
constexpr uint16_t kGamepadProductId = 0x2002;
constexpr uint8_t kDeviceType = 1;
constexpr uint16_t kFillerProductId = 0x7777;
constexpr int kExitUpdated = 0;

// Where the program is killed: on the output report that matches, once it has reached the
// controller.
struct KillPoint {
    const char* name;
    uint16_t command;
    uint32_t address;
};

const KillPoint kKillPoints[] = {
    {"after the erase, on the first chunk", sim::wire::kCmdImageWrite, kMainAddress},
    {"in the middle of the image", sim::wire::kCmdImageWrite, kMainAddress + 46 * 10},
    {"between the main image and the wireless module", sim::wire::kCmdParameterWrite,
     sim::wire::kFwVersionAddress},
    {"before the end command", sim::wire::kCmdParameterWrite, sim::wire::kBleVersionAddress},
};

class KillAndRunAgain : public ::testing::TestWithParam<KillPoint> {
  protected:
    void SetUp() override {
        // umockdev's sockets live under TMPDIR; their paths must stay short.
        setenv("TMPDIR", "/tmp", 1);
        mainImage = pkg::PatternImage(kMainBytes, 0x21);
        moduleImage = pkg::PatternImage(kModuleBytes, 0x63);
        pkg::ImageRecord main;
        main.version = 0x0000006E;
        main.address = kMainAddress;
        main.productId = kGamepadProductId;
        main.deviceType = kDeviceType;
        main.body = mainImage;
        // A filler record takes the package to 64 KiB, where the module's image is looked for.
        pkg::ImageRecord filler;
        filler.productId = kFillerProductId;
        filler.body.assign(0x10000 - 2 * 28 - kMainBytes, 0xEE);
        const std::vector<uint8_t> bytes = pkg::BuildPackage(
            {main, filler, pkg::WirelessRecord(0x0312, kModuleAddress, moduleImage)});
        char folder[] = "/tmp/orv-kill-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        package = m_folder + "/firmware.dat";
        ASSERT_TRUE(pkg::WritePackageFile(package, bytes));
    }
    void TearDown() override {
        hidraw.reset();
        unlink(package.c_str());
        rmdir(m_folder.c_str());
    }

    sim::Bus bus;
    std::unique_ptr<e2e::HidrawBus> hidraw;
    std::vector<uint8_t> mainImage;
    std::vector<uint8_t> moduleImage;
    std::string package;

  private:
    std::string m_folder;
};

// The host's latest boot-loader packet as the controller logged it: its command and address.
bool LatestPacket(const sim::Controller& controller, uint16_t& command, uint32_t& address) {
    const std::vector<sim::LogEntry> log = controller.Log();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (!it->fromHost) continue;
        const uint8_t* p = it->bytes.data() + 1;
        if (p[0] != sim::wire::kPacketMarker) return false;
        command = sim::wire::Le16(p + sim::wire::kPacketCommandAt);
        address = sim::wire::Le32(p + sim::wire::kPacketAddressAt);
        return true;
    }
    return false;
}

TEST_P(KillAndRunAgain, TheSecondRunUpdatesTheControllerCompletely) {
    const KillPoint point = GetParam();
    sim::ControllerConfig config;
    config.mode = sim::Mode::kBootLoader;
    config.gamepadProductId = kGamepadProductId;
    config.deviceType = kDeviceType;
    sim::Controller& controller = bus.Plug(config);
    hidraw = std::make_unique<e2e::HidrawBus>(bus);

    std::atomic<int> pid{0};
    std::atomic<bool> killed{false};
    hidraw->SetWriteHook([&](size_t) {
        uint16_t command = 0;
        uint32_t address = 0;
        if (killed || pid == 0 || !LatestPacket(controller, command, address)) return;
        if (command == point.command && address == point.address) {
            killed = true;
            kill(pid, SIGKILL);
        }
    });
    const e2e::ProgramResult first =
        e2e::RunProgram({"--package", package, "--yes"}, {}, [&](int child) { pid = child; });
    hidraw->SetWriteHook({});

    ASSERT_TRUE(killed.load()) << first.Transcript();
    ASSERT_FALSE(first.timedOut) << first.Transcript();
    EXPECT_NE(first.exitCode, kExitUpdated) << first.Transcript();
    EXPECT_TRUE(controller.IsPlugged());

    // The plain command, as every failure message advises. Killed after the main version
    // word, the controller reports the package's version already and is let through.
    const e2e::ProgramResult second = e2e::RunProgram({"update", package, "--yes"});
    ASSERT_FALSE(second.timedOut) << second.Transcript();
    EXPECT_EQ(second.exitCode, kExitUpdated) << second.Transcript();
    const bool versionWritten = point.command == sim::wire::kCmdParameterWrite;
    EXPECT_EQ(second.PrintedStarting("The controller's boot loader already reports this version"),
              versionWritten)
        << second.Transcript();
    EXPECT_TRUE(second.Printed("Label: Firmware upgraded!")) << second.Transcript();
    EXPECT_EQ(controller.ReadFlash(kMainAddress, kMainBytes), mainImage);
    EXPECT_EQ(controller.ReadFlash(kModuleAddress | 0x80000000u, kModuleBytes), moduleImage);
    EXPECT_EQ(controller.CurrentVersion(), 0x0000006Eu);
    EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, KillAndRunAgain, ::testing::ValuesIn(kKillPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

}  // namespace
