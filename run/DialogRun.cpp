/*
 * Reads an update's end out of the dialog, and settles before the press which of several
 * controllers is meant. Both functions depend on the dialog's latest identification; the
 * boot-loader flag comes from a global, so DialogEndOf has to run before another identification
 * replaces it.
 */
#include "run/DialogRun.h"

#include "app/globals.h"
#include "app/resource.h"
#include "app/updateDlg.h"

namespace run {

DialogEnd DialogEndOf(CUpdateDlg& dlg, bool successShown) {
    DialogEnd end;
    end.succeeded = successShown;
    end.verifyMismatch = dlg.m_VerifyResult == VerifyResult::kMismatch;
    end.verifyNotPossible = dlg.m_VerifyResult == VerifyResult::kNotPossible;
    end.abortRequested = dlg.IsAbortRequested();
    end.begunWriting = dlg.HasBegunWriting();
    end.endSent = dlg.IsEndSent();
    end.openProblem = !dlg.m_hid.Backend().LastOpenProblem().empty();
    end.bootLoader = g_bBootMode.load() != 0;
    return end;
}

PressChoice ChooseBeforePress(CUpdateDlg& dlg, dev::FollowedPlace& followed,
                              const AskController& ask) {
    if (followed.Get()) return PressChoice::kGoOn;
    const std::vector<dev::ListedController> listed = dev::ListControllers(dlg.m_hid.Backend());
    if (listed.size() <= 1) return PressChoice::kGoOn;
    const std::optional<size_t> chosen = ask(listed);
    // An index outside the list is treated like a cancelled question, before anything is followed.
    if (!chosen || *chosen >= listed.size()) return PressChoice::kCancelled;
    followed.Follow(listed[*chosen].Place());
    // Identified now: the mode, the version and the title the update starts from are its own.
    dlg.OnDeviceChange(plat::kDbtDeviceArrival, 0);
    plat::IDialogHost* host = dlg.Host();
    // Presence alone is not enough: a disabled update button also ends in kGone, and the release
    // lets a later press ask again.
    if (dlg.m_hid.m_bDevicePresent && host && host->IsItemEnabled(IDC_BTN_USB_UPDATE)) {
        return PressChoice::kChosen;
    }
    followed.Release();
    return PressChoice::kGone;
}

}  // namespace run
