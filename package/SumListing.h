// The checksum listings published beside a package: which sum they give for it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pkg {

// The sum a checksum listing gives for a file: the format sha256sum writes ("HEX  NAME", or
// "HEX *NAME" for binary mode, either behind a "\" when NAME is escaped) and the tagged one of
// BSD tools ("SHA256 (NAME) = HEX"). The entry whose base name is `fileName`; else the only
// entry, whatever name it gives (a package renamed after its download keeps its bytes). Blank
// lines and comments are passed over; a byte-order mark and any line ends are read.
struct ListedSum {
    enum class Problem {
        kNone,
        kBadLine,    // `line` is no entry
        kEmpty,      // no entry at all
        kNotListed,  // `entries` entries, none for the file
        // Two entries for the file's base name (`names`, as the listing writes them): which
        // one is this package cannot be told.
        kAmbiguous,
        kDanglingLink,  // the listing is a link to `line`, which does not exist
    };
    std::optional<std::string> hex;  // lower case; set when Problem is kNone
    Problem problem = Problem::kNone;
    std::string line;
    size_t entries = 0;
    std::vector<std::string> names;
};
ListedSum SumForFile(const std::string& listing, const std::string& fileName);

// 64 hex digits, in either case.
bool IsSha256Hex(const std::string& text);

}  // namespace pkg
