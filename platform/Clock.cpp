/*
 * Reads the steady clock in whole microseconds and waits for absolute deadlines, by sleeping or by
 * moving an atomic time forward.
 */
#include "platform/Clock.h"

#include <chrono>
#include <thread>

namespace plat {

uint64_t RealClock::NowUs() const {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealClock::SleepUntilUs(uint64_t deadlineUs) {
    const uint64_t now = NowUs();
    if (deadlineUs > now) std::this_thread::sleep_for(std::chrono::microseconds(deadlineUs - now));
}

void VirtualClock::SleepUntilUs(uint64_t deadlineUs) {
    uint64_t now = m_nowUs.load();
    // A failed exchange reloads `now`, so time another thread has already moved past the deadline
    // never goes back.
    while (now < deadlineUs && !m_nowUs.compare_exchange_weak(now, deadlineUs)) {
    }
}

}  // namespace plat
