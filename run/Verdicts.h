// The run's verdicts said in a window's words, one text each in res/verdict_texts.inc (English
// and Chinese): each class of package refusal with what to do, how the controller came back
// after an update, a controller that may not be opened, several controllers. Facts in, the
// text of a box out; the Linux window and the Windows window say the same.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/ControllerPort.h"
#include "run/Outcome.h"
#include "run/PackageGate.h"

namespace run {

enum class Vt : uint16_t {
#define ORV_VERDICT(id, en, zh) id,
#include "res/verdict_texts.inc"
#undef ORV_VERDICT
    kCount
};

// The text in the user's language; printf-style, both languages taking the same conversions.
const char* VerdictT(Vt id);
std::string VerdictTf(Vt id, ...);
// The English and the Chinese text (tests, and the check that both take the same arguments).
const char* VerdictEn(Vt id);
const char* VerdictZh(Vt id);

// Why the chosen package cannot be used, and what to do; empty when it can.
std::string RefusalText(const PackageVerdict& verdict);

// The controller's return after a successful update. `seen` and `expected` as the watch
// reports them; empty for kUpdated, which the success label says (NowRunsText).
std::string ReturnText(Outcome outcome, const ReturnSeen& seen, uint32_t expected);
std::string NowRunsText(uint32_t version);

// A controller is there, but the system would not let it be opened: what it said to do.
std::string NoPermissionText(const std::string& problem);
// The controller could not be opened at the press: nothing was written.
std::string OpenFailedText();

// Several controllers: the question, one line of its list, and the chosen one gone.
std::string ChooseQuestionText();
std::string ChooseItemText(const dev::ListedController& controller);
std::string ChosenGoneText();

}  // namespace run
