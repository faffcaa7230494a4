#include "app/Reasons.h"

#include <cstdarg>

#include "platform/Lang.h"
#include "platform/Trace.h"

namespace {

constexpr uint16_t kLangChinesePrc = 0x0804;

struct Entry {
    const char* en;
    const char* zh;
};

constexpr Entry kReasons[] = {
#define ORV_REASON(id, en, zh) {en, zh},
#include "app/reason_texts.inc"
#undef ORV_REASON
};
static_assert(sizeof kReasons / sizeof kReasons[0] == static_cast<size_t>(Reason::kCount));

}  // namespace

const char* ReasonEn(Reason id) { return kReasons[static_cast<size_t>(id)].en; }
const char* ReasonZh(Reason id) { return kReasons[static_cast<size_t>(id)].zh; }

std::string ReasonText(Reason id, ...) {
    // The same rule as the window's texts: only Chinese (PRC) is Chinese.
    const char* format =
        plat::GetUserDefaultUILanguage() == kLangChinesePrc ? ReasonZh(id) : ReasonEn(id);
    va_list args;
    va_start(args, id);
    std::string text = plat::FormatV(format, args);
    va_end(args);
    return text;
}
