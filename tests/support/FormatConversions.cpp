/*
 * Steps from one percent sign to the next, passing flags, width, precision and length modifier
 * until a letter or a second percent sign closes the conversion, and keeps its exact text, so
 * "%04x" and "%x" count as different.
 */
#include "tests/support/FormatConversions.h"

#include <cctype>
#include <cstring>

namespace orvtest {

std::vector<std::string> FormatConversions(const std::string& format) {
    std::vector<std::string> found;
    const auto digit = [&format](size_t at) {
        return at < format.size() && std::isdigit(static_cast<unsigned char>(format[at]));
    };
    size_t at = format.find('%');
    while (at != std::string::npos) {
        size_t end = at + 1;
        while (end < format.size() && std::strchr("-+ #0", format[end]) != nullptr) ++end;
        while (digit(end)) ++end;
        if (end < format.size() && format[end] == '.' && digit(end + 1)) {
            ++end;
            while (digit(end)) ++end;
        }
        // Tested before the single letters: otherwise "%llu" would lose only its first l to the
        // modifier, and the second would close the conversion as "%ll".
        if (format.compare(end, 2, "ll") == 0) {
            end += 2;
        } else if (end < format.size() && std::strchr("lzh", format[end]) != nullptr) {
            ++end;
        }
        const bool letter =
            end < format.size() &&
            (std::isalpha(static_cast<unsigned char>(format[end])) || format[end] == '%');
        if (!letter) {
            at = format.find('%', at + 1);  // not a conversion: look on from the next byte
            continue;
        }
        const std::string conversion = format.substr(at, end + 1 - at);
        if (conversion != "%%") found.push_back(conversion);
        at = format.find('%', end + 1);
    }
    return found;
}

}  // namespace orvtest
