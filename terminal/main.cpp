// orvane-update: the updater on a Linux terminal. The dialog, the channel and both update
// procedures are the same as on Windows; the controller is reached through hidraw (or the
// built-in simulated controller with --simulate) and the window is the terminal.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "sim/DemoPackage.h"
#include "sim/SimController.h"
#include "terminal/Controllers.h"
#include "terminal/Info.h"
#include "terminal/MultiUpdate.h"
#include "terminal/Options.h"
#include "terminal/PackageGate.h"
#include "terminal/RecordReplay.h"
#include "terminal/Signals.h"
#include "terminal/StandardOutput.h"
#include "terminal/TerminalHost.h"
#ifdef ORV_HAVE_LINUX_DEVICE
#include "device/hid_linux.h"
#endif

namespace {

constexpr const char* kProgram = "orvane-update";

// The simulated controller of --simulate, in `mode`.
sim::ControllerConfig SimulatedController(term::Simulate mode) {
    sim::ControllerConfig config;
    config.mode =
        mode == term::Simulate::kBootLoader ? sim::Mode::kBootLoader : sim::Mode::kApplication;
    // Room for a package of a few MiB, and no report log: the log would grow the program's
    // memory with the image, and nobody reads it here.
    config.mainFlashSize = sim::kDemoFlashBytes;
    config.keepLog = false;
    return config;
}

using term::RunEnd;

// An error before the window opens: on standard error, and as the result event with --json.
RunEnd FailEarly(term::Console& console, term::Outcome outcome, const std::string& message) {
    console.Error(message);
    console.Event(term::JsonLine("result")
                      .Str("outcome", term::OutcomeName(outcome))
                      .Int("exit_code", term::ExitCodeOf(outcome))
                      .Str("message", message));
    return {term::ExitCodeOf(outcome)};
}

// Where a run's controllers come from: the system's HID stack (and with --record a recording of
// it), or with --replay a recording.
struct Controllers {
    run::BackendFactory make;
    // The simulated controller's backend as the run sees it (--simulate with --record).
    std::function<std::unique_ptr<dev::IHidBackend>(std::unique_ptr<dev::IHidBackend>)> wrap;
    // Called once the run's package is known (empty: none yet), before the first backend.
    std::function<void(const std::string& package)> packageKnown = [](const std::string&) {};
    // Where the interactive program's keys come from.
    int keyboardFd = STDIN_FILENO;
    // A replay: `make` is the recording, and nothing of the run may reach past it (a process of
    // its own would open the real controllers).
    std::string replayed;  // the recording's file
};

// The run the command line asks for, from the list or the package check on.
RunEnd RunWith(const term::Options& options, const std::string& argv0, term::Console& console,
               term::SignalWatch& signals, plat::IClock& clock, Controllers& controllers) {
    if (options.command == term::Command::kList && options.simulate != term::Simulate::kNone) {
        // What list prints, without a controller: the simulated one, alone on its bus.
        sim::ControllerConfig config = SimulatedController(options.simulate);
        config.listedPath = plat::Widen(term::T(term::Txt::kSimulatedPath));
        sim::Bus bus;
        bus.Plug(config);
        controllers.packageKnown({});
        const run::BackendFactory simulated = [&] {
            std::unique_ptr<dev::IHidBackend> backend = sim::MakeSimBackend(bus, clock);
            return controllers.wrap ? controllers.wrap(std::move(backend)) : std::move(backend);
        };
        return {term::RunList(console, simulated, clock, stdout)};
    }
    if (options.command == term::Command::kList) {
        if (!controllers.make) {
            return FailEarly(console, term::Outcome::kUsage, "built without the hidraw backend");
        }
        controllers.packageKnown({});
        return {term::RunList(console, controllers.make, clock, stdout)};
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
                term::Tf(term::Txt::kPkgUnreadable, term::Escaped(options.package).c_str(),
                         std::strerror(errno)));
        }
        package = resolved;
    }

    std::unique_ptr<term::Keyboard> keyboard;
    // A dry run asks nothing: it runs as --yes does, without pressing.
    const bool interactive = !options.yes && !options.dryRun;
    if (interactive) {
        keyboard = std::make_unique<term::Keyboard>(controllers.keyboardFd,
                                                    signals.Started() ? signals.WakeFd() : -1);
    }
    // The bus outlives the dialog: the simulated backend inside the dialog's channel uses it.
    std::unique_ptr<sim::Bus> bus;
    sim::Controller* simulated = nullptr;
    sim::DemoPackage demo;
    DialogServices services;
    std::shared_ptr<dev::FollowedPlace> followed;
    services.clock = &clock;
    if (options.simulate != term::Simulate::kNone) {
        const sim::ControllerConfig config = SimulatedController(options.simulate);
        bus = std::make_unique<sim::Bus>();
        simulated = &bus->Plug(config);
        if (package.empty()) {
            if (!demo.Write(config)) {
                return FailEarly(
                    console, term::Outcome::kPackageUnreadable,
                    term::Tf(term::Txt::kPkgUnreadable, "demo-firmware.dat", std::strerror(errno)));
            }
            // With --yes the demo is the package; a user at the keyboard picks it (or another)
            // at the package question, as with a real controller.
            if (options.yes || options.dryRun) package = demo.Path();
        }
        controllers.packageKnown(package);
        services.backend = sim::MakeSimBackend(*bus, clock);
        if (controllers.wrap) services.backend = controllers.wrap(std::move(services.backend));
        console.Line(
            term::Tf(term::Txt::kSimulatedLine,
                     term::T(config.mode == sim::Mode::kBootLoader ? term::Txt::kModeBoot
                                                                   : term::Txt::kModeApp)));
        if (!demo.Path().empty()) {
            console.Line(term::Tf(term::Txt::kDemoPackageLine, demo.Path().c_str()));
        }
    } else {
        if (!controllers.make) {
            return FailEarly(console, term::Outcome::kUsage,
                             "built without the hidraw backend; use --simulate");
        }
        controllers.packageKnown(package);
        if (options.all && !controllers.replayed.empty()) {
            return FailEarly(console, term::Outcome::kUsage,
                             term::Tf(term::Txt::kReplayCannotHonour,
                                      term::Escaped(controllers.replayed).c_str(), "--all",
                                      term::T(term::Txt::kReplayWhyAll)));
        }
        if (options.all) {
            return {term::RunAll(options, package, term::ThisProgram(argv0), console,
                                 signals.Started() ? &signals : nullptr, controllers.make, clock)};
        }
        const term::ControllerChoice choice = term::ChooseController(
            options.device, !options.yes, console, keyboard.get(), controllers.make, clock);
        if (choice.exitCode) return {*choice.exitCode};
        // The chosen controller is followed for the whole run; without a choice, the one being
        // updated is followed from the press of the button on (the host decides).
        followed = std::make_shared<dev::FollowedPlace>(choice.place);
        services.backend =
            dev::MakeFollowingBackend(controllers.make(), followed, controllers.make());
    }

    term::TerminalHost::Config config;
    config.interactive = interactive;
    config.verify = options.verify;
    if (!options.backup.empty())
        config.backup = std::filesystem::absolute(options.backup).lexically_normal().string();
    config.sha256 = options.sha256;
    config.dryRun = options.dryRun;
    config.package = package;
    config.waitSeconds = options.waitSeconds;
    config.allowOlder = options.allowOlder;
    config.allowReinstall = options.allowReinstall;
    config.simulated = simulated != nullptr;
    config.followed = followed;
    if (simulated && !demo.Path().empty() && options.yes) {
        const sim::Mode startMode = simulated->Config().mode;
        config.afterUpdate = [&console, simulated, startMode, &demo] {
            const bool landed = demo.Landed(*simulated, startMode);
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

// --replay FILE: the recorded command line, run against the recording; the exit code says
// whether this run did what the recorded one did.
RunEnd Replay(const term::Options& given, const std::string& argv0, term::Console& console,
              term::SignalWatch& signals, plat::RealClock& clock) {
    sim::DemoPackage demo;
    term::ReplayPlan plan = term::PlanReplay(given, clock, console, [&demo] {
        // The simulated controller's demo package is made the same every time.
        return demo.Write(SimulatedController(term::Simulate::kBootLoader)) ? demo.Path()
                                                                            : std::string();
    });
    if (!plan.problem.empty()) return FailEarly(console, term::Outcome::kUsage, plan.problem);
    Controllers controllers;
    const std::shared_ptr<dev::Replay> replay = plan.replay;
    controllers.make = [replay] { return replay->MakeBackend(); };
    controllers.replayed = given.replay;
    const int noKeys = plan.keyboardClosed ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    if (noKeys >= 0) controllers.keyboardFd = noKeys;
    // A signal stops the run as it stops an update; the recording's delays must not hold it.
    signals.SetWitness([replay](int) { replay->StopWaiting(); });
    // One taken before the witness was there is still waiting: nothing takes it before the run.
    if (signals.Pending() != 0) replay->StopWaiting();
    replay->StartPlayer();
    // The run keeps the recorded run's time, not this machine's: what it decides by the clock
    // it decides as the recorded run did.
    const RunEnd end =
        RunWith(plan.options, argv0, console, signals, replay->ProgramClock(), controllers);
    signals.SetWitness(nullptr);
    if (noKeys >= 0) close(noKeys);
    return {term::SayReplayVerdict(*replay, end, console)};
}

RunEnd Run(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // Numbers in versions, rates and JSON always take a decimal point.
    std::setlocale(LC_NUMERIC, "C");
    // First, before any thread exists: the signals are blocked everywhere but in the watch.
    term::SignalWatch signals;

    const std::vector<std::string> args(argv + 1, argv + argc);
    const term::Options options = term::ParseOptions(args);
    if (!options.error.empty()) {
        std::fprintf(stderr, "%s: %s\n%s\n", kProgram, term::Escaped(options.error).c_str(),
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
    plat::TraceToStandardError(options.trace);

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
    if (!options.replay.empty()) return Replay(options, argv[0], console, signals, clock);

    Controllers controllers;
#ifdef ORV_HAVE_LINUX_DEVICE
    controllers.make = dev::MakeLinuxHidBackend;
#endif
    // --record: the file is created before anything is done, and the recorder with the run's
    // package once it is known, before the first look at the controllers.
    std::shared_ptr<dev::Recorder> recorder;
    if (!options.record.empty()) {
        const std::string onto = term::RecordingOntoInput(options);
        if (!onto.empty()) return FailEarly(console, term::Outcome::kUsage, onto);
        // Without waiting: a FIFO nobody reads would hold the program here for ever.
        const int probe = open(options.record.c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
        if (probe < 0) {
            return FailEarly(
                console, term::Outcome::kUsage,
                term::Tf(term::Txt::kRecordCannotCreate, term::Escaped(options.record).c_str(),
                         errno == ENXIO ? "it is a FIFO that nobody reads" : std::strerror(errno)));
        }
        close(probe);
        controllers.packageKnown = [&](const std::string& package) {
            std::string problem;
            recorder = term::StartRecording(options, args, package, clock, console, problem);
            if (!recorder) {
                console.Error(term::Tf(term::Txt::kRecordStopped,
                                       term::Escaped(options.record).c_str(),
                                       term::Escaped(problem).c_str()));
            }
        };
        if (controllers.make) {
            controllers.make = [&recorder, make = controllers.make] {
                return recorder ? dev::MakeRecordingBackend(make(), recorder) : make();
            };
        }
        controllers.wrap = [&recorder](std::unique_ptr<dev::IHidBackend> inner) {
            return recorder ? dev::MakeRecordingBackend(std::move(inner), recorder)
                            : std::move(inner);
        };
    }
    const RunEnd end = RunWith(options, argv[0], console, signals, clock, controllers);
    // A run that ended before it looked at a controller (a package refused) is recorded too:
    // the recording says what it was and how it ended.
    if (!options.record.empty() && !recorder) controllers.packageKnown(options.package);
    if (recorder) term::FinishRecording(*recorder, options.record, end, console);
    return end;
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
