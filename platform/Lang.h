// The user's interface language and the program's string resources.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// Windows language identifier of the user's interface language (0x0804 Chinese, PRC;
// 0x0404 Chinese, Taiwan; 0x0409 English, US). Asked afresh on every call.
uint16_t GetUserDefaultUILanguage();

constexpr uint16_t kLangChinesePrc = 0x0804;
// Whether texts are shown in Chinese: only for Chinese (PRC), as the window's texts are; every
// other language gets English.
inline bool ShowsChinese() { return GetUserDefaultUILanguage() == kLangChinesePrc; }

// The string resource `id`, or an empty text when the resource holds none.
std::wstring LoadStringResource(uint32_t id);

#ifndef _WIN32
// Maps a POSIX locale name ("zh_CN.UTF-8", "en_US", "C") to a language identifier.
uint16_t LanguageFromLocaleName(const std::string& name);
#endif

}  // namespace plat
