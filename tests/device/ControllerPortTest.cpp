// Several controllers: which interfaces are controllers, and a channel that sees one of them
// alone, followed by its USB port when it comes back under another path.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "device/ControllerPort.h"
#include "device/Hid.h"
#include "tests/device/FakeHidBackend.h"

namespace {

using orvtest::FakeHidBackend;
using orvtest::FakeHidState;

TEST(ControllerPort, PortNamesAreBusDashPortsJoinedByDots) {
    const struct {
        const char* text;
        bool port;
    } rows[] = {
        {"1-3", true},     {"3-1.2", true}, {"12-10.4.1", true}, {"/dev/hidraw0", false},
        {"1-", false},     {"-3", false},   {"1-3.", false},     {"1-.3", false},
        {"1-3..2", false}, {"a-3", false},  {"1-3a", false},     {"13", false},
        {"", false},       {"usb1", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(dev::IsPortName(row.text), row.port) << row.text;
    }
}

TEST(ControllerPort, ListsTheControllersByPortAndLeavesOtherDevicesOut) {
    auto state = std::make_shared<FakeHidState>();
    state->Add(L"/dev/hidraw0", 0x046d, 0xc077).port = L"1-1";  // a mouse
    state->Add(L"/dev/hidraw1", kOwnVendorId, kBootProductId).port = L"1-2";
    state->Add(L"/dev/hidraw2", kStVendorId, kAppProductId).port = L"1-3";
    state->Add(L"/dev/hidraw3", kStVendorId, kBootProductId).port = L"1-4";  // not accepted
    // A second interface of the controller at 1-3: the controller is listed once.
    state->Add(L"/dev/hidraw4", kStVendorId, kAppProductId).port = L"1-3";
    FakeHidBackend backend(state);

    const std::vector<dev::ListedController> listed = dev::ListControllers(backend);

    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].path, L"/dev/hidraw1");
    EXPECT_TRUE(listed[0].bootLoader);
    EXPECT_EQ(listed[0].Place().Name(), L"1-2");
    EXPECT_EQ(listed[1].path, L"/dev/hidraw2");
    EXPECT_FALSE(listed[1].bootLoader);
    // Listing opens nothing.
    EXPECT_TRUE(state->opens.empty());
}

// Two controllers in their boot loaders, at 1-1 and 1-2, and a channel that follows the second.
struct TwoControllers {
    std::shared_ptr<FakeHidState> state = [] {
        auto made = std::make_shared<FakeHidState>();
        made->Add(L"/dev/hidraw0", kOwnVendorId, kBootProductId).port = L"1-1";
        made->Add(L"/dev/hidraw1", kOwnVendorId, kBootProductId).port = L"1-2";
        return made;
    }();
    CHid hid{dev::MakeOneControllerBackend(std::make_unique<FakeHidBackend>(state),
                                           {L"1-2", L"/dev/hidraw1"})};
    TwoControllers() { hid.m_bNotifyRegistered = 1; }
};

TEST(ControllerPort, TheChannelFindsTheChosenControllerNotTheFirst) {
    TwoControllers two;
    auto& state = two.state;
    CHid& hid = two.hid;

    ASSERT_EQ(hid.CheckDevice(), 1);
    EXPECT_EQ(hid.m_DevicePath, L"/dev/hidraw1");
    for (const auto& open : state->opens) EXPECT_NE(open.first, L"/dev/hidraw0");
}

TEST(ControllerPort, ARestartedControllerIsFollowedByItsPortNeverToAnother) {
    TwoControllers two;
    auto& state = two.state;
    CHid& hid = two.hid;
    ASSERT_EQ(hid.CheckDevice(), 1);

    // The chosen controller restarts into its application firmware: its old node goes, and
    // the other controller takes the old path before the chosen one comes back on a new one.
    state->interfaces.clear();
    state->Add(L"/dev/hidraw1", kOwnVendorId, kBootProductId).port = L"1-1";
    EXPECT_EQ(hid.CheckDevice(), 0);
    EXPECT_EQ(hid.IsInterfaceListed(L"/dev/hidraw1"), 0);

    state->Add(L"/dev/hidraw5", kOwnVendorId, kAppProductId).port = L"1-2";
    ASSERT_EQ(hid.CheckDevice(), 1);
    EXPECT_EQ(hid.m_DevicePath, L"/dev/hidraw5");
}

// The place followed can change while the channel lives: nothing followed (the first
// controller found), then the updated one for its update, never another while it restarts,
// then nothing again for the next update.
TEST(ControllerPort, TheFollowedPlaceDecidesWhatTheChannelSeesWhileItRuns) {
    auto state = std::make_shared<FakeHidState>();
    state->Add(L"/dev/hidraw0", kOwnVendorId, kBootProductId).port = L"1-1";
    auto followed = std::make_shared<dev::FollowedPlace>();
    CHid hid(dev::MakeFollowingBackend(std::make_unique<FakeHidBackend>(state), followed));
    hid.m_bNotifyRegistered = 1;
    ASSERT_EQ(hid.CheckDevice(), 1);
    EXPECT_EQ(hid.m_DevicePath, L"/dev/hidraw0");

    const uint64_t before = followed->Look().generation;
    followed->Follow({L"1-1", L"/dev/hidraw0"});
    EXPECT_NE(followed->Look().generation, before);
    // It restarts; meanwhile a second controller is plugged in and takes the lowest node.
    state->interfaces.clear();
    state->Add(L"/dev/hidraw0", kOwnVendorId, kAppProductId).port = L"1-2";
    EXPECT_EQ(hid.CheckDevice(), 0);
    state->Add(L"/dev/hidraw1", kOwnVendorId, kAppProductId).port = L"1-1";
    ASSERT_EQ(hid.CheckDevice(), 1);
    EXPECT_EQ(hid.m_DevicePath, L"/dev/hidraw1");
    dev::InterfaceFacts facts;
    EXPECT_FALSE(hid.Backend().Describe(L"/dev/hidraw0", facts));

    followed->Release();
    ASSERT_EQ(hid.CheckDevice(), 1);
    EXPECT_EQ(hid.m_DevicePath, L"/dev/hidraw0");
    EXPECT_TRUE(hid.Backend().Describe(L"/dev/hidraw0", facts));
    EXPECT_EQ(facts.port, L"1-2");
}

TEST(ControllerPort, WithoutAPortTheControllerIsFollowedByItsPathAlone) {
    auto state = std::make_shared<FakeHidState>();
    state->Add(L"/dev/hidraw0", kOwnVendorId, kBootProductId);
    state->Add(L"/dev/hidraw1", kOwnVendorId, kBootProductId);
    CHid hid(dev::MakeOneControllerBackend(std::make_unique<FakeHidBackend>(state),
                                           {L"", L"/dev/hidraw1"}));
    hid.m_bNotifyRegistered = 1;

    ASSERT_EQ(hid.CheckDevice(), 1);
    EXPECT_EQ(hid.m_DevicePath, L"/dev/hidraw1");
    state->interfaces.erase(state->interfaces.begin() + 1);
    EXPECT_EQ(hid.CheckDevice(), 0);
}

// Device events while a place is followed: an arrival elsewhere is not this controller's; one
// at the place is passed on, also when a look between events saw the interface first (it may
// have been listed before it could be opened, and the dialog's try then failed).
TEST(ControllerPort, ArrivalsAtTheFollowedPlaceAreAlwaysPassedOnAndOthersNot) {
    // Records the events the filter passes on from the thread that posts to it; its own looks
    // between events post from its thread and are left out.
    struct Sink : plat::IDeviceEventSink {
        std::thread::id poster = std::this_thread::get_id();
        std::atomic<int> arrivals{0};
        void PostDeviceChange(uint32_t code) override {
            if (code == plat::kDbtDeviceArrival && std::this_thread::get_id() == poster) {
                ++arrivals;
            }
        }
    } sink;
    // The filter's own looks run on its thread: they see the interfaces under the test's lock.
    class LockedProbe final : public dev::IHidBackend {
      public:
        LockedProbe(std::shared_ptr<FakeHidState> state, std::mutex& lock)
            : m_inner(std::move(state)), m_lock(lock) {}
        std::vector<std::wstring> EnumerateInterfaces() override {
            std::lock_guard<std::mutex> guard(m_lock);
            return m_inner.EnumerateInterfaces();
        }
        std::unique_ptr<dev::IHidConnection> Open(const std::wstring&, dev::OpenAccess) override {
            return nullptr;
        }
        std::unique_ptr<dev::INotifyRegistration> RegisterNotification(
            plat::IDeviceEventSink*) override {
            return nullptr;
        }
        bool Describe(const std::wstring& path, dev::InterfaceFacts& facts) override {
            std::lock_guard<std::mutex> guard(m_lock);
            return m_inner.Describe(path, facts);
        }

      private:
        FakeHidBackend m_inner;
        std::mutex& m_lock;
    };
    std::mutex stateLock;
    auto state = std::make_shared<FakeHidState>();
    state->Add(L"/dev/hidraw0", kOwnVendorId, kBootProductId).port = L"1-2";
    auto followed = std::make_shared<dev::FollowedPlace>();
    followed->Follow({L"1-2", L"/dev/hidraw0"});
    auto backend = dev::MakeFollowingBackend(std::make_unique<FakeHidBackend>(state), followed,
                                             std::make_unique<LockedProbe>(state, stateLock));
    const auto change = [&](const std::function<void()>& what) {
        std::lock_guard<std::mutex> guard(stateLock);
        what();
    };
    auto registration = backend->RegisterNotification(&sink);
    ASSERT_NE(registration, nullptr);
    auto* events = dynamic_cast<dev::IInterfaceEventSink*>(state->registeredSink);
    ASSERT_NE(events, nullptr);

    // The controller restarts: its node goes and comes back under another path.
    change([&] { state->interfaces.clear(); });
    events->PostInterfaceChange(plat::kDbtDeviceRemoveComplete, L"/dev/hidraw0");
    change([&] { state->Add(L"/dev/hidraw1", kOwnVendorId, kAppProductId).port = L"1-2"; });
    events->PostInterfaceChange(plat::kDbtDeviceArrival, L"/dev/hidraw1");
    EXPECT_EQ(sink.arrivals.load(), 1);
    // Announced again once it may be opened: passed on again.
    events->PostInterfaceChange(plat::kDbtDeviceArrival, L"/dev/hidraw1");
    EXPECT_EQ(sink.arrivals.load(), 2);
    // Another controller plugged in elsewhere.
    change([&] { state->Add(L"/dev/hidraw2", kOwnVendorId, kBootProductId).port = L"1-3"; });
    events->PostInterfaceChange(plat::kDbtDeviceArrival, L"/dev/hidraw2");
    EXPECT_EQ(sink.arrivals.load(), 2);
}

}  // namespace
