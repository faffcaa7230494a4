// The recording played as a controller: its events in their order, at their times.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "device/ReplayBackend.h"
#include "device/ReplayCompare.h"
#include "platform/Trace.h"

namespace dev {

namespace {

// The player looks at least this often (real time) whether an event fell due.
constexpr auto kPlayerTick = std::chrono::milliseconds(10);
// A recorded read that the run has not made this long after it was due is one it does not make.
constexpr uint64_t kUnreadAfterUs = 1'000'000;

bool IsRead(rec::EventKind kind) {
    return kind == rec::EventKind::kIn || kind == rec::EventKind::kTimeout ||
           kind == rec::EventKind::kReadError;
}

}  // namespace

Replay::Replay(rec::Recording recording, plat::IClock& clock)
    : m_recording(std::move(recording)), m_clock(clock) {
    for (const rec::Event& event : m_recording.events) {
        if (event.kind == rec::EventKind::kOut) ++m_requestsRecorded;
    }
    for (const rec::RecordedInterface& iface : m_recording.header.interfaces) {
        m_listed.push_back({iface, {}, {}});
    }
    m_anchorNowUs = m_clock.NowUs();
}

Replay::~Replay() {
    {
        std::lock_guard<std::mutex> guard(m_playerLock);
        m_playerStop = true;
    }
    m_playerWake.notify_all();
    if (m_player.joinable()) m_player.join();
}

void Replay::StartPlayer() {
    if (!m_player.joinable()) m_player = std::thread([this] { PlayerLoop(); });
}

std::optional<ReplayDifference> Replay::Difference() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_difference;
}

size_t Replay::RequestsMatched() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requestsMatched;
}

const rec::Event* Replay::NextRequest() const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = m_cursor; i < m_recording.events.size(); ++i) {
        if (m_recording.events[i].kind == rec::EventKind::kOut) return &m_recording.events[i];
    }
    return nullptr;
}

ReplayVerdict Replay::Judge(const std::string& outcome, int exitCode) const {
    ReplayVerdict verdict;
    verdict.difference = Difference();
    verdict.unmade = verdict.difference ? nullptr : NextRequest();
    const rec::Event* recorded = RecordedResult();
    verdict.recordedResult = recorded;
    verdict.sameResult =
        !recorded ||
        (recorded->exitCode == exitCode &&
         (recorded->outcome.empty() || outcome.empty() || recorded->outcome == outcome));
    verdict.requestsMatched = RequestsMatched();
    verdict.requestsRecorded = m_requestsRecorded;
    verdict.matched = !verdict.difference && !verdict.unmade && verdict.sameResult;
    return verdict;
}

void Replay::PlayDueLocked(uint64_t nowUs, Posts& posts) {
    for (const rec::Event* next = NextLocked();
         next && IsPlayedAlone(*next) && DueLocked(*next) <= nowUs; next = NextLocked()) {
        PlayLocked(nowUs, posts);
    }
}

void Replay::PlayDue() {
    Posts posts;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        PlayDueLocked(m_clock.NowUs(), posts);
    }
    Deliver(posts);
}

std::optional<rec::RecordedInterface> Replay::Interface(const std::string& path,
                                                        size_t line) const {
    std::optional<rec::RecordedInterface> found;
    for (const rec::RecordedInterface& iface : m_recording.header.interfaces) {
        if (iface.path == path) found = iface;
    }
    for (const rec::Event& event : m_recording.events) {
        if (event.line >= line) break;
        if (event.kind == rec::EventKind::kArrive && event.path == path) found = event.iface;
    }
    return found;
}

std::vector<std::string> Replay::ListedPaths() const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> paths;
    for (const Listed& listed : m_listed) paths.push_back(listed.iface.path);
    return paths;
}

std::optional<Replay::Listed> Replay::Find(const std::string& path) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const Listed& listed : m_listed) {
        if (listed.iface.path == path) return listed;
    }
    return std::nullopt;
}

bool Replay::IsPlayedAlone(const rec::Event& event) const {
    return event.kind == rec::EventKind::kArrive || event.kind == rec::EventKind::kRemove ||
           event.kind == rec::EventKind::kNotify || event.kind == rec::EventKind::kOpenFailed;
}

const rec::Event* Replay::NextLocked() const {
    if (m_difference || m_cursor >= m_recording.events.size()) return nullptr;
    const rec::Event& event = m_recording.events[m_cursor];
    return event.kind == rec::EventKind::kResult ? nullptr : &event;
}

uint64_t Replay::DueLocked(const rec::Event& event) const {
    const uint64_t delay =
        event.timeUs > m_anchorRecordedUs ? event.timeUs - m_anchorRecordedUs : 0;
    return m_anchorNowUs + delay;
}

void Replay::ConsumeLocked(uint64_t nowUs) {
    m_anchorRecordedUs = m_recording.events[m_cursor].timeUs;
    m_anchorNowUs = nowUs;
    ++m_cursor;
}

void Replay::ApplyListingLocked(const rec::Event& event) {
    const auto at = std::find_if(m_listed.begin(), m_listed.end(),
                                 [&](const Listed& l) { return l.iface.path == event.path; });
    if (event.kind == rec::EventKind::kArrive) {
        // A path that comes back is a new interface: what was refused of the old is not.
        if (at != m_listed.end()) {
            *at = {event.iface, {}, {}};
        } else {
            m_listed.push_back({event.iface, {}, {}});
        }
    } else if (event.kind == rec::EventKind::kRemove && at != m_listed.end()) {
        m_listed.erase(at);
    }
}

void Replay::PlayLocked(uint64_t nowUs, Posts& posts) {
    const size_t index = m_cursor;
    const rec::Event& event = m_recording.events[index];
    ConsumeLocked(nowUs);
    if (m_playedEarly.count(index)) return;
    switch (event.kind) {
        case rec::EventKind::kArrive:
        case rec::EventKind::kRemove:
            ApplyListingLocked(event);
            break;
        case rec::EventKind::kNotify: {
            posts.push_back({event.code, plat::Widen(event.path)});
            // The system tells of a change once it has happened: the listing the recorded run
            // found at its next look (perhaps only after a reply it was reading) is the
            // listing now. This run may look sooner than the recorded one did.
            const rec::EventKind change = event.code == plat::kDbtDeviceArrival
                                              ? rec::EventKind::kArrive
                                              : rec::EventKind::kRemove;
            for (size_t i = m_cursor; i < m_recording.events.size(); ++i) {
                const rec::Event& next = m_recording.events[i];
                if (next.kind == rec::EventKind::kNotify && next.code == event.code) break;
                if (next.kind != change || m_playedEarly.count(i)) continue;
                if (!event.path.empty() && next.path != event.path) continue;
                ApplyListingLocked(next);
                m_playedEarly.insert(i);
                if (!event.path.empty()) break;
            }
            break;
        }
        case rec::EventKind::kOpenFailed: {
            const auto at = std::find_if(m_listed.begin(), m_listed.end(), [&](const Listed& l) {
                return l.iface.path == event.path;
            });
            if (at != m_listed.end()) {
                at->refused.insert(event.access);
                at->problem = event.problem;
            }
            break;
        }
        default:
            break;
    }
}

void Replay::EndLocked(ReplayDifference difference, Posts& posts) {
    ORV_TRACE("Replay", "request %zu differs from the recording: %s\n", difference.request,
              difference.field.c_str());
    m_difference = std::move(difference);
    // The controller leaves: the run ends as it would with one unplugged.
    for (const Listed& listed : m_listed) {
        posts.push_back({plat::kDbtDeviceRemoveComplete, plat::Widen(listed.iface.path)});
    }
    m_listed.clear();
    m_unread.clear();
}

void Replay::Deliver(const Posts& posts) {
    if (posts.empty()) return;
    std::lock_guard<std::mutex> guard(m_sinkLock);
    for (const Post& post : posts) {
        for (plat::IDeviceEventSink* sink : m_sinks) {
            if (auto* detailed = dynamic_cast<IInterfaceEventSink*>(sink)) {
                detailed->PostInterfaceChange(post.code, post.path);
            } else {
                sink->PostDeviceChange(post.code);
            }
        }
    }
}

void Replay::AddSink(plat::IDeviceEventSink* sink) {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    m_sinks.push_back(sink);
}

void Replay::RemoveSink(plat::IDeviceEventSink* sink) {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    m_sinks.erase(std::remove(m_sinks.begin(), m_sinks.end(), sink), m_sinks.end());
}

bool Replay::Open(const std::string& path, const std::string& access, std::string& problem) {
    Posts posts;
    bool opened = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A refusal recorded before the next exchange is this open's: the recorded run tried
        // to open where this one does.
        for (size_t i = m_cursor; !m_difference && i < m_recording.events.size(); ++i) {
            const rec::Event& event = m_recording.events[i];
            if (!IsPlayedAlone(event)) break;
            if (event.kind == rec::EventKind::kOpenFailed && event.path == path &&
                event.access == access) {
                const uint64_t now = m_clock.NowUs();
                while (m_cursor <= i) PlayLocked(now, posts);
                break;
            }
        }
        for (const Listed& listed : m_listed) {
            if (listed.iface.path != path) continue;
            opened = listed.refused.count(access) == 0;
            if (!opened) problem = listed.problem;
        }
    }
    Deliver(posts);
    return opened;
}

bool Replay::Write(const std::string& path, const Report& report) {
    Posts posts;
    std::optional<uint64_t> dueUs;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_difference) return false;
        const uint64_t now = m_clock.NowUs();
        const size_t index = ++m_requestsMade;
        const std::vector<uint8_t> actual(report, report + kReportSize);
        // What the recorded run did before this request happened before it here too; a reply
        // it read and this run did not is left waiting, as the system would keep it.
        while (const rec::Event* next = NextLocked()) {
            if (next->kind == rec::EventKind::kOut) break;
            if (IsPlayedAlone(*next)) {
                PlayLocked(now, posts);
                continue;
            }
            if (next->kind == rec::EventKind::kIn) m_unread[next->path].push_back(next->bytes);
            ConsumeLocked(now);
        }
        const rec::Event* recorded = NextLocked();
        const auto listed = std::find_if(m_listed.begin(), m_listed.end(),
                                         [&](const Listed& l) { return l.iface.path == path; });
        const WireProtocol protocol = listed != m_listed.end() && listed->iface.idsKnown
                                          ? ProtocolOf(listed->iface.productId)
                                          : WireProtocol::kUnknown;
        const bool continuation = m_frameLeft[path] > 0;
        if (!recorded) {
            EndLocked({index, 0, {}, {}, DescribeRequest(protocol, continuation, actual)}, posts);
        } else if (recorded->path != path) {
            EndLocked({index, recorded->line, "interface", recorded->path, path}, posts);
        } else if (recorded->bytes != actual) {
            const FieldDifference field =
                FirstDifference(protocol, continuation, recorded->bytes, actual);
            EndLocked({index, recorded->line, field.field, field.recorded, field.actual}, posts);
        } else {
            if (protocol == WireProtocol::kApplication) {
                m_frameLeft[path] = FrameBytesAfter(actual, m_frameLeft[path]);
            }
            dueUs = DueLocked(*recorded);
        }
    }
    Deliver(posts);
    posts.clear();
    if (!dueUs) return false;
    // The write takes as long as the recorded one did (at least), and never longer than a
    // write can take.
    WaitUntil(std::min(*dueUs, m_clock.NowUs() + kReplayLongestWriteUs));
    bool written = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_difference) return false;
        written = m_recording.events[m_cursor].ok;
        ++m_requestsMatched;
        const uint64_t now = m_clock.NowUs();
        ConsumeLocked(now);
        // What happened at once after the request (the controller left on it) happens in it,
        // as the controller's own doings did while the recorded run wrote.
        PlayDueLocked(now, posts);
    }
    Deliver(posts);
    return written;
}

uint32_t Replay::Read(const std::string& path, Report& report, uint32_t timeoutMs) {
    const uint64_t deadline = m_clock.NowUs() + uint64_t{timeoutMs} * 1000;
    for (;;) {
        Posts posts;
        std::optional<uint32_t> result;
        uint64_t wakeUs = deadline;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const uint64_t now = m_clock.NowUs();
            const rec::Event* next = NextLocked();
            const bool listed = std::any_of(m_listed.begin(), m_listed.end(),
                                            [&](const Listed& l) { return l.iface.path == path; });
            auto& unread = m_unread[path];
            if (m_difference) {
                result = kReadFailed;
            } else if (!unread.empty()) {
                std::memcpy(report, unread.front().data(), kReportSize);
                unread.pop_front();
                result = kReadOk;
            } else if (next && IsPlayedAlone(*next)) {
                if (DueLocked(*next) <= now) {
                    PlayLocked(now, posts);
                } else if (now >= deadline) {
                    result = kReadTimeout;
                } else {
                    wakeUs = std::min(DueLocked(*next), deadline);
                }
            } else if (next && IsRead(next->kind) && next->path == path) {
                // The reads are answered in their recorded order, each after its recorded delay
                // but never after its own time: on a busy machine a report comes a little past
                // the time its read asked for, and the recorded read still had it.
                const uint64_t due = next->kind == rec::EventKind::kTimeout
                                         ? deadline
                                         : std::min(DueLocked(*next), deadline);
                if (now >= due) {
                    if (next->kind == rec::EventKind::kIn) {
                        std::memcpy(report, next->bytes.data(), kReportSize);
                        result = kReadOk;
                    } else {
                        result = next->kind == rec::EventKind::kTimeout ? kReadTimeout : next->code;
                    }
                    ConsumeLocked(now);
                } else {
                    wakeUs = due;
                }
            } else if (!listed) {
                // Nothing recorded for this read, and the interface is gone: the read breaks.
                result = kReadFailed;
            } else if (now >= deadline) {
                // Nothing recorded for this read: the controller had nothing to say.
                result = kReadTimeout;
            }
        }
        if (result) {
            // What happened at once after the reply (the controller restarting on it) happens
            // in this read, as it did in the recorded one.
            std::lock_guard<std::mutex> guard(m_lock);
            PlayDueLocked(m_clock.NowUs(), posts);
        }
        Deliver(posts);
        if (result) return *result;
        if (posts.empty() && wakeUs > m_clock.NowUs()) m_clock.SleepUntilUs(wakeUs);
    }
}

void Replay::StopWaiting() { m_waitingStopped.store(true); }

void Replay::WaitUntil(uint64_t dueUs) {
    // In steps of the player's tick: a stop ends the wait within one.
    constexpr uint64_t kStepUs =
        std::chrono::duration_cast<std::chrono::microseconds>(kPlayerTick).count();
    for (uint64_t now = m_clock.NowUs(); now < dueUs && !m_waitingStopped.load();
         now = m_clock.NowUs()) {
        m_clock.SleepUntilUs(std::min(dueUs, now + kStepUs));
    }
}

bool Replay::PlayNextEvent() {
    Posts posts;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        const rec::Event* next = NextLocked();
        if (!next || !IsPlayedAlone(*next)) return false;
        const size_t cursor = m_cursor;
        const uint64_t due = DueLocked(*next);
        if (due > m_clock.NowUs()) {
            guard.unlock();
            m_clock.SleepUntilUs(due);
            guard.lock();
            if (m_cursor != cursor || m_difference) return true;
        }
        PlayLocked(m_clock.NowUs(), posts);
    }
    Deliver(posts);
    return true;
}

void Replay::PlayerLoop() {
    std::unique_lock<std::mutex> stop(m_playerLock);
    for (;;) {
        auto wait = kPlayerTick;
        Posts posts;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const rec::Event* next = NextLocked();
            const uint64_t now = m_clock.NowUs();
            if (next && IsPlayedAlone(*next)) {
                const uint64_t due = DueLocked(*next);
                if (due <= now) {
                    PlayLocked(now, posts);
                    wait = std::chrono::milliseconds(0);
                } else if (due - now < 10'000) {
                    wait = std::chrono::milliseconds((due - now) / 1000);
                }
            } else if (next && IsRead(next->kind) && DueLocked(*next) + kUnreadAfterUs <= now) {
                // A read this run does not make (it learnt sooner that the controller left, say)
                // holds up nothing that follows: its report waits for a later read, as the
                // system would keep it, and time goes on.
                if (next->kind == rec::EventKind::kIn) m_unread[next->path].push_back(next->bytes);
                ConsumeLocked(now);
                wait = std::chrono::milliseconds(0);
            }
        }
        if (!posts.empty()) {
            stop.unlock();
            Deliver(posts);
            stop.lock();
        }
        if (m_playerWake.wait_for(stop, wait, [this] { return m_playerStop; })) return;
    }
}

}  // namespace dev
