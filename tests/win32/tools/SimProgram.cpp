// orvane-update-sim.exe: the Windows program as the window tests run it, the same dialog and
// host on the simulated controller instead of the system's HID stack. A test build only: the
// shipped orvane-update.exe has no such option.
//
//   --boot | --app       plug a controller in boot-loader or application mode (default: none)
//   --arrive <event>     plug it only once the named event is set (the window is up by then),
//                        so that its arrival is handled as a device event
//   --package <path>     write the package that fits the plugged controller to <path> first
//   --report <path>      at the end, write "verdict=ok" when the controller holds exactly the
//                        package's image, otherwise "verdict=" and what differs
//   --trace <path>       every debug and trace line also into <path>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "package/PackageWriter.h"
#include "platform/Trace.h"
#include "platform/win32/UpdateApp.h"
#include "sim/SimController.h"

// windows.h comes in through UpdateApp.h; CommandLineToArgvW is in shellapi.h.
#include <shellapi.h>

namespace {

constexpr uint32_t kImageAddress = 0x08004000;
constexpr uint32_t kImageLength = 3000;
constexpr uint32_t kImageVersion = 0x00000069;
constexpr uint16_t kBootProductId = 0x2002;  // what the simulated boot loader reports
constexpr uint8_t kBootDeviceType = 1;
// Short enough to keep the window test quick, long enough that the busy polls run.
constexpr uint32_t kEraseBusyMs = 300;
// How long a controller that is to arrive waits for the test's signal at most.
constexpr DWORD kArrivalWaitLimitMs = 120000;
// A host mouse that the search must look at and reject before it reaches the controller.
constexpr uint16_t kForeignVendorId = 0x845E;
constexpr uint16_t kForeignProductId = 0x0001;

struct Options {
    bool plug = false;
    sim::Mode mode = sim::Mode::kBootLoader;
    std::wstring arrivalEvent;
    std::wstring packagePath;
    std::wstring reportPath;
    std::wstring tracePath;
};

Options ParseOptions() {
    Options options;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; argv && i < argc; ++i) {
        const std::wstring arg = argv[i];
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
        } else if (arg == L"--report" && i + 1 < argc) {
            options.reportPath = argv[++i];
        } else if (arg == L"--trace" && i + 1 < argc) {
            options.tracePath = argv[++i];
        }
    }
    LocalFree(argv);
    return options;
}

// In boot-loader mode the dialog looks for the product and type the boot loader reports; in
// application mode no identification has filled them, so it looks for product 0, type 0.
std::vector<uint8_t> PackageFor(sim::Mode mode, const std::vector<uint8_t>& image) {
    pkg::ImageRecord record;
    record.version = kImageVersion;
    record.address = kImageAddress;
    record.body = image;
    if (mode == sim::Mode::kBootLoader) {
        record.productId = kBootProductId;
        record.deviceType = kBootDeviceType;
    }
    return pkg::BuildPackage({record});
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

void WriteReport(const std::wstring& path, const std::string& verdict) {
    if (path.empty()) return;
    if (std::FILE* file = _wfopen(path.c_str(), L"wb")) {
        std::fprintf(file, "verdict=%s\n", verdict.c_str());
        std::fclose(file);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    const Options options = ParseOptions();
    const std::vector<uint8_t> image = pkg::PatternImage(kImageLength, 7);
    if (!options.packagePath.empty() && !pkg::WritePackageFile(plat::Narrow(options.packagePath),
                                                               PackageFor(options.mode, image))) {
        return 1;
    }

    plat::RealClock clock;
    sim::Bus bus;
    bus.AddForeignDevice(kForeignVendorId, kForeignProductId);
    sim::ControllerConfig config;
    config.mode = options.mode;
    config.eraseBusyMs = kEraseBusyMs;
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
    // The debug sink calls one line at a time; the file is flushed per line so that a test
    // reading it meanwhile sees every line so far.
    std::shared_ptr<std::FILE> trace;
    if (!options.tracePath.empty()) {
        trace.reset(_wfopen(options.tracePath.c_str(), L"wb"), [](std::FILE* f) {
            if (f) std::fclose(f);
        });
    }
    {
        CUpdateApp app(instance, sim::MakeSimBackend(bus, clock), clock);
        if (trace) {
            app.SetTraceCopy([trace](const std::string& utf8) {
                std::fwrite(utf8.data(), 1, utf8.size(), trace.get());
                std::fflush(trace.get());
            });
        }
        app.InitInstance();
    }
    if (plugger.joinable()) {
        SetEvent(arrival);
        plugger.join();
        CloseHandle(arrival);
    }
    WriteReport(options.reportPath, Verdict(options, pad, image));
    return 0;
}
