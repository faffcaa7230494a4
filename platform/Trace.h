// Diagnostics: plain debug lines and source-tagged trace lines ("updateDlg(123): text").
// Both end up in one sink: the debugger output on Windows, standard error with --trace on
// Linux, a capture buffer in tests. Format strings are narrow and UTF-8 throughout so that
// "%s" means the same thing on every compiler.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

// mingw-w64 checks "printf" against the Microsoft runtime's dialect, which lacks %zu and %llu;
// the formatting itself runs on the C++ runtime's standard vsnprintf on every platform.
#if defined(__MINGW32__)
#define ORV_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define ORV_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace plat {

using DebugSink = std::function<void(const std::string& utf8)>;

// Replaces the sink; returns the previous one. A null sink drops everything.
DebugSink SetDebugSink(DebugSink sink);
// False while no sink is installed: callers on a hot path may skip building their text.
bool DebugEnabled();
// The Linux programs' --trace: every line on standard error as it comes (flushed, so that it
// stays in order with what else is said there), or, off, none.
void TraceToStandardError(bool on);

// Plain debug line, text as formatted (the caller supplies any line end).
void DebugOut(const char* fmt, ...) ORV_PRINTF_FORMAT(1, 2);
// Trace line tagged with its source name and line number.
void Trace(const char* source, int line, const char* fmt, ...) ORV_PRINTF_FORMAT(3, 4);

std::string Format(const char* fmt, ...) ORV_PRINTF_FORMAT(1, 2);
std::string FormatV(const char* fmt, va_list args);
// 12288 -> "12,288": byte counts are read at a glance, in every front end and language.
std::string Grouped(uint64_t number);

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& text);

}  // namespace plat

#define ORV_TRACE(source, ...) ::plat::Trace(source, __LINE__, __VA_ARGS__)
