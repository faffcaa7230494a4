// The Windows HID backend on Wine's own Win32: the SetupDi search over Wine's HID devices, and
// the report path (CreateFileW, WriteFile, overlapped ReadFile, CancelIo) against a stand-in
// device, a message-mode named pipe that a test thread serves with the simulated controller
// behind it. A pipe takes the same I/O calls as a HID interface path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "device/Hid.h"
#include "device/hid_win32.h"
#include "package/PackageWriter.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/portable/ScriptedHost.h"
#include "platform/win32/Win32.h"
#include "sim/SimController.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr DWORD kPipeBufferBytes = dev::kReportSize * 64;
// The bound of every wait for the other side of the wire: only a hang reaches it.
constexpr DWORD kHangLimitMs = 30000;
// A read time-out that no run lives to see: ctest's own time-out ends a run that waits for it.
constexpr uint32_t kBeyondAnyRunMs = 60 * 60 * 1000;

class Event {
  public:
    explicit Event(bool manualReset)
        : m_handle(CreateEventW(nullptr, manualReset, FALSE, nullptr)) {}
    ~Event() {
        if (m_handle) CloseHandle(m_handle);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE Get() const { return m_handle; }
    bool IsSet() const { return WaitForSingleObject(m_handle, 0) == WAIT_OBJECT_0; }

  private:
    HANDLE m_handle;
};

// Ends an overlapped operation that has been waited for: cancelled first unless it has
// finished. A pipe ends a cancelled operation at once; one that does not still owns the
// buffers it writes into, and the run cannot go on safely.
bool Finish(HANDLE pipe, OVERLAPPED& overlapped, bool finished, DWORD* done) {
    if (!finished) CancelIo(pipe);
    if (WaitForSingleObject(overlapped.hEvent, kHangLimitMs) != WAIT_OBJECT_0) {
        std::fputs("a cancelled pipe operation did not end\n", stderr);
        std::abort();
    }
    DWORD ignored = 0;
    return GetOverlappedResult(pipe, &overlapped, done ? done : &ignored, FALSE) != FALSE;
}

// One overlapped pipe operation, ended by its completion, by `stop` or by `limitMs`.
bool PipeIo(HANDLE pipe, bool write, void* data, DWORD size, DWORD* done, HANDLE stop,
            DWORD limitMs) {
    Event finished(true);
    OVERLAPPED overlapped{};
    overlapped.hEvent = finished.Get();
    const BOOL started = write ? WriteFile(pipe, data, size, nullptr, &overlapped)
                               : ReadFile(pipe, data, size, nullptr, &overlapped);
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    const HANDLE waits[] = {finished.Get(), stop};
    return Finish(pipe, overlapped,
                  WaitForMultipleObjects(2, waits, FALSE, limitMs) == WAIT_OBJECT_0, done);
}

// One end of the stand-in device: a message-mode pipe whose newest client is the connection.
// Every open of the path gets a fresh instance, as every CreateFileW on a HID path gets a handle.
class PipeEnd {
  public:
    PipeEnd(std::wstring name, DWORD direction)
        : m_name(std::move(name)), m_direction(direction), m_stop(true), m_connected(false) {
        // The first instance exists before anyone may open the path.
        HANDLE first = CreateInstance();
        m_listener = std::thread([this, first] { Listen(first); });
    }
    ~PipeEnd() {
        SetEvent(m_stop.Get());
        m_listener.join();
        for (HANDLE pipe : m_instances) CloseHandle(pipe);
    }

    // The newest client's instance, once there is one other than `broken`; nullptr when `stop`
    // comes first or after `limitMs`. A connection wakes a single waiter: one at a time.
    HANDLE Connected(HANDLE broken, HANDLE stop, DWORD limitMs) {
        const ULONGLONG deadline = GetTickCount64() + limitMs;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_current && m_current != broken) return m_current;
            }
            DWORD left = INFINITE;
            if (limitMs != INFINITE) {
                const ULONGLONG now = GetTickCount64();
                if (now >= deadline) return nullptr;
                left = static_cast<DWORD>(deadline - now);
            }
            const HANDLE waits[] = {m_connected.Get(), stop};
            if (WaitForMultipleObjects(2, waits, FALSE, left) != WAIT_OBJECT_0) return nullptr;
        }
    }
    // The device goes away: every client's handle breaks.
    void Disconnect() {
        std::lock_guard<std::mutex> lock(m_lock);
        for (HANDLE pipe : m_instances) DisconnectNamedPipe(pipe);
        m_current = nullptr;
    }

  private:
    HANDLE CreateInstance() {
        HANDLE pipe = CreateNamedPipeW(m_name.c_str(), m_direction | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes,
                                       0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return nullptr;
        std::lock_guard<std::mutex> lock(m_lock);
        m_instances.push_back(pipe);
        return pipe;
    }
    // Waits for the next client for as long as the end lives: the destructor's stop ends it.
    void Listen(HANDLE pipe) {
        Event connecting(true);
        while (pipe) {
            ResetEvent(connecting.Get());
            OVERLAPPED overlapped{};
            overlapped.hEvent = connecting.Get();
            bool connected = ConnectNamedPipe(pipe, &overlapped) != FALSE;
            const DWORD error = connected ? ERROR_SUCCESS : GetLastError();
            if (error == ERROR_PIPE_CONNECTED) connected = true;
            if (error == ERROR_IO_PENDING) {
                const HANDLE waits[] = {connecting.Get(), m_stop.Get()};
                connected = Finish(
                    pipe, overlapped,
                    WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0, nullptr);
            }
            if (m_stop.IsSet()) return;
            HANDLE next = CreateInstance();  // ready for the next open
            if (connected) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_current = pipe;
                SetEvent(m_connected.Get());
            }
            pipe = next;
        }
    }

    std::wstring m_name;
    DWORD m_direction;
    Event m_stop;
    Event m_connected;  // auto-reset: one waiter learns of each connection
    std::mutex m_lock;
    std::vector<HANDLE> m_instances;
    HANDLE m_current = nullptr;
    std::thread m_listener;
};

// The controller behind the pipes: the host's reports from "<name>-out" go to the simulated
// controller, its replies go to "<name>-in". With `relay` off the test plays the controller.
class PipeController {
  public:
    explicit PipeController(bool relay, sim::ControllerConfig config = {})
        : m_base(L"\\\\.\\pipe\\orvane-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++s_count)),
          m_stop(true),
          m_out(m_base + L"-out", PIPE_ACCESS_INBOUND),
          m_in(m_base + L"-in", PIPE_ACCESS_OUTBOUND),
          m_pad(m_bus.Plug(config)),
          m_simBackend(sim::MakeSimBackend(m_bus, m_clock)) {
        if (!relay) return;
        m_sim = m_simBackend->Open(m_pad.Path(), dev::OpenAccess::kProbe);
        m_relay = std::thread([this] { Relay(); });
    }
    ~PipeController() {
        SetEvent(m_stop.Get());
        if (m_relay.joinable()) m_relay.join();
    }

    const std::wstring& Path() const { return m_base; }
    sim::Controller& Pad() { return m_pad; }
    PipeEnd& Out() { return m_out; }
    PipeEnd& In() { return m_in; }

    // Playing the controller by hand: the next output report, and an input report.
    bool ReceiveFromHost(Bytes& report) {
        report.assign(dev::kReportSize + 8, 0xEE);
        DWORD got = 0;
        HANDLE pipe = m_out.Connected(nullptr, m_stop.Get(), kHangLimitMs);
        if (!pipe || !PipeIo(pipe, false, report.data(), static_cast<DWORD>(report.size()), &got,
                             m_stop.Get(), kHangLimitMs)) {
            return false;
        }
        report.resize(got);
        return true;
    }
    bool SendToHost(const Bytes& report) {
        DWORD done = 0;
        HANDLE pipe = m_in.Connected(nullptr, m_stop.Get(), kHangLimitMs);
        return pipe && PipeIo(pipe, true, const_cast<uint8_t*>(report.data()),
                              static_cast<DWORD>(report.size()), &done, m_stop.Get(), kHangLimitMs);
    }

  private:
    // This controller answers at once (no wire latency, no late replies): the replies to a
    // report are there as soon as it has been taken, and go back before the next report is
    // read. The waits for the host last as long as the device: the destructor's stop ends them.
    void Relay() {
        HANDLE broken = nullptr;  // the out-pipe instance whose client went away
        dev::Report fromHost{};
        while (HANDLE pipe = m_out.Connected(broken, m_stop.Get(), INFINITE)) {
            DWORD got = 0;
            if (!PipeIo(pipe, false, fromHost, dev::kReportSize, &got, m_stop.Get(), INFINITE)) {
                broken = pipe;
                continue;
            }
            if (got != dev::kReportSize) continue;
            m_sim->Write(fromHost);
            dev::Report toHost{};
            while (m_sim->Read(toHost, 0) == dev::kReadOk) ToHost(toHost);
        }
    }
    // The host may have just opened a new read handle; a reply that the old one can no
    // longer take is given to the new one once it is there.
    void ToHost(dev::Report& report) {
        HANDLE failed = nullptr;
        while (HANDLE pipe = m_in.Connected(failed, m_stop.Get(), kHangLimitMs)) {
            DWORD done = 0;
            if (PipeIo(pipe, true, report, dev::kReportSize, &done, m_stop.Get(), kHangLimitMs)) {
                return;
            }
            failed = pipe;
        }
    }

    static inline std::atomic<int> s_count{0};
    std::wstring m_base;
    Event m_stop;
    PipeEnd m_out;
    PipeEnd m_in;
    plat::RealClock m_clock;
    sim::Bus m_bus;
    sim::Controller& m_pad;
    std::unique_ptr<dev::IHidBackend> m_simBackend;
    std::unique_ptr<dev::IHidConnection> m_sim;
    std::thread m_relay;
};

// The presence check's attributes come from the simulated controller (a pipe has none); every
// report passes through the Win32 backend's own handles on the two pipes.
class PipeBackend final : public dev::IHidBackend {
  public:
    explicit PipeBackend(PipeController& device)
        : m_device(device), m_win32(dev::MakeWin32HidBackend()) {}

    std::vector<std::wstring> EnumerateInterfaces() override { return {m_device.Path()}; }
    std::unique_ptr<dev::IHidConnection> Open(const std::wstring& path,
                                              dev::OpenAccess access) override {
        if (path != m_device.Path()) return nullptr;
        if (access == dev::OpenAccess::kWrite) return m_win32->Open(path + L"-out", access);
        if (access == dev::OpenAccess::kRead) return m_win32->Open(path + L"-in", access);
        return std::make_unique<Probe>(m_device.Pad());
    }
    std::unique_ptr<dev::INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink*) override {
        return nullptr;
    }

  private:
    struct Probe final : dev::IHidConnection {
        explicit Probe(sim::Controller& pad) : m_pad(pad) {}
        bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
            vendorId = m_pad.VendorId();
            productId = m_pad.ProductId();
            return true;
        }
        bool Write(const dev::Report&) override { return false; }
        uint32_t Read(dev::Report&, uint32_t) override { return dev::kReadFailed; }
        sim::Controller& m_pad;
    };
    PipeController& m_device;
    std::unique_ptr<dev::IHidBackend> m_win32;
};

class CapturedTrace {
  public:
    CapturedTrace() {
        m_previous = plat::SetDebugSink([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_text += text;
        });
    }
    ~CapturedTrace() { plat::SetDebugSink(m_previous); }
    bool Contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_text.find(text) != std::string::npos;
    }

  private:
    std::mutex m_lock;
    std::string m_text;
    plat::DebugSink m_previous;
};

bool IsAcceptedPair(uint16_t vendorId, uint16_t productId) {
    return (vendorId == kStVendorId && productId == kAppProductId) ||
           (vendorId == kOwnVendorId &&
            (productId == kAppProductId || productId == kBootProductId));
}

TEST(Win32HidSearch, WinesOwnHidDevicesAreOpenedLookedAtAndRejected) {
    ResetProcessGlobals();
    std::unique_ptr<dev::IHidBackend> backend = dev::MakeWin32HidBackend();
    const std::vector<std::wstring> paths = backend->EnumerateInterfaces();
    ASSERT_FALSE(paths.empty()) << "Wine lists HID devices of its own (mouse, keyboard)";
    int looked = 0;
    for (const std::wstring& path : paths) {
        std::unique_ptr<dev::IHidConnection> device = backend->Open(path, dev::OpenAccess::kProbe);
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        if (!device || !device->GetAttributes(vendorId, productId)) continue;
        ++looked;
        EXPECT_FALSE(IsAcceptedPair(vendorId, productId)) << plat::Narrow(path);
    }
    EXPECT_GT(looked, 0) << "no HID device could be opened and its attributes read";

    CapturedTrace trace;
    CHid hid(dev::MakeWin32HidBackend());
    EXPECT_EQ(hid.CheckDevice(), 0);
    EXPECT_EQ(hid.m_bDevicePresent, 0);
    EXPECT_TRUE(trace.Contains("My Device not detected."));
}

class Win32ReportPath : public ::testing::Test {
  protected:
    Win32ReportPath() : device(false), hid(std::make_unique<PipeBackend>(device)) {
        ResetProcessGlobals();
    }
    void SetUp() override {
        ASSERT_EQ(hid.CheckDevice(), 1);
        ASSERT_EQ(hid.OpenChannels(), 1);
    }
    PipeController device;
    CHid hid;
};

TEST_F(Win32ReportPath, ReportsCrossTheWireWholeInBothDirections) {
    const uint8_t command[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    // A longer report first: its tail must not reappear behind the short one.
    uint8_t longer[40];
    std::memset(longer, 0x77, sizeof longer);
    ASSERT_EQ(hid.WriteReport(longer, sizeof longer), 1);
    ASSERT_EQ(hid.WriteReport(command, sizeof command), 1);
    Bytes received;
    ASSERT_TRUE(device.ReceiveFromHost(received));
    ASSERT_TRUE(device.ReceiveFromHost(received));
    Bytes expected(dev::kReportSize, 0x00);
    std::memcpy(expected.data() + 1, command, sizeof command);
    EXPECT_EQ(received, expected);

    Bytes input(dev::kReportSize);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i + 100);
    ASSERT_TRUE(device.SendToHost(input));
    ASSERT_EQ(hid.ReadReport(g_RxReport, 64), dev::kReadOk);
    EXPECT_EQ(Bytes(g_RxReport, g_RxReport + 64), Bytes(input.begin() + 1, input.end()))
        << "report ID dropped, payload byte k at k - 1";
}

TEST_F(Win32ReportPath, TimedOutReadsAreCancelledAndTheNextReportIsNotLost) {
    for (const uint32_t timeoutMs : {kIdentifyReadTimeoutMs, kInitialReadTimeoutMs}) {
        SCOPED_TRACE(timeoutMs);
        hid.SetReadTimeout(timeoutMs);
        std::memset(g_RxReport, 0x5A, sizeof g_RxReport);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(hid.ReadReport(g_RxReport, 64), dev::kReadTimeout);
        // A lower bound only: load can make the read last longer, never shorter. The slack is
        // the difference in grain between the wait's clock and this one.
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(timeoutMs) - std::chrono::milliseconds(5))
            << "the read waited for its time-out";
        EXPECT_EQ(Bytes(g_RxReport, g_RxReport + 64), Bytes(64, 0x5A)) << "buffer unchanged";

        // Had the cancelled read stayed pending, it would swallow this report.
        Bytes input(dev::kReportSize, static_cast<uint8_t>(timeoutMs));
        ASSERT_TRUE(device.SendToHost(input));
        hid.SetReadTimeout(kHangLimitMs);
        ASSERT_EQ(hid.ReadReport(g_RxReport, 64), dev::kReadOk);
        EXPECT_EQ(g_RxReport[0], static_cast<uint8_t>(timeoutMs));
    }
}

TEST_F(Win32ReportPath, ChannelGoneFailsReadsAndWritesAtOnce) {
    device.In().Disconnect();
    device.Out().Disconnect();
    // A read that waited for its time-out instead of failing would outlast the run, and
    // ctest's time-out would end it.
    hid.SetReadTimeout(kBeyondAnyRunMs);
    EXPECT_EQ(hid.ReadReport(g_RxReport, 64), dev::kReadFailed);
    const uint8_t command[2] = {1, 2};
    EXPECT_EQ(hid.WriteReport(command, sizeof command), 0);
}

TEST(Win32BootUpdate, AWholeBootLoaderUpdateRunsThroughTheWin32ReportPath) {
    ResetProcessGlobals();
    sim::ControllerConfig config;
    config.mode = sim::Mode::kBootLoader;
    config.eraseBusyMs = 50;
    PipeController device(true, config);

    const Bytes image = pkg::PatternImage(700, 3);
    pkg::ImageRecord record;
    record.version = 0x69;
    record.address = 0x08004000;
    record.productId = 0x2002;  // what the simulated boot loader reports
    record.deviceType = 1;
    record.body = image;
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    const std::string packagePath =
        std::string(folder) + "orvane-pipe-" + std::to_string(GetCurrentProcessId()) + ".dat";
    ASSERT_TRUE(pkg::WritePackageFile(packagePath, pkg::BuildPackage({record})));

    plat::RealClock clock;
    plat::ScriptedHost host;
    host.SetFileAnswer(plat::Widen(packagePath));
    {
        CUpdateDlg dlg(DialogServices{std::make_unique<PipeBackend>(device), &clock});
        dlg.Attach(&host);
        dlg.OnInitDialog();
        ASSERT_TRUE(host.GetItem(IDC_BTN_USB_UPDATE).enabled);
        EXPECT_NE(host.Title().find(L"1.02"), std::wstring::npos) << plat::Narrow(host.Title());
        dlg.OnBnClickedUsbUpdate();
        dlg.WaitForWorker();
        host.PumpPosted();
    }
    DeleteFileA(packagePath.c_str());

    const std::vector<plat::ScriptedHost::Box> boxes = host.Boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_NE(boxes.back().text.find(CUpdateDlg::LoadText(4)), std::wstring::npos)
        << plat::Narrow(boxes.back().text);
    EXPECT_EQ(device.Pad().ReadFlash(0x08004000, static_cast<uint32_t>(image.size())), image);
    for (const std::string& violation : device.Pad().Violations()) ADD_FAILURE() << violation;
}

}  // namespace
