// SIGINT, SIGTERM, SIGHUP and SIGPIPE, taken by one thread of their own. They are blocked in every
// other thread (the mask is set before any thread starts), so no read or poll of the
// controller, the udev monitor or the keyboard is ever interrupted by them (no EINTR); the
// program hears of a signal through Pending() and a file descriptor that becomes readable,
// and stops the way closing the window does.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace term {

class SignalWatch {
  public:
    // Call before any other thread starts.
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    bool Started() const { return m_thread.joinable(); }
    // Readable while a signal waits to be taken; a question polls it beside the keyboard.
    int WakeFd() const { return m_wake[0]; }
    // The signal waiting to be taken, or 0.
    int Pending() const { return m_pending.load(); }
    // Takes the waiting signal (0 when none) and empties the wake descriptor.
    int Take();
    // Called on the watch's thread after each signal (the user-interface loop is woken so).
    void SetListener(std::function<void()> listener);

  private:
    void Run();

    int m_signalFd = -1;
    int m_stop[2] = {-1, -1};
    int m_wake[2] = {-1, -1};
    std::atomic<int> m_pending{0};
    std::atomic<bool> m_stopping{false};
    std::mutex m_listenerLock;
    std::function<void()> m_listener;
    std::thread m_thread;
};

}  // namespace term
