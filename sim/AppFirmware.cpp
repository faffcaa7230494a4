// The application firmware's update service: frames in (reassembled from report pieces),
// replies out. It announces its identity on MSG_UPDATE_START, acknowledges the header and each
// data frame, reports its version, and on SET_FIRMWARE_END reboots into the image it received.
#include "platform/Trace.h"
#include "sim/SimImpl.h"

namespace sim {

namespace {

using namespace wire;

// Builds an input report: report ID, count byte, then the frame.
Controller::Impl::Reply MakeReply(const std::vector<uint8_t>& frame) {
    // The frame starts at byte 2, so a 5-byte acknowledgement fills bytes 2 to 6 with a count of 5
    // in byte 1. Byte 0 keeps what Reply initialises it to.
    Controller::Impl::Reply reply;
    reply.bytes[1] = static_cast<uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), reply.bytes.begin() + 2);
    return reply;
}

// Without payload the frame is 5 bytes and L is 1, the code alone. With n payload bytes L is n +
// 3, for the code and the two length bytes: a 4-byte version gives L = 7 and a frame of 11 bytes.
std::vector<uint8_t> UpdateFrame(uint8_t code, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> frame{0x00, kMsgUpdate, 0x01, 0x00, code};
    if (!payload.empty()) {
        Put16(frame.data() + kFrameLengthAt, static_cast<uint16_t>(payload.size() + 3));
        // The frame has to grow first: the payload length lies behind the five bytes it started
        // with.
        frame.resize(kFramePayloadAt);
        Put16(frame.data() + kFramePayloadLengthAt, static_cast<uint16_t>(payload.size()));
        frame.insert(frame.end(), payload.begin(), payload.end());
    }
    return frame;
}

}  // namespace

// Adds one report's bytes to the frame being gathered and returns it once whole; until then, and
// for a piece it turns down, the result is empty. `frame` and `framePieces` carry the state from
// report to report. With L = 60 a frame is 64 bytes: a first piece of 63 returns nothing, a second
// of 1 completes it.
std::optional<std::vector<uint8_t>> Controller::Impl::CollectPiece(const uint8_t* payload) {
    const uint8_t count = payload[0];
    if (count == 0 || count > kReportMessageMax) {
        Violation(
            plat::Format("report %d: count byte %u (1 to 63 fit a report)", reportCount, count));
        return std::nullopt;
    }
    const uint8_t* bytes = payload + 1;
    // Checked for a first piece only, since a later one starts in the middle of the frame, where
    // any value may stand.
    if (frame.empty() && bytes[0] != 0x00) {
        Violation(
            plat::Format("report %d: frame starts with 0x%02X, not 0x00", reportCount, bytes[0]));
        return std::nullopt;
    }
    frame.insert(frame.end(), bytes, bytes + count);
    ++framePieces;
    // The length field cannot be read until the four bytes before the command are there.
    if (frame.size() < kFrameCommandAt) return std::nullopt;
    const size_t whole = kFrameCommandAt + Le16(frame.data() + kFrameLengthAt);
    // Dropping what was gathered lets the next report start a new frame instead of being added to
    // this one.
    if (whole > kFrameBufferBytes) {
        Violation(plat::Format("report %d: frame length %zu exceeds the %zu-byte frame buffer",
                               reportCount, whole, kFrameBufferBytes));
        frame.clear();
        framePieces = 0;
        return std::nullopt;
    }
    if (frame.size() < whole) return std::nullopt;
    // Surplus bytes are reported and cut off, but the frame itself is still handled.
    if (frame.size() > whole) {
        Violation(plat::Format("report %d: %zu bytes behind a %zu-byte frame", reportCount,
                               frame.size() - whole, whole));
        frame.resize(whole);
    }
    // A moved-from vector has no guaranteed content; the clear() below makes it empty, which is
    // how the next call recognises a first piece. The piece count is read before it is reset.
    std::vector<uint8_t> done = std::move(frame);
    const bool split = framePieces > 1;
    frame.clear();
    framePieces = 0;
    // The size test comes first because a frame with L = 0 ends before the command byte.
    const bool data = done[kFrameTypeAt] == kMsgUpdate && done.size() > kFrameCommandAt &&
                      done[kFrameCommandAt] == kSetFirmwareData;
    if (split && !data) {
        Violation(plat::Format("report %d: a command frame of type 0x%02X came in pieces",
                               reportCount, done[kFrameTypeAt]));
    }
    return done;
}

// Answers one whole frame; an empty result means the host gets no reply. The message must have its
// four leading bytes, as CollectPiece ensures, because type and length are read before the size is
// checked.
std::optional<Controller::Impl::Reply> Controller::Impl::HandleAppFrame(
    const std::vector<uint8_t>& msg, uint64_t nowUs) {
    const uint8_t type = msg[kFrameTypeAt];
    const uint16_t frameLength = Le16(msg.data() + kFrameLengthAt);
    if (msg.size() < kFrameCommandAt + 1) {
        Violation(plat::Format("report %d: frame of %zu bytes has no command byte", reportCount,
                               msg.size()));
        return std::nullopt;
    }
    const uint8_t command = msg[kFrameCommandAt];

    if (type == kMsgUpdateStart || type == kMsgRecvFailed) {
        // A wrong length or value is only recorded; the message still takes effect.
        if (frameLength != 1 || command != 0) {
            Violation(plat::Format("report %d: control message 0x%02X with length %u, value %u",
                                   reportCount, type, frameLength, command));
        }
        if (type == kMsgRecvFailed) return std::nullopt;  // the host's notice; nothing to answer
        // A start abandons whatever transfer was under way, so data is refused until a new header
        // arrives.
        header.reset();
        image.clear();
        endReceived = false;
        return DeviceInfoReply();
    }
    if (type != kMsgUpdate) {
        Violation(plat::Format("report %d: unknown message type 0x%02X", reportCount, type));
        return std::nullopt;
    }

    // MSG_UPDATE: L = 1 without payload, else L = n + 3 with the payload length n at 5-6.
    std::vector<uint8_t> payload;
    if (frameLength != 1) {
        // A frame too short for the length field counts as n = 0: L = 2 is then compared with 3
        // and rejected. Once the lengths agree, the bytes from kFramePayloadAt to the end are
        // exactly n.
        const uint16_t n =
            msg.size() >= kFramePayloadAt ? Le16(msg.data() + kFramePayloadLengthAt) : 0;
        if (n + 3u != frameLength) {
            Violation(plat::Format("report %d: frame length %u with payload length %u", reportCount,
                                   frameLength, n));
            return MakeReply(UpdateFrame(kReplyRejected));
        }
        payload.assign(msg.begin() + kFramePayloadAt, msg.end());
    }

    switch (command) {
        case kGetFirmwareVersion: {
            // Read from flash rather than from a variable, so the word stored at the end of an
            // update is what the next question returns.
            std::vector<uint8_t> version = flash.Read(kFwVersionAddress, 4);
            return MakeReply(UpdateFrame(kReplyVersion, version));
        }
        case kSetFirmwareHeader: {
            if (payload.size() != kHeaderPayloadBytes) {
                Violation(plat::Format("report %d: image header of %zu bytes, expected 28",
                                       reportCount, payload.size()));
                return MakeReply(UpdateFrame(kReplyRejected));
            }
            // Only the first wrong filler byte is reported, and the header is still accepted.
            for (size_t i = 12; i < kHeaderPayloadBytes; ++i) {
                if (payload[i] != kHeaderFiller) {
                    Violation(plat::Format("report %d: image header filler byte %zu is 0x%02X",
                                           reportCount, i, payload[i]));
                    break;
                }
            }
            ImageHeader h{Le32(&payload[0]), Le32(&payload[4]), Le32(&payload[8])};
            // An empty image is looked up as one byte, so its address must still lie in the flash.
            if (!flash.Find(h.address, h.length ? h.length : 1)) {
                Violation(
                    plat::Format("report %d: image of 0x%x bytes at 0x%08x does not fit the flash",
                                 reportCount, h.length, h.address));
                return MakeReply(UpdateFrame(kReplyRejected));
            }
            // Accepting a header also empties the image, so a second header restarts the transfer.
            header = h;
            image.clear();
            endReceived = false;
            return MakeReply(UpdateFrame(kReplyAck));
        }
        case kSetFirmwareData:
            if (!header) {
                Violation(
                    plat::Format("report %d: image data before the image header", reportCount));
                return MakeReply(UpdateFrame(kReplyOutOfTurn));
            }
            // Data frames carry no offset here: bytes are appended in the order they arrive, and
            // that order is the image.
            image.insert(image.end(), payload.begin(), payload.end());
            return MakeReply(UpdateFrame(kReplyAck));
        case kSetFirmwareEnd: {
            // At least the declared length must have arrived. Bytes beyond it do not prevent the
            // end, but only header->length of them are stored below.
            if (!header || image.size() < header->length) {
                Violation(plat::Format("report %d: end after 0x%zx of 0x%x image bytes",
                                       reportCount, image.size(), header ? header->length : 0u));
                return MakeReply(UpdateFrame(kReplyRejected));
            }
            endReceived = true;
            // The firmware copies the image into place, records its version and restarts.
            flash.Erase(header->address, header->length ? header->length : 1);
            flash.Store(header->address, image.data(), header->length);
            uint8_t word[4];
            // A configured version other than 0 replaces the header's. The word is written after
            // the image, so it stands even where the image covers that address.
            Put32(word,
                  config.versionAfterUpdate != 0 ? config.versionAfterUpdate : header->version);
            flash.Store(kFwVersionAddress, word, 4);
            // Milliseconds become microseconds, widened to 64 bits before the multiplication so
            // that it cannot overflow in 32. The end gets no reply frame; the reset is what
            // follows it.
            ScheduleReset(
                config.backInBootLoaderAfterUpdate ? Mode::kBootLoader : Mode::kApplication, false,
                nowUs + uint64_t{config.copyAfterEndMs} * 1000);
            return std::nullopt;
        }
        default:
            Violation(plat::Format("report %d: unknown update command %u", reportCount, command));
            return std::nullopt;
    }
}

Controller::Impl::Reply Controller::Impl::DeviceInfoReply() const {
    std::vector<uint8_t> info(kDeviceInfoFrameBytes, 0);
    info[kFrameTypeAt] = kMsgDeviceInfo;
    // L leaves out the four bytes in front of it and including it, as in CollectPiece's sum.
    Put16(info.data() + kFrameLengthAt, static_cast<uint16_t>(kDeviceInfoFrameBytes - 4));
    Put16(info.data() + 4, config.gamepadProductId);
    info[6] = config.deviceType;
    Put32(info.data() + kDeviceInfoTypeAt, config.firmwareType);
    return MakeReply(info);
}

// A complete frame with L = 1, so that it is well formed in all but its type.
Controller::Impl::Reply Controller::Impl::ChatterReply() const {
    std::vector<uint8_t> frame{0x00, kMsgIgnored, 0x01, 0x00, 0x00};
    return MakeReply(frame);
}

// Applies the faults in their order, each to what the one before left. The frame begins behind the
// report ID and the count byte. A value of 0 selects a default for the echo and the refusal code,
// but is written as it is for the first byte; kinds not listed change nothing here.
void Controller::Impl::ApplyAppFaults(const std::vector<Fault>& taken, Reply& reply) {
    uint8_t* frameBytes = reply.bytes.data() + 2;
    for (const Fault& f : taken) {
        switch (f.kind) {
            case Fault::Kind::kWrongFirstByte:
                frameBytes[0] = static_cast<uint8_t>(f.value);
                break;
            case Fault::Kind::kWrongEcho:
                frameBytes[kFrameTypeAt] = static_cast<uint8_t>(f.value ? f.value : kMsgIgnored);
                break;
            case Fault::Kind::kFailCode:
            case Fault::Kind::kBadStatus: {
                // The message is refused: whatever it was, the answer is a failure reply.
                const std::vector<uint8_t> refusal =
                    UpdateFrame(static_cast<uint8_t>(f.value ? f.value : kReplyRejected));
                // The whole reply is replaced, so earlier changes are lost while later faults
                // alter the refusal. The pointer is taken again to refer to the new bytes.
                reply = MakeReply(refusal);
                frameBytes = reply.bytes.data() + 2;
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace sim
