// The controllers attached to the machine: what each one is, and which one a run is for.
// Identification only: each controller is asked who it is and which firmware it runs, one at a
// time, through a dialog of its own that sees nothing but that controller; none is ever
// changed. A controller that may not be opened is noted with what the system said, and not
// touched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/ControllerPort.h"
#include "platform/Clock.h"
#include "run/Outcome.h"

namespace run {

// Makes a fresh backend of the system's HID stack (one per dialog).
using BackendFactory = std::function<std::unique_ptr<dev::IHidBackend>()>;

struct ControllerFacts {
    enum class State { kIdentified, kNoPermission, kNotIdentified };
    dev::ListedController listed;
    State state = State::kNotIdentified;
    uint32_t version = 0;  // the firmware's version word (0xFFFFFFFF: no firmware)
    // Boot-loader mode: what get-info reports.
    uint16_t gamepadProductId = 0;
    uint8_t deviceType = 0;
    std::optional<uint16_t> wirelessVersion;  // the wireless module's 16-bit version word
    std::string problem;                      // kNoPermission: what to do about it
};

// "1.50", "1.80 beta3": the wireless module's version word (low byte: version times 10).
std::string WirelessVersionText(uint16_t word);

ControllerFacts IdentifyController(const BackendFactory& makeBackend, plat::IClock& clock,
                                   const dev::ListedController& controller);
std::vector<ControllerFacts> IdentifyControllers(const BackendFactory& makeBackend,
                                                 plat::IClock& clock);

// What listing them ends with: updated (0) when every controller was identified, no controller,
// no permission when one may not be opened, failed when one did not answer.
Outcome ListOutcome(const std::vector<ControllerFacts>& controllers);

// Which controller a run is for, from what the user named (a path, a port, a USB serial
// number, or nothing) and
// what is attached.
struct DeviceChoice {
    enum class Kind {
        kLookForOne,    // one or none attached: the run looks for the controller (and waits)
        kPort,          // a port: followed from the start, whether a controller is there yet
        kListed,        // the attached controller at the path named, or with the serial number
        kNotFound,      // nothing attached at the path named
        kSeveral,       // several attached and none named: the user chooses, or the run refuses
        kSharedSerial,  // several attached with the serial number named: only a port tells
    };
    Kind kind = Kind::kLookForOne;
    std::optional<dev::ControllerPlace> place;   // kPort, kListed
    std::vector<dev::ListedController> sharing;  // kSharedSerial: those with the serial number
};
DeviceChoice ChooseByDevice(const std::string& device,
                            const std::vector<dev::ListedController>& listed);

// At the press of the button, with nothing followed yet: from here on the controller at
// `path` is followed by its USB port, so that its restart, the check of its return and every
// later identification never take another controller for it. False when `followed` already
// follows one, or the system tells no port for it (then only the path is known, and the
// restart changes it: such a controller is looked for wherever it comes back).
bool FollowByPort(dev::FollowedPlace& followed, dev::IHidBackend& backend,
                  const std::wstring& path);

}  // namespace run
