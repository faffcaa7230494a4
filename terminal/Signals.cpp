#include "terminal/Signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace term {
namespace {

// Longest wait of the watch's poll; the stop pipe ends it at once, this bounds how long a lost
// wake-up could keep the thread.
constexpr int kWatchPollMs = 500;

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

SignalWatch::SignalWatch() {
    // Before any thread exists: every thread then writes to a closed pipe without a signal.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_signalFd = signalfd(-1, &set, SFD_CLOEXEC);
    if (m_signalFd < 0 || pipe2(m_stop, O_CLOEXEC) != 0 ||
        pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without the watch the signals keep their default action: the program ends at once.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    m_thread = std::thread([this] { Run(); });
}

SignalWatch::~SignalWatch() {
    if (m_thread.joinable()) {
        m_stopping.store(true);
        const char stop = 1;
        [[maybe_unused]] const ssize_t written = write(m_stop[1], &stop, 1);
        m_thread.join();
    }
    for (int fd : {m_signalFd, m_stop[0], m_stop[1], m_wake[0], m_wake[1]}) {
        if (fd >= 0) close(fd);
    }
}

void SignalWatch::SetListener(std::function<void(int)> listener) {
    std::lock_guard<std::mutex> guard(m_takeLock);
    m_listener = std::move(listener);
}

void SignalWatch::SetWitness(std::function<void(int)> witness) {
    std::lock_guard<std::mutex> guard(m_takeLock);
    m_witness = std::move(witness);
}

int SignalWatch::Take() {
    const int taken = m_pending.exchange(0);
    char drain[16];
    while (read(m_wake[0], drain, sizeof drain) > 0) {
    }
    return taken;
}

bool SignalWatch::Arriving(std::initializer_list<int> signals) {
    if (!Started()) return false;
    std::lock_guard<std::mutex> guard(m_takeLock);
    // Blocked in every thread, a signal sent to the program waits in the process's set until
    // the watch reads it.
    sigset_t waiting;
    if (sigpending(&waiting) != 0) return false;
    for (int signal : signals) {
        if (sigismember(&waiting, signal) == 1) return true;
    }
    return false;
}

void SignalWatch::Run() {
    pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, 2, kWatchPollMs);
        if (ready < 0 && errno != EINTR) return;
        if (fds[1].revents || m_stopping.load()) return;
        if (ready <= 0) continue;
        if (!(fds[0].revents & POLLIN)) continue;
        std::lock_guard<std::mutex> guard(m_takeLock);
        signalfd_siginfo info{};
        if (read(m_signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int signal = static_cast<int>(info.ssi_signo);
        m_pending.store(signal);
        const char wake = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake[1], &wake, 1);
        if (m_witness) m_witness(signal);
        if (m_listener) m_listener(signal);
    }
}

}  // namespace term
