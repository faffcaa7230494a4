// The Linux window's run: the Qt host with what the core adds around the dialog, said the
// window's way. The dialog (CUpdateDlg) runs the update as on Windows; around it this class
//   - checks the chosen package at once (run::CheckPackageForUpdate), before the version
//     question, and refuses it in a box that says its class of problem and what to do;
//   - lets the dialog warn before a package that is not newer (its own box, Enter is Cancel);
//   - after a success, watches for the controller's return (run::ReturnWatch): the success label
//     then says which firmware the controller runs, or a box says that it did not come back, came
//     back in its boot loader or with another version;
//   - with several controllers attached asks which one the update is for, and follows the one
//     being updated by its USB port until its result is known;
//   - says in a box when a controller is there but may not be opened (the udev rule);
//   - in the boot loader, keeps a copy of what the update replaces when the user wants one
//     (the check box, on by default), and names the file in the success box.
// What it learns of an update goes to run::UpdateRun, which decides; this class only says it.
//
// The members are defined by concern: WindowRun.cpp what the window shows and asks (the boxes,
// the package's check), WindowUpdate.cpp an update from the press to its result,
// WindowBackup.cpp the copy of what an update replaces, WindowController.cpp the line on the
// controller attached.
#pragma once

#include <QTimer>
#include <memory>
#include <optional>
#include <string>

#include "device/ControllerPort.h"
#include "gui/QtDialogHost.h"
#include "platform/Clock.h"
#include "run/Outcome.h"
#include "run/UpdateEnd.h"
#include "run/UpdateRun.h"

class CUpdateDlg;

namespace gui {

class WindowRun : public QtDialogHost {
  public:
    // How often the window looks at the controller's return while it waits for it.
    static constexpr int kReturnTickMs = 200;

    struct Config {
        plat::IClock* clock = nullptr;  // the dialog's clock; the return's bound is on it
        // The controller the channel follows by its port (the channel's backend follows it), or
        // null: no choice among several (the simulated controller).
        std::shared_ptr<dev::FollowedPlace> followed;
        // The demo package (--simulate): the file dialog starts at it.
        std::string demoPackage;
    };

    explicit WindowRun(Config config);
    ~WindowRun() override;

    // How the last update ended, its return included; kNone while none has.
    run::Outcome Result() const { return m_outcome; }
    // The update pressed last has its result (after a success: the controller's return has
    // been judged). User-interface thread.
    bool ResultKnown() const { return m_resultKnown; }

    int RunModal(plat::CDialogBase& dlg) override;
    // A signal ends the window without a question: open dialogs closed as Cancel, a running
    // update stopped at its next safe point, the window ended once no update runs.
    void EndWithoutQuestion();
    // Tests open the window without RunModal; the same start.
    void Start(CUpdateDlg& dlg);

    void SetWindowText(const std::wstring& text) override;
    void ShowItem(int id, bool show) override;
    void ReportPhase(const plat::PhaseProgress& progress) override;
    int MessageBox(const std::wstring& text, const std::wstring* caption, unsigned type,
                   plat::BoxKind kind) override;
    int ConfirmNotNewer(plat::NotNewer kind, const std::wstring& text,
                        const std::wstring& caption) override;
    bool GetOpenFileName(const plat::FileDialogRequest& request, std::wstring& path) override;
    // The file dialog with the bytes the package check judged: the update writes those.
    bool ChooseFile(const plat::FileDialogRequest& request, plat::ChosenFile& chosen) override;
    void PostDeviceChange(uint32_t code) override;

  protected:
    void OnButtonPressed(int id) override;
    void OnCloseAsked() override;
    void AfterPosted() override;

  private:
    // The dialog's texts this run says itself (the plain title: no version read yet).
    static constexpr int kTextSuccess = 4;
    static constexpr int kTextTitle = 6;

    bool ChooseBeforePress();
    void FollowTheUpdatedController();
    void ReleaseFollowed();
    void OnUpdateEnded();
    void CheckReturn();
    void ReportOpenProblem();
    // The window's line on the controller: what to do without one, its mode and firmware with
    // one (user-interface thread).
    void ShowController();
    // The check box kept to what the controller allows now (user-interface thread).
    void AllowBackup();
    // At the press: where the update keeps what it replaces, or no backup.
    void RequestBackup();
    // The success box's text, with the file the copy went to when there is one.
    std::wstring WithBackupNamed(const std::wstring& successText) const;
    // A box of the window's own (not the dialog's): the dialog's caption, and no facts taken.
    void Tell(const std::string& text, unsigned icon, plat::BoxKind kind);

    Config m_config;
    CUpdateDlg* m_dlg = nullptr;
    run::Outcome m_outcome = run::Outcome::kNone;
    bool m_resultKnown = false;
    QTimer m_returnTimer;

    // The update's facts, fed from both threads (it guards them itself).
    run::UpdateRun m_run;
    // The bytes of the package just checked, from GetOpenFileName to ChooseFile (the worker's).
    plat::FileBytes m_checkedBytes;

    // User-interface thread only.
    bool m_followingForUpdate = false;
    std::wstring m_lastProblem;
    bool m_inAfterPosted = false;
    bool m_afterPostedAgain = false;
};

}  // namespace gui
