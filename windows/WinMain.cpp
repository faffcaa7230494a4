// The shipped Windows program: the dialog on the system's HID devices and the real clock.
#include "device/hid_win32.h"
#include "windows/UpdateApp.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    static plat::RealClock clock;
    CUpdateApp app(instance, dev::MakeWin32HidBackend(), clock);
    app.InitInstance();
    return 0;
}
