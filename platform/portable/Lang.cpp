// The user's interface language from the POSIX locale variables. (The string resources are in
// res/StringTable.cpp, from the text table the Windows resource script is built from.)
#include "platform/Lang.h"

#include <cstdlib>

namespace plat {
namespace {

constexpr uint16_t kLangChineseTaiwan = 0x0404;
constexpr uint16_t kLangEnglishUs = 0x0409;

}  // namespace

uint16_t LanguageFromLocaleName(const std::string& name) {
    // "zh_CN.UTF-8@modifier": only language and territory count.
    const std::string base = name.substr(0, name.find_first_of(".@"));
    if (base == "zh_CN") return kLangChinesePrc;
    if (base == "zh_TW") return kLangChineseTaiwan;
    return kLangEnglishUs;
}

uint16_t GetUserDefaultUILanguage() {
    // The order in which POSIX lets these variables decide the language of messages; an empty
    // variable counts as unset.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return LanguageFromLocaleName(value);
    }
    return kLangEnglishUs;
}

}  // namespace plat
