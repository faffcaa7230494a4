/*
 * Reads a line of JSON into a tree of JsonValue and builds such lines member by member. ParseJson
 * runs a recursive descent: Document starts Value at depth 0, Value chooses by the first
 * character, and Object and Array call it again for what they hold. The parsing methods share one
 * cursor, m_at, and give up at the first failure, which leaves its message and column in the
 * caller's error string. Strings take a second pass that mends invalid UTF-8. For writing,
 * JsonObject's appenders call Key for the comma, name and colon, then add their value.
 */
#include "device/RecordingJson.h"

#include <cstdio>

#include "platform/TextEscape.h"

namespace dev::rec {

namespace {

// Deeper than any recording nests (the header's package object inside the header line); a
// deeper line is no recording's, and the bound keeps a hostile one from exhausting the stack.
constexpr int kMaxDepth = 8;

class Parser {
  public:
    Parser(std::string_view text, std::string& error) : m_text(text), m_error(error) {}

    std::optional<JsonValue> Document() {
        JsonValue value;
        if (!Value(value, 0)) return std::nullopt;
        SkipSpace();
        // A line holds exactly one value, so "{} {}" is refused here, as is a number with letters
        // behind it.
        if (m_at != m_text.size()) return Fail("something follows the JSON value");
        return value;
    }

    // The string whose opening quote is at `at`; `at` ends behind its closing quote.
    bool StringAt(size_t& at, std::string& out) {
        m_at = at;
        if (m_at >= m_text.size() || m_text[m_at] != '"') return FailB("no string here");
        const bool read = String(out);
        // The position moves on failure too, to where reading stopped; it stays put only when
        // there was no opening quote.
        at = m_at;
        return read;
    }

  private:
    std::nullopt_t Fail(const std::string& what) {
        // The first message wins, since it was set nearest the fault. Columns count bytes from 1.
        if (m_error.empty()) m_error = what + " (column " + std::to_string(m_at + 1) + ")";
        return std::nullopt;
    }
    bool FailB(const std::string& what) {
        Fail(what);
        return false;
    }
    // Line ends do not count as space: a '\r' or '\n' left on the line makes the parse fail, so
    // the caller has to strip them.
    void SkipSpace() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t')) ++m_at;
    }
    bool Literal(std::string_view word) {
        if (m_text.substr(m_at, word.size()) != word) return false;
        m_at += word.size();
        return true;
    }

    // Fills a value that must be freshly made: the branches for false and null set no content and
    // rely on its defaults, and Number adds to the magnitude it finds.
    bool Value(JsonValue& value, int depth) {
        // The outermost value has depth 0, so nine nested empty arrays pass and a tenth fails. A
        // number inside nine arrays has depth 9 and fails as well.
        if (depth > kMaxDepth) return FailB("nested too deeply");
        SkipSpace();
        if (m_at >= m_text.size()) return FailB("the line ends where a value was expected");
        const char c = m_text[m_at];
        if (c == '{') return Object(value, depth);
        if (c == '[') return Array(value, depth);
        if (c == '"') {
            value.type = JsonValue::Type::kString;
            return String(value.text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return Number(value);
        if (Literal("true")) {
            value.type = JsonValue::Type::kBool;
            value.boolean = true;
            return true;
        }
        if (Literal("false")) {
            value.type = JsonValue::Type::kBool;
            return true;
        }
        if (Literal("null")) return true;
        return FailB(std::string("unexpected character '") + c + "'");
    }

    bool Object(JsonValue& value, int depth) {
        value.type = JsonValue::Type::kObject;
        ++m_at;
        SkipSpace();
        if (m_at < m_text.size() && m_text[m_at] == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is
            // refused.
            SkipSpace();
            if (m_at >= m_text.size() || m_text[m_at] != '"') return FailB("a key was expected");
            std::string key;
            if (!String(key)) return false;
            SkipSpace();
            if (m_at >= m_text.size() || m_text[m_at] != ':') return FailB("':' was expected");
            ++m_at;
            JsonValue member;
            if (!Value(member, depth + 1)) return false;
            // Key and value are added together once the member has parsed, which keeps both
            // vectors the same length; Find relies on their shared index. Repeated keys are all
            // kept, in order.
            value.keys.push_back(std::move(key));
            value.values.push_back(std::move(member));
            SkipSpace();
            if (m_at < m_text.size() && m_text[m_at] == ',') {
                ++m_at;
                continue;
            }
            if (m_at < m_text.size() && m_text[m_at] == '}') {
                ++m_at;
                return true;
            }
            return FailB("',' or '}' was expected");
        }
    }

    bool Array(JsonValue& value, int depth) {
        value.type = JsonValue::Type::kArray;
        ++m_at;
        SkipSpace();
        if (m_at < m_text.size() && m_text[m_at] == ']') {
            ++m_at;
            return true;
        }
        for (;;) {
            JsonValue item;
            // A trailing comma fails here, because Value accepts no ']' as the start of a value.
            if (!Value(item, depth + 1)) return false;
            value.items.push_back(std::move(item));
            SkipSpace();
            if (m_at < m_text.size() && m_text[m_at] == ',') {
                ++m_at;
                continue;
            }
            if (m_at < m_text.size() && m_text[m_at] == ']') {
                ++m_at;
                return true;
            }
            return FailB("',' or ']' was expected");
        }
    }

    // Keeps sign and magnitude apart, so the full unsigned 64-bit range can be read: -5 gives
    // negative true and magnitude 5.
    bool Number(JsonValue& value) {
        value.type = JsonValue::Type::kNumber;
        if (m_text[m_at] == '-') {
            value.negative = true;
            ++m_at;
        }
        const size_t first = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
            const uint64_t digit = static_cast<uint64_t>(m_text[m_at] - '0');
            // Tests before multiplying, as unsigned overflow would wrap silently. With magnitude
            // 1844674407370955161 a next digit 5 passes and gives UINT64_MAX; for 6 the bound
            // drops to 1844674407370955160 and the number is refused.
            if (value.magnitude > (UINT64_MAX - digit) / 10) return FailB("a number too large");
            value.magnitude = value.magnitude * 10 + digit;
            ++m_at;
        }
        if (m_at == first) return FailB("a digit was expected");
        // Fractions and exponents get a message of their own. Other trailing characters are left
        // at the cursor for the caller to refuse.
        if (m_at < m_text.size() &&
            (m_text[m_at] == '.' || m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
            return FailB("not a whole number");
        }
        return true;
    }

    // Encodes a code point in one to four bytes, six bits to each continuation byte. 0x1F600
    // becomes F0 9F 98 80. Surrogates must be combined or refused before this call.
    static void AppendUtf8(std::string& out, uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool Hex4(uint32_t& code) {
        // Checked once for all four digits, so the loop can index without a bounds test.
        if (m_at + 4 > m_text.size()) return FailB("a \\u escape is cut short");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            code <<= 4;
            if (c >= '0' && c <= '9') {
                code |= static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                code |= static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                code |= static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return FailB("a \\u escape that is not hex");
            }
        }
        return true;
    }

    // A string as the writer would have written it: bytes that are not UTF-8 (raw in the line,
    // or made by an unpaired surrogate escape) become U+FFFD, the writer's one policy, so that
    // what is read writes out and reads back the same.
    bool String(std::string& out) {
        if (!RawString(out)) return false;
        std::string valid;
        valid.reserve(out.size());
        for (size_t at = 0; at < out.size();) {
            const size_t length = plat::Utf8SequenceAt(out, at);
            if (length == 0) {
                // One U+FFFD replaces one bad byte, and the scan resumes at the next byte, so
                // valid text behind it survives.
                valid += "\xEF\xBF\xBD";
                ++at;
            } else {
                valid.append(out, at, length);
                at += length;
            }
        }
        out = std::move(valid);
        return true;
    }

    // Undoes the escapes and copies other bytes unchecked; String validates them afterwards.
    bool RawString(std::string& out) {
        ++m_at;  // the opening quote
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return FailB("a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character leaves the loop and is reported as an unclosed
            // string.
            if (m_at >= m_text.size()) break;
            const char e = m_text[m_at++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t code = 0;
                    if (!Hex4(code)) return false;
                    if (code >= 0xD800 && code < 0xDC00 && m_text.substr(m_at, 2) == "\\u") {
                        m_at += 2;
                        uint32_t low = 0;
                        if (!Hex4(low)) return false;
                        if (low < 0xDC00 || low >= 0xE000) return FailB("a lone surrogate");
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xD800 && code < 0xE000) {
                        return FailB("a lone surrogate");
                    }
                    AppendUtf8(out, code);
                    break;
                }
                default:
                    return FailB(std::string("an unknown escape '\\") + e + "'");
            }
        }
        return FailB("a string is not closed");
    }

    std::string_view m_text;
    std::string& m_error;
    size_t m_at = 0;
};

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
    for (size_t i = 0; i < keys.size(); ++i) {
        // The first of several equal keys wins. The pointer leads into this value's own vector, so
        // it lasts only while that value lives unchanged.
        if (keys[i] == key) return &values[i];
    }
    return nullptr;
}

std::optional<JsonValue> ParseJson(std::string_view text, std::string& error) {
    error.clear();
    return Parser(text, error).Document();
}

bool ReadJsonString(std::string_view text, size_t& at, std::string& out) {
    // The message is dropped: the caller learns only that reading failed, and where from `at`.
    std::string error;
    return Parser(text, error).StringAt(at, out);
}

void JsonObject::Key(std::string_view key) {
    // Text longer than one character means a member is already there and needs a comma behind it.
    if (m_text.size() > 1) m_text += ',';
    m_text += plat::JsonString(key);
    m_text += ':';
}

JsonObject& JsonObject::Str(std::string_view key, std::string_view value) {
    Key(key);
    m_text += plat::JsonString(value);
    return *this;
}

// Takes unsigned values up to 2^64 - 1, which Int could not hold; Int is for values that may be
// negative.
JsonObject& JsonObject::Num(std::string_view key, uint64_t value) {
    Key(key);
    m_text += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::Int(std::string_view key, int64_t value) {
    Key(key);
    m_text += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
    Key(key);
    m_text += value ? "true" : "false";
    return *this;
}

// Appends the text unescaped and unchecked, for nested objects and arrays; it must already be
// valid JSON, or the whole line becomes unreadable.
JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
    Key(key);
    m_text += json;
    return *this;
}

}  // namespace dev::rec
