// Time as the protocol code sees it. Every fixed wait and every "how long has this taken"
// goes through an IClock so that tests can run a 20-poll erase in virtual time.
#pragma once

#include <atomic>
#include <cstdint>

namespace plat {

class IClock {
  public:
    virtual ~IClock() = default;
    virtual uint64_t NowUs() const = 0;
    // Returns once the clock has reached `deadlineUs`. A virtual clock jumps there.
    virtual void SleepUntilUs(uint64_t deadlineUs) = 0;

    uint64_t NowMs() const { return NowUs() / 1000; }
    void SleepMs(uint32_t ms) { SleepUntilUs(NowUs() + uint64_t{ms} * 1000); }
};

// Monotonic wall clock; what the shipped program uses.
class RealClock final : public IClock {
  public:
    uint64_t NowUs() const override;
    void SleepUntilUs(uint64_t deadlineUs) override;
};

// Time that only moves when someone sleeps on it or advances it. Safe to share between the
// UI thread and a worker: only one of them waits on the controller at a time, and the time
// itself is atomic.
class VirtualClock final : public IClock {
  public:
    uint64_t NowUs() const override { return m_nowUs.load(); }
    void SleepUntilUs(uint64_t deadlineUs) override;
    void AdvanceUs(uint64_t us) { SleepUntilUs(NowUs() + us); }

  private:
    std::atomic<uint64_t> m_nowUs{1'000'000};
};

}  // namespace plat
