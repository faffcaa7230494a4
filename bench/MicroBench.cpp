// Micro-benchmarks of the host-side pieces: boot-loader packets and replies, application-mode
// frames, the diagnostics every packet goes through, the package scan (with a count of the
// bytes it reads), and the per-chunk cost of both update loops against the simulated controller
// on a virtual clock, with the simulator's own share measured apart.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "appmode/AppProtocol.h"
#include "bench/BenchSupport.h"
#include "boot/BootProtocol.h"
#include "device/HidBackend.h"
#include "package/PackageReader.h"
#include "package/PackageWriter.h"
#include "platform/File.h"
#include "platform/Trace.h"

namespace {

constexpr uint32_t kScanRecords = 10000;
constexpr uint16_t kWantedProduct = 0x2002;
constexpr uint16_t kOtherProduct = 0x7001;

// As the shipped program runs without --trace: every line is formatted, then dropped.
struct QuietTrace {
    QuietTrace() { plat::SetDebugSink(nullptr); }
} g_quiet;

// ------------------------------------------------------------------ packets and frames

void BM_BuildBootPacket(benchmark::State& state) {
    uint8_t data[boot::kMaxPacketData];
    for (uint32_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 3);
    uint8_t packet[boot::kPacketBufferSize];
    uint32_t address = bench::kImageAddress;
    for (auto _ : state) {
        const uint32_t n = boot::BuildBootPacket(data, sizeof data, address, 0x100000,
                                                 boot::kCmdWriteImage, 0, packet);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(packet);
        address += boot::kMaxPacketData;
    }
}
BENCHMARK(BM_BuildBootPacket);

void BM_ParseBootReply(benchmark::State& state) {
    uint8_t rx[64] = {0x00, 0x05, 0x00, 0x00, boot::kCmdWriteImage, 0x00};
    for (auto _ : state) {
        benchmark::DoNotOptimize(rx);
        const boot::BootReply reply = boot::ParseBootReply(0, rx);
        benchmark::DoNotOptimize(reply.AcceptedFor(boot::kCmdWriteImage));
    }
}
BENCHMARK(BM_ParseBootReply);

// A data frame of one 32-byte chunk, cut into report pieces and staged as the sender does.
void BM_BuildDataFrame(benchmark::State& state) {
    uint8_t chunk[appmode::kChunkBytes];
    for (uint32_t i = 0; i < sizeof chunk; ++i) chunk[i] = static_cast<uint8_t>(i * 5);
    appmode::FrameBuffer frame;
    uint8_t tx[64];
    for (auto _ : state) {
        const size_t length = appmode::BuildUpdateFrame(frame, appmode::SET_FIRMWARE_DATA, chunk,
                                                        static_cast<int>(sizeof chunk));
        for (size_t offset = 0; offset < length;) {
            const size_t piece = appmode::DataPieceLength(length, offset);
            benchmark::DoNotOptimize(appmode::StageMessage(tx, &frame[offset], piece));
            offset += piece;
        }
        benchmark::DoNotOptimize(tx);
    }
}
BENCHMARK(BM_BuildDataFrame);

void BM_ParseAck(benchmark::State& state) {
    uint8_t frame[appmode::kRxFrameBytes] = {0x00, appmode::MSG_UPDATE, 0x01, 0x00,
                                             appmode::REPLY_ACK};
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame);
        const appmode::ControllerMessage m = appmode::ParseControllerMessage(frame);
        benchmark::DoNotOptimize(m.kind);
    }
}
BENCHMARK(BM_ParseAck);

// ------------------------------------------------------------------ diagnostics per packet

// Every boot-loader packet is dumped before it goes out: 17 + 46 bytes for an image chunk.
void BM_DumpHexChunkPacket(benchmark::State& state) {
    uint8_t packet[boot::kPacketBufferSize] = {};
    for (auto _ : state) {
        DumpHex(packet, boot::kPacketHeaderSize + boot::kMaxPacketData);
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(BM_DumpHexChunkPacket);

void BM_TraceLine(benchmark::State& state) {
    uint32_t address = bench::kImageAddress;
    for (auto _ : state) {
        ORV_TRACE("updateDlg", "BootWriteFlash 0x%x len 0x%x\r\n", address, 46u);
        address += 46;
    }
}
BENCHMARK(BM_TraceLine);

void BM_DebugLine(benchmark::State& state) {
    uint32_t written = 0;
    for (auto _ : state) {
        plat::DebugOut("\nSET_FIRMWARE_DATA read_pos %d offset 0x%x\n\n", 32, written);
        written += 32;
    }
}
BENCHMARK(BM_DebugLine);

// ------------------------------------------------------------------ package scan

// A package of `records` records whose bytes are made up on demand, so that a package of
// gigabytes costs nothing; it counts every byte asked of it and every byte asked of a body.
class CountingPackage final : public pkg::IPackageSource {
  public:
    CountingPackage(uint32_t records, uint32_t bodyBytes) : m_records(records), m_body(bodyBytes) {}

    uint64_t Length() override { return uint64_t{m_records} * Stride(); }
    bool ReadAt(uint64_t offset, uint8_t* buffer, uint32_t count, uint32_t& got) override {
        ++reads;
        const uint64_t length = Length();
        got = offset >= length ? 0
                               : static_cast<uint32_t>(std::min<uint64_t>(count, length - offset));
        for (uint32_t i = 0; i < got; ++i) {
            const uint64_t at = offset + i;
            const uint64_t record = at / Stride();
            const uint64_t pos = at % Stride();
            if (pos < pkg::kHeaderSize) {
                buffer[i] = HeaderByte(record, static_cast<uint32_t>(pos));
            } else {
                buffer[i] = 0xEE;
                ++bodyBytesRead;
            }
        }
        bytesRead += got;
        return true;
    }

    uint64_t reads = 0;
    uint64_t bytesRead = 0;
    uint64_t bodyBytesRead = 0;

  private:
    uint64_t Stride() const { return pkg::kHeaderSize + uint64_t{m_body}; }
    // Only the last record is for the controller, so the scan visits every header.
    uint8_t HeaderByte(uint64_t record, uint32_t pos) const {
        uint8_t header[pkg::kHeaderSize] = {};
        header[0] = 0x69;
        for (int k = 0; k < 4; ++k) {
            header[pkg::kAddressOffset + k] = static_cast<uint8_t>(bench::kImageAddress >> (8 * k));
            header[pkg::kLengthOffset + k] = static_cast<uint8_t>(m_body >> (8 * k));
        }
        const uint16_t product = record + 1 == m_records ? kWantedProduct : kOtherProduct;
        header[pkg::kProductIdOffset] = static_cast<uint8_t>(product);
        header[pkg::kProductIdOffset + 1] = static_cast<uint8_t>(product >> 8);
        header[pkg::kDeviceTypeOffset] = 1;
        return header[pos];
    }

    uint32_t m_records;
    uint32_t m_body;
};

bool WantedImage(const pkg::FwHeader& header) {
    return header.ProductId() == kWantedProduct && header.DeviceType() == 1;
}

// The scan of a 10,000-record package, with bodies of state.range(0) bytes each: the time and
// the bytes read must not grow with the bodies.
void BM_ScanPackage(benchmark::State& state) {
    const uint32_t body = static_cast<uint32_t>(state.range(0));
    CountingPackage package(kScanRecords, body);
    const uint32_t scanLength = pkg::ScanLength(package.Length());
    uint64_t scans = 0;
    for (auto _ : state) {
        pkg::ScanHit hit;
        const pkg::ScanStatus status = pkg::FindImage(package, scanLength, WantedImage, hit);
        if (status != pkg::ScanStatus::kFound) state.SkipWithError("the last record was not found");
        benchmark::DoNotOptimize(hit);
        ++scans;
    }
    state.counters["package_MB"] = package.Length() / 1e6;
    state.counters["bytes_read_per_scan"] = static_cast<double>(package.bytesRead) / scans;
    state.counters["body_bytes_read"] = static_cast<double>(package.bodyBytesRead);
    state.counters["reads_per_scan"] = static_cast<double>(package.reads) / scans;
}
BENCHMARK(BM_ScanPackage)->Arg(16)->Arg(4096)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

// Bytes the kernel has handed this process through read calls so far (rchar).
uint64_t KernelBytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// Counts what the scan asks of the program's own file object.
class CountingFile final : public pkg::IPackageSource {
  public:
    explicit CountingFile(plat::CFile& file) : m_source(file) {}
    uint64_t Length() override { return m_source.Length(); }
    bool ReadAt(uint64_t offset, uint8_t* buffer, uint32_t count, uint32_t& got) override {
        const bool ok = m_source.ReadAt(offset, buffer, count, got);
        bytesRead += got;
        return ok;
    }
    uint64_t bytesRead = 0;

  private:
    pkg::FileSource m_source;
};

// Writes a package of kScanRecords headers whose bodies are holes, so a large package costs
// no disk.
bool WriteSparsePackage(const std::string& path, uint32_t body) {
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    CountingPackage headers(kScanRecords, body);
    const uint64_t stride = pkg::kHeaderSize + uint64_t{body};
    bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(headers.Length())) == 0;
    for (uint32_t r = 0; ok && r < kScanRecords; ++r) {
        uint8_t header[pkg::kHeaderSize];
        uint32_t got = 0;
        headers.ReadAt(r * stride, header, sizeof header, got);
        ok = pwrite(fd, header, sizeof header, static_cast<off_t>(r * stride)) ==
             static_cast<ssize_t>(sizeof header);
    }
    if (fd >= 0) close(fd);
    return ok;
}

// The scan as the program runs it: the program's file object, unbuffered, on a real file. What
// the scan asks for, and what the kernel delivers for it.
void BM_ScanPackageFile(benchmark::State& state) {
    const uint32_t body = static_cast<uint32_t>(state.range(0));
    bench::TempDir dir;
    const std::string path = dir.Path() + "/scan.dat";
    if (!WriteSparsePackage(path, body)) {
        state.SkipWithError("cannot write the package file");
        return;
    }
    plat::CFile file;
    if (!file.Open(plat::Widen(path))) {
        state.SkipWithError("cannot open the package file");
        return;
    }
    file.SetUnbuffered();
    CountingFile source(file);
    const uint32_t scanLength = pkg::ScanLength(source.Length());
    uint64_t scans = 0;
    const uint64_t kernel0 = KernelBytesRead();
    for (auto _ : state) {
        pkg::ScanHit hit;
        if (pkg::FindImage(source, scanLength, WantedImage, hit) != pkg::ScanStatus::kFound)
            state.SkipWithError("the last record was not found");
        ++scans;
    }
    const uint64_t kernel1 = KernelBytesRead();
    state.counters["package_MB"] = source.Length() / 1e6;
    state.counters["bytes_read_per_scan"] = static_cast<double>(source.bytesRead) / scans;
    state.counters["kernel_bytes_per_scan"] = static_cast<double>(kernel1 - kernel0) / scans;
}
BENCHMARK(BM_ScanPackageFile)->Arg(16)->Arg(4096)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ per-chunk work

// A whole update of a 128 KiB image on the virtual clock: the program's own work per chunk
// (package read, packet or frame, channel, progress, diagnostics) plus the simulator's.
void WholeUpdate(benchmark::State& state, sim::Mode mode) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> image = pkg::PatternImage(size, 0x3C);
    bench::TempDir dir;
    const std::string path = dir.Write("bench.dat", bench::PackageFor(mode, image));
    uint64_t chunks = 0;
    uint64_t cpuUs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        plat::VirtualClock clock;
        {
            bench::Program program(clock, bench::BenchController(mode, 0), path);
            program.Start();
            // The update runs on the worker thread: the process's CPU time is what it costs.
            const uint64_t cpu0 = bench::ProcessCpuUs();
            state.ResumeTiming();
            program.RunUpdate();
            state.PauseTiming();
            cpuUs += bench::ProcessCpuUs() - cpu0;
            chunks += bench::Analyse(program.Controller().Log(), mode, 0).chunks;
        }
        state.ResumeTiming();
    }
    state.counters["chunks"] = static_cast<double>(chunks) / state.iterations();
    state.counters["cpu_us_per_chunk"] = chunks ? static_cast<double>(cpuUs) / chunks : 0.0;
}
void BM_WholeUpdateBoot(benchmark::State& state) { WholeUpdate(state, sim::Mode::kBootLoader); }
void BM_WholeUpdateApp(benchmark::State& state) { WholeUpdate(state, sim::Mode::kApplication); }
BENCHMARK(BM_WholeUpdateBoot)->Arg(128 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeUpdateApp)->Arg(128 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The simulator's share of one exchange: the report written to the simulated backend, handled
// by the simulated controller and its reply read back, with no program around it.
class SimWire {
  public:
    explicit SimWire(sim::Mode mode) {
        sim::ControllerConfig config = bench::BenchController(mode, 0);
        config.eraseBusyMs = 0;
        config.blankFlash = true;
        m_controller = &m_bus.Plug(config);
        m_backend = sim::MakeSimBackend(m_bus, m_clock);
        const std::wstring path = m_controller->Path();
        m_write = m_backend->Open(path, dev::OpenAccess::kWrite);
        m_read = m_backend->Open(path, dev::OpenAccess::kRead);
    }
    bool Exchange(const uint8_t* payload, size_t count) {
        dev::Report out{};
        std::memcpy(out + 1, payload, count);
        if (!m_write->Write(out)) return false;
        dev::Report in{};
        return m_read->Read(in, 10) == dev::kReadOk;
    }

  private:
    plat::VirtualClock m_clock;
    sim::Bus m_bus;
    sim::Controller* m_controller = nullptr;
    std::unique_ptr<dev::IHidBackend> m_backend;
    std::unique_ptr<dev::IHidConnection> m_write;
    std::unique_ptr<dev::IHidConnection> m_read;
};

void BM_SimExchangeBoot(benchmark::State& state) {
    SimWire wire(sim::Mode::kBootLoader);
    const uint32_t region = 1024 * 1024;
    uint8_t packet[boot::kPacketBufferSize];
    uint8_t data[boot::kMaxPacketData] = {};
    auto erase = [&] {
        const uint32_t n = boot::BuildBootPacket(nullptr, 0, bench::kImageAddress, region,
                                                 boot::kCmdErase, 0, packet);
        return wire.Exchange(packet, n);
    };
    if (!erase()) state.SkipWithError("erase not answered");
    uint32_t offset = 0;
    for (auto _ : state) {
        if (offset + boot::kMaxPacketData > region) {
            state.PauseTiming();
            erase();
            offset = 0;
            state.ResumeTiming();
        }
        const uint32_t n = boot::BuildBootPacket(data, sizeof data, bench::kImageAddress + offset,
                                                 region, boot::kCmdWriteImage, 0, packet);
        if (!wire.Exchange(packet, n)) state.SkipWithError("write not answered");
        offset += boot::kMaxPacketData;
    }
}
BENCHMARK(BM_SimExchangeBoot)->Iterations(100000);

void BM_SimExchangeApp(benchmark::State& state) {
    SimWire wire(sim::Mode::kApplication);
    uint8_t tx[64];
    appmode::FrameBuffer frame;
    auto send = [&](const uint8_t* bytes, size_t count) {
        const size_t total = appmode::StageMessage(tx, bytes, count);
        return wire.Exchange(tx, total);
    };
    const auto start = appmode::BuildShortFrame(appmode::MSG_UPDATE_START, 0);
    const auto header = appmode::BuildHeaderPayload(0x69, bench::kImageAddress, 1024 * 1024);
    const size_t headerLength = appmode::BuildUpdateFrame(
        frame, appmode::SET_FIRMWARE_HEADER, header.data(), static_cast<int>(header.size()));
    if (!send(start.data(), start.size()) || !send(frame.data(), headerLength))
        state.SkipWithError("session not opened");
    uint8_t chunk[appmode::kChunkBytes] = {};
    for (auto _ : state) {
        const size_t length = appmode::BuildUpdateFrame(frame, appmode::SET_FIRMWARE_DATA, chunk,
                                                        static_cast<int>(sizeof chunk));
        if (!send(frame.data(), length)) state.SkipWithError("chunk not acknowledged");
    }
}
BENCHMARK(BM_SimExchangeApp)->Iterations(100000);

// What one 1 ms sleep on the real clock costs this machine right now: the wake-up comes late
// by the timer slack plus the wait for a free core. The simulated wire sleeps twice per
// exchange on the real clock, so this is the part of the end-to-end figures that is not ours.
void BM_RealClockSleep1ms(benchmark::State& state) {
    plat::RealClock clock;
    uint64_t lateUs = 0;
    for (auto _ : state) {
        const uint64_t deadline = clock.NowUs() + 1000;
        clock.SleepUntilUs(deadline);
        lateUs += clock.NowUs() - deadline;
    }
    state.counters["late_us"] = static_cast<double>(lateUs) / state.iterations();
}
BENCHMARK(BM_RealClockSleep1ms)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
