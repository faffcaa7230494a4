// What an update is doing and how far it has got: the step and its bytes as the update reports
// them (erase, write, verify, finish), the waits around them (the controller taking the header,
// its restart after the update), and the rate and the time left from the clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/DialogHost.h"
#include "terminal/CliTexts.h"

namespace term {

enum class Phase {
    kNone,
    kWaiting,    // the application firmware has yet to take the image's header
    kBackingUp,  // --backup: reading what the update will erase
    kErasing,
    kMain,
    kErasingWireless,
    kWireless,
    kVerifying,
    kFinishing,
    kRestart,  // the update is written; the controller restarts and enumerates again
};

// The step's name in JSON ("erasing", "writing_main", ...) and in the user's language.
const char* PhaseName(Phase phase);
Txt PhaseText(Phase phase);

struct ProgressSnapshot {
    Phase phase = Phase::kNone;
    int percent = 0;  // of the step's bytes; 100 once the step has none left
    uint64_t bytes = 0;
    uint64_t total = 0;         // 0: the step has no byte count (erasing, waiting)
    double rateBytesPerS = -1;  // negative: not known yet
    int64_t secondsLeft = -1;   // negative: not known yet
};

class ProgressMeter {
  public:
    // A new update; nothing is shown until the version question is answered.
    void Start(bool bootLoader, bool backup = false);
    // The version question was answered OK.
    void Confirmed(uint64_t nowUs);
    // The update reports a step, or the bytes done in it.
    void Report(const plat::PhaseProgress& progress, uint64_t nowUs);
    void SetPhase(Phase phase, uint64_t nowUs);
    ProgressSnapshot Snapshot(uint64_t nowUs) const;
    Phase CurrentPhase() const { return m_phase; }

  private:
    bool m_bootLoader = false;
    bool m_backup = false;  // the boot loader reads the backup before it erases
    Phase m_phase = Phase::kNone;
    uint64_t m_bytes = 0;
    uint64_t m_total = 0;
    uint64_t m_phaseStartUs = 0;
    uint64_t m_bytesAtStart = 0;
};

// The last sign of life of a running update (a step, the bar, a box), noted from the worker and
// the user-interface thread alike, and how long ago it came. The loop that asks reads its clock
// first: a sign noted after that, by the worker, is newer than the loop's "now", and counts as
// no time without a sign, never as a wrapped-around age.
class SignWatch {
  public:
    void Note(uint64_t nowMs) { m_lastMs.store(nowMs); }
    uint64_t QuietMs(uint64_t nowMs) const {
        const uint64_t last = m_lastMs.load();
        return nowMs > last ? nowMs - last : 0;
    }

  private:
    std::atomic<uint64_t> m_lastMs{0};
};

// "52.1 kB" (a rate without its "/s"); "0:07" for seconds left.
std::string RateText(double bytesPerS);
std::string DurationText(int64_t seconds);

}  // namespace term
