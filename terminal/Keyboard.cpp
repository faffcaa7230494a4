/*
 * Reads keys and lines from one descriptor while watching a second one that signals make readable.
 * Both readers wait in Wait(), which gives the wake descriptor precedence, and once either has set
 * m_eof neither reads again. The terminal is in key mode from construction to destruction, except
 * while ReadLine() puts back the saved mode.
 */
#include "terminal/Keyboard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace term {
namespace {

// A line is waited for in turns of this length, so that the end of input is seen even where
// poll does not report it.
constexpr int kLineWaitTurnMs = 250;

}  // namespace

Keyboard::Keyboard(int fd, int wakeFd) : m_fd(fd), m_wakeFd(wakeFd) {
    // If tcgetattr fails, m_tty stays false and SetRaw() never applies the blank m_saved.
    m_tty = isatty(fd) && tcgetattr(fd, &m_saved) == 0;
    SetRaw(true);
}

Keyboard::~Keyboard() { SetRaw(false); }

void Keyboard::SetRaw(bool raw) {
    if (!m_tty) return;
    termios mode = m_saved;
    if (raw) {
        // One key at a time, no echo; Ctrl+C still sends SIGINT.
        mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
    }
    tcsetattr(m_fd, TCSANOW, &mode);
}

int Keyboard::Wait(int timeoutMs) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    const int ready = poll(fds, m_wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (ready <= 0) return 0;
    if (m_wakeFd >= 0 && fds[1].revents) return kSignal;
    // A hang-up counts as ready too, so that the caller's read() finds the end of input.
    return fds[0].revents ? 1 : 0;
}

int Keyboard::PollKey(int timeoutMs) {
    if (m_eof) return kEof;
    const int ready = Wait(timeoutMs);
    if (ready == kSignal) return kSignal;
    if (ready == 0) return kNoKey;
    unsigned char key = 0;
    const ssize_t got = read(m_fd, &key, 1);
    if (got == 1) return key;
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        m_eof = true;
        return kEof;
    }
    return kNoKey;
}

Keyboard::LineRead Keyboard::ReadLine(const std::function<bool()>& givenUp) {
    LineRead result;
    if (m_eof) return result;
    SetRaw(false);
    std::string line;
    bool ended = false;
    while (line.size() < kLineLimit) {
        const int ready = givenUp && givenUp() ? kSignal : Wait(kLineWaitTurnMs);
        if (ready == kSignal) {
            result.signalled = true;
            break;
        }
        if (ready == 0) continue;
        char c = 0;
        const ssize_t got = read(m_fd, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            m_eof = true;
            break;
        }
        if (c == '\n') {
            ended = true;
            break;
        }
        if (c != '\r') line += c;
    }
    SetRaw(true);
    // Text cut off by the end of input is still a line: "abc" without a newline gives "abc". A
    // newline alone gives an empty string, not nullopt.
    if (result.signalled || (!ended && line.empty())) return result;
    result.line = line;
    return result;
}

}  // namespace term
