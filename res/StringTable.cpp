// The program's string resources where there are no Windows resources: from the one text table
// that the Windows resource script is built from as well.
#include <vector>

#include "platform/Lang.h"
#include "platform/Trace.h"

namespace plat {
namespace {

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
