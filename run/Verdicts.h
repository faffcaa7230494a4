// The run's verdicts in words, one text each in res/verdict_texts.inc (English and Chinese):
// each class of package refusal with what to do, how the controller came back after an update,
// a controller that may not be opened, several controllers. Facts in, the text out; every
// front end says the same, adding only its own ending (Again).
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

// How a front end starts an update once more, in both languages: a window names its button,
// the terminal its command. It ends the texts that say what to do.
struct Again {
    const char* en;
    const char* zh;
};
inline constexpr Again kAgainInWindow{"press \"USB Update\" again", "再次点击“USB 升级”"};
// `text` with {again} said as `again` does, in the user's language.
std::string WithAgain(std::string text, const Again& again);

// Why the chosen package cannot be used, and what to do; empty when it can. A package that is
// older or the same version is no refusal of this table's: a window asks, the terminal names
// its own option.
std::string RefusalText(const PackageVerdict& verdict, const Again& again = kAgainInWindow);

// The controller's return after a successful update. `seen` and `expected` as the watch
// reports them; empty for kUpdated, which the success label says (NowRunsText).
std::string ReturnText(Outcome outcome, const ReturnSeen& seen, uint32_t expected,
                       const Again& again = kAgainInWindow);
std::string NowRunsText(uint32_t version);

// A controller is there, but the system would not let it be opened: what it said to do.
std::string NoPermissionText(const std::string& problem);
// The controller could not be opened at the press: nothing was written.
std::string OpenFailedText(const Again& again = kAgainInWindow);

// Several controllers: the question, one line of its list, and the chosen one gone.
std::string ChooseQuestionText();
std::string ChooseItemText(const dev::ListedController& controller);
std::string ChosenGoneText();

}  // namespace run
