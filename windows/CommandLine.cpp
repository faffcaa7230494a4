/*
 * Turns the program's command line into support options, leftover arguments and at most one
 * problem text, and composes the texts shown about them. ArgumentsOf splits the raw line,
 * ParseCommandLine sorts the arguments, and ParseProgramCommandLine additionally refuses
 * leftovers. Problems are returned as text and not thrown, so a caller has to look at `problem`
 * before it uses the options. ProblemText then wraps such a text together with the list of
 * accepted arguments.
 */
#include "windows/CommandLine.h"

#include <cstdarg>

#include "platform/TextTable.h"
#include "platform/Trace.h"
#include "platform/win32/Win32.h"

// CommandLineToArgvW is in shellapi.h, which needs windows.h first.
#include <shellapi.h>

namespace win {
namespace {

enum class Txt {
    kNeedsFile,
    kGivenTwice,
    kUnknown,
    kWhatWasDone,
    kUsageHead,
    kUsageRecord,
    kUsageTrace,
    kUsageHelp,
    kCount
};

constexpr plat::TextPair kTexts[] = {
    {"%s needs a file name after it (%s FILE).", "%s 后面需要一个文件名（%s FILE）。"},
    {"%s is given twice; give it once.", "%s 出现了两次；只能给一次。"},
    {"\"%s\" is not an argument of this program.", "“%s”不是本程序的参数。"},
    {"The program did not start and no controller was touched. Start it again with the "
     "arguments below, or with none.",
     "程序没有启动，也没有操作任何手柄。请使用下面的参数重新启动，或者不带参数启动。"},
    {"Accepted arguments:", "可用的参数："},
    {"--record FILE: record what is said to the controller and what it answers in FILE, to send "
     "to support with a report of a failing update",
     "--record FILE：把发给手柄的内容和手柄的回答记录到 FILE，报告更新失败时发给技术支持"},
    {"--trace FILE: write the program's diagnostic lines to FILE",
     "--trace FILE：把程序的诊断信息写到 FILE"},
    {"--help: show these arguments", "--help：显示这些参数"},
};
constexpr plat::TextTable<Txt, static_cast<size_t>(Txt::kCount)> kTable(kTexts);

// The arguments are read as C varargs: they have to match the %s places of the chosen text in
// number and type, so strings are passed as narrow c_str() pointers.
std::wstring Tf(Txt id, ...) {
    va_list args;
    va_start(args, id);
    const std::string text = kTable.Format(id, args);
    va_end(args);
    return plat::Widen(text);
}

std::wstring T(Txt id) { return plat::Widen(kTable.InUserLanguage(id)); }

// Ties an option's name to the field it fills, so that the parser handles each entry of
// kValueOptions by the same code.
struct ValueOption {
    const wchar_t* name;
    std::wstring SupportOptions::*value;
};
constexpr ValueOption kValueOptions[] = {
    {L"--record", &SupportOptions::record},
    {L"--trace", &SupportOptions::trace},
};

bool IsOptionLike(const std::wstring& arg) { return arg.rfind(L"--", 0) == 0; }

// A shortcut's Target may hand "%USERPROFILE%\Desktop\trace.txt" over as it was typed: the
// variables are the user's own words for a folder. A name that is no variable stays as it is.
std::wstring Expanded(const std::wstring& value) {
    if (value.find(L'%') == std::wstring::npos) return value;
    // The first call asks for the size, which counts the terminating NUL. Any failure, or a result
    // that has outgrown the buffer by the second call, falls back to the text as typed.
    const DWORD needed = ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
    if (needed == 0) return value;
    std::wstring expanded(needed, L'\0');
    const DWORD n = ExpandEnvironmentStringsW(value.c_str(), expanded.data(), needed);
    if (n == 0 || n > needed) return value;
    expanded.resize(n - 1);  // without its terminating NUL
    return expanded;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::wstring>& args) {
    ParsedCommandLine parsed;
    // Ends the parse at the first problem: the result keeps what was read before it, and later
    // arguments are not looked at.
    const auto fail = [&parsed](std::wstring problem) {
        parsed.problem = std::move(problem);
        return parsed;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            // Parsing goes on after a help argument, so a mistake further along the line is still
            // reported.
            parsed.support.help = true;
            continue;
        }
        const ValueOption* option = nullptr;
        std::wstring value;
        bool hasValue = false;
        for (const ValueOption& candidate : kValueOptions) {
            const std::wstring name = candidate.name;
            if (arg == name) {
                option = &candidate;
                if (i + 1 < args.size() && !IsOptionLike(args[i + 1])) {
                    // Moves `i` past the value so that the outer loop does not see it again; `arg`
                    // still refers to the option itself. Only a leading "--" stops this, so
                    // "--trace -h" takes "-h" as the file name.
                    value = args[++i];
                    hasValue = true;
                }
            } else if (arg.rfind(name + L"=", 0) == 0) {
                // The name is matched together with its '=', so "--tracer" is no match and goes to
                // `rest`. This form also admits a file name that begins with "--".
                option = &candidate;
                value = arg.substr(name.size() + 1);
                hasValue = true;
            }
        }
        if (!option) {
            parsed.rest.push_back(arg);
            continue;
        }
        const std::string name = plat::Narrow(option->name);
        // Covers "--trace" at the end of the line, "--trace=" and an empty quoted argument alike.
        if (!hasValue || value.empty())
            return fail(Tf(Txt::kNeedsFile, name.c_str(), name.c_str()));
        std::wstring& target = parsed.support.*(option->value);
        // An empty target can stand for "not given yet" because empty values were refused just
        // above.
        if (!target.empty()) return fail(Tf(Txt::kGivenTwice, name.c_str()));
        target = Expanded(value);
    }
    return parsed;
}

ParsedCommandLine ParseProgramCommandLine(const std::vector<std::wstring>& args) {
    ParsedCommandLine parsed = ParseCommandLine(args);
    // A problem found by ParseCommandLine takes precedence; otherwise the first leftover argument
    // is the one named.
    if (parsed.problem.empty() && !parsed.rest.empty()) {
        parsed.problem = Tf(Txt::kUnknown, plat::Narrow(parsed.rest.front()).c_str());
    }
    return parsed;
}

std::vector<std::wstring> ArgumentsOf(const wchar_t* commandLine) {
    std::vector<std::wstring> args;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine, &count);
    if (!argv) return args;
    // Starts at 1 to skip the program's name. The strings are copied before LocalFree releases the
    // single block that holds the array and its texts.
    for (int i = 1; i < count; ++i) args.emplace_back(argv[i]);
    LocalFree(argv);
    return args;
}

std::wstring UsageText() {
    std::wstring text = T(Txt::kUsageHead);
    for (Txt line : {Txt::kUsageRecord, Txt::kUsageTrace, Txt::kUsageHelp}) {
        text += L"\n\n" + T(line);
    }
    return text;
}

std::wstring ProblemText(const std::wstring& problem) {
    return problem + L"\n\n" + T(Txt::kWhatWasDone) + L"\n\n" + UsageText();
}

std::wstring ProgramTitle() {
    wchar_t buffer[MAX_PATH]{};
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    // A return value of MAX_PATH means the path was cut off; the name is then left empty and the
    // fixed one below is used.
    std::wstring name(buffer, n < MAX_PATH ? n : 0);
    const size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    // Cut after the folder is gone, so that a dot in a folder's name cannot be mistaken for the
    // extension's.
    const size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos) name.erase(dot);
    return name.empty() ? L"orvane-update" : name;
}

}  // namespace win
