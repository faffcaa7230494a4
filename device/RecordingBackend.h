// Recording a run: a backend that passes everything on to the system's backend and notes the
// traffic (Recording.h) as it goes by. The exchange itself only formats a line into memory; a
// writer thread of the recorder's own hands the lines to the file in batches, at least every
// kFlushIntervalMs, so that a run that is killed leaves a recording readable up to its last
// whole line. A recording that cannot be written (a full disk) stops with a warning, and the
// run goes on as if it had never been recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/HidBackend.h"
#include "device/Recording.h"
#include "platform/Clock.h"

namespace dev {

// Where a recording goes. Append takes whole lines and hands them to the system before it
// returns; false (with Problem saying why) when it could not.
class IRecordingOutput {
  public:
    virtual ~IRecordingOutput() = default;
    virtual bool Append(const std::string& lines) = 0;
    virtual std::string Problem() const = 0;
};

// A new file at `path` (an existing one is replaced). Null, with `problem` set, when it cannot
// be created; a FIFO nobody reads cannot (its open would wait for a reader).
std::unique_ptr<IRecordingOutput> CreateRecordingFile(const std::string& path,
                                                      std::string& problem);

// The most that the writer thread waits before it hands what it has to the file.
constexpr int kFlushIntervalMs = 50;

struct RecorderSetup {
    std::string program;                   // "orvane-update 2.0.0"
    std::vector<std::string> commandLine;  // paths already reduced to file names
    std::optional<rec::RecordedPackage> package;
    bool keepSerial = false;  // --record-serial: the serial number itself, not its hash
    // The key the serial numbers are hashed under (rec::NewSerialKey); empty: the recorder
    // makes one. The command line's serial number is hashed under the same key.
    std::string serialKey;
    // Lines waiting for the file beyond this many bytes mean the file does not keep up (a stuck
    // network file system): the recording stops rather than grow the program's memory.
    size_t backlogLimitBytes = size_t{16} << 20;
    // The most that the run waits (real time) for the file to take what it has been given: at a
    // flush, and at the recorder's end for the writer to finish. A local disk takes the last
    // lines in milliseconds and a slow network mount in well under a second; a FIFO nobody
    // reads or a stuck mount never does, and the recording is given up instead.
    int flushWaitMs = 5000;
    // Told once, from whichever thread noticed, when the recording stops before its end: what
    // went wrong. The run itself goes on. Called under the recorder's lock: it must not call
    // the recorder.
    std::function<void(const std::string& problem)> stopped;
};

class Recorder {
  public:
    Recorder(std::unique_ptr<IRecordingOutput> output, plat::IClock& clock, RecorderSetup setup);
    // Writes what is waiting, without a result line (a run that ended without one). A file that
    // does not take it within flushWaitMs is given up: the recording stops (said once) and its
    // writer is left to the file, so that the program can end.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The run's end: the result line, then everything is written and the writer ends. Later
    // traffic is not recorded.
    void Finish(const std::string& outcome, int exitCode);
    // Waits (at most flushWaitMs of real time) until every line so far is in the file.
    void Flush();
    // A write failed or the file fell behind: nothing more is recorded.
    bool Stopped() const;

    // What the recording backends report.
    void Listed(IHidBackend& inner, const std::vector<std::wstring>& paths);
    // `path` in UTF-8: a connection converts it once, not at every report.
    void Wrote(const std::string& path, const Report& report, bool ok);
    void ReadDone(const std::string& path, uint32_t result, const Report& report);
    void Notified(uint32_t code, const std::wstring& path);
    void OpenFailed(const std::wstring& path, OpenAccess access, const std::wstring& problem);

  private:
    struct Shared;
    // Writes the header first if it has not been; `listing` gives its interfaces.
    void HeaderLocked(const std::vector<rec::RecordedInterface>* listing);
    void AddLocked(rec::Event& event);
    void StopLocked(const std::string& problem);
    void WriterLoop(const std::shared_ptr<Shared>& shared);
    rec::RecordedInterface DescribeLocked(IHidBackend& inner, const std::wstring& path);

    // What the writer thread uses while it writes, shared with it: a writer that the file holds
    // past the recorder's end is left with it, and finds it abandoned when the file lets go.
    struct Shared {
        std::mutex lock;
        std::condition_variable wake;     // the writer: lines are waiting, or the end
        std::condition_variable written;  // Flush, the end: the writer wrote a batch, or ended
        std::unique_ptr<IRecordingOutput> output;
        bool writerDone = false;
        bool abandoned = false;
    };
    const std::shared_ptr<Shared> m_shared;
    plat::IClock& m_clock;
    RecorderSetup m_setup;
    const uint64_t m_startUs;

    std::mutex& m_lock;
    std::condition_variable& m_wake;
    std::condition_variable& m_written;
    std::string m_pending;
    uint64_t m_queuedBytes = 0;   // every byte handed to the writer so far
    uint64_t m_settledBytes = 0;  // of those, written (or dropped once stopped)
    bool m_headerWritten = false;
    bool m_finished = false;
    bool m_stopped = false;
    bool m_writerEnds = false;
    uint64_t m_lastUs = 0;
    bool m_urgent = false;                    // a flush or the header: write without waiting
    std::vector<std::wstring> m_listedOrder;  // the interfaces at the last listing
    std::string m_problem;
    std::thread m_writer;
};

// `inner`, its traffic told to `recorder`. Several may share one recorder (each dialog and each
// listing of the run has a backend of its own).
std::unique_ptr<IHidBackend> MakeRecordingBackend(std::unique_ptr<IHidBackend> inner,
                                                  std::shared_ptr<Recorder> recorder);

}  // namespace dev
