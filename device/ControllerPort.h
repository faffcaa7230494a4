// Several controllers on one machine. A controller is followed by its place: the USB port it is
// plugged into, which stays the same when it re-enumerates under another interface path (a
// mode switch, the restart after an update). The channel is shown only the followed controller,
// so that its search, its presence checks and its removal probe can never reach another one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// Which controller a channel follows, changed while the program runs: none (every interface is
// seen), or the one at a place. Shared by the channel's backend, its event filter's thread and
// whoever decides; safe from any thread.
class FollowedPlace {
  public:
    struct Now {
        std::optional<ControllerPlace> place;
        uint64_t generation = 0;  // changes with every Follow and Release
    };

    FollowedPlace() = default;
    explicit FollowedPlace(std::optional<ControllerPlace> place) : m_place(std::move(place)) {}

    std::optional<ControllerPlace> Get() const { return Look().place; }
    Now Look() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return {m_place, m_generation};
    }
    void Follow(ControllerPlace place) { Set(std::move(place)); }
    void Release() { Set(std::nullopt); }

  private:
    void Set(std::optional<ControllerPlace> place) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_place = std::move(place);
        ++m_generation;
    }

    mutable std::mutex m_lock;
    std::optional<ControllerPlace> m_place;
    uint64_t m_generation = 0;
};

// `inner`, showing only the interfaces at the place `followed` names now (all of them while it
// names none). With a `probe` (a second backend of the same system, used only by the
// notification thread), device events are passed on only when the interfaces at that place
// changed: another controller arriving or leaving (a second controller plugged in, another
// update of an --all run restarting its controller) must not make the dialog identify the
// followed controller again, perhaps just as it restarts itself. Without one, or while no place
// is followed, every event is passed on.
std::unique_ptr<IHidBackend> MakeFollowingBackend(std::unique_ptr<IHidBackend> inner,
                                                  std::shared_ptr<FollowedPlace> followed,
                                                  std::unique_ptr<IHidBackend> probe = nullptr);
// The same, following `place` for good.
std::unique_ptr<IHidBackend> MakeOneControllerBackend(std::unique_ptr<IHidBackend> inner,
                                                      ControllerPlace place,
                                                      std::unique_ptr<IHidBackend> probe = nullptr);

}  // namespace dev
