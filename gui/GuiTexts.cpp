/*
 * Looks texts up by Gt in one constant table of language pairs, and converts the dialog's wide
 * strings for Qt.
 */
#include "gui/GuiTexts.h"

#include <cstdarg>
#include <iterator>

#include "platform/TextTable.h"

namespace gui {
namespace {

// Expands the same list as Gt, so an entry's position equals its enum value.
constexpr plat::TextPair kTextPairs[] = {
#define ORV_GUI_TEXT(id, en, zh) {en, zh},
#include "gui/gui_texts.inc"
#undef ORV_GUI_TEXT
};
constexpr plat::TextTable<Gt, std::size(kTextPairs)> kTexts(kTextPairs);

}  // namespace

const char* T(Gt id) { return kTexts.InUserLanguage(id); }
const char* TextEn(Gt id) { return kTexts.En(id); }
const char* TextZh(Gt id) { return kTexts.Zh(id); }

std::string Tf(Gt id, ...) {
    va_list args;
    va_start(args, id);
    std::string text = kTexts.Format(id, args);
    va_end(args);
    return text;
}

QString FromWide(const std::wstring& text) {
    QString out = QString::fromStdWString(text);
    // Pairs go first: replacing a lone '\r' first would turn one "\r\n" into two line breaks.
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return out;
}

}  // namespace gui
