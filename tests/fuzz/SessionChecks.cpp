/*
 * Replays the recorded traffic of one finished session against the package's raw bytes, using the
 * model's records to map flash addresses to package offsets. The boot check judges each packet by
 * itself, then, for a success only, looks at the session as a whole for gaps. The application-mode
 * check works mostly on the wire's totals: header and end counts and the bytes joined in
 * imageSent. Both need a wire that holds a single session, so the fuzz targets call wire.Begin()
 * before each press.
 */
#include "tests/fuzz/SessionChecks.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/Trace.h"
#include "sim/SimWire.h"

namespace fuzz {

namespace {

using namespace sim::wire;

std::string Hex(uint32_t value) { return plat::Format("0x%08x", value); }

// Success: the image-chunk writes into [base, base + length) covered every byte with the
// image's own.
void CheckWholeImageWritten(const SessionWire& wire, uint32_t base, uint32_t length,
                            const std::vector<uint8_t>& image, const char* what) {
    std::vector<uint8_t> bytes;
    std::vector<bool> covered;
    // covered tells a byte that was never written from one written as zero. Callers pass an image
    // of exactly length bytes, which keeps image[i] in range.
    WrittenImage(wire.boot, base, length, bytes, covered);
    for (uint32_t i = 0; i < length; ++i) {
        FUZZ_CHECK(covered[i], std::string("success, but byte ") + std::to_string(i) + " of the " +
                                   what + " was never written");
        FUZZ_CHECK(bytes[i] == image[i], std::string("success, but byte ") + std::to_string(i) +
                                             " of the " + what + " was written wrong");
    }
}

// Command and address are enough here: the packet loop has already matched the value of every
// parameter write with the package.
bool Sent(const SessionWire& wire, uint16_t command, uint32_t address) {
    return std::any_of(wire.boot.begin(), wire.boot.end(), [&](const BootPacket& p) {
        return p.command == command && p.address == address;
    });
}

}  // namespace

void CheckBootSession(const SessionWire& wire, const ModelPackage& model,
                      const std::vector<uint8_t>& package, const Program::Result& result) {
    const std::optional<ModelRecord>& main = model.main;
    const std::optional<ModelRecord>& ble = model.wireless;
    // Module addresses carry kModelWirelessBit on the wire: a record at 0x00020000 is erased and
    // written from 0x80020000.
    const uint32_t bleBase = ble ? (ble->address | kModelWirelessBit) : 0;
    size_t ends = 0;
    uint32_t bleWrittenEnd = bleBase;
    for (const BootPacket& p : wire.boot) {
        // The two flash spaces: the main image's range stays below bit 31, the module's above
        // it, and neither wraps past the top of the address space.
        const uint64_t span = p.command == kCmdErase ? p.total : p.data.size();
        // Summed in 64 bits so that a wrap shows: 70 bytes at 0xFFFFFFF0 reach 0x100000036, where
        // a 32-bit sum would give 0x36.
        const uint64_t reach = uint64_t{p.address} + span;
        if (p.command == kCmdErase || p.command == kCmdImageWrite) {
            const bool module = (p.address & kModelWirelessBit) != 0;
            // reach is one past the last byte, so a range may end exactly on its limit. 100 bytes
            // at 0x7FFFFFF0 reach 0x80000054 and fail.
            FUZZ_CHECK(module ? reach <= (uint64_t{1} << 32) : reach <= kModelWirelessBit,
                       plat::Format("%s of 0x%llx bytes at 0x%08x runs out of its flash space",
                                    p.command == kCmdErase ? "erase" : "write",
                                    static_cast<unsigned long long>(span), p.address));
        }
        switch (p.command) {
            case kCmdErase: {
                // An erase must match a record's start and length exactly; part of a range is
                // refused too. A module record of 70 bytes allows totals of 70 and 42. The test
                // for a length above kModelWirelessSkip keeps the unsigned subtraction from
                // wrapping.
                const bool mainErase =
                    main && p.address == main->address && p.total == main->length;
                // The module record's length may or may not count its 28 leading bytes.
                const bool bleErase =
                    ble && p.address == bleBase &&
                    (p.total == ble->length || (ble->length > kModelWirelessSkip &&
                                                p.total == ble->length - kModelWirelessSkip));
                FUZZ_CHECK(mainErase || bleErase, "erase of " + std::to_string(p.total) +
                                                      " bytes at " + Hex(p.address) +
                                                      " is no image of the package");
                break;
            }
            case kCmdImageWrite: {
                FUZZ_CHECK(!p.data.empty(), "an image write without data");
                const uint64_t end = uint64_t{p.address} + p.data.size();
                std::optional<std::vector<uint8_t>> expected;
                if (main && p.address >= main->address &&
                    end <= uint64_t{main->address} + main->length) {
                    expected =
                        Slice(package, uint64_t{main->bodyOffset} + (p.address - main->address),
                              p.data.size());
                } else if (ble && p.address >= bleBase && end <= uint64_t{bleBase} + ble->length) {
                    // The module's first flash byte lies kModelWirelessSkip bytes into its body,
                    // so a write at bleBase + 46 is compared with the body from offset 74.
                    expected = Slice(
                        package,
                        uint64_t{ble->bodyOffset} + kModelWirelessSkip + (p.address - bleBase),
                        p.data.size());
                    // Keeps the highest end seen, not a sum, since a chunk may be sent again.
                    // Holes below it are left to CheckWholeImageWritten.
                    bleWrittenEnd = std::max(bleWrittenEnd, static_cast<uint32_t>(end));
                } else {
                    Fail("write of " + std::to_string(p.data.size()) + " bytes at " +
                         Hex(p.address) + " lies outside the package's images");
                }
                // Must come before expected is dereferenced. With a last record of 300 bytes but a
                // body of 120, a 46-byte write at offset 92 would need 138 bytes and fails here.
                FUZZ_CHECK(expected.has_value(),
                           "write at " + Hex(p.address) +
                               " carries bytes from past the end of the package");
                FUZZ_CHECK(*expected == p.data,
                           "write at " + Hex(p.address) + " does not carry the image's bytes");
                break;
            }
            case kCmdParameterWrite: {
                const bool fwWord = main && p.address == kFwVersionAddress && p.data.size() == 4 &&
                                    Le32(p.data.data()) == main->version;
                // Only the low half of the record's version goes out: 0x0312 as the bytes 12 03.
                // Both tests compare the size first, so Le32 and Le16 stay inside the data.
                const bool bleWord = ble && p.address == kBleVersionAddress && p.data.size() == 2 &&
                                     Le16(p.data.data()) == static_cast<uint16_t>(ble->version);
                FUZZ_CHECK(fwWord || bleWord, "parameter write at " + Hex(p.address) +
                                                  " is no version word of the package");
                break;
            }
            case kCmdEnd:
                ++ends;
                break;
            default:
                break;
        }
    }
    FUZZ_CHECK(ends == (result.success ? 1u : 0u),
               result.success ? "success without exactly one end command"
                              : "the end command went out although the update failed");
    // A failed session may leave an image partly written; its packets were still checked one by
    // one above.
    if (!result.success) return;
    FUZZ_CHECK(main.has_value(), "success without an image for the controller");
    const std::optional<std::vector<uint8_t>> image =
        Slice(package, main->bodyOffset, main->length);
    FUZZ_CHECK(image.has_value(), "success with an image that runs past the package");
    CheckWholeImageWritten(wire, main->address, main->length, *image, "main image");
    FUZZ_CHECK(Sent(wire, kCmdParameterWrite, kFwVersionAddress),
               "success without the firmware's version word");
    // A success without any module write is accepted, but once one went out the module's image and
    // version word must be complete.
    if (ble && ble->length > 0 && bleWrittenEnd > bleBase) {
        const uint32_t written = bleWrittenEnd - bleBase;
        FUZZ_CHECK(written == ble->length || written + kModelWirelessSkip == ble->length,
                   "success, but the module image written is " + std::to_string(written) +
                       " bytes for a record of " + std::to_string(ble->length));
        const std::optional<std::vector<uint8_t>> bleImage =
            Slice(package, uint64_t{ble->bodyOffset} + kModelWirelessSkip, written);
        FUZZ_CHECK(bleImage.has_value(), "success with a module image that runs past the package");
        CheckWholeImageWritten(wire, bleBase, written, *bleImage, "module image");
        FUZZ_CHECK(Sent(wire, kCmdParameterWrite, kBleVersionAddress),
                   "success without the module's version word");
    }
}

void CheckAppSession(const SessionWire& wire, const ModelPackage& model,
                     const std::vector<uint8_t>& package, const Program::Result& result) {
    FUZZ_CHECK(wire.headers <= 1,
               "one session sent the image header " + std::to_string(wire.headers) + " times");
    FUZZ_CHECK(wire.ends <= 1, "one session sent the end command twice");
    // The image as far as the package holds it: a package cut short may be noticed only when
    // its end is reached, but nothing from past the image may go out.
    std::optional<std::vector<uint8_t>> image;
    std::vector<uint8_t> available;
    if (model.main) {
        // For a record of 200 bytes with only 100 in the package, image has no value while
        // available holds those 100.
        image = Slice(package, model.main->bodyOffset, model.main->length);
        const uint64_t end = uint64_t{model.main->bodyOffset} + model.main->length;
        if (model.main->bodyOffset <= package.size())
            available.assign(package.begin() + model.main->bodyOffset,
                             package.begin() + static_cast<ptrdiff_t>(
                                                   end < package.size() ? end : package.size()));
    }
    for (const AppFrame& f : wire.app) {
        if (f.type != kMsgUpdate || f.command != kSetFirmwareHeader) continue;
        FUZZ_CHECK(model.main.has_value(), "a header went out for a package without an image");
        // The size is tested first so that the three little-endian words at 0, 4 and 8 lie inside
        // the payload.
        FUZZ_CHECK(f.payload.size() == 28 && Le32(&f.payload[0]) == model.main->version &&
                       Le32(&f.payload[4]) == model.main->address &&
                       Le32(&f.payload[8]) == model.main->length,
                   "the header does not announce the package's image");
    }
    if (!wire.imageSent.empty()) {
        // std::equal reads as many bytes from available as imageSent holds, so the sizes must be
        // compared before it. A prefix passes, because a session may break off early.
        FUZZ_CHECK(model.main && wire.imageSent.size() <= available.size() &&
                       std::equal(wire.imageSent.begin(), wire.imageSent.end(), available.begin()),
                   "the data sent is not the image (or runs past it)");
    }
    if (wire.ends > 0) {
        // For a package cut short image has no value, so an end command fails here however much
        // was sent.
        FUZZ_CHECK(image.has_value() && wire.imageSent == *image,
                   "the end command went out before the whole image");
    }
    // Holds in one direction only: a session may send the end command and still report failure,
    // which CheckBootSession does not allow.
    if (result.success) FUZZ_CHECK(wire.ends == 1, "success without the end command");
}

}  // namespace fuzz
