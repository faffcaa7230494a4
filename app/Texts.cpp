// LoadText: the Chinese or the English text of an index, chosen afresh at every call from the
// user's interface language. Safe from any thread: it keeps no state.
#include "app/updateDlg.h"
#include "platform/Lang.h"

std::wstring CUpdateDlg::LoadText(int index) {
    // Indices outside the table would otherwise reach the other language's block (Chinese 109
    // is resource 238, English "Search"); they are no text at all.
    if (index < 0 || index >= IDS_TEXT_COUNT) return {};
    // The whole identifier is compared: Chinese (Taiwan) and every other language get English.
    const uint32_t first = plat::ShowsChinese() ? IDS_TEXT_ZH_FIRST : IDS_TEXT_EN_FIRST;
    return plat::LoadStringResource(first + static_cast<uint32_t>(index));
}
