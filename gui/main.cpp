// orvane-update-gui: the updater's window on Linux. The dialog, the channel and both update
// procedures are the Windows program's; the window is Qt's, the controller is reached through
// hidraw (or the built-in simulated controller with --simulate), and the run's decisions come
// from run/ as in the terminal program.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/updateDlg.h"
#include "gui/AppIcon.h"
#include "gui/GuiTexts.h"
#include "gui/WindowRun.h"
#include "orv_version.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "run/Outcome.h"
#include "sim/DemoPackage.h"
#include "sim/SimController.h"
#ifdef ORV_HAVE_LINUX_DEVICE
#include "device/hid_linux.h"
#endif

namespace {

constexpr const char* kProgram = "orvane-update-gui";

struct Options {
    bool help = false;
    bool version = false;
    bool trace = false;
    std::optional<sim::Mode> simulate;
    std::string error;
};

// Qt's own options (QGuiApplication and QApplication take them from the command line), with
// whether each takes a value: passed on to Qt, never refused here.
bool IsQtOption(const std::string& argument, bool* takesValue) {
    static const char* const kWithValue[] = {"-platform",
                                             "-platformpluginpath",
                                             "-platformtheme",
                                             "-plugin",
                                             "-qwindowgeometry",
                                             "-qwindowicon",
                                             "-qwindowtitle",
                                             "-display",
                                             "-geometry",
                                             "-title",
                                             "-name",
                                             "-style",
                                             "-stylesheet",
                                             "-session"};
    static const char* const kAlone[] = {"-reverse", "-nograb",      "-dograb",
                                         "-sync",    "-widgetcount", "-testability"};
    for (const char* option : kWithValue) {
        if (argument == option || argument == std::string("-") + option) {
            *takesValue = true;
            return true;
        }
    }
    for (const char* option : kAlone) {
        if (argument == option || argument == std::string("-") + option) {
            *takesValue = false;
            return true;
        }
    }
    return false;
}

// Read before Qt starts, so that --help, --version and a bad argument are answered without a
// display.
Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::string value;
        bool takesValue = false;
        if (argument == "-h" || argument == "--help") {
            options.help = true;
        } else if (argument == "-V" || argument == "--version") {
            options.version = true;
        } else if (argument == "--trace") {
            options.trace = true;
        } else if (argument == "--simulate" || argument.rfind("--simulate=", 0) == 0) {
            if (argument == "--simulate") {
                value = i + 1 < argc ? argv[++i] : "";
            } else {
                value = argument.substr(std::strlen("--simulate="));
            }
            if (value == "boot") {
                options.simulate = sim::Mode::kBootLoader;
            } else if (value == "app") {
                options.simulate = sim::Mode::kApplication;
            } else {
                options.error = gui::Tf(gui::Gt::kErrSimulate, kProgram, value.c_str());
                return options;
            }
        } else if (IsQtOption(argument, &takesValue)) {
            if (takesValue) ++i;
        } else {
            options.error = gui::Tf(gui::Gt::kErrArgument, kProgram, argument.c_str(), kProgram);
            return options;
        }
    }
    return options;
}

// Whether Qt has a screen to open the window on: a desktop session, or a platform named.
bool HasDisplay(int argc, char** argv) {
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return true;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-platform" || argument == "--platform") return true;
    }
    return false;
}

// SIGTERM (the session ends), SIGHUP and SIGINT (Ctrl+C where the program was started): written
// to a socket the window watches, so that they are handled on its thread between its events.
int g_signalSocket[2] = {-1, -1};

void OnSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // Non-blocking: a signal that finds the socket full is one of those already told.
    [[maybe_unused]] const ssize_t written = write(g_signalSocket[1], &byte, 1);
    errno = saved;
}

// The signals end the window as a closed session does: without a question, a running update
// stopped at its next safe point (the demo package then goes with the program).
std::unique_ptr<QSocketNotifier> WatchSignals(gui::WindowRun& host) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalSocket) != 0) {
        return nullptr;
    }
    auto notifier = std::make_unique<QSocketNotifier>(g_signalSocket[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [&host] {
        char bytes[16];
        while (read(g_signalSocket[0], bytes, sizeof bytes) > 0) {
        }
        host.EndWithoutQuestion();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) sigaction(signal, &action, nullptr);
    return notifier;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // Numbers in versions always take a decimal point.
    std::setlocale(LC_NUMERIC, "C");
    const Options options = ParseOptions(argc, argv);
    if (!options.error.empty()) {
        std::fputs(options.error.c_str(), stderr);
        return run::kExitUsage;
    }
    if (options.help) {
        std::fputs(gui::Tf(gui::Gt::kUsage, kProgram).c_str(), stdout);
        return run::kExitUpdated;
    }
    if (options.version) {
        std::printf("%s %s\n", kProgram, ORV_VERSION_STRING);
        return run::kExitUpdated;
    }
    if (!HasDisplay(argc, argv)) {
        std::fputs(gui::Tf(gui::Gt::kErrNoDisplay, kProgram).c_str(), stderr);
        return run::kExitUsage;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kProgram));
    QApplication::setApplicationVersion(QString::fromLatin1(ORV_VERSION_STRING));
    // The desktop entry's name (gui/desktop): the desktop groups the window under its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.orvane.OrvaneUpdate"));
    QApplication::setWindowIcon(gui::AppIcon());
    // The window ends the program; a box closed last must not end it first.
    QApplication::setQuitOnLastWindowClosed(false);

    plat::TraceToStandardError(options.trace);

    plat::RealClock clock;
    gui::WindowRun::Config config;
    config.clock = &clock;
    DialogServices services;
    services.clock = &clock;
    // The bus outlives the dialog: the simulated backend inside the dialog's channel uses it.
    std::unique_ptr<sim::Bus> bus;
    sim::DemoPackage demo;
    if (options.simulate) {
        sim::ControllerConfig controller;
        controller.mode = *options.simulate;
        controller.mainFlashSize = sim::kDemoFlashBytes;
        // No report log: it would grow the program's memory with the image, and nobody reads it.
        controller.keepLog = false;
        bus = std::make_unique<sim::Bus>();
        bus->Plug(controller);
        services.backend = sim::MakeSimBackend(*bus, clock);
        if (!demo.Write(controller)) {
            std::fputs(gui::Tf(gui::Gt::kErrDemo, kProgram, std::strerror(errno)).c_str(), stderr);
            return run::ExitCodeOf(run::Outcome::kPackageUnreadable);
        }
        config.demoPackage = demo.Path();
    } else {
#ifdef ORV_HAVE_LINUX_DEVICE
        // Several controllers: the window asks which one at the press, and the channel then
        // sees that one alone; the one being updated is followed by its port until its result.
        config.followed = std::make_shared<dev::FollowedPlace>();
        services.backend = dev::MakeFollowingBackend(dev::MakeLinuxHidBackend(), config.followed,
                                                     dev::MakeLinuxHidBackend());
#else
        std::fprintf(stderr, "%s: built without the hidraw backend; use --simulate\n", kProgram);
        return run::kExitUsage;
#endif
    }

    gui::WindowRun host(config);
    const std::unique_ptr<QSocketNotifier> signalWatch = WatchSignals(host);
    {
        CUpdateDlg dlg(std::move(services));
        dlg.DoModal(host);
        // The dialog ends only once no update runs; what a worker posted after the window
        // closed still runs before the dialog goes.
        dlg.WaitForWorker();
        host.RunPosted();
    }
    return run::ExitCodeOf(host.Result());
}
