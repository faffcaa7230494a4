// Makes the recordings in tests/recordings from the simulated controller, in virtual time, so
// that the same source gives the same files byte for byte: one per behaviour that matters, each
// with its small package. tools/record-all.sh runs it; the tests replay each recording with the
// Linux program (`orvane-update --replay`).
//
// Each run is the one `orvane-update update NAME.dat --yes` (or `list`) makes: the program's
// start identifies the controller, the button is pressed, every box is answered with OK, and the
// controller's return after the update is awaited; the result is judged as the program judges
// it (run/).
//
//   orv_record_scenarios FOLDER [NAME...]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/resource.h"
#include "device/RecordingBackend.h"
#include "orv_version.h"
#include "package/Sha256.h"
#include "run/Controllers.h"
#include "run/UpdateEnd.h"
#include "tests/support/Harness.h"
#include "tests/support/PackageBuilder.h"

namespace {

using orvtest::Harness;
using orvtest::PackageBuilder;

// 0x6E is 110, read as 1.10. Judge passes the same constant to JudgeReturn, so the version the
// packages carry and the version expected of the returning controller cannot drift apart.
constexpr uint32_t kNewVersion = 0x6E;  // 1.10, newer than the simulated controller's 1.02

// Where a recorder's lines go. The recorder owns it through the unique_ptr made in Record. Binary
// mode keeps line ends the same on each platform, which the byte-for-byte promise needs, and
// truncation makes a new run replace an old recording instead of adding to it.
class FileOutput final : public dev::IRecordingOutput {
  public:
    explicit FileOutput(std::string path) : m_out(path, std::ios::binary | std::ios::trunc) {}
    // Flushing before the test makes the result cover this write and not just the buffering of it.
    // A stream that has failed stays failed, so after a file that could not be opened, or one
    // failed write, each later call returns false as well.
    bool Append(const std::string& lines) override {
        m_out << lines;
        m_out.flush();
        return static_cast<bool>(m_out);
    }
    std::string Problem() const override { return "cannot write"; }

  private:
    std::ofstream m_out;
};

// The table in Scenarios fills this by position, so a member added in the middle shifts the values
// after it. closedAtOnce comes last and has a default, so the table can leave it out. Record looks
// at closedAtOnce first and at an empty package second, and takes the update path when neither
// holds.
struct Scenario {
    const char* name;
    const char* what;
    sim::ControllerConfig controller;
    // Given to the first controller after it is plugged in and before the program starts, so the
    // numbering of reports includes those of the identification.
    std::vector<sim::Fault> faults;
    std::vector<uint8_t> package;  // empty: `list`
    // After the program's start, before the button is pressed.
    std::function<void(Harness&, sim::Controller&)> beforePress;
    // A second controller on the bus (`list`).
    std::optional<sim::ControllerConfig> second;
    // `orvane-update` at a keyboard that closes it at once: the controller is identified, and
    // nothing is attempted.
    bool closedAtOnce = false;
};

// The image is a pattern worked out from its length and a fixed seed, so the package, and with it
// the digest in the recording, is the same on each run.
std::vector<uint8_t> BootPackage(uint32_t bytes) {
    return PackageBuilder().Main(pkg::PatternImage(bytes, 0x5D), kNewVersion).Bytes();
}

// The record an application-mode update selects (product 0, type 0), and the boot loader's.
std::vector<uint8_t> BothModesPackage(uint32_t bytes) {
    // Product and type keep their defaults, which is what makes this the application-mode record.
    // Both records carry the same body and version, so the update gives the same firmware
    // whichever mode selects the record.
    pkg::ImageRecord app;
    app.version = kNewVersion;
    app.address = orvtest::kMainFlashAddress;
    app.body = pkg::PatternImage(bytes, 0x5D);
    return PackageBuilder().Main(app.body, kNewVersion).Record(app).Bytes();
}

sim::ControllerConfig Controller(sim::Mode mode) {
    sim::ControllerConfig config;
    config.mode = mode;
    config.latencyUs = 1000;  // a full-speed USB frame each way
    return config;
}

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> all;
    all.push_back({"boot-update",
                   "a whole update in the boot loader",
                   Controller(sim::Mode::kBootLoader),
                   {},
                   BootPackage(600),
                   nullptr,
                   {}});
    all.push_back({"app-update",
                   "a whole update in application mode",
                   Controller(sim::Mode::kApplication),
                   {},
                   BothModesPackage(600),
                   nullptr,
                   {}});
    {
        // Scenarios that need more than the initialiser gives are built as a local, changed and
        // then copied into the list; the braces keep each local to its own block.
        Scenario busy{"busy-erase",
                      "the boot loader answers busy to four polls of the erase",
                      Controller(sim::Mode::kBootLoader),
                      {},
                      BootPackage(300),
                      nullptr,
                      {}};
        // With no erase time of its own, the simulated controller's busy answers come from the
        // fault below alone, so their number is the four that the description names.
        busy.controller.eraseBusyMs = 0;
        busy.faults.push_back({sim::Fault::Kind::kBusy, 1, 0x04, 4, 0, -1});
        all.push_back(busy);
    }
    {
        // The fault is placed by report number: image packets start at report 5, so the third is 5
        // + 2 = 7. Anything that changes how many reports come before the packets, such as another
        // poll of the erase, moves the loss to a different packet, and the number must move with
        // it.
        Scenario lost{"lost-reply",
                      "the reply to the third image packet is lost; it is sent again",
                      Controller(sim::Mode::kBootLoader),
                      {},
                      BootPackage(300),
                      nullptr,
                      {}};
        // Report 1 is get-info, 2-4 the erase and its polls, 5 on the image packets.
        lost.faults.push_back({sim::Fault::Kind::kNoReply, 7, 0x03, 1, 0, -1});
        all.push_back(lost);
    }
    // The package needs both records here: the controller is identified in application mode, but
    // the update runs in the boot loader, which selects the other record.
    all.push_back({"leaves-and-comes-back",
                   "identified in application mode, the controller leaves and comes back in its "
                   "boot loader (plugged in again with LB+RB), and is updated there",
                   Controller(sim::Mode::kApplication),
                   {},
                   BothModesPackage(300),
                   [](Harness& h, sim::Controller& pad) {
                       // The pump lets the program handle the removal and the arrival before the
                       // button is pressed. Record reads the mode after this hook, so it finds the
                       // boot loader and not the mode of the first identification.
                       h.bus.SwitchMode(pad, sim::Mode::kBootLoader);
                       h.Pump();
                   },
                   {}});
    // The main image of 300 bytes would leave the package far below the 64 KiB from which a
    // wireless image is looked for; padding to 0x10000, which is 65536 bytes, puts the second
    // image at that bound.
    all.push_back({"wireless-update",
                   "the boot loader takes the main image and the wireless module's",
                   Controller(sim::Mode::kBootLoader),
                   {},
                   PackageBuilder()
                       .Main(pkg::PatternImage(300, 0x5D), kNewVersion)
                       .PadTo(0x10000)
                       .Wireless(pkg::PatternImage(200, 0x77), 0x0312)
                       .Bytes(),
                   nullptr,
                   {}});
    {
        Scenario failed{"failed-update",
                        "the application firmware refuses the image's header (reply 24): the "
                        "update fails with the controller's firmware kept",
                        Controller(sim::Mode::kApplication),
                        {},
                        BothModesPackage(300),
                        nullptr,
                        {}};
        // The 24 is the reply code that the description names.
        failed.faults.push_back({sim::Fault::Kind::kFailCode, 1, 0x16, -1, 24, 1});
        all.push_back(failed);
    }
    {
        Scenario identify{"identify-and-close",
                          "the interactive program identifies the controller and is closed",
                          Controller(sim::Mode::kBootLoader),
                          {},
                          {},
                          nullptr,
                          {}};
        // The package is empty here as it is for `list`, so this flag alone keeps Record from
        // taking the `list` path.
        identify.closedAtOnce = true;
        all.push_back(identify);
    }
    all.push_back({"list",
                   "list: a controller in its boot loader and one in application mode",
                   Controller(sim::Mode::kBootLoader),
                   {},
                   {},
                   nullptr,
                   Controller(sim::Mode::kApplication)});
    return all;
}

// How `--yes` ends an update (terminal/TerminalRun.cpp): the dialog's end, then the return.
run::Outcome Judge(Harness& h, bool bootLoader) {
    // The facts that JudgeEndedUpdate decides on, gathered from the dialog and the scripted host
    // after the update is over. confirmed and chosen are constants, since a package is chosen in
    // each update run and its question is answered with OK.
    run::EndedUpdate ended;
    ended.succeeded = h.host.GetItem(IDC_DONE_LABEL).visible;
    ended.begunWriting = h.dlg->HasBegunWriting();
    ended.endSent = h.dlg->IsEndSent();
    ended.confirmed = true;
    ended.chosen = true;
    // The mode at the moment the button was pressed, handed in by the caller, because the global
    // may have changed when the controller restarted.
    ended.bootLoader = bootLoader;
    for (const plat::ScriptedHost::Box& box : h.host.Boxes()) {
        if ((box.type & plat::kMbIconError) == plat::kMbIconError) ended.failureBox = true;
    }
    const run::UpdateEnd end = run::JudgeEndedUpdate(ended);
    // Only a success has a return to judge. Any other reason is already the final outcome.
    if (end.reason != run::EndReason::kSucceeded) return end.outcome;
    run::ReturnSeen seen;
    // Both globals hold what the last identification found, so they describe the returned
    // controller only once Record has pumped its arrival through. Version 110 in application mode
    // gives kUpdated; in the boot loader the same version gives kBackInBootLoader.
    seen.version = g_CurDevVersion.load();
    seen.bootLoader = g_bBootMode.load() != 0;
    // Saying that the wait is over rules out the empty answer that means "keep waiting", so the
    // result can be dereferenced.
    return *run::JudgeReturn(seen, kNewVersion, /*waitOver=*/true);
}

// Makes one scenario's files in its own harness, so no bus, clock or dialog is shared between
// scenarios. The setup must be complete before the recorder is built from it, and Finish comes
// last on each path, with the outcome's name and exit code.
bool Record(const Scenario& s, const std::filesystem::path& folder) {
    const std::string packageName = std::string(s.name) + ".dat";
    Harness h;
    dev::RecorderSetup setup;
    setup.program = std::string("orvane-update ") + ORV_VERSION_STRING;
    if (s.closedAtOnce) {
        setup.commandLine = {};
    } else if (s.package.empty()) {
        setup.commandLine = {"list"};
    } else {
        setup.commandLine = {"update", packageName, "--yes"};
        // The recording names its package by file name, size and digest, without the folder, so
        // the contents do not depend on where the recordings are made.
        pkg::Sha256 sha;
        sha.Update(s.package.data(), s.package.size());
        setup.package =
            dev::rec::RecordedPackage{packageName, s.package.size(), pkg::HexDigest(sha.Final())};
        std::ofstream(folder / packageName, std::ios::binary)
            .write(reinterpret_cast<const char*>(s.package.data()),
                   static_cast<std::streamsize>(s.package.size()));
    }
    // The recorder takes the harness's virtual clock, which keeps real time out of the file. It is
    // shared because the backend wrapper needs it while this function still has to finish it.
    auto recorder = std::make_shared<dev::Recorder>(
        std::make_unique<FileOutput>((folder / (std::string(s.name) + ".jsonl")).string()), h.clock,
        setup);
    // Controllers and faults are in place before anything is started, so the first identification
    // already meets them.
    sim::Controller& pad = h.Plug(s.controller);
    for (const sim::Fault& fault : s.faults) pad.AddFault(fault);
    if (s.second) h.Plug(*s.second);

    if (s.closedAtOnce) {
        // Set before Start, so that the recording begins with the program's first exchange with
        // the controller.
        h.wrapBackend = [&](std::unique_ptr<dev::IHidBackend> inner) {
            return dev::MakeRecordingBackend(std::move(inner), recorder);
        };
        h.Start();
        h.Pump();
        h.host.RequestClose();
        recorder->Finish(run::OutcomeName(run::Outcome::kNone),
                         run::ExitCodeOf(run::Outcome::kNone));
        std::printf("%-22s none, exit 0: %s\n", s.name, s.what);
        return true;
    }
    if (s.package.empty()) {
        // `list` has no dialog: the harness supplies only the bus and the clock, and the backend
        // is wrapped here directly instead of through wrapBackend.
        const run::BackendFactory make = [&] {
            return dev::MakeRecordingBackend(sim::MakeSimBackend(h.bus, h.clock), recorder);
        };
        const auto controllers = run::IdentifyControllers(make, h.clock);
        recorder->Finish("", run::ExitCodeOf(run::ListOutcome(controllers)));
        std::printf("%-22s list, exit %d\n", s.name,
                    run::ExitCodeOf(run::ListOutcome(controllers)));
        return true;
    }
    h.wrapBackend = [&](std::unique_ptr<dev::IHidBackend> inner) {
        return dev::MakeRecordingBackend(std::move(inner), recorder);
    };
    h.Start();
    h.Pump();
    if (s.beforePress) s.beforePress(h, pad);
    // Read after the hook and before the press: the hook can change the mode, and so can the
    // restart at the end of the update.
    const bool bootLoader = g_bBootMode.load() != 0;
    h.ChoosePackage(s.package, packageName);
    h.PressUpdateAndWait();
    // The controller's return: its removal and arrival, and its identification.
    for (int turn = 0; turn < 10 && h.Pump() > 0; ++turn) {
    }
    const run::Outcome outcome = Judge(h, bootLoader);
    recorder->Finish(run::OutcomeName(outcome), run::ExitCodeOf(outcome));
    std::printf("%-22s %s, exit %d: %s\n", s.name, run::OutcomeName(outcome),
                run::ExitCodeOf(outcome), s.what);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [NAME...]\n", argv[0]);
        return 64;
    }
    const std::filesystem::path folder = argv[1];
    // With only the folder given this range is empty, and an empty list selects each scenario.
    std::vector<std::string> names(argv + 2, argv + argc);
    int made = 0;
    for (const Scenario& s : Scenarios()) {
        if (!names.empty() && std::find(names.begin(), names.end(), s.name) == names.end()) {
            continue;
        }
        if (!Record(s, folder)) return 1;
        ++made;
    }
    // Reached with nothing made only when names were given and none matched. A wrong name beside a
    // right one does not end the run with an error.
    if (made == 0) {
        std::fprintf(stderr, "no scenario of that name\n");
        return 64;
    }
    return 0;
}
