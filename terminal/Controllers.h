// The controllers attached to the machine (run/Controllers.h) as `list` shows them, and the
// interactive question that chooses among them. A controller that may not be opened is named
// with the udev hint.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/ControllerPort.h"
#include "platform/Clock.h"
#include "run/Controllers.h"
#include "terminal/Console.h"
#include "terminal/Keyboard.h"

namespace term {

using run::BackendFactory;
using run::ControllerFacts;
using run::IdentifyController;
using run::IdentifyControllers;
using run::WirelessVersionText;

// The table on standard output, the problems on standard error (nothing with --json).
void ShowControllers(Console& console, const std::vector<ControllerFacts>& controllers);
// The controllers as one JSON array.
std::string ControllersJson(const std::vector<ControllerFacts>& controllers);

// `orvane-update list`: 0 when every controller was identified, 2 none attached, 4 one may not
// be opened, 1 one did not answer.
int RunList(Console& console, const BackendFactory& makeBackend, plat::IClock& clock,
            std::FILE* out);

// Which controller an update is for, before the dialog is built.
struct ControllerChoice {
    std::optional<int> exitCode;  // set: the program ends with it (the reason is printed)
    std::optional<dev::ControllerPlace> place;  // set: the channel sees this controller alone
};
// --device names one (a path or a port); several attached without --device: --yes refuses
// with the list, the interactive program asks. One or none attached: no choice, the program
// looks for the controller (and waits for one), and follows the one it updates by its port
// from the press of the button on.
ControllerChoice ChooseController(const std::string& device, bool interactive, Console& console,
                                  Keyboard* keyboard, const BackendFactory& makeBackend,
                                  plat::IClock& clock);

// Asks by number which of `count` controllers, listed above, to use: its index, or nullopt when
// the question was cancelled (an empty answer, the end of input, a signal, or one answer too
// many that was none of them).
std::optional<size_t> AskControllerNumber(Console& console, Keyboard& keyboard, size_t count);

// Between updates of the interactive program, several attached: which one the next update is
// for. Lists them by device, port and mode (each is identified once it is chosen, by the
// dialog that updates it) and asks; nullopt when the question was cancelled.
std::optional<dev::ListedController> AskWhichController(
    Console& console, Keyboard& keyboard, const std::vector<dev::ListedController>& controllers);

}  // namespace term
