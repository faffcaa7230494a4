// The shipped orvane-update as a user runs it, timed on the real clock: `--all` on 1 to 8
// controllers at once, and how much of a one-controller run is waiting rather than updating.
// The controllers are the simulator's, shown to the program as hidraw devices in a umockdev
// testbed (the end-to-end tests' harness), or the program's own --simulate controller.
//
//   BM_AllControllers/N       wall time of `update PACKAGE --all --yes` on N boot-loader
//                             controllers, 128 KiB each, 1 ms per report each way
//   BM_IdleWaiting/mode       one controller on hidraw, 12 KiB: from identification to the
//                             first update packet, and the run's wall time beyond the update
//   BM_SimulateRun/mode       `--simulate boot|app --yes`: the whole run's wall time beyond its
//                             erase and transfer
//
// Each iteration is a whole run of the program (seconds), so every benchmark runs once per
// invocation; tools/run-bench.sh runs them and bench/RESULTS.md keeps the figures.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "package/PackageWriter.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/ProgramRun.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kImageSeed = 0x3C;
constexpr uint32_t kAllImageBytes = 128 * 1024;
constexpr uint32_t kIdleImageBytes = 12 * 1024;
constexpr uint32_t kLatencyUs = 1000;
// The boot loader's get-info command and the application's version query: the traffic by which
// the program identifies a controller.
constexpr uint8_t kBootMarker = 0x05;
constexpr uint16_t kBootGetInfo = 0xC0;
constexpr uint8_t kAppVersionQuery = 0x16;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A package on disk for a controller in `mode`, with an image of `bytes`.
struct BenchPackage {
    bench::TempDir folder;
    std::vector<uint8_t> image;
    std::string path;
    BenchPackage(sim::Mode mode, uint32_t bytes) : image(pkg::PatternImage(bytes, kImageSeed)) {
        path = folder.Write("firmware.dat", bench::PackageFor(mode, image));
    }
};

bool Landed(const sim::Controller& controller, sim::Mode mode, const std::vector<uint8_t>& image) {
    if (mode == sim::Mode::kBootLoader) {
        return controller.ReadFlash(bench::kImageAddress, static_cast<uint32_t>(image.size())) ==
               image;
    }
    return controller.ReceivedImage() == image && controller.EndReceived();
}

bool IsIdentification(const sim::LogEntry& e, sim::Mode mode) {
    if (!e.fromHost) return false;
    if (mode == sim::Mode::kBootLoader) {
        return e.bytes[1] == kBootMarker && (e.bytes[2] | e.bytes[3] << 8) == kBootGetInfo;
    }
    return e.bytes[2] == 0x00 && e.bytes[3] == kAppVersionQuery;
}

// The time of the controller's first reply to an identification request, or 0.
uint64_t IdentifiedAtUs(const std::vector<sim::LogEntry>& log, sim::Mode mode) {
    bool asked = false;
    for (const sim::LogEntry& e : log) {
        if (IsIdentification(e, mode)) asked = true;
        if (asked && !e.fromHost) return e.timeUs;
    }
    return 0;
}

// The controllers, as the kernel shows them: each one back on its own USB port at once when it
// restarts, and the program's files of a vanished node failing as the kernel's do.
std::unique_ptr<e2e::HidrawBus> Emulate(sim::Bus& bus) {
    auto hidraw = std::make_unique<e2e::HidrawBus>(bus);
    e2e::Reenumeration restart;
    restart.samePort = true;
    hidraw->SetReenumeration(restart);
    hidraw->SetKernelLikeRemoval(true);
    return hidraw;
}

// How the 1 ms each way is put on the wire. The simulator's latency holds the writer's thread
// for the report's time on the wire, and the harness serves the writes of every node on
// umockdev's one handler thread: with it, the controllers' wires take their turns one after
// another, as no real USB bus does. The reply delay gives each exchange the same 2 ms round
// trip (the reply can be read 2 ms after the request was written) without holding that thread.
enum class Wire { kReplyDelay, kSharedLatency };

sim::Controller& PlugWith(sim::Bus& bus, sim::Mode mode, Wire wire) {
    if (wire == Wire::kSharedLatency) return bus.Plug(bench::BenchController(mode, kLatencyUs));
    sim::Controller& controller = bus.Plug(bench::BenchController(mode, 0));
    sim::Fault delay{sim::Fault::Kind::kLateReply};
    delay.times = -1;
    delay.value = 2 * kLatencyUs / 1000;  // ms
    controller.AddFault(delay);
    return controller;
}

// The CPU time of the processes this one has waited for, and theirs, in microseconds.
uint64_t ChildrenCpuUs() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto us = [](const timeval& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

e2e::RunOptions Quiet() {
    e2e::RunOptions options;
    options.trace = false;
    return options;
}

const char* ModeName(sim::Mode mode) { return mode == sim::Mode::kBootLoader ? "boot" : "app"; }

void BM_AllControllers(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const Wire wire = state.range(1) ? Wire::kSharedLatency : Wire::kReplyDelay;
    state.SetLabel(wire == Wire::kReplyDelay ? "reply delay" : "latency on the shared thread");
    const BenchPackage package(sim::Mode::kBootLoader, kAllImageBytes);
    for (auto _ : state) {
        sim::Bus bus;
        std::vector<sim::Controller*> controllers;
        for (int i = 0; i < count; ++i) {
            controllers.push_back(&PlugWith(bus, sim::Mode::kBootLoader, wire));
        }
        const std::unique_ptr<e2e::HidrawBus> hidraw = Emulate(bus);
        const uint64_t harnessCpuBefore = bench::ProcessCpuUs();
        const uint64_t programCpuBefore = ChildrenCpuUs();
        const Clock::time_point start = Clock::now();
        const e2e::ProgramResult run =
            e2e::RunProgram({"update", package.path, "--all", "--yes"}, {}, Quiet());
        const double wall = Seconds(Clock::now() - start);
        // The program's processes (the parent and every child it waited for) and this one's
        // (the simulated controllers and umockdev's handler), against the 2 cores' wall time.
        state.counters["program_cpu_s"] = (ChildrenCpuUs() - programCpuBefore) / 1e6;
        state.counters["harness_cpu_s"] = (bench::ProcessCpuUs() - harnessCpuBefore) / 1e6;
        state.SetIterationTime(wall);
        int landed = 0;
        double slowestUpdate = 0;
        std::vector<uint64_t> hostReports;
        for (const sim::Controller* controller : controllers) {
            for (const sim::LogEntry& e : controller->Log()) {
                if (e.fromHost) hostReports.push_back(e.timeUs);
            }
            landed += Landed(*controller, sim::Mode::kBootLoader, package.image);
            const bench::UpdateFigures figures =
                bench::Analyse(controller->Log(), sim::Mode::kBootLoader, kLatencyUs);
            if (figures.found) slowestUpdate = std::max(slowestUpdate, figures.wallUs / 1e6);
        }
        if (run.exitCode != 0 || landed != count) {
            state.SkipWithError(("the run failed: exit " + std::to_string(run.exitCode) + ", " +
                                 std::to_string(landed) + " landed\n" + run.Transcript())
                                    .c_str());
            break;
        }
        state.counters["controllers"] = count;
        // The update proper of the slowest controller (first erase to end command).
        state.counters["slowest_update_s"] = slowestUpdate;
        state.counters["wall_s"] = wall;
        // Where the time goes: reports of different controllers on independent wires may
        // reach their controllers less than one latency apart; reports that are never closer
        // than that went through one wire after another.
        std::sort(hostReports.begin(), hostReports.end());
        size_t close = 0;
        for (size_t i = 1; i < hostReports.size(); ++i) {
            close += hostReports[i] - hostReports[i - 1] < kLatencyUs;
        }
        state.counters["reports_closer_than_latency"] =
            hostReports.size() > 1 ? static_cast<double>(close) / (hostReports.size() - 1) : 0;
        state.counters["host_reports"] = static_cast<double>(hostReports.size());
    }
}
BENCHMARK(BM_AllControllers)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_IdleWaiting(benchmark::State& state) {
    const sim::Mode mode = state.range(0) ? sim::Mode::kApplication : sim::Mode::kBootLoader;
    state.SetLabel(ModeName(mode));
    const BenchPackage package(mode, kIdleImageBytes);
    for (auto _ : state) {
        sim::Bus bus;
        sim::Controller& controller = PlugWith(bus, mode, Wire::kReplyDelay);
        const std::unique_ptr<e2e::HidrawBus> hidraw = Emulate(bus);
        const Clock::time_point start = Clock::now();
        const e2e::ProgramResult run =
            e2e::RunProgram({"update", package.path, "--yes"}, {}, Quiet());
        const double wall = Seconds(Clock::now() - start);
        state.SetIterationTime(wall);
        const std::vector<sim::LogEntry> log = controller.Log();
        const bench::UpdateFigures figures = bench::Analyse(log, mode, kLatencyUs);
        const uint64_t identified = IdentifiedAtUs(log, mode);
        const uint64_t firstPacket = figures.startUs;
        if (run.exitCode != 0 || !Landed(controller, mode, package.image) || !figures.found ||
            identified == 0) {
            state.SkipWithError(
                ("the run failed: exit " + std::to_string(run.exitCode) + "\n" + run.Transcript())
                    .c_str());
            break;
        }
        const double update = figures.wallUs / 1e6;
        state.counters["first_packet_after_identification_s"] = (firstPacket - identified) / 1e6;
        state.counters["update_s"] = update;
        state.counters["wall_s"] = wall;
        state.counters["beyond_update_s"] = wall - update;
    }
}
BENCHMARK(BM_IdleWaiting)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime();

// The program's own controller: the erase and the transfer are read from its JSON progress
// lines as they arrive (from the first erase or transfer line to the finishing line).
void BM_SimulateRun(benchmark::State& state) {
    const sim::Mode mode = state.range(0) ? sim::Mode::kApplication : sim::Mode::kBootLoader;
    state.SetLabel(ModeName(mode));
    for (auto _ : state) {
        Clock::time_point updateStart{};
        Clock::time_point updateEnd{};
        const auto onLine = [&](const std::string& line, e2e::ProgramControl&) {
            const bool progress = line.rfind(R"({"event":"progress","phase":")", 0) == 0;
            if (!progress) return;
            const bool moving = line.find(R"("phase":"erasing")") != std::string::npos ||
                                line.find(R"("phase":"writing_main")") != std::string::npos;
            if (moving && updateStart == Clock::time_point{}) updateStart = Clock::now();
            if (line.find(R"("phase":"finishing")") != std::string::npos &&
                updateEnd == Clock::time_point{})
                updateEnd = Clock::now();
        };
        const Clock::time_point start = Clock::now();
        const e2e::ProgramResult run =
            e2e::RunProgram({"--simulate", ModeName(mode), "--yes", "--json"}, onLine, Quiet());
        const double wall = Seconds(Clock::now() - start);
        state.SetIterationTime(wall);
        if (run.exitCode != 0 || updateStart == Clock::time_point{} ||
            updateEnd == Clock::time_point{}) {
            state.SkipWithError(
                ("the run failed: exit " + std::to_string(run.exitCode) + "\n" + run.Transcript())
                    .c_str());
            break;
        }
        const double update = Seconds(updateEnd - updateStart);
        state.counters["erase_and_transfer_s"] = update;
        state.counters["wall_s"] = wall;
        state.counters["beyond_update_s"] = wall - update;
    }
}
BENCHMARK(BM_SimulateRun)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    if (!e2e::RunUnderPreload(argv)) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
