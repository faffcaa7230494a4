// orv-hid-bus: one emulated hidraw bus kept for a whole run of another program's tests, driven
// line by line on standard input. The Wine tests need it: Wine's device services read the
// testbed's folder once, when they start, so every case of a run shares this one bus and plugs
// its own controller into it.
//
// Prints "root <testbed folder>" first (the UMOCKDEV_DIR of the programs to run on the bus),
// then answers each command with one line that starts with "ok" or "error":
//   package <path> <bytes> [boot] writes the two-record package of a pattern image of that size
//                                 (with "boot": only the boot loader's record)
//   plug <boot|app> [latency-us]  unplugs whatever is plugged and plugs a controller that the
//                                 package is for; answers once its node is there
//   unplug-at <report>            the controller leaves the bus on that output report
//   unplug                        the controller leaves now; answers once its node is gone
//   wait-back <mode> <ms>         answers once the controller is on a node again in that mode
//   mark                          its traffic is timed from the next output report on
//   check                         the controller's state: whether its flash holds the image
//                                 byte for byte, its mode and version, and span_ms: the time
//                                 from its first output report (after the last mark) to its last
//   quit
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "package/PackageWriter.h"
#include "platform/Trace.h"
#include "sim/SimController.h"
#include "tests/e2e/HidrawBus.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/ProgramRun.h"

namespace {

// A node appears or goes within milliseconds; this bounds a hung emulation.
constexpr int kNodeLimitMs = 10'000;
// A real controller's time from leaving the bus at its restart to enumerating again.
constexpr int kRestartMs = 300;

using Clock = std::chrono::steady_clock;

// The times of the first and last output reports a controller took: its side of an update.
struct Traffic {
    std::mutex lock;
    std::optional<Clock::time_point> first;
    Clock::time_point last;
};

class Server {
  public:
    Server() : m_hidraw(m_bus) {
        e2e::RestartOnItsPort(m_hidraw, kRestartMs);
        e2e::SetHarnessFaultHandler([](const std::string& what) {
            std::fprintf(stderr, "orv-hid-bus: emulated hidraw: %s\n", what.c_str());
        });
    }
    std::string Root() const { return m_hidraw.RootDir(); }

    std::string Handle(const std::string& line) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "package") return Package(in);
        if (command == "plug") return Plug(in);
        if (command == "unplug-at") return UnplugAt(in);
        if (command == "unplug") return Unplug();
        if (command == "wait-back") return WaitBack(in);
        if (command == "check") return Check();
        if (command == "mark") return Mark();
        return "error unknown command: " + line;
    }

  private:
    std::string Package(std::istringstream& in) {
        std::string path;
        std::string only;
        uint32_t bytes = 0;
        if (!(in >> path >> bytes) || bytes == 0) {
            return "error usage: package <path> <bytes> [boot]";
        }
        in >> only;
        m_image = pkg::PatternImage(bytes, e2e::kImageSeed);
        std::vector<uint8_t> package = e2e::TwoRecordPackage(m_image);
        if (only == "boot") {
            pkg::ImageRecord boot;
            boot.version = e2e::kPackageVersion;
            boot.address = e2e::kImageAddress;
            boot.productId = e2e::kGamepadProductId;
            boot.deviceType = e2e::kDeviceType;
            boot.body = m_image;
            package = pkg::BuildPackage({boot});
        }
        if (!pkg::WritePackageFile(path, package)) {
            return "error cannot write " + path;
        }
        return "ok";
    }

    std::string Plug(std::istringstream& in) {
        std::string mode;
        uint32_t latencyUs = 0;
        in >> mode >> latencyUs;
        if (mode != "boot" && mode != "app") return "error usage: plug <boot|app> [latency-us]";
        if (m_controller && m_controller->IsPlugged()) {
            m_bus.Unplug(*m_controller);
            if (!WaitFor([&] { return m_hidraw.Nodes().empty(); }, kNodeLimitMs)) {
                return "error the last controller's node did not go";
            }
        }
        sim::ControllerConfig config = e2e::MatchingController(
            mode == "boot" ? sim::Mode::kBootLoader : sim::Mode::kApplication);
        config.latencyUs = latencyUs;
        // A long run plugs many controllers: their reports are not kept.
        config.keepLog = false;
        m_controller = &m_bus.Plug(config);
        auto traffic = std::make_shared<Traffic>();
        m_traffic = traffic;
        m_controller->SetReceiveHook([traffic](const std::vector<uint8_t>&) {
            std::lock_guard<std::mutex> hold(traffic->lock);
            const auto now = Clock::now();
            if (!traffic->first) traffic->first = now;
            traffic->last = now;
        });
        if (!WaitFor([&] { return !m_hidraw.Nodes().empty(); }, kNodeLimitMs)) {
            return "error no node for the controller";
        }
        return "ok " + m_hidraw.Nodes().front();
    }

    std::string UnplugAt(std::istringstream& in) {
        int report = 0;
        if (!m_controller || !(in >> report) || report < 1) return "error usage: unplug-at <n>";
        sim::Fault unplug{sim::Fault::Kind::kRemove};
        unplug.fromReport = report;
        m_controller->AddFault(unplug);
        return "ok";
    }

    std::string Unplug() {
        if (!m_controller) return "error no controller";
        if (m_controller->IsPlugged()) m_bus.Unplug(*m_controller);
        if (!WaitFor([&] { return m_hidraw.Nodes().empty(); }, kNodeLimitMs)) {
            return "error the node did not go";
        }
        return "ok";
    }

    std::string WaitBack(std::istringstream& in) {
        std::string mode;
        int ms = 0;
        if (!m_controller || !(in >> mode >> ms)) return "error usage: wait-back <mode> <ms>";
        const sim::Mode want = mode == "boot" ? sim::Mode::kBootLoader : sim::Mode::kApplication;
        const bool back = WaitFor(
            [&] {
                return m_controller->IsPlugged() && m_controller->CurrentMode() == want &&
                       !m_hidraw.Nodes().empty();
            },
            ms);
        return back ? "ok" : "error the controller is not back in " + mode + " mode";
    }

    std::string Mark() {
        if (!m_traffic) return "error no controller";
        std::lock_guard<std::mutex> hold(m_traffic->lock);
        m_traffic->first.reset();
        return "ok";
    }

    std::string Check() {
        if (!m_controller) return "error no controller";
        const std::vector<uint8_t> flash =
            m_controller->ReadFlash(e2e::kImageAddress, static_cast<uint32_t>(m_image.size()));
        std::string holds = "same";
        for (size_t i = 0; i < flash.size(); ++i) {
            if (flash[i] != m_image[i]) {
                holds =
                    plat::Format("differs@0x%08zx", static_cast<size_t>(e2e::kImageAddress) + i);
                break;
            }
        }
        double spanMs = 0;
        if (m_traffic) {
            std::lock_guard<std::mutex> hold(m_traffic->lock);
            if (m_traffic->first) {
                spanMs =
                    std::chrono::duration<double, std::milli>(m_traffic->last - *m_traffic->first)
                        .count();
            }
        }
        return plat::Format(
            "ok flash=%s mode=%s plugged=%d version=0x%08x reports=%d violations=%zu "
            "span_ms=%.1f",
            holds.c_str(), m_controller->CurrentMode() == sim::Mode::kBootLoader ? "boot" : "app",
            m_controller->IsPlugged() ? 1 : 0, m_controller->CurrentVersion(),
            m_controller->ReportsReceived(), m_controller->Violations().size(), spanMs);
    }

    template <typename Done>
    static bool WaitFor(Done done, int limitMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    sim::Bus m_bus;
    e2e::HidrawBus m_hidraw;
    sim::Controller* m_controller = nullptr;
    std::shared_ptr<Traffic> m_traffic;
    std::vector<uint8_t> m_image;
};

}  // namespace

int main(int, char** argv) {
    if (!e2e::RunUnderPreload(argv)) return 1;
    Server server;
    std::cout << "root " << server.Root() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "quit") break;
        if (line.empty()) continue;
        std::cout << server.Handle(line) << std::endl;
    }
    return 0;
}
