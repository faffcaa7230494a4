// Strings from outside the program (USB serial numbers and product strings, paths, names from
// the command line or a recording, what a checksum file says) written out in the two ways the
// program writes text: as a JSON string, and as text for a terminal. Either may hold any bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// Length of the valid UTF-8 sequence at `at`, or 0 when the bytes there are not one.
size_t Utf8SequenceAt(std::string_view text, size_t at);

// `text` as a JSON string literal, quotes included: every line the program writes as JSON (the
// --json events and the recordings) parses as JSON. Bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

// `text` as a terminal may be shown it: a control character (an escape sequence sets the
// window's title or rewrites what is on the screen), a character that reverses the direction of
// what follows, and a byte that is not UTF-8 are written as \xNN or \u{NNNN}. A backslash stays
// as it is: Windows paths in recordings stay readable, and text escaped twice is unchanged.
std::string Escaped(std::string_view text);

}  // namespace plat
