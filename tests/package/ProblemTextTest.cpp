// What is wrong with a package, said in Chinese as fully as in English: the same facts, and no
// English words left in the Chinese text (numbers and the file's name are not words).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "package/PackageCheck.h"
#include "package/PackageReader.h"
#include "package/PackageWriter.h"
#include "tests/support/PackageBuilder.h"

namespace {

// Feeds unsound packages to pkg::InspectPackage and compares the two texts that
// pkg::ProblemMessage gives for the same problem and facts. The English text must equal the
// report's own message; the Chinese text must hold the same numbers and no run of two or more
// Latin letters. Cut shortens a finished package from its end, so the lengths written in its
// earlier headers stay as they were and promise more than is there. Its drop must not exceed the
// size, as the unsigned difference would wrap.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
}

TEST(ProblemText, EveryProblemIsSaidInChineseWithTheSameNumbers) {
    pkg::ImageRecord wraps;
    wraps.productId = orvtest::kSimProductId;
    wraps.deviceType = orvtest::kSimDeviceType;
    // With a body of 0x200 bytes the range ends at 0x100000100, which no longer fits 32 bits.
    wraps.address = 0xFFFFFF00;
    wraps.body = pkg::PatternImage(0x200, 1);
    pkg::ImageRecord high = wraps;
    // The same body here ends at 0x80000100: it fits 32 bits but crosses into addresses with bit
    // 31 set.
    high.address = 0x7FFFFF00;
    const std::vector<uint8_t> large =
        orvtest::PackageBuilder().Main(pkg::PatternImage(70 * 1024, 2)).Bytes();
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"empty", {}},
        {"shorter than a header", {1, 2, 3}},
        {"cut inside the first header", Cut(orvtest::PackageBuilder().Main({1, 2}).Bytes(), 10)},
        {"cut inside the first record", Cut(orvtest::PackageBuilder().Main({1, 2, 3}).Bytes(), 1)},
        {"cut inside the module's record", Cut(orvtest::PackageBuilder()
                                                   .Main(pkg::PatternImage(70 * 1024, 2))
                                                   .Wireless({1, 2, 3, 4})
                                                   .Bytes(),
                                               40)},
        {"a range past the address space", orvtest::PackageBuilder().Record(wraps).Bytes()},
        {"a range reaching bit 31", orvtest::PackageBuilder().Record(high).Bytes()},
        {"a tail without a module record",
         [&] {
             // Ten more bytes are too few for even a 28-byte record header.
             std::vector<uint8_t> bytes = large;
             bytes.resize(bytes.size() + 10, 0xEE);
             return bytes;
         }()},
    };
    // The hex form has to come first: with the decimal form ahead, 0x1F would be read as 0 and
    // then 1.
    const std::regex number("0x[0-9a-fA-F]+|[0-9]+");
    for (const auto& row : rows) {
        pkg::MemorySource source(row.bytes);
        const pkg::PackageReport report = pkg::InspectPackage(source);
        ASSERT_FALSE(report.Sound()) << row.name;
        // The English text is the check's own message.
        EXPECT_EQ(pkg::ProblemMessage(report.problem, report.facts, false), report.message)
            << row.name;
        const std::string zh = pkg::ProblemMessage(report.problem, report.facts, true);
        std::vector<std::string> en_numbers, zh_numbers;
        for (std::sregex_iterator it(report.message.begin(), report.message.end(), number), end;
             it != end; ++it)
            en_numbers.push_back(it->str());
        for (std::sregex_iterator it(zh.begin(), zh.end(), number), end; it != end; ++it)
            zh_numbers.push_back(it->str());
        // Word order differs between the languages, so the numbers are compared as sorted lists; a
        // number said twice must still appear twice in both.
        std::sort(en_numbers.begin(), en_numbers.end());
        std::sort(zh_numbers.begin(), zh_numbers.end());
        EXPECT_EQ(zh_numbers, en_numbers) << row.name << ": " << zh;
        // Numbers go first, since a hex value such as 0xFF would otherwise count as a word. A
        // single letter is let through.
        const std::string words = std::regex_replace(zh, number, "");
        EXPECT_FALSE(std::regex_search(words, std::regex("[A-Za-z]{2,}")))
            << row.name << ": " << zh;
    }
}

}  // namespace
