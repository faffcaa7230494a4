// The interface language and the string resources, straight from the system.
#include "platform/Lang.h"

#include "platform/win32/Win32.h"

namespace plat {

uint16_t GetUserDefaultUILanguage() { return ::GetUserDefaultUILanguage(); }

std::wstring LoadStringResource(uint32_t id) {
    // With a zero length LoadStringW hands back a pointer into the resource itself.
    const wchar_t* text = nullptr;
    const int n = LoadStringW(GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 && text ? std::wstring(text, static_cast<size_t>(n)) : std::wstring();
}

}  // namespace plat
