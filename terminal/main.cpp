// orvane-update: the updater on a Linux terminal. The dialog, the channel and both update
// procedures are the same as on Windows; the controller is reached through hidraw (or the
// built-in simulated controller with --simulate) and the window is the terminal.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "package/PackageWriter.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "sim/SimController.h"
#include "terminal/Controllers.h"
#include "terminal/Info.h"
#include "terminal/MultiUpdate.h"
#include "terminal/Options.h"
#include "terminal/PackageGate.h"
#include "terminal/Signals.h"
#include "terminal/StandardOutput.h"
#include "terminal/TerminalHost.h"
#ifdef ORV_HAVE_LINUX_DEVICE
#include "device/hid_linux.h"
#endif

namespace {

constexpr const char* kProgram = "orvane-update";

// The demo package: one image for the simulated controller's boot loader (its product and
// device type), and one record with product ID 0 and type 0, which is what an application-mode
// update looks for (no boot-loader identification has filled in the controller's IDs).
constexpr uint32_t kDemoImageAddress = 0x08004000;
constexpr uint32_t kDemoImageBytes = 0x3000;
constexpr uint32_t kDemoVersion = 110;  // 1.10, newer than the simulated controller's 1.02
constexpr uint8_t kDemoSeed = 0x5D;
constexpr uint32_t kSimulatedFlashBytes = 0x200000;  // 2 MiB of main flash

// The simulated controller of --simulate, in `mode`.
sim::ControllerConfig SimulatedController(term::Simulate mode) {
    sim::ControllerConfig config;
    config.mode =
        mode == term::Simulate::kBootLoader ? sim::Mode::kBootLoader : sim::Mode::kApplication;
    // Room for a package of a few MiB, and no report log: the log would grow the program's
    // memory with the image, and nobody reads it here.
    config.mainFlashSize = kSimulatedFlashBytes;
    config.keepLog = false;
    return config;
}

// The demo package lives in a folder of its own and goes with the program, whichever way the
// program ends (a signal included: signals end the program through its normal exit).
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

// How a run ended: its exit code, and for a run of the window (an update, a dry run, an
// interactive session) the name of its outcome.
struct RunEnd {
    int exitCode;
    const char* outcome = nullptr;
};

// An error before the window opens: on standard error, and as the result event with --json.
RunEnd FailEarly(term::Console& console, term::Outcome outcome, const std::string& message) {
    console.Error(message);
    console.Event(term::JsonLine("result")
                      .Str("outcome", term::OutcomeName(outcome))
                      .Int("exit_code", term::ExitCodeOf(outcome))
                      .Str("message", message));
    return {term::ExitCodeOf(outcome)};
}

RunEnd Run(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // Numbers in versions, rates and JSON always take a decimal point.
    std::setlocale(LC_NUMERIC, "C");
    // First, before any thread exists: the signals are blocked everywhere but in the watch.
    term::SignalWatch signals;

    const term::Options options =
        term::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!options.error.empty()) {
        std::fprintf(stderr, "%s: %s\n%s\n", kProgram, options.error.c_str(),
                     term::Tf(term::Txt::kErrTryHelp, kProgram).c_str());
        return {term::kExitUsage};
    }
    if (options.help) {
        std::fputs(term::UsageText(kProgram).c_str(), stdout);
        return {term::kExitUpdated};
    }
    if (options.version) {
        std::fputs(term::VersionLine(kProgram).c_str(), stdout);
        return {term::kExitUpdated};
    }
    if (options.trace) {
        plat::SetDebugSink([](const std::string& text) {
            std::fputs(text.c_str(), stderr);
            std::fflush(stderr);
        });
    } else {
        plat::SetDebugSink(nullptr);
    }

    plat::RealClock clock;
    term::Console::Mode mode;
    mode.terminal = isatty(STDOUT_FILENO) == 1;
    mode.json = options.json;
    mode.verbose = options.verbose;
    mode.quiet = options.quiet;
    term::Console console(stdout, stderr, mode, clock);

    if (options.command == term::Command::kInfo) {
        return {term::RunInfo(options.package, options.sha256, console, &signals)};
    }
    if (options.command == term::Command::kList && options.simulate != term::Simulate::kNone) {
        // What list prints, without a controller: the simulated one, alone on its bus.
        sim::ControllerConfig config = SimulatedController(options.simulate);
        config.listedPath = plat::Widen(term::T(term::Txt::kSimulatedPath));
        sim::Bus bus;
        bus.Plug(config);
        return {term::RunList(
            console, [&bus, &clock] { return sim::MakeSimBackend(bus, clock); }, clock, stdout)};
    }
    if (options.command == term::Command::kList) {
#ifdef ORV_HAVE_LINUX_DEVICE
        return {term::RunList(console, dev::MakeLinuxHidBackend, clock, stdout)};
#else
        return FailEarly(console, term::Outcome::kUsage, "built without the hidraw backend");
#endif
    }

    std::string package;
    if (!options.package.empty()) {
        // The package is checked before anything else happens, the controller untouched.
        const term::PackageVerdict verdict =
            term::CheckPackageFile(options.package, options.sha256);
        if (verdict.outcome != term::Outcome::kNone) {
            return FailEarly(console, verdict.outcome, verdict.message);
        }
        char resolved[PATH_MAX];
        if (!realpath(options.package.c_str(), resolved)) {
            return FailEarly(
                console, term::Outcome::kPackageUnreadable,
                term::Tf(term::Txt::kPkgUnreadable, options.package.c_str(), std::strerror(errno)));
        }
        package = resolved;
    }

    std::unique_ptr<term::Keyboard> keyboard;
    // A dry run asks nothing: it runs as --yes does, without pressing.
    const bool interactive = !options.yes && !options.dryRun;
    if (interactive) {
        keyboard = std::make_unique<term::Keyboard>(STDIN_FILENO,
                                                    signals.Started() ? signals.WakeFd() : -1);
    }
    // The bus outlives the dialog: the simulated backend inside the dialog's channel uses it.
    std::unique_ptr<sim::Bus> bus;
    sim::Controller* simulated = nullptr;
    DemoPackage demo;
    DialogServices services;
    std::shared_ptr<dev::FollowedPlace> followed;
    services.clock = &clock;
    if (options.simulate != term::Simulate::kNone) {
        const sim::ControllerConfig config = SimulatedController(options.simulate);
        bus = std::make_unique<sim::Bus>();
        simulated = &bus->Plug(config);
        services.backend = sim::MakeSimBackend(*bus, clock);
        if (package.empty()) {
            if (!WriteDemoPackage(config, demo)) {
                return FailEarly(
                    console, term::Outcome::kPackageUnreadable,
                    term::Tf(term::Txt::kPkgUnreadable, "demo-firmware.dat", std::strerror(errno)));
            }
            // With --yes the demo is the package; a user at the keyboard picks it (or another)
            // at the package question, as with a real controller.
            if (options.yes || options.dryRun) package = demo.path;
        }
        console.Line(
            term::Tf(term::Txt::kSimulatedLine,
                     term::T(config.mode == sim::Mode::kBootLoader ? term::Txt::kModeBoot
                                                                   : term::Txt::kModeApp)));
        if (!demo.path.empty()) {
            console.Line(term::Tf(term::Txt::kDemoPackageLine, demo.path.c_str()));
        }
    } else {
#ifdef ORV_HAVE_LINUX_DEVICE
        if (options.all) {
            return {term::RunAll(options, package, term::ThisProgram(argv[0]), console,
                                 signals.Started() ? &signals : nullptr, dev::MakeLinuxHidBackend,
                                 clock)};
        }
        const term::ControllerChoice choice = term::ChooseController(
            options.device, !options.yes, console, keyboard.get(), dev::MakeLinuxHidBackend, clock);
        if (choice.exitCode) return {*choice.exitCode};
        // The chosen controller is followed for the whole run; without a choice, the one being
        // updated is followed from the press of the button on (the host decides).
        followed = std::make_shared<dev::FollowedPlace>(choice.place);
        services.backend = dev::MakeFollowingBackend(dev::MakeLinuxHidBackend(), followed,
                                                     dev::MakeLinuxHidBackend());
#else
        return FailEarly(console, term::Outcome::kUsage,
                         "built without the hidraw backend; use --simulate");
#endif
    }

    term::TerminalHost::Config config;
    config.interactive = interactive;
    config.verify = options.verify;
    config.sha256 = options.sha256;
    config.dryRun = options.dryRun;
    config.package = package;
    config.waitSeconds = options.waitSeconds;
    config.allowOlder = options.allowOlder;
    config.simulated = simulated != nullptr;
    config.followed = followed;
    if (simulated && !demo.path.empty() && options.yes) {
        const sim::Mode startMode = simulated->Config().mode;
        config.afterUpdate = [&console, simulated, startMode, &demo] {
            const bool landed = DemoLanded(*simulated, startMode, demo);
            console.Line(term::T(landed ? term::Txt::kCheckDemoGood : term::Txt::kCheckDemoBad));
            return landed;
        };
    }
    term::TerminalHost host(console, keyboard.get(), signals.Started() ? &signals : nullptr, clock,
                            config);
    {
        CUpdateDlg dlg(std::move(services));
        dlg.DoModal(host);
        dlg.WaitForWorker();
    }
    // The watch must not post to the host once the host is gone.
    signals.SetListener(nullptr);
    return {term::ExitCodeOf(host.Result()), term::OutcomeName(host.Result())};
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is printed: a failed write of standard output is an error of the run.
    term::WatchStandardOutput();
    const RunEnd end = Run(argc, argv);
    std::string message;
    const int exitCode =
        term::ExitCodeAfterOutput(end.exitCode, term::CloseStandardOutput(), end.outcome, message);
    if (!message.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return exitCode;
}
