// What the shared run reads of the dialog and asks of it at the press: the facts of an update's
// end as the dialog shows them, and the choice among several controllers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "device/ControllerPort.h"
#include "run/UpdateRun.h"

class CUpdateDlg;

namespace run {

// What the dialog shows once its worker has ended; `successShown`: the host shows the success
// label.
DialogEnd DialogEndOf(CUpdateDlg& dlg, bool successShown);

// Asks the user which of the controllers listed the update is for: its index, or nothing when
// the question was cancelled.
using AskController =
    std::function<std::optional<size_t>(const std::vector<dev::ListedController>& listed)>;

enum class PressChoice {
    kGoOn,       // one controller (or one followed already): the press goes on as it is
    kChosen,     // the user chose one: it is followed by its place from now on
    kCancelled,  // the question was cancelled: nothing starts
    kGone,       // the one chosen could not be identified or updated: nothing starts
};

// At the press, with several controllers attached and none followed yet: asks which one, follows
// it and identifies it, so that the mode, the version and the title the update starts from are
// its own. kGone releases it again.
PressChoice ChooseBeforePress(CUpdateDlg& dlg, dev::FollowedPlace& followed,
                              const AskController& ask);

}  // namespace run
