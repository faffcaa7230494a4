// The controller as a whole (identity, faults, log) and the bus it is plugged into. The boot
// loader and the application firmware live in BootLoader.cpp and AppFirmware.cpp.
#include <algorithm>

#include "platform/Clock.h"
#include "platform/DialogHost.h"
#include "platform/Trace.h"
#include "sim/SimImpl.h"

namespace sim {

namespace {

// A byte of the older firmware a used controller holds: never 0xFF, so that a write which
// skips the erase finds programmed cells.
uint8_t OldFirmwareByte(uint32_t offset) {
    // The remainder by 0xFF lies between 0 and 0xFE. Offsets 0, 1 and 2 give 0x3B, 0xD8 and 0x76.
    return static_cast<uint8_t>((offset * 0x9Du + 0x3Bu) % 0xFFu);
}

}  // namespace

// ---------------------------------------------------------------- Controller::Impl

Controller::Impl::Impl(ControllerConfig cfg) : config(cfg), mode(cfg.mode) {
    // The regions need their sizes before anything is stored, since Store drops bytes that fall
    // outside them.
    flash.Configure(config);
    if (!config.blankFlash) {
        for (uint32_t address : {config.mainFlashBase, wire::kModuleFlashBit}) {
            const uint32_t size =
                address == wire::kModuleFlashBit ? config.moduleFlashSize : config.mainFlashSize;
            std::vector<uint8_t> old(size);
            for (uint32_t i = 0; i < size; ++i) old[i] = OldFirmwareByte(i);
            flash.Store(address, old.data(), size);
        }
    }
    // An erased version word (0xFFFFFFFF) is what a controller without firmware reports.
    uint8_t word[4];
    // The version words go in after the old firmware pattern, which would otherwise overwrite
    // them. They are written to blank flash too.
    wire::Put32(word, config.fwVersion);
    flash.Store(wire::kFwVersionAddress, word, 4);
    wire::Put16(word, config.bleVersion);
    flash.Store(wire::kBleVersionAddress, word, 2);
    SetIdentity(mode);
    StartFirmware();
}

// The configured IDs belong to the mode the controller was configured in. A controller set up in
// application mode with its own product ID shows kBootLoaderProduct after a reset into the boot
// loader, and its own ID again once it is back. A configured ID of 0 selects the default.
void Controller::Impl::SetIdentity(Mode newMode) {
    mode = newMode;
    const bool asConfigured = newMode == config.mode;
    vendorId = asConfigured && config.vendorId ? config.vendorId : wire::kOwnVendor;
    productId =
        asConfigured && config.productId
            ? config.productId
            : (newMode == Mode::kBootLoader ? wire::kBootLoaderProduct : wire::kApplicationProduct);
}

// Drops what a restart loses: the erase state, a half-collected frame and the pending reset. Flash
// contents, faults and the log survive. Clearing resetMode also keeps RunDue from resetting the
// controller again.
void Controller::Impl::StartFirmware() {
    erasedThisBoot.clear();
    erase.reset();
    frame.clear();
    framePieces = 0;
    resetMode.reset();
}

// Protocol mistakes by the host are recorded and traced, and handling goes on; Violations() hands
// them out.
void Controller::Impl::Violation(std::string text) {
    plat::DebugOut("sim: %s\n", text.c_str());
    violations.push_back(std::move(text));
}

// Returns the faults that apply to this report and uses up one of each one's remaining times. In a
// fault, -1 for a command matches anything. A fault with times 2 and fromReport 5 that matches
// every report fires on reports 5 and 6, then stays in the list with 0 left. A negative count is
// not lowered and so does not run out.
std::vector<Fault> Controller::Impl::TakeFaults(const FaultQuery& query) {
    std::vector<Fault> taken;
    for (ActiveFault& active : faults) {
        const Fault& f = active.fault;
        if (active.remaining == 0 || query.report < f.fromReport) continue;
        if (f.command != -1 && f.command != query.command) continue;
        if (f.updateCommand != -1 && f.updateCommand != query.updateCommand) continue;
        taken.push_back(f);
        if (f.kind == Fault::Kind::kSilence || f.kind == Fault::Kind::kRemove) {
            active.remaining = 0;  // silence is for good; a removal happens once
        } else if (active.remaining > 0) {
            --active.remaining;
        }
    }
    return taken;
}

namespace {
bool Has(const std::vector<Fault>& faults, Fault::Kind kind) {
    return std::any_of(faults.begin(), faults.end(),
                       [kind](const Fault& f) { return f.kind == kind; });
}
}  // namespace

// Handles one report from the host; the caller holds the bus lock. It works out which command the
// report carries, picks the faults for it, then lets the boot loader or the application build a
// reply, which Deliver queues. False means the controller was pulled and the write fails; a report
// that is merely left unanswered still counts as written.
bool Controller::Impl::Receive(const uint8_t* report, uint64_t nowUs) {
    ++reportCount;
    if (config.keepLog)
        log.push_back({true, nowUs, std::vector<uint8_t>(report, report + wire::kReportBytes)});
    if (report[0] != 0)
        Violation(plat::Format("report %d has report ID 0x%02X", reportCount, report[0]));
    const uint8_t* payload = report + 1;

    // -1 stands for a command that is not known, so a fault tied to a specific command does not
    // match such a report.
    FaultQuery query{reportCount, -1, -1};
    std::vector<uint8_t> whole;  // application mode: the frame this report completes
    if (mode == Mode::kBootLoader) {
        // A boot-loader packet fits in one report, so its command can be read straight away;
        // without the marker it stays -1.
        if (payload[0] == wire::kPacketMarker)
            query.command = wire::Le16(payload + wire::kPacketCommandAt);
    } else {
        // An application message can span several reports. `whole` stays empty until the last
        // piece is in, and only then are the message type and update command known.
        if (std::optional<std::vector<uint8_t>> done = CollectPiece(payload)) {
            whole = std::move(*done);
            query.command = whole[wire::kFrameTypeAt];
            if (query.command == wire::kMsgUpdate && whole.size() > wire::kFrameCommandAt)
                query.updateCommand = whole[wire::kFrameCommandAt];
        }
    }
    // A report that completes no message can still be the one the controller is pulled on.
    std::vector<Fault> taken;
    if (mode == Mode::kBootLoader || !whole.empty()) {
        taken = TakeFaults(query);
    } else {
        for (const Fault& f : TakeFaults(query)) {
            if (f.kind == Fault::Kind::kRemove || f.kind == Fault::Kind::kSilence)
                taken.push_back(f);
        }
    }
    if (Has(taken, Fault::Kind::kRemove)) {
        // Only noted here, as Receive has no event list to fill. RunDue does the removal, and
        // Write calls it right after this returns.
        pendingRemove = true;
        return false;
    }
    // Stays set for later reports until ClearFaults.
    if (Has(taken, Fault::Kind::kSilence)) silent = true;
    // Returns before the command is handled, so it has no effect on flash or mode either, while
    // the host sees a successful write.
    if (silent || Has(taken, Fault::Kind::kNoReply)) return true;

    if (mode == Mode::kBootLoader) {
        std::optional<Reply> reply = HandleBootPacket(payload, nowUs);
        if (reply) ApplyBootFaults(taken, *reply, static_cast<uint16_t>(query.command));
        Deliver(std::move(reply), taken, nowUs);
    } else if (!whole.empty()) {
        // Chatter and device info take the place of the real answer, and the frame is then not
        // handled at all. Chatter wins when both are taken.
        std::optional<Reply> reply =
            Has(taken, Fault::Kind::kChatter)      ? std::optional<Reply>(ChatterReply())
            : Has(taken, Fault::Kind::kDeviceInfo) ? std::optional<Reply>(DeviceInfoReply())
                                                   : HandleAppFrame(whole, nowUs);
        if (reply) ApplyAppFaults(taken, *reply);
        Deliver(std::move(reply), taken, nowUs);
    }
    return true;
}

// Queues the reply for the time it becomes readable and ties a waiting reset to it. With 1000 us
// latency, no delay of its own and a kLateReply fault of value 50, a reply is readable 51000 us
// from now. A fault value of 0 means the default lateness.
void Controller::Impl::Deliver(std::optional<Reply> reply, const std::vector<Fault>& taken,
                               uint64_t nowUs) {
    if (!reply) return;
    for (const Fault& f : taken) {
        if (f.kind == Fault::Kind::kLateReply)
            reply->delayUs += uint64_t{f.value ? f.value : kDefaultLateReplyMs} * 1000;
    }
    const uint64_t availableUs = nowUs + config.latencyUs + reply->delayUs;
    const uint64_t seq = Send(reply->bytes, availableUs);
    // ScheduleReset could not know the reply's number. From here on the reset comes when the host
    // reads this reply, or kResetAfterReplyUs after it became readable if nobody does.
    if (resetMode && resetAfterSeq == kResetAfterNextReply) {
        resetAfterSeq = seq;
        resetDueUs = availableUs + kResetAfterReplyUs;
    }
}

// Records a reset for RunDue to carry out. With afterReply, the due time is only provisional until
// Deliver moves it, so both must happen under one hold of the bus lock; if no reply follows, the
// reset runs at the next RunDue.
void Controller::Impl::ScheduleReset(Mode next, bool afterReply, uint64_t nowUs) {
    resetMode = next;
    resetAfterSeq = afterReply ? kResetAfterNextReply : 0;
    resetDueUs = nowUs;
}

// Gives every reading handle its own copy. A full queue loses its oldest report, so a host that
// reads too slowly misses replies. The number returned is valid even with no readers.
uint64_t Controller::Impl::Send(const ReportBytes& bytes, uint64_t availableUs) {
    const uint64_t seq = nextSeq++;
    if (config.keepLog)
        log.push_back({false, availableUs, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    for (ReaderQueue* reader : readers) {
        reader->entries.push_back({seq, availableUs, bytes});
        if (reader->entries.size() > wire::kInputBufferReports) reader->entries.pop_front();
    }
    return seq;
}

// ---------------------------------------------------------------- Controller

Controller::Controller(ControllerConfig config) : m_impl(std::make_unique<Impl>(config)) {}
Controller::~Controller() = default;

const ControllerConfig& Controller::Config() const { return m_impl->config; }

Mode Controller::CurrentMode() const {
    // This is the bus's mutex, which Bus::Plug hands to the controller, so the getters never see a
    // reset half done.
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->mode;
}
uint16_t Controller::VendorId() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->vendorId;
}
uint16_t Controller::ProductId() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->productId;
}
std::wstring Controller::Path() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->path;
}
bool Controller::IsPlugged() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->plugged;
}

void Controller::AddFault(const Fault& fault) {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    // The remaining count starts at the requested times.
    m_impl->faults.push_back({fault, fault.times});
}
void Controller::ClearFaults() {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    m_impl->faults.clear();
    // The flag outlives the fault that set it, so emptying the list would not end the silence.
    m_impl->silent = false;
}
void Controller::SetReceiveHook(std::function<void(const std::vector<uint8_t>&)> hook) {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    m_impl->receiveHook = std::move(hook);
}

std::vector<uint8_t> Controller::ReadFlash(uint32_t address, uint32_t length) const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->flash.Read(address, length);
}
void Controller::LoadFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    // Uses Store, so stuck cells are overwritten too and no erase is needed first.
    m_impl->flash.Store(address, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void Controller::StickCell(uint32_t address) {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    m_impl->flash.Stick(address);
}

std::vector<LogEntry> Controller::Log() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    // Returned as a copy, so the caller can go through it while the controller carries on.
    return m_impl->log;
}
std::vector<WriteRecord> Controller::Erases() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->erases;
}
std::vector<WriteRecord> Controller::Writes() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->writes;
}
std::vector<std::string> Controller::Violations() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->violations;
}
std::vector<uint8_t> Controller::ReceivedImage() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->image;
}
bool Controller::EndReceived() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->endReceived;
}
std::optional<ImageHeader> Controller::ReceivedHeader() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->header;
}
int Controller::ReportsReceived() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    return m_impl->reportCount;
}
uint32_t Controller::CurrentVersion() const {
    std::lock_guard<std::mutex> hold(*m_impl->lock);
    // Read from flash rather than from the configuration, so a newly programmed version word shows
    // at once.
    return wire::Le32(m_impl->flash.Read(wire::kFwVersionAddress, 4).data());
}

// ---------------------------------------------------------------- Bus::Impl

std::wstring Bus::Impl::MakePath(uint16_t vendorId, uint16_t productId) {
    // The instance number differs on every call, so two devices with equal IDs still get different
    // paths. IDs 0x1234 and 0x00AB with instance 3 give vid_1234&pid_00ab#sim&3.
    return plat::Widen(
        plat::Format("\\\\?\\hid#vid_%04x&pid_%04x#sim&%u#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                     vendorId, productId, nextInstance++));
}

void Bus::Impl::Arrive(Controller::Impl& c, Events& events) {
    c.plugged = true;
    ++c.generation;
    // Built from the current IDs, so SetIdentity has to run before this. Without a listed path,
    // each arrival gets a new one.
    c.path = c.config.listedPath.empty() ? MakePath(c.vendorId, c.productId) : c.config.listedPath;
    // The serial is settled on the first arrival and kept afterwards, so a controller can be
    // recognised across resets although its path changes.
    if (c.serial.empty()) c.serial = c.config.usbSerial;
    if (c.serial.empty()) c.serial = plat::Widen(plat::Format("ORVSIM%04u", nextSerial++));
    // Reset has already put the controller back in its old place, and it must not be listed twice.
    if (std::find(present.begin(), present.end(), &c) == present.end()) present.push_back(&c);
    events.push_back(plat::kDbtDeviceArrival);
}

void Bus::Impl::Remove(Controller::Impl& c, Events& events) {
    // Removing an unplugged controller does nothing and posts no event.
    if (!c.plugged) return;
    c.plugged = false;
    // Kills the handles that are still open; their queues are also dropped, so replies no longer
    // reach them.
    ++c.generation;
    c.readers.clear();
    c.pendingRemove = false;
    present.erase(std::remove(present.begin(), present.end(), &c), present.end());
    events.push_back(plat::kDbtDeviceRemoveComplete);
}

// Removes the controller and brings it back in the mode held by resetMode, which must be set. The
// mode is copied first because StartFirmware clears it. An unplugged controller ends up plugged in
// at the end of the list.
void Bus::Impl::Reset(Controller::Impl& c, Events& events) {
    const Mode next = *c.resetMode;
    // Re-enumeration keeps the controller's place among the interfaces.
    const auto at = std::find(present.begin(), present.end(), &c) - present.begin();
    Remove(c, events);
    c.SetIdentity(next);
    c.StartFirmware();
    // Resetting B in A, B, C remembers index 1, leaves A, C after the removal and inserts B at 1
    // again.
    present.insert(
        present.begin() + std::min<ptrdiff_t>(at, static_cast<ptrdiff_t>(present.size())), &c);
    Arrive(c, events);
}

// Applies what has fallen due by nowUs. Nothing here runs in the background, so a scheduled reset
// or removal takes effect only when a bus user calls this, with the lock held. It walks `owned`
// because Remove and Reset change `present`. A removal comes first and rules out a reset, since
// the controller is then unplugged.
void Bus::Impl::RunDue(uint64_t nowUs, Events& events) {
    for (const auto& owner : owned) {
        Controller::Impl& c = owner->impl();
        if (c.pendingRemove) Remove(c, events);
        if (c.plugged && c.resetMode && c.resetDueUs <= nowUs) Reset(c, events);
    }
}

// Called after the bus lock is released. sinkLock stays held during the calls, so that no sink is
// unregistered while it is being notified.
void Bus::Impl::Post(const Events& events) {
    if (events.empty()) return;
    std::lock_guard<std::mutex> hold(sinkLock);
    for (uint32_t code : events) {
        for (plat::IDeviceEventSink* sink : sinks) sink->PostDeviceChange(code);
    }
}

// ---------------------------------------------------------------- Bus

Bus::Bus() : m_impl(std::make_unique<Impl>()) {}
Bus::~Bus() = default;

Controller& Bus::Plug(const ControllerConfig& config) {
    Impl::Events events;
    Controller* controller = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_impl->lock);
        // Held by pointer, so the returned reference stays good as the list grows. Unplug leaves
        // the controller in this list.
        m_impl->owned.push_back(std::make_unique<Controller>(config));
        controller = m_impl->owned.back().get();
        // Must be set before the controller is handed out, because its methods lock through it.
        controller->impl().lock = &m_impl->lock;
        m_impl->Arrive(controller->impl(), events);
    }
    m_impl->Post(events);
    return *controller;
}

void Bus::Unplug(Controller& controller) {
    Impl::Events events;
    {
        std::lock_guard<std::mutex> hold(m_impl->lock);
        m_impl->Remove(controller.impl(), events);
    }
    m_impl->Post(events);
}

void Bus::Replug(Controller& controller) {
    Impl::Events events;
    {
        std::lock_guard<std::mutex> hold(m_impl->lock);
        Controller::Impl& c = controller.impl();
        // A controller that is still plugged in is left alone, without a restart or an event.
        // Otherwise it returns in the mode it had when it was pulled.
        if (!c.plugged) {
            c.StartFirmware();
            m_impl->Arrive(c, events);
        }
    }
    m_impl->Post(events);
}

void Bus::SwitchMode(Controller& controller, Mode mode) {
    Impl::Events events;
    {
        std::lock_guard<std::mutex> hold(m_impl->lock);
        Controller::Impl& c = controller.impl();
        // Reset takes its target from here. The switch happens at once, whatever the clock says,
        // and replaces a reset that was already pending.
        c.resetMode = mode;
        m_impl->Reset(c, events);
    }
    m_impl->Post(events);
}

std::vector<Controller*> Bus::Present() const {
    Impl::Events events;
    std::vector<Controller*> out;
    {
        std::lock_guard<std::mutex> hold(m_impl->lock);
        // There is a clock only while a backend exists; without one, the list is returned as it
        // stands.
        if (m_impl->clock) m_impl->RunDue(m_impl->clock->NowUs(), events);
        // Finds the owning Controller for each entry, in the order in which the interfaces are
        // listed.
        for (Controller::Impl* c : m_impl->present) {
            for (const auto& owner : m_impl->owned) {
                if (&owner->impl() == c) out.push_back(owner.get());
            }
        }
    }
    m_impl->Post(events);
    return out;
}

// Adds the device without telling the sinks, as if it had been there from the start;
// PlugForeignDevice also announces it.
void Bus::AddForeignDevice(uint16_t vendorId, uint16_t productId) {
    std::lock_guard<std::mutex> hold(m_impl->lock);
    m_impl->foreign.push_back({vendorId, productId, m_impl->MakePath(vendorId, productId)});
}

void Bus::PlugForeignDevice(uint16_t vendorId, uint16_t productId) {
    // Takes and releases the bus lock itself, so it must not be called with the lock held.
    AddForeignDevice(vendorId, productId);
    m_impl->Post({plat::kDbtDeviceArrival});
}

void Bus::UnplugForeignDevice(uint16_t vendorId, uint16_t productId) {
    {
        std::lock_guard<std::mutex> hold(m_impl->lock);
        auto& foreign = m_impl->foreign;
        // Removes the first device with these IDs. Of two identical ones, the other stays until
        // the next call.
        const auto found = std::find_if(foreign.begin(), foreign.end(), [&](const auto& f) {
            return f.vendorId == vendorId && f.productId == productId;
        });
        // With no match, no removal event is posted.
        if (found == foreign.end()) return;
        foreign.erase(found);
    }
    m_impl->Post({plat::kDbtDeviceRemoveComplete});
}

}  // namespace sim
