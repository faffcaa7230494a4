// Where the window keeps the copies of what its updates replace: the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share), one file per update named by the controller, the
// firmware it held and the time, so that a list of them reads as a history.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace gui {

// $XDG_DATA_HOME/orvane-update/backups (an XDG_DATA_HOME that is not absolute is ignored, as
// the XDG base directory rules say), else $HOME/.local/share/orvane-update/backups.
std::string BackupFolder();

// "orvane-PPPP-TT-firmware-1.02-20261218-120653.dat": product ID and type in hex, the version
// the controller ran, and the local time.
std::string BackupFileName(uint16_t productId, uint8_t deviceType, uint32_t version,
                           const std::tm& when);

// `folder`/`name`, or with "-2", "-3"... before the extension where that (or its .sha256) is
// taken already: a backup never replaces an earlier one, and two updates in one second must not
// make the second one fail.
std::string FreeBackupPath(const std::string& folder, const std::string& name);

}  // namespace gui
