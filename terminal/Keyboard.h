// Standard input: single keys without echo on a terminal, plain bytes from a pipe. The
// user-interface loop and a worker's question both read it, one at a time under Lock(). A
// signal wakes any wait on it (the watch's descriptor is polled beside the keyboard).
#pragma once

#include <termios.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace term {

// Longest line the keyboard reads (a path).
constexpr size_t kLineLimit = 4096;

class Keyboard {
  public:
    static constexpr int kNoKey = -1;
    static constexpr int kEof = -2;
    static constexpr int kSignal = -3;

    // `wakeFd`: readable while a signal waits to be taken, or -1.
    Keyboard(int fd, int wakeFd);
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    std::mutex& Lock() { return m_lock; }
    // The next key, waiting at most timeoutMs; kNoKey, kEof or kSignal otherwise. Hold Lock().
    int PollKey(int timeoutMs);

    struct LineRead {
        std::optional<std::string> line;  // nullopt: input ended, or a signal came
        bool signalled = false;
    };
    // One line with echo, without its line end. Waits for the user (their time is theirs),
    // but a signal, the end of input or `givenUp` (asked at every turn of the wait) ends it,
    // the last as a signal does. Hold Lock().
    LineRead ReadLine(const std::function<bool()>& givenUp = {});
    bool AtEof() const { return m_eof.load(); }

  private:
    void SetRaw(bool raw);
    // Waits until the keyboard or the wake descriptor is readable: 1 keyboard, 0 time-out,
    // kSignal wake.
    int Wait(int timeoutMs);

    std::mutex m_lock;
    int m_fd;
    int m_wakeFd;
    bool m_tty = false;
    termios m_saved{};
    std::atomic<bool> m_eof{false};
};

}  // namespace term
