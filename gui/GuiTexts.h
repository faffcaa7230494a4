// The window's own texts (gui_texts.inc) in English and Chinese, chosen as the dialog's texts
// are: Chinese exactly when the user's interface language is Chinese (PRC), asked afresh at
// every call.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

namespace gui {

enum class Gt : uint16_t {
#define ORV_GUI_TEXT(id, en, zh) id,
#include "gui/gui_texts.inc"
#undef ORV_GUI_TEXT
    kCount
};

// The text in the user's language.
const char* T(Gt id);
// The English and the Chinese text (tests, and the check that both take the same arguments).
const char* TextEn(Gt id);
const char* TextZh(Gt id);
// printf-style: both languages of an entry take the same conversions in the same order.
std::string Tf(Gt id, ...);

// For the widgets.
inline QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }
inline QString Q(Gt id) { return QString::fromUtf8(T(id)); }
// A text of the dialog (UTF-16 or UTF-32 wide string) for a widget: the dialog's "\r\n" line
// breaks are plain line breaks there.
QString FromWide(const std::wstring& text);

}  // namespace gui
