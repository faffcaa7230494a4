// Playing a recording (Recording.h) as a controller, behind the same seam as the system's
// backends. The recording's events are played in their order:
//   - each request the program writes is compared with the next recorded one; the first that
//     differs ends the replay (the controller leaves the bus) and is kept, named by its index
//     and its protocol field, with both values;
//   - each read is answered as the recorded read was (a report, nothing within the program's
//     time, a broken read), the report after the recorded delay since the event before it;
//   - listing changes, notifications and refused opens are played at their recorded times,
//     counted from the event before them, or as soon as the program does what came after them.
// The replay is paced on the clock it is given (a virtual clock in the tests jumps, the program
// waits). The replayed program itself runs on ProgramClock(), the recording's time: each event
// played moves it to its recorded time, and between two events it runs with the pacing clock
// but never past the next one. So a read that timed out late in the recording (a loaded
// machine) has taken as long here, and no limit the program keeps falls due earlier or later
// than it did in the recorded run, however loaded the machine that replays.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/HidBackend.h"
#include "device/Recording.h"
#include "platform/Clock.h"

namespace dev {

// The longest a replayed write waits for its recorded time. The kernel gives up a USB output
// report after 5 s (USB_CTRL_SET_TIMEOUT), so no recorded write took longer: twice that leaves
// room for a slow machine, and a longer gap (a recording machine asleep, an edited time) is
// not waited out.
constexpr uint64_t kReplayLongestWriteUs = 10'000'000;

// The first request of a run that the recording does not have as it came.
struct ReplayDifference {
    size_t request = 0;  // counted from 1 in the order the run wrote them
    size_t line = 0;     // the recording's line of the recorded request; 0 past the recording's end
    std::string field;   // which field differs ("length (boot-loader packet, report bytes 6-9)"),
                         // "interface" for another path, empty past the recording's end
    std::string recorded;
    std::string actual;  // past the recording's end: what the run asked for
};

// How a replayed run compares with its recording once it has ended.
struct ReplayVerdict {
    // Every recorded request was made as recorded, nothing more, and the run ended as the
    // recorded one did (when the recording has its result): with its exit code, and with its
    // outcome where both runs named one.
    bool matched = false;
    std::optional<ReplayDifference> difference;
    const rec::Event* unmade = nullptr;          // the first recorded request the run did not make
    const rec::Event* recordedResult = nullptr;  // null: the recording was cut off before it
    bool sameResult = true;
    size_t requestsMatched = 0;
    size_t requestsRecorded = 0;
};

class Replay : public std::enable_shared_from_this<Replay> {
  public:
    Replay(rec::Recording recording, plat::IClock& clock);
    ~Replay();
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    // A backend that plays this recording; a run may have several (each listing and dialog).
    std::unique_ptr<IHidBackend> MakeBackend();
    // The clock the replayed program runs on (above). Lives as long as the replay.
    plat::IClock& ProgramClock() { return m_programClock; }

    // Plays the listing changes and notifications that fall due while the program waits for
    // them (the program: its clock runs by itself). Ends with the replay.
    void StartPlayer();
    // Tests on a virtual clock: when the next event is one the program does not ask for (a
    // listing change, a notification), moves the clock to its time and plays it. False when the
    // next event waits for the program, or there is none.
    bool PlayNextEvent();
    // The run is asked to stop (a signal): from now on no recorded delay holds it up, so that
    // it reaches its next safe point as an update does. A wait under way ends too.
    void StopWaiting();
    bool WaitingStopped() const { return m_waitingStopped.load(); }

    std::optional<ReplayDifference> Difference() const;
    size_t RequestsRecorded() const { return m_requestsRecorded; }
    size_t RequestsMatched() const;
    // The first recorded request the run has not made (nullptr when it made them all).
    const rec::Event* NextRequest() const;
    const rec::Event* RecordedResult() const { return m_recording.Result(); }
    const rec::Header& Header() const { return m_recording.header; }
    // `outcome` is the name of how this run ended (run::OutcomeName; empty where the run ended
    // before it had one), `exitCode` its exit code.
    ReplayVerdict Judge(const std::string& outcome, int exitCode) const;
    // An interface of the recording as it was listed at `line` (the header, or its last arrival
    // before that line).
    std::optional<rec::RecordedInterface> Interface(const std::string& path, size_t line) const;

    // --- for the replay's backends
    struct Listed {
        rec::RecordedInterface iface;
        std::set<std::string> refused;  // accesses that fail to open
        std::string problem;            // what the system said of them
    };
    // Plays what has fallen due by now: a listing or a look at an interface comes after it.
    void PlayDue();
    std::vector<std::string> ListedPaths() const;
    std::optional<Listed> Find(const std::string& path) const;
    // Opens `path` as the recording did: false with `problem` when it was refused.
    bool Open(const std::string& path, const std::string& access, std::string& problem);
    bool Write(const std::string& path, const Report& report);
    uint32_t Read(const std::string& path, Report& report, uint32_t timeoutMs);
    void AddSink(plat::IDeviceEventSink* sink);
    void RemoveSink(plat::IDeviceEventSink* sink);

  private:
    class RecordedTime final : public plat::IClock {
      public:
        explicit RecordedTime(Replay& replay) : m_replay(replay) {}
        uint64_t NowUs() const override { return m_replay.ProgramNowUs(); }
        void SleepUntilUs(uint64_t deadlineUs) override { m_replay.ProgramSleepUntil(deadlineUs); }

      private:
        Replay& m_replay;
    };

    uint64_t ProgramNowUs() const;
    void ProgramSleepUntil(uint64_t deadlineUs);

    struct Post {
        uint32_t code;
        std::wstring path;
    };
    using Posts = std::vector<Post>;

    bool IsPlayedAlone(const rec::Event& event) const;  // listing, notification, refused open
    const rec::Event* NextLocked() const;
    uint64_t DueLocked(const rec::Event& event) const;
    void ConsumeLocked(uint64_t nowUs);
    void PlayLocked(uint64_t nowUs, Posts& posts);
    void ApplyListingLocked(const rec::Event& event);
    void PlayDueLocked(uint64_t nowUs, Posts& posts);
    void EndLocked(ReplayDifference difference, Posts& posts);
    void Deliver(const Posts& posts);
    void PlayerLoop();
    // Sleeps on the clock until `dueUs`, or until StopWaiting.
    void WaitUntil(uint64_t dueUs);

    const rec::Recording m_recording;
    plat::IClock& m_clock;
    size_t m_requestsRecorded = 0;
    std::atomic<bool> m_waitingStopped{false};

    mutable std::mutex m_lock;
    size_t m_cursor = 0;
    uint64_t m_anchorRecordedUs = 0;  // the last event played: its recorded time
    uint64_t m_anchorNowUs = 0;       // and when it was played
    std::vector<Listed> m_listed;
    std::set<size_t> m_playedEarly;  // listing changes a notification brought before their line
    std::map<std::string, std::deque<std::vector<uint8_t>>> m_unread;  // replies the run skipped
    std::map<std::string, size_t> m_frameLeft;  // application mode: bytes of a frame to come
    size_t m_requestsMade = 0;
    size_t m_requestsMatched = 0;
    std::optional<ReplayDifference> m_difference;
    mutable uint64_t m_programLatestUs = 0;  // the program's clock never goes back

    RecordedTime m_programClock{*this};

    std::mutex m_sinkLock;  // held while posting, so that a registration is not torn down mid-post
    std::vector<plat::IDeviceEventSink*> m_sinks;

    std::mutex m_playerLock;
    std::condition_variable m_playerWake;
    bool m_playerStop = false;
    std::thread m_player;
};

}  // namespace dev
