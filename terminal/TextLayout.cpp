/*
 * Lays text out by the columns a terminal shows rather than by bytes, since a UTF-8 character may
 * take several bytes and one or two columns. Joined and Wrapped first cut their input into whole
 * characters, then look at neighbouring pairs to decide where a blank belongs or a line may end.
 * TableLines measures whole cells instead and tries up to three layouts, from roomy to folded.
 * Nothing is kept between calls.
 */
#include "terminal/TextLayout.h"

#include <algorithm>

#include "terminal/ProgressLine.h"

namespace term {
namespace {

// The bytes of the UTF-8 character that starts at `at`.
size_t CharLength(const std::string& text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // The lead byte alone gives the length: 0xE4 lies below 0xF0 and gives 3. A stray continuation
    // byte (0x80 to 0xBF) counts as a character of its own.
    const size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A character cut off by the end of the text is shortened to the bytes that are left.
    return std::min(length, text.size() - at);
}

bool IsWide(const std::string& character) { return DisplayWidth(character) == 2; }

bool IsBlank(const std::string& character) { return character == " " || character == "\n"; }

// Punctuation a line may not start with, and punctuation it may not end with.
bool Closing(const std::string& c) {
    // The ASCII marks matter beside a Chinese character: in "中)" the bracket must not start a
    // line.
    static const char* const kClosing[] = {"，", "。", "；", "：", "、", "）", "！", "？", "”", "’",
                                           "」", "』", "》", "〉", ")",  ",",  ".",  ";",  ":"};
    return std::find(std::begin(kClosing), std::end(kClosing), c) != std::end(kClosing);
}

bool Opening(const std::string& c) {
    static const char* const kOpening[] = {"（", "“", "‘", "「", "『", "《", "〈", "("};
    return std::find(std::begin(kOpening), std::end(kOpening), c) != std::end(kOpening);
}

std::vector<std::string> Characters(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const size_t length = CharLength(text, at);
        out.push_back(text.substr(at, length));
        at += length;
    }
    return out;
}

std::string Padded(const std::string& text, size_t columns, bool right) {
    const size_t width = DisplayWidth(text);
    // Text that already fills the columns comes back whole, never cut. The test also keeps the
    // unsigned subtraction below from wrapping round.
    if (width >= columns) return text;
    const std::string blanks(columns - width, ' ');
    return right ? blanks + text : text + blanks;
}

std::string TrimmedRight(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

std::string Joined(const std::string& text) {
    const std::vector<std::string> chars = Characters(text);
    std::string out;
    for (size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] != "\n") {
            out += chars[i];
            continue;
        }
        size_t next = i + 1;
        while (next < chars.size() && chars[next] == " ") ++next;
        // Only blanks follow, so a line end that closes the text leaves no space behind.
        if (next == chars.size()) break;
        if (i == 0) {
            // With no character before it to compare, a leading line end is dropped with its
            // indent; the loop's ++i then lands on `next`.
            i = next - 1;
            continue;
        }
        const std::string& before = chars[i - 1];
        const std::string& after = chars[next];
        // Chinese sets a Latin word off by blanks, but not from its punctuation.
        const bool together = (IsWide(before) && IsWide(after)) ||
                              (IsWide(before) && (Opening(before) || Closing(before))) ||
                              (IsWide(after) && (Opening(after) || Closing(after)));
        // "ab\n  cd" becomes "ab cd" and "中\nab" becomes "中 ab", but "中\n文" closes up to "中文".
        if (!together) out += ' ';
        i = next - 1;
    }
    return out;
}

std::string Wrapped(const std::string& text, size_t firstColumn, size_t indent, size_t width) {
    const std::vector<std::string> chars = Characters(text);
    // Where a line may end: before character i (a blank there is dropped with the break).
    const auto mayBreakBefore = [&](size_t i) {
        if (i == 0 || i >= chars.size()) return false;
        // Only the first blank of a run is a break, so the whole run falls behind the line's end
        // and is skipped there.
        if (IsBlank(chars[i])) return !IsBlank(chars[i - 1]);
        if (IsBlank(chars[i - 1])) return false;  // the break goes before the blank
        return (IsWide(chars[i]) || IsWide(chars[i - 1])) && !Closing(chars[i]) &&
               !Opening(chars[i - 1]);
    };
    std::string out;
    size_t start = 0;
    size_t column = firstColumn;
    while (start < chars.size()) {
        // A start column at or past the width gives room 0, where the bare unsigned subtraction
        // would give a huge one.
        const size_t room = width > column ? width - column : 0;
        size_t used = 0;
        size_t end = start;    // the line's characters are [start, end)
        size_t lastBreak = 0;  // a break found after start (0: none yet)
        for (; end < chars.size(); ++end) {
            // Noted before the width test, so the character that overflows can itself be the
            // break: with room 5, "hello world" overflows at the blank, index 5, and ends its line
            // there.
            if (end > start && mayBreakBefore(end)) lastBreak = end;
            used += DisplayWidth(chars[end]);
            if (used > room) break;
        }
        if (end < chars.size()) {
            if (lastBreak != 0) {
                // Characters measured beyond the last break go to the next line.
                end = lastBreak;
            } else {
                // A word longer than the line: to its end, not through it.
                while (end < chars.size() && !mayBreakBefore(end)) ++end;
            }
        }
        std::string line;
        for (size_t i = start; i < end; ++i) line += chars[i];
        out += TrimmedRight(line);
        start = end;
        while (start < chars.size() && IsBlank(chars[start])) ++start;
        // The line end is written only when text remains, so the result never ends in a bare
        // indent.
        if (start < chars.size()) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
        }
    }
    return out;
}

std::vector<std::string> Headings(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
        const size_t end = line.find(' ', at);
        // For the last word `end` is npos: substr takes the rest, and the next search from npos
        // ends the loop.
        words.push_back(line.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    return words;
}

// Headings, columns and the cells of each row are matched by index, so every row needs one cell
// per heading, and `columns` an entry for each.
std::vector<std::string> TableLines(const std::vector<std::string>& headings,
                                    const std::vector<TableColumn>& columns,
                                    const std::vector<std::vector<std::string>>& rows,
                                    size_t separator, size_t width) {
    const auto laidOut = [&](bool withRoom, size_t between) {
        std::vector<size_t> widths(headings.size());
        for (size_t c = 0; c < headings.size(); ++c) {
            widths[c] = std::max(withRoom ? columns[c].minWidth : 0, DisplayWidth(headings[c]));
            for (const auto& row : rows) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
        }
        const auto line = [&](const std::vector<std::string>& cells) {
            std::string text;
            for (size_t c = 0; c < cells.size(); ++c) {
                if (c > 0) text.append(between, ' ');
                // The last column is not padded: nothing follows it.
                text += c + 1 == cells.size() && !columns[c].right
                            ? cells[c]
                            : Padded(cells[c], widths[c], columns[c].right);
            }
            return TrimmedRight(text);
        };
        std::vector<std::string> lines = {line(headings)};
        for (const auto& row : rows) lines.push_back(line(row));
        return lines;
    };
    const auto fits = [width](const std::vector<std::string>& lines) {
        return width == 0 || std::all_of(lines.begin(), lines.end(), [width](const auto& l) {
                   return DisplayWidth(l) <= width;
               });
    };
    // A column with minWidth 20 whose widest cell takes 9 is 20 wide here and 9 in the second try.
    std::vector<std::string> lines = laidOut(true, separator);
    if (fits(lines)) return lines;
    lines = laidOut(false, 1);
    if (fits(lines)) return lines;

    // The folded form is the last resort and is not measured against the width. Without rows it is
    // empty, headings included.
    size_t headingWidth = 0;
    for (const std::string& heading : headings)
        headingWidth = std::max(headingWidth, DisplayWidth(heading));
    lines.clear();
    for (const auto& row : rows) {
        if (!lines.empty()) lines.emplace_back();
        for (size_t c = 0; c < headings.size(); ++c)
            lines.push_back(Padded(headings[c], headingWidth, false) + "  " + row[c]);
    }
    return lines;
}

}  // namespace term
