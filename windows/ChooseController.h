// The Windows program's question when several controllers are attached: which one to update.
// A small modal dialog with one row per controller (product, mode, firmware version when it is
// known, place), OK and Cancel, in the user's language and at the monitor's scale; Enter is OK
// and Escape is Cancel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/ControllerPort.h"
#include "platform/win32/Win32.h"

namespace win {

// The row of one controller as the list shows it: "1209:3002", its mode, its version ("1.02";
// empty when it is not known) and its place (the port, or the path where none is known).
struct ControllerRow {
    std::wstring product;
    std::wstring mode;
    std::wstring version;
    std::wstring place;
};
// `version`: the firmware's version word, when the controller was identified.
ControllerRow RowOf(const dev::ListedController& listed, std::optional<uint32_t> version);

// Asks which of `listed` to update, over `owner`. The index chosen; nothing when the user
// cancelled (Cancel, Escape, the close box) or the dialog could not be shown. `versions`, when
// given, holds the version of each listed controller in the same order (nothing where unknown).
std::optional<size_t> AskWhichController(HWND owner,
                                         const std::vector<dev::ListedController>& listed,
                                         const std::vector<std::optional<uint32_t>>& versions = {});

// The ids of the dialog's list, for tests and the window probe.
constexpr int kIdChooserList = 1101;
constexpr int kIdChooserText = 1102;

}  // namespace win
