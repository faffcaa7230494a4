#include "run/UpdateEnd.h"

namespace run {

UpdateEnd JudgeEndedUpdate(const EndedUpdate& u) {
    if (u.verifyMismatch) return {Outcome::kVerifyMismatch, EndReason::kVerifyMismatch};
    if (u.verifyNotPossible) return {Outcome::kVerifyNotPossible, EndReason::kVerifyNotPossible};
    if (u.succeeded) return {Outcome::kUpdated, EndReason::kSucceeded};
    if (u.stopRequested && !u.begunWriting) {
        // A signal that came at a question cancelled it: said as the cancel it was.
        if (u.cancelled) return {Outcome::kCancelled, EndReason::kCancelled};
        return {Outcome::kStoppedBeforeStart, EndReason::kStoppedBeforeStart};
    }
    // Stopped while the worker waited for the restart that shows the end command taken: the
    // controller has the whole firmware and may be taking it on.
    if (u.stopRequested && u.endSent) return {Outcome::kNotBack, EndReason::kStoppedAfterEnd};
    if (u.stopRequested) return {Outcome::kStopped, EndReason::kStopped};
    if (u.refused) return {*u.refused, EndReason::kRefused};
    // The package question or the version question: either comes before the first write, and a
    // package that was chosen before the version question was cancelled is no reason to speak
    // of its images.
    if (u.cancelled) return {Outcome::kCancelled, EndReason::kCancelled};
    if (u.confirmed || u.failureBox) return {Outcome::kUpdateFailed, EndReason::kFailed};
    if (u.chosen) return {Outcome::kNoImage, EndReason::kNoImageUnknown};
    if (u.openProblem) return {Outcome::kNoPermission, EndReason::kNoPermission};
    return {Outcome::kOpenFailed, EndReason::kOpenFailed};
}

void ReturnWatch::Succeeded(uint64_t nowMs, uint32_t expected, bool bootLoader) {
    m_awaiting = true;
    m_startMs = nowMs;
    m_expected = expected;
    m_seen = ReturnSeen{};
    if (!bootLoader) m_left = true;
}

void ReturnWatch::Reported(uint32_t version, bool bootLoader) {
    if (!Counts()) return;
    m_seen.version = version;
    m_seen.bootLoader = bootLoader;
}

void ReturnWatch::ReportedBlank(bool bootLoader) {
    if (!Counts()) return;
    m_seen.blank = true;
    m_seen.bootLoader = bootLoader;
}

void ReturnWatch::Unread(bool bootLoader) {
    if (!Counts()) return;
    m_seen.unread = true;
    m_seen.bootLoader = bootLoader;
}

std::optional<Outcome> ReturnWatch::Judge(uint64_t nowMs) {
    if (!m_awaiting) return std::nullopt;
    const std::optional<Outcome> outcome =
        JudgeReturn(m_seen, m_expected, nowMs - m_startMs >= kLimitMs);
    if (outcome) m_awaiting = false;
    return outcome;
}

bool ReturnWatch::Stop() {
    const bool was = m_awaiting;
    m_awaiting = false;
    return was;
}

}  // namespace run
