// What the benchmarks share: a package on disk for the simulated controller, a whole program
// (dialog, scripted user, simulated bus) on a clock of the caller's choice, and the reading of
// the simulator's log that turns a run into the protocol's floor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/updateDlg.h"
#include "platform/Clock.h"
#include "platform/portable/ScriptedHost.h"
#include "sim/SimController.h"

namespace bench {

constexpr uint32_t kImageAddress = 0x08004000;
constexpr uint32_t kImageVersion = 0x69;
// Room for a 1 MiB image behind kImageAddress (the simulator's default flash is 512 KiB).
constexpr uint32_t kBenchFlashBytes = 0x200000;

// A package with one image for a controller in `mode`: in boot-loader mode the record of the
// controller the simulator reports, in application mode the record (product 0, type 0) that an
// application-mode update looks for.
std::vector<uint8_t> PackageFor(sim::Mode mode, const std::vector<uint8_t>& image);

// A folder of its own under the temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string Path() const { return m_path; }
    // Writes `bytes` to a file in the folder and returns its path (empty when it cannot).
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const;

  private:
    std::string m_path;
};

sim::ControllerConfig BenchController(sim::Mode mode, uint32_t latencyUs);

// The program minus its window: a dialog on a ScriptedHost that answers every box with OK and
// the file dialog with `packagePath`, the simulated bus behind the channel, `clock` for time.
class Program {
  public:
    Program(plat::IClock& clock, const sim::ControllerConfig& config,
            const std::string& packagePath);
    ~Program();

    // Set before Start: what the dialog's channel sees instead of the simulated bus's backend
    // (a recording of it).
    std::function<std::unique_ptr<dev::IHidBackend>(std::unique_ptr<dev::IHidBackend>)> wrapBackend;
    // The program's start: the dialog identifies the controller.
    void Start();
    // The press of "USB Update", until the worker has ended.
    void RunUpdate();

    sim::Controller& Controller() { return *m_controller; }
    CUpdateDlg& Dialog() { return *m_dlg; }
    plat::ScriptedHost& Host() { return m_host; }

  private:
    plat::IClock& m_clock;
    sim::Bus m_bus;
    plat::ScriptedHost m_host;
    sim::Controller* m_controller = nullptr;
    std::unique_ptr<CUpdateDlg> m_dlg;
};

// One update as the simulator's log shows it, from the first erase (boot-loader mode) or the
// start message (application mode) to the end command.
struct UpdateFigures {
    bool found = false;    // both ends of the update are in the log
    uint64_t wallUs = 0;   // clock time between the two ends
    uint64_t startUs = 0;  // clock time of the first end: the update's first packet
    uint64_t floorUs = 0;  // what the protocol cannot do without (see Analyse)
    uint64_t waitsUs = 0;  // the prescribed waits inside floorUs
    int exchanges = 0;     // host reports in the window, the first and the last included
    int chunks = 0;        // image chunks among them
    int reads = 0;         // read-back packets among them (verification)
    int erasePackets = 0;  // erase packets (the first and every re-send)
    int recvFailed = 0;    // MSG_RECV_FAILED notices: a read that timed out
};

// The floor: every host report after the first costs one report latency on the wire, every
// reply the host has to wait for costs another (an erase's reply arrives during the prescribed
// wait and costs nothing), and the prescribed waits: 1000 ms before an erase's first poll and
// 500 ms after each re-send of the erase packet. MSG_RECV_FAILED notices are the host's own
// cost (a read that timed out) and are left out of the floor.
UpdateFigures Analyse(const std::vector<sim::LogEntry>& log, sim::Mode mode, uint32_t latencyUs);

// Process CPU time and wall time, in microseconds.
uint64_t ProcessCpuUs();
uint64_t ThreadCpuUs();
// Peak resident set of this process so far, in KiB.
long PeakRssKiB();

}  // namespace bench
