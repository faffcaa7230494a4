// The replayed program's clock: the recording's time, so that every limit the program keeps
// (an identification, a session's silence, the controller's return) is reached at the same
// point of the exchange as in the recorded run, whatever the load of either machine.
#include <algorithm>

#include "device/ReplayBackend.h"

namespace dev {

namespace {

// Where the program's clock starts: far enough from zero that "how long ago" never wraps.
constexpr uint64_t kProgramEpochUs = 1'000'000;
// How long (pacing time) the program's clock stays at the next event's time when the event
// does not come. The recorded run did nothing between the two events, so whatever it decided
// there it decided before the next one; a run that waits past it goes its own way (a recording
// made in virtual time, where the program's own waits took no time, or a run that differs) and
// its clock runs on after this, so that none of its waits lasts for ever.
constexpr uint64_t kProgramHeldUs = 1'000'000;
// How often a program's wait looks at the clock (pacing time).
constexpr uint64_t kProgramWaitStepUs = 10'000;

}  // namespace

uint64_t Replay::ProgramNowUs() const {
    std::lock_guard<std::mutex> guard(m_lock);
    const uint64_t pacedUs = m_clock.NowUs();
    uint64_t sinceUs = pacedUs > m_anchorNowUs ? pacedUs - m_anchorNowUs : 0;
    // A stop lets the clock run, as it lets every recorded delay go.
    if (!m_difference && m_cursor < m_recording.events.size() && !m_waitingStopped.load()) {
        const uint64_t nextUs = m_recording.events[m_cursor].timeUs;
        const uint64_t gapUs = nextUs > m_anchorRecordedUs ? nextUs - m_anchorRecordedUs : 0;
        if (sinceUs > gapUs) sinceUs = std::max(gapUs, sinceUs - std::min(sinceUs, kProgramHeldUs));
    }
    m_programLatestUs = std::max(m_programLatestUs, kProgramEpochUs + m_anchorRecordedUs + sinceUs);
    return m_programLatestUs;
}

void Replay::ProgramSleepUntil(uint64_t deadlineUs) {
    // The clock never stands still for longer than kProgramHeldUs: the wait ends.
    for (uint64_t nowUs = ProgramNowUs(); nowUs < deadlineUs; nowUs = ProgramNowUs()) {
        m_clock.SleepUntilUs(m_clock.NowUs() + std::min(deadlineUs - nowUs, kProgramWaitStepUs));
    }
}

}  // namespace dev
