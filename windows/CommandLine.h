// The Windows program's command line: the support options that the shipped program and the
// simulated-controller build take alike (--record FILE, --trace FILE, --help), and the box that
// says what is wrong with a command line and what it accepts.
#pragma once

#include <string>
#include <vector>

namespace win {

struct SupportOptions {
    std::wstring record;  // --record: the run recorded in this file
    std::wstring trace;   // --trace: the diagnostic lines written to this file
    bool help = false;    // --help, -h, /?: the accepted arguments, and nothing else
};

struct ParsedCommandLine {
    SupportOptions support;
    // The arguments the support options leave, in their order: for a build that takes options
    // of its own (the simulated-controller build); the shipped program takes none.
    std::vector<std::wstring> rest;
    // Not empty: what is wrong, in the user's language. Nothing may be done then.
    std::wstring problem;
};

// `args` without the program's own name. A value is the next argument or follows '='
// (--trace=FILE); an argument that begins with "--" is never taken for a value, so that
// "--record --trace x" says that --record lacks its file instead of recording into "--trace".
// Environment variables in a file name (%USERPROFILE%) are expanded.
ParsedCommandLine ParseCommandLine(const std::vector<std::wstring>& args);

// The same for the shipped program: an argument the support options leave is wrong.
ParsedCommandLine ParseProgramCommandLine(const std::vector<std::wstring>& args);

// The arguments of `commandLine` (GetCommandLineW's), the program's name left out.
std::vector<std::wstring> ArgumentsOf(const wchar_t* commandLine);

// The accepted arguments, one a line, in the user's language.
std::wstring UsageText();
// The box's text for a command line that is wrong: what is wrong, that no controller was
// touched, and what the program accepts.
std::wstring ProblemText(const std::wstring& problem);
// The box's caption.
std::wstring ProgramTitle();

}  // namespace win
