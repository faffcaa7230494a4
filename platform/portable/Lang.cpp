// The user's interface language from the POSIX locale variables, and the program's string
// resources from the one text table that the Windows resource script is built from as well.
#include "platform/Lang.h"

#include <cstdlib>
#include <vector>

#include "platform/Trace.h"

namespace plat {
namespace {

constexpr uint16_t kLangChineseTaiwan = 0x0404;
constexpr uint16_t kLangEnglishUs = 0x0409;

struct TextEntry {
    uint32_t zhId;
    uint32_t enId;
    const char* zh;
    const char* en;
};

constexpr TextEntry kTexts[] = {
#define ORV_TEXT(index, zhId, enId, zh, en) {zhId, enId, zh, en},
#include "res/texts.inc"
#undef ORV_TEXT
};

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

std::wstring LoadStringResource(uint32_t id) {
    // Widened once: texts are asked for at every box, label and title, some once per chunk.
    struct WideEntry {
        std::wstring zh;
        std::wstring en;
    };
    static const std::vector<WideEntry> wide = [] {
        std::vector<WideEntry> out;
        for (const TextEntry& entry : kTexts) out.push_back({Widen(entry.zh), Widen(entry.en)});
        return out;
    }();
    for (size_t i = 0; i < wide.size(); ++i) {
        if (kTexts[i].zhId == id) return wide[i].zh;
        if (kTexts[i].enId == id) return wide[i].en;
    }
    return {};
}

}  // namespace plat
