// SHA-256, for the checksum a download page publishes beside a package: the package format
// carries none of its own, so a flipped byte in a body is otherwise written as it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pkg {

class Sha256 {
  public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    void Update(const uint8_t* data, size_t length);
    // The digest of everything given; the object is spent afterwards.
    Digest Final();

  private:
    void Block(const uint8_t* block);

    std::array<uint32_t, 8> m_state;
    std::array<uint8_t, 64> m_buffer{};
    size_t m_buffered = 0;
    uint64_t m_length = 0;  // in bytes
};

// Lower-case hex, as sha256sum prints it.
std::string HexDigest(const Sha256::Digest& digest);
// The digest of a whole file; nullopt when it cannot be read.
std::optional<std::string> Sha256OfFile(const std::string& path);

}  // namespace pkg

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
