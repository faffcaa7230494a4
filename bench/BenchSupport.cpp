/*
 * Runs whole updates against a simulated controller and works out what each one cost. A Program
 * plugs the controller into its bus, wires dialog and host together in Start, and has RunUpdate
 * press the button and wait for the worker. The controller's log can then go through Analyse,
 * which sets the measured time beside a floor built from wire latency and prescribed erase waits.
 * The dialog works through process-wide globals, which are reset before and after a Program, so
 * two of them must not overlap.
 */
#include "bench/BenchSupport.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <filesystem>

#include "app/globals.h"
#include "app/resource.h"
#include "package/PackageWriter.h"
#include "platform/Trace.h"

namespace bench {

namespace {

// The waits the boot loader's erase prescribes; the floor's own copy, so that a host that
// waited longer than it must would show up as cost instead of moving the floor.
constexpr uint64_t kEraseFirstPollWaitUs = 1'000'000;
constexpr uint64_t kEraseResendWaitUs = 500'000;

// What the simulated controller reports in boot-loader mode.
constexpr uint16_t kSimProductId = 0x2002;
constexpr uint8_t kSimDeviceType = 1;

// Report layouts, as read off the log: byte 0 is the report ID.
constexpr size_t kBootMarkerAt = 1;
constexpr size_t kBootCommandAt = 2;
constexpr size_t kBootAddressAt = 14;
constexpr size_t kBootTotalAt = 10;
// A reply carries the command it answers at byte 5, whereas a request has its command at byte 2.
constexpr size_t kReplyEchoAt = 5;
constexpr uint8_t kBootMarker = 0x05;
constexpr uint16_t kCmdWriteImage = 0x03;
constexpr uint16_t kCmdRead = 0x05;
constexpr uint16_t kCmdErase = 0x04;
constexpr uint16_t kCmdEnd = 0x07;
constexpr size_t kAppFrameAt = 2;  // report ID, count byte, frame
constexpr uint8_t kMsgUpdate = 0x16;
constexpr uint8_t kMsgUpdateStart = 0x1A;
constexpr uint8_t kMsgRecvFailed = 0x1D;
constexpr uint8_t kSetFirmwareData = 0;
constexpr uint8_t kSetFirmwareEnd = 2;

// Widening to 32 bits before the shifts keeps them unsigned, even for a top byte of 0x80 or more.
// The bytes 02 20 give 0x2002.
uint32_t Le16(const uint8_t* at) { return uint32_t{at[0]} | uint32_t{at[1]} << 8; }
uint32_t Le32(const uint8_t* at) { return Le16(at) | Le16(at + 2) << 16; }

uint64_t Micros(const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

}  // namespace

std::vector<uint8_t> PackageFor(sim::Mode mode, const std::vector<uint8_t>& image) {
    pkg::ImageRecord record;
    record.version = kImageVersion;
    record.address = kImageAddress;
    // Application firmware tells no product or device type, so its images must be marked 0 and 0
    // to match.
    record.productId = mode == sim::Mode::kBootLoader ? kSimProductId : 0;
    record.deviceType = mode == sim::Mode::kBootLoader ? kSimDeviceType : 0;
    record.body = image;
    return pkg::BuildPackage({record});
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvbench-XXXXXX").string();
    // mkdtemp replaces the trailing X's in place. If it fails, the path stays empty, which makes
    // Write return an empty string and the destructor remove nothing.
    if (mkdtemp(pattern.data())) m_path = pattern;
}

TempDir::~TempDir() {
    if (m_path.empty()) return;
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the process.
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    if (m_path.empty()) return {};
    const std::string path = (std::filesystem::path(m_path) / name).string();
    return pkg::WritePackageFile(path, bytes) ? path : std::string();
}

sim::ControllerConfig BenchController(sim::Mode mode, uint32_t latencyUs) {
    sim::ControllerConfig config;
    config.mode = mode;
    config.latencyUs = latencyUs;
    config.mainFlashSize = kBenchFlashBytes;
    return config;
}

Program::Program(plat::IClock& clock, const sim::ControllerConfig& config,
                 const std::string& packagePath)
    : m_clock(clock) {
    // Comes first so that nothing left by an earlier run, such as a stop flag or a step, reaches
    // this one.
    ResetProcessGlobals();
    m_controller = &m_bus.Plug(config);
    m_host.SetFileAnswer(plat::Widen(packagePath));
}

Program::~Program() {
    if (m_dlg) {
        // The worker uses the dialog through a global pointer, so it must have ended before the
        // dialog is destroyed. What it posted is delivered while the dialog still exists. Without
        // a Start there is no dialog and only the globals are reset.
        m_dlg->WaitForWorker();
        m_host.PumpPosted();
        m_dlg.reset();
    }
    ResetProcessGlobals();
}

void Program::Start() {
    DialogServices services;
    services.backend = sim::MakeSimBackend(m_bus, m_clock);
    // A wrapper takes effect only if it is set before Start, because the dialog takes the backend
    // over here.
    if (wrapBackend) services.backend = wrapBackend(std::move(services.backend));
    services.clock = &m_clock;
    m_dlg = std::make_unique<CUpdateDlg>(std::move(services));
    m_dlg->Attach(&m_host);
    m_host.Attach(*m_dlg);
    m_dlg->OnInitDialog();
}

void Program::RunUpdate() {
    m_host.Click(IDC_BTN_USB_UPDATE);
    m_dlg->WaitForWorker();
    m_host.PumpPosted();
}

// Looks at the stretch from the first start packet to the first end packet after it, both
// included. With 1000 us latency, an erase, its re-send, one chunk and the end, each but the end
// answered, have waits of 1,000,000 + 500,000 us. Latency is added for the re-send, the chunk, the
// chunk's reply and the end, so the floor is 1,504,000 us.
UpdateFigures Analyse(const std::vector<sim::LogEntry>& log, sim::Mode mode, uint32_t latencyUs) {
    UpdateFigures f;
    const bool boot = mode == sim::Mode::kBootLoader;
    // A boot-loader update is timed from its first erase, so backup reads sent before that are in
    // neither the time nor the counts.
    auto isStart = [&](const sim::LogEntry& e) {
        if (!e.fromHost) return false;
        if (boot)
            return e.bytes[kBootMarkerAt] == kBootMarker &&
                   Le16(&e.bytes[kBootCommandAt]) == kCmdErase;
        return e.bytes[kAppFrameAt + 1] == kMsgUpdateStart;
    };
    auto isEnd = [&](const sim::LogEntry& e) {
        if (!e.fromHost) return false;
        if (boot)
            return e.bytes[kBootMarkerAt] == kBootMarker &&
                   Le16(&e.bytes[kBootCommandAt]) == kCmdEnd;
        return e.bytes[kAppFrameAt + 1] == kMsgUpdate &&
               e.bytes[kAppFrameAt + 4] == kSetFirmwareEnd;
    };
    size_t first = log.size();
    size_t last = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (first == log.size() && isStart(log[i])) first = i;
        if (first != log.size() && isEnd(log[i])) {
            last = i;
            break;
        }
    }
    // The log's size stands for "not found". A log without a complete update returns the figures
    // untouched, with found not set.
    if (first == log.size() || last == log.size()) return f;
    f.found = true;
    f.wallUs = log[last].timeUs - log[first].timeUs;
    f.startUs = log[first].timeUs;

    // An erase packet that repeats the one before it (same address and total) is a re-send.
    uint32_t eraseAddress = 0;
    uint32_t eraseTotal = 0;
    bool eraseRunning = false;
    for (size_t i = first; i <= last; ++i) {
        const sim::LogEntry& e = log[i];
        const uint8_t* b = e.bytes.data();
        if (!e.fromHost) {
            const bool eraseReply = boot && Le16(b + kReplyEchoAt) == kCmdErase;
            // An erase reply adds no latency of its own: the wait charged for its packet stands in
            // for it.
            if (!eraseReply) f.floorUs += latencyUs;
            continue;
        }
        ++f.exchanges;
        if (boot) {
            const uint16_t command = static_cast<uint16_t>(Le16(b + kBootCommandAt));
            if (command == kCmdErase) {
                ++f.erasePackets;
                const uint32_t address = Le32(b + kBootAddressAt);
                const uint32_t total = Le32(b + kBootTotalAt);
                // Any other command in between ends the run, so a later erase of the same address
                // and total is charged the full first wait again.
                const bool resend = eraseRunning && address == eraseAddress && total == eraseTotal;
                f.waitsUs += resend ? kEraseResendWaitUs : kEraseFirstPollWaitUs;
                eraseRunning = true;
                eraseAddress = address;
                eraseTotal = total;
            } else {
                eraseRunning = false;
                if (command == kCmdWriteImage) ++f.chunks;
                if (command == kCmdRead) ++f.reads;
            }
        } else {
            const uint8_t type = b[kAppFrameAt + 1];
            // Counted as an exchange but charged no latency, so a host that sends many of these
            // shows a larger gap above the floor.
            if (type == kMsgRecvFailed) {
                ++f.recvFailed;
                continue;  // not part of the floor
            }
            if (type == kMsgUpdate && b[kAppFrameAt + 4] == kSetFirmwareData) ++f.chunks;
        }
        // The first packet's own latency is left out because the measured time starts at that
        // packet's log entry.
        if (i != first) f.floorUs += latencyUs;
    }
    f.floorUs += f.waitsUs;
    return f;
}

// Covers all threads of the process, the update worker included. Only the difference between two
// calls is meaningful.
uint64_t ProcessCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return Micros(t);
}

uint64_t ThreadCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return Micros(t);
}

long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives this in KiB. It is a high-water mark that never falls, so a small run after a
    // large one still shows the large one's peak.
    return usage.ru_maxrss;
}

}  // namespace bench
