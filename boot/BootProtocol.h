// The boot loader's wire format as the host speaks it: one command packet per output report,
// one reply per input report. Pure byte work lives here so that it can be checked without a
// controller; the operations that talk to the controller are in BootCommands.cpp.
#pragma once

#include <cstdint>
#include <string>

class CUpdateDlg;
enum class VerifyResult : int;

namespace boot {

// Command packet layout.
constexpr uint8_t kPacketMarker = 0x05;
constexpr uint32_t kPacketBufferSize = 64;
constexpr uint32_t kPacketHeaderSize = 17;
constexpr uint32_t kMaxPacketData = 46;  // 17 + 46 = 63: what one report carries
constexpr uint32_t kReplyDataOffset = 18;

// Command codes.
constexpr uint16_t kCmdGetInfo = 0xC0;
constexpr uint16_t kCmdErase = 0x04;
constexpr uint16_t kCmdWriteImage = 0x03;
constexpr uint16_t kCmdWriteParam = 0x02;
constexpr uint16_t kCmdRead = 0x05;
constexpr uint16_t kCmdEnd = 0x07;

// Reply status words.
constexpr uint16_t kStatusDone = 0x0000;
constexpr uint16_t kStatusBusy = 0x0010;

// Fixed flash addresses; bit 31 selects the wireless module's flash.
constexpr uint32_t kWirelessFlashBit = 0x80000000;
constexpr uint32_t kFwVersionAddress = 0x08000034;
constexpr uint32_t kBleVersionAddress = 0x80010004;

// The device record that answers get-info.
constexpr uint32_t kGamepadInfoSize = 44;

// Retry and wait rules of the commands.
constexpr int kInfoReadAttempts = 5;
// hidraw keeps up to 64 input reports per open file, so at most that many replies meant for
// someone else (a run that was killed in the middle of an update, a request of ours that
// timed out) can be waiting. Get-info and read drop what is pending before they ask, and skip
// up to this many replies that answer another command without counting them as reads.
constexpr int kStaleRepliesLimit = 64;
constexpr uint32_t kInfoRetryWaitMs = 100;
constexpr int kWriteReadAttempts = 20;
constexpr uint32_t kEraseFirstPollWaitMs = 1000;
constexpr uint32_t kErasePollWaitMs = 500;
constexpr uint16_t kErasePollsWithoutReply = 20;
// A boot loader that keeps answering busy would otherwise be polled for ever.
constexpr uint32_t kEraseBusyLimitMs = 60000;
// How long the controller's boot loader is busy with an erase after its command, as far as it
// is known (the simulated controller takes as long): what a plan of an update expects. The
// update itself polls for as long as the erase takes, within kEraseBusyLimitMs.
constexpr uint32_t kEraseExpectedBusyMs = 1500;

// The read time-out while reading flash (the read-back, the backup). A read that times out is
// sent again, and the boot loader then answers it twice; with the flashing's 10 ms time-out a
// busy machine's USB stack makes that routine, and every read behind it gets the reply of the
// one before. This is the time-out identification reads with: many times a real controller's
// round trip of 1-2 ms.
constexpr uint32_t kReadBackTimeoutMs = 200;

// Flashing: chunks, retries and the wireless image's leading bytes.
constexpr uint32_t kChunkSize = kMaxPacketData;
constexpr int kChunkAttempts = 10;
constexpr uint32_t kChunkRetryWaitMs = 10;
constexpr uint32_t kBleImageSkip = 28;
// Identification waits this long before it reads the wireless module's version word.
constexpr uint32_t kBleVersionReadDelayMs = 200;

// Builds a command packet into `packet` (cleared first) and returns the number of bytes that go
// out: 17, plus the data length when data is supplied. The length field is `length` cut to 46
// even when no data follows.
uint32_t BuildBootPacket(const uint8_t* data, uint32_t length, uint32_t address, uint32_t total,
                         uint16_t command, uint16_t flags, uint8_t (&packet)[kPacketBufferSize]);

// A reply as read into the receive buffer (the 64 bytes behind the report ID).
struct BootReply {
    bool framed = false;  // the read succeeded and the reply starts 0x00 0x05
    uint16_t status = 0;
    uint16_t echo = 0;

    bool AcceptedFor(uint16_t command) const {
        return framed && status == kStatusDone && echo == command;
    }
};
BootReply ParseBootReply(uint32_t readResult, const uint8_t* rx);

// Version texts: "1.02", "1.02 beta3" for a controller version word.
std::string FormatVersionTitle(const std::string& programTitle, uint32_t versionWord);

// How an erase ended; BootEraseFlash reports only done or not, the flashing needs the why.
enum class EraseOutcome { kDone, kNoDoneReply, kBusyTooLong, kStopped };
EraseOutcome EraseFlash(CUpdateDlg& dlg, uint16_t command, uint32_t address, uint32_t length);

// The erase's one schedule, which EraseFlash keeps and a plan of an update reckons with: the
// wait before the reply to the `poll`th packet is read (0: the command itself; then its
// repeats, each sent as soon as the reply before it was read).
constexpr uint32_t EraseWaitBeforeReplyMs(uint32_t poll) {
    return poll == 0 ? kEraseFirstPollWaitMs : kErasePollWaitMs;
}

// An erase on that schedule, for a boot loader busy with it for `busyMs` after the command that
// answers every packet at once: the packets sent (the command and its repeats) and the waits
// until the reply that says done is read. A reply tells how the erase stood when its packet
// came, and is read one wait later: a busy boot loader is seen done one wait after the first
// packet that reaches it once the erase has ended. (An erase still busy at kEraseBusyLimitMs
// ends there.)
struct EraseTiming {
    uint32_t packets = 0;
    uint64_t waitMs = 0;
};
EraseTiming EraseTimingFor(uint64_t busyMs);

// Reads the written images (and the wireless module's, when `wireless`) and their version
// words back and compares them with what was meant to be written. `message` is the user's
// text for anything but a match; `address` is the first differing byte of a mismatch, or where
// reading back stopped.
struct VerifyReport {
    VerifyResult result{};
    uint32_t address = 0;
    uint64_t bytesCompared = 0;
    std::string message;
};
VerifyReport VerifyWrittenImages(CUpdateDlg& dlg, bool wireless);

// True when the update has to end at the next safe point: the user is closing the window or
// the controller has been unplugged.
bool UpdateMustStop(const CUpdateDlg& dlg);

}  // namespace boot
