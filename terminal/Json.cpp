/*
 * Builds one JSON object as growing text: the constructor writes the opening brace and the "event"
 * member, each typed call appends a key and its value, and Text() adds the closing brace to a
 * copy, so the object can be read and still be extended.
 */
#include "terminal/Json.h"

#include <cmath>
#include <cstdio>

namespace term {

JsonLine::JsonLine(const char* event) : m_text("{\"event\":") { m_text += JsonString(event); }

// The leading comma fits here, since "event" has already been written.
void JsonLine::Key(const char* key) {
    m_text += ",";
    m_text += JsonString(key);
    m_text += ":";
}

JsonLine& JsonLine::Str(const char* key, const std::string& value) {
    Key(key);
    m_text += JsonString(value);
    return *this;
}

JsonLine& JsonLine::Int(const char* key, int64_t value) {
    Key(key);
    m_text += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::Num(const char* key, double value) {
    Key(key);
    if (!std::isfinite(value)) {
        m_text += "null";  // JSON has no infinity
        return *this;
    }
    char number[32];
    std::snprintf(number, sizeof number, "%.1f", value);
    m_text += number;
    return *this;
}

JsonLine& JsonLine::Bool(const char* key, bool value) {
    Key(key);
    m_text += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::Raw(const char* key, const std::string& json) {
    Key(key);
    m_text += json;
    return *this;
}

}  // namespace term
