// The window's line on the controller attached. The greyed button alone does not say why
// nothing can be pressed, and the title is not where a person looks for the controller's mode:
// the line says what to do while there is no controller, and once there is one, which mode it
// is in (the boot loader's update differs) and the firmware it runs.
#include <QLabel>

#include "app/Versions.h"
#include "app/globals.h"
#include "app/updateDlg.h"
#include "gui/GuiTexts.h"
#include "gui/WindowRun.h"

namespace gui {

void WindowRun::ShowController() {
    // During an update the channel is the worker's, and the line says what it said at the press;
    // once the worker has ended (and been joined) the channel is this thread's again.
    if (!Window() || !m_dlg || m_dlg->IsUpdateRunning()) return;
    QString line;
    if (!m_dlg->m_hid.m_bDevicePresent) {
        line = Q(Gt::kNoController);
    } else {
        const bool bootLoader = g_bBootMode.load() != 0;
        const uint32_t version = g_CurDevVersion.load();
        // The version is the identification's: before it has run, only the mode is known.
        const bool read = m_dlg->Identified().known && version != kVersionUnknown;
        const std::string text = versions::VersionText(version);
        if (bootLoader) {
            line = !read                      ? Q(Gt::kInBootLoaderUnread)
                   : version == kVersionBlank ? Q(Gt::kInBootLoaderBlank)
                                              : Q(Tf(Gt::kInBootLoader, text.c_str()));
        } else {
            line = read ? Q(Tf(Gt::kInApplication, text.c_str())) : Q(Gt::kInApplicationUnread);
        }
    }
    Window()->SetControllerLine(line);
}

}  // namespace gui
