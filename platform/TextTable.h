// A table of texts in English and Chinese, indexed by an enumeration that ends in kCount: the
// reasons of a failed update (app/) and the Linux program's own texts (terminal/) are both one.
// Chinese exactly when the user's interface language is Chinese (PRC), asked afresh at every
// call, as the window's texts are.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "platform/Lang.h"
#include "platform/Trace.h"

namespace plat {

struct TextPair {
    const char* en;
    const char* zh;
};

template <typename Id, size_t N>
class TextTable {
  public:
    static_assert(N == static_cast<size_t>(Id::kCount), "one text pair for every identifier");
    explicit constexpr TextTable(const TextPair (&pairs)[N]) : m_pairs(pairs) {}

    const char* En(Id id) const { return m_pairs[static_cast<size_t>(id)].en; }
    const char* Zh(Id id) const { return m_pairs[static_cast<size_t>(id)].zh; }
    const char* InUserLanguage(Id id) const { return ShowsChinese() ? Zh(id) : En(id); }
    // printf-style: both languages of an entry take the same conversions in the same order.
    std::string Format(Id id, va_list args) const { return FormatV(InUserLanguage(id), args); }

  private:
    const TextPair (&m_pairs)[N];
};

}  // namespace plat
