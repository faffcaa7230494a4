#include "terminal/Console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/Trace.h"
#include "terminal/CliTexts.h"
#include "terminal/ProgressLine.h"

namespace term {

Console::Console(std::FILE* out, std::FILE* err, Mode mode, plat::IClock& clock)
    : m_out(out), m_err(err), m_mode(mode), m_clock(clock) {}

bool Console::HoldingLocked() const {
    return m_asking && !m_beside && std::this_thread::get_id() != m_asker;
}

void Console::WriteLocked(std::FILE* to, const std::string& text) {
    if (HoldingLocked()) {
        m_held.emplace_back(to, text);
        return;
    }
    // The bar (or a question's foot) stays below the lines: clear it, write, draw it again.
    ClearFootLocked();
    ClearBarLocked();
    // On a terminal both streams end on the same screen: the clearing must be out before a line
    // of the other stream, or that line is written onto the end of the bar.
    if (to != m_out) std::fflush(m_out);
    std::fputs(text.c_str(), to);
    std::fputc('\n', to);
    std::fflush(to);
    if (m_beside) {
        DrawFootLocked();
    } else if (m_active) {
        DrawBarLocked();
    }
    std::fflush(m_out);
}

void Console::Line(const std::string& text) {
    if (m_mode.json) return;
    if (m_mode.quiet) return;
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

void Console::Ask(const std::string& prompt) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_asking = true;
    m_asker = std::this_thread::get_id();
    ClearBarLocked();
    std::fputs(prompt.c_str(), m_out);
    std::fflush(m_out);
    ORV_TRACE("terminal", "asking: %s\n", prompt.c_str());
}

void Console::AskBeside(const std::string& prompt) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_asking = true;
    m_beside = true;
    m_asker = std::this_thread::get_id();
    m_prompt = prompt;
    ClearBarLocked();
    DrawFootLocked();
    std::fflush(m_out);
    ORV_TRACE("terminal", "asking: %s\n", prompt.c_str());
}

void Console::EndBesideQuestion(const std::string& answer) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_asking || !m_beside) return;
    // The answer goes on the prompt's line. On a terminal that line is written again, one line
    // up where the bar stood, so that no copy of the bar stays above it.
    if (m_mode.terminal || !m_footShown) {
        ClearFootLocked();
        std::fputs(m_prompt.c_str(), m_out);
    }
    m_footShown = m_footBar = false;
    std::fputs((answer + "\n").c_str(), m_out);
    m_asking = false;
    m_beside = false;
    DrawBarLocked();
    std::fflush(m_out);
}

void Console::EndQuestion() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_asking) return;
    ClearFootLocked();
    m_asking = false;
    m_beside = false;
    ClearBarLocked();
    std::fflush(m_out);
    for (const auto& [to, text] : m_held) {
        std::fputs((text + "\n").c_str(), to);
        std::fflush(to);
    }
    m_held.clear();
    DrawBarLocked();
    std::fflush(m_out);
}

int Console::TableWidth() const {
    if (m_mode.columns > 0) return m_mode.columns;
    return m_mode.terminal ? ColumnsLocked() : 0;
}

int Console::ColumnsLocked() const {
    if (m_mode.columns > 0) return m_mode.columns;
    // Standard output is a stream over its descriptor that watches for failed writes, and such a
    // stream has no descriptor of its own to ask.
    int fd = fileno(m_out);
    if (fd < 0 && m_out == stdout) fd = STDOUT_FILENO;
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultColumns;
}

void Console::ClearBarLocked() {
    if (m_barShown) std::fputs("\r\033[K", m_out);
    m_barShown = false;
}

void Console::ClearFootLocked() {
    if (!m_footShown) return;
    if (m_mode.terminal) {
        std::fputs("\r\033[K", m_out);
        if (m_footBar) std::fputs("\033[A\r\033[K", m_out);
    } else {
        // Without a cursor to move, the prompt's line is left as it stands and ended.
        std::fputc('\n', m_out);
    }
    m_footShown = m_footBar = false;
}

void Console::DrawFootLocked() {
    if (m_footShown) return;
    if (m_mode.terminal && !m_mode.json && m_active) {
        std::string line(1, '\r');
        line.append(ProgressLine(m_last, ColumnsLocked()));
        line.append("\033[K\n");
        std::fputs(line.c_str(), m_out);
        m_footBar = true;
    }
    std::fputs(m_prompt.c_str(), m_out);
    m_footShown = true;
}

void Console::DrawBarLocked() {
    if (!m_mode.terminal || m_mode.json || !m_active || m_asking) return;
    // From the line's start, and cleared to its end: nothing of a longer earlier draw stays.
    // Built by appending: g++ 12 at -O3 warns (falsely) on "literal" + std::string&&.
    std::string line(1, '\r');
    line.append(ProgressLine(m_last, ColumnsLocked()));
    line.append("\033[K");
    std::fputs(line.c_str(), m_out);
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
    // While a question is open, the step and the plain lines wait for its answer, unless the
    // question stands beside the update.
    const auto say = [this](const std::string& line) {
        if (m_asking && !m_beside) {
            m_held.emplace_back(m_out, line);
        } else {
            ClearFootLocked();
            ClearBarLocked();
            std::fputs((line + "\n").c_str(), m_out);
        }
    };
    if (stepChanged) {
        say(Tf(Txt::kStepLine, T(PhaseText(snapshot.phase))));
        m_plainStep = 0;
    }
    if (m_mode.terminal) {
        const uint64_t now = m_clock.NowUs();
        if (stepChanged || snapshot.percent >= 100 || now - m_lastDrawUs >= kRedrawIntervalUs) {
            m_lastDrawUs = now;
            // Beside a question the bar is part of its foot, drawn again below.
            ClearFootLocked();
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
            say(line);
        }
    }
    if (m_beside) DrawFootLocked();
    std::fflush(m_out);
}

void Console::EndProgress() {
    std::lock_guard<std::mutex> guard(m_lock);
    ClearFootLocked();
    ClearBarLocked();
    m_active = false;
    m_last = ProgressSnapshot{};
    m_plainStep = 0;
    if (m_beside) DrawFootLocked();
    std::fflush(m_out);
}

}  // namespace term
