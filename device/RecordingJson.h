// The little JSON that recordings are written in: one flat object per line, whose values are
// strings, whole numbers, booleans, and (in the header) arrays and objects of the same. Written
// and read here with the standard library alone, so that a recording reads the same on every
// system the program runs on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dev::rec {

struct JsonValue {
    enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
    Type type = Type::kNull;
    bool boolean = false;
    // Numbers are whole: a fraction or an exponent is no number of a recording.
    bool negative = false;
    uint64_t magnitude = 0;
    std::string text;
    std::vector<JsonValue> items;
    // An object's members, in their order: keys[i] names values[i]. (Two vectors: a vector of
    // an incomplete type is allowed, a pair of one is not.)
    std::vector<std::string> keys;
    std::vector<JsonValue> values;

    // The member called `key` of an object, or null when there is none.
    const JsonValue* Find(std::string_view key) const;
};

// Parses one line holding one JSON value. nullopt with `error` set when it is none.
std::optional<JsonValue> ParseJson(std::string_view text, std::string& error);

// The JSON string whose opening quote is at `at` in `text`, unescaped into `out`; `at` ends
// behind its closing quote. False when there is no whole, well-formed string there.
bool ReadJsonString(std::string_view text, size_t& at, std::string& out);

// Builds one object: members in the order they are added.
class JsonObject {
  public:
    JsonObject& Str(std::string_view key, std::string_view value);
    JsonObject& Num(std::string_view key, uint64_t value);
    JsonObject& Int(std::string_view key, int64_t value);
    JsonObject& Bool(std::string_view key, bool value);
    // `json` is written as it is: an array or object built elsewhere.
    JsonObject& Raw(std::string_view key, std::string_view json);
    std::string Text() const { return m_text + "}"; }

  private:
    void Key(std::string_view key);
    std::string m_text = "{";
};

}  // namespace dev::rec
