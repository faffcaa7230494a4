// Inside the simulated controller and bus. Everything here is guarded by the bus's lock (or a
// lone controller's own lock); the Impl functions expect the caller to hold it.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/SimController.h"
#include "sim/SimWire.h"

namespace sim {

using ReportBytes = std::array<uint8_t, wire::kReportBytes>;

// Main flash and the wireless module's flash. Erased cells read 0xFF.
class Flash {
  public:
    // A region's cells, kept in blocks that exist only once something other than the erased
    // value was stored in them: a controller is plugged in for every run of the fuzz targets,
    // and setting up hundreds of kilobytes of erased cells each time was a tenth of a run.
    struct Region {
        static constexpr uint32_t kBlockBytes = 4096;
        uint32_t base = 0;
        uint32_t page = 0;
        uint32_t size = 0;
        std::vector<std::vector<uint8_t>> blocks;  // empty: every cell of the block is erased
        bool Contains(uint32_t address, uint32_t length) const {
            return address >= base && length <= size && address - base <= size - length;
        }
        uint8_t Get(uint32_t offset) const {
            const std::vector<uint8_t>& block = blocks[offset / kBlockBytes];
            return block.empty() ? uint8_t{0xFF} : block[offset % kBlockBytes];
        }
        void Set(uint32_t offset, uint8_t value);
        void Reset(uint32_t size);
        // Erases the cells [from, to).
        void EraseRange(uint32_t from, uint32_t to);
    };

    void Configure(const ControllerConfig& config);
    // The region that holds the whole range, or null.
    Region* Find(uint32_t address, uint32_t length);
    const Region* Find(uint32_t address, uint32_t length) const;
    // Erases the pages that the range touches; false when it is not inside one region.
    bool Erase(uint32_t address, uint32_t length);
    std::vector<uint8_t> Read(uint32_t address, uint32_t length) const;
    // Sets cells as they are, stuck ones included (the controller's state at its start).
    void Store(uint32_t address, const uint8_t* bytes, uint32_t length);
    // Programs cells as the boot loader does: a stuck cell keeps its value.
    void Program(uint32_t address, const uint8_t* bytes, uint32_t length);
    // A cell that neither erases nor programs any more; nothing reports it.
    void Stick(uint32_t address) { m_stuck.push_back(address); }
    bool IsStuck(uint32_t address) const;

  private:
    Region m_main;
    Region m_module;
    std::vector<uint32_t> m_stuck;
};

// One reader's input-report buffer (a connection opened with read access).
struct ReaderQueue {
    struct Entry {
        uint64_t seq;
        uint64_t availableUs;
        ReportBytes bytes;
    };
    std::deque<Entry> entries;
};

struct ActiveFault {
    Fault fault;
    int remaining;  // -1: for good
};

// What a message asks of the faults: its command, and in application mode its update command.
struct FaultQuery {
    int report = 0;
    int command = -1;
    int updateCommand = -1;
};

struct Controller::Impl {
    explicit Impl(ControllerConfig cfg);

    std::mutex ownLock;
    std::mutex* lock = &ownLock;  // the bus's lock once plugged into a bus

    const ControllerConfig config;
    Mode mode;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::wstring path;
    std::wstring serial;  // given at its first arrival, kept through every re-enumeration
    bool plugged = false;
    uint64_t generation = 0;  // changes on every arrival; connections of an old one are dead

    int reportCount = 0;
    bool silent = false;
    std::vector<ActiveFault> faults;
    std::function<void(const std::vector<uint8_t>&)> receiveHook;

    Flash flash;
    std::vector<LogEntry> log;
    std::vector<WriteRecord> erases;
    std::vector<WriteRecord> writes;
    std::vector<std::string> violations;

    // Boot loader state of the current boot.
    std::vector<WriteRecord> erasedThisBoot;
    struct Erase {
        uint32_t address = 0;
        uint32_t total = 0;
        uint64_t doneUs = 0;
    };
    std::optional<Erase> erase;  // the last command was this erase (repeats of it are polls)

    // Application firmware state.
    std::vector<uint8_t> frame;  // a frame being reassembled from report pieces
    int framePieces = 0;
    std::optional<ImageHeader> header;
    std::vector<uint8_t> image;
    bool endReceived = false;

    // A reset the controller has decided on: into `resetMode` once the reply `resetAfterSeq`
    // has been read, or at `resetDueUs` at the latest.
    std::optional<Mode> resetMode;
    static constexpr uint64_t kResetAfterNextReply = ~uint64_t{0};
    // How long after its last reply a controller that decided to reset leaves the bus, when
    // nobody reads that reply first.
    static constexpr uint64_t kResetAfterReplyUs = 20'000;
    uint64_t resetAfterSeq = 0;
    uint64_t resetDueUs = 0;

    uint64_t nextSeq = 1;
    std::vector<ReaderQueue*> readers;

    // --- identity
    void SetIdentity(Mode newMode);
    void StartFirmware();  // state of a fresh boot in `mode`

    // --- reports in and out (callers hold the lock)
    // Handles one output report at `nowUs`. Returns false when the controller left the bus
    // on it (a removal fault); the report then did not arrive.
    bool Receive(const uint8_t* report, uint64_t nowUs);
    uint64_t Send(const ReportBytes& bytes, uint64_t availableUs);
    void Violation(std::string text);
    std::vector<Fault> TakeFaults(const FaultQuery& query);

    // Returns the reply, or nullopt for none.
    struct Reply {
        ReportBytes bytes{};
        uint64_t delayUs = 0;
    };
    std::optional<Reply> HandleBootPacket(const uint8_t* packet, uint64_t nowUs);
    // Collects the report's piece; returns the frame once it is whole.
    std::optional<std::vector<uint8_t>> CollectPiece(const uint8_t* payload);
    std::optional<Reply> HandleAppFrame(const std::vector<uint8_t>& frame, uint64_t nowUs);
    Reply ChatterReply() const;
    Reply DeviceInfoReply() const;
    void ApplyBootFaults(const std::vector<Fault>& faults, Reply& reply, uint16_t command);
    void ApplyAppFaults(const std::vector<Fault>& faults, Reply& reply);
    void Deliver(std::optional<Reply> reply, const std::vector<Fault>& faults, uint64_t nowUs);
    void ScheduleReset(Mode next, bool afterReply, uint64_t nowUs);

    bool pendingRemove = false;  // set by Receive on a removal fault; the bus carries it out
};

struct Bus::Impl {
    std::mutex lock;
    std::vector<std::unique_ptr<Controller>> owned;  // every controller ever plugged
    std::vector<Controller::Impl*> present;          // in enumeration order
    struct Foreign {
        uint16_t vendorId;
        uint16_t productId;
        std::wstring path;
    };
    std::vector<Foreign> foreign;
    unsigned nextInstance = 1;
    unsigned nextSerial = 1;
    plat::IClock* clock = nullptr;  // the clock of the backend serving this bus

    std::mutex sinkLock;  // held while posting, so that a registration is not torn down mid-post
    std::vector<plat::IDeviceEventSink*> sinks;

    // Device-change codes to post once the bus lock is released.
    using Events = std::vector<uint32_t>;
    void Arrive(Controller::Impl& c, Events& events);
    void Remove(Controller::Impl& c, Events& events);
    // Carries out what has fallen due by `nowUs`: resets, removals.
    void RunDue(uint64_t nowUs, Events& events);
    void Reset(Controller::Impl& c, Events& events);
    void Post(const Events& events);
    std::wstring MakePath(uint16_t vendorId, uint16_t productId);
};

}  // namespace sim
