// SHA-256, for the checksum a download page publishes beside a package: the package format
// carries none of its own, so a flipped byte in a body is otherwise written as it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Most users of a sum read it from a listing too.
#include "package/SumListing.h"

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
