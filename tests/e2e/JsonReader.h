// A minimal JSON reader for the end-to-end tests: enough to tell that a line is one valid JSON
// object and to read its top-level strings and numbers.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>

namespace e2e {

// Recursive descent over a single string: one cursor moves forward through the text, and each
// parsing step either consumes what it recognises or returns false, which ends the whole parse.
// Valid and Object are the two entry points, and both require that nothing but blanks follows the
// value. Neither rewinds the cursor, so a reader serves one call: after a successful Valid, Object
// on the same reader finds no opening brace and fails.
class JsonReader {
  public:
    explicit JsonReader(const std::string& text) : m_text(text) {}
    // True when the text is exactly one value of any kind (an array, say).
    bool Valid() {
        Blank();
        std::string ignored;
        return Value(ignored) && AtEnd();
    }
    // True when the text is exactly one object; its top-level scalars land in `fields` (true,
    // false and null as those words).
    bool Object(std::map<std::string, std::string>& fields) {
        Blank();
        if (!Eat('{')) return false;
        Blank();
        if (Eat('}')) return AtEnd();
        for (;;) {
            std::string key;
            Blank();
            if (!String(key)) return false;
            Blank();
            if (!Eat(':')) return false;
            Blank();
            std::string value;
            if (!Value(value)) return false;
            // A repeated key keeps its last value, and a nested object or array is stored as an
            // empty string. Pairs read before a later syntax error stay in the map.
            fields[key] = value;
            Blank();
            if (Eat('}')) return AtEnd();
            if (!Eat(',')) return false;
        }
    }

  private:
    bool AtEnd() {
        Blank();
        return m_at == m_text.size();
    }
    void Blank() {
        while (m_at < m_text.size() &&
               std::string(" \t\r\n").find(m_text[m_at]) != std::string::npos)
            ++m_at;
    }
    bool Eat(char c) {
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool Word(const char* word) {
        const std::string w = word;
        // Near the end of the text compare sees fewer characters than the word has, so a cut-off
        // "tru" is a mismatch. The cursor moves only on a match, which lets Value try the next
        // word from the same place.
        if (m_text.compare(m_at, w.size(), w) != 0) return false;
        m_at += w.size();
        return true;
    }
    bool String(std::string& out) {
        if (!Eat('"')) return false;
        while (m_at < m_text.size()) {
            // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and
            // fail the control character test below.
            const unsigned char c = static_cast<unsigned char>(m_text[m_at++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // control characters must be escaped
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (m_at >= m_text.size()) return false;
            const char e = m_text[m_at++];
            if (e == 'u') {
                if (m_at + 4 > m_text.size()) return false;
                for (int i = 0; i < 4; ++i)
                    if (!std::isxdigit(static_cast<unsigned char>(m_text[m_at + i]))) return false;
                m_at += 4;
                out += '?';
            } else if (std::string("\"\\/bfnrt").find(e) != std::string::npos) {
                out += e;
            } else {
                return false;
            }
        }
        return false;
    }
    bool Number(std::string& out) {
        const size_t start = m_at;
        Eat('-');
        while (m_at < m_text.size() &&
               std::string("0123456789.eE+-").find(m_text[m_at]) != std::string::npos)
            ++m_at;
        out = m_text.substr(start, m_at - start);
        char* end = nullptr;
        std::strtod(out.c_str(), &end);
        // Value sends any unrecognised character here, where nothing is collected; strtod alone
        // would accept that empty string. For "1-2" it stops at the minus, so the text is refused.
        return !out.empty() && *end == '\0';
    }
    bool Value(std::string& out) {
        if (m_at >= m_text.size()) return false;
        const char c = m_text[m_at];
        if (c == '"') return String(out);
        if (c == '{' || c == '[') return Nested();
        for (const char* word : {"true", "false", "null"}) {
            if (Word(word)) {
                out = word;
                return true;
            }
        }
        return Number(out);
    }
    bool Nested() {
        const char open = m_text[m_at++];
        const char close = open == '{' ? '}' : ']';
        Blank();
        // Only an empty container may close here. After a comma the loop demands another element,
        // so "[1,]" fails.
        if (Eat(close)) return true;
        for (;;) {
            Blank();
            std::string ignored;
            if (open == '{') {
                if (!String(ignored)) return false;
                Blank();
                if (!Eat(':')) return false;
                Blank();
            }
            if (!Value(ignored)) return false;
            Blank();
            if (Eat(close)) return true;
            if (!Eat(',')) return false;
        }
    }

    // Not a copy: the string must outlive the reader.
    const std::string& m_text;
    size_t m_at = 0;
};

}  // namespace e2e
