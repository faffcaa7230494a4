// The boot loader: one command packet in, one reply out. It answers get-info, erase (busy
// while the erase runs; a repeat of the same erase packet is a poll), image and parameter
// writes, read and end, and checks what the host asks of the flash.
#include "platform/Trace.h"
#include "sim/SimImpl.h"

namespace sim {

namespace {

using namespace wire;

// The controller's identity words as its boot loader reports them (a fixed chip ID).
constexpr uint32_t kIdentityWords[6] = {0x0030002B, 0x4D4B5002, 0x20353552,
                                        0x00000001, 0x4F525641, 0x0000E0E0};

bool Covered(const std::vector<WriteRecord>& ranges, uint32_t address) {
    for (const WriteRecord& r : ranges) {
        if (address >= r.address && uint64_t{address} < uint64_t{r.address} + r.length) return true;
    }
    return false;
}

}  // namespace

std::optional<Controller::Impl::Reply> Controller::Impl::HandleBootPacket(const uint8_t* packet,
                                                                          uint64_t nowUs) {
    if (packet[0] != kPacketMarker) {
        Violation(plat::Format("report %d: boot-loader packet starts with 0x%02X, not 0x05",
                               reportCount, packet[0]));
        return std::nullopt;  // not a packet: the boot loader does not answer
    }
    const uint16_t command = Le16(packet + kPacketCommandAt);
    const uint16_t flags = Le16(packet + kPacketFlagsAt);
    const uint32_t length = Le32(packet + kPacketLengthAt);
    const uint32_t total = Le32(packet + kPacketTotalAt);
    const uint32_t address = Le32(packet + kPacketAddressAt);
    if (flags != 0)
        Violation(plat::Format("report %d: flag word 0x%04X, expected 0", reportCount, flags));

    Reply reply;
    uint8_t* r = reply.bytes.data() + 1;  // behind the report ID
    r[kReplyMarkerAt] = kPacketMarker;
    Put16(r + kReplyEchoAt, command);
    Put32(r + kReplyLengthAt, length);
    Put32(r + kReplyAddressAt, address);
    uint16_t status = kStatusDone;

    // Anything but a repeat of the running erase ends the polling of that erase.
    const bool poll =
        command == kCmdErase && erase && erase->address == address && erase->total == total;
    if (!poll) erase.reset();

    switch (command) {
        case kCmdGetInfo: {
            uint8_t* info = r + kReplyDataAt;
            Put16(info + kInfoProductAt, config.gamepadProductId);
            info[kInfoTypeAt] = config.deviceType;
            const std::vector<uint8_t> version = flash.Read(kFwVersionAddress, 4);
            std::copy(version.begin(), version.end(), info + kInfoVersionAt);
            for (int i = 0; i < 6; ++i) Put32(info + kInfoIdentityAt + 4 * i, kIdentityWords[i]);
            break;
        }
        case kCmdErase:
            if (poll) {
                status = nowUs < erase->doneUs ? kStatusBusy : kStatusDone;
                break;
            }
            if (total == 0 || !flash.Erase(address, total)) {
                Violation(
                    plat::Format("report %d: erase of 0x%x bytes at 0x%08x is outside the flash",
                                 reportCount, total, address));
                status = kStatusBadAddress;
                break;
            }
            erases.push_back({address, total});
            erasedThisBoot.push_back({address, total});
            erase = Erase{address, total, nowUs + uint64_t{config.eraseBusyMs} * 1000};
            status = config.eraseBusyMs ? kStatusBusy : kStatusDone;
            break;
        case kCmdImageWrite: {
            if (length == 0 || length > kPacketDataMax) {
                Violation(plat::Format("report %d: image write of %u bytes (1 to 46 fit a packet)",
                                       reportCount, length));
                status = kStatusBadLength;
                break;
            }
            if (!flash.Find(address, length)) {
                Violation(
                    plat::Format("report %d: write of 0x%x bytes at 0x%08x is outside the flash",
                                 reportCount, length, address));
                status = kStatusBadAddress;
                break;
            }
            writes.push_back({address, length});
            const uint8_t* data = packet + kPacketDataAt;
            const std::vector<uint8_t> cells = flash.Read(address, length);
            for (uint32_t i = 0; i < length; ++i) {
                // A stuck cell passes the boot loader's own check: that is what makes it silent.
                if (cells[i] != 0xFF && !flash.IsStuck(address + i)) {
                    Violation(plat::Format(
                        "report %d: write of 0x%x bytes at 0x%08x into unerased flash at "
                        "0x%08x",
                        reportCount, length, address, address + i));
                    status = kStatusProgramError;
                    break;
                }
            }
            if (status != kStatusDone) break;  // a program error leaves the cells as they were
            bool outside = false;
            for (uint32_t i = 0; i < length && !outside; ++i)
                outside = !Covered(erasedThisBoot, address + i);
            if (outside) {
                Violation(plat::Format(
                    "report %d: write of 0x%x bytes at 0x%08x outside every erased range",
                    reportCount, length, address));
            }
            flash.Program(address, data, length);
            break;
        }
        case kCmdParameterWrite: {
            // The parameter words are the boot loader's own: it rewrites them in place, erased or
            // not, and accepts nothing else.
            const bool fwWord = address == kFwVersionAddress && length == 4;
            const bool bleWord = address == kBleVersionAddress && length == 2;
            if (!fwWord && !bleWord) {
                Violation(
                    plat::Format("report %d: parameter write of %u bytes at 0x%08x (only 4 at "
                                 "0x08000034 or 2 at 0x80010004)",
                                 reportCount, length, address));
                status = kStatusBadAddress;
                break;
            }
            if (total != length) {
                Violation(plat::Format("report %d: parameter write total %u, length %u",
                                       reportCount, total, length));
            }
            writes.push_back({address, length});
            flash.Program(address, packet + kPacketDataAt, length);
            break;
        }
        case kCmdRead: {
            if (config.refuseReads) {
                // A boot loader built without read-back: it knows the command and refuses it.
                status = kStatusUnknownCommand;
                break;
            }
            const uint32_t count = length < kPacketDataMax ? length : kPacketDataMax;
            if (count == 0 || !flash.Find(address, count)) {
                Violation(plat::Format("report %d: read of %u bytes at 0x%08x is outside the flash",
                                       reportCount, length, address));
                status = kStatusBadAddress;
                break;
            }
            const std::vector<uint8_t> bytes = flash.Read(address, count);
            std::copy(bytes.begin(), bytes.end(), r + kReplyDataAt);
            break;
        }
        case kCmdEnd:
            if (config.versionAfterUpdate != 0) {
                uint8_t word[4];
                Put32(word, config.versionAfterUpdate);
                flash.Store(kFwVersionAddress, word, 4);
            }
            // The boot loader answers, then starts the application: it re-enumerates.
            ScheduleReset(
                config.backInBootLoaderAfterUpdate ? Mode::kBootLoader : Mode::kApplication, true,
                nowUs);
            break;
        default:
            Violation(
                plat::Format("report %d: unknown boot-loader command 0x%x", reportCount, command));
            status = kStatusUnknownCommand;
            break;
    }
    Put16(r + kReplyStatusAt, status);
    return reply;
}

void Controller::Impl::ApplyBootFaults(const std::vector<Fault>& taken, Reply& reply,
                                       uint16_t command) {
    uint8_t* r = reply.bytes.data() + 1;
    for (const Fault& f : taken) {
        switch (f.kind) {
            case Fault::Kind::kWrongEcho:
                Put16(r + kReplyEchoAt, static_cast<uint16_t>(f.value ? f.value : command + 1u));
                break;
            case Fault::Kind::kWrongFirstByte:
                r[0] = static_cast<uint8_t>(f.value);
                break;
            case Fault::Kind::kBadStatus:
                Put16(r + kReplyStatusAt,
                      static_cast<uint16_t>(f.value ? f.value : kStatusUnknownCommand));
                break;
            case Fault::Kind::kBusy:
                Put16(r + kReplyStatusAt, kStatusBusy);
                break;
            default:
                break;  // the others act on the delivery, or belong to the application firmware
        }
    }
}

}  // namespace sim
