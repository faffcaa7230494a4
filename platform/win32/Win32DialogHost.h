// The dialog on a real Win32 modal dialog built from its resource template. Window messages
// become the handlers of CDialogBase on the user-interface thread; the controls are reached by
// id. Calls from a worker thread go through the window manager's cross-thread messages, which
// the modal loop serves, so the user-interface thread never waits for a worker.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/DialogHost.h"
#include "platform/win32/Win32.h"

namespace plat {

class Win32DialogHost final : public IDialogHost {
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

    int MessageBox(const std::wstring& text, const std::wstring* caption, unsigned type) override;
    bool GetOpenFileName(const FileDialogRequest& request, std::wstring& path) override;

    void PostToUiThread(std::function<void()> task) override;
    void PostDeviceChange(uint32_t code) override;
    void* NativeWindow() override { return m_hwnd.load(); }

    // Runs the tasks posted so far. The modal loop does this itself; after it has ended, the
    // program's end calls it for what a worker posted meanwhile.
    int RunPosted();

  private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    HWND Item(int id) const;

    HINSTANCE m_instance;
    HICON m_iconLarge = nullptr;
    HICON m_iconSmall = nullptr;
    std::wstring m_appName;
    std::atomic<HWND> m_hwnd{nullptr};
    CDialogBase* m_dlg = nullptr;
    bool m_paintedIcon = false;

    std::mutex m_postedLock;
    std::deque<std::function<void()>> m_posted;
};

// The NUL-separated filter that the file dialog wants, from the bar-separated form
// ("desc(*.dat)|*.dat||"); always ends with two NULs.
std::wstring ToNativeFilter(const std::wstring& barSeparated);

}  // namespace plat
