// What recording a run (--record) costs an update: whole updates of the simulated controller with
// and without a recording into a file, on the real clock with 1 ms per report each way (the wall
// time a user waits), and on the virtual clock (the program's processor time alone, where the
// recording's own work is all there is to see). The ratio of the two real-clock times is the
// figure that counts: at most 1.02.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "device/RecordingBackend.h"
#include "package/PackageWriter.h"

namespace {

constexpr uint32_t kImageBytes = 128 * 1024;
constexpr uint32_t kWireLatencyUs = 1000;

void Update(benchmark::State& state, sim::Mode mode, bool record, bool realClock) {
    const std::vector<uint8_t> image = pkg::PatternImage(kImageBytes, 0x3C);
    bench::TempDir dir;
    const std::string package = dir.Write("bench.dat", bench::PackageFor(mode, image));
    const std::string recording = dir.Path() + "/run.jsonl";
    uint64_t cpuUs = 0;
    uint64_t exchanges = 0;
    for (auto _ : state) {
        state.PauseTiming();
        plat::RealClock real;
        plat::VirtualClock virtualClock;
        plat::IClock& clock = realClock ? static_cast<plat::IClock&>(real) : virtualClock;
        std::shared_ptr<dev::Recorder> recorder;
        if (record) {
            std::string problem;
            dev::RecorderSetup setup;
            setup.program = "orv_bench_record";
            recorder = std::make_shared<dev::Recorder>(dev::CreateRecordingFile(recording, problem),
                                                       clock, setup);
        }
        {
            bench::Program program(
                clock, bench::BenchController(mode, realClock ? kWireLatencyUs : 0), package);
            if (recorder) {
                program.wrapBackend = [&](std::unique_ptr<dev::IHidBackend> inner) {
                    return dev::MakeRecordingBackend(std::move(inner), recorder);
                };
            }
            program.Start();
            const uint64_t cpu0 = bench::ProcessCpuUs();
            state.ResumeTiming();
            program.RunUpdate();
            // The recording's last lines reach the file before the update counts as done.
            if (recorder) recorder->Finish("updated", 0);
            state.PauseTiming();
            cpuUs += bench::ProcessCpuUs() - cpu0;
            exchanges += static_cast<uint64_t>(
                bench::Analyse(program.Controller().Log(), mode, realClock ? kWireLatencyUs : 0)
                    .exchanges);
            if (recorder && recorder->Stopped()) state.SkipWithError("the recording stopped");
        }
        state.ResumeTiming();
    }
    state.counters["exchanges"] = static_cast<double>(exchanges) / state.iterations();
    state.counters["cpu_us_per_exchange"] =
        exchanges ? static_cast<double>(cpuUs) / static_cast<double>(exchanges) : 0.0;
}

void BM_BootUpdate(benchmark::State& state) {
    Update(state, sim::Mode::kBootLoader, state.range(0) != 0, state.range(1) != 0);
}
void BM_AppUpdate(benchmark::State& state) {
    Update(state, sim::Mode::kApplication, state.range(0) != 0, state.range(1) != 0);
}

// Arguments: recorded (0, 1), real clock (0, 1).
BENCHMARK(BM_BootUpdate)
    ->ArgNames({"record", "real_clock"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AppUpdate)
    ->ArgNames({"record", "real_clock"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The real clock: whole seconds per update, a few of each, one after the other.
BENCHMARK(BM_BootUpdate)
    ->ArgNames({"record", "real_clock"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AppUpdate)
    ->ArgNames({"record", "real_clock"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
