// The Windows window's run: the Win32 host with what the shared run (run/) adds around the
// dialog, said in the window's boxes. As the Linux window, it
//   - checks the chosen package at once (run::CheckPackageForUpdate, the checksum file beside
//     it included), before the version question, and refuses it in a box of its class;
//   - after a success, watches for the controller's return (run::UpdateRun): back in application
//     mode with the package's version the success label stays, and the title shows it; anything
//     else takes the label back and says in a box what happened and what to do;
//   - says in a box when the controller could not be opened at the press;
//   - with several controllers attached asks which one the update is for, and follows it by its
//     place until its result is known.
// What it learns goes to run::UpdateRun, which decides; this class only says it.
#pragma once

#include <memory>
#include <string>

#include "device/ControllerPort.h"
#include "platform/Clock.h"
#include "run/DialogRun.h"
#include "run/UpdateRun.h"
#include "windows/Win32DialogHost.h"

class CUpdateDlg;

namespace plat {

class WindowsRun : public Win32DialogHost {
  public:
    struct Config {
        plat::IClock* clock = nullptr;  // the dialog's clock; the return's bound is on it
        // The controller the channel follows by its place, or null: no choice among several.
        std::shared_ptr<dev::FollowedPlace> followed;
        // Asks which of several controllers the update is for (a list box over the window).
        run::AskController ask;
    };

    WindowsRun(HINSTANCE instance, Config config);

    // How the last update ended, its return included; kNone while none has.
    run::Outcome Result() const { return m_outcome; }

    int RunModal(CDialogBase& dlg) override;
    void SetWindowText(const std::wstring& text) override;
    void ShowItem(int id, bool show) override;
    void ReportPhase(const PhaseProgress& progress) override;
    int MessageBox(const std::wstring& text, const std::wstring* caption, unsigned type,
                   BoxKind kind) override;
    bool GetOpenFileName(const FileDialogRequest& request, std::wstring& path) override;
    // The file dialog with the bytes the package check judged: the update writes those.
    bool ChooseFile(const FileDialogRequest& request, ChosenFile& chosen) override;
    void PostDeviceChange(uint32_t code) override;

  protected:
    void OnButtonPressed(int id) override;
    void AfterPosted() override;
    void OnTick() override;

  private:
    bool ChooseBeforePress();
    void FollowTheUpdatedController();
    void ReleaseFollowed();
    void OnUpdateEnded();
    void CheckReturn();
    // A box of the window's own (not the dialog's): the dialog's caption, and no facts taken.
    void Tell(const std::string& text, unsigned icon, BoxKind kind);

    Config m_config;
    CUpdateDlg* m_dlg = nullptr;
    run::Outcome m_outcome = run::Outcome::kNone;
    // The update's facts, fed from both threads (it guards them itself).
    run::UpdateRun m_run;
    // The bytes of the package just checked, from GetOpenFileName to ChooseFile (the worker's).
    FileBytes m_checkedBytes;

    // User-interface thread only.
    bool m_followingForUpdate = false;
    bool m_inAfterPosted = false;
    bool m_afterPostedAgain = false;
};

}  // namespace plat
