/*
 * Shows the attached controllers as a text table or a JSON array, and settles which of them an
 * update is for. IdentifyControllers supplies the facts, Row and ControllersJson turn them into
 * cells or fields, and ShowControllers puts the table on standard output and the problems on
 * standard error. ChooseController first lists without identifying, and identifies only where it
 * has to show the controllers. Its answer is a place, an exit code whose reason is already
 * printed, or neither, which leaves the search to the program.
 */
#include "terminal/Controllers.h"

#include <algorithm>
#include <cstdlib>

#include "app/updateDlg.h"
#include "platform/Trace.h"
#include "terminal/CliTexts.h"
#include "terminal/Outcome.h"
#include "terminal/ProgressLine.h"
#include "terminal/TextLayout.h"

namespace term {
namespace {

// How many answers the controller question takes before it counts as cancelled.
constexpr int kChoiceAttempts = 5;

// Pads with zeros to four lower-case digits: 0x5a gives "005a". The "0x" is left to the caller.
std::string Hex4(uint16_t value) { return plat::Format("%04x", value); }

// A dash stands for a missing port, so that neither a table cell nor an error line has a gap. The
// JSON array sends the empty string instead.
std::string PortText(const ControllerFacts& c) {
    return c.listed.facts.port.empty() ? std::string("-") : Escaped(c.listed.facts.port);
}

// The state is tested first, since the version counts only once the controller was identified. The
// blank marker comes next: it means that there is no firmware and must not be formatted as a
// version.
std::string FirmwareText(const ControllerFacts& c) {
    if (c.state != ControllerFacts::State::kIdentified) return T(Txt::kListUnknown);
    if (c.version == kVersionBlank) return T(Txt::kListNoFirmware);
    return VersionText(c.version);
}

// These names are the "state" values scripts compare with, so they do not go through T(). The
// switch has no default, which lets the compiler warn when a state is added without a name here.
const char* StateName(ControllerFacts::State state) {
    switch (state) {
        case ControllerFacts::State::kIdentified:
            return "identified";
        case ControllerFacts::State::kNoPermission:
            return "no_permission";
        case ControllerFacts::State::kNotIdentified:
            break;
    }
    return "not_identified";
}

// The nine cells stand in the order of kColumns and of the headings in ShowControllers; a cell
// added or moved here needs the same change in both.
std::vector<std::string> Row(const ControllerFacts& c) {
    const bool boot = c.listed.bootLoader;
    const bool known = c.state == ControllerFacts::State::kIdentified;
    const std::string ids = Hex4(c.listed.facts.vendorId) + ":" + Hex4(c.listed.facts.productId);
    // The gamepad's product ID and device type are shown only for a boot loader that was
    // identified. In any other case the fields hold nothing to report, and a dash says so.
    const std::string product = boot && known ? "0x" + Hex4(c.gamepadProductId) : "-";
    const std::string type = boot && known ? plat::Format("%u", unsigned{c.deviceType}) : "-";
    const std::string wireless =
        c.wirelessVersion ? WirelessVersionText(*c.wirelessVersion) : std::string("-");
    const std::string serial =
        c.listed.facts.serial.empty() ? std::string("-") : Escaped(c.listed.facts.serial);
    return {Escaped(c.listed.path),
            PortText(c),
            T(boot ? Txt::kListModeBoot : Txt::kListModeApp),
            ids,
            FirmwareText(c),
            product,
            type,
            wireless,
            serial};
}

// No update for several controllers at once: the refusal, and the controllers it is about.
int RefuseSeveral(Console& console, const std::string& message,
                  const std::vector<ControllerFacts>& controllers) {
    // No branch on the mode is needed: the error goes out in each mode, the event only with
    // --json, and the table's lines only without --json and --quiet.
    console.Error(message);
    console.Event(JsonLine("result")
                      .Str("outcome", OutcomeName(Outcome::kSeveralControllers))
                      .Int("exit_code", ExitCodeOf(Outcome::kSeveralControllers))
                      .Str("message", message)
                      .Raw("controllers", ControllersJson(controllers)));
    ShowControllers(console, controllers);
    return ExitCodeOf(Outcome::kSeveralControllers);
}

// Several controllers answer to the serial number given: each is named by its port (or its
// path, where the system tells none), which --device takes instead.
int RefuseSharedSerial(const std::string& device, const std::vector<dev::ListedController>& sharing,
                       Console& console, const BackendFactory& makeBackend, plat::IClock& clock) {
    std::string places;
    for (const dev::ListedController& c : sharing) {
        if (!places.empty()) places += ", ";
        places += Escaped(c.Place().Name());
    }
    const std::string message = Tf(Txt::kSharedSerial, static_cast<int>(sharing.size()),
                                   Escaped(device).c_str(), places.c_str());
    // This identifies all that is attached, so the result is cut down to the sharing controllers.
    // They are matched by path, because the serial number is just what does not tell them apart.
    // The message was built from the earlier listing: a controller unplugged since then is still
    // counted there but missing from the table.
    std::vector<ControllerFacts> controllers = IdentifyControllers(makeBackend, clock);
    std::erase_if(controllers, [&](const ControllerFacts& c) {
        return std::none_of(sharing.begin(), sharing.end(), [&](const dev::ListedController& s) {
            return s.path == c.listed.path;
        });
    });
    return RefuseSeveral(console, message, controllers);
}

}  // namespace

void ShowControllers(Console& console, const std::vector<ControllerFacts>& controllers) {
    // The count is printed for an empty list too; the headings are not.
    console.Line(Tf(Txt::kListCount, static_cast<int>(controllers.size())));
    if (controllers.empty()) return;
    // Where the terminal has room, each column as wide as its heading's place in the heading
    // line; a narrower terminal gets narrower columns, or each controller folded.
    static const std::vector<TableColumn> kColumns = {{15}, {9}, {12}, {10}, {13},
                                                      {8},  {5}, {11}, {0}};
    std::vector<std::vector<std::string>> rows;
    for (const ControllerFacts& c : controllers) rows.push_back(Row(c));
    // A TableWidth of 0 means no limit, which keeps the columns fixed when the output goes to a
    // script.
    for (const std::string& line : TableLines(Headings(T(Txt::kListColumns)), kColumns, rows, 1,
                                              static_cast<size_t>(console.TableWidth())))
        console.Line(line);
    // The problems follow once the whole table is out, so that they do not land between its rows
    // where both streams reach one terminal. Identified controllers add nothing here.
    for (const ControllerFacts& c : controllers) {
        const std::string path = Escaped(c.listed.path);
        if (c.state == ControllerFacts::State::kNoPermission) {
            console.Error(Tf(Txt::kListNoPermission, path.c_str(), PortText(c).c_str(),
                             Escaped(c.problem).c_str()));
        } else if (c.state == ControllerFacts::State::kNotIdentified) {
            console.Error(Tf(Txt::kListNotIdentified, path.c_str(), PortText(c).c_str()));
        }
    }
}

// Fields that do not apply are left out, not sent as null, so a reader has to look at "state" and
// "mode" before it expects the version or the gamepad fields. An empty list gives "[]".
std::string ControllersJson(const std::vector<ControllerFacts>& controllers) {
    std::string json = "[";
    for (const ControllerFacts& c : controllers) {
        // The opening bracket alone has size 1, so the first object gets no comma and each later
        // one does.
        if (json.size() > 1) json += ",";
        json += "{\"device\":" + JsonString(plat::Narrow(c.listed.path));
        json += ",\"port\":" + JsonString(plat::Narrow(c.listed.facts.port));
        json += ",\"serial\":" + JsonString(plat::Narrow(c.listed.facts.serial));
        json += ",\"mode\":" + JsonString(c.listed.bootLoader ? "boot_loader" : "application");
        json += ",\"vendor_id\":" + std::to_string(c.listed.facts.vendorId);
        json += ",\"product_id\":" + std::to_string(c.listed.facts.productId);
        json += ",\"state\":" + JsonString(StateName(c.state));
        if (c.state == ControllerFacts::State::kIdentified) {
            // Blank firmware sends firmware_present false and no "firmware" text, while
            // version_word still carries the raw value.
            json += ",\"firmware_present\":" +
                    std::string(c.version == kVersionBlank ? "false" : "true");
            if (c.version != kVersionBlank) {
                json += ",\"firmware\":" + JsonString(VersionText(c.version));
            }
            json += ",\"version_word\":" + std::to_string(c.version);
            if (c.listed.bootLoader) {
                json += ",\"gamepad_product_id\":" + std::to_string(c.gamepadProductId);
                json += ",\"device_type\":" + std::to_string(c.deviceType);
            }
            if (c.wirelessVersion) {
                json +=
                    ",\"wireless_firmware\":" + JsonString(WirelessVersionText(*c.wirelessVersion));
                json += ",\"wireless_version_word\":" + std::to_string(*c.wirelessVersion);
            }
        }
        if (!c.problem.empty()) json += ",\"problem\":" + JsonString(c.problem);
        json += "}";
    }
    return json + "]";
}

int RunList(Console& console, const BackendFactory& makeBackend, plat::IClock& clock,
            std::FILE* out) {
    const std::vector<ControllerFacts> controllers = IdentifyControllers(makeBackend, clock);
    if (console.Json()) {
        // The array is the whole answer and no event, so it is written to `out` directly and not
        // through Console::Event. The flush gets it out before the errors below.
        std::fputs((ControllersJson(controllers) + "\n").c_str(), out);
        std::fflush(out);
    } else if (!controllers.empty()) {
        ShowControllers(console, controllers);
    }
    // With nothing attached the table was skipped above, and the error line alone tells it.
    const Outcome outcome = run::ListOutcome(controllers);
    if (outcome == Outcome::kNoController) console.Error(T(Txt::kListNone));
    // Without --json ShowControllers has printed these errors already; running the loop there too
    // would print each one twice.
    if (console.Json()) {
        // The problems are in the array; standard error still says what to do.
        for (const ControllerFacts& c : controllers) {
            if (c.state == ControllerFacts::State::kNoPermission) {
                console.Error(Tf(Txt::kListNoPermission, Escaped(c.listed.path).c_str(),
                                 PortText(c).c_str(), Escaped(c.problem).c_str()));
            }
        }
    }
    return ExitCodeOf(outcome);
}

ControllerChoice ChooseController(const std::string& device, bool interactive, Console& console,
                                  Keyboard* keyboard, const BackendFactory& makeBackend,
                                  plat::IClock& clock) {
    ControllerChoice choice;
    std::vector<dev::ListedController> listed;
    {
        // The block ends the listing backend's life before the factory is handed to
        // IdentifyControllers further down.
        std::unique_ptr<dev::IHidBackend> backend = makeBackend();
        listed = dev::ListControllers(*backend);
    }
    const run::DeviceChoice byDevice = run::ChooseByDevice(device, listed);
    // Copied before the switch because several cases return at once and rely on it; kListed even
    // dereferences it, so that kind has to come with a place.
    choice.place = byDevice.place;
    switch (byDevice.kind) {
        case run::DeviceChoice::Kind::kLookForOne:
        case run::DeviceChoice::Kind::kPort:
            return choice;
        case run::DeviceChoice::Kind::kListed:
            console.Line(Tf(Txt::kUsingController, Escaped(choice.place->Name()).c_str(),
                            Escaped(device).c_str()));
            return choice;
        case run::DeviceChoice::Kind::kNotFound: {
            const std::string message = Tf(Txt::kDeviceNotFound, Escaped(device).c_str());
            console.Error(message);
            console.Event(JsonLine("result")
                              .Str("outcome", OutcomeName(Outcome::kNoController))
                              .Int("exit_code", kExitNoController)
                              .Str("message", message));
            // The table helps the user find the right name for --device. With --json the
            // identification is spared as well, not only the output.
            if (!console.Json()) ShowControllers(console, IdentifyControllers(makeBackend, clock));
            choice.exitCode = kExitNoController;
            return choice;
        }
        case run::DeviceChoice::Kind::kSharedSerial:
            choice.exitCode =
                RefuseSharedSerial(device, byDevice.sharing, console, makeBackend, clock);
            return choice;
        // The one kind that leaves the switch; each of the others has returned.
        case run::DeviceChoice::Kind::kSeveral:
            break;
    }

    const std::vector<ControllerFacts> controllers = IdentifyControllers(makeBackend, clock);
    // Asking needs both the interactive mode and a keyboard. This test is also what makes
    // `*keyboard` below valid.
    if (!interactive || !keyboard) {
        const std::string message =
            Tf(Txt::kSeveralControllers, static_cast<int>(controllers.size()));
        choice.exitCode = RefuseSeveral(console, message, controllers);
        return choice;
    }
    console.Line(T(Txt::kChooseController));
    ShowControllers(console, controllers);
    // The table has no number column, so the numbers to choose from are listed below it, starting
    // at 1.
    for (size_t i = 0; i < controllers.size(); ++i) {
        console.Line(plat::Format("  %zu) %s", i + 1, Escaped(controllers[i].listed.path).c_str()));
    }
    const std::optional<size_t> number =
        AskControllerNumber(console, *keyboard, controllers.size());
    if (!number) {
        console.Line(T(Txt::kResCancelled));
        choice.exitCode = kExitNotTaken;
        return choice;
    }
    // The number is already an index from 0, and `controllers` has not changed since it was shown,
    // so it still points at the row the user saw.
    const dev::ListedController& chosen = controllers[*number].listed;
    choice.place = chosen.Place();
    console.Line(Tf(Txt::kUsingController, Escaped(chosen.Place().Name()).c_str(),
                    Escaped(chosen.path).c_str()));
    return choice;
}

std::optional<size_t> AskControllerNumber(Console& console, Keyboard& keyboard, size_t count) {
    // Held over all attempts, so that no other holder of this lock can read a line between a
    // prompt and its answer.
    std::lock_guard<std::mutex> keys(keyboard.Lock());
    for (int attempt = 0; attempt < kChoiceAttempts; ++attempt) {
        console.Ask(T(Txt::kPromptControllerNumber));
        const Keyboard::LineRead read = keyboard.ReadLine();
        // Closed right after the read and before any return: what other threads print is held from
        // Ask on, and an early return would leave it held.
        console.EndQuestion();
        if (!read.line || read.line->empty()) return std::nullopt;
        char* end = nullptr;
        // With three controllers "2" gives index 1. "0" and "4" are out of range, "2x" stops the
        // parse before the end, "abc" yields 0, and a number too large for the type becomes
        // ULONG_MAX; each of these costs an attempt.
        const unsigned long number = std::strtoul(read.line->c_str(), &end, 10);
        if (*end == '\0' && number >= 1 && number <= count) return number - 1;
        console.Line(Tf(Txt::kNotAChoice, static_cast<int>(count)));
    }
    // Reached only when every attempt was a wrong answer; a cancelled question has returned
    // without this line.
    console.Line(Tf(Txt::kControllerGivenUp, kChoiceAttempts));
    return std::nullopt;
}

std::optional<dev::ListedController> AskWhichController(
    Console& console, Keyboard& keyboard, const std::vector<dev::ListedController>& controllers) {
    console.Line(T(Txt::kChooseController));
    for (size_t i = 0; i < controllers.size(); ++i) {
        const dev::ListedController& c = controllers[i];
        // Each row is built from the listing alone, so no backend is needed here.
        console.Line(Tf(Txt::kControllerChoiceRow, static_cast<int>(i + 1), Escaped(c.path).c_str(),
                        Escaped(c.Place().Name()).c_str(),
                        T(c.bootLoader ? Txt::kListModeBoot : Txt::kListModeApp)));
    }
    const std::optional<size_t> number = AskControllerNumber(console, keyboard, controllers.size());
    if (!number) return std::nullopt;
    const dev::ListedController& chosen = controllers[*number];
    console.Line(Tf(Txt::kUsingController, Escaped(chosen.Place().Name()).c_str(),
                    Escaped(chosen.path).c_str()));
    // Returned as a copy, so the result does not depend on the caller's vector.
    return chosen;
}

}  // namespace term
