// A simulated controller: the controller's side of the wire, written from the wire formats
// alone. It keeps its own definitions of commands and layouts (it includes none of the host's
// protocol headers), so a constant the host misreads fails a test instead of agreeing with
// itself.
//
// Thread safety: a Bus and its controllers are guarded by the bus's lock; the simulated
// backend, the test thread and a worker may call in from different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plat {
class IClock;
class IDeviceEventSink;
}  // namespace plat
namespace dev {
class IHidBackend;
}

namespace sim {

enum class Mode { kBootLoader, kApplication };

struct ControllerConfig {
    Mode mode = Mode::kBootLoader;
    uint16_t vendorId = 0;   // 0: the product's own vendor ID
    uint16_t productId = 0;  // 0: 0x3002 in boot-loader mode, 0x5750 in application mode
    // What the boot loader reports in its 44-byte device record.
    uint16_t gamepadProductId = 0x2002;
    uint8_t deviceType = 1;
    // The controller firmware's version word (flash 0x08000034); application mode reports it.
    uint32_t fwVersion = 0x00000066;
    // The wireless module's 16-bit version word (module flash 0x80010004).
    uint16_t bleVersion = 0x000F;
    // Firmware type that the application firmware announces in MSG_DEVICE_INFO.
    uint32_t firmwareType = 1;
    // Time one report takes on the wire, each way.
    uint32_t latencyUs = 0;
    // How long an erase keeps the boot loader busy, per erase.
    uint32_t eraseBusyMs = 1500;
    // Flash geometry. Main flash sits at mainFlashBase; the wireless module's flash is
    // addressed from 0 with bit 31 set. An erase clears whole pages.
    uint32_t mainFlashBase = 0x08000000;
    uint32_t mainFlashSize = 0x80000;
    uint32_t mainPageSize = 0x800;
    uint32_t moduleFlashSize = 0x40000;
    uint32_t modulePageSize = 0x1000;
    // false: the flash holds an older firmware everywhere (bytes that are not 0xFF), so that a
    // write without an erase shows up; true: it starts erased. Either way the version words
    // above are in place (a version word of 0xFFFFFFFF reads as erased flash).
    bool blankFlash = false;
    // Not 0: the firmware version word the controller holds once an update has ended
    // (end command or end message), whatever was written: new firmware that reports another
    // version than its package's.
    uint32_t versionAfterUpdate = 0;
    // Once an update has ended (end command or end message) the controller restarts into its
    // boot loader instead of its new firmware: the new firmware does not start.
    bool backInBootLoaderAfterUpdate = false;
    // Application firmware: how long it takes, once it has the end message, to copy the
    // received image into place before it restarts (0: at once).
    uint32_t copyAfterEndMs = 0;
    // Not empty: the path the controller is listed under at every arrival, instead of a
    // Windows-style one made from its IDs and new at each (`list --simulate` shows it).
    std::wstring listedPath{};
    // Not empty: the USB serial number it reports, instead of one of its own. Cheap controllers
    // share one, and a choice by serial number must not take the first of them.
    std::wstring usbSerial{};
    // Keep every report in the log. The built-in simulated controller of the programs turns it
    // off, so that a long update does not grow the program's memory with the image.
    bool keepLog = true;
    // A boot loader that refuses to read its flash back: every read is answered with a
    // rejection (status 0x0001) and no data.
    bool refuseReads = false;
};

// A fault the controller produces on demand. It applies to the host's output reports
// counted from 1, from `fromReport` on, to those of `command` only when it is not -1
// (a boot-loader command code, or an application-mode message type), `times` times
// (-1: for good).
//
// In application mode a fault is matched against the report that completes a frame (a data
// frame sent in pieces counts once, on its last piece); kRemove and kSilence with command -1
// also strike on a piece in the middle of a frame. Several faults may strike one report; each
// matching one uses up one of its `times`.
struct Fault {
    enum class Kind {
        kNoReply,         // the report is swallowed: not acted on, not answered
        kLateReply,       // the reply comes `value` ms late (0: kDefaultLateReplyMs)
        kWrongEcho,       // the reply echoes another command (application mode: another type)
        kWrongFirstByte,  // the reply starts with `value` instead of 0x00
        kBadStatus,       // the reply carries status `value` (application mode: as kFailCode)
        kBusy,            // boot loader answers busy (erase); with times = -1 for good
        kFailCode,        // application firmware answers reply code `value` (21, 24) instead
        kSilence,         // from this report on nothing is answered any more
        kRemove,          // the controller is unplugged on this report, which does not arrive
        kChatter,         // application firmware answers the message, notices included, with a
                          // frame of a type the host ignores, and does not act on it
        kDeviceInfo,      // application firmware answers the message with MSG_DEVICE_INFO, as
                          // if an update had just started, and does not act on it
    };
    Kind kind;
    int fromReport = 1;
    int command = -1;
    int times = 1;
    uint32_t value = 0;
    // Application mode only: the MSG_UPDATE command byte (0 data, 1 header, 2 end, 4 version)
    // that the fault is limited to; -1 for any.
    int updateCommand = -1;
};
// What `value` means where it is 0: kLateReply waits kDefaultLateReplyMs; kWrongEcho echoes the
// command code plus one (application mode: message type 0x04); kBadStatus uses status 0x0001.
constexpr uint32_t kDefaultLateReplyMs = 250;

// The image header received in SET_FIRMWARE_HEADER.
struct ImageHeader {
    uint32_t version = 0;
    uint32_t address = 0;
    uint32_t length = 0;
};

struct LogEntry {
    bool fromHost;               // true: output report; false: input report
    uint64_t timeUs;             // clock time at which it crossed the wire
    std::vector<uint8_t> bytes;  // all 65 report bytes
};

struct WriteRecord {
    uint32_t address;
    uint32_t length;
};

class Controller {
  public:
    explicit Controller(ControllerConfig config);
    ~Controller();

    const ControllerConfig& Config() const;
    Mode CurrentMode() const;
    uint16_t VendorId() const;
    uint16_t ProductId() const;
    std::wstring Path() const;

    void AddFault(const Fault& fault);
    void ClearFaults();
    // Called with each output report the controller has taken (all 65 bytes), on the host's
    // writing thread, outside the bus's lock, before the host can read the reply: a test acts
    // at an exact point of the traffic there, as a user or a signal might.
    void SetReceiveHook(std::function<void(const std::vector<uint8_t>& report)> hook);

    // Flash contents, for comparison with an image. Erased cells read 0xFF.
    std::vector<uint8_t> ReadFlash(uint32_t address, uint32_t length) const;
    // Prefills flash without the protocol (a controller that already holds firmware).
    void LoadFlash(uint32_t address, const std::vector<uint8_t>& bytes);
    // A flash cell that silently keeps the value it holds now: erases and writes of it are
    // acknowledged as usual, and reads return the old byte.
    void StickCell(uint32_t address);

    std::vector<LogEntry> Log() const;
    std::vector<WriteRecord> Erases() const;
    std::vector<WriteRecord> Writes() const;
    // Faults the model saw the host commit: writes into unerased cells, writes outside every
    // erased range, malformed packets. Empty for a clean session.
    std::vector<std::string> Violations() const;
    // Application mode: the image bytes received in SET_FIRMWARE_DATA frames, in order, and
    // the header that announced them.
    std::vector<uint8_t> ReceivedImage() const;
    bool EndReceived() const;
    std::optional<ImageHeader> ReceivedHeader() const;

    // Output reports received since the controller was made (the count faults refer to).
    int ReportsReceived() const;
    // The firmware version word as the controller holds it now (flash 0x08000034).
    uint32_t CurrentVersion() const;
    bool IsPlugged() const;

    struct Impl;
    Impl& impl() { return *m_impl; }

  private:
    std::unique_ptr<Impl> m_impl;
};

// The USB bus: which controllers are plugged in, in enumeration order, and who is told of
// arrivals and removals.
class Bus {
  public:
    Bus();
    ~Bus();

    Controller& Plug(const ControllerConfig& config);
    void Unplug(Controller& controller);
    // A controller re-enumerates in the other mode: removal, then arrival of the new identity.
    void SwitchMode(Controller& controller, Mode mode);
    std::vector<Controller*> Present() const;
    // Plugs an unplugged controller in again, in the mode it was in, with its flash kept.
    void Replug(Controller& controller);

    // HID interfaces that are not controllers (a mouse, a keyboard), listed before the
    // controllers so that the host has to look at them and reject them. Added this way they
    // were there from the start: nobody is told.
    void AddForeignDevice(uint16_t vendorId, uint16_t productId);
    // The same plugged in and unplugged while the host watches: arrival and removal are told.
    // Unplugging takes the first such device; its open connections fail from then on.
    void PlugForeignDevice(uint16_t vendorId, uint16_t productId);
    void UnplugForeignDevice(uint16_t vendorId, uint16_t productId);

    struct Impl;
    Impl& impl() { return *m_impl; }

  private:
    std::unique_ptr<Impl> m_impl;
};

// The simulated HID backend: serves the bus to CHid. Reads wait on `clock`, so with a
// VirtualClock a whole update runs in milliseconds of real time.
std::unique_ptr<dev::IHidBackend> MakeSimBackend(Bus& bus, plat::IClock& clock);

}  // namespace sim
