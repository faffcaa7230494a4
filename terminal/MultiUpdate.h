// `update PACKAGE --all --yes`: every attached controller at once, one child process per
// controller. The dialog state is process-wide by design, so each child is the ordinary
// one-controller program (`update PACKAGE --yes --json --device PORT`), with its own bounds, its
// own failure and its own check of the firmware after the restart; the parent only starts them,
// reads their JSON lines without blocking, shows one line per controller and the summary, and
// passes a signal on to every child and waits for them. One child's failure or hang cannot stop
// or corrupt another's update: they share nothing but the USB bus.
#pragma once

#include <string>

#include "platform/Clock.h"
#include "terminal/Console.h"
#include "terminal/Controllers.h"
#include "terminal/Options.h"
#include "terminal/Signals.h"

namespace term {

// A child that has written nothing for this long is stopped like a closed window (SIGTERM).
// Above every bound of the child itself: its own stall limit (kNoProgressLimitMs, 10 min
// without a sign of progress) plus the longest step it may still finish before it stops (a boot
// loader busy erasing, 60 s), so it only ends a child whose own bounds failed.
constexpr uint64_t kChildSilenceLimitMs = 15 * 60 * 1000;
// A child asked to stop that is still there after this long is killed: a stopping update ends
// at its next safe point, the longest of which (an erase) is bounded at 60 s.
constexpr uint64_t kChildStopGraceMs = 2 * 60 * 1000;
// How long one wait for the children's output lasts before the bounds are looked at again.
constexpr int kChildPollMs = 100;
// A terminal's lines are redrawn at most this often.
constexpr uint64_t kAllRedrawIntervalMs = 100;

// `package` is the checked, absolute package path; `program` the program each child runs
// (ThisProgram, but for the tests of the parent's own bounds).
int RunAll(const Options& options, const std::string& package, const std::string& program,
           Console& console, SignalWatch* signals, const BackendFactory& makeBackend,
           plat::IClock& clock);

// The children are this same program: found through /proc, whatever argv[0] said.
std::string ThisProgram(const std::string& argv0);

}  // namespace term
