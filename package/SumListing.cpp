#include "package/SumListing.h"

#include <vector>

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
    std::string name;
};

// One line of a listing; nullopt when it is no entry.
std::optional<Entry> ParseEntry(const std::string& line) {
    const std::string tag = "SHA256 (";
    if (line.rfind(tag, 0) == 0) {
        const size_t close = line.rfind(") = ");
        if (close == std::string::npos || close < tag.size()) return std::nullopt;
        const std::string hex = Trimmed(line.substr(close + 4));
        if (!IsSha256Hex(hex)) return std::nullopt;
        return Entry{Lower(hex), line.substr(tag.size(), close - tag.size())};
    }
    if (line.size() < 64 || !IsSha256Hex(line.substr(0, 64))) return std::nullopt;
    std::string name;
    if (line.size() > 64) {
        if (line[64] != ' ' && line[64] != '\t') return std::nullopt;
        name = line.substr(65);
        if (!name.empty() && (name[0] == ' ' || name[0] == '*')) name.erase(0, 1);
    }
    return Entry{Lower(line.substr(0, 64)), name};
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
    size_t start = 0;
    while (start <= listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string line = Trimmed(listing.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const std::optional<Entry> entry = ParseEntry(line);
        if (!entry) return {std::nullopt, ListedSum::Problem::kBadLine, line.substr(0, 80), 0};
        entries.push_back(*entry);
    }
    if (entries.empty()) return {std::nullopt, ListedSum::Problem::kEmpty, {}, 0};
    for (const Entry& entry : entries) {
        const size_t slash = entry.name.find_last_of('/');
        const std::string name =
            slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
        if (name == fileName) return {entry.hex, ListedSum::Problem::kNone, {}, entries.size()};
    }
    if (entries.size() == 1) {
        return {entries.front().hex, ListedSum::Problem::kNone, {}, entries.size()};
    }
    return {std::nullopt, ListedSum::Problem::kNotListed, {}, entries.size()};
}

}  // namespace pkg
