// The wait for the controller's restart after the end command, a session's last step.
#pragma once

class CUpdateDlg;

namespace appmode {

// True once the controller has left the bus, restarting into the image it took: only then may
// the session say it succeeded. False when the wait ended otherwise: the window closing, the
// session ended meanwhile, or no restart within the bound (the update has failed, said already).
bool AwaitRestart(CUpdateDlg& dlg);

}  // namespace appmode
