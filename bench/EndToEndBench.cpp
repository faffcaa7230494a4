// Whole updates of the simulated controller on the real clock, measured against the protocol's
// floor: how much of an update is our own cost. One run per invocation, so that the peak
// resident set belongs to that run alone; tools/run-bench.sh runs the set and prints the table.
//
//   orv_bench_e2e --mode boot|app --size 128K|1M|<bytes> [--latency-us 1000]
//                 [--timer-slack-ns N] [--virtual|--precise] [--verify] [--header]
//   orv_bench_e2e --program PATH --mode boot|app --size <bytes> [--header]
//
// --verify reads the images back before the end command (boot-loader mode), as the Linux
// program's --verify does; the row's mode then reads "boot+verify".
//
// The second form runs the Linux program (orvane-update --simulate ... --yes) as a child and
// reports its peak resident set, as the kernel accounts it for the child.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "package/PackageWriter.h"
#include "platform/Trace.h"

namespace {

constexpr uint8_t kImageSeed = 0x3C;
// Samples of the machine's sleep lateness taken before a run.
constexpr int kLatenessSamples = 200;
constexpr uint64_t kLatenessSleepUs = 1000;
// The precise clock sleeps to this close to a deadline, then yields until it has passed.
constexpr uint64_t kPreciseSpinUs = 300;

// The real clock, woken on time: it sleeps to just before a deadline and yields the processor
// until the deadline has passed. It shows how much of a run's cost over the floor is the
// operating system waking the simulated wire's sleeps late, rather than the program's work.
class PreciseClock final : public plat::IClock {
  public:
    uint64_t NowUs() const override { return m_real.NowUs(); }
    void SleepUntilUs(uint64_t deadlineUs) override {
        const uint64_t now = NowUs();
        if (deadlineUs > now + kPreciseSpinUs) m_real.SleepUntilUs(deadlineUs - kPreciseSpinUs);
        while (NowUs() < deadlineUs) sched_yield();
    }

  private:
    plat::RealClock m_real;
};

// How late a 1 ms sleep on the real clock wakes up on this machine now, on average.
double SleepLatenessUs() {
    plat::RealClock clock;
    uint64_t late = 0;
    for (int i = 0; i < kLatenessSamples; ++i) {
        const uint64_t deadline = clock.NowUs() + kLatenessSleepUs;
        clock.SleepUntilUs(deadline);
        late += clock.NowUs() - deadline;
    }
    return static_cast<double>(late) / kLatenessSamples;
}

struct Args {
    sim::Mode mode = sim::Mode::kBootLoader;
    uint32_t size = 128 * 1024;
    uint32_t latencyUs = 1000;
    long timerSlackNs = -1;  // -1: leave the process's timer slack alone
    bool virtualClock = false;
    bool preciseClock = false;
    bool header = false;
    bool verify = false;
    std::string program;
};

bool ParseSize(const std::string& text, uint32_t& size) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    unsigned long scale = 1;
    if (end && (*end == 'K' || *end == 'k')) scale = 1024, ++end;
    if (end && (*end == 'M' || *end == 'm')) scale = 1024 * 1024, ++end;
    if (!end || *end != '\0' || value == 0) return false;
    size = static_cast<uint32_t>(value * scale);
    return true;
}

bool ParseArgs(int argc, char** argv, Args& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--mode") {
            const std::string m = next();
            if (m != "boot" && m != "app") return false;
            args.mode = m == "boot" ? sim::Mode::kBootLoader : sim::Mode::kApplication;
        } else if (a == "--size") {
            if (!ParseSize(next(), args.size)) return false;
        } else if (a == "--latency-us") {
            args.latencyUs = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
        } else if (a == "--timer-slack-ns") {
            args.timerSlackNs = std::strtol(next().c_str(), nullptr, 10);
        } else if (a == "--precise") {
            args.preciseClock = true;
        } else if (a == "--virtual") {
            args.virtualClock = true;
        } else if (a == "--verify") {
            args.verify = true;
        } else if (a == "--header") {
            args.header = true;
        } else if (a == "--program") {
            args.program = next();
        } else {
            return false;
        }
    }
    return true;
}

const char* ModeName(sim::Mode mode) { return mode == sim::Mode::kBootLoader ? "boot" : "app"; }

std::string RowMode(const Args& args) {
    return std::string(ModeName(args.mode)) + (args.verify ? "+verify" : "");
}

std::string SizeName(uint32_t size) {
    if (size % (1024 * 1024) == 0) return std::to_string(size / (1024 * 1024)) + " MiB";
    if (size % 1024 == 0) return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " B";
}

int RunUpdate(const Args& args) {
    // As the shipped program runs without --trace: the debug lines are formatted and dropped.
    plat::SetDebugSink(nullptr);
    if (args.timerSlackNs >= 0)
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(args.timerSlackNs));

    const std::vector<uint8_t> image = pkg::PatternImage(args.size, kImageSeed);
    bench::TempDir dir;
    const std::string path = dir.Write("bench.dat", bench::PackageFor(args.mode, image));
    if (path.empty()) {
        std::fprintf(stderr, "orv_bench_e2e: cannot write the package under %s\n",
                     dir.Path().c_str());
        return 2;
    }

    const double latenessUs = SleepLatenessUs();
    plat::RealClock realClock;
    plat::VirtualClock virtualClock;
    PreciseClock preciseClock;
    plat::IClock& clock = args.virtualClock   ? static_cast<plat::IClock&>(virtualClock)
                          : args.preciseClock ? static_cast<plat::IClock&>(preciseClock)
                                              : realClock;
    bench::Program program(clock, bench::BenchController(args.mode, args.latencyUs), path);
    program.Start();
    program.Dialog().m_bVerify = args.verify;

    const size_t heap0 = mallinfo2().uordblks;
    const uint64_t cpu0 = bench::ProcessCpuUs();
    const auto wall0 = std::chrono::steady_clock::now();
    program.RunUpdate();
    const auto wall1 = std::chrono::steady_clock::now();
    const uint64_t cpu1 = bench::ProcessCpuUs();
    const long rssKiB = bench::PeakRssKiB();
    const size_t heap1 = mallinfo2().uordblks;

    sim::Controller& controller = program.Controller();
    const bench::UpdateFigures f = bench::Analyse(controller.Log(), args.mode, args.latencyUs);
    bool landed = false;
    if (args.mode == sim::Mode::kBootLoader) {
        landed = controller.ReadFlash(bench::kImageAddress, args.size) == image;
    } else {
        landed = controller.ReceivedImage() == image && controller.EndReceived();
    }
    landed = landed && controller.Violations().empty();
    if (args.verify) landed = landed && program.Dialog().m_VerifyResult == VerifyResult::kMatched;
    if (!f.found) {
        std::fprintf(stderr, "orv_bench_e2e: the update's start or end is not in the log\n");
        return 1;
    }

    const double wallS = f.wallUs / 1e6;
    const double floorS = f.floorUs / 1e6;
    const double ratio = f.floorUs ? static_cast<double>(f.wallUs) / f.floorUs : 0.0;
    const double kBs = f.wallUs ? args.size / 1000.0 / wallS : 0.0;
    const double cpuPerChunk = f.chunks ? static_cast<double>(cpu1 - cpu0) / f.chunks : 0.0;
    const double overPerExchange =
        f.exchanges ? (static_cast<double>(f.wallUs) - f.floorUs) / f.exchanges : 0.0;
    const double pressWallS = std::chrono::duration<double>(wall1 - wall0).count();
    if (args.header) {
        std::printf(
            "| mode | image | latency | wall (s) | exchanges | floor (s) | wall/floor | "
            "over floor per exchange (us) | throughput (kB/s) | CPU per chunk (us) | peak RSS "
            "(MiB) | recv-failed | image landed | 1 ms sleep wakes late by (us) |\n"
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    }
    std::string clockNote;
    if (args.virtualClock) clockNote = " (virtual clock)";
    if (args.preciseClock) clockNote = " (precise clock)";
    if (args.timerSlackNs >= 0)
        clockNote += " (timer slack " + std::to_string(args.timerSlackNs) + " ns)";
    std::printf(
        "| %s | %s | %u us%s | %.3f | %d | %.3f | %.4f | %.1f | %.1f | %.2f | %.1f | %d | %s | "
        "%.0f |\n",
        RowMode(args).c_str(), SizeName(args.size).c_str(), args.latencyUs, clockNote.c_str(),
        wallS, f.exchanges, floorS, ratio, overPerExchange, kBs, cpuPerChunk, rssKiB / 1024.0,
        f.recvFailed, landed ? "yes" : "NO", latenessUs);
    // The simulator keeps every report it saw (65 bytes in a vector of their own); what the heap
    // grew by beyond that log is the program's (and the simulated flash's) growth.
    const std::vector<sim::LogEntry> log = controller.Log();
    const double logBytes = static_cast<double>(log.size()) * (sizeof(sim::LogEntry) + 80);
    std::fprintf(stderr,
                 "  %s %s: chunks %d, read-back packets %d, erase packets %d, prescribed waits "
                 "%.3f s, press to end "
                 "%.3f s, CPU %.3f s, heap grew %.2f MiB during the update, of which the "
                 "simulator's report log about %.2f MiB\n",
                 RowMode(args).c_str(), SizeName(args.size).c_str(), f.chunks, f.reads,
                 f.erasePackets, f.waitsUs / 1e6, pressWallS, (cpu1 - cpu0) / 1e6,
                 (static_cast<double>(heap1) - static_cast<double>(heap0)) / 1048576.0,
                 logBytes / 1048576.0);
    return landed ? 0 : 1;
}

// The Linux program as a user runs it, with its own simulated controller.
int RunProgram(const Args& args) {
    const std::vector<uint8_t> image = pkg::PatternImage(args.size, kImageSeed);
    bench::TempDir dir;
    const std::string path = dir.Write("bench.dat", bench::PackageFor(args.mode, image));
    if (path.empty()) return 2;
    const std::string mode = ModeName(args.mode);
    const auto wall0 = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execl(args.program.c_str(), args.program.c_str(), "--simulate", mode.c_str(), "--package",
              path.c_str(), "--yes", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) return 2;
    const double wallS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (args.header) {
        std::printf(
            "| program | mode | image | exit code | wall (s) | peak RSS (MiB) |\n"
            "|---|---|---|---|---|---|\n");
    }
    std::printf("| orvane-update --simulate %s --yes | %s | %s | %d%s | %.2f | %.1f |\n",
                mode.c_str(), mode.c_str(), SizeName(args.size).c_str(), exitCode,
                exitCode == 0 ? " (updated)" : " (not updated)", wallS, usage.ru_maxrss / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!ParseArgs(argc, argv, args)) {
        std::fprintf(stderr,
                     "usage: orv_bench_e2e --mode boot|app --size 128K|1M [--latency-us N] "
                     "[--timer-slack-ns N] [--virtual|--precise] [--verify] [--header]\n"
                     "       orv_bench_e2e --program PATH --mode boot|app --size N [--header]\n");
        return 64;
    }
    return args.program.empty() ? RunUpdate(args) : RunProgram(args);
}
