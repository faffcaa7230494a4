// The shipped Windows program: the dialog on the system's HID devices and the real clock, with
// the support options of windows/CommandLine.h.
#include <memory>

#include "device/ControllerPort.h"
#include "device/hid_win32.h"
#include "windows/CommandLine.h"
#include "windows/SupportFiles.h"
#include "windows/UpdateApp.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    static plat::RealClock clock;
    const win::ParsedCommandLine line =
        win::ParseProgramCommandLine(win::ArgumentsOf(GetCommandLineW()));
    win::SupportFiles support;
    if (const std::optional<int> exitCode = win::StartSupport(line, clock, support)) {
        return *exitCode;
    }
    // As on Linux: the channel sees only the controller followed by its place once one is
    // followed (chosen among several, or the one updated from the press on), and a second
    // backend tells the channel's event filter whether that place changed.
    auto followed = std::make_shared<dev::FollowedPlace>();
    std::unique_ptr<dev::IHidBackend> backend =
        dev::MakeFollowingBackend(support.Wrap(dev::MakeWin32HidBackend()), followed,
                                  support.Wrap(dev::MakeWin32HidBackend()));
    run::Outcome outcome = run::Outcome::kNone;
    {
        CUpdateApp app(instance, std::move(backend), clock);
        app.SetTraceCopy(support.TraceSink());
        app.SetFollowed(followed);
        app.InitInstance();
        outcome = app.Result();
    }
    support.Finish(outcome);
    return 0;
}
