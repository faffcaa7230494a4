#include "terminal/Console.h"

#include "platform/Trace.h"
#include "terminal/CliTexts.h"

namespace term {

Console::Console(std::FILE* out, std::FILE* err, Mode mode, plat::IClock& clock)
    : m_out(out), m_err(err), m_mode(mode), m_clock(clock) {}

void Console::WriteLocked(std::FILE* to, const std::string& text) {
    // The bar stays below the lines: clear it, write, draw it again.
    ClearBarLocked();
    std::fputs(text.c_str(), to);
    std::fputc('\n', to);
    std::fflush(to);
    if (m_active) DrawBarLocked();
    std::fflush(m_out);
}

void Console::Line(const std::string& text) {
    if (m_mode.json) return;
    // The update's result line still comes through Line (TerminalHost::Conclude): --quiet
    // knows it by its opening words until it is printed as the Result it is.
    if (m_mode.quiet && text.rfind(Tf(Txt::kResultLine, ""), 0) != 0) return;
    std::lock_guard<std::mutex> guard(m_lock);
    WriteLocked(m_out, text);
}

void Console::Result(const std::string& text) {
    if (m_mode.json) return;
    std::lock_guard<std::mutex> guard(m_lock);
    WriteLocked(m_out, text);
}

void Console::VerboseLine(const std::string& text) {
    if (m_mode.verbose) Line(text);
}

void Console::Error(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    WriteLocked(m_err, "orvane-update: " + text);
}

void Console::Event(const JsonLine& line) {
    if (!m_mode.json) return;
    std::lock_guard<std::mutex> guard(m_lock);
    std::fputs((line.Text() + "\n").c_str(), m_out);
    std::fflush(m_out);
}

void Console::Prompt(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    ClearBarLocked();
    std::fputs(text.c_str(), m_out);
    std::fflush(m_out);
}

void Console::ClearBarLocked() {
    if (m_barShown) std::fputs("\r\033[K", m_out);
    m_barShown = false;
}

void Console::DrawBarLocked() {
    if (!m_mode.terminal || m_mode.json || !m_active) return;
    const ProgressSnapshot& s = m_last;
    const int filled = s.percent * kBarWidth / 100;
    std::string bar = "\r[" + std::string(static_cast<size_t>(filled), '#') +
                      std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] ";
    bar += plat::Format("%3d%%  ", s.percent);
    bar += T(PhaseText(s.phase));
    if (s.total > 0) bar += "  " + Grouped(s.bytes) + "/" + Grouped(s.total);
    if (s.rateBytesPerS > 0) {
        bar += Tf(Txt::kProgressRate, RateText(s.rateBytesPerS).c_str(),
                  DurationText(s.secondsLeft).c_str());
    }
    bar += "\033[K";
    std::fputs(bar.c_str(), m_out);
    m_barShown = true;
}

void Console::Progress(const ProgressSnapshot& snapshot) {
    std::lock_guard<std::mutex> guard(m_lock);
    const bool first = !m_active;
    const bool stepChanged = first || snapshot.phase != m_last.phase;
    const bool moved = snapshot.percent != m_last.percent;
    // A step that counts its own bytes (verifying) starts its plain lines afresh.
    if (stepChanged && snapshot.percent < m_last.percent) m_plainStep = 0;
    if (m_mode.quiet) return;
    m_active = true;
    m_last = snapshot;
    if (m_mode.json) {
        if (!stepChanged && !moved) return;
        JsonLine event("progress");
        event.Str("phase", PhaseName(snapshot.phase))
            .Int("percent", snapshot.percent)
            .Int("bytes", static_cast<int64_t>(snapshot.bytes))
            .Int("total", static_cast<int64_t>(snapshot.total));
        if (snapshot.rateBytesPerS > 0) {
            event.Num("rate_bytes_per_s", snapshot.rateBytesPerS)
                .Int("seconds_left", snapshot.secondsLeft);
        }
        std::fputs((event.Text() + "\n").c_str(), m_out);
        std::fflush(m_out);
        return;
    }
    if (stepChanged) {
        ClearBarLocked();
        std::fputs((Tf(Txt::kStepLine, T(PhaseText(snapshot.phase))) + "\n").c_str(), m_out);
        m_plainStep = 0;
    }
    if (m_mode.terminal) {
        const uint64_t now = m_clock.NowUs();
        if (stepChanged || snapshot.percent >= 100 || now - m_lastDrawUs >= kRedrawIntervalUs) {
            m_lastDrawUs = now;
            DrawBarLocked();
        }
    } else {
        const int step = snapshot.percent / kPlainProgressStepPct;
        if (snapshot.total > 0 && step > m_plainStep) {
            m_plainStep = step;
            std::string line = Tf(Txt::kProgressLine, snapshot.percent,
                                  Grouped(snapshot.bytes).c_str(), Grouped(snapshot.total).c_str());
            if (snapshot.rateBytesPerS > 0) {
                line += Tf(Txt::kProgressRate, RateText(snapshot.rateBytesPerS).c_str(),
                           DurationText(snapshot.secondsLeft).c_str());
            }
            std::fputs((line + "\n").c_str(), m_out);
        }
    }
    std::fflush(m_out);
}

void Console::EndProgress() {
    std::lock_guard<std::mutex> guard(m_lock);
    ClearBarLocked();
    std::fflush(m_out);
    m_active = false;
    m_last = ProgressSnapshot{};
    m_plainStep = 0;
}

}  // namespace term
