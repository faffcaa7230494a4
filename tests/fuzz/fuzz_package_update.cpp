// Fuzz target: the package scan, the image selection and a whole update, in either mode,
// against a truthful simulated controller. The input is a package (with a large filler record
// spliced in where it asks for one, so that the wireless module's scan runs) and the points at
// which the controller is unplugged and the user closes the window. Then, on the same
// controller, a good package must update it: whatever the first package did, it bricked
// nothing.
//
// Input: flags (1 byte), report of the removal (2), report of the close request (2), offset of
// the filler record (2), then the package bytes.
//
// Checks: every byte the host writes or sends lies inside the image the format selects and is
// that image's byte; an erase covers exactly an image; success means the controller holds the
// whole image; a session ends within its bounds in virtual time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/BootProtocol.h"
#include "device/HidBackend.h"
#include "platform/Trace.h"
#include "sim/SimController.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/HostWire.h"
#include "tests/fuzz/PackageModel.h"
#include "tests/fuzz/SessionBounds.h"
#include "tests/fuzz/SessionChecks.h"

namespace {

using namespace fuzz;
using sim::wire::kCmdEnd;
using sim::wire::kCmdErase;
using sim::wire::kCmdImageWrite;
using sim::wire::kCmdParameterWrite;

constexpr uint8_t kFlagApplication = 0x01;  // the controller runs its application firmware
constexpr uint8_t kFlagWide = 0x02;         // splice in a filler record: a package of 64 KiB+
constexpr uint8_t kFlagEraseBusy = 0x04;    // erases keep the boot loader busy for a while
constexpr uint8_t kFlagNoRetry = 0x08;      // skip the second update with a good package

constexpr uint16_t kGamepadProductId = 0x2002;
constexpr uint8_t kDeviceType = 1;
constexpr uint16_t kFillerProductId = 0x7777;
constexpr uint32_t kFlashBytes = 0x20000;  // small flash: it is set up afresh for every input
constexpr uint32_t kGoodImageAddress = 0x08004000;
constexpr uint32_t kGoodVersion = 0x0000006E;

std::vector<uint8_t> Header(uint32_t version, uint32_t address, uint32_t length, uint16_t productId,
                            uint8_t deviceType) {
    return RecordBytes(version, address, length, productId, deviceType);
}

// The input's package; with kFlagWide a filler record at `split` that ends at 0x10000, so that
// the bytes after `split` follow it there.
std::vector<uint8_t> LayOut(uint8_t flags, uint16_t split, std::vector<uint8_t> bytes) {
    if (!(flags & kFlagWide)) return bytes;
    const size_t at = std::min<size_t>(split, bytes.size());
    const uint32_t fillerBody =
        kModelWirelessPackageMin - kModelHeaderBytes - static_cast<uint32_t>(at);
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(at));
    const std::vector<uint8_t> header = Header(0, 0, fillerBody, kFillerProductId, 0);
    out.insert(out.end(), header.begin(), header.end());
    out.resize(out.size() + fillerBody, 0xEE);
    out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(at), bytes.end());
    return out;
}

// A package any controller here takes: a record for the boot loader's identity and one for an
// application-mode session (product 0, type 0).
const std::vector<uint8_t>& GoodImage() {
    static const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> bytes(150);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
        return bytes;
    }();
    return image;
}

std::vector<uint8_t> GoodPackage() {
    std::vector<uint8_t> out;
    for (const auto& [pid, type] : {std::pair<uint16_t, uint8_t>{kGamepadProductId, kDeviceType},
                                    std::pair<uint16_t, uint8_t>{0, 0}}) {
        const std::vector<uint8_t> header = Header(
            kGoodVersion, kGoodImageAddress, static_cast<uint32_t>(GoodImage().size()), pid, type);
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), GoodImage().begin(), GoodImage().end());
    }
    return out;
}

// The simulated controller's backend, with the input's events at the reports it chose and the
// host's reports recorded for the checks.
struct Watch {
    Program* program = nullptr;
    sim::Bus* bus = nullptr;
    sim::Controller* controller = nullptr;
    Liveness* liveness = nullptr;
    SessionWire wire;
    FrameReader frames;
    uint32_t reports = 0;
    uint32_t removeAt = 0;
    uint32_t closeAt = 0;
    void BeforeWrite(const dev::Report& report) {
        ++reports;
        if (reports == removeAt) {
            bus->Unplug(*controller);
            program->UiTurn();
        }
        if (reports == closeAt) {
            program->PostCloseRequest();
            program->UiTurn();
        }
        bool step = false;
        if (controller->CurrentMode() == sim::Mode::kBootLoader) {
            if (std::optional<BootPacket> packet = ReadBootPacket(report))
                step = wire.AddBoot(*packet);
        } else if (std::optional<AppFrame> frame = frames.Add(report)) {
            step = wire.AddApp(*frame);
        }
        if (step) liveness->Step("a new report");
        liveness->Turn(false);
    }
};

class WatchedConnection final : public dev::IHidConnection {
  public:
    WatchedConnection(std::unique_ptr<dev::IHidConnection> inner, Watch& watch)
        : m_inner(std::move(inner)), m_watch(watch) {}
    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        return m_inner->GetAttributes(vendorId, productId);
    }
    bool Write(const dev::Report& report) override {
        m_watch.BeforeWrite(report);
        return m_inner->Write(report);
    }
    uint32_t Read(dev::Report& report, uint32_t timeoutMs) override {
        m_watch.liveness->Turn();
        return m_inner->Read(report, timeoutMs);
    }

  private:
    std::unique_ptr<dev::IHidConnection> m_inner;
    Watch& m_watch;
};

class WatchedBackend final : public dev::IHidBackend {
  public:
    WatchedBackend(std::unique_ptr<dev::IHidBackend> inner, Watch& watch)
        : m_inner(std::move(inner)), m_watch(watch) {}
    std::vector<std::wstring> EnumerateInterfaces() override {
        return m_inner->EnumerateInterfaces();
    }
    std::unique_ptr<dev::IHidConnection> Open(const std::wstring& path,
                                              dev::OpenAccess access) override {
        std::unique_ptr<dev::IHidConnection> inner = m_inner->Open(path, access);
        if (!inner) return nullptr;
        return std::make_unique<WatchedConnection>(std::move(inner), m_watch);
    }
    std::unique_ptr<dev::INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink* sink) override {
        return m_inner->RegisterNotification(sink);
    }

  private:
    std::unique_ptr<dev::IHidBackend> m_inner;
    Watch& m_watch;
};

// The simulator's complaints that are the host's fault. A range the simulated flash does not
// have comes from the package, and the controller refuses it: that is not the host's fault.
void CheckViolations(const sim::Controller& controller) {
    for (const std::string& v : controller.Violations()) {
        const bool packageAddress = v.find("outside the flash") != std::string::npos ||
                                    v.find("does not fit the flash") != std::string::npos;
        FUZZ_CHECK(packageAddress, "the simulated controller saw a fault of the host: " + v);
    }
}

// What the simulated controller holds after a session the host called a success.
void CheckControllerHolds(const ModelPackage& model, const std::vector<uint8_t>& package,
                          const sim::Controller& controller, bool application) {
    const std::vector<uint8_t> image = *Slice(package, model.main->bodyOffset, model.main->length);
    if (application) {
        FUZZ_CHECK(controller.EndReceived() && controller.ReceivedImage() == image,
                   "after success the controller lacks the image");
        return;
    }
    // The image, bar the version word that may lie inside it.
    const std::vector<uint8_t> flash =
        controller.ReadFlash(model.main->address, model.main->length);
    for (uint32_t i = 0; i < model.main->length; ++i) {
        const uint64_t at = uint64_t{model.main->address} + i;
        if (at >= sim::wire::kFwVersionAddress && at < sim::wire::kFwVersionAddress + 4) continue;
        FUZZ_CHECK(flash[i] == image[i],
                   "after success the flash differs from the image at " +
                       plat::Format("0x%08llx", static_cast<unsigned long long>(at)));
    }
    FUZZ_CHECK(controller.CurrentVersion() == model.main->version,
               "after success the controller does not hold the image's version word");
}

// The second update, with a good package, on the controller as the first one left it.
void RetryWithGoodPackage(Program& program, Watch& watch, sim::Controller& controller,
                          Liveness& liveness, uint64_t quietLimitMs, uint64_t quietTurns) {
    if (program.host.Ended()) return;  // the user closed the program
    if (!controller.IsPlugged()) {
        watch.bus->Replug(controller);
        program.PumpAll();
    }
    const sim::Mode mode = controller.CurrentMode();
    program.host.SetFileAnswer(PackageFile::Get().Write("good.dat", GoodPackage()));
    const size_t boxes = program.BoxCount();
    watch.wire.Begin();
    liveness.Restart(quietLimitMs, quietTurns);
    const bool ran = program.PressUpdate();
    const Program::Result result = program.ResultSince(boxes);
    program.CheckResult(result);
    CheckViolations(controller);
    FUZZ_CHECK(ran && result.success, "a good package did not update the controller afterwards");
    if (mode == sim::Mode::kBootLoader) {
        FUZZ_CHECK(controller.ReadFlash(kGoodImageAddress,
                                        static_cast<uint32_t>(GoodImage().size())) == GoodImage(),
                   "after the good package the flash does not hold its image");
    } else {
        FUZZ_CHECK(controller.ReceivedImage() == GoodImage(),
                   "after the good package the controller did not receive its image");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.Byte();
    Watch watch;
    watch.removeAt = in.U16();
    watch.closeAt = in.U16();
    const uint16_t split = in.U16();
    const std::vector<uint8_t> package = LayOut(flags, split, in.Rest());
    const bool application = (flags & kFlagApplication) != 0;

    sim::Bus bus;
    Program program;
    sim::ControllerConfig config;
    config.mode = application ? sim::Mode::kApplication : sim::Mode::kBootLoader;
    config.gamepadProductId = kGamepadProductId;
    config.deviceType = kDeviceType;
    config.eraseBusyMs = (flags & kFlagEraseBusy) ? 1500 : 0;
    config.mainFlashSize = kFlashBytes;
    config.moduleFlashSize = kFlashBytes;
    config.blankFlash = true;
    config.keepLog = false;
    sim::Controller& controller = bus.Plug(config);

    const uint64_t quietLimitMs = application ? kAppQuietLimitMs : kBootQuietLimitMs;
    const uint64_t quietTurns = application ? kAppQuietTurnsLimit : kBootQuietTurnsLimit;
    Liveness liveness(program.clock, quietLimitMs, quietTurns);
    watch.program = &program;
    watch.bus = &bus;
    watch.controller = &controller;
    watch.liveness = &liveness;

    program.host.SetFileAnswer(PackageFile::Get().Write("fuzz.dat", package));
    program.Start(std::make_unique<WatchedBackend>(sim::MakeSimBackend(bus, program.clock), watch));

    // The boot loader's identity decides the image; an application-mode session knows none.
    const ModelPackage model =
        application ? ReadModel(package, 0, 0) : ReadModel(package, kGamepadProductId, kDeviceType);
    const size_t boxes = program.BoxCount();
    watch.wire.Begin();
    liveness.Restart(quietLimitMs, quietTurns);
    if (program.PressUpdate()) {
        const Program::Result result = program.ResultSince(boxes);
        program.CheckResult(result);
        CheckViolations(controller);
        if (application) {
            CheckAppSession(watch.wire, model, package, result);
        } else {
            CheckBootSession(watch.wire, model, package, result);
        }
        if (result.success) CheckControllerHolds(model, package, controller, application);
    }
    watch.removeAt = watch.closeAt = 0;
    if (!(flags & kFlagNoRetry))
        RetryWithGoodPackage(program, watch, controller, liveness, quietLimitMs, quietTurns);
    program.End();
    return 0;
}
