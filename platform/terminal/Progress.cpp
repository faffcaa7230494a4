/*
 * Follows an update through its phases and turns the bar's position into bytes, a rate and the
 * time left. Start sets the image lengths, Confirmed leaves kNone, and BarAt then moves the phase
 * on from the percentages it is given. Reading back is counted apart through Verifying, with its
 * own bytes and start time. Snapshot works out the figures for the moment it is given and changes
 * nothing. The meter reads no clock and takes no lock, so callers pass nowUs and must keep calls
 * from different threads apart.
 */
#include "platform/terminal/Progress.h"

#include <algorithm>

#include "platform/Trace.h"

namespace term {
namespace {

// The rate is shown once writing has gone on this long: earlier figures jump about.
constexpr uint64_t kRateSettleUs = 200'000;

}  // namespace

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::kNone:
            return "none";
        case Phase::kWaiting:
            return "waiting";
        case Phase::kErasing:
            return "erasing";
        case Phase::kMain:
            return "writing_main";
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
        case Phase::kErasing:
            return Txt::kPhaseErasing;
        case Phase::kMain:
            return Txt::kPhaseMain;
        case Phase::kWireless:
            return Txt::kPhaseWireless;
        case Phase::kVerifying:
            return Txt::kPhaseVerifying;
        case Phase::kFinishing:
            return Txt::kPhaseFinishing;
        case Phase::kRestart:
            return Txt::kPhaseRestart;
        // Both phases share the waiting text, though PhaseName tells them apart as "none" and
        // "waiting".
        case Phase::kNone:
        case Phase::kWaiting:
            break;
    }
    return Txt::kPhaseWaiting;
}

void ProgressMeter::Start(uint64_t mainBytes, uint64_t wirelessBytes, bool bootLoader,
                          uint64_t /*nowUs*/) {
    m_main = mainBytes;
    m_wireless = wirelessBytes;
    m_bootLoader = bootLoader;
    // BarAt ignores the bar while the phase is kNone, so Confirmed has to come before the first
    // bar position that should count.
    m_phase = Phase::kNone;
    m_percent = 0;
    m_writeStartUs = 0;
}

void ProgressMeter::Confirmed(uint64_t nowUs) {
    SetPhase(m_bootLoader ? Phase::kErasing : Phase::kWaiting, nowUs);
}

void ProgressMeter::SetPhase(Phase phase, uint64_t nowUs) {
    // Zero means that no write has begun. Going on from kMain to kWireless keeps the first start
    // time, so the rate covers both images together.
    if ((phase == Phase::kMain || phase == Phase::kWireless) && m_writeStartUs == 0)
        m_writeStartUs = nowUs;
    m_phase = phase;
}

void ProgressMeter::Verifying(uint64_t done, uint64_t total, uint64_t nowUs) {
    // The first report alone sets the start time; later ones must keep it or the rate would be
    // measured over almost no time.
    if (m_phase != Phase::kVerifying) {
        m_phase = Phase::kVerifying;
        m_verifyStartUs = nowUs;
    }
    m_verifyDone = done;
    m_verifyTotal = total;
}

void ProgressMeter::BarAt(int percent, uint64_t nowUs) {
    percent = std::clamp(percent, 0, 100);
    const bool writing = m_phase == Phase::kMain || m_phase == Phase::kWireless;
    if (m_phase == Phase::kErasing || m_phase == Phase::kWaiting) {
        // The boot loader sets the bar to 0 when its erase is done; the application firmware
        // moves it once the controller takes the image's chunks.
        if (m_bootLoader || percent > 0) SetPhase(Phase::kMain, nowUs);
    } else if (!writing) {
        return;  // before the question, or after the end: the bar claims nothing
    }
    if (percent < m_percent) return;  // the bar is reset at the end; that is no progress
    m_percent = percent;
    const uint64_t total = m_main + m_wireless;
    // The wireless image begins where the main one ends. With 900,000 main and 100,000 wireless
    // bytes, 89% is 890,000 and stays in kMain, while 90% is 900,000 and switches.
    if (m_wireless > 0 && total > 0 && uint64_t(percent) * total / 100 >= m_main &&
        m_phase == Phase::kMain && percent < 100) {
        SetPhase(Phase::kWireless, nowUs);
    }
    // Once the phase is kFinishing, later bar positions return early above, so the percentage
    // stays at 100.
    if (percent >= 100) SetPhase(Phase::kFinishing, nowUs);
}

ProgressSnapshot ProgressMeter::Snapshot(uint64_t nowUs) const {
    ProgressSnapshot snap;
    if (m_phase == Phase::kVerifying) {
        snap.phase = m_phase;
        snap.total = m_verifyTotal;
        snap.bytes = m_verifyDone;
        snap.percent = m_verifyTotal ? static_cast<int>(m_verifyDone * 100 / m_verifyTotal) : 0;
        // Needing at least one byte keeps the rate above zero, as the time left is divided by it.
        // Until then both figures stay at -1.
        if (nowUs > m_verifyStartUs + kRateSettleUs && snap.bytes > 0) {
            const double seconds = static_cast<double>(nowUs - m_verifyStartUs) / 1e6;
            snap.rateBytesPerS = static_cast<double>(snap.bytes) / seconds;
            snap.secondsLeft = static_cast<int64_t>(
                static_cast<double>(snap.total - snap.bytes) / snap.rateBytesPerS + 0.5);
        }
        return snap;
    }
    snap.phase = m_phase;
    snap.percent = m_percent;
    snap.total = m_main + m_wireless;
    // Bytes are estimated from whole percents, so they move in steps: 45% of 1,000,000 gives
    // 450,000.
    snap.bytes = snap.total * static_cast<uint64_t>(m_percent) / 100;
    if (m_writeStartUs != 0 && nowUs > m_writeStartUs + kRateSettleUs && snap.bytes > 0) {
        const double seconds = static_cast<double>(nowUs - m_writeStartUs) / 1e6;
        snap.rateBytesPerS = static_cast<double>(snap.bytes) / seconds;
        // Adding 0.5 rounds to the nearest second: 300,000 bytes left at 52,100 per second is
        // 5.76, shown as 6.
        snap.secondsLeft = static_cast<int64_t>(
            static_cast<double>(snap.total - snap.bytes) / snap.rateBytesPerS + 0.5);
    }
    return snap;
}

// Units are decimal: 52,100 gives "52.1 kB".
std::string RateText(double bytesPerS) {
    if (bytesPerS < 1000) return plat::Format("%.0f B", bytesPerS);
    if (bytesPerS < 1e6) return plat::Format("%.1f kB", bytesPerS / 1e3);
    return plat::Format("%.2f MB", bytesPerS / 1e6);
}

// Hours appear from 3600 seconds on: 3725 gives "1:02:05", 3599 gives "59:59". A negative, unknown
// time comes out as "0:00", so test for it first.
std::string DurationText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds >= 3600)
        return plat::Format("%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                            static_cast<long long>(seconds / 60 % 60),
                            static_cast<long long>(seconds % 60));
    return plat::Format("%lld:%02lld", static_cast<long long>(seconds / 60),
                        static_cast<long long>(seconds % 60));
}

}  // namespace term
