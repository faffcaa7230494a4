// --backup in the terminal: refused where the controller cannot read its flash (application
// mode), and once an update has ended, where the backup is and its sum, with the way back.
#include "app/globals.h"
#include "app/updateDlg.h"
#include "terminal/CliTexts.h"
#include "terminal/TerminalHost.h"
#include "terminal/TerminalText.h"

namespace term {

bool TerminalHost::RefusedBackup() {
    if (m_config.backup.empty() || g_bBootMode.load() != 0) return false;
    Conclude(Outcome::kUsage, T(Txt::kBackupAppMode));
    return true;
}

bool TerminalHost::ConcludedFailedBackup() {
    if (m_dlg->m_Backup.status != boot::BackupResult::Status::kFailed) return false;
    Conclude(Outcome::kUpdateFailed, T(Txt::kResBackupFailed));
    return true;
}

void TerminalHost::ReportBackup() {
    const boot::BackupResult& backup = m_dlg->m_Backup;
    if (backup.status != boot::BackupResult::Status::kSaved) return;
    m_console.Line(Tf(Txt::kBackupSaved, Escaped(backup.path).c_str(), backup.sha256.c_str()));
    m_console.Line(Tf(Txt::kBackupRestore, Escaped(backup.path).c_str()));
    m_console.Event(JsonLine("backup")
                        .Str("path", backup.path)
                        .Str("sha256", backup.sha256)
                        .Int("bytes", static_cast<int64_t>(backup.bytes)));
}

}  // namespace term
