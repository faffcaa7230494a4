// How an update ended, decided from what the run saw of it, and the watch for the controller's
// return after a success. Facts in, an outcome and its reason out; a front end says them.
#pragma once

#include <cstdint>
#include <optional>

#include "run/Outcome.h"

namespace run {

// What the run saw of an update once its worker ended.
struct EndedUpdate {
    bool succeeded = false;          // the dialog showed its success label
    bool verifyMismatch = false;     // --verify: the flash differs from the package
    bool verifyNotPossible = false;  // --verify: the boot loader would not read its flash back
    bool stopRequested = false;      // the close question was answered OK, or a signal stopped it
    bool begunWriting = false;       // the first erase or write was sent
    bool endSent = false;            // the end command was sent
    bool cancelled = false;          // the package question or the version question was cancelled
    std::optional<Outcome> refused;  // the package gate refused the package
    bool confirmed = false;          // the version question was answered OK
    bool failureBox = false;         // the dialog showed a failure
    bool chosen = false;             // a package passed the gate
    bool openProblem = false;        // the system would not let the controller be opened
    bool bootLoader = false;         // the mode the update ran in
};

enum class EndReason {
    kSucceeded,  // the controller's return decides (ReturnWatch)
    kVerifyMismatch,
    kVerifyNotPossible,
    kCancelled,
    kStoppedBeforeStart,  // nothing was written
    kStoppedAfterEnd,     // the whole firmware was sent; the controller may be taking it on
    kStopped,             // stopped in the middle: the controller keeps its boot loader or firmware
    kRefused,             // the package gate's refusal
    kFailed,
    kNoImageUnknown,  // a package was chosen, and the dialog found no image in it for this one
    kNoPermission,
    kOpenFailed,
};

struct UpdateEnd {
    Outcome outcome = Outcome::kUpdateFailed;
    EndReason reason = EndReason::kFailed;
    bool bootLoader = false;  // the mode the update ran in (UpdateRun::Ended)
};

UpdateEnd JudgeEndedUpdate(const EndedUpdate& update);

// After a successful update the controller restarts into its new firmware and enumerates
// again, and what it reports then decides the result. Only what it reports after it has left
// the bus counts: until it leaves, an identification (one the dialog runs on an event it
// deferred during the update) is of the firmware still on the bus, perhaps cut short as the
// controller restarts. Not thread-safe: its owner guards it.
class ReturnWatch {
  public:
    // After a success: how long the controller may take to come back (it restarts into its new
    // firmware and enumerates again) and report its version. A real controller is back within
    // 2 s; one in application mode first copies the image it staged, a few seconds more.
    static constexpr uint64_t kLimitMs = 30'000;

    // A new update starts: nothing is awaited.
    void Reset() { *this = ReturnWatch{}; }
    // The end command's phase began: the controller is about to restart.
    void Finishing() {
        m_finishing = true;
        m_left = false;
    }
    // The controller left the bus.
    void Left() {
        if (m_finishing) m_left = true;
    }
    // The update told its success: from now on the return is awaited. In application mode the
    // success is told only once the controller has left the bus.
    void Succeeded(uint64_t nowMs, uint32_t expected, bool bootLoader);
    bool Awaiting() const { return m_awaiting; }
    // What the controller reported, counted once it has left since the end.
    void Reported(uint32_t version, bool bootLoader);
    void ReportedBlank(bool bootLoader);
    void Unread(bool bootLoader);
    // The result once it is known or the bound has passed (then the wait ends); nullopt while
    // the wait goes on.
    std::optional<Outcome> Judge(uint64_t nowMs);
    // Ends the wait; true when it was waiting.
    bool Stop();
    const ReturnSeen& Seen() const { return m_seen; }
    uint32_t Expected() const { return m_expected; }

  private:
    bool Counts() const { return m_awaiting && m_left; }

    bool m_finishing = false;
    bool m_left = false;
    bool m_awaiting = false;
    uint64_t m_startMs = 0;
    uint32_t m_expected = 0;
    ReturnSeen m_seen;
};

}  // namespace run
