// SIGINT, SIGTERM and SIGHUP, taken by one thread of their own. They are blocked in every other
// thread (the mask is set before any thread starts), so no read or poll of the controller, the
// udev monitor or the keyboard is ever interrupted by them (no EINTR). Each signal is handed to
// a listener on the watch's thread the moment it is taken, so that a stop reaches the update
// without waiting for the user-interface loop; the loop then hears of it through Pending() and
// a file descriptor that becomes readable.
//
// SIGPIPE is ignored: standard output is only for reading, and a reader that goes away (`| head`)
// must never cut a firmware write short. What cannot be printed any more is dropped, the run goes
// on to its end, and its exit code still tells the result.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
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
    // Called on the watch's thread with each signal once Pending() shows it. Once SetListener
    // has returned, the listener it replaced is never called again.
    void SetListener(std::function<void(int signal)> listener);
    // Also called on the watch's thread with each signal, before the listener, whoever listens:
    // SetListener does not replace it (a replay stops its own waits). Null: none.
    void SetWitness(std::function<void(int signal)> witness);
    // True while one of `signals` has been sent to the program and the watch has not finished
    // taking it (its listener has not returned yet). Safe from any thread.
    bool Arriving(std::initializer_list<int> signals);

  private:
    void Run();

    int m_signalFd = -1;
    int m_stop[2] = {-1, -1};
    int m_wake[2] = {-1, -1};
    std::atomic<int> m_pending{0};
    std::atomic<bool> m_stopping{false};
    // Held from the read of a signal until its listener has returned, so that a signal is
    // always either arriving or handed over.
    std::mutex m_takeLock;
    std::function<void(int)> m_listener;
    std::function<void(int)> m_witness;
    std::thread m_thread;
};

}  // namespace term
