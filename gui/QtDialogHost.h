// The dialog on a Qt Widgets window: the dialog-host seam (platform/DialogHost.h) for the Linux
// window program. The window, its boxes and its file dialog live on the user-interface thread
// (the thread that made the host, with the QApplication); the update's worker calls in from its
// own thread.
//
// Threads: what the dialog sets (the title, the controls) is kept here under one lock, so that
// any thread reads it back at once, and the widgets follow it on the user-interface thread. A
// worker's box or file dialog is posted there, and the worker waits for the answer; the
// user-interface thread itself never waits for a worker. Everything posted runs in the order it
// was posted, after the widgets have taken the state set before it. The user-interface thread is
// woken through an eventfd, so that the only data that crosses threads goes through this lock.
//
// The members are defined by concern: QtDialogHost.cpp the window, its state and the posting,
// QtBoxes.cpp the message boxes and the file dialog.
#pragma once

#include <QPointer>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gui/UpdateWindow.h"
#include "platform/DialogHost.h"

class QEventLoop;
class QFileDialog;
class QMessageBox;
class QSocketNotifier;

namespace gui {

// "desc(*.dat)|*.dat||" as the file dialog's name filters: {"desc(*.dat)"}. A description
// that does not end in its patterns in parentheses gets them appended, as Qt reads them there.
QStringList QtNameFilters(const std::wstring& barSeparated);

class QtDialogHost : public plat::IDialogHost {
  public:
    // On the user-interface thread, once the QApplication exists.
    QtDialogHost();
    ~QtDialogHost() override;
    QtDialogHost(const QtDialogHost&) = delete;
    QtDialogHost& operator=(const QtDialogHost&) = delete;

    // Builds the window for `dlg`, runs its OnInitDialog (before the window shows, as a dialog
    // template's WM_INITDIALOG comes) and shows it. RunModal does this and waits for the end;
    // the tests open the window and play the user themselves.
    void Open(plat::CDialogBase& dlg);
    bool Ended() const;
    int EndResult() const;
    UpdateWindow* Window() const { return m_window.data(); }
    // Nobody is left to ask (a signal: the session ends, or Ctrl+C where the program was
    // started): the dialogs open are closed as their Cancel does, and from now on no box, file
    // dialog or question is shown: each takes the answer it would take once the window has
    // ended, and the dialog's closing note goes to standard error. User-interface thread.
    void StopAsking();
    bool Asking() const;
    // Runs what was posted so far on the user-interface thread. The window's wake does this
    // itself; after the window has ended, the program's end calls it for what a worker posted.
    int RunPosted();

    // --- IDialogHost
    int RunModal(plat::CDialogBase& dlg) override;
    void EndDialog(int result) override;
    void SetWindowText(const std::wstring& text) override;
    std::wstring GetWindowText() override;
    void SetItemText(int id, const std::wstring& text) override;
    void EnableItem(int id, bool enable) override;
    bool IsItemEnabled(int id) override;
    void ShowItem(int id, bool show) override;
    void SetProgressRange(int id, int lower, int upper) override;
    void SetProgressPos(int id, int pos) override;
    void SetIcons() override;
    bool PaintIconIfMinimised() override { return false; }
    int MessageBox(const std::wstring& text, const std::wstring* caption, unsigned type,
                   plat::BoxKind kind) override;
    // The warning box, Cancel its default, its confirming button named for what it does.
    int ConfirmNotNewer(plat::NotNewer kind, const std::wstring& text,
                        const std::wstring& caption) override;
    void WithdrawQuestion() override;
    bool GetOpenFileName(const plat::FileDialogRequest& request, std::wstring& path) override;
    void ShowClosingNote(const std::wstring& text, const std::wstring& caption) override;
    void PostToUiThread(std::function<void()> task) override;
    void PostDeviceChange(uint32_t code) override;
    void* NativeWindow() override { return nullptr; }

  protected:
    struct Item {
        std::wstring text;
        bool enabled = true;
        bool visible = true;
        int lower = 0;
        int upper = 100;
        int pos = 0;
    };
    Item GetItem(int id) const;
    plat::CDialogBase* Dialog() const { return m_dlg; }
    bool OnUiThread() const { return std::this_thread::get_id() == m_uiThread; }

    // What the user did, on the user-interface thread. A front end on this host adds to them.
    virtual void OnButtonPressed(int id);
    // Escape or the close box: the dialog decides, and the window ends when it says so.
    virtual void OnCloseAsked();
    // After each round of posted work and once the window has opened, on the user-interface
    // thread.
    virtual void AfterPosted() {}
    // Where the file dialog starts with a file chosen (the demo package); empty: none.
    void SuggestFile(const std::wstring& path);

    // Runs `task` on the user-interface thread and returns its answer: at once when called
    // there, else posted, the caller waiting for it. Once the window has ended nobody is left
    // to answer: `whenEnded` is the answer, without asking.
    int AskOnUi(std::function<int()> task, int whenEnded);
    // A modal box over the window, on the user-interface thread; kIdOk or kIdCancel. The OK
    // button says `okLabel` when one is given, else what the kind's answer does (OK where
    // that says enough). The box is named by its kind, for those who drive the window from
    // outside (its tests).
    int ShowBox(const QString& text, const QString& caption, unsigned type, plat::BoxKind kind,
                const QString& okLabel = {});

  private:
    struct Waiting {
        std::mutex lock;
        std::condition_variable answered;
        bool done = false;
        int answer = 0;
        int whenEnded = 0;
    };
    struct OpenBox {
        QPointer<QMessageBox> box;
        bool question = false;  // OK and Cancel
    };

    // Marks the state of `id` (or the title, id 0 with `title`) as changed: the widgets follow
    // at once on the user-interface thread, else at its next wake.
    void Changed(int id, bool title = false);
    // Puts the changed state into the widgets (user-interface thread).
    void SyncWidgets();
    // Wakes the user-interface thread once for everything pending (called under m_lock).
    void WakeLocked();
    static void Answer(Waiting& waiting, int answer);
    bool ShowFileDialog(const plat::FileDialogRequest& request, std::wstring& path);
    void CloseQuestion();

    const std::thread::id m_uiThread;
    plat::CDialogBase* m_dlg = nullptr;
    QPointer<UpdateWindow> m_window;
    QEventLoop* m_loop = nullptr;
    int m_wakeFd = -1;
    QSocketNotifier* m_notifier = nullptr;
    std::vector<OpenBox> m_openBoxes;  // user-interface thread only
    std::wstring m_suggestedFile;      // user-interface thread only

    mutable std::mutex m_lock;
    std::wstring m_title;
    std::map<int, Item> m_items;
    std::set<int> m_dirty;
    bool m_titleDirty = false;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::shared_ptr<Waiting>> m_waiting;
    bool m_wakePending = false;
    bool m_ended = false;
    int m_endResult = 0;
    bool m_asking = true;
};

}  // namespace gui
