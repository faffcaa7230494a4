// The window's backup: the folder and the name of each copy, the check box kept to what the
// controller allows, the request handed to the update at the press, and the file named in the
// success box.
#include "gui/WindowBackup.h"

#include <QLabel>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/Versions.h"
#include "app/globals.h"
#include "app/resource.h"
#include "app/updateDlg.h"
#include "gui/BackupPanel.h"
#include "gui/GuiTexts.h"
#include "gui/WindowRun.h"
#include "package/BackupFile.h"
#include "platform/Trace.h"

namespace gui {
namespace {

constexpr const char* kBackupSubfolder = "orvane-update/backups";
// Past this many copies in one second something else is wrong; the core then says the name is
// taken, and nothing is erased.
constexpr int kSameNameAttempts = 100;

}  // namespace

std::string BackupFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    if (dataHome && dataHome[0] == '/') {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && home[0] ? home : ".") / ".local" / "share";
    }
    return (base / kBackupSubfolder).string();
}

std::string BackupFileName(uint16_t productId, uint8_t deviceType, uint32_t version,
                           const std::tm& when) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &when);
    char controller[32];
    std::snprintf(controller, sizeof controller, "orvane-%04x-%02x", productId, deviceType);
    std::string name = std::string(controller) + "-firmware-" + versions::VersionText(version) +
                       "-" + stamp + ".dat";
    // A version word that is not one (a blank flash) must still give a plain file name.
    for (char& c : name) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
        if (!plain) c = '_';
    }
    return name;
}

std::string FreeBackupPath(const std::string& folder, const std::string& name) {
    const std::filesystem::path file(name);
    const std::string stem = file.stem().string();
    const std::string extension = file.extension().string();
    std::string path = (std::filesystem::path(folder) / name).string();
    for (int n = 2; n <= kSameNameAttempts; ++n) {
        if (!pkg::PathTaken(path) && !pkg::PathTaken(path + ".sha256")) break;
        path =
            (std::filesystem::path(folder) / (stem + "-" + std::to_string(n) + extension)).string();
    }
    return path;
}

void WindowRun::AllowBackup() {
    BackupPanel* panel = Window() ? Window()->Backup() : nullptr;
    if (!panel || !m_dlg) return;
    if (panel->FolderLine()->text().isEmpty()) panel->SetFolder(BackupFolder());
    // The button says whether a controller may be updated now: the window's own state. The
    // channel's is the worker's until it has ended, after its last check of the controller.
    const bool pressable = IsItemEnabled(IDC_BTN_USB_UPDATE) && !m_dlg->IsUpdateRunning();
    if (panel->Allow(g_bBootMode.load() != 0, pressable)) {
        Window()->Fit();
    }
}

void WindowRun::RequestBackup() {
    BackupPanel* panel = Window() ? Window()->Backup() : nullptr;
    m_dlg->m_BackupRequest = {};
    if (!panel || !panel->Wanted() || g_bBootMode.load() == 0) return;
    const std::string folder = BackupFolder();
    // A folder that cannot be made is left to the save, which then stops the update before its
    // erase and says why.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) ORV_TRACE("gui", "backup folder %s: %s\n", folder.c_str(), error.message().c_str());
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const IdentifiedController& identified = m_dlg->Identified();
    m_dlg->m_BackupRequest.path = FreeBackupPath(
        folder,
        BackupFileName(identified.productId, identified.deviceType, g_CurDevVersion.load(), local));
    ORV_TRACE("gui", "backup to %s\n", m_dlg->m_BackupRequest.path.c_str());
}

std::wstring WindowRun::WithBackupNamed(const std::wstring& successText) const {
    if (!m_dlg || m_dlg->m_Backup.status != boot::BackupResult::Status::kSaved) {
        return successText;
    }
    // The dialog's word as it says it, the line breaks at its end left out before the one added.
    std::wstring text = successText;
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    return text + L"\n\n" + plat::Widen(Tf(Gt::kBackupKept, m_dlg->m_Backup.path.c_str()));
}

}  // namespace gui
