/*
 * Builds the terminal's text table at compile time from cli_texts.inc and looks entries up by Txt.
 */
#include "terminal/CliTexts.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "platform/TextTable.h"
#include "platform/Trace.h"

namespace term {
namespace {

// Expands the same list as Txt, so each pair's index equals its enumerator's value.
constexpr plat::TextPair kTextPairs[] = {
#define ORV_CLI_TEXT(id, en, zh) {en, zh},
#include "terminal/cli_texts.inc"
#undef ORV_CLI_TEXT
};
constexpr plat::TextTable<Txt, std::size(kTextPairs)> kTexts(kTextPairs);

}  // namespace

const char* TextEn(Txt id) { return kTexts.En(id); }
const char* TextZh(Txt id) { return kTexts.Zh(id); }

const char* T(Txt id) { return kTexts.InUserLanguage(id); }

// The compiler cannot check the arguments against the entry's conversions; pass a std::string as
// c_str().
std::string Tf(Txt id, ...) {
    va_list args;
    va_start(args, id);
    std::string text = kTexts.Format(id, args);
    va_end(args);
    return text;
}

}  // namespace term
