/*
 * Formats printf-style text for one process-wide sink, and converts numbers and strings. DebugOut
 * and Trace first read a lock-free flag, then build the whole line with FormatV and pass it to
 * Emit, which calls the sink under a mutex. SetDebugSink changes sink and flag under that same
 * mutex. The conversions keep no state.
 */
#include "platform/Trace.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace plat {
namespace {

std::mutex g_sinkLock;
DebugSink g_sink;
// Lets DebugOut and Trace skip formatting when nothing would receive the text; the Linux
// program without --trace runs that way through a whole update.
std::atomic<bool> g_hasSink{false};

// The sink runs with g_sinkLock held, so lines from several threads arrive one at a time. A sink
// must not call DebugOut, Trace or SetDebugSink itself: the mutex is not recursive. The sink is
// tested again because it may have gone since the caller read the flag.
void Emit(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    if (g_sink) g_sink(text);
}

}  // namespace

bool DebugEnabled() { return g_hasSink.load(std::memory_order_relaxed); }

// Waits for a line being written, so the old sink is no longer running under Emit once this
// returns.
DebugSink SetDebugSink(DebugSink sink) {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    std::swap(g_sink, sink);
    g_hasSink.store(static_cast<bool>(g_sink));
    return sink;
}

void TraceToStandardError(bool on) {
    if (!on) {
        SetDebugSink(nullptr);
        return;
    }
    SetDebugSink([](const std::string& text) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    });
}

std::string FormatV(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures and uses up its argument list, hence the copy. "%d" with 42
    // needs 2 characters, a buffer of 3 with the terminator, and returns a string of 2.
    const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (needed <= 0) return {};
    std::vector<char> buf(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, args);
    return std::string(buf.data(), static_cast<size_t>(needed));
}

std::string Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = FormatV(fmt, args);
    va_end(args);
    return s;
}

std::string Grouped(uint64_t number) {
    // Built forwards: g++ 12 warns (falsely) on inserting into the string in place.
    const std::string digits = std::to_string(number);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where a multiple of three digits remains: 1234567 gets one at i = 1 (6
        // left) and i = 4 (3 left). The test for i > 0 keeps "123" from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
        grouped.push_back(digits[i]);
    }
    return grouped;
}

void DebugOut(const char* fmt, ...) {
    if (!DebugEnabled()) return;
    va_list args;
    va_start(args, fmt);
    std::string s = FormatV(fmt, args);
    va_end(args);
    Emit(s);
}

void Trace(const char* source, int line, const char* fmt, ...) {
    if (!DebugEnabled()) return;
    va_list args;
    va_start(args, fmt);
    std::string s = Format("%s(%d): ", source, line) + FormatV(fmt, args);
    va_end(args);
    Emit(s);
}

std::wstring Widen(const std::string& utf8) {
    std::wstring out;
    size_t i = 0;
    while (i < utf8.size()) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // These defaults stand for a byte that cannot lead a sequence and for a sequence cut off
        // by the end of the text; the loop then moves on by one byte.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6 && i + 1 < utf8.size()) {
            cp = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
            len = 2;
        } else if ((c >> 4) == 0xE && i + 2 < utf8.size()) {
            cp = ((c & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu);
            len = 3;
        } else if ((c >> 3) == 0x1E && i + 3 < utf8.size()) {
            cp = ((c & 0x07u) << 18) | ((utf8[i + 1] & 0x3Fu) << 12) |
                 ((utf8[i + 2] & 0x3Fu) << 6) | (utf8[i + 3] & 0x3Fu);
            len = 4;
        }
        // Where wchar_t has 16 bits, U+1F600 becomes 0xF600 after the subtraction and is stored as
        // 0xD83D, 0xDE00.
        if (sizeof(wchar_t) == 2 && cp > 0xFFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = static_cast<uint32_t>(text[i]);
        if (sizeof(wchar_t) == 2 && cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) {
            // The reverse of the split in Widen: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace plat
