// The dialog on a real Win32 modal dialog built from its resource template. Window messages
// become the handlers of CDialogBase on the user-interface thread; the controls are reached by
// id. Calls from a worker thread go through the window manager's cross-thread messages, which
// the modal loop serves, so the user-interface thread never waits for a worker.
// Finished like a Windows utility: centred on its owner or the work area, Enter presses the
// focused button and never closes the window, the taskbar button shows the progress, the icons
// follow the monitor's scale.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DialogHost.h"
#include "platform/win32/Win32.h"
#include "windows/TaskbarProgress.h"

namespace plat {

class Win32DialogHost : public IDialogHost {
  public:
    explicit Win32DialogHost(HINSTANCE instance);
    ~Win32DialogHost() override;
    Win32DialogHost(const Win32DialogHost&) = delete;
    Win32DialogHost& operator=(const Win32DialogHost&) = delete;

    // The program icon at the system's large icon size.
    HICON Icon() const { return m_iconLarge; }

    int RunModal(CDialogBase& dlg) override;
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
    bool PaintIconIfMinimised() override;

    int MessageBox(const std::wstring& text, const std::wstring* caption, unsigned type,
                   BoxKind kind) override;
    void WithdrawQuestion() override;
    bool GetOpenFileName(const FileDialogRequest& request, std::wstring& path) override;

    void PostToUiThread(std::function<void()> task) override;
    void PostDeviceChange(uint32_t code) override;
    void* NativeWindow() override { return m_hwnd.load(); }

    // Runs the tasks posted so far. The modal loop does this itself; after it has ended, the
    // program's end calls it for what a worker posted meanwhile.
    int RunPosted();

  protected:
    // A button of the dialog was clicked (user-interface thread); passes it to the dialog.
    virtual void OnButtonPressed(int id) { m_dlg->OnCommand(id); }
    // After the posted tasks or a device event have run on the user-interface thread: the
    // moment to look at what they changed.
    virtual void AfterPosted() {}
    // Every kTickMs while the tick runs (StartTick), on the user-interface thread.
    virtual void OnTick() {}
    static constexpr UINT kTickMs = 200;
    void StartTick();
    void StopTick();
    bool IsItemVisible(int id) const;
    CDialogBase* Dialog() const { return m_dlg; }

  private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    HWND Item(int id) const;
    // Loads the program icon at the sizes the title bar and the taskbar want at `dpi`.
    void LoadIcons(int dpi);
    // Makes `id` the focused default button when the dialog has no other control that takes
    // keys (the button was disabled while it had the focus, it was enabled during start-up, or
    // the dialog manager gave it the focus without making it the default), so that Enter
    // presses it.
    void RestoreFocus(HWND hwnd, int id);
    // Closes the message box this thread shows over `hwnd`, as its Cancel button does.
    static void CloseOwnedBox(HWND hwnd);
    // Taskbar messages, posted from any thread and shown on the user-interface thread.
    void PostTaskbar(int what, int value);

    HINSTANCE m_instance;
    HICON m_iconLarge = nullptr;
    HICON m_iconSmall = nullptr;
    // Every icon loaded, for the destructor: a handle given to the window or to the dialog
    // stays valid until the host ends.
    std::vector<HICON> m_icons;
    std::wstring m_appName;
    std::atomic<HWND> m_hwnd{nullptr};
    const UINT m_taskbarButtonCreated;
    TaskbarProgress m_taskbar;
    std::atomic<int> m_progressUpper{100};
    CDialogBase* m_dlg = nullptr;
    bool m_paintedIcon = false;

    std::mutex m_postedLock;
    std::deque<std::function<void()>> m_posted;
};

// The NUL-separated filter that the file dialog wants, from the bar-separated form
// ("desc(*.dat)|*.dat||"); always ends with two NULs.
std::wstring ToNativeFilter(const std::wstring& barSeparated);

}  // namespace plat
