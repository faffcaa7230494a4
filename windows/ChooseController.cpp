/*
 * Builds a modal dialog in memory, fills its list with one row per attached controller and hands
 * back the index of the row the user took. AskWhichController makes the rows with RowOf, writes
 * the layout through Template and runs the dialog with a pointer to a Question on its own stack.
 * ChooserProc keeps that pointer in the window, has FillList put the rows in, and writes the
 * answer into Question::chosen before it ends the dialog. Row numbers double as indices into the
 * caller's vector, so the list has to keep the order it was filled in.
 */
#include "windows/ChooseController.h"

#include <cstring>

#include "app/Versions.h"
#include "platform/TextTable.h"
#include "platform/Trace.h"

namespace win {
namespace {

// The chooser's own few texts; they join the program's other texts in res/ in time.
enum class Txt {
    kTitle,
    kQuestion,
    kProduct,
    kMode,
    kVersion,
    kPlace,
    kBootLoader,
    kApplication,
    kOk,
    kCancel,
    kCount
};
// The pairs stand in the order of Txt, and the table's size is Txt::kCount: a new text goes into
// both at the same position, ahead of kCount.
constexpr plat::TextPair kTexts[] = {
    {"Choose a controller", "选择手柄"},
    {"Several controllers are attached. Which one do you want to update?",
     "连接了多个手柄。要更新哪一个？"},
    {"Product", "产品"},
    {"Mode", "模式"},
    {"Version", "版本"},
    {"Place", "位置"},
    {"Boot loader", "BOOT 模式"},
    {"Application firmware", "应用固件"},
    {"OK", "确定"},
    {"Cancel", "取消"},
};
constexpr plat::TextTable<Txt, static_cast<size_t>(Txt::kCount)> kTable(kTexts);

std::wstring T(Txt id) { return plat::Widen(kTable.InUserLanguage(id)); }

// The dialog's layout in dialog units, which follow its font and so the monitor's scale.
constexpr short kWidth = 300;
constexpr short kHeight = 132;
constexpr short kMargin = 7;
constexpr short kTextHeight = 10;
// The list starts at 7 + 10 + 4 = 21 and the buttons at 132 - 7 - 14 = 111, so the list is 111 -
// 21 - 6 = 84 units high with a gap of 6 above the buttons.
constexpr short kListTop = kMargin + kTextHeight + 4;
constexpr short kButtonWidth = 50;
constexpr short kButtonHeight = 14;
constexpr short kButtonTop = kHeight - kMargin - kButtonHeight;
constexpr short kListHeight = kButtonTop - kListTop - 6;
// The columns' shares of the list's width: product, mode, version, place.
constexpr short kColumnUnits[] = {52, 80, 40, 112};
constexpr WORD kDialogFontPoints = 9;

// An in-memory dialog template: DLGTEMPLATE, then its items, each on a DWORD boundary.
class Template {
  public:
    // `items` has to equal the number of Item calls that follow, since the system reads that many.
    // The point size and face name at the end belong to the format because the style passed in
    // contains DS_SHELLFONT; without a font style the system would read them as the start of the
    // first item.
    void Dialog(DWORD style, short cx, short cy, short items, const std::wstring& title) {
        DLGTEMPLATE dialog{};
        dialog.style = style;
        dialog.cdit = static_cast<WORD>(items);
        dialog.cx = cx;
        dialog.cy = cy;
        Raw(&dialog, sizeof(dialog));
        Word(0);  // no menu
        Word(0);  // the dialog class
        String(title);
        Word(kDialogFontPoints);
        String(L"MS Shell Dlg");
    }
    void Item(DWORD style, short x, short y, short cx, short cy, WORD id, const wchar_t* cls,
              const std::wstring& text) {
        Align();
        DLGITEMTEMPLATE item{};
        item.style = style | WS_CHILD | WS_VISIBLE;
        item.x = x;
        item.y = y;
        item.cx = cx;
        item.cy = cy;
        item.id = id;
        Raw(&item, sizeof(item));
        String(cls);
        String(text);
        Word(0);  // no creation data
    }
    // Points into m_words, so it is to be taken after the last Item: a further append may move the
    // buffer.
    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(m_words.data()); }

  private:
    // Rounds the size up to whole words; both template structures are 18 bytes, which makes 9
    // words.
    void Raw(const void* data, size_t bytes) {
        const size_t at = m_words.size();
        m_words.resize(at + (bytes + 1) / 2, 0);
        std::memcpy(m_words.data() + at, data, bytes);
    }
    void Word(WORD w) { m_words.push_back(w); }
    void String(const std::wstring& text) {
        for (wchar_t c : text) m_words.push_back(static_cast<WORD>(c));
        m_words.push_back(0);
    }
    // With the English title the header takes 9 + 2 + 20 + 1 + 13 = 45 words; one word of padding
    // puts the first item at word 46, byte 92, a multiple of 4.
    void Align() {
        if (m_words.size() % 2 != 0) m_words.push_back(0);
    }
    std::vector<WORD> m_words;
};

// Shared between AskWhichController and ChooserProc for the life of the dialog; `chosen` stays
// empty unless OK is taken with a row selected.
struct Question {
    std::vector<ControllerRow> rows;
    std::optional<size_t> chosen;
};

// Starting the search at -1 includes row 0; the result is -1 when no row is selected.
int SelectedRow(HWND list) {
    return static_cast<int>(
        SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

void FillList(HWND dialog, const Question& question) {
    HWND list = GetDlgItem(dialog, kIdChooserList);
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    const Txt headers[] = {Txt::kProduct, Txt::kMode, Txt::kVersion, Txt::kPlace};
    for (int column = 0; column < 4; ++column) {
        // Dialog units to this monitor's pixels.
        RECT units{0, 0, kColumnUnits[column], 0};
        // The four columns add up to 284 units, within the list's 286 (300 - 2 * 7).
        MapDialogRect(dialog, &units);
        std::wstring header = T(headers[column]);
        LVCOLUMNW lvc{};
        lvc.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        lvc.cx = units.right;
        lvc.pszText = header.data();
        lvc.iSubItem = column;
        SendMessageW(list, LVM_INSERTCOLUMNW, column, reinterpret_cast<LPARAM>(&lvc));
    }
    // Rows go in at the index they have in question.rows, which is what lets ChooserProc return
    // the selected row number as the answer.
    for (size_t row = 0; row < question.rows.size(); ++row) {
        const ControllerRow& r = question.rows[row];
        std::wstring cells[] = {r.product, r.mode, r.version.empty() ? L"-" : r.version, r.place};
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(row);
        item.pszText = cells[0].data();
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        for (int column = 1; column < 4; ++column) {
            LVITEMW sub{};
            sub.iSubItem = column;
            sub.pszText = cells[column].data();
            SendMessageW(list, LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&sub));
        }
    }
    // The first row chosen and the list focused: arrows move, Enter takes it.
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    // This also makes the list send LVN_ITEMCHANGED, through which ChooserProc sets the state of
    // OK. Row 0 exists because AskWhichController returns early for an empty list.
    SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
    SetFocus(list);
}

INT_PTR CALLBACK ChooserProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the pointer, which is why that case works from lParam
    // and the OK branch tests it.
    auto* question = reinterpret_cast<Question*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG:
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            FillList(dialog, *reinterpret_cast<Question*>(lParam));
            return FALSE;  // the focus is set: the list, not the first button
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header->idFrom == kIdChooserList && header->code == LVN_ITEMCHANGED) {
                // A click on the empty part of the list can clear the selection, so OK follows
                // each change instead of being enabled once.
                EnableWindow(GetDlgItem(dialog, IDOK), SelectedRow(header->hwndFrom) >= 0);
            } else if (header->idFrom == kIdChooserList && header->code == NM_DBLCLK &&
                       SelectedRow(header->hwndFrom) >= 0) {
                // Posted, not handled here, so that the list finishes its own double-click work
                // before the dialog ends; it then takes the same path as the OK button.
                PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            }
            return TRUE;
        }
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK && question) {
                const int row = SelectedRow(GetDlgItem(dialog, kIdChooserList));
                if (row < 0) return TRUE;  // nothing chosen: OK is disabled, Enter does nothing
                question->chosen = static_cast<size_t>(row);
                EndDialog(dialog, IDOK);
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

// Vendor and product ids are padded to four hex digits, so 0x1209 and 0x2 give "1209:0002".
// Without a version the field stays empty, and FillList shows "-" for it.
ControllerRow RowOf(const dev::ListedController& listed, std::optional<uint32_t> version) {
    ControllerRow row;
    row.product =
        plat::Widen(plat::Format("%04x:%04x", listed.facts.vendorId, listed.facts.productId));
    row.mode = T(listed.bootLoader ? Txt::kBootLoader : Txt::kApplication);
    if (version) row.version = plat::Widen(versions::VersionText(*version));
    row.place = listed.Place().Name();
    return row;
}

std::optional<size_t> AskWhichController(HWND owner,
                                         const std::vector<dev::ListedController>& listed,
                                         const std::vector<std::optional<uint32_t>>& versions) {
    if (listed.empty()) return std::nullopt;
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES;
    // The list view's window class has to be registered before the dialog is created, or creating
    // the dialog fails.
    InitCommonControlsEx(&controls);

    Question question;
    for (size_t i = 0; i < listed.size(); ++i) {
        // `versions` may be shorter than `listed`, or empty as by default: the controllers beyond
        // its end count as having no known version.
        question.rows.push_back(
            RowOf(listed[i], i < versions.size() ? versions[i] : std::optional<uint32_t>()));
    }
    Template dialog;
    const short inner = kWidth - 2 * kMargin;
    dialog.Dialog(DS_MODALFRAME | DS_SHELLFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                  kWidth, kHeight, 4, T(Txt::kTitle));
    dialog.Item(SS_LEFT, kMargin, kMargin, inner, kTextHeight, kIdChooserText, L"STATIC",
                T(Txt::kQuestion));
    dialog.Item(
        LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP,
        kMargin, kListTop, inner, kListHeight, kIdChooserList, WC_LISTVIEWW, L"");
    // OK starts at 300 - 7 - 100 - 4 = 189 and ends at 239; Cancel starts at 243, 4 units further
    // right.
    dialog.Item(BS_DEFPUSHBUTTON | WS_TABSTOP, kWidth - kMargin - 2 * kButtonWidth - 4, kButtonTop,
                kButtonWidth, kButtonHeight, IDOK, L"BUTTON", T(Txt::kOk));
    dialog.Item(BS_PUSHBUTTON | WS_TABSTOP, kWidth - kMargin - kButtonWidth, kButtonTop,
                kButtonWidth, kButtonHeight, IDCANCEL, L"BUTTON", T(Txt::kCancel));
    // Returns after the dialog has ended, so `question` and the template outlive every use the
    // dialog makes of them.
    const INT_PTR result =
        DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialog.Get(), owner, ChooserProc,
                                reinterpret_cast<LPARAM>(&question));
    if (result == -1) {
        ORV_TRACE("ChooseController", "the dialog could not be shown: error %lu\n",
                  static_cast<unsigned long>(GetLastError()));
        return std::nullopt;
    }
    return result == IDOK ? question.chosen : std::nullopt;
}

}  // namespace win
