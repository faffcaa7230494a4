// Text made of parts, for test fixtures (listings, lines).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orvtest {

// Concatenated by appending: g++ 12 at -O2 warns (falsely) on chains of std::string + literal.
inline std::string Join(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text.append(part);
    return text;
}

}  // namespace orvtest
