/*
 * Follows one update as a current step, its byte counts and the time the step began, and works out
 * percent, rate and time left from them on request. Start leaves the meter idle, Confirmed puts it
 * in its first step, and Report is ignored until then and again once the restart has begun. Times
 * come from the caller in microseconds, and the meter takes no lock of its own.
 */
#include "terminal/Progress.h"

#include "platform/Trace.h"

namespace term {
namespace {

// The rate is shown once a step has gone on this long: earlier figures jump about.
constexpr uint64_t kRateSettleUs = 200'000;

Phase FromUpdate(plat::UpdatePhase phase) {
    switch (phase) {
        case plat::UpdatePhase::kBackingUp:
            return Phase::kBackingUp;
        case plat::UpdatePhase::kErasing:
            return Phase::kErasing;
        case plat::UpdatePhase::kWritingMain:
            return Phase::kMain;
        case plat::UpdatePhase::kErasingWireless:
            return Phase::kErasingWireless;
        case plat::UpdatePhase::kWritingWireless:
            return Phase::kWireless;
        case plat::UpdatePhase::kVerifying:
            return Phase::kVerifying;
        case plat::UpdatePhase::kFinishing:
            return Phase::kFinishing;
    }
    // Reached only by a value outside the cases above; with no default, a compiler can warn about
    // an enumerator left out.
    return Phase::kFinishing;
}

}  // namespace

// These words go into the JSON output, so changing one changes what its readers have to match.
const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::kNone:
            return "none";
        case Phase::kWaiting:
            return "waiting";
        case Phase::kBackingUp:
            return "backing_up";
        case Phase::kErasing:
            return "erasing";
        case Phase::kMain:
            return "writing_main";
        case Phase::kErasingWireless:
            return "erasing_wireless";
        case Phase::kWireless:
            return "writing_wireless";
        case Phase::kVerifying:
            return "verifying";
        case Phase::kFinishing:
            return "finishing";
        case Phase::kRestart:
            return "restarting";
    }
    return "none";
}

Txt PhaseText(Phase phase) {
    switch (phase) {
        case Phase::kBackingUp:
            return Txt::kPhaseBackingUp;
        case Phase::kErasing:
            return Txt::kPhaseErasing;
        case Phase::kMain:
            return Txt::kPhaseMain;
        case Phase::kErasingWireless:
            return Txt::kPhaseErasingWireless;
        case Phase::kWireless:
            return Txt::kPhaseWireless;
        case Phase::kVerifying:
            return Txt::kPhaseVerifying;
        case Phase::kFinishing:
            return Txt::kPhaseFinishing;
        case Phase::kRestart:
            return Txt::kPhaseRestart;
        case Phase::kNone:
        case Phase::kWaiting:
            break;
    }
    return Txt::kPhaseWaiting;
}

// The whole object is replaced first, which drops the old step, counts and start time; the two
// flags must be set after that or they would be lost.
void ProgressMeter::Start(bool bootLoader, bool backup) {
    *this = ProgressMeter{};
    m_bootLoader = bootLoader;
    m_backup = backup;
}

void ProgressMeter::Confirmed(uint64_t nowUs) {
    // The boot loader erases next, or reads the backup first (and reports it); the
    // application firmware is waited for until it takes the header.
    const Phase boot = m_backup ? Phase::kBackingUp : Phase::kErasing;
    SetPhase(m_bootLoader ? boot : Phase::kWaiting, nowUs);
}

void ProgressMeter::SetPhase(Phase phase, uint64_t nowUs) {
    // Report comes through here with each byte count, so a repeat of the same step must not
    // restart its clock or clear its bytes.
    if (phase == m_phase) return;
    m_phase = phase;
    m_phaseStartUs = nowUs;
    m_bytes = m_total = m_bytesAtStart = 0;
}

void ProgressMeter::Report(const plat::PhaseProgress& progress, uint64_t nowUs) {
    if (m_phase == Phase::kNone || m_phase == Phase::kRestart) return;  // not this update's
    SetPhase(FromUpdate(progress.phase), nowUs);
    m_bytes = progress.bytesDone;
    m_total = progress.bytesTotal;
}

ProgressSnapshot ProgressMeter::Snapshot(uint64_t nowUs) const {
    ProgressSnapshot snap;
    snap.phase = m_phase;
    snap.bytes = m_bytes;
    snap.total = m_total;
    if (m_total > 0) {
        // Multiplied before dividing and rounded down: 1,999 of 2,000 bytes is 199,900 / 2,000 =
        // 99, so 100 waits for the last byte.
        snap.percent = static_cast<int>(m_bytes * 100 / m_total);
    } else if (m_phase == Phase::kFinishing || m_phase == Phase::kRestart) {
        snap.percent = 100;
    }
    const uint64_t moved = m_bytes > m_bytesAtStart ? m_bytes - m_bytesAtStart : 0;
    // Adding to the start time, not subtracting it from now, keeps an earlier "now" from wrapping
    // around. For 100,000 of 300,000 bytes after 2 s, the rate is 50,000 and the time left is
    // 200,000 / 50,000 = 4 s; the 0.5 rounds to the nearest second.
    if (m_total > 0 && moved > 0 && nowUs > m_phaseStartUs + kRateSettleUs) {
        const double seconds = static_cast<double>(nowUs - m_phaseStartUs) / 1e6;
        snap.rateBytesPerS = static_cast<double>(moved) / seconds;
        snap.secondsLeft =
            static_cast<int64_t>(static_cast<double>(m_total - m_bytes) / snap.rateBytesPerS + 0.5);
    }
    return snap;
}

std::string RateText(double bytesPerS) {
    // Units are decimal: 52,100 gives "52.1 kB" and 1,234,567 gives "1.23 MB".
    if (bytesPerS < 1000) return plat::Format("%.0f B", bytesPerS);
    if (bytesPerS < 1e6) return plat::Format("%.1f kB", bytesPerS / 1e3);
    return plat::Format("%.2f MB", bytesPerS / 1e6);
}

std::string DurationText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    // 3,725 s is 1 hour, 62 % 60 = 2 minutes and 5 seconds: "1:02:05". Below an hour the minutes
    // are not padded, so 65 s is "1:05".
    if (seconds >= 3600)
        return plat::Format("%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                            static_cast<long long>(seconds / 60 % 60),
                            static_cast<long long>(seconds % 60));
    return plat::Format("%lld:%02lld", static_cast<long long>(seconds / 60),
                        static_cast<long long>(seconds % 60));
}

}  // namespace term
