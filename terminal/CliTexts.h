// The Linux program's own texts (command line, status lines, errors, help, prompts), in English
// and in Chinese, kept in one table (cli_texts.inc) as res/texts.inc keeps the window's. The
// language is the window's: Chinese exactly when the user's interface language is Chinese
// (PRC), asked afresh at every call.
#pragma once

#include <cstdint>
#include <string>

#include "app/Versions.h"
#include "platform/TextEscape.h"
#include "platform/Trace.h"
#include "run/Verdicts.h"

namespace term {

enum class Txt : uint16_t {
#define ORV_CLI_TEXT(id, en, zh) id,
#include "terminal/cli_texts.inc"
#undef ORV_CLI_TEXT
    kCount
};

// The text in the user's language.
const char* T(Txt id);
// The English and the Chinese text (tests, and the check that both take the same arguments).
const char* TextEn(Txt id);
const char* TextZh(Txt id);
// printf-style: both languages of an entry take the same conversions in the same order.
std::string Tf(Txt id, ...);

using plat::Grouped;

// Every string from outside the program (a USB serial number or product string, a path or name
// from the command line or a recording, what a checksum file says) goes through this before it
// is printed as text: it may carry an escape sequence that rewrites the terminal.
using plat::Escaped;
inline std::string Escaped(const std::wstring& text) { return plat::Escaped(plat::Narrow(text)); }
using versions::VersionText;

// How the terminal ends the verdicts every front end says (run/Verdicts.h): it names its
// command where a window names its button.
inline constexpr run::Again kAgainInTerminal{"run the update again", "重新运行更新"};
// A verdict of run/ on one line: its paragraphs joined as sentences.
std::string OneParagraph(const std::string& text);

}  // namespace term
