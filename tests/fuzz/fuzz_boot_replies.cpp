// Fuzz target: the boot loader's replies and the identification. Every reply comes from the
// input (see ScriptedDevice.h for the operations): the identification at start (and on every
// arrival the script plays), then up to three updates with the package the input picks.
//
// Input: the package (1 byte, one of a few fixed packages), then the script.
//
// Checks: a session ends within its bounds in virtual time; it erases only an image's range,
// writes only the image's bytes at their places and the version words, sends the end command
// exactly when it reports success, and success means every image byte was written.
#include <cstring>
#include <vector>

#include "app/globals.h"
#include "platform/Trace.h"
#include "sim/SimWire.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/PackageModel.h"
#include "tests/fuzz/ScriptedDevice.h"
#include "tests/fuzz/SessionBounds.h"
#include "tests/fuzz/SessionChecks.h"

namespace {

using namespace fuzz;
using namespace sim::wire;

constexpr int kSessionsLimit = 3;
constexpr uint16_t kGamepadProductId = 0x2002;
constexpr uint8_t kDeviceType = 1;
constexpr uint32_t kControllerVersion = 0x00000066;
constexpr uint16_t kModuleVersion = 0x000F;

// Message operations of this protocol.
enum BootOp : uint8_t {
    kDone = 0x01,        // status 0, the latest command's echo (its data where it has some)
    kBusy = 0x02,        // status busy, the latest command's echo
    kBadStatus = 0x03,   // u16 status, the latest command's echo
    kOtherEcho = 0x04,   // u16 echo, status 0
    kFirstBytes = 0x05,  // b, b: the reply's first two bytes
    kInfo = 0x06,        // u16 product, b type, u32 version: a device record
    kData = 0x07,        // status 0, the latest echo, 46 data bytes from the input
};

struct Package {
    std::vector<uint8_t> bytes;
    std::wstring path;
};

std::vector<uint8_t> Record(uint32_t address, uint32_t length, uint16_t productId, uint8_t type,
                            const std::vector<uint8_t>& body, uint32_t version = 0x00000069) {
    return RecordBytes(version, address, length, productId, type, body);
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) { return fuzz::Pattern(n, seed, 11); }

// The packages the input picks from: an ordinary image (its last chunk short), whole chunks
// only, one with the wireless module's image, an empty image, a package cut short, and one
// with records for other identities ahead of ours.
const std::vector<Package>& Packages() {
    static const std::vector<Package> packages = [] {
        std::vector<std::vector<uint8_t>> all;
        all.push_back(Record(0x08004000, 100, kGamepadProductId, kDeviceType, Pattern(100, 1)));
        all.push_back(Record(0x08004000, 92, kGamepadProductId, kDeviceType, Pattern(92, 2)));
        {
            std::vector<uint8_t> p =
                Record(0x08004000, 60, kGamepadProductId, kDeviceType, Pattern(60, 3));
            const uint32_t filler =
                kModelWirelessPackageMin - static_cast<uint32_t>(p.size()) - kModelHeaderBytes;
            const std::vector<uint8_t> pad = Record(0, filler, 0x7777, 0, Pattern(filler, 4));
            p.insert(p.end(), pad.begin(), pad.end());
            std::vector<uint8_t> module = Pattern(kModelWirelessSkip, 0xA5);
            const std::vector<uint8_t> moduleImage = Pattern(70, 5);
            module.insert(module.end(), moduleImage.begin(), moduleImage.end());
            const std::vector<uint8_t> ble = Record(0x00020000, 70, 0, 0, module, 0x0312);
            p.insert(p.end(), ble.begin(), ble.end());
            all.push_back(p);
        }
        all.push_back(Record(0x08004000, 0, kGamepadProductId, kDeviceType, {}));
        all.push_back(Record(0x08004000, 300, kGamepadProductId, kDeviceType, Pattern(120, 6)));
        {
            std::vector<uint8_t> p = Record(0x08002000, 40, 0x2004, kDeviceType, Pattern(40, 7));
            const std::vector<uint8_t> b =
                Record(0x08006000, 50, kGamepadProductId, 2, Pattern(50, 8));
            const std::vector<uint8_t> c =
                Record(0x08008000, 47, kGamepadProductId, kDeviceType, Pattern(47, 9));
            p.insert(p.end(), b.begin(), b.end());
            p.insert(p.end(), c.begin(), c.end());
            all.push_back(p);
        }
        // Flash addresses the boot loader must never be sent: a module image that wraps past
        // the top of the address space, a main image that runs into the module's space.
        {
            std::vector<uint8_t> p =
                Record(0x08004000, 60, kGamepadProductId, kDeviceType, Pattern(60, 10));
            const uint32_t filler =
                kModelWirelessPackageMin - static_cast<uint32_t>(p.size()) - kModelHeaderBytes;
            const std::vector<uint8_t> pad = Record(0, filler, 0x7777, 0, Pattern(filler, 11));
            p.insert(p.end(), pad.begin(), pad.end());
            std::vector<uint8_t> module = Pattern(kModelWirelessSkip + 70, 12);
            const std::vector<uint8_t> ble = Record(0xFFFFFFF0, 70, 0, 0, module, 0x0312);
            p.insert(p.end(), ble.begin(), ble.end());
            all.push_back(p);
        }
        all.push_back(Record(0x7FFFFFF0, 100, kGamepadProductId, kDeviceType, Pattern(100, 13)));
        std::vector<Package> out;
        for (size_t i = 0; i < all.size(); ++i) {
            out.push_back(
                {all[i], PackageFile::Get().Write(plat::Format("boot%zu.dat", i), all[i])});
        }
        return out;
    }();
    return packages;
}

void Reply(dev::Report& reply, uint16_t status, uint16_t echo) {
    uint8_t* r = reply + 1;
    r[0] = 0x00;
    r[kReplyMarkerAt] = kPacketMarker;
    Put16(r + kReplyStatusAt, status);
    Put16(r + kReplyEchoAt, echo);
}

void InfoRecord(dev::Report& reply, uint16_t productId, uint8_t type, uint32_t version) {
    uint8_t* info = reply + 1 + kReplyDataAt;
    Put16(info + kInfoProductAt, productId);
    info[kInfoTypeAt] = type;
    Put32(info + kInfoVersionAt, version);
}

class BootController final : public ScriptedDevice {
  public:
    BootController(Program& program, Liveness& liveness, Input& script)
        : ScriptedDevice(program, liveness, script, kOwnVendor, kBootLoaderProduct) {}

  protected:
    bool OnHostReport(const dev::Report& report) override {
        const std::optional<BootPacket> packet = ReadBootPacket(report);
        if (!packet) return false;
        m_latest = *packet;
        m_answered = false;
        return wire.AddBoot(*packet);
    }

    bool Message(uint8_t op, Input& script, dev::Report& reply) override {
        const uint16_t echo = m_latest ? m_latest->command : kCmdGetInfo;
        switch (op) {
            case kDone:
                Reply(reply, kStatusDone, echo);
                FillData(reply);
                return true;
            case kBusy:
                Reply(reply, kStatusBusy, echo);
                return true;
            case kBadStatus:
                Reply(reply, script.U16(), echo);
                return true;
            case kOtherEcho:
                Reply(reply, kStatusDone, script.U16());
                return true;
            case kFirstBytes:
                Reply(reply, kStatusDone, echo);
                reply[1] = script.Byte();
                reply[2] = script.Byte();
                return true;
            case kInfo: {
                Reply(reply, kStatusDone, kCmdGetInfo);
                const uint16_t productId = script.U16();
                const uint8_t type = script.Byte();
                InfoRecord(reply, productId, type, script.U32());
                return true;
            }
            case kData: {
                Reply(reply, kStatusDone, echo);
                const std::vector<uint8_t> bytes = script.Take(kPacketDataMax);
                if (!bytes.empty())
                    std::memcpy(reply + 1 + kReplyDataAt, bytes.data(), bytes.size());
                return true;
            }
            default:
                return false;
        }
    }

    bool Truthful(dev::Report& reply) override {
        if (m_answered || !m_latest) return false;
        m_answered = true;
        switch (m_latest->command) {
            case kCmdGetInfo:
            case kCmdErase:
            case kCmdImageWrite:
            case kCmdParameterWrite:
            case kCmdRead:
            case kCmdEnd:
                Reply(reply, kStatusDone, m_latest->command);
                FillData(reply);
                return true;
            default:
                Reply(reply, kStatusUnknownCommand, m_latest->command);
                return true;
        }
    }

  private:
    void FillData(dev::Report& reply) const {
        if (!m_latest) return;
        if (m_latest->command == kCmdGetInfo)
            InfoRecord(reply, kGamepadProductId, kDeviceType, kControllerVersion);
        if (m_latest->command == kCmdRead) Put16(reply + 1 + kReplyDataAt, kModuleVersion);
    }

    std::optional<BootPacket> m_latest;
    bool m_answered = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input script(data, size);
    const Package& package = Packages()[script.Byte() % Packages().size()];

    Program program;
    Liveness liveness(program.clock, kBootQuietLimitMs, kBootQuietTurnsLimit);
    BootController controller(program, liveness, script);
    program.host.SetFileAnswer(package.path);
    program.Start(controller.MakeBackend());

    // Another press only while the script has more to play: past its end the controller is
    // truthful, and a further update of it teaches nothing new.
    for (int session = 0; session < kSessionsLimit && (session == 0 || !script.Empty());
         ++session) {
        // The image is the one for the identity the boot loader reported last.
        const ModelPackage model =
            ReadModel(package.bytes, program.dlg->m_ProductId, program.dlg->m_DeviceType);
        const size_t boxes = program.BoxCount();
        controller.wire.Begin();
        liveness.Restart(kBootQuietLimitMs, kBootQuietTurnsLimit);
        if (!program.PressUpdate()) break;
        const Program::Result result = program.ResultSince(boxes);
        program.CheckResult(result);
        CheckBootSession(controller.wire, model, package.bytes, result);
    }
    program.End();
    return 0;
}
