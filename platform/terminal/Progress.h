// What an update is doing and how far it has got, worked out from what the window shows: the
// step (from the questions, the boxes and the bar's first move) and the bar's position, turned
// into bytes with the image lengths of the chosen package. Rate and time left follow from the
// clock.
#pragma once

#include <cstdint>

#include "platform/terminal/CliTexts.h"

namespace term {

enum class Phase { kNone, kWaiting, kErasing, kMain, kWireless, kVerifying, kFinishing, kRestart };

// The step's name in JSON ("erasing", "writing_main", ...) and in the user's language.
const char* PhaseName(Phase phase);
Txt PhaseText(Phase phase);

struct ProgressSnapshot {
    Phase phase = Phase::kNone;
    int percent = 0;
    uint64_t bytes = 0;
    uint64_t total = 0;
    double rateBytesPerS = -1;  // negative: not known yet
    int64_t secondsLeft = -1;   // negative: not known yet
};

class ProgressMeter {
  public:
    // A new update that writes `mainBytes` and then `wirelessBytes`.
    void Start(uint64_t mainBytes, uint64_t wirelessBytes, bool bootLoader, uint64_t nowUs);
    // The version question was answered: the controller is erased (boot loader) or asked to
    // take the header (application firmware).
    void Confirmed(uint64_t nowUs);
    // The bar moved (or was set again, which is how the boot loader's writing begins).
    void BarAt(int percent, uint64_t nowUs);
    void SetPhase(Phase phase, uint64_t nowUs);
    // The written images are being read back: `done` of `total` bytes compared. Its bytes and
    // rate are its own, counted from its first report.
    void Verifying(uint64_t done, uint64_t total, uint64_t nowUs);
    ProgressSnapshot Snapshot(uint64_t nowUs) const;
    Phase CurrentPhase() const { return m_phase; }

  private:
    uint64_t m_main = 0;
    uint64_t m_wireless = 0;
    bool m_bootLoader = false;
    Phase m_phase = Phase::kNone;
    int m_percent = 0;
    uint64_t m_writeStartUs = 0;
    uint64_t m_verifyDone = 0;
    uint64_t m_verifyTotal = 0;
    uint64_t m_verifyStartUs = 0;
};

// "52.1 kB/s" without the "/s"; "0:07" for seconds left.
std::string RateText(double bytesPerS);
std::string DurationText(int64_t seconds);

}  // namespace term
