#include "app/Reasons.h"

#include <cstdarg>

#include "platform/Lang.h"
#include "platform/Trace.h"

namespace {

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
    const char* format = plat::ShowsChinese() ? ReasonZh(id) : ReasonEn(id);
    va_list args;
    va_start(args, id);
    std::string text = plat::FormatV(format, args);
    va_end(args);
    return text;
}
