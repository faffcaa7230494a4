// The fault matrix: every fault the simulated controller can produce, at every step of both
// protocols, in virtual time. For every cell:
//   - the update ends within its stated bound;
//   - a failure is never reported as success, and its message says what failed and what to do;
//   - no byte is written outside the images' erased ranges;
//   - zero-brick: the same controller, its flash as the failure left it, plugged in again in
//     boot-loader mode, takes a second update, and its flash then holds exactly the images.
//
// A step is found in a clean update (its first output report), and the fault strikes from
// that report on, limited to the step's command. With ORV_FAULT_MATRIX_SUMMARY set to a file
// name, the cells' outcomes and times are written there as a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/resource.h"
#include "appmode/AppProtocol.h"
#include "boot/BootProtocol.h"
#include "package/PackageWriter.h"
#include "platform/Trace.h"
#include "sim/SimWire.h"
#include "tests/support/Harness.h"
#include "tests/support/PackageBuilder.h"

namespace {

using sim::Fault;
using Kind = sim::Fault::Kind;

constexpr uint32_t kMainAddress = orvtest::kMainFlashAddress;
constexpr uint32_t kModuleAddress = orvtest::kBleFlashAddress | 0x80000000u;
constexpr uint32_t kMainVersion = 0x00030069;
constexpr uint16_t kModuleVersion = 0x0312;

// What an update may take at most beyond a clean one: the longest single step. Boot loader: an
// erase busy for its whole limit, polled once more, plus a read. Application mode: a session
// gives up on a dead controller within a minute of its last step.
constexpr uint64_t kBootStepBoundMs =
    boot::kEraseBusyLimitMs + boot::kErasePollWaitMs + kIdentifyReadTimeoutMs;
constexpr uint64_t kAppStepBoundMs = 60'000;
// The identification on arrival: boot loader, five reads of the device record with their waits
// and, for a package with a module image, the module's version word the same way; application
// mode, 3 s of reads for the version report. One read at the longest time-out on top.
constexpr uint64_t kIdentifyBoundMs =
    2 * boot::kInfoReadAttempts * (kIdentifyReadTimeoutMs + boot::kInfoRetryWaitMs) +
    boot::kBleVersionReadDelayMs + kIdentifyReadTimeoutMs;

struct FaultRow {
    const char* name;
    Kind kind;
    int times;
    uint32_t value;
};

// Every fault the simulator has; those that last are given once and for good.
const FaultRow kFaults[] = {
    {"no reply", Kind::kNoReply, 1, 0},
    {"no reply, for good", Kind::kNoReply, -1, 0},
    {"late reply", Kind::kLateReply, 1, 0},
    {"very late reply (5 s)", Kind::kLateReply, 1, 5000},
    {"wrong echo", Kind::kWrongEcho, 1, 0},
    {"wrong echo, for good", Kind::kWrongEcho, -1, 0},
    {"wrong first byte", Kind::kWrongFirstByte, 1, 0x05},
    {"bad status", Kind::kBadStatus, 1, 0},
    {"bad status, for good", Kind::kBadStatus, -1, 0},
    {"busy for ever", Kind::kBusy, -1, 0},
    {"reply code 21", Kind::kFailCode, 1, 21},
    {"reply code 24", Kind::kFailCode, 1, 24},
    {"silence", Kind::kSilence, -1, 0},
    {"removal", Kind::kRemove, 1, 0},
    {"chatter", Kind::kChatter, -1, 0},
    {"identity again", Kind::kDeviceInfo, -1, 0},
};

// A step of a protocol: the first report of it in a clean run, and what the fault filters on.
struct Step {
    std::string name;
    int report = 0;
    int command = -1;
    int updateCommand = -1;
    bool identification = false;
};

struct Images {
    std::vector<uint8_t> main = pkg::PatternImage(200, 0x31);  // five chunks in boot-loader mode
    std::vector<uint8_t> module = pkg::PatternImage(100, 0x47);
    // Boot loader: the main image and, in a package of 64 KiB and more, the module's.
    std::vector<uint8_t> bootPackage;
    // Application mode: the boot loader's record (for the update that follows a failure) and
    // the one a session selects, product 0 and type 0, in a package too small for a module.
    std::vector<uint8_t> appPackage;
    Images() {
        bootPackage = orvtest::PackageBuilder()
                          .Main(main, kMainVersion)
                          .PadTo(0x10000)
                          .Wireless(module, kModuleVersion)
                          .Bytes();
        pkg::ImageRecord app;
        app.version = kMainVersion;
        app.address = kMainAddress;
        app.body = main;
        appPackage = orvtest::PackageBuilder().Main(main, kMainVersion).Record(app).Bytes();
    }
    const std::vector<uint8_t>& Package(sim::Mode mode) const {
        return mode == sim::Mode::kBootLoader ? bootPackage : appPackage;
    }
};

const Images& TheImages() {
    static const Images images;
    return images;
}

sim::ControllerConfig Config(sim::Mode mode) {
    sim::ControllerConfig config;
    config.mode = mode;
    return config;
}

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

// The steps of a clean update in `mode`, from the reports the controller received.
std::vector<Step> FindSteps(sim::Mode mode) {
    orvtest::Harness h;
    sim::Controller& c = h.Plug(Config(mode));
    h.Start();
    h.ChoosePackage(TheImages().Package(mode));
    h.PressUpdateAndWait();
    std::vector<Step> steps;
    std::vector<Step> chunks;
    std::vector<Step> moduleChunks;
    int report = 0;
    const auto add = [&](std::vector<Step>& to, const std::string& name, int command,
                         int updateCommand = -1, bool identification = false) {
        to.push_back({name, report, command, updateCommand, identification});
    };
    for (const sim::LogEntry& e : c.Log()) {
        if (!e.fromHost) continue;
        ++report;
        const std::vector<uint8_t>& b = e.bytes;
        if (mode == sim::Mode::kBootLoader) {
            if (b[1] != 0x05) continue;
            const uint16_t command = Le16(b, 2);
            const uint32_t address = Le32(b, 14);
            const bool module = (address & 0x80000000u) != 0;
            const bool first = std::none_of(steps.begin(), steps.end(), [&](const Step& s) {
                return s.command == command &&
                       (s.name.find("module") != std::string::npos) == module;
            });
            switch (command) {
                case boot::kCmdGetInfo:
                    if (first) add(steps, "identification", command, -1, true);
                    break;
                case boot::kCmdErase:
                    if (first) add(steps, module ? "module erase" : "erase", command);
                    break;
                case boot::kCmdWriteImage:
                    add(module ? moduleChunks : chunks, "", command);
                    break;
                case boot::kCmdWriteParam:
                    add(steps, module ? "module version word" : "version word", command);
                    break;
                case boot::kCmdEnd:
                    add(steps, "end", command);
                    break;
                default:
                    break;
            }
        } else {
            if (b[1] == 0 || b[2] != 0x00) continue;
            const uint8_t type = b[3];
            if (type == appmode::MSG_UPDATE_START) add(steps, "start", type);
            if (type != appmode::MSG_UPDATE) continue;
            const uint8_t command = b[6];
            if (command == appmode::GET_FIRMWARE_VERSION && steps.empty())
                add(steps, "identification", type, command, true);
            if (command == appmode::SET_FIRMWARE_HEADER) add(steps, "header", type, command);
            if (command == appmode::SET_FIRMWARE_DATA) add(chunks, "", type, command);
            if (command == appmode::SET_FIRMWARE_END) add(steps, "end", type, command);
        }
    }
    // Chunks: the first, one in the middle, the last, as steps of their own.
    const auto addChunks = [&](const std::vector<Step>& from, const std::string& what) {
        if (from.empty()) return;
        Step first = from.front();
        Step middle = from[from.size() / 2];
        Step last = from.back();
        first.name = what + " first chunk";
        middle.name = what + " middle chunk";
        last.name = what + " last chunk";
        steps.push_back(first);
        steps.push_back(middle);
        steps.push_back(last);
    };
    addChunks(chunks, mode == sim::Mode::kBootLoader ? "main" : "data");
    addChunks(moduleChunks, "module");
    std::sort(steps.begin(), steps.end(),
              [](const Step& a, const Step& b) { return a.report < b.report; });
    return steps;
}

struct Cell {
    std::string mode;
    std::string step;
    std::string fault;
    std::string outcome;
    uint64_t ms = 0;
    uint64_t boundMs = 0;
    bool zeroBrick = false;
};

std::vector<Cell>& Summary() {
    static std::vector<Cell> cells;
    return cells;
}

// The advice a failure ends with, as a whole phrase: a word that only contains one ("entry",
// "checked") is no advice.
bool SaysWhatToDo(const std::wstring& text) {
    std::wstring lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
    for (const wchar_t* advice :
         {L"try the update again", L"try again", L"run the update again", L"press usb update",
          L"plug it in again", L"plugging it in again", L"choose another", L"choose a complete",
          L"check the cable", L"check the file", L"check that the file"}) {
        for (size_t at = lower.find(advice); at != std::wstring::npos;
             at = lower.find(advice, at + 1)) {
            if (at == 0 || !std::iswalpha(lower[at - 1])) return true;
        }
    }
    return false;
}

// The controller holds the images (main image, version words; in boot-loader mode the module).
void ExpectImagesHeld(const sim::Controller& c, bool module) {
    const Images& images = TheImages();
    EXPECT_EQ(c.ReadFlash(kMainAddress, static_cast<uint32_t>(images.main.size())), images.main);
    EXPECT_EQ(c.CurrentVersion(), kMainVersion);
    if (!module) return;
    EXPECT_EQ(c.ReadFlash(kModuleAddress, static_cast<uint32_t>(images.module.size())),
              images.module);
    const std::vector<uint8_t> word = c.ReadFlash(boot::kBleVersionAddress, 2);
    EXPECT_EQ(Le16(word, 0), kModuleVersion);
}

// Every write of the session lies inside an image or is a version word.
void ExpectWritesInsideImages(const sim::Controller& c) {
    const Images& images = TheImages();
    for (const sim::WriteRecord& w : c.Writes()) {
        const uint64_t end = uint64_t{w.address} + w.length;
        const bool main = w.address >= kMainAddress && end <= kMainAddress + images.main.size();
        const bool module =
            w.address >= kModuleAddress && end <= kModuleAddress + images.module.size();
        const bool word = (w.address == boot::kFwVersionAddress && w.length == 4) ||
                          (w.address == boot::kBleVersionAddress && w.length == 2);
        EXPECT_TRUE(main || module || word)
            << plat::Format("write of 0x%x bytes at 0x%08x", w.length, w.address);
    }
    for (const std::string& v : c.Violations()) ADD_FAILURE() << "controller saw: " << v;
}

void RunCell(sim::Mode mode, const Step& step, const FaultRow& row, uint64_t cleanMs) {
    const bool boot = mode == sim::Mode::kBootLoader;
    orvtest::Harness h;
    sim::Controller& c = h.Plug(Config(mode));
    Fault fault{row.kind};
    fault.fromReport = step.report;
    fault.command = step.command;
    fault.updateCommand = step.updateCommand;
    fault.times = row.times;
    fault.value = row.value;
    c.AddFault(fault);

    Cell cell;
    cell.mode = boot ? "boot loader" : "application";
    cell.step = step.name;
    cell.fault = row.name;
    const uint64_t startMs = h.clock.NowMs();
    h.Start();
    h.Pump();
    const uint64_t identifiedMs = h.clock.NowMs();
    if (step.identification) {
        EXPECT_LE(identifiedMs - startMs, kIdentifyBoundMs) << "identification";
    }
    h.ChoosePackage(TheImages().Package(mode));
    const size_t boxesBefore = h.host.Boxes().size();
    const bool pressed = h.host.GetItem(IDC_BTN_USB_UPDATE).enabled;
    if (pressed) {
        h.host.Click(IDC_BTN_USB_UPDATE);
        h.dlg->WaitForWorker();
    }
    // What the update told; what a controller that restarted (or stayed) tells the
    // identification afterwards is not the update's outcome.
    const std::vector<plat::ScriptedHost::Box> boxes = h.host.Boxes();
    h.Pump();
    const uint64_t updateMs = h.clock.NowMs() - identifiedMs;
    cell.ms = step.identification ? h.clock.NowMs() - startMs : updateMs;
    cell.boundMs = cleanMs + (boot ? kBootStepBoundMs : kAppStepBoundMs) +
                   (step.identification ? kIdentifyBoundMs : 0);
    EXPECT_LE(updateMs, cleanMs + (boot ? kBootStepBoundMs : kAppStepBoundMs)) << "the update";

    // What the user was told.
    const std::wstring success = L"\n " + CUpdateDlg::LoadText(4) + L" \n";
    const std::wstring failure = CUpdateDlg::LoadText(7);
    bool succeeded = false;
    std::vector<std::wstring> failures;
    for (size_t i = boxesBefore; i < boxes.size(); ++i) {
        if (boxes[i].text == success) succeeded = true;
        // The wireless module's erase has a box of its own.
        if (boxes[i].text.rfind(failure, 0) == 0 ||
            boxes[i].text.rfind(L"Boot erase ble flash error", 0) == 0)
            failures.push_back(boxes[i].text);
    }
    if (!pressed) {
        cell.outcome = "not started";
        EXPECT_TRUE(c.Erases().empty()) << "erased before an update was started";
        EXPECT_TRUE(c.Writes().empty()) << "written before an update was started";
        EXPECT_FALSE(c.ReceivedHeader().has_value()) << "a header before an update was started";
    } else if (succeeded) {
        cell.outcome = "success";
        EXPECT_TRUE(failures.empty()) << plat::Narrow(failures.front());
        EXPECT_TRUE(h.host.GetItem(IDC_DONE_LABEL).visible);
        if (boot) {
            ExpectImagesHeld(c, true);
        } else {
            EXPECT_TRUE(c.EndReceived());
            EXPECT_EQ(c.ReceivedImage(), TheImages().main);
        }
    } else {
        cell.outcome = "failure";
        EXPECT_FALSE(h.host.GetItem(IDC_DONE_LABEL).visible);
        ASSERT_FALSE(failures.empty()) << "an update that did not succeed told nothing";
        for (const std::wstring& text : failures) {
            EXPECT_GT(text.size(), failure.size() + 1) << "the box says nothing more";
            EXPECT_TRUE(SaysWhatToDo(text)) << plat::Narrow(text);
        }
        if (boot) {
            EXPECT_EQ(c.CurrentMode(), sim::Mode::kBootLoader);
        }
    }
    ExpectWritesInsideImages(c);

    // Zero-brick: power the controller off and on in its boot loader, and update it again.
    c.ClearFaults();
    if (c.IsPlugged()) h.bus.Unplug(c);
    h.Pump();
    h.bus.SwitchMode(c, sim::Mode::kBootLoader);
    h.Pump();
    const size_t boxesAgain = h.host.Boxes().size();
    ASSERT_TRUE(h.host.GetItem(IDC_BTN_USB_UPDATE).enabled) << "zero-brick: button disabled";
    h.PressUpdateAndWait();
    h.Pump();
    const std::vector<plat::ScriptedHost::Box> after = h.host.Boxes();
    const bool again = std::any_of(after.begin() + static_cast<ptrdiff_t>(boxesAgain), after.end(),
                                   [&](const auto& box) { return box.text == success; });
    EXPECT_TRUE(again) << "zero-brick: the second update did not succeed";
    ExpectImagesHeld(c, boot);
    EXPECT_TRUE(c.Violations().empty());
    const Images& images = TheImages();
    cell.zeroBrick =
        again && c.Violations().empty() &&
        c.ReadFlash(kMainAddress, static_cast<uint32_t>(images.main.size())) == images.main &&
        (!boot ||
         c.ReadFlash(kModuleAddress, static_cast<uint32_t>(images.module.size())) == images.module);
    Summary().push_back(cell);
}

uint64_t CleanUpdateMs(sim::Mode mode) {
    orvtest::Harness h;
    h.Plug(Config(mode));
    h.Start();
    h.ChoosePackage(TheImages().Package(mode));
    const uint64_t start = h.clock.NowMs();
    h.PressUpdateAndWait();
    return h.clock.NowMs() - start;
}

void RunMatrix(sim::Mode mode) {
    const std::vector<Step> steps = FindSteps(mode);
    ASSERT_GE(steps.size(), mode == sim::Mode::kBootLoader ? 11u : 7u);
    const uint64_t cleanMs = CleanUpdateMs(mode);
    for (const Step& step : steps) {
        for (const FaultRow& row : kFaults) {
            SCOPED_TRACE(step.name + " x " + row.name);
            RunCell(mode, step, row, cleanMs);
        }
    }
}

void WriteSummary() {
    const char* file = std::getenv("ORV_FAULT_MATRIX_SUMMARY");
    if (!file || !*file) return;
    std::FILE* out = std::fopen(file, "w");
    if (!out) return;
    std::fprintf(
        out, "| mode | step | fault | outcome | virtual time (ms) | bound (ms) | zero-brick |\n");
    std::fprintf(out, "|---|---|---|---|---|---|---|\n");
    for (const Cell& c : Summary()) {
        std::fprintf(out, "| %s | %s | %s | %s | %llu | %llu | %s |\n", c.mode.c_str(),
                     c.step.c_str(), c.fault.c_str(), c.outcome.c_str(),
                     static_cast<unsigned long long>(c.ms),
                     static_cast<unsigned long long>(c.boundMs), c.zeroBrick ? "yes" : "NO");
    }
    std::fclose(out);
}

class FaultMatrix : public ::testing::Test {
  protected:
    static void TearDownTestSuite() { WriteSummary(); }
};

TEST_F(FaultMatrix, BootLoaderUpdateUnderEveryFaultAtEveryStep) {
    RunMatrix(sim::Mode::kBootLoader);
}

TEST_F(FaultMatrix, ApplicationModeUpdateUnderEveryFaultAtEveryStep) {
    RunMatrix(sim::Mode::kApplication);
}

}  // namespace
