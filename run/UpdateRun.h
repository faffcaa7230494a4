// One update as every front end runs it, from the press of the button to its result: what the
// run learns of it from the dialog's boxes (by their kind), the package's check, the end of the
// worker, and the controller's return. The run decides; a front end turns its verdicts into what
// its user reads, and its user's answers into the calls below.
//
// Fed from the user-interface thread and from the update's worker (its boxes and phases): every
// member is safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/DialogHost.h"
#include "run/Outcome.h"
#include "run/PackageGate.h"
#include "run/UpdateEnd.h"

namespace run {

// What a box told the run, for a front end that adds its own word to some of them.
enum class BoxMeaning {
    kNone,            // nothing the run keeps
    kConfirmed,       // the version question was answered OK: the update starts
    kCancelled,       // a question before the first write was cancelled
    kStopAsked,       // the close question was answered OK
    kFailure,         // the update's failure, told by the dialog
    kNoFirmware,      // an identification outside an update found no firmware
    kIdentifyFailed,  // an identification outside an update could not read the controller
    kReturnSeen,      // the controller's identification after the update, for the return
};

// What the dialog showed of an update once its worker ended.
struct DialogEnd {
    bool succeeded = false;  // the success label is shown
    bool verifyMismatch = false;
    bool verifyNotPossible = false;
    bool abortRequested = false;  // the dialog was asked to stop the update
    bool begunWriting = false;
    bool endSent = false;
    bool openProblem = false;  // the system would not let the controller be opened
    bool bootLoader = false;   // the mode the dialog is in now
};

// The controller's return after a success, judged.
struct ReturnVerdict {
    Outcome outcome = Outcome::kNotBack;
    ReturnSeen seen;
    uint32_t expected = 0;
};

class UpdateRun {
  public:
    // The button was pressed: a new update, nothing known of it yet.
    void Pressed();
    // True from the press until the worker's end has been taken (Ended).
    bool Active() const;
    // The version question was answered OK: the update runs.
    bool Confirmed() const;

    // A box the dialog showed, with its answer; `bootLoader` is the dialog's mode now.
    BoxMeaning BoxAnswered(plat::BoxKind kind, int answer, bool bootLoader);
    // The warning before a package that is not newer, answered.
    void NotNewerAnswered(int answer);
    // The file dialog was closed without a package.
    void FileDialogCancelled();
    // The chosen package's check: refused (its outcome), or taken for the update in `bootLoader`
    // mode with the image of `verdict.version`.
    void PackageChecked(const PackageVerdict& verdict, bool bootLoader);
    // A signal or the terminal's own question asked the update to stop.
    void StopAsked();

    // The update's phases and the controller's comings and goings, for its return.
    void PhaseReported(plat::UpdatePhase phase);
    void ControllerLeft();
    // An identification read the controller's version (the title shows it).
    void VersionShown(uint32_t version, bool bootLoader);
    // The dialog showed its success label: from now on the controller's return is awaited.
    void SuccessShown(uint64_t nowMs);

    // The worker has ended: how the update ended. Once per update.
    UpdateEnd Ended(const DialogEnd& dialog);
    // After a success: the controller's return, once it is known or its bound has passed.
    std::optional<ReturnVerdict> CheckReturn(uint64_t nowMs);
    bool AwaitingReturn() const;
    // The program ends while the return is awaited: true when it was.
    bool StopAwaiting();

  private:
    struct Facts {
        bool active = false;
        bool chosen = false;
        bool confirmed = false;
        bool cancelled = false;
        bool failureBox = false;
        bool stopAsked = false;
        std::optional<Outcome> refused;
        bool bootLoader = false;
        uint32_t packageVersion = 0;
    };

    mutable std::mutex m_lock;
    Facts m_facts;
    ReturnWatch m_return;
};

// What the package's check is made against at the press: the identity and version the
// identification read, in the dialog's mode. A package that is not newer is asked about (the
// dialog's warning), never refused here.
UpdateTarget TargetForQuestion(pkg::ControllerIdentity identity, uint32_t current, bool bootLoader);

}  // namespace run
