// One JSON object per line, for --json. Strings are escaped and made valid UTF-8 (a path may
// hold any bytes), so that every line parses.
#pragma once

#include <cstdint>
#include <string>

#include "platform/TextEscape.h"

namespace term {

// The one JSON string writer, which the recordings use too.
using plat::JsonString;

class JsonLine {
  public:
    explicit JsonLine(const char* event);
    JsonLine& Str(const char* key, const std::string& value);
    JsonLine& Int(const char* key, int64_t value);
    JsonLine& Num(const char* key, double value);
    JsonLine& Bool(const char* key, bool value);
    // A value that is already JSON (an array or object built by the caller).
    JsonLine& Raw(const char* key, const std::string& json);
    // The object, without a line end.
    std::string Text() const { return m_text + "}"; }

  private:
    void Key(const char* key);
    std::string m_text;
};

}  // namespace term
