// The checksum listings published beside a package: which sum they give for it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pkg {

// The sum a checksum listing gives for a file: the format sha256sum writes ("HEX  NAME", or
// "HEX *NAME" for binary mode) and the tagged one of BSD tools ("SHA256 (NAME) = HEX"). The
// entry that names `fileName`; else the only entry, whatever name it gives (a package renamed
// after its download keeps its bytes). Blank lines and comments are passed over.
struct ListedSum {
    enum class Problem {
        kNone,
        kBadLine,    // `line` is no entry
        kEmpty,      // no entry at all
        kNotListed,  // `entries` entries, none for the file
    };
    std::optional<std::string> hex;  // lower case; set when Problem is kNone
    Problem problem = Problem::kNone;
    std::string line;
    size_t entries = 0;
};
ListedSum SumForFile(const std::string& listing, const std::string& fileName);

// 64 hex digits, in either case.
bool IsSha256Hex(const std::string& text);

}  // namespace pkg
