// What is wrong with a package, as facts, and said in English or Chinese. The English text is
// the package check's own message (traces, the window, the tests); a front end that speaks the
// user's language says the same facts in it.
#pragma once

#include <cstdint>
#include <string>

namespace pkg {

enum class PackageProblem;

struct ProblemFacts {
    enum class Kind {
        kNone,
        kCannotOpen,       // `text`: the file's path, `system`: what the system said
        kEmpty,            // the file is empty
        kShort,            // n0: the file's bytes
        kTooLarge,         // n0: the file's bytes
        kTooManyRecords,   // n0: where the record past the cap would start
        kStopped,          // at the record `index`, `headerOffset`
        kUnreadableAt,     // at the record
        kCutHeader,        // n0: bytes of the first header there are
        kCutRecord,        // the record announces n0 bytes from n1; the file ends at n2
        kCutWireless,      // the same, for the wireless module's record
        kWirelessNoImage,  // the module record's length n0 leaves no image
        kRange,            // the record's flash range: `range`, n0 bytes at address n1
        kCutTail,          // the last n0 bytes, from n1, and no module record before them
    };
    enum class Range {
        kNone,
        kWirelessBit31Set,
        kWraps,
        kWirelessReachesBit31,
        kReachesBit31,
    };
    Kind kind = Kind::kNone;
    Range range = Range::kNone;
    uint32_t index = 0;  // the record, from 0
    uint64_t headerOffset = 0;
    uint64_t n0 = 0, n1 = 0, n2 = 0;
    std::string text;
    std::string system;
};

// The facts without the class of problem that leads the message ("not a firmware package: ").
std::string ProblemDetail(const ProblemFacts& facts, bool chinese);
// The whole message: the class, then the detail.
std::string ProblemMessage(PackageProblem problem, const ProblemFacts& facts, bool chinese);
// The flash range's problem alone (empty for kNone).
std::string RangeText(ProblemFacts::Range range, uint32_t length, uint32_t address, bool chinese);

}  // namespace pkg
