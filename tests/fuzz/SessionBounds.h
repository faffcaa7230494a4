// The bounds a session keeps whatever the controller does, as the liveness check holds the
// program to them: the longest stretch of virtual time, and of reports, between two steps
// forward (something the session never sent before: a new command, new image bytes).
#pragma once

#include <cstdint>

#include "boot/BootProtocol.h"
#include "device/Hid.h"

namespace fuzz {

// Boot loader: the erase is the longest wait (busy for at most kEraseBusyLimitMs, polled every
// kErasePollWaitMs); a chunk takes at most kChunkAttempts tries, each of kWriteReadAttempts
// reads and, before it is sent again, a read-back of what landed. A read-back (as every request
// that reads its reply) first drops up to kStaleRepliesLimit pending replies, then reads up to
// kInfoReadAttempts times, skipping up to kStaleRepliesLimit replies to other commands.
// One more poll and one read at the longest time-out on top.
constexpr uint64_t kBootQuietLimitMs =
    boot::kEraseBusyLimitMs + boot::kErasePollWaitMs + kIdentifyReadTimeoutMs;
constexpr uint64_t kBootRequestTurnsLimit =
    (boot::kStaleRepliesLimit + 1) + boot::kInfoReadAttempts + boot::kStaleRepliesLimit;
constexpr uint64_t kBootQuietTurnsLimit =
    4 * (boot::kEraseBusyLimitMs / boot::kErasePollWaitMs) +
    boot::kChunkAttempts * (boot::kWriteReadAttempts + 1 + kBootRequestTurnsLimit) + 64;

// Application mode: a session gives up on a silent controller, and on one that keeps talking
// without taking the update on, within a minute of its last step; every message it reads counts
// at least a millisecond towards that. One read at the longest time-out on top.
constexpr uint64_t kAppSessionBoundMs = 60'000;
constexpr uint64_t kAppQuietLimitMs = kAppSessionBoundMs + kIdentifyReadTimeoutMs;
constexpr uint64_t kAppQuietTurnsLimit = kAppSessionBoundMs + 64;

}  // namespace fuzz
