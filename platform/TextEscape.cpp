/*
 * Recognises well-formed UTF-8 and writes text out either as a JSON string or with its control
 * characters made visible. Both writers step through the text with Utf8SequenceAt, which gives the
 * length of the character at a position or 0 for a bad one. On 0 they replace a single byte and
 * move on by one, so broken input always makes progress and the next good character is found
 * again.
 */
#include "platform/TextEscape.h"

#include <cstdint>
#include <cstdio>

namespace plat {
namespace {

// Needs a length that Utf8SequenceAt would accept, as it checks nothing itself. The mask strips
// the length bits of the lead byte: for E2 82 AC it is 0xFF >> 4 = 0x0F, leaving 2, and two steps
// of six bits give 0x20AC. A single byte is taken whole, because the mask would cut it to six
// bits.
uint32_t CodeAt(std::string_view text, size_t at, size_t length) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (length == 1) return byte(0);
    uint32_t code = byte(0) & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) code = code << 6 | (byte(i) & 0x3F);
    return code;
}

// Characters that change how the rest of a line is shown rather than show themselves.
bool ControlsTheTerminal(uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C ||
           (code >= 0x200E && code <= 0x200F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

// `at` must lie inside the text. Leads 80 to BF are continuation bytes, C0 and C1 could only start
// overlong forms, and F5 upwards would pass U+10FFFF, so they give 0.
size_t Utf8SequenceAt(std::string_view text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    uint32_t least = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    // A character cut off by the end of the text is refused before its missing bytes are touched.
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    }
    // The lead byte's range does not settle it: ED A0 80 decodes to 0xD800 and F4 90 80 80 to
    // 0x110000.
    const uint32_t code = CodeAt(text, at, length);
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if (code < least || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return length;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const size_t length = Utf8SequenceAt(text, at);
        if (length == 0) {
            // The bad byte's value is lost here, but the result stays valid UTF-8; Escaped keeps
            // the value in hex instead.
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++at;
            continue;
        }
        if (length > 1) {
            out.append(text, at, length);
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
        at += length;
    }
    return out + "\"";
}

std::string Escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8SequenceAt(text, at);
        char escaped[16];
        if (length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
            out += escaped;
            ++at;
            continue;
        }
        const uint32_t code = CodeAt(text, at, length);
        if (!ControlsTheTerminal(code)) {
            out.append(text, at, length);
        } else if (code < 0x100) {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(code));
            out += escaped;
        } else {
            std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(code));
            out += escaped;
        }
        at += length;
    }
    return out;
}

}  // namespace plat
