// The wait for the controller's restart after the end command, and its bound.
#include "appmode/RestartWait.h"

#include "app/Reasons.h"
#include "app/globals.h"
#include "app/updateDlg.h"
#include "appmode/AppProtocol.h"
#include "appmode/ReadStretch.h"
#include "platform/Trace.h"

namespace appmode {
namespace {

// How long the controller may take to restart once it has the end command. It copies the
// received image into place first (erasing and writing a few hundred KiB of flash: a few
// seconds at most) and then leaves the bus; 30 s leaves room for several times that.
constexpr uint64_t kRestartLimitMs = 30000;

}  // namespace

// After the end command a controller that took the image restarts into it: it leaves the bus.
// One that stays (it lost the command, or ignores it) still runs its old firmware, and saying
// "upgraded" then would be a lie. Messages that come meanwhile are still handled (a refusal of
// the end fails the update); failed reads are not answered, the session has nothing more to
// ask for.
bool AwaitRestart(CUpdateDlg& dlg) {
    plat::IClock& clock = dlg.Clock();
    ReadStretch waited;
    waited.Begin(clock.NowMs());
    for (;;) {
        if (dlg.IsAbortRequested()) {
            ORV_TRACE("updateDlg",
                      "update abandoned after the end command: the window is "
                      "closing\n");
            dlg.StopUpdate();
            return false;
        }
        if (g_bStopUpdate != 0) return false;
        if (g_bDeviceRemoved != 0) break;
        const uint32_t waitMs = dlg.m_hid.m_ReadTimeout;
        const uint32_t result = dlg.m_hid.ReadReport(g_RxReport, sizeof g_RxReport);
        if (result == dev::kReadFailed) break;
        if (result == dev::kReadOk) {
            dlg.OnDeviceMessage(&g_RxReport[kRxFrameOffset], g_RxReport[0]);
            waited.Charge(kFailedReadLeastMs);
        } else {
            waited.Charge(waitMs);
        }
        const uint64_t waitedMs = waited.ElapsedMs(clock.NowMs());
        if (g_bStopUpdate == 0 && waitedMs >= kRestartLimitMs) {
            dlg.FailUpdateWith(
                ReasonText(Reason::kAppNoRestart, static_cast<unsigned long long>(waitedMs)));
            return false;
        }
    }
    ORV_TRACE("updateDlg", "the controller left the bus after the end command: restarting\n");
    return true;
}

}  // namespace appmode
