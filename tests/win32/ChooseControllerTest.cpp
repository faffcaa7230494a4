// The question which of several controllers to update, as a user answers it with the keyboard:
// a real modal dialog on this thread, its rows read back and keys given to it as the dialog
// manager receives them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Lang.h"
#include "platform/Trace.h"
#include "windows/ChooseController.h"

namespace {

// What the hook saw of the dialog, and the keys it gives it once it is shown.
struct Script {
    std::vector<WPARAM> keys;
    bool seen = false;
    std::wstring title;
    std::vector<std::vector<std::wstring>> rows;  // each row's four cells
    // The keys left the dialog open: the backstop after them closed it.
    bool backstopReached = false;
};
Script* g_script = nullptr;
HHOOK g_hook = nullptr;
HHOOK g_messageHook = nullptr;
// Posted to the dialog after the keys: a dialog that the keys did not end is cancelled by it
// (so that no test waits for ever), and the test fails.
constexpr UINT kBackstop = WM_APP + 7;

LRESULT CALLBACK OnMessage(int code, WPARAM wParam, LPARAM lParam) {
    auto* msg = reinterpret_cast<MSG*>(lParam);
    if (code == HC_ACTION && wParam == PM_REMOVE && msg->message == kBackstop && g_script) {
        g_script->backstopReached = true;
        msg->message = WM_COMMAND;
        msg->wParam = IDCANCEL;
        msg->lParam = 0;
    }
    return CallNextHookEx(g_messageHook, code, wParam, lParam);
}

std::wstring Cell(HWND list, int row, int column) {
    wchar_t text[256]{};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 256;
    SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
    return text;
}

// The dialog's activation: it is filled and about to take keys.
LRESULT CALLBACK OnCbt(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE && g_script && !g_script->seen) {
        HWND dialog = reinterpret_cast<HWND>(wParam);
        HWND list = GetDlgItem(dialog, win::kIdChooserList);
        if (list) {
            g_script->seen = true;
            wchar_t title[128]{};
            GetWindowTextW(dialog, title, 128);
            g_script->title = title;
            const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
            for (int row = 0; row < count; ++row) {
                std::vector<std::wstring> cells;
                for (int column = 0; column < 4; ++column) cells.push_back(Cell(list, row, column));
                g_script->rows.push_back(cells);
            }
            // Posted to the list as the keyboard's messages come: the dialog's loop takes them
            // after it has shown itself, in this order.
            for (WPARAM key : g_script->keys) {
                PostMessageW(list, WM_KEYDOWN, key, 1);
                PostMessageW(list, WM_KEYUP, key, 0xC0000001);
            }
            PostMessageW(dialog, kBackstop, 0, 0);
        }
    }
    return CallNextHookEx(g_hook, code, wParam, lParam);
}

std::optional<size_t> Ask(Script& script, const std::vector<dev::ListedController>& listed,
                          const std::vector<std::optional<uint32_t>>& versions) {
    g_script = &script;
    g_hook = SetWindowsHookExW(WH_CBT, OnCbt, nullptr, GetCurrentThreadId());
    g_messageHook = SetWindowsHookExW(WH_GETMESSAGE, OnMessage, nullptr, GetCurrentThreadId());
    const std::optional<size_t> chosen = win::AskWhichController(nullptr, listed, versions);
    UnhookWindowsHookEx(g_messageHook);
    UnhookWindowsHookEx(g_hook);
    g_script = nullptr;
    return chosen;
}

dev::ListedController Listed(const wchar_t* path, const wchar_t* port, bool bootLoader) {
    dev::ListedController c;
    c.path = path;
    c.facts.vendorId = 0x1209;
    c.facts.productId = bootLoader ? 0x3002 : 0x300A;
    c.facts.port = port;
    c.bootLoader = bootLoader;
    return c;
}

TEST(ChooseController, TwoRowsAnsweredWithTheKeyboard) {
    const bool chinese = plat::ShowsChinese();
    const std::vector<dev::ListedController> listed = {
        Listed(LR"(\\?\hid#vid_1209&pid_3002#a)", L"Port_#0001.Hub_#0002", true),
        // No port known: the path names it.
        Listed(LR"(\\?\hid#vid_1209&pid_300a#b)", L"", false),
    };
    const std::vector<std::optional<uint32_t>> versions = {std::nullopt, 0x0000006A};
    struct Case {
        const char* what;
        std::vector<WPARAM> keys;
        std::optional<size_t> chosen;
    };
    const Case cases[] = {
        {"Enter takes the first row, chosen from the start", {VK_RETURN}, 0},
        {"Down, then Enter, takes the second", {VK_DOWN, VK_RETURN}, 1},
        {"Down past the last row stays on it", {VK_DOWN, VK_DOWN, VK_RETURN}, 1},
        {"Escape cancels", {VK_ESCAPE}, std::nullopt},
        {"Escape after a move cancels too", {VK_DOWN, VK_ESCAPE}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        script.keys = c.keys;
        EXPECT_EQ(Ask(script, listed, versions), c.chosen);
        ASSERT_TRUE(script.seen) << "the dialog was never shown";
        EXPECT_FALSE(script.backstopReached) << "the keys did not end the dialog";
        EXPECT_EQ(plat::Narrow(script.title), chinese ? "选择手柄" : "Choose a controller");
        const std::vector<std::vector<std::wstring>> rows = {
            {L"1209:3002", chinese ? L"BOOT 模式" : L"Boot loader", L"-", L"Port_#0001.Hub_#0002"},
            {L"1209:300a", chinese ? L"应用固件" : L"Application firmware", L"1.06",
             LR"(\\?\hid#vid_1209&pid_300a#b)"},
        };
        EXPECT_EQ(script.rows, rows);
    }
}

TEST(ChooseController, NothingListedAsksNothing) {
    Script script;
    EXPECT_EQ(Ask(script, {}, {}), std::nullopt);
    EXPECT_FALSE(script.seen);
}

}  // namespace
