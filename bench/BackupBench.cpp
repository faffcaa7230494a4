// What --backup adds to a boot-loader update: whole updates of a 128 KiB image on the simulated
// controller with and without a backup read first, on the real clock with 1 ms per report each
// way (the wall time a user waits) and on the virtual clock (the program's own processor time).
// From the simulator's log, each run also gives the backup's time (its first read to the first
// erase) and the write phase's (the first image chunk to the version word): the goal is a
// backup that costs at most the write phase's time again, with no idle waits of its own.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "boot/BootProtocol.h"
#include "package/PackageWriter.h"

namespace {

constexpr uint32_t kImageBytes = 128 * 1024;
constexpr uint32_t kWireLatencyUs = 1000;

struct Spans {
    uint64_t backupUs = 0;  // the first read to the first erase
    uint64_t writeUs = 0;   // the first image chunk to the version word's write
};

// From the host's reports as the simulator logged them.
Spans SpansOf(const std::vector<sim::LogEntry>& log) {
    uint64_t firstRead = 0;
    uint64_t firstErase = 0;
    uint64_t firstChunk = 0;
    uint64_t versionWord = 0;
    bool read = false, erase = false, chunk = false, word = false;
    for (const sim::LogEntry& e : log) {
        if (!e.fromHost || e.bytes[1] != boot::kPacketMarker) continue;
        const uint16_t command = static_cast<uint16_t>(e.bytes[2] | e.bytes[3] << 8);
        if (command == boot::kCmdRead && !read && !erase) {
            read = true;
            firstRead = e.timeUs;
        } else if (command == boot::kCmdErase && !erase) {
            erase = true;
            firstErase = e.timeUs;
        } else if (command == boot::kCmdWriteImage && !chunk) {
            chunk = true;
            firstChunk = e.timeUs;
        } else if (command == boot::kCmdWriteParam && !word) {
            word = true;
            versionWord = e.timeUs;
        }
    }
    Spans spans;
    if (read && erase) spans.backupUs = firstErase - firstRead;
    if (chunk && word) spans.writeUs = versionWord - firstChunk;
    return spans;
}

void BM_BootUpdate(benchmark::State& state) {
    const bool backup = state.range(0) != 0;
    const bool realClock = state.range(1) != 0;
    const std::vector<uint8_t> image = pkg::PatternImage(kImageBytes, 0x3C);
    bench::TempDir dir;
    const std::string package =
        dir.Write("bench.dat", bench::PackageFor(sim::Mode::kBootLoader, image));
    uint64_t backupUs = 0;
    uint64_t writeUs = 0;
    uint64_t cpuUs = 0;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        plat::RealClock real;
        plat::VirtualClock virtualClock;
        plat::IClock& clock = realClock ? static_cast<plat::IClock&>(real) : virtualClock;
        {
            bench::Program program(
                clock,
                bench::BenchController(sim::Mode::kBootLoader, realClock ? kWireLatencyUs : 0),
                package);
            program.Start();
            if (backup)
                program.Dialog().m_BackupRequest.path =
                    dir.Path() + "/old-" + std::to_string(run++) + ".dat";
            const uint64_t cpu0 = bench::ProcessCpuUs();
            state.ResumeTiming();
            program.RunUpdate();
            state.PauseTiming();
            cpuUs += bench::ProcessCpuUs() - cpu0;
            if (backup && program.Dialog().m_Backup.status != boot::BackupResult::Status::kSaved)
                state.SkipWithError("the backup was not saved");
            const Spans spans = SpansOf(program.Controller().Log());
            backupUs += spans.backupUs;
            writeUs += spans.writeUs;
        }
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["backup_ms"] = static_cast<double>(backupUs) / n / 1000.0;
    state.counters["write_ms"] = static_cast<double>(writeUs) / n / 1000.0;
    state.counters["backup_per_write"] =
        writeUs ? static_cast<double>(backupUs) / static_cast<double>(writeUs) : 0.0;
    state.counters["cpu_ms"] = static_cast<double>(cpuUs) / n / 1000.0;
}

// Arguments: backup (0, 1), real clock (0, 1).
BENCHMARK(BM_BootUpdate)
    ->ArgNames({"backup", "real_clock"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The real clock: seconds per update, a few of each, one after the other.
BENCHMARK(BM_BootUpdate)
    ->ArgNames({"backup", "real_clock"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
