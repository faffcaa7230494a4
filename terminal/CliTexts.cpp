#include "terminal/CliTexts.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "platform/TextTable.h"
#include "platform/Trace.h"

namespace term {
namespace {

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

std::string Tf(Txt id, ...) {
    va_list args;
    va_start(args, id);
    std::string text = kTexts.Format(id, args);
    va_end(args);
    return text;
}

std::string Grouped(uint64_t number) {
    // Built forwards: g++ 12 warns (falsely) on inserting into the string in place.
    const std::string digits = std::to_string(number);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
        grouped.push_back(digits[i]);
    }
    return grouped;
}

std::string VersionText(uint32_t versionWord) {
    const uint32_t beta = versionWord >> 16;
    const double number = (versionWord & 0xFFFF) / 100.0;
    return beta != 0 ? plat::Format("%.2f beta%u", number, beta) : plat::Format("%.2f", number);
}

}  // namespace term
