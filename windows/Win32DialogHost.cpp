#include "windows/Win32DialogHost.h"

#include <vector>

#include "platform/Trace.h"

namespace plat {
namespace {

// Private messages of the dialog: a posted task is waiting, a device change to deliver, a
// control that was enabled again (focus), the taskbar button's state, a question to close.
constexpr UINT kWmRunPosted = WM_APP + 1;
constexpr UINT kWmDeviceChange = WM_APP + 2;
constexpr UINT kWmRestoreFocus = WM_APP + 3;
constexpr UINT kWmTaskbar = WM_APP + 4;
constexpr UINT kWmWithdrawQuestion = WM_APP + 5;
constexpr UINT_PTR kTickTimer = 1;
enum TaskbarWhat { kTaskbarValue, kTaskbarError, kTaskbarClear };
// Longest path the file dialog can hand back.
constexpr DWORD kMaxPathChars = 32768;
constexpr int kIconResource = 152;
// The icon sizes at 100 % (96 dots per inch); other scales multiply them.
constexpr int kBaseDpi = 96;
constexpr int kSmallIconPx = 16;
constexpr int kLargeIconPx = 32;

std::wstring ProgramName() {
    std::vector<wchar_t> buffer(kMaxPathChars);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    std::wstring name(buffer.data(), n);
    const size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    const size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos) name.erase(dot);
    return name;
}

// As the class library's modal dialog places a template at 0,0: centred on a visible owner,
// otherwise on the work area (the screen without the taskbar) of the dialog's monitor, and
// kept inside that work area.
void CentreWindow(HWND hwnd) {
    RECT window;
    if (!GetWindowRect(hwnd, &window)) return;
    HWND owner = GetWindow(hwnd, GW_OWNER);
    const bool onOwner = owner && IsWindowVisible(owner) && !IsIconic(owner);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (!GetMonitorInfoW(MonitorFromWindow(onOwner ? owner : hwnd, MONITOR_DEFAULTTOPRIMARY),
                         &monitor)) {
        return;
    }
    const RECT area = monitor.rcWork;
    RECT centreOn = area;
    if (onOwner) GetWindowRect(owner, &centreOn);
    const LONG width = window.right - window.left;
    const LONG height = window.bottom - window.top;
    LONG x = (centreOn.left + centreOn.right - width) / 2;
    LONG y = (centreOn.top + centreOn.bottom - height) / 2;
    if (x + width > area.right) x = area.right - width;
    if (y + height > area.bottom) y = area.bottom - height;
    if (x < area.left) x = area.left;
    if (y < area.top) y = area.top;
    SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

std::wstring ToNativeFilter(const std::wstring& barSeparated) {
    std::wstring native = barSeparated;
    for (wchar_t& c : native) {
        if (c == L'|') c = L'\0';
    }
    // "a|b||" already ends in two NULs; any other form gets them added.
    while (native.size() < 2 || native[native.size() - 1] != L'\0' ||
           native[native.size() - 2] != L'\0') {
        native.push_back(L'\0');
    }
    return native;
}

Win32DialogHost::Win32DialogHost(HINSTANCE instance)
    : m_instance(instance),
      m_appName(ProgramName()),
      m_taskbarButtonCreated(RegisterWindowMessageW(L"TaskbarButtonCreated")) {
    // The system's scale until the window knows its monitor's.
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : kBaseDpi;
    if (screen) ReleaseDC(nullptr, screen);
    LoadIcons(dpi);
}

Win32DialogHost::~Win32DialogHost() {
    for (HICON icon : m_icons) DestroyIcon(icon);
}

void Win32DialogHost::LoadIcons(int dpi) {
    // The icon holds 16 to 256 pixels, so each of these sizes is drawn, not stretched.
    const int large = MulDiv(kLargeIconPx, dpi, kBaseDpi);
    const int small = MulDiv(kSmallIconPx, dpi, kBaseDpi);
    auto load = [&](int size) {
        HICON icon = static_cast<HICON>(LoadImageW(m_instance, MAKEINTRESOURCEW(kIconResource),
                                                   IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
        if (icon) m_icons.push_back(icon);
        return icon;
    };
    if (HICON icon = load(large)) m_iconLarge = icon;
    if (HICON icon = load(small)) m_iconSmall = icon;
}

int Win32DialogHost::RunModal(CDialogBase& dlg) {
    m_dlg = &dlg;
    const INT_PTR result = DialogBoxParamW(m_instance, MAKEINTRESOURCEW(dlg.TemplateId()), nullptr,
                                           DialogProc, reinterpret_cast<LPARAM>(this));
    m_hwnd = nullptr;
    if (result == -1) {
        ORV_TRACE("updateDlg", "the dialog could not be created: error %lu\n", GetLastError());
    }
    return static_cast<int>(result);
}

void Win32DialogHost::EndDialog(int result) {
    if (HWND hwnd = m_hwnd.load()) ::EndDialog(hwnd, result);
}

INT_PTR CALLBACK Win32DialogHost::DialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
    if (message == WM_INITDIALOG) SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    auto* host = reinterpret_cast<Win32DialogHost*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    return host ? host->HandleMessage(hwnd, message, wParam, lParam) : FALSE;
}

INT_PTR Win32DialogHost::HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == m_taskbarButtonCreated && m_taskbarButtonCreated != 0) {
        // The taskbar has (re)made the program's button: reach it again.
        m_taskbar.Attach(hwnd);
        return FALSE;
    }
    switch (message) {
        case WM_INITDIALOG: {
            m_hwnd = hwnd;
            // Before the dialog's own start, so that the boxes it may show appear over it.
            CentreWindow(hwnd);
            m_taskbar.Attach(hwnd);
            m_dlg->OnInitDialog();
            // The dialog manager's own first focus is a plain SetFocus: the button would have
            // it without being the default push button, and Enter would not press it. Placed
            // as Tab places it instead, when there is a control to take it.
            HWND first = GetNextDlgTabItem(hwnd, nullptr, FALSE);
            if (!first || !IsWindowEnabled(first)) return TRUE;
            SendMessageW(hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(first), TRUE);
            return FALSE;
        }
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            if (id == IDCANCEL) {
                // The close box and Escape end the dialog, unless an update still runs; then
                // the dialog asks and ends itself once the update has stopped.
                if (m_dlg->OnCloseRequest()) ::EndDialog(hwnd, id);
                return TRUE;
            }
            if (id == IDOK) {
                // Enter on the focused button arrives as that button's click (the dialog
                // manager's own rule). Enter anywhere else comes as IDOK, and the dialog has no
                // OK button: it must not close the window on a controller waiting for its
                // update, nor on anything else.
                return TRUE;
            }
            if (HIWORD(wParam) == BN_CLICKED) {
                OnButtonPressed(id);
                return TRUE;
            }
            return FALSE;
        }
        case WM_DEVICECHANGE:
            m_dlg->OnDeviceChange(static_cast<unsigned>(wParam), static_cast<uintptr_t>(lParam));
            SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, TRUE);
            return TRUE;
        case kWmDeviceChange:
            m_dlg->OnDeviceChange(static_cast<unsigned>(wParam), 0);
            AfterPosted();
            return TRUE;
        case kWmRunPosted:
            RunPosted();
            AfterPosted();
            return TRUE;
        case WM_TIMER:
            if (wParam != kTickTimer) return FALSE;
            OnTick();
            return TRUE;
        case kWmRestoreFocus:
            RestoreFocus(hwnd, static_cast<int>(wParam));
            return TRUE;
        case kWmWithdrawQuestion:
            CloseOwnedBox(hwnd);
            return TRUE;
        case kWmTaskbar:
            if (wParam == kTaskbarValue) {
                m_taskbar.SetValue(static_cast<int>(lParam), m_progressUpper.load());
            } else if (wParam == kTaskbarError) {
                m_taskbar.SetError();
            } else {
                m_taskbar.Clear();
            }
            return TRUE;
        case WM_DPICHANGED:
            // Moved to a monitor of another scale: icons drawn for it. The dialog manager
            // rescales the dialog itself (default handling).
            LoadIcons(LOWORD(wParam));
            SetIcons();
            return FALSE;
        case WM_PAINT:
            // Painted here only when the dialog drew the icon; otherwise the default painting.
            m_paintedIcon = false;
            m_dlg->OnPaint();
            return m_paintedIcon ? TRUE : FALSE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(m_iconLarge);
        case WM_DESTROY:
            m_taskbar.Detach();
            m_hwnd = nullptr;
            return FALSE;
        default:
            return FALSE;
    }
}

HWND Win32DialogHost::Item(int id) const {
    HWND hwnd = m_hwnd.load();
    return hwnd ? GetDlgItem(hwnd, id) : nullptr;
}

void Win32DialogHost::SetWindowText(const std::wstring& text) {
    if (HWND hwnd = m_hwnd.load()) SetWindowTextW(hwnd, text.c_str());
}

std::wstring Win32DialogHost::GetWindowText() {
    HWND hwnd = m_hwnd.load();
    if (!hwnd) return {};
    std::vector<wchar_t> buffer(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1);
    const int n = GetWindowTextW(hwnd, buffer.data(), static_cast<int>(buffer.size()));
    return std::wstring(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

void Win32DialogHost::SetItemText(int id, const std::wstring& text) {
    if (HWND item = Item(id)) SetWindowTextW(item, text.c_str());
}

void Win32DialogHost::EnableItem(int id, bool enable) {
    HWND item = Item(id);
    if (!item) return;
    EnableWindow(item, enable ? TRUE : FALSE);
    // Disabling the focused button leaves the dialog without focus; once the button is back,
    // the user-interface thread gives it the focus again (a worker cannot set it).
    if (enable) PostMessageW(m_hwnd.load(), kWmRestoreFocus, static_cast<WPARAM>(id), 0);
}

void Win32DialogHost::RestoreFocus(HWND hwnd, int id) {
    HWND item = GetDlgItem(hwnd, id);
    if (!item || !IsWindowEnabled(item) || !IsWindowVisible(item)) return;
    if (!(GetWindowLongW(item, GWL_STYLE) & WS_TABSTOP)) return;
    // Only in the active dialog, and only when nothing of it that takes keys has the focus
    // (with no button to go to, the dialog manager leaves it on the dialog or the bar).
    if (GetActiveWindow() != hwnd) return;
    HWND focus = GetFocus();
    if (focus && focus != hwnd && focus != item &&
        (GetWindowLongW(focus, GWL_STYLE) & WS_TABSTOP)) {
        return;
    }
    // On the button already, but perhaps not as the default one: placed again, it is.
    SendMessageW(hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item), TRUE);
}

void Win32DialogHost::CloseOwnedBox(HWND hwnd) {
    // Posted here, so it runs in the modal loop of the box it is about (or after that box has
    // gone, when there is nothing to close): the box exists by then.
    struct Search {
        HWND owner;
        HWND box;
    } search{hwnd, nullptr};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            wchar_t name[16] = {};
            GetClassNameW(window, name, 16);
            if (window == s->owner || GetWindow(window, GW_OWNER) != s->owner ||
                std::wstring(name) != L"#32770") {
                return TRUE;
            }
            s->box = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (!search.box) return;
    ORV_TRACE("updateDlg", "question closed: its answer no longer matters\n");
    SendMessageW(search.box, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

void Win32DialogHost::PostTaskbar(int what, int value) {
    if (HWND hwnd = m_hwnd.load()) {
        PostMessageW(hwnd, kWmTaskbar, static_cast<WPARAM>(what), static_cast<LPARAM>(value));
    }
}

bool Win32DialogHost::IsItemEnabled(int id) {
    HWND item = Item(id);
    return item && IsWindowEnabled(item);
}

void Win32DialogHost::ShowItem(int id, bool show) {
    if (HWND item = Item(id)) ShowWindow(item, show ? SW_SHOW : SW_HIDE);
}

void Win32DialogHost::SetProgressRange(int id, int lower, int upper) {
    HWND item = Item(id);
    if (!item) return;
    SendMessageW(item, PBM_SETRANGE32, lower, upper);
    m_progressUpper = upper;
}

void Win32DialogHost::SetProgressPos(int id, int pos) {
    HWND item = Item(id);
    if (!item) return;
    // The bar answers its previous position: the taskbar hears of moves only.
    const LRESULT before = SendMessageW(item, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
    if (before != pos) PostTaskbar(kTaskbarValue, pos);
}

void Win32DialogHost::SetIcons() {
    HWND hwnd = m_hwnd.load();
    if (!hwnd) return;
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_iconLarge));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_iconSmall));
}

bool Win32DialogHost::PaintIconIfMinimised() {
    HWND hwnd = m_hwnd.load();
    if (!hwnd || !IsIconic(hwnd)) return false;
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    SendMessageW(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(hwnd, &client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, m_iconLarge);
    EndPaint(hwnd, &paint);
    m_paintedIcon = true;
    return true;
}

int Win32DialogHost::MessageBox(const std::wstring& text, const std::wstring* caption,
                                unsigned type, BoxKind kind) {
    // What the box is, for whoever reads the trace (the window tests wait for it by its kind).
    ORV_TRACE("win32", "box %s\n", BoxKindName(kind));
    // A box without a caption of its own shows the program's name, as the framework does.
    const std::wstring& title = caption ? *caption : m_appName;
    // A failure turns the taskbar button red until the user has read it.
    const bool failure = (type & kMbIconError) != 0;
    if (failure) PostTaskbar(kTaskbarError, 0);
    const int answer = MessageBoxW(m_hwnd.load(), text.c_str(), title.c_str(), type);
    if (failure) PostTaskbar(kTaskbarClear, 0);
    return answer;
}

void Win32DialogHost::WithdrawQuestion() {
    if (HWND hwnd = m_hwnd.load()) PostMessageW(hwnd, kWmWithdrawQuestion, 0, 0);
}

bool Win32DialogHost::GetOpenFileName(const FileDialogRequest& request, std::wstring& path) {
    const std::wstring filter = ToNativeFilter(request.filter);
    // "*.*" names no extension to append; anything else is given without its leading dot.
    std::wstring defaultExt = request.defaultExt;
    if (defaultExt.find(L'*') != std::wstring::npos) defaultExt.clear();
    if (!defaultExt.empty() && defaultExt[0] == L'.') defaultExt.erase(0, 1);
    std::vector<wchar_t> file(kMaxPathChars, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = m_hwnd.load();
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = kMaxPathChars;
    ofn.lpstrInitialDir = request.initialDir.empty() ? nullptr : request.initialDir.c_str();
    ofn.lpstrDefExt = defaultExt.empty() ? nullptr : defaultExt.c_str();
    // The worker shows this dialog: it must not move the process's current folder under the
    // user-interface thread.
    ofn.Flags = request.flags | OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameW(&ofn)) return false;
    path = file.data();
    return true;
}

void Win32DialogHost::PostToUiThread(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(m_postedLock);
        m_posted.push_back(std::move(task));
    }
    // Without a window (the dialog has ended) the task waits for RunPosted.
    if (HWND hwnd = m_hwnd.load()) PostMessageW(hwnd, kWmRunPosted, 0, 0);
}

void Win32DialogHost::StartTick() {
    if (HWND hwnd = m_hwnd.load()) SetTimer(hwnd, kTickTimer, kTickMs, nullptr);
}

void Win32DialogHost::StopTick() {
    if (HWND hwnd = m_hwnd.load()) KillTimer(hwnd, kTickTimer);
}

bool Win32DialogHost::IsItemVisible(int id) const {
    HWND item = Item(id);
    return item && (GetWindowLongW(item, GWL_STYLE) & WS_VISIBLE) != 0;
}

void Win32DialogHost::PostDeviceChange(uint32_t code) {
    if (HWND hwnd = m_hwnd.load()) PostMessageW(hwnd, kWmDeviceChange, code, 0);
}

int Win32DialogHost::RunPosted() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(m_postedLock);
        tasks.swap(m_posted);
    }
    for (auto& task : tasks) task();
    return static_cast<int>(tasks.size());
}

}  // namespace plat
