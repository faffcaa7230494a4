// orv-window-probe.exe: reads back, from another process under the same Wine server, what a
// user sees of the Orvane Update window and its boxes, and plays the user's clicks. The window
// tests drive the program through it; every wait here is bounded by the caller's time-out.
//
//   state                              the main dialog's state, one key=value per line
//   wait-state <ms> <key> <value>      until the state has that line
//   wait-state-has <ms> <key> <text>   until that line's value contains `text`
//   wait-box <ms> [text]               a message box (whose texts contain `text`): its hwnd
//   wait-no-box <ms> <text>            until no message box's texts contain `text`
//   boxes                              every message box open: its title and texts, one a line
//   wait-file-dialog <ms>              the file dialog: its hwnd
//   answer-file <hwnd> <path>          types the path into the file dialog and presses Open
//   press <hwnd> <id>                  clicks button `id` of window `hwnd` (0: the main dialog)
//   center <id> [hwnd]                 screen centre of control `id` of the main dialog (or of
//                                      window `hwnd`, a box)
//   close                              the close box of the main dialog
//   set-event <name>                   sets a named event (the simulated controller's arrival)
//   wait-event <ms> <name>             until a named event is set (the simulated controller held)
//   version <exe>                      the version resource of <exe>, one field a line
//   geometry                           the main dialog's rectangle, its monitor's work area and
//                                      the dots per inch the program sees
//   focus                              the control of the main dialog with the keyboard focus
//   key-enter | key-escape             presses Enter or Escape where the main dialog's focus is
// Exit codes: 0 done, 2 usage, 3 no such window (or no version resource), 4 time-out.
#include <windows.h>
// windows.h first: commctrl.h relies on its types.
#include <commctrl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "tests/win32/tools/ProbeInfo.h"

namespace {

constexpr int kIdProgress = 1003;
constexpr int kIdButton = 1007;
constexpr int kIdHint = 1008;
constexpr int kIdDoneLabel = -1;
// The file dialog's file-name box: a combo box in the explorer style, an edit box otherwise.
constexpr int kIdFileNameCombo = 0x47C;
constexpr int kIdFileNameEdit = 0x480;
// A busy program answers a message well within this; only a hung one reaches it.
constexpr UINT kTextTimeoutMs = 10000;
constexpr DWORD kPollIntervalMs = 100;

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// Line ends shown as \r and \n so that every value stays on its line.
std::string Escaped(const std::wstring& text) {
    std::string out;
    for (char c : Utf8(text)) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void Print(const std::string& line) {
    const std::string withEnd = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), withEnd.data(), static_cast<DWORD>(withEnd.size()),
              &written, nullptr);
}

// The text of a window of another process, through the window's own WM_GETTEXT.
std::wstring TextOf(HWND hwnd) {
    if (!hwnd) return {};
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kTextTimeoutMs,
                             &length)) {
        return {};
    }
    std::vector<wchar_t> buffer(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(hwnd, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                        SMTO_ABORTIFHUNG, kTextTimeoutMs, &copied);
    return std::wstring(buffer.data(), copied);
}

std::wstring ClassOf(HWND hwnd) {
    wchar_t name[256] = {};
    GetClassNameW(hwnd, name, 256);
    return name;
}

std::vector<HWND> Dialogs() {
    std::vector<HWND> found;
    EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            if (IsWindowVisible(hwnd) && ClassOf(hwnd) == L"#32770") {
                reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

bool IsMainDialog(HWND hwnd) {
    HWND progress = GetDlgItem(hwnd, kIdProgress);
    return progress && ClassOf(progress) == L"msctls_progress32";
}

bool IsFileDialog(HWND hwnd) {
    return GetDlgItem(hwnd, kIdFileNameCombo) || GetDlgItem(hwnd, kIdFileNameEdit);
}

HWND MainDialog() {
    for (HWND hwnd : Dialogs()) {
        if (IsMainDialog(hwnd)) return hwnd;
    }
    return nullptr;
}

std::vector<std::string> StateLines(HWND dlg) {
    HWND button = GetDlgItem(dlg, kIdButton);
    HWND done = GetDlgItem(dlg, kIdDoneLabel);
    HWND progress = GetDlgItem(dlg, kIdProgress);
    DWORD_PTR pos = 0;
    DWORD_PTR upper = 0;
    SendMessageTimeoutW(progress, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, kTextTimeoutMs, &pos);
    SendMessageTimeoutW(progress, PBM_GETRANGE, FALSE, 0, SMTO_ABORTIFHUNG, kTextTimeoutMs, &upper);
    return {
        "title=" + Escaped(TextOf(dlg)),
        "button.text=" + Escaped(TextOf(button)),
        std::string("button.enabled=") + (IsWindowEnabled(button) ? "1" : "0"),
        "hint.text=" + Escaped(TextOf(GetDlgItem(dlg, kIdHint))),
        std::string("done.visible=") + (IsWindowVisible(done) ? "1" : "0"),
        "done.text=" + Escaped(TextOf(done)),
        "progress.pos=" + std::to_string(pos),
        "progress.max=" + std::to_string(upper),
    };
}

// A message box: visible, not the main dialog, not the file dialog. Its static texts joined.
std::string BoxTexts(HWND box) {
    std::string texts;
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (ClassOf(child) != L"Static") continue;
        const std::string text = Escaped(TextOf(child));
        if (text.empty()) continue;
        if (!texts.empty()) texts += "|";
        texts += text;
    }
    return texts;
}

std::string Hex(HWND hwnd) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
    return buffer;
}

HWND ParseHwnd(const wchar_t* text) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::wcstoull(text, nullptr, 0)));
}

// Wine raises no window event across processes for what these waits look for (a text, a
// state, a bar's position, a box or the file dialog coming or going: only the windows made at a
// program's start are announced), so the windows are looked at in turns. The caller's time-out
// is only the bound against a hang; the last look is taken after it has passed.
template <typename Found>
int PollUntil(DWORD timeoutMs, Found found) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        const bool late = GetTickCount64() >= deadline;
        if (found()) return 0;
        if (late) return 4;
        Sleep(kPollIntervalMs);
    }
}

int PressButton(HWND window, int id) {
    HWND button = GetDlgItem(window, id);
    if (!button) return 3;
    // As a mouse click does: nothing happens when the button is disabled.
    PostMessageW(button, BM_CLICK, 0, 0);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring command = argv[1];
    if (command == L"state") {
        HWND dlg = MainDialog();
        if (!dlg) return 3;
        for (const std::string& line : StateLines(dlg)) Print(line);
        return 0;
    }
    if ((command == L"wait-state" || command == L"wait-state-has") && argc == 5) {
        const bool exact = command == L"wait-state";
        const std::string key = Utf8(argv[3]) + "=";
        const std::string wanted = Utf8(argv[4]);
        std::vector<std::string> last;
        const int result = PollUntil(static_cast<DWORD>(_wtoi(argv[2])), [&] {
            HWND dlg = MainDialog();
            if (!dlg) return false;
            last = StateLines(dlg);
            for (const std::string& line : last) {
                if (line.rfind(key, 0) != 0) continue;
                const std::string value = line.substr(key.size());
                if (exact ? value == wanted : value.find(wanted) != std::string::npos) return true;
            }
            return false;
        });
        for (const std::string& line : last) Print(line);
        return result;
    }
    if (command == L"wait-box" && argc >= 3) {
        const std::string wanted = argc >= 4 ? Utf8(argv[3]) : std::string();
        HWND found = nullptr;
        std::string texts;
        const int result = PollUntil(static_cast<DWORD>(_wtoi(argv[2])), [&] {
            for (HWND hwnd : Dialogs()) {
                if (IsMainDialog(hwnd) || IsFileDialog(hwnd)) continue;
                texts = BoxTexts(hwnd);
                if (texts.find(wanted) == std::string::npos) continue;
                found = hwnd;
                return true;
            }
            return false;
        });
        if (found) {
            Print("hwnd=" + Hex(found));
            Print("title=" + Escaped(TextOf(found)));
            Print("text=" + texts);
        }
        return result;
    }
    if (command == L"wait-no-box" && argc == 4) {
        const std::string unwanted = Utf8(argv[3]);
        return PollUntil(static_cast<DWORD>(_wtoi(argv[2])), [&] {
            for (HWND hwnd : Dialogs()) {
                if (IsMainDialog(hwnd) || IsFileDialog(hwnd)) continue;
                if (BoxTexts(hwnd).find(unwanted) != std::string::npos) return false;
            }
            return true;
        });
    }
    if (command == L"boxes") {
        for (HWND hwnd : Dialogs()) {
            if (IsMainDialog(hwnd) || IsFileDialog(hwnd)) continue;
            Print("box=" + Escaped(TextOf(hwnd)) + "|" + BoxTexts(hwnd));
        }
        return 0;
    }
    if (command == L"wait-file-dialog" && argc == 3) {
        HWND found = nullptr;
        const int result = PollUntil(static_cast<DWORD>(_wtoi(argv[2])), [&] {
            for (HWND hwnd : Dialogs()) {
                if (IsFileDialog(hwnd)) found = hwnd;
            }
            return found != nullptr;
        });
        if (found) {
            Print("hwnd=" + Hex(found));
            Print("title=" + Escaped(TextOf(found)));
        }
        return result;
    }
    if (command == L"answer-file" && argc == 4) {
        HWND dialog = ParseHwnd(argv[2]);
        HWND name = GetDlgItem(dialog, kIdFileNameCombo);
        if (!name) name = GetDlgItem(dialog, kIdFileNameEdit);
        if (!name) return 3;
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[3]),
                            SMTO_ABORTIFHUNG, kTextTimeoutMs, &ignored);
        return PressButton(dialog, IDOK);
    }
    if (command == L"press" && argc == 4) {
        HWND window = ParseHwnd(argv[2]);
        if (!window) window = MainDialog();
        if (!window) return 3;
        return PressButton(window, _wtoi(argv[3]));
    }
    if (command == L"center" && (argc == 3 || argc == 4)) {
        HWND dlg = argc == 4 ? ParseHwnd(argv[3]) : MainDialog();
        HWND item = dlg ? GetDlgItem(dlg, _wtoi(argv[2])) : nullptr;
        RECT rect;
        if (!item || !GetWindowRect(item, &rect)) return 3;
        Print(std::to_string((rect.left + rect.right) / 2) + " " +
              std::to_string((rect.top + rect.bottom) / 2));
        return 0;
    }
    if (command == L"set-event" && argc == 3) {
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
        if (!event) return 3;
        const BOOL set = SetEvent(event);
        CloseHandle(event);
        return set ? 0 : 3;
    }
    if (command == L"wait-event" && argc == 4) {
        // Made here as the program makes it (manual reset, not set) when the program has not
        // made it yet: whoever comes first makes it, and the wait needs no look in turns.
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, argv[3]);
        if (!event) return 3;
        const DWORD waited = WaitForSingleObject(event, static_cast<DWORD>(_wtoi(argv[2])));
        CloseHandle(event);
        return waited == WAIT_OBJECT_0 ? 0 : 4;
    }
    if (command == L"version" && argc == 3) {
        const std::vector<std::string> lines = probe::VersionLines(argv[2]);
        for (const std::string& line : lines) Print(line);
        return lines.empty() ? 3 : 0;
    }
    if (command == L"geometry" || command == L"focus" || command == L"key-enter" ||
        command == L"key-escape") {
        HWND dlg = MainDialog();
        if (!dlg) return 3;
        if (command == L"key-enter") return probe::PressKey(dlg, VK_RETURN);
        if (command == L"key-escape") return probe::PressKey(dlg, VK_ESCAPE);
        const std::vector<std::string> lines =
            command == L"geometry" ? probe::GeometryLines(dlg) : probe::FocusLines(dlg);
        for (const std::string& line : lines) Print(line);
        return 0;
    }
    if (command == L"close") {
        HWND dlg = MainDialog();
        if (!dlg) return 3;
        PostMessageW(dlg, WM_CLOSE, 0, 0);
        return 0;
    }
    return 2;
}
