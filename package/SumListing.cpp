#include "package/SumListing.h"

namespace pkg {
namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string Trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

struct Entry {
    std::string hex;
    std::string name;     // as the file system has it
    std::string written;  // as the listing has it
};

// sha256sum escapes a name holding a backslash or a line end, and marks its line with a leading
// backslash; only these three escapes exist, so any other makes the line no entry.
std::optional<std::string> Unescaped(const std::string& name) {
    std::string plain;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            plain += name[i];
            continue;
        }
        if (++i == name.size()) return std::nullopt;
        switch (name[i]) {
            case '\\':
                plain += '\\';
                break;
            case 'n':
                plain += '\n';
                break;
            case 'r':
                plain += '\r';
                break;
            default:
                return std::nullopt;
        }
    }
    return plain;
}

// One line of a listing; nullopt when it is no entry.
std::optional<Entry> ParseEntry(std::string line) {
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped) line.erase(0, 1);
    Entry entry;
    const std::string tag = "SHA256 (";
    if (line.rfind(tag, 0) == 0) {
        const size_t close = line.rfind(") = ");
        if (close == std::string::npos || close < tag.size()) return std::nullopt;
        const std::string hex = Trimmed(line.substr(close + 4));
        if (!IsSha256Hex(hex)) return std::nullopt;
        entry = Entry{Lower(hex), {}, line.substr(tag.size(), close - tag.size())};
    } else {
        if (line.size() < 64 || !IsSha256Hex(line.substr(0, 64))) return std::nullopt;
        entry.hex = Lower(line.substr(0, 64));
        if (line.size() > 64) {
            if (line[64] != ' ' && line[64] != '\t') return std::nullopt;
            entry.written = line.substr(65);
            const char mode = entry.written.empty() ? '\0' : entry.written[0];
            if (mode == ' ' || mode == '*') entry.written.erase(0, 1);
        }
    }
    entry.name = entry.written;
    if (escaped) {
        const std::optional<std::string> name = Unescaped(entry.written);
        if (!name) return std::nullopt;
        entry.name = *name;
    }
    return entry;
}

// The listing's lines, whatever ends them: "\n", "\r\n", or the "\r" of old Mac editors, which
// sha256sum -c reads as one line. A byte-order mark, which Windows editors put first, is none.
std::vector<std::string> Lines(const std::string& listing) {
    const std::string bom = "\xEF\xBB\xBF";
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = listing.rfind(bom, 0) == 0 ? bom.size() : 0; i < listing.size(); ++i) {
        const char c = listing[i];
        if (c != '\n' && c != '\r') {
            line += c;
            continue;
        }
        if (c == '\r' && i + 1 < listing.size() && listing[i + 1] == '\n') ++i;
        lines.push_back(std::move(line));
        line.clear();
    }
    lines.push_back(std::move(line));
    return lines;
}

std::string BaseName(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool IsSha256Hex(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

ListedSum SumForFile(const std::string& listing, const std::string& fileName) {
    std::vector<Entry> entries;
    for (const std::string& text : Lines(listing)) {
        const std::string line = Trimmed(text);
        if (line.empty() || line[0] == '#') continue;
        const std::optional<Entry> entry = ParseEntry(line);
        if (!entry) return {std::nullopt, ListedSum::Problem::kBadLine, line.substr(0, 80), 0, {}};
        entries.push_back(*entry);
    }
    if (entries.empty()) return {std::nullopt, ListedSum::Problem::kEmpty, {}, 0, {}};
    const Entry* found = nullptr;
    for (const Entry& entry : entries) {
        if (BaseName(entry.name) != fileName) continue;
        // The same entry twice says nothing new; a second name, or a second sum, leaves open
        // which one this package was published as, and either answer may be wrong.
        if (found && (found->name != entry.name || found->hex != entry.hex)) {
            return {std::nullopt,
                    ListedSum::Problem::kAmbiguous,
                    {},
                    entries.size(),
                    {found->written, entry.written}};
        }
        if (!found) found = &entry;
    }
    if (found) return {found->hex, ListedSum::Problem::kNone, {}, entries.size(), {}};
    if (entries.size() == 1) {
        return {entries.front().hex, ListedSum::Problem::kNone, {}, entries.size(), {}};
    }
    return {std::nullopt, ListedSum::Problem::kNotListed, {}, entries.size(), {}};
}

}  // namespace pkg
