/*
 * Turns the machine's attached controllers into facts, and a user's device name into a place to
 * follow. IdentifyControllers lists them through one backend, then passes each to
 * IdentifyController, which runs a dialog against a scripted host and gathers the result from the
 * dialog, the host's boxes and the globals g_CurDevVersion and g_bBootMode. Since those globals
 * are shared by successive dialogs, controllers are identified one after another and each one's
 * facts are copied out before the next begins. ListOutcome condenses the facts to one outcome;
 * ChooseByDevice and FollowByPort work on listings and places without a dialog.
 */
#include "run/Controllers.h"

#include "app/globals.h"
#include "app/updateDlg.h"
#include "boot/BootProtocol.h"
#include "platform/Trace.h"
#include "platform/portable/ScriptedHost.h"

namespace run {

std::string WirelessVersionText(uint16_t word) {
    const unsigned version = word & 0xFF;
    const unsigned beta = word >> 8;
    // The remainder is scaled by ten to fill two decimals. Word 0x0312 has low byte 18, giving 1
    // and 80, and high byte 3, so the text is "1.80 beta3"; a high byte of zero adds no suffix.
    std::string text = plat::Format("%u.%02u", version / 10, version % 10 * 10);
    if (beta != 0) text += plat::Format(" beta%u", beta);
    return text;
}

// The state starts as kNotIdentified, so an early return reports that unless a more exact reason
// was set first.
ControllerFacts IdentifyController(const BackendFactory& makeBackend, plat::IClock& clock,
                                   const dev::ListedController& controller) {
    ControllerFacts facts;
    facts.listed = controller;
    DialogServices services;
    services.backend = dev::MakeOneControllerBackend(makeBackend(), controller.Place());
    services.clock = &clock;
    plat::ScriptedHost host;  // every box is answered OK and shown to nobody
    CUpdateDlg dlg(std::move(services));
    // Nothing to follow: the dialog lives for one identification.
    dlg.m_hid.m_bNotifyRegistered = 1;
    // Initialisation is called directly instead of through a modal loop. The host has to be
    // attached first, because the boxes it collects are part of the verdict below.
    host.Attach(dlg);
    dlg.OnInitDialog();
    if (!dlg.m_hid.m_bDevicePresent) {
        // An absent device has two meanings: with a problem text from the backend it could not be
        // opened, without one it stays kNotIdentified.
        const std::wstring problem = dlg.m_hid.Backend().LastOpenProblem();
        if (!problem.empty()) {
            facts.state = ControllerFacts::State::kNoPermission;
            facts.problem = plat::Narrow(problem);
        }
        return facts;
    }
    const uint32_t version = g_CurDevVersion.load();
    bool failureBox = false;
    for (const plat::ScriptedHost::Box& box : host.Boxes()) {
        // Text 14 is the one box that does not count against the identification; a box with any
        // other text fails it, even if a version was read.
        if (box.text != CUpdateDlg::LoadText(14)) failureBox = true;
    }
    if (version == kVersionUnknown || failureBox) return facts;
    facts.state = ControllerFacts::State::kIdentified;
    facts.version = version;
    // In application mode the IDs stay 0 and wirelessVersion stays empty.
    if (g_bBootMode.load()) {
        facts.gamepadProductId = dlg.Identified().productId;
        facts.deviceType = dlg.Identified().deviceType;
        // The wireless module's version word, where the controller has a module to answer.
        uint8_t word[2] = {};
        if (dlg.BootReadFlash(word, sizeof word, boot::kBleVersionAddress)) {
            // Low byte first: bytes 0x12, 0x03 become 0x0312. A failed read leaves the value empty
            // but the controller still counts as identified.
            facts.wirelessVersion = static_cast<uint16_t>(word[0] | word[1] << 8);
        }
    }
    return facts;
}

std::vector<ControllerFacts> IdentifyControllers(const BackendFactory& makeBackend,
                                                 plat::IClock& clock) {
    std::vector<dev::ListedController> listed;
    {
        // The inner scope destroys the listing backend before a dialog gets its own; the listed
        // entries are kept outside it.
        std::unique_ptr<dev::IHidBackend> backend = makeBackend();
        listed = dev::ListControllers(*backend);
    }
    std::vector<ControllerFacts> controllers;
    for (const dev::ListedController& controller : listed) {
        controllers.push_back(IdentifyController(makeBackend, clock, controller));
    }
    return controllers;
}

// One refusal outranks any number of unanswered controllers, so the order of the list does not
// affect the result.
Outcome ListOutcome(const std::vector<ControllerFacts>& controllers) {
    if (controllers.empty()) return Outcome::kNoController;
    bool noPermission = false;
    bool unanswered = false;
    for (const ControllerFacts& c : controllers) {
        noPermission |= c.state == ControllerFacts::State::kNoPermission;
        unanswered |= c.state == ControllerFacts::State::kNotIdentified;
    }
    if (noPermission) return Outcome::kNoPermission;
    if (unanswered) return Outcome::kNotIdentified;
    return Outcome::kNone;
}

bool FollowByPort(dev::FollowedPlace& followed, dev::IHidBackend& backend,
                  const std::wstring& path) {
    if (followed.Get()) return false;
    dev::InterfaceFacts facts;
    // Nothing is followed unless a port is known, so on failure `followed` is left as it was.
    if (!backend.Describe(path, facts) || facts.port.empty()) return false;
    followed.Follow({facts.port, path});
    return true;
}

// The name is tried as a port, then as a path, then as a serial number. Anything IsPortName
// accepts is therefore never compared with the other two.
DeviceChoice ChooseByDevice(const std::string& device,
                            const std::vector<dev::ListedController>& listed) {
    DeviceChoice choice;
    if (!device.empty() && dev::IsPortName(device)) {
        // A port needs no controller there yet: --wait may wait for one to be plugged in.
        choice.kind = DeviceChoice::Kind::kPort;
        choice.place = dev::ControllerPlace{plat::Widen(device), {}};
        return choice;
    }
    if (!device.empty()) {
        for (const dev::ListedController& controller : listed) {
            if (plat::Narrow(controller.path) == device) {
                choice.kind = DeviceChoice::Kind::kListed;
                choice.place = controller.Place();
                return choice;
            }
        }
        // Cheap controllers share a serial number: taking the first of them would update a
        // controller the user did not mean.
        for (const dev::ListedController& controller : listed) {
            if (!controller.facts.serial.empty() &&
                plat::Narrow(controller.facts.serial) == device) {
                choice.sharing.push_back(controller);
            }
        }
        // With one match the list is cleared, so `sharing` is filled only for kSharedSerial. Two
        // controllers with the serial number named give kSharedSerial with both entries and no
        // place.
        if (choice.sharing.size() == 1) {
            choice.kind = DeviceChoice::Kind::kListed;
            choice.place = choice.sharing.front().Place();
            choice.sharing.clear();
        } else {
            choice.kind = choice.sharing.empty() ? DeviceChoice::Kind::kNotFound
                                                 : DeviceChoice::Kind::kSharedSerial;
        }
        return choice;
    }
    // No name was given: an empty list also means kLookForOne, and `place` stays unset in both
    // cases.
    choice.kind =
        listed.size() <= 1 ? DeviceChoice::Kind::kLookForOne : DeviceChoice::Kind::kSeveral;
    return choice;
}

}  // namespace run
