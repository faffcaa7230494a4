// What every fuzz target shares: a reader for the input bytes, the whole program on a scripted
// window host and a virtual clock, and the checks that hold whatever the input: a session ends
// within its bounds in virtual time, and a result is never reported both ways.
//
// A check that fails prints what it saw and aborts, so that libFuzzer keeps the input and the
// replay runs of the corpus fail loudly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/updateDlg.h"
#include "platform/Clock.h"
#include "platform/portable/ScriptedHost.h"

namespace fuzz {

// Reads the input front to back; past its end every read gives zeros (or nothing).
class Input {
  public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_pos >= m_size; }
    size_t Remaining() const { return m_pos < m_size ? m_size - m_pos : 0; }
    size_t Position() const { return m_pos; }
    void Seek(size_t pos) { m_pos = pos; }
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    uint32_t U32() { return uint32_t{U16()} | uint32_t{U16()} << 16; }
    std::vector<uint8_t> Take(size_t count);
    std::vector<uint8_t> Rest() { return Take(Remaining()); }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Prints the reason and the program's story so far, then aborts.
[[noreturn]] void Fail(const std::string& what);
// Fails with `what` unless `condition` holds; `what` is built only when it fails.
#define FUZZ_CHECK(condition, what)           \
    do {                                      \
        if (!(condition)) ::fuzz::Fail(what); \
    } while (false)
// Lines that Fail prints after its reason (the boxes seen, the wire so far).
void SetStory(std::function<std::string()> story);

// The liveness check. A session steps forward when the host sends something it never sent
// before in this session (a new step, new image bytes); between two steps it may wait, poll and
// retry only as long as its documented bounds allow. Read on every report either way.
class Liveness {
  public:
    // `quietLimitMs`: the longest documented stretch without a step, plus the read it may
    // be in when it ends. `quietTurnsLimit`: reads without a step, for a host that spins
    // without letting the clock move.
    Liveness(const plat::IClock& clock, uint64_t quietLimitMs, uint64_t quietTurnsLimit)
        : m_clock(clock), m_quietLimitMs(quietLimitMs), m_quietTurnsLimit(quietTurnsLimit) {}
    void Step(const char* what);
    // A read of the host (`read`), or a write: both check the time, reads count as turns.
    void Turn(bool read = true);
    // A new limit from now on (identification and a session have different bounds).
    void Restart(uint64_t quietLimitMs, uint64_t quietTurnsLimit);
    uint64_t Steps() const { return m_steps; }

  private:
    const plat::IClock& m_clock;
    uint64_t m_quietLimitMs;
    uint64_t m_quietTurnsLimit;
    uint64_t m_lastStepUs = 0;
    bool m_started = false;
    uint64_t m_quietTurns = 0;
    uint64_t m_steps = 0;
    const char* m_lastStep = "start";
};

// A package file for the program to open, rewritten for every input. Lives in a folder of its
// own (on tmpfs where there is one) that is removed when the process ends.
class PackageFile {
  public:
    static PackageFile& Get();
    // Writes `bytes` to the file named `name` in the folder and returns its path.
    std::wstring Write(const std::string& name, const std::vector<uint8_t>& bytes);
    ~PackageFile();

  private:
    PackageFile();
    std::string m_folder;
    std::vector<std::string> m_files;
};

// The whole program around one backend: the dialog on a scripted host with a virtual clock. The
// user answers every box with OK and picks the package given.
class Program {
  public:
    Program();
    ~Program();

    plat::VirtualClock clock;
    plat::ScriptedHost host;
    std::unique_ptr<CUpdateDlg> dlg;

    // Constructs the dialog on `backend` and runs its start (identification included).
    void Start(std::unique_ptr<dev::IHidBackend> backend);
    // Runs what was posted to the user-interface thread until nothing is left.
    void PumpAll();
    // Presses "USB Update" when the user can and waits for the worker's end. False when the
    // button could not be pressed or no worker started.
    bool PressUpdate();
    // The user-interface thread's turn at a point the input chose. The worker runs on the
    // pressing thread here (each run must repeat exactly), so a turn during an update handles
    // what was posted (a removal, a close request) right then, as a free user-interface thread
    // would; during an identification that thread is busy, and the events wait for PumpAll.
    void UiTurn();
    // The user asks to close the window: posted, handled at the next UI turn.
    void PostCloseRequest();
    // Ends the program: the dialog goes, and with it the channel and its backend. Call before
    // anything the backend uses goes away.
    void End();

    // What the user saw of the session that started at box `fromBox`.
    struct Result {
        bool success = false;       // the success box
        bool successLabel = false;  // the success label is shown at the end
        size_t failureBoxes = 0;    // boxes that start with the failure text
        size_t otherBoxes = 0;      // the rest (questions, the wireless erase box, ...)
        std::vector<std::wstring> texts;
    };
    Result ResultSince(size_t fromBox) const;
    size_t BoxCount() const { return host.Boxes().size(); }

    // Checks that hold after every session: never success and failure together, the label
    // only with success.
    void CheckResult(const Result& result) const;

    std::string Story() const;
};

// The success box text and the failure box's leading text.
std::wstring SuccessText();
std::wstring FailureText();

}  // namespace fuzz
