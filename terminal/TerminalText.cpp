// OneLine and Folded (declared in TerminalHost.h), the text helper every file of the host prints
// with.
#include "platform/Trace.h"
#include "terminal/CliTexts.h"
#include "terminal/TerminalHost.h"

namespace term {

std::string Folded(const std::wstring& text) {
    std::string narrow = plat::Narrow(text);
    std::string out;
    bool pendingBreak = false;
    for (char c : narrow) {
        if (c == '\r' || c == '\n') {
            pendingBreak = true;
            continue;
        }
        if (pendingBreak) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            if (!out.empty()) out += " / ";
            pendingBreak = false;
            if (c == ' ') continue;
        }
        if (c == '\t') c = ' ';
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string OneParagraph(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            if (!out.empty() && out.back() != ' ') out += ' ';
            continue;
        }
        out += c;
    }
    return out;
}

// The dialog's texts quote file names and what the controller reports.
std::string OneLine(const std::wstring& text) { return Escaped(Folded(text)); }

}  // namespace term
