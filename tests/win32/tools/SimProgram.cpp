// orvane-update-sim.exe: the Windows program as the window tests run it, the same dialog and
// host on the simulated controller instead of the system's HID stack. A test build only: the
// shipped orvane-update.exe has no such option.
//
//   --boot | --app       plug a controller in boot-loader or application mode (default: none)
//   --arrive <event>     plug it only once the named event is set (the window is up by then),
//                        so that its arrival is handled as a device event
//   --package <path>     write the package that fits the plugged controller to <path> first
//   --old-package <path> the same image as version 1.00, older than the controller's 1.02
//   --foreign-package <path>  a package with images for other controllers only (product
//                        0x2004 type 1, product 0x2002 type 2)
//   --hold <event>       once the controller holds a part of the image, hold the next report to
//                        it until the named event is set; the event <event>-held is set when
//                        the hold begins. The update stands at a known point meanwhile.
//   --report <path>      at the end, write "verdict=ok" when the controller holds exactly the
//                        package's image, otherwise "verdict=" and what differs; and
//                        "written=N": the image bytes the controller has received
//   --choose             with --report: two controllers attached (one in each mode); only the
//                        question which one to update is asked, and its answer written to the
//                        report ("chosen=1" for the second row, "chosen=none" when cancelled)
//   --after-end <how>    how the controller comes back once the update has ended: "boot" (in
//                        its boot loader: the new firmware does not start) or "version" (its
//                        firmware reports 1.12, not the package's 1.05); default: as updated
//   --trace <path>, --record <path>, --help: as the shipped program takes them
//                        (windows/CommandLine.h), through the same code
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/ControllerPort.h"
#include "package/PackageWriter.h"
#include "platform/Trace.h"
#include "sim/SimController.h"
#include "windows/ChooseController.h"
#include "windows/CommandLine.h"
#include "windows/SupportFiles.h"
#include "windows/UpdateApp.h"

namespace {

constexpr uint32_t kImageAddress = 0x08004000;
constexpr uint32_t kImageLength = 3000;
constexpr uint32_t kImageVersion = 0x00000069;
constexpr uint16_t kBootProductId = 0x2002;  // what the simulated boot loader reports
constexpr uint8_t kBootDeviceType = 1;
// Short enough to keep the window test quick, long enough that the busy polls run.
constexpr uint32_t kEraseBusyMs = 300;
// How long a controller that is to arrive, or a held report, waits for the test's signal at
// most.
constexpr DWORD kArrivalWaitLimitMs = 120000;
// The versions of the two packages: the current one's 1.05 is newer than the controller's 1.02
// (the simulated controller's own), the old one's 1.00 is not.
constexpr uint32_t kOldImageVersion = 100;
// What a controller told to come back with another version reports (--after-end version).
constexpr uint32_t kOtherVersionAfterEnd = 112;
// The part of the image the controller holds before the hold begins: a few chunks in either
// mode, well before the end.
constexpr size_t kHoldAfterImageBytes = 300;
// A host mouse that the search must look at and reject before it reaches the controller.
constexpr uint16_t kForeignVendorId = 0x845E;
constexpr uint16_t kForeignProductId = 0x0001;

struct Options {
    bool plug = false;
    sim::Mode mode = sim::Mode::kBootLoader;
    std::wstring arrivalEvent;
    std::wstring packagePath;
    std::wstring oldPackagePath;
    std::wstring foreignPackagePath;
    std::wstring holdEvent;
    std::wstring reportPath;
    bool choose = false;
    std::wstring afterEnd;
};

// The arguments that the shipped program's options leave.
Options ParseOptions(const std::vector<std::wstring>& argv) {
    Options options;
    const size_t argc = argv.size();
    for (size_t i = 0; i < argc; ++i) {
        const std::wstring& arg = argv[i];
        if (arg == L"--boot") {
            options.plug = true;
            options.mode = sim::Mode::kBootLoader;
        } else if (arg == L"--app") {
            options.plug = true;
            options.mode = sim::Mode::kApplication;
        } else if (arg == L"--arrive" && i + 1 < argc) {
            options.arrivalEvent = argv[++i];
        } else if (arg == L"--package" && i + 1 < argc) {
            options.packagePath = argv[++i];
        } else if (arg == L"--old-package" && i + 1 < argc) {
            options.oldPackagePath = argv[++i];
        } else if (arg == L"--foreign-package" && i + 1 < argc) {
            options.foreignPackagePath = argv[++i];
        } else if (arg == L"--hold" && i + 1 < argc) {
            options.holdEvent = argv[++i];
        } else if (arg == L"--choose") {
            options.choose = true;
        } else if (arg == L"--report" && i + 1 < argc) {
            options.reportPath = argv[++i];
        } else if (arg == L"--after-end" && i + 1 < argc) {
            options.afterEnd = argv[++i];
        }
    }
    return options;
}

// In boot-loader mode the dialog looks for the product and type the boot loader reports; in
// application mode no identification has filled them, so it looks for product 0, type 0.
std::vector<uint8_t> PackageFor(sim::Mode mode, const std::vector<uint8_t>& image,
                                uint32_t version = kImageVersion) {
    pkg::ImageRecord record;
    record.version = version;
    record.address = kImageAddress;
    record.body = image;
    if (mode == sim::Mode::kBootLoader) {
        record.productId = kBootProductId;
        record.deviceType = kBootDeviceType;
    }
    return pkg::BuildPackage({record});
}

// Images for controllers other than the simulated one, in either mode.
std::vector<uint8_t> ForeignPackage(const std::vector<uint8_t>& image) {
    pkg::ImageRecord otherModel;
    otherModel.version = kImageVersion;
    otherModel.address = kImageAddress;
    otherModel.productId = 0x2004;
    otherModel.deviceType = 1;
    otherModel.body = image;
    pkg::ImageRecord otherType = otherModel;
    otherType.productId = kBootProductId;
    otherType.deviceType = 2;
    return pkg::BuildPackage({otherModel, otherType});
}

// The simulated backend with one report held back: the first one written once `ready` says so
// waits for the test's event. Everything else passes straight through.
class HoldingBackend final : public dev::IHidBackend {
  public:
    HoldingBackend(std::unique_ptr<dev::IHidBackend> inner, std::function<bool()> ready,
                   HANDLE held, HANDLE release)
        : m_inner(std::move(inner)),
          m_hold(std::make_shared<Hold>(std::move(ready), held, release)) {}

    std::vector<std::wstring> EnumerateInterfaces() override {
        return m_inner->EnumerateInterfaces();
    }
    std::unique_ptr<dev::IHidConnection> Open(const std::wstring& path,
                                              dev::OpenAccess access) override {
        std::unique_ptr<dev::IHidConnection> inner = m_inner->Open(path, access);
        if (!inner) return nullptr;
        return std::make_unique<Connection>(std::move(inner), m_hold);
    }
    std::unique_ptr<dev::INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink* sink) override {
        return m_inner->RegisterNotification(sink);
    }
    std::wstring LastOpenProblem() override { return m_inner->LastOpenProblem(); }
    bool Describe(const std::wstring& path, dev::InterfaceFacts& facts) override {
        return m_inner->Describe(path, facts);
    }

  private:
    struct Hold {
        Hold(std::function<bool()> r, HANDLE h, HANDLE l)
            : ready(std::move(r)), held(h), release(l) {}
        std::function<bool()> ready;
        HANDLE held;
        HANDLE release;
        std::atomic<bool> done{false};
    };
    class Connection final : public dev::IHidConnection {
      public:
        Connection(std::unique_ptr<dev::IHidConnection> inner, std::shared_ptr<Hold> hold)
            : m_inner(std::move(inner)), m_hold(std::move(hold)) {}
        bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
            return m_inner->GetAttributes(vendorId, productId);
        }
        bool Write(const dev::Report& report) override {
            if (!m_hold->done.load() && m_hold->ready() && !m_hold->done.exchange(true)) {
                SetEvent(m_hold->held);
                WaitForSingleObject(m_hold->release, kArrivalWaitLimitMs);
            }
            return m_inner->Write(report);
        }
        uint32_t Read(dev::Report& report, uint32_t timeoutMs) override {
            return m_inner->Read(report, timeoutMs);
        }

      private:
        std::unique_ptr<dev::IHidConnection> m_inner;
        std::shared_ptr<Hold> m_hold;
    };

    std::unique_ptr<dev::IHidBackend> m_inner;
    std::shared_ptr<Hold> m_hold;
};

// Image bytes the controller has taken so far: written to flash, or received in frames.
size_t ImageBytesTaken(sim::Controller* pad) {
    if (!pad) return 0;
    if (pad->Config().mode == sim::Mode::kApplication) return pad->ReceivedImage().size();
    size_t bytes = 0;
    for (const sim::WriteRecord& write : pad->Writes()) bytes += write.length;
    return bytes;
}

std::string Verdict(const Options& options, sim::Controller* pad,
                    const std::vector<uint8_t>& image) {
    if (!pad) return "no controller";
    const std::vector<std::string> violations = pad->Violations();
    if (!violations.empty()) return "protocol violation: " + violations.front();
    if (options.mode == sim::Mode::kBootLoader) {
        if (pad->ReadFlash(kImageAddress, kImageLength) != image) return "flash differs";
    } else {
        if (pad->ReceivedImage() != image) return "received image differs";
        if (!pad->EndReceived()) return "no end command";
    }
    return "ok";
}

void WriteReport(const std::wstring& path, const std::string& verdict, size_t written) {
    if (path.empty()) return;
    if (std::FILE* file = _wfopen(path.c_str(), L"wb")) {
        std::fprintf(file, "verdict=%s\nwritten=%zu\n", verdict.c_str(), written);
        std::fclose(file);
    }
}

// The question which of two controllers to update, alone: its answer in the report.
int AskAlone(const Options& options, plat::IClock& clock) {
    sim::Bus bus;
    sim::ControllerConfig boot;
    boot.mode = sim::Mode::kBootLoader;
    sim::ControllerConfig app;
    app.mode = sim::Mode::kApplication;
    bus.Plug(boot);
    bus.Plug(app);
    std::unique_ptr<dev::IHidBackend> backend = sim::MakeSimBackend(bus, clock);
    const std::vector<dev::ListedController> listed = dev::ListControllers(*backend);
    // The application firmware's version is known without the boot loader's get-info.
    std::vector<std::optional<uint32_t>> versions;
    for (const dev::ListedController& c : listed) {
        versions.push_back(c.bootLoader ? std::nullopt : std::optional<uint32_t>(app.fwVersion));
    }
    const std::optional<size_t> chosen = win::AskWhichController(nullptr, listed, versions);
    if (std::FILE* file = _wfopen(options.reportPath.c_str(), L"wb")) {
        std::fprintf(file, "listed=%zu\nchosen=%s\n", listed.size(),
                     chosen ? std::to_string(*chosen).c_str() : "none");
        std::fclose(file);
    }
    return 0;
}

bool WritePackage(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    return path.empty() || pkg::WritePackageFile(plat::Narrow(path), bytes);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    plat::RealClock clock;
    const win::ParsedCommandLine line = win::ParseCommandLine(win::ArgumentsOf(GetCommandLineW()));
    // Before any controller is plugged: a program that ends here has touched none.
    win::SupportFiles support;
    if (const std::optional<int> exitCode = win::StartSupport(line, clock, support)) {
        return *exitCode;
    }
    const Options options = ParseOptions(line.rest);
    if (options.choose) return AskAlone(options, clock);
    const std::vector<uint8_t> image = pkg::PatternImage(kImageLength, 7);
    if (!WritePackage(options.packagePath, PackageFor(options.mode, image)) ||
        !WritePackage(options.oldPackagePath, PackageFor(options.mode, image, kOldImageVersion)) ||
        !WritePackage(options.foreignPackagePath, ForeignPackage(image))) {
        return 1;
    }

    sim::Bus bus;
    bus.AddForeignDevice(kForeignVendorId, kForeignProductId);
    sim::ControllerConfig config;
    config.mode = options.mode;
    config.eraseBusyMs = kEraseBusyMs;
    config.backInBootLoaderAfterUpdate = options.afterEnd == L"boot";
    if (options.afterEnd == L"version") config.versionAfterUpdate = kOtherVersionAfterEnd;
    sim::Controller* pad = nullptr;
    HANDLE arrival = nullptr;
    std::thread plugger;
    if (options.plug && options.arrivalEvent.empty()) {
        pad = &bus.Plug(config);
    } else if (options.plug) {
        arrival = CreateEventW(nullptr, TRUE, FALSE, options.arrivalEvent.c_str());
        if (!arrival) return 1;
        // Plugged from its own thread, as a real arrival comes: the bus tells the window.
        plugger = std::thread([&] {
            if (WaitForSingleObject(arrival, kArrivalWaitLimitMs) == WAIT_OBJECT_0 && !pad) {
                pad = &bus.Plug(config);
            }
        });
    }
    std::unique_ptr<dev::IHidBackend> backend = support.Wrap(sim::MakeSimBackend(bus, clock));
    HANDLE held = nullptr;
    HANDLE release = nullptr;
    if (!options.holdEvent.empty()) {
        release = CreateEventW(nullptr, TRUE, FALSE, options.holdEvent.c_str());
        held = CreateEventW(nullptr, TRUE, FALSE, (options.holdEvent + L"-held").c_str());
        if (!release || !held) return 1;
        // Read on the worker's thread as it writes; `pad` is set before the window starts
        // (a controller that arrives later is plugged by then too, or holds nothing).
        backend = std::make_unique<HoldingBackend>(
            std::move(backend), [&pad] { return ImageBytesTaken(pad) >= kHoldAfterImageBytes; },
            held, release);
    }
    run::Outcome outcome = run::Outcome::kNone;
    {
        CUpdateApp app(instance, std::move(backend), clock);
        app.SetTraceCopy(support.TraceSink());
        app.InitInstance();
        outcome = app.Result();
    }
    support.Finish(outcome);
    if (plugger.joinable()) {
        SetEvent(arrival);
        plugger.join();
        CloseHandle(arrival);
    }
    if (release) {
        SetEvent(release);
        CloseHandle(release);
        CloseHandle(held);
    }
    WriteReport(options.reportPath, Verdict(options, pad, image), ImageBytesTaken(pad));
    return 0;
}
