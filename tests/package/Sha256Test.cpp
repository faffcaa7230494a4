// SHA-256 against the published test vectors, fed whole and in uneven pieces.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "package/Sha256.h"
#include "tests/support/Join.h"

namespace {

using orvtest::Join;

// Checks pkg::Sha256 against known digests and pkg::SumForFile against checksum listings in
// several layouts. Sum feeds a text to the hash in pieces and returns the hex digest, so one
// expected value serves every piece size. The piece must be above zero or the loop would not
// advance, and an empty text reaches Final without a single Update.
std::string Sum(const std::string& text, size_t piece) {
    pkg::Sha256 sha;
    for (size_t at = 0; at < text.size(); at += piece) {
        const size_t take = std::min(piece, text.size() - at);
        sha.Update(reinterpret_cast<const uint8_t*>(text.data() + at), take);
    }
    return pkg::HexDigest(sha.Final());
}

TEST(Sha256, GivesThePublishedDigestsHoweverTheBytesArrive) {
    const struct {
        std::string text;
        const char* digest;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first block's padding.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& row : rows) {
        // SHA-256 works on 64-byte blocks: 63 makes the pieces drift across block borders, 64
        // meets them exactly, and 1000 covers 15 blocks and leaves 40 bytes over.
        for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}}) {
            if (piece == 1 && row.text.size() > 100000) continue;  // the same, only slower
            EXPECT_EQ(Sum(row.text, piece), row.digest) << row.text.size() << " bytes by " << piece;
        }
    }
}

TEST(Sha256, ReadsTheListingsThatDownloadPagesPublish) {
    const std::string a(64, 'a');
    // One capital among the 64 digits: the sum must come back in lower case to equal a computed
    // digest.
    const std::string b = Join({std::string(63, 'b'), "B"});
    using Problem = pkg::ListedSum::Problem;
    const struct {
        const char* name;
        std::string listing;
        // Empty in each row that names a problem, so a refused listing yields no sum to compare
        // with.
        std::optional<std::string> hex;
        Problem problem;
    } rows[] = {
        {"sha256sum, text mode", Join({a, "  fw.dat\n"}), a, Problem::kNone},
        {"sha256sum, binary mode, CRLF", Join({a, " *fw.dat\r\n"}), a, Problem::kNone},
        {"with a path", Join({a, "  dist/fw.dat\n"}), a, Problem::kNone},
        {"tagged", Join({"SHA256 (fw.dat) = ", a, "\n"}), a, Problem::kNone},
        {"capitals", Join({b, "  fw.dat"}), std::string(64, 'b'), Problem::kNone},
        {"the entry for the file among others", Join({a, "  x.dat\n# c\n\n", b, "  fw.dat\n"}),
         std::string(64, 'b'), Problem::kNone},
        {"one entry for another name", Join({a, "  old-name.dat\n"}), a, Problem::kNone},
        {"a bare sum", Join({a, "\n"}), a, Problem::kNone},
        {"several, none for the file", Join({a, "  x.dat\n", a, "  y.dat\n"}), std::nullopt,
         Problem::kNotListed},
        {"nothing", "\n# only a comment\n", std::nullopt, Problem::kEmpty},
        {"a sum one digit short", Join({a.substr(1), "  fw.dat\n"}), std::nullopt,
         Problem::kBadLine},
        {"an MD5 listing", Join({std::string(32, 'c'), "  fw.dat\n"}), std::nullopt,
         Problem::kBadLine},
    };
    for (const auto& row : rows) {
        // A sole entry is taken even under another name, as for a renamed download, but among
        // several entries one must name fw.dat. The folder before a listed name is ignored.
        const pkg::ListedSum listed = pkg::SumForFile(row.listing, "fw.dat");
        EXPECT_EQ(listed.hex, row.hex) << row.name;
        EXPECT_EQ(listed.problem, row.problem) << row.name;
    }
}

}  // namespace
