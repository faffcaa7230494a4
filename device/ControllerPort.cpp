#include "device/ControllerPort.h"

#include <algorithm>
#include <cctype>

#include "device/Hid.h"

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

class OneControllerBackend final : public IHidBackend {
  public:
    OneControllerBackend(std::unique_ptr<IHidBackend> inner, ControllerPlace place)
        : m_inner(std::move(inner)), m_place(std::move(place)) {}

    std::vector<std::wstring> EnumerateInterfaces() override {
        std::vector<std::wstring> paths = m_inner->EnumerateInterfaces();
        paths.erase(std::remove_if(paths.begin(), paths.end(),
                                   [this](const std::wstring& path) {
                                       InterfaceFacts facts;
                                       // An interface whose place cannot be told is not ours.
                                       if (!m_inner->Describe(path, facts)) {
                                           return !m_place.port.empty() || path != m_place.path;
                                       }
                                       return !m_place.Matches(path, facts);
                                   }),
                    paths.end());
        return paths;
    }
    std::unique_ptr<IHidConnection> Open(const std::wstring& path, OpenAccess access) override {
        return m_inner->Open(path, access);
    }
    std::unique_ptr<INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink* sink) override {
        return m_inner->RegisterNotification(sink);
    }
    std::wstring LastOpenProblem() override { return m_inner->LastOpenProblem(); }
    bool Describe(const std::wstring& path, InterfaceFacts& facts) override {
        return m_inner->Describe(path, facts) && m_place.Matches(path, facts);
    }

  private:
    std::unique_ptr<IHidBackend> m_inner;
    ControllerPlace m_place;
};

}  // namespace

std::unique_ptr<IHidBackend> MakeOneControllerBackend(std::unique_ptr<IHidBackend> inner,
                                                      ControllerPlace place) {
    return std::make_unique<OneControllerBackend>(std::move(inner), std::move(place));
}

}  // namespace dev
