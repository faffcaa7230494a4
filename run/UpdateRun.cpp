/*
 * Gathers what happens during one update, as events that may come from different threads, and
 * turns it into a result in two stages. Pressed clears the facts, the package, box and stop events
 * fill them, and Ended hands a copy to JudgeEndedUpdate. SuccessShown, which has to come before
 * Ended, starts the wait for the controller's return, and CheckReturn gives that second result
 * after Ended. One mutex guards both the facts and the ReturnWatch, which has no lock of its own.
 */
#include "run/UpdateRun.h"

namespace run {

void UpdateRun::Pressed() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_facts = Facts{};
    m_facts.active = true;
    // Drops a wait left over from the previous update; BoxAnswered would otherwise take the new
    // update's boxes for that controller's return.
    m_return.Reset();
}

bool UpdateRun::Active() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_facts.active;
}

bool UpdateRun::Confirmed() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_facts.confirmed;
}

BoxMeaning UpdateRun::BoxAnswered(plat::BoxKind kind, int answer, bool bootLoader) {
    using plat::BoxKind;
    std::lock_guard<std::mutex> hold(m_lock);
    // Tested before `active`, because between SuccessShown and Ended both hold, and a box then
    // belongs to the return. The watch ignores a report made before the controller has left, yet
    // kReturnSeen is returned all the same.
    if (m_return.Awaiting()) {
        // Once the controller has left and come back, a box is its identification's.
        switch (kind) {
            case BoxKind::kNoFirmware:
                m_return.ReportedBlank(bootLoader);
                return BoxMeaning::kReturnSeen;
            case BoxKind::kIdentifyFailed:
            case BoxKind::kFailure:
                m_return.Unread(bootLoader);
                return BoxMeaning::kReturnSeen;
            default:
                return BoxMeaning::kNone;
        }
    }
    // With no update running the box is only classified; no fact is recorded.
    if (!m_facts.active) {
        if (kind == BoxKind::kNoFirmware) return BoxMeaning::kNoFirmware;
        if (kind == BoxKind::kIdentifyFailed || kind == BoxKind::kFailure) {
            return BoxMeaning::kIdentifyFailed;
        }
        return BoxMeaning::kNone;
    }
    switch (kind) {
        case BoxKind::kVersionQuestion:
            // Any answer but OK counts as a cancel. `confirmed` matters at the end: without a
            // success, stop, refusal or cancel, it makes the outcome kUpdateFailed and not
            // kNoImage.
            if (answer == plat::kIdOk) {
                m_facts.confirmed = true;
                return BoxMeaning::kConfirmed;
            }
            m_facts.cancelled = true;
            return BoxMeaning::kCancelled;
        case BoxKind::kNotNewer:
            // OK does not set `confirmed`; that is left to the version question.
            if (answer == plat::kIdOk) return BoxMeaning::kNone;
            m_facts.cancelled = true;
            return BoxMeaning::kCancelled;
        case BoxKind::kStopQuestion:
            if (answer != plat::kIdOk) return BoxMeaning::kNone;
            m_facts.stopAsked = true;
            return BoxMeaning::kStopAsked;
        case BoxKind::kFailure:
        case BoxKind::kIdentifyFailed:
        case BoxKind::kNoFirmware:
            m_facts.failureBox = true;
            return BoxMeaning::kFailure;
        case BoxKind::kSuccess:
        case BoxKind::kNote:
        case BoxKind::kClosingNote:
        case BoxKind::kVerdict:
        case BoxKind::kRefusal:
            return BoxMeaning::kNone;
    }
    return BoxMeaning::kNone;
}

void UpdateRun::NotNewerAnswered(int answer) {
    // BoxAnswered takes the lock, so it must not be held here: a std::mutex cannot be locked twice
    // by one thread. The `false` has no effect, as the mode is used only for boxes that report a
    // return.
    BoxAnswered(plat::BoxKind::kNotNewer, answer, false);
}

void UpdateRun::FileDialogCancelled() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_facts.active) m_facts.cancelled = true;
}

void UpdateRun::PackageChecked(const PackageVerdict& verdict, bool bootLoader) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_facts.active) return;
    if (verdict.outcome != Outcome::kNone) {
        m_facts.refused = verdict.outcome;
        return;
    }
    m_facts.chosen = true;
    // Kept as the version the controller has to report when it comes back.
    m_facts.packageVersion = verdict.version;
    m_facts.bootLoader = bootLoader;
}

void UpdateRun::StopAsked() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_facts.active) m_facts.stopAsked = true;
}

void UpdateRun::PhaseReported(plat::UpdatePhase phase) {
    if (phase != plat::UpdatePhase::kFinishing) return;
    std::lock_guard<std::mutex> hold(m_lock);
    // Also forgets an earlier departure, so that only one after the end command counts.
    if (m_facts.active) m_return.Finishing();
}

void UpdateRun::ControllerLeft() {
    std::lock_guard<std::mutex> hold(m_lock);
    // Not tied to `active`, since the controller may leave after Ended; the watch itself ignores a
    // departure before the finishing phase.
    m_return.Left();
}

void UpdateRun::VersionShown(uint32_t version, bool bootLoader) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_return.Reported(version, bootLoader);
}

void UpdateRun::SuccessShown(uint64_t nowMs) {
    std::lock_guard<std::mutex> hold(m_lock);
    // The controller restarts now: whatever it reports from here on is its new firmware.
    if (m_facts.active) m_return.Succeeded(nowMs, m_facts.packageVersion, m_facts.bootLoader);
}

UpdateEnd UpdateRun::Ended(const DialogEnd& dialog) {
    Facts facts;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The facts are copied and the update closed under one lock, so no event can slip in
        // between. The return watch is left running for CheckReturn.
        facts = m_facts;
        m_facts.active = false;
    }
    EndedUpdate ended;
    ended.succeeded = dialog.succeeded;
    ended.verifyMismatch = dialog.verifyMismatch;
    ended.verifyNotPossible = dialog.verifyNotPossible;
    ended.stopRequested = facts.stopAsked || dialog.abortRequested;
    ended.begunWriting = dialog.begunWriting;
    ended.endSent = dialog.endSent;
    ended.cancelled = facts.cancelled;
    ended.refused = facts.refused;
    ended.confirmed = facts.confirmed;
    ended.failureBox = facts.failureBox;
    ended.chosen = facts.chosen;
    ended.openProblem = dialog.openProblem;
    // The mode the package was checked in is the update's; a controller that has since
    // restarted into the other one does not change it.
    ended.bootLoader = facts.chosen ? facts.bootLoader : dialog.bootLoader;
    UpdateEnd end = JudgeEndedUpdate(ended);
    // JudgeEndedUpdate does not fill in the mode, so it is added here.
    end.bootLoader = ended.bootLoader;
    return end;
}

std::optional<ReturnVerdict> UpdateRun::CheckReturn(uint64_t nowMs) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Holds the return's result back until Ended has given the update's own.
    if (m_facts.active) return std::nullopt;
    // A result ends the wait, so it is handed out once. With success at 10,000 ms the wait is over
    // at 40,000 ms, not at 39,999. `nowMs` must not be earlier than the time given to
    // SuccessShown: the unsigned difference would wrap and end the wait at once.
    const std::optional<Outcome> outcome = m_return.Judge(nowMs);
    if (!outcome) return std::nullopt;
    return ReturnVerdict{*outcome, m_return.Seen(), m_return.Expected()};
}

bool UpdateRun::AwaitingReturn() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_return.Awaiting();
}

bool UpdateRun::StopAwaiting() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_return.Stop();
}

UpdateTarget TargetForQuestion(pkg::ControllerIdentity identity, uint32_t current,
                               bool bootLoader) {
    UpdateTarget target;
    target.identity = identity;
    target.current = current;
    target.bootLoader = bootLoader;
    // With both flags off, an older or equal package is not refused, and its step tells the caller
    // what to ask. The expected SHA-256 stays empty, so only a checksum file beside the package is
    // compared.
    target.refuseOlder = false;
    target.refuseReinstall = false;
    return target;
}

}  // namespace run
