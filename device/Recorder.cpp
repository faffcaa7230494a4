// The recorder: lines formatted on the exchange's thread, written by a thread of its own.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "device/RecordingBackend.h"
#include "platform/DialogHost.h"
#include "platform/Trace.h"

namespace dev {

namespace {

// Once this much waits for the file the writer is woken at once instead of at its next round.
constexpr size_t kBatchBytes = 64 * 1024;

class RecordingFile final : public IRecordingOutput {
  public:
    explicit RecordingFile(int fd) : m_fd(fd) {}
#ifdef _WIN32
    ~RecordingFile() override { _close(m_fd); }
#else
    ~RecordingFile() override { close(m_fd); }
#endif

    // Unbuffered: nothing of the recording is left for the program's exit to write (which
    // would wait on a file that takes nothing).
    bool Append(const std::string& lines) override {
        for (size_t done = 0; done < lines.size();) {
#ifdef _WIN32
            const int wrote =
                _write(m_fd, lines.data() + done,
                       static_cast<unsigned>(std::min<size_t>(lines.size() - done, 1u << 30)));
#else
            const ssize_t wrote = write(m_fd, lines.data() + done, lines.size() - done);
#endif
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                m_problem = std::strerror(wrote < 0 ? errno : EIO);
                return false;
            }
            done += static_cast<size_t>(wrote);
        }
        return true;
    }
    std::string Problem() const override { return m_problem; }

  private:
    int m_fd;
    std::string m_problem;
};

const char* AccessName(OpenAccess access) {
    switch (access) {
        case OpenAccess::kProbe:
            return "probe";
        case OpenAccess::kWrite:
            return "write";
        case OpenAccess::kRead:
            return "read";
    }
    return "probe";
}

}  // namespace

std::unique_ptr<IRecordingOutput> CreateRecordingFile(const std::string& path,
                                                      std::string& problem) {
    // Opened without waiting: a FIFO without a reader is refused at once (ENXIO) instead of
    // holding the program before its run. The writes then block as a file's do; the recorder
    // bounds how long it waits for them.
#ifdef _WIN32
    // No FIFO to wait on here: a plain binary file. The path is UTF-8; the narrow _open would
    // read it in the system's code page and miss a folder named in another script.
    const int fd = _wopen(plat::Widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        problem = std::strerror(errno);
        return nullptr;
    }
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        problem = errno == ENXIO ? "it is a FIFO that nobody reads" : std::strerror(errno);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
    return std::make_unique<RecordingFile>(fd);
}

Recorder::Recorder(std::unique_ptr<IRecordingOutput> output, plat::IClock& clock,
                   RecorderSetup setup)
    : m_shared(std::make_shared<Shared>()),
      m_clock(clock),
      m_setup(std::move(setup)),
      m_startUs(clock.NowUs()),
      m_lock(m_shared->lock),
      m_wake(m_shared->wake),
      m_written(m_shared->written) {
    if (m_setup.serialKey.empty()) m_setup.serialKey = rec::NewSerialKey();
    m_shared->output = std::move(output);
    m_writer = std::thread([this, shared = m_shared] { WriterLoop(shared); });
}

Recorder::~Recorder() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_finished = true;
    m_writerEnds = true;
    m_wake.notify_all();
    // A stopped recording has nothing left to write: its writer is waited for only while it
    // may still be writing what the file is to have.
    m_written.wait_for(guard, std::chrono::milliseconds(m_setup.flushWaitMs),
                       [&] { return m_shared->writerDone || m_stopped; });
    if (m_shared->writerDone) {
        guard.unlock();
        m_writer.join();
        return;
    }
    StopLocked("the file took more than " + std::to_string(m_setup.flushWaitMs / 1000) +
               " s to take the recording's last lines");
    m_shared->abandoned = true;
    guard.unlock();
    m_writer.detach();
}

void Recorder::Finish(const std::string& outcome, int exitCode) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_finished) return;
        HeaderLocked(nullptr);
        rec::Event event;
        event.kind = rec::EventKind::kResult;
        event.outcome = outcome;
        event.exitCode = exitCode;
        AddLocked(event);
        m_finished = true;
    }
    Flush();
}

void Recorder::Flush() {
    std::unique_lock<std::mutex> guard(m_lock);
    const uint64_t target = m_queuedBytes;
    m_urgent = true;
    m_wake.notify_all();
    const bool done = m_written.wait_for(guard, std::chrono::milliseconds(m_setup.flushWaitMs),
                                         [&] { return m_settledBytes >= target || m_stopped; });
    if (!done)
        StopLocked("the file took more than " + std::to_string(m_setup.flushWaitMs / 1000) +
                   " s to take the recording's last lines");
}

bool Recorder::Stopped() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stopped;
}

void Recorder::StopLocked(const std::string& problem) {
    if (m_stopped) return;
    m_stopped = true;
    m_settledBytes = m_queuedBytes;
    m_pending.clear();
    m_pending.shrink_to_fit();
    m_problem = problem;
    m_written.notify_all();
    if (m_setup.stopped) m_setup.stopped(problem);
}

void Recorder::AddLocked(rec::Event& event) {
    if (m_stopped) return;
    const uint64_t now = m_clock.NowUs();
    // Threads take their times just before the lock: the lines stay in the order of the times.
    m_lastUs = std::max(m_lastUs, now >= m_startUs ? now - m_startUs : 0);
    event.timeUs = m_lastUs;
    const std::string line = rec::EventLine(event);
    m_pending += line;
    m_queuedBytes += line.size();
    if (m_pending.size() > m_setup.backlogLimitBytes) {
        StopLocked("the file does not keep up with the run (" +
                   std::to_string(m_pending.size() / 1024) + " KiB wait to be written)");
        return;
    }
    if (m_pending.size() >= kBatchBytes) m_wake.notify_all();
}

rec::RecordedInterface Recorder::DescribeLocked(IHidBackend& inner, const std::wstring& path) {
    rec::RecordedInterface i;
    i.path = plat::Narrow(path);
    InterfaceFacts facts;
    if (inner.Describe(path, facts)) {
        i.idsKnown = true;
        i.vendorId = facts.vendorId;
        i.productId = facts.productId;
        i.port = plat::Narrow(facts.port);
        const std::string serial = plat::Narrow(facts.serial);
        if (!serial.empty()) {
            i.serialHashed = !m_setup.keepSerial;
            i.serial = m_setup.keepSerial ? serial : rec::SerialHash(m_setup.serialKey, serial);
        }
    }
    return i;
}

void Recorder::HeaderLocked(const std::vector<rec::RecordedInterface>* listing) {
    if (m_headerWritten || m_stopped) return;
    m_headerWritten = true;
    rec::Header header;
    header.program = m_setup.program;
    header.commandLine = m_setup.commandLine;
    header.package = m_setup.package;
    if (listing) header.interfaces = *listing;
    const std::string line = rec::HeaderLine(header);
    m_pending += line;
    m_queuedBytes += line.size();
    // The header goes to the file at once: a run killed right after its start leaves a
    // recording that says what it was.
    m_urgent = true;
    m_wake.notify_all();
}

void Recorder::Listed(IHidBackend& inner, const std::vector<std::wstring>& paths) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_finished || m_stopped) return;
    if (!m_headerWritten) {
        std::vector<rec::RecordedInterface> listing;
        for (const std::wstring& path : paths) listing.push_back(DescribeLocked(inner, path));
        HeaderLocked(&listing);
        m_listedOrder = paths;
        return;
    }
    if (paths == m_listedOrder) return;
    for (const std::wstring& path : m_listedOrder) {
        if (std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
        rec::Event event;
        event.kind = rec::EventKind::kRemove;
        event.path = plat::Narrow(path);
        AddLocked(event);
    }
    for (const std::wstring& path : paths) {
        if (std::find(m_listedOrder.begin(), m_listedOrder.end(), path) != m_listedOrder.end()) {
            continue;
        }
        rec::Event event;
        event.kind = rec::EventKind::kArrive;
        event.iface = DescribeLocked(inner, path);
        event.path = event.iface.path;
        AddLocked(event);
    }
    m_listedOrder = paths;
}

void Recorder::Wrote(const std::string& path, const Report& report, bool ok) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_finished || m_stopped) return;
    HeaderLocked(nullptr);
    rec::Event event;
    event.kind = rec::EventKind::kOut;
    event.path = path;
    event.bytes.assign(report, report + kReportSize);
    event.ok = ok;
    AddLocked(event);
}

void Recorder::ReadDone(const std::string& path, uint32_t result, const Report& report) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_finished || m_stopped) return;
    HeaderLocked(nullptr);
    rec::Event event;
    event.path = path;
    if (result == kReadOk) {
        event.kind = rec::EventKind::kIn;
        event.bytes.assign(report, report + kReportSize);
    } else if (result == kReadTimeout) {
        event.kind = rec::EventKind::kTimeout;
    } else {
        event.kind = rec::EventKind::kReadError;
        event.code = result;
    }
    AddLocked(event);
}

void Recorder::Notified(uint32_t code, const std::wstring& path) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_finished || m_stopped) return;
    HeaderLocked(nullptr);
    // A node that arrives may have the path of one that left (a controller that restarts in
    // its other mode): the next listing describes it afresh, as an arrival.
    if (code == plat::kDbtDeviceArrival && !path.empty()) {
        m_listedOrder.erase(std::remove(m_listedOrder.begin(), m_listedOrder.end(), path),
                            m_listedOrder.end());
    }
    rec::Event event;
    event.kind = rec::EventKind::kNotify;
    event.code = code;
    event.path = plat::Narrow(path);
    AddLocked(event);
}

void Recorder::OpenFailed(const std::wstring& path, OpenAccess access,
                          const std::wstring& problem) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_finished || m_stopped) return;
    HeaderLocked(nullptr);
    rec::Event event;
    event.kind = rec::EventKind::kOpenFailed;
    event.path = plat::Narrow(path);
    event.access = AccessName(access);
    event.problem = plat::Narrow(problem);
    AddLocked(event);
}

void Recorder::WriterLoop(const std::shared_ptr<Shared>& shared) {
    // `shared` outlives the recorder when the file holds a write past its end: once that write
    // returns, the writer touches nothing else.
    std::unique_lock<std::mutex> guard(shared->lock);
    for (;;) {
        shared->wake.wait_for(guard, std::chrono::milliseconds(kFlushIntervalMs), [&] {
            return shared->abandoned || m_writerEnds || m_urgent || m_pending.size() >= kBatchBytes;
        });
        if (shared->abandoned) return;
        m_urgent = false;
        if (!m_pending.empty() && !m_stopped) {
            std::string batch;
            batch.swap(m_pending);
            guard.unlock();
            const bool ok = shared->output->Append(batch);
            guard.lock();
            if (shared->abandoned) return;
            if (!ok) {
                StopLocked(shared->output->Problem());
            } else if (!m_stopped) {
                m_settledBytes += batch.size();
            }
        }
        if (m_writerEnds && (m_pending.empty() || m_stopped)) {
            shared->writerDone = true;
            shared->written.notify_all();
            return;
        }
        shared->written.notify_all();
    }
}

}  // namespace dev
