// Fuzz target: the application-mode receive path. The controller's every report comes from the
// input (see ScriptedDevice.h for the operations): the identification on arrival, then up to
// three update sessions, each pressed when the user could press the button.
//
// Input: the package (1 byte, one of a few fixed packages), then the script.
//
// Checks: a session ends within its bounds in virtual time; it sends one header, the image's
// bytes in order and never past it, the end command only after the whole image; success and
// failure are never both reported.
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
constexpr uint32_t kControllerVersion = 0x00000066;

// Message operations of this protocol.
enum AppOp : uint8_t {
    kAck = 0x01,
    kDeviceInfo = 0x02,   // b: 0 -> type 1, 1 -> type 200, 2 -> type 2, else a 32-bit type
    kFailure = 0x03,      // b: 0 -> 21, 1 -> 24, else the byte as the code
    kVersion = 0x04,      // u32 version word
    kForeign = 0x05,      // b: a message of type b; with b & 0x80 a first byte that is not 0
    kReplyCode = 0x06,    // b, u32: MSG_UPDATE with reply code b and version word
    kInfoThenAny = 0x07,  // MSG_DEVICE_INFO with type 1 whatever was asked
};

struct Package {
    std::vector<uint8_t> bytes;
    std::wstring path;
};

// Every record of these packages is at the application's flash address, for any controller.
std::vector<uint8_t> Record(uint32_t length, uint16_t productId, const std::vector<uint8_t>& body,
                            uint32_t version = 0x00030069) {
    return RecordBytes(version, 0x08004000, length, productId, 0, body);
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) { return fuzz::Pattern(n, seed, 7); }

// The packages the input picks from: ordinary, one chunk exactly, an empty image, a package
// cut short, none for this controller, a longer image behind another record.
const std::vector<Package>& Packages() {
    static const std::vector<Package> packages = [] {
        std::vector<std::vector<uint8_t>> all;
        all.push_back(Record(100, 0, Pattern(100, 1)));
        all.push_back(Record(32, 0, Pattern(32, 2)));
        all.push_back(Record(0, 0, {}));
        all.push_back(Record(200, 0, Pattern(100, 3)));
        all.push_back(Record(50, 5, Pattern(50, 4)));
        std::vector<uint8_t> two = Record(40, 0x2002, Pattern(40, 5));
        const std::vector<uint8_t> second = Record(1000, 0, Pattern(1000, 6), 0x00000078);
        two.insert(two.end(), second.begin(), second.end());
        all.push_back(two);
        std::vector<Package> out;
        for (size_t i = 0; i < all.size(); ++i) {
            out.push_back(
                {all[i], PackageFile::Get().Write(plat::Format("app%zu.dat", i), all[i])});
        }
        return out;
    }();
    return packages;
}

std::vector<uint8_t> UpdateFrame(uint8_t code, uint32_t version, bool withVersion) {
    std::vector<uint8_t> frame{0x00, kMsgUpdate, 0x01, 0x00, code};
    if (withVersion) {
        frame[2] = 7;
        frame.push_back(4);
        frame.push_back(0);
        PutLe32(frame, version);
    }
    return frame;
}

std::vector<uint8_t> InfoFrame(uint32_t type) {
    std::vector<uint8_t> frame(kDeviceInfoFrameBytes, 0);
    frame[kFrameTypeAt] = kMsgDeviceInfo;
    frame[kFrameLengthAt] = static_cast<uint8_t>(kDeviceInfoFrameBytes - 4);
    Put32(&frame[kDeviceInfoTypeAt], type);
    return frame;
}

void Stage(const std::vector<uint8_t>& frame, dev::Report& reply) {
    reply[1] = static_cast<uint8_t>(frame.size());
    std::memcpy(reply + 2, frame.data(), frame.size() < 63 ? frame.size() : 63);
}

class AppController final : public ScriptedDevice {
  public:
    AppController(Program& program, Liveness& liveness, Input& script)
        : ScriptedDevice(program, liveness, script, kOwnVendor, kApplicationProduct) {}

  protected:
    bool OnHostReport(const dev::Report& report) override {
        const std::optional<AppFrame> frame = m_frames.Add(report);
        if (!frame) return false;
        if (frame->type != kMsgRecvFailed) {
            m_latest = *frame;
            m_answered = false;
        }
        return wire.AddApp(*frame);
    }

    bool Message(uint8_t op, Input& script, dev::Report& reply) override {
        switch (op) {
            case kAck:
                Stage(UpdateFrame(kReplyAck, 0, false), reply);
                return true;
            case kDeviceInfo: {
                const uint8_t pick = script.Byte();
                const uint32_t type = pick == 0   ? 1
                                      : pick == 1 ? 200
                                      : pick == 2 ? 2
                                                  : script.U32();
                Stage(InfoFrame(type), reply);
                return true;
            }
            case kFailure: {
                const uint8_t pick = script.Byte();
                Stage(UpdateFrame(pick == 0   ? kReplyOutOfTurn
                                  : pick == 1 ? kReplyRejected
                                              : pick,
                                  0, false),
                      reply);
                return true;
            }
            case kVersion:
                Stage(UpdateFrame(kReplyVersion, script.U32(), true), reply);
                return true;
            case kForeign: {
                const uint8_t type = script.Byte();
                std::vector<uint8_t> frame{0x00, static_cast<uint8_t>(type & 0x7F), 0x01, 0x00,
                                           kReplyAck};
                if (type & 0x80) frame[0] = 0x05;
                Stage(frame, reply);
                return true;
            }
            case kReplyCode: {
                const uint8_t code = script.Byte();
                Stage(UpdateFrame(code, script.U32(), true), reply);
                return true;
            }
            case kInfoThenAny:
                Stage(InfoFrame(1), reply);
                return true;
            default:
                return false;
        }
    }

    bool Truthful(dev::Report& reply) override {
        if (m_answered || !m_latest) return false;
        m_answered = true;
        if (m_latest->type == kMsgUpdateStart) {
            Stage(InfoFrame(1), reply);
            return true;
        }
        if (m_latest->type != kMsgUpdate) return false;
        switch (m_latest->command) {
            case kGetFirmwareVersion:
                Stage(UpdateFrame(kReplyVersion, kControllerVersion, true), reply);
                return true;
            case kSetFirmwareHeader:
            case kSetFirmwareData:
                Stage(UpdateFrame(kReplyAck, 0, false), reply);
                return true;
            default:
                return false;  // the end command: the controller restarts
        }
    }

  private:
    FrameReader m_frames;
    std::optional<AppFrame> m_latest;
    bool m_answered = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input script(data, size);
    const Package& package = Packages()[script.Byte() % Packages().size()];

    Program program;
    Liveness liveness(program.clock, kAppQuietLimitMs, kAppQuietTurnsLimit);
    AppController controller(program, liveness, script);
    program.host.SetFileAnswer(package.path);
    program.Start(controller.MakeBackend());

    // No boot-loader identification ran: the session looks for product 0, type 0.
    const ModelPackage model = ReadModel(package.bytes, 0, 0);
    // Another press only while the script has more to play: past its end the controller is
    // truthful, and a further update of it teaches nothing new.
    for (int session = 0; session < kSessionsLimit && (session == 0 || !script.Empty());
         ++session) {
        const size_t boxes = program.BoxCount();
        controller.wire.Begin();
        liveness.Restart(kAppQuietLimitMs, kAppQuietTurnsLimit);
        if (!program.PressUpdate()) break;
        const Program::Result result = program.ResultSince(boxes);
        program.CheckResult(result);
        CheckAppSession(controller.wire, model, package.bytes, result);
    }
    program.End();
    return 0;
}
