// orvane-update: the updater on a Linux terminal. The dialog, the channel and both update
// procedures are the same as on Windows; the controller is reached through hidraw (or the
// built-in simulated controller with --simulate) and the window is the terminal.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "package/PackageWriter.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/terminal/Options.h"
#include "platform/terminal/TerminalHost.h"
#include "sim/SimController.h"
#ifdef ORV_HAVE_LINUX_DEVICE
#include "device/hid_linux.h"
#endif

namespace {

// The demo package: one image for the simulated controller's boot loader (its product and
// device type), and one record with product ID 0 and type 0, which is what an application-mode
// update looks for (no boot-loader identification has filled in the controller's IDs).
constexpr uint32_t kDemoImageAddress = 0x08004000;
constexpr uint32_t kDemoImageBytes = 0x3000;
constexpr uint32_t kDemoVersion = 110;  // 1.10, newer than the simulated controller's 1.02
constexpr uint8_t kDemoSeed = 0x5D;
constexpr uint32_t kSimulatedFlashBytes = 0x200000;  // 2 MiB of main flash

struct DemoPackage {
    std::string folder;
    std::string path;
    std::vector<uint8_t> image;

    ~DemoPackage() {
        if (!path.empty()) unlink(path.c_str());
        if (!folder.empty()) rmdir(folder.c_str());
    }
};

bool WriteDemoPackage(const sim::ControllerConfig& controller, DemoPackage& demo) {
    demo.image = pkg::PatternImage(kDemoImageBytes, kDemoSeed);
    pkg::ImageRecord boot;
    boot.version = kDemoVersion;
    boot.address = kDemoImageAddress;
    boot.productId = controller.gamepadProductId;
    boot.deviceType = controller.deviceType;
    boot.body = demo.image;
    pkg::ImageRecord app = boot;
    app.productId = 0;
    app.deviceType = 0;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-demo-XXXXXX";
    if (!mkdtemp(pattern.data())) return false;
    demo.folder = pattern;
    demo.path = demo.folder + "/demo-firmware.dat";
    return pkg::WritePackageFile(demo.path, pkg::BuildPackage({boot, app}));
}

// After a simulated update: does the controller hold what the demo package carried?
bool DemoLanded(sim::Controller& controller, sim::Mode startMode, const DemoPackage& demo) {
    if (startMode == sim::Mode::kBootLoader) {
        return controller.ReadFlash(kDemoImageAddress, kDemoImageBytes) == demo.image;
    }
    return controller.ReceivedImage() == demo.image && controller.EndReceived();
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    const std::string program = "orvane-update";
    term::Options options = term::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!options.error.empty()) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), options.error.c_str(),
                     program.c_str());
        return term::kExitUsage;
    }
    if (options.help) {
        std::fputs(term::UsageText(program).c_str(), stdout);
        return term::kExitUpdated;
    }
    if (options.trace) {
        plat::SetDebugSink([](const std::string& text) {
            std::fputs(text.c_str(), stderr);
            std::fflush(stderr);
        });
    } else {
        plat::SetDebugSink(nullptr);
    }

    std::string package;
    if (!options.package.empty()) {
        char resolved[PATH_MAX];
        if (!realpath(options.package.c_str(), resolved) || access(resolved, R_OK) != 0) {
            std::fprintf(stderr, "%s: cannot read the package %s: %m\n", program.c_str(),
                         options.package.c_str());
            return term::kExitUsage;
        }
        package = resolved;
    }

    plat::RealClock clock;
    // The bus outlives the dialog: the simulated backend inside the dialog's channel uses it.
    std::unique_ptr<sim::Bus> bus;
    sim::Controller* simulated = nullptr;
    DemoPackage demo;
    DialogServices services;
    services.clock = &clock;
    if (options.simulate != term::Simulate::kNone) {
        sim::ControllerConfig config;
        config.mode = options.simulate == term::Simulate::kBootLoader ? sim::Mode::kBootLoader
                                                                      : sim::Mode::kApplication;
        // Room for a package of a few MiB, and no report log: the log would grow the program's
        // memory with the image, and nobody reads it here.
        config.mainFlashSize = kSimulatedFlashBytes;
        config.keepLog = false;
        bus = std::make_unique<sim::Bus>();
        simulated = &bus->Plug(config);
        services.backend = sim::MakeSimBackend(*bus, clock);
        if (package.empty()) {
            if (!WriteDemoPackage(config, demo)) {
                std::fprintf(stderr, "%s: cannot write the demo package: %m\n", program.c_str());
                return term::kExitUsage;
            }
            // With --yes the demo is the package; a user at the keyboard picks it (or another)
            // at the package question, as with a real controller.
            if (options.yes) package = demo.path;
        }
        std::printf("Simulated controller in %s mode\n",
                    config.mode == sim::Mode::kBootLoader ? "boot-loader" : "application");
        if (!demo.path.empty()) std::printf("Demo package: %s\n", demo.path.c_str());
        std::fflush(stdout);
    } else {
#ifdef ORV_HAVE_LINUX_DEVICE
        services.backend = dev::MakeLinuxHidBackend();
#else
        std::fprintf(stderr, "%s: built without the hidraw backend; use --simulate\n",
                     program.c_str());
        return term::kExitUsage;
#endif
    }

    term::Console console(stdout, isatty(STDOUT_FILENO) == 1);
    std::unique_ptr<term::Keyboard> keyboard;
    if (!options.yes) keyboard = std::make_unique<term::Keyboard>(STDIN_FILENO);
    term::InstallInterruptHandler();
    term::TerminalHost::Config config;
    config.interactive = !options.yes;
    config.package = package;
    config.waitSeconds = options.waitSeconds;
    term::TerminalHost host(console, keyboard.get(), config);
    {
        CUpdateDlg dlg(std::move(services));
        dlg.DoModal(host);
        dlg.WaitForWorker();
    }
    int exitCode = host.ExitCode();
    if (simulated && !demo.path.empty() && exitCode == term::kExitUpdated && options.yes) {
        const bool landed = DemoLanded(*simulated, simulated->Config().mode, demo);
        console.Line(landed ? "Check: the simulated controller holds the demo image"
                            : "Check: the simulated controller does NOT hold the demo image");
        if (!landed) exitCode = term::kExitUpdateFailed;
    }
    return exitCode;
}
