// The backup an update may take before its first erase: every byte the update will erase and
// the version words it will rewrite, read through the boot loader's read command and saved as
// a package (package/BackupFile.h). Asked for by a front end through CUpdateDlg::m_Backup.
#pragma once

#include <cstdint>
#include <string>

#include "package/BackupFile.h"

class CUpdateDlg;

namespace boot {

// What a front end asks for, and what it learns once the worker has ended.
struct BackupRequest {
    std::string path;  // UTF-8; empty: no backup
    // Where the file goes; null: the file system (tests put a full disk in its place).
    pkg::FileWriter writer;
};

struct BackupResult {
    enum class Status {
        kNotRun,   // not asked for, or the update ended before it
        kSaved,    // `path` holds the backup, `sha256` its sum
        kFailed,   // `message`: the read or the file failed; nothing was erased
        kStopped,  // a stop came during it; nothing was erased
    };
    Status status = Status::kNotRun;
    std::string path;
    std::string sha256;
    uint64_t bytes = 0;  // read off the controller
    std::string message;
};

// Reads the range the update will erase (the main image's, and the module's when `wireless`)
// and the version words, and saves them. Nothing is sent but read commands.
BackupResult BackUpBeforeErase(CUpdateDlg& dlg, const BackupRequest& request, bool wireless);

// The read commands a backup sends for ranges of these lengths (the plan of a dry run).
uint32_t BackupReads(uint32_t mainLength, uint32_t moduleLength);

}  // namespace boot
