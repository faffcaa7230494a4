/*
 * Reads what the system knows about a program file and its open window, and can post a key press
 * to that window. The file part walks a version resource from its fixed numbers to its string
 * table. The window part works on a dialog that may belong to another process, so it asks about
 * the dialog's own thread. No state is kept between calls: each result is a fresh look and may be
 * out of date once the window changes.
 */
#include "tests/win32/tools/ProbeInfo.h"

#include <cstdio>

namespace probe {
namespace {

std::string Utf8(const wchar_t* text) {
    // The length -1 makes the count include the terminator: "abc" gives 4, cut back to 3 below. A
    // count of 1 is empty text and 0 a failed conversion; both return an empty string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::string Quad(DWORD high, DWORD low) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%lu.%lu.%lu.%lu",
                  static_cast<unsigned long>(HIWORD(high)),
                  static_cast<unsigned long>(LOWORD(high)), static_cast<unsigned long>(HIWORD(low)),
                  static_cast<unsigned long>(LOWORD(low)));
    return buffer;
}

std::string Rect(const RECT& r) {
    return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) +
           " " + std::to_string(r.bottom);
}

}  // namespace

std::vector<std::string> VersionLines(const wchar_t* path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(path, 0, size, data.data())) return {};
    std::vector<std::string> lines;
    // The query returns pointers into `data`, so the buffer must outlive every use of them.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed &&
        length >= sizeof(VS_FIXEDFILEINFO)) {
        lines.push_back("file.fixed=" + Quad(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
        lines.push_back("product.fixed=" +
                        Quad(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
    }
    // The string block named by the file's first translation, as Explorer reads it.
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translation = nullptr;
    // Without a translation the string block cannot be named, so only the fixed versions are
    // returned.
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length) ||
        length < sizeof(Translation)) {
        return lines;
    }
    char block[32];
    // The zero padding matters, because the block's name is eight hex digits: language 0x0409 with
    // code page 0x04b0 gives "040904b0".
    std::snprintf(block, sizeof block, "%04x%04x", translation->language, translation->codePage);
    lines.push_back(std::string("translation=") + block);
    for (const wchar_t* field :
         {L"ProductName", L"FileDescription", L"FileVersion", L"ProductVersion", L"LegalCopyright",
          L"CompanyName", L"OriginalFilename", L"InternalName"}) {
        wchar_t query[128];
        std::swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
                      translation->codePage, field);
        wchar_t* value = nullptr;
        UINT chars = 0;
        const bool found =
            VerQueryValueW(data.data(), query, reinterpret_cast<void**>(&value), &chars) && value;
        // A missing field still gets its line, with nothing after the equals sign, just like an
        // empty one.
        lines.push_back(Utf8(field) + "=" + (found ? Utf8(value) : std::string()));
    }
    return lines;
}

std::vector<std::string> GeometryLines(HWND dlg) {
    RECT window{};
    GetWindowRect(dlg, &window);
    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless the size is set first; the zeroed rectangle would then be
    // printed as "0 0 0 0".
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(dlg, MONITOR_DEFAULTTOPRIMARY), &monitor);
    // Asked of the program's window (Windows 10 and Wine have it); 0 where it is missing.
    UINT dpi = 0;
    using DpiForWindow = UINT(WINAPI*)(HWND);
    if (HMODULE user = GetModuleHandleW(L"user32.dll")) {
        if (auto get = reinterpret_cast<DpiForWindow>(
                reinterpret_cast<void*>(GetProcAddress(user, "GetDpiForWindow")))) {
            dpi = get(dlg);
        }
    }
    return {"window=" + Rect(window), "work=" + Rect(monitor.rcWork), "dpi=" + std::to_string(dpi)};
}

std::vector<std::string> FocusLines(HWND dlg) {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    const DWORD thread = GetWindowThreadProcessId(dlg, nullptr);
    const bool known = GetGUIThreadInfo(thread, &info);
    std::string focus = "none";
    // The focus belongs to the whole thread, so it may lie in another of its windows, such as a
    // message box; that counts as "none" here.
    if (known && info.hwndFocus && info.hwndFocus != dlg && IsChild(dlg, info.hwndFocus)) {
        focus = std::to_string(GetDlgCtrlID(info.hwndFocus));
    }
    // Enter presses the focused button only when it is the default push button (the dialog
    // manager's rule); a button that merely has the focus ignores it.
    bool isDefault = false;
    if (focus != "none") {
        const LONG style = GetWindowLongW(info.hwndFocus, GWL_STYLE);
        // The button type is a number, not a set of flags: a check box of type 3 also has bit 1
        // set, so the masked value is compared whole.
        isDefault = (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    }
    return {std::string("active=") + (known && info.hwndActive == dlg ? "1" : "0"),
            "focus.id=" + focus, std::string("focus.default=") + (isDefault ? "1" : "0")};
}

int PressKey(HWND dlg, WPARAM key) {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    HWND target = dlg;
    if (GetGUIThreadInfo(GetWindowThreadProcessId(dlg, nullptr), &info) && info.hwndFocus) {
        target = info.hwndFocus;
    }
    // Through the program's own message loop, where the dialog manager reads the keyboard (it
    // takes Enter and Escape at the key-down and makes no character of them).
    const UINT scan = MapVirtualKeyW(static_cast<UINT>(key), MAPVK_VK_TO_VSC);
    // Bits 0 to 15 hold the repeat count and the scan code starts at bit 16: scan code 0x1C gives
    // 0x001C0001. The key-up adds bits 30 and 31, for a key that was down and is now released.
    const LPARAM down = 1 | static_cast<LPARAM>(scan) << 16;
    const LPARAM up = down | static_cast<LPARAM>(3) << 30;
    // Success means only that the key is queued; the dialog may not have acted on it yet when this
    // returns.
    if (!PostMessageW(target, WM_KEYDOWN, key, down)) return 3;
    PostMessageW(target, WM_KEYUP, key, up);
    return 0;
}

}  // namespace probe
