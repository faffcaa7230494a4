#include "terminal/ProgressLine.h"

#include <algorithm>

#include "platform/Trace.h"
#include "terminal/CliTexts.h"

namespace term {
namespace {

// The next character of `text` from `at` (UTF-8), with `at` moved past it. A byte that starts
// no character counts as one character of its own.
char32_t NextChar(const std::string& text, size_t& at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    if (lead >= 0x80 && (lead < 0xC0 || at + length > text.size())) length = 1;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) c = c << 6 | (byte(at + i) & 0x3F);
    at += length;
    return c;
}

int CharWidth(char32_t c) {
    // East Asian wide and full-width ranges: Hangul Jamo, CJK punctuation to Yi, Hangul
    // syllables, CJK compatibility ideographs, vertical and compatibility forms, full-width
    // forms, and the ideographs of the supplementary planes.
    static const char32_t kWide[][2] = {
        {0x1100, 0x115F}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
        {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x3FFFD},
    };
    for (const auto& range : kWide) {
        if (c >= range[0] && c <= range[1]) return 2;
    }
    return 1;
}

}  // namespace

size_t DisplayWidth(const std::string& text) {
    size_t width = 0;
    for (size_t at = 0; at < text.size();)
        width += static_cast<size_t>(CharWidth(NextChar(text, at)));
    return width;
}

std::string FitToWidth(const std::string& text, size_t columns) {
    if (DisplayWidth(text) <= columns) return text;
    if (columns == 0) return {};
    const size_t keep = columns - 1;  // the ellipsis takes one
    size_t width = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t next = at;
        const size_t w = static_cast<size_t>(CharWidth(NextChar(text, next)));
        if (width + w > keep) break;
        width += w;
        at = next;
    }
    while (at > 0 && text[at - 1] == ' ') --at;
    // Built by appending: g++ 12 at -O3 warns (falsely) on std::string&& + "literal".
    std::string cut = text.substr(0, at);
    cut.append("\xE2\x80\xA6");
    return cut;
}

std::string ProgressLine(const ProgressSnapshot& s, int columns) {
    const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
    std::string essential = plat::Format("%3d%%  ", s.percent);
    essential.append(T(PhaseText(s.phase)));
    const bool timed = s.rateBytesPerS > 0;
    std::string counts;
    if (s.total > 0) {
        counts = Grouped(s.bytes);
        counts.push_back('/');
        counts.append(Grouped(s.total));
    }
    const std::string rate =
        timed ? Tf(Txt::kProgressSpeed, RateText(s.rateBytesPerS).c_str()) : "";
    const std::string left =
        timed ? Tf(Txt::kProgressLeft, DurationText(s.secondsLeft).c_str()) : "";
    // The parts after the step in the order they are shown, each with how soon it goes where
    // there is no room for it (the bar goes before all of them).
    const struct {
        const std::string& text;
        int goes;
    } parts[] = {{counts, 2}, {rate, 3}, {left, 1}};
    for (int kept = 3; kept >= 0; --kept) {
        std::string line = essential;
        for (const auto& part : parts) {
            if (!part.text.empty() && part.goes <= kept) {
                line.append("  ");
                line.append(part.text);
            }
        }
        const size_t width = DisplayWidth(line);
        if (kept == 3 && width + 3 + kBarMinWidth <= room) {
            const int bar = std::min(kBarWidth, static_cast<int>(room - width - 3));
            const int filled = std::clamp(s.percent, 0, 100) * bar / 100;
            std::string drawn(1, '[');
            drawn.append(static_cast<size_t>(filled), '#');
            drawn.append(static_cast<size_t>(bar - filled), '.');
            drawn.append("] ");
            drawn.append(line);
            return drawn;
        }
        if (width <= room) return line;
    }
    return FitToWidth(essential, room);
}

}  // namespace term
