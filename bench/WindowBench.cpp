// A whole update in the window (orvane-update-gui's host and run, in process on Qt's offscreen
// platform) beside the same update in the terminal program's host (--yes, output to
// /dev/null), both on the simulated controller on the real clock with the same image: the
// window's own cost is the difference. The window's counters say how often the progress was
// drawn: progress_draws_per_s (paint events of the bar) and progress_values_per_s (changes of
// its value), over the update's time; a draw per chunk would show as hundreds a second.
//
//   orv_bench_window [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "bench/BenchSupport.h"
#include "gui/UpdateWindow.h"
#include "gui/WindowRun.h"
#include "package/PackageWriter.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "sim/SimController.h"
#include "terminal/Console.h"
#include "terminal/TerminalHost.h"
#include "tests/gui/OffscreenQt.h"

namespace {

constexpr uint32_t kImageBytes = 64 * 1024;
// The wire's time per report, as a full-speed USB controller's interrupt endpoint takes it: an
// update lasts seconds, so that draws per second are counted over a span a user watches.
constexpr uint32_t kReportLatencyUs = 1000;
// How often the benchmark looks whether the update has ended.
constexpr int kLookMs = 5;
// Generous: an update of the image takes seconds; a run that takes this long is broken.
constexpr auto kUpdateBound = std::chrono::seconds(120);

// The user at the window: the file dialog takes the package, every box its default button
// (the version question's OK, the success box's OK).
class User : public QObject {
  public:
    explicit User(std::string package) : m_package(std::move(package)) {
        qApp->installEventFilter(this);
    }
    ~User() override { qApp->removeEventFilter(this); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (event->type() != QEvent::Show || !dialog || !dialog->isWindow()) return false;
        QPointer<QDialog> shown(dialog);
        // From the dialog's own loop, once it has started.
        QTimer::singleShot(0, this, [this, shown] {
            if (!shown || !shown->isVisible()) return;
            if (auto* files = qobject_cast<QFileDialog*>(shown.data())) {
                files->selectFile(QString::fromStdString(m_package));
                static_cast<QDialog*>(files)->accept();
            } else if (auto* box = qobject_cast<QMessageBox*>(shown.data())) {
                if (box->defaultButton()) box->defaultButton()->click();
            }
        });
        return false;
    }

  private:
    std::string m_package;
};

// Paint events of the progress bar, and changes of its value.
class BarWatch : public QObject {
  public:
    explicit BarWatch(QProgressBar* bar) {
        bar->installEventFilter(this);
        connect(bar, &QProgressBar::valueChanged, this, [this] { ++values; });
    }
    int draws = 0;
    int values = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++draws;
        return false;
    }
};

struct Setup {
    sim::Mode mode;
    std::vector<uint8_t> image;
    bench::TempDir dir;
    std::string package;
    explicit Setup(sim::Mode m) : mode(m), image(pkg::PatternImage(kImageBytes, 0x3C)) {
        package = dir.Write("bench.dat", bench::PackageFor(mode, image));
    }
};

void WindowUpdate(benchmark::State& state, sim::Mode mode) {
    Setup setup(mode);
    double seconds = 0;
    int draws = 0;
    int values = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetProcessGlobals();
        plat::RealClock clock;
        sim::Bus bus;
        bus.Plug(bench::BenchController(mode, kReportLatencyUs));
        gui::WindowRun::Config config;
        config.clock = &clock;
        DialogServices services;
        services.clock = &clock;
        services.backend = sim::MakeSimBackend(bus, clock);
        gui::WindowRun host(config);
        {
            CUpdateDlg dlg(std::move(services));
            host.Start(dlg);
            const auto bound = std::chrono::steady_clock::now() + kUpdateBound;
            // The window's own loop runs meanwhile, as in the program; a look every few
            // milliseconds ends it once `done` holds.
            const auto until = [&](auto done) {
                QEventLoop loop;
                QTimer look;
                QObject::connect(&look, &QTimer::timeout, &loop, [&] {
                    if (done() || std::chrono::steady_clock::now() >= bound) loop.quit();
                });
                look.start(kLookMs);
                if (!done()) loop.exec();
                return done();
            };
            if (!until([&] { return host.Window() && host.Window()->Button()->isEnabled(); })) {
                state.SkipWithError("the window never enabled its button");
                break;
            }
            User user(setup.package);
            BarWatch bar(host.Window()->Progress());
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            host.Window()->Button()->click();
            const bool ended = until([&] { return !dlg.IsUpdateRunning() && host.ResultKnown(); });
            const auto end = std::chrono::steady_clock::now();
            state.PauseTiming();
            if (!ended || host.Result() != run::Outcome::kUpdated) {
                state.SkipWithError("the window's update did not end updated");
            }
            seconds += std::chrono::duration<double>(end - start).count();
            draws += bar.draws;
            values += bar.values;
            if (!host.Ended()) host.EndDialog(plat::kIdCancel);
            dlg.RequestEnd();
            dlg.WaitForWorker();
            host.RunPosted();
        }
        state.ResumeTiming();
    }
    state.counters["progress_draws_per_s"] = seconds > 0 ? draws / seconds : 0.0;
    state.counters["progress_values_per_s"] = seconds > 0 ? values / seconds : 0.0;
    state.counters["progress_draws"] =
        benchmark::Counter(draws, benchmark::Counter::kAvgIterations);
}

void TerminalUpdate(benchmark::State& state, sim::Mode mode) {
    Setup setup(mode);
    std::FILE* nowhere = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        state.PauseTiming();
        ResetProcessGlobals();
        plat::RealClock clock;
        sim::Bus bus;
        bus.Plug(bench::BenchController(mode, kReportLatencyUs));
        DialogServices services;
        services.clock = &clock;
        services.backend = sim::MakeSimBackend(bus, clock);
        term::Console console(nowhere, nowhere, {}, clock);
        term::TerminalHost::Config config;
        config.interactive = false;
        config.package = setup.package;
        config.simulated = true;
        term::TerminalHost host(console, nullptr, nullptr, clock, config);
        CUpdateDlg dlg(std::move(services));
        state.ResumeTiming();
        dlg.DoModal(host);
        dlg.WaitForWorker();
        state.PauseTiming();
        if (host.Result() != term::Outcome::kUpdated) {
            state.SkipWithError("the terminal host's update did not end updated");
        }
        state.ResumeTiming();
    }
    std::fclose(nowhere);
}

void BM_WindowUpdateBoot(benchmark::State& s) { WindowUpdate(s, sim::Mode::kBootLoader); }
void BM_TerminalUpdateBoot(benchmark::State& s) { TerminalUpdate(s, sim::Mode::kBootLoader); }
void BM_WindowUpdateApp(benchmark::State& s) { WindowUpdate(s, sim::Mode::kApplication); }
void BM_TerminalUpdateApp(benchmark::State& s) { TerminalUpdate(s, sim::Mode::kApplication); }
BENCHMARK(BM_WindowUpdateBoot)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TerminalUpdateBoot)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WindowUpdateApp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TerminalUpdateApp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    guitest::UseOffscreenQt();
    plat::SetDebugSink(nullptr);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
