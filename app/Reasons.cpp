/*
 * Builds failure texts from a table expanded from the same list as the Reason enum, so an entry's
 * position is its id.
 */
#include "app/Reasons.h"

#include <cstdarg>
#include <iterator>

#include "platform/TextTable.h"

namespace {

constexpr plat::TextPair kReasonPairs[] = {
#define ORV_REASON(id, en, zh) {en, zh},
#include "app/reason_texts.inc"
#undef ORV_REASON
};
constexpr plat::TextTable<Reason, std::size(kReasonPairs)> kReasons(kReasonPairs);

}  // namespace

const char* ReasonEn(Reason id) { return kReasons.En(id); }
const char* ReasonZh(Reason id) { return kReasons.Zh(id); }

// The compiler does not check the arguments: each must match its conversion in the entry's format.
std::string ReasonText(Reason id, ...) {
    va_list args;
    va_start(args, id);
    std::string text = kReasons.Format(id, args);
    va_end(args);
    return text;
}
