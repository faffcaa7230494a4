#include "device/ControllerPort.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "device/Hid.h"
#include "platform/DialogHost.h"
#include "platform/Trace.h"

namespace dev {

bool IsControllerIds(uint16_t vendorId, uint16_t productId, bool* bootLoader) {
    const bool boot = vendorId == kOwnVendorId && productId == kBootProductId;
    const bool app =
        (vendorId == kStVendorId || vendorId == kOwnVendorId) && productId == kAppProductId;
    if (bootLoader) *bootLoader = boot;
    return boot || app;
}

bool IsPortName(const std::string& text) {
    // bus "-" port ("." port)*, every number without sign.
    const size_t dash = text.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == text.size()) return false;
    for (size_t i = 0; i < dash; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    bool digitBefore = false;
    for (size_t i = dash + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digitBefore = true;
        } else if (c == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

bool ControllerPlace::Matches(const std::wstring& interfacePath,
                              const InterfaceFacts& facts) const {
    // A place with a port is matched by the port alone: the path changes as the controller
    // re-enumerates, and another controller may get the old path meanwhile.
    if (!port.empty()) return facts.port == port;
    return interfacePath == path;
}

std::vector<ListedController> ListControllers(IHidBackend& backend) {
    std::vector<ListedController> controllers;
    for (const std::wstring& path : backend.EnumerateInterfaces()) {
        ListedController controller;
        controller.path = path;
        if (!backend.Describe(path, controller.facts)) continue;
        if (!IsControllerIds(controller.facts.vendorId, controller.facts.productId,
                             &controller.bootLoader)) {
            continue;
        }
        const bool placeListed =
            !controller.facts.port.empty() &&
            std::any_of(controllers.begin(), controllers.end(), [&](const ListedController& c) {
                return c.facts.port == controller.facts.port;
            });
        if (!placeListed) controllers.push_back(std::move(controller));
    }
    return controllers;
}

namespace {

// The interfaces at `place`, or every one where no place is followed.
std::vector<std::wstring> PathsAt(IHidBackend& backend,
                                  const std::optional<ControllerPlace>& place) {
    std::vector<std::wstring> paths = backend.EnumerateInterfaces();
    if (!place) return paths;
    paths.erase(std::remove_if(paths.begin(), paths.end(),
                               [&](const std::wstring& path) {
                                   InterfaceFacts facts;
                                   // An interface whose place cannot be told is not ours.
                                   if (!backend.Describe(path, facts)) {
                                       return !place->port.empty() || path != place->path;
                                   }
                                   return !place->Matches(path, facts);
                               }),
                paths.end());
    return paths;
}

// How often the place is looked at between device events. The udev monitor can lose events (its
// netlink buffer overflows when many devices re-enumerate at once, as on a line updating many
// controllers); a controller that restarts is then still noticed within this time.
constexpr auto kPlaceProbeInterval = std::chrono::milliseconds(500);

// Passes on an event only when it is about the followed place: an arrival only when an
// interface appeared there that was not there at the last look, or the system announces one
// that is there (the arrival of another controller would make the dialog identify this one
// again, perhaps just as it restarts), a removal only when it is of an interface there (or the
// system did not say which), or when a look finds one gone. Between
// events it looks at the place itself and posts what it finds changed. While no place is
// followed every event is passed on; when the followed place changes, the first event after it
// is passed on (the last look was of another place) and the looks start afresh. Its own thread
// and the notification thread share the probe backend and the state, under m_lock.
class PlaceEventFilter final : public IInterfaceEventSink {
  public:
    PlaceEventFilter(plat::IDeviceEventSink* target, std::unique_ptr<IHidBackend> probe,
                     std::shared_ptr<FollowedPlace> followed)
        : m_target(target), m_probe(std::move(probe)), m_followed(std::move(followed)) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            Rebase();
        }
        m_thread = std::thread([this] { Watch(); });
    }
    ~PlaceEventFilter() override {
        {
            std::lock_guard<std::mutex> guard(m_stopLock);
            m_stop = true;
        }
        m_stopWake.notify_all();
        m_thread.join();
    }
    PlaceEventFilter(const PlaceEventFilter&) = delete;
    PlaceEventFilter& operator=(const PlaceEventFilter&) = delete;

    void PostDeviceChange(uint32_t code) override { PostInterfaceChange(code, {}); }
    void* NotificationWindow() override { return m_target->NotificationWindow(); }

    void PostInterfaceChange(uint32_t code, const std::wstring& path) override {
        bool pass = false;
        bool leftToo = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const bool rebased = !m_place || m_followed->Look().generation != m_generation;
            if (rebased) Rebase();
            if (!m_place) {
                pass = true;
            } else if (code == plat::kDbtDeviceArrival) {
                // A path that comes back is new again, whatever was seen of it before.
                EraseKeysOf(m_gone, path);
                const Change change = LookLocked();
                pass = change.appeared || rebased || ListedLocked(path);
                // The look may find an interface gone whose own removal is still on its way:
                // that removal will find it no longer listed, so it is told now.
                leftToo = change.vanished;
            } else {
                // The node may still be listed for a moment: it counts as gone from now on.
                bool ours = path.empty();
                for (auto key = m_last.begin(); key != m_last.end();) {
                    if (!path.empty() && PathOf(*key) == path) {
                        ours = true;
                        m_gone.insert(*key);
                        key = m_last.erase(key);
                    } else {
                        ++key;
                    }
                }
                pass = ours || rebased;
            }
        }
        if (leftToo) {
            ORV_TRACE("Hid", "seen on an arrival: an interface left\n");
            m_target->PostDeviceChange(plat::kDbtDeviceRemoveComplete);
        }
        if (!pass) {
            ORV_TRACE("Hid", "event 0x%x elsewhere: not this controller's\n", code);
            return;
        }
        m_target->PostDeviceChange(code);
    }

  private:
    struct Change {
        bool appeared = false;
        bool vanished = false;
    };

    static std::wstring PathOf(const std::wstring& key) { return key.substr(0, key.rfind(L'|')); }
    // Whether the last look saw `path` at the place. The system's arrival of an interface there
    // is passed on even when a look between events saw it first: a look can list a node before
    // it may be opened (before udev has made it the user's), and the dialog's try then failed;
    // the arrival is the news that it is ready.
    bool ListedLocked(const std::wstring& path) const {
        if (path.empty()) return false;
        return std::any_of(m_last.begin(), m_last.end(),
                           [&](const std::wstring& key) { return PathOf(key) == path; });
    }
    static void EraseKeysOf(std::set<std::wstring>& keys, const std::wstring& path) {
        for (auto key = keys.begin(); key != keys.end();) {
            key = !path.empty() && PathOf(*key) == path ? keys.erase(key) : std::next(key);
        }
    }

    // Each interface by its path and its IDs: a mode switch may bring the same path back.
    std::set<std::wstring> Now() {
        std::set<std::wstring> keys;
        for (const std::wstring& path : PathsAt(*m_probe, m_place)) {
            InterfaceFacts facts;
            m_probe->Describe(path, facts);
            keys.insert(path + L"|" + std::to_wstring(facts.vendorId) + L":" +
                        std::to_wstring(facts.productId));
        }
        return keys;
    }

    // The place followed now, looked at afresh.
    void Rebase() {
        const FollowedPlace::Now followed = m_followed->Look();
        m_place = followed.place;
        m_generation = followed.generation;
        m_gone.clear();
        m_last.clear();
        if (m_place) m_last = Now();
    }

    Change LookLocked() {
        if (!m_place || m_followed->Look().generation != m_generation) {
            Rebase();
            return {};
        }
        std::set<std::wstring> now = Now();
        // A removed interface that is no longer listed is gone for good.
        for (auto key = m_gone.begin(); key != m_gone.end();) {
            key = now.count(*key) ? std::next(key) : m_gone.erase(key);
        }
        for (const std::wstring& key : m_gone) now.erase(key);
        Change change;
        for (const std::wstring& key : now) change.appeared |= m_last.count(key) == 0;
        for (const std::wstring& key : m_last) change.vanished |= now.count(key) == 0;
        m_last = std::move(now);
        return change;
    }

    void Watch() {
        std::unique_lock<std::mutex> stop(m_stopLock);
        while (!m_stopWake.wait_for(stop, kPlaceProbeInterval, [this] { return m_stop; })) {
            stop.unlock();
            Change change;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                change = LookLocked();
            }
            if (change.vanished) {
                ORV_TRACE("Hid", "seen between events: an interface left\n");
                m_target->PostDeviceChange(plat::kDbtDeviceRemoveComplete);
            }
            if (change.appeared) {
                ORV_TRACE("Hid", "seen between events: an interface arrived\n");
                m_target->PostDeviceChange(plat::kDbtDeviceArrival);
            }
            stop.lock();
        }
    }

    plat::IDeviceEventSink* m_target;
    std::unique_ptr<IHidBackend> m_probe;
    std::shared_ptr<FollowedPlace> m_followed;
    std::mutex m_lock;
    // The place at the last look and the generation it was followed in.
    std::optional<ControllerPlace> m_place;
    uint64_t m_generation = 0;
    std::set<std::wstring> m_last;  // the interfaces at the place at the last look
    std::set<std::wstring> m_gone;  // removed by an event, perhaps still listed for a moment
    std::mutex m_stopLock;
    std::condition_variable m_stopWake;
    bool m_stop = false;
    std::thread m_thread;
};

// The platform's registration and the filter it posts to, released in that order.
struct FilteredRegistration final : INotifyRegistration {
    std::unique_ptr<PlaceEventFilter> filter;
    std::unique_ptr<INotifyRegistration> inner;
    ~FilteredRegistration() override { inner.reset(); }
};

class FollowingBackend final : public IHidBackend {
  public:
    FollowingBackend(std::unique_ptr<IHidBackend> inner, std::shared_ptr<FollowedPlace> followed,
                     std::unique_ptr<IHidBackend> probe)
        : m_inner(std::move(inner)), m_followed(std::move(followed)), m_probe(std::move(probe)) {}

    std::vector<std::wstring> EnumerateInterfaces() override {
        return PathsAt(*m_inner, m_followed->Get());
    }
    std::unique_ptr<IHidConnection> Open(const std::wstring& path, OpenAccess access) override {
        return m_inner->Open(path, access);
    }
    std::unique_ptr<INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink* sink) override {
        if (!m_probe || !sink) return m_inner->RegisterNotification(sink);
        auto registration = std::make_unique<FilteredRegistration>();
        registration->filter =
            std::make_unique<PlaceEventFilter>(sink, std::move(m_probe), m_followed);
        registration->inner = m_inner->RegisterNotification(registration->filter.get());
        // Without the system's notifications the filter's own looks still follow the place.
        if (!registration->inner) ORV_TRACE("Hid", "no device notifications; looking only\n");
        return registration;
    }
    std::wstring LastOpenProblem() override { return m_inner->LastOpenProblem(); }
    bool Describe(const std::wstring& path, InterfaceFacts& facts) override {
        const std::optional<ControllerPlace> place = m_followed->Get();
        return m_inner->Describe(path, facts) && (!place || place->Matches(path, facts));
    }

  private:
    std::unique_ptr<IHidBackend> m_inner;
    std::shared_ptr<FollowedPlace> m_followed;
    std::unique_ptr<IHidBackend> m_probe;
};

}  // namespace

std::unique_ptr<IHidBackend> MakeFollowingBackend(std::unique_ptr<IHidBackend> inner,
                                                  std::shared_ptr<FollowedPlace> followed,
                                                  std::unique_ptr<IHidBackend> probe) {
    return std::make_unique<FollowingBackend>(std::move(inner), std::move(followed),
                                              std::move(probe));
}

std::unique_ptr<IHidBackend> MakeOneControllerBackend(std::unique_ptr<IHidBackend> inner,
                                                      ControllerPlace place,
                                                      std::unique_ptr<IHidBackend> probe) {
    return MakeFollowingBackend(std::move(inner), std::make_shared<FollowedPlace>(std::move(place)),
                                std::move(probe));
}

}  // namespace dev
