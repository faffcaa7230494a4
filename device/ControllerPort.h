// Several controllers on one machine. A controller is followed by its place: the USB port it is
// plugged into, which stays the same when it re-enumerates under another interface path (a
// mode switch, the restart after an update). The channel is shown only the chosen controller,
// so that its search, its presence checks and its removal probe can never reach another one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/HidBackend.h"

namespace dev {

// One of the accepted (vendor ID, product ID) pairs; `bootLoader` tells the mode.
bool IsControllerIds(uint16_t vendorId, uint16_t productId, bool* bootLoader = nullptr);

// "1-3", "3-1.2": a USB port as the system names it (bus number, then the port numbers from the
// root hub down, joined by dots).
bool IsPortName(const std::string& text);

// Where a controller is: its USB port, or, where the system tells none (no USB device behind
// the interface), its interface path.
struct ControllerPlace {
    std::wstring port;
    std::wstring path;

    bool Matches(const std::wstring& interfacePath, const InterfaceFacts& facts) const;
    // The port, or the path where no port is known: what the user reads and --device takes.
    std::wstring Name() const { return port.empty() ? path : port; }
};

struct ListedController {
    std::wstring path;
    InterfaceFacts facts;
    bool bootLoader = false;
    ControllerPlace Place() const { return {facts.port, path}; }
};

// The controllers among the interfaces listed now, in the system's order, each place once
// (a controller with several matching interfaces is listed by its first). Opens nothing.
std::vector<ListedController> ListControllers(IHidBackend& backend);

// `inner`, showing only the interfaces at `place`. With a `probe` (a second backend of the same
// system, used only by the notification thread), device events are passed on only when the
// interfaces at `place` changed: another controller arriving or leaving (another update of an
// --all run restarting its controller) must not make the dialog identify this controller again,
// perhaps just as it restarts itself. Without one, every event is passed on.
std::unique_ptr<IHidBackend> MakeOneControllerBackend(std::unique_ptr<IHidBackend> inner,
                                                      ControllerPlace place,
                                                      std::unique_ptr<IHidBackend> probe = nullptr);

}  // namespace dev
