// How long a run of reads on the controller's channel has taken, as the bounds count it.
#pragma once

#include <cstdint>

namespace appmode {

// The least a failed read counts for, whatever time-out the channel was given.
constexpr uint32_t kFailedReadLeastMs = 1;

// Time a run of reads has taken: clock time, but never less than the waits the failed reads
// were allowed, so that a channel that fails at once still reaches a bound when the clock
// stands still.
class ReadStretch {
  public:
    void Begin(uint64_t nowMs) {
        m_startMs = nowMs;
        m_chargedMs = 0;
    }
    void Charge(uint32_t waitMs) {
        m_chargedMs += waitMs > kFailedReadLeastMs ? waitMs : kFailedReadLeastMs;
    }
    uint64_t ElapsedMs(uint64_t nowMs) const {
        const uint64_t clockMs = nowMs > m_startMs ? nowMs - m_startMs : 0;
        return clockMs > m_chargedMs ? clockMs : m_chargedMs;
    }

  private:
    uint64_t m_startMs = 0;
    uint64_t m_chargedMs = 0;
};

}  // namespace appmode
