#include "terminal/TerminalHost.h"

#include <dirent.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "app/globals.h"
#include "app/resource.h"
#include "app/updateDlg.h"
#include "platform/Trace.h"
#include "terminal/CliTexts.h"
#include "terminal/Controllers.h"
#include "terminal/DryRun.h"

namespace term {
namespace {

constexpr int kTextConfirmStop = 2;
constexpr int kTextSuccess = 4;
constexpr int kTextNewFirmware = 5;
constexpr int kTextTitle = 6;
constexpr int kTextUpdateButton = 12;
constexpr int kTextInstructions = 14;
constexpr int kTextResetHint = 16;

std::string Quoted(const std::wstring& text) {
    // Built by appending: g++ 12 at -O3 warns (falsely) on "literal" + std::string&&.
    std::string quoted(1, '"');
    quoted.append(OneLine(text));
    quoted.push_back('"');
    return quoted;
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
    return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// --- text helpers

std::string OneLine(const std::wstring& text) {
    std::string narrow = plat::Narrow(text);
    std::string out;
    bool pendingBreak = false;
    for (char c : narrow) {
        if (c == '\r' || c == '\n') {
            pendingBreak = true;
            continue;
        }
        if (pendingBreak) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            if (!out.empty()) out += " / ";
            pendingBreak = false;
            if (c == ' ') continue;
        }
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::vector<std::string> FilterPatterns(const std::wstring& filter, std::string* description) {
    // Pairs of "description|patterns", patterns separated by ';', the list ended by "||".
    std::vector<std::string> fields;
    std::string field;
    for (char c : plat::Narrow(filter)) {
        if (c == '|') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty()) fields.push_back(field);
    std::vector<std::string> patterns;
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i].empty() && fields[i + 1].empty()) break;
        if (description && description->empty()) *description = fields[i];
        std::string pattern;
        for (char c : fields[i + 1] + ";") {
            if (c != ';') {
                pattern += c;
            } else if (!pattern.empty()) {
                patterns.push_back(pattern);
                pattern.clear();
            }
        }
    }
    return patterns;
}

bool MatchesFilter(const std::string& path, const std::vector<std::string>& patterns) {
    if (patterns.empty()) return true;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    for (const std::string& pattern : patterns) {
        // The Windows dialog matches without regard to case: FIRMWARE.DAT is a package too.
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    }
    return false;
}

std::string ExpandHome(const std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return path;
    return std::string(home) + path.substr(1);
}

// --- TerminalHost

TerminalHost::TerminalHost(Console& console, Keyboard* keyboard, SignalWatch* signals,
                           plat::IClock& clock, Config config)
    : m_console(console),
      m_keyboard(keyboard),
      m_signals(signals),
      m_clock(clock),
      m_config(std::move(config)) {
    SetBoxResponder([this](const Box& box) { return AnswerBox(box); });
    SetChangeListener([this](const std::string& what) { OnChange(what); });
    SetPhaseListener([this](const plat::PhaseProgress& progress) { OnPhase(progress); });
    if (m_signals) {
        // Until a dialog runs, a signal only wakes the user-interface loop.
        m_signals->SetListener([this](int) { PostToUiThread([] {}); });
    }
}

bool TerminalHost::EndsWithoutQuestion(int signal) const {
    return signal != SIGINT || !m_config.interactive;
}

void TerminalHost::OnSignalTaken(int signal) {
    ORV_TRACE("terminal", "signal %d taken\n", signal);
    if (EndsWithoutQuestion(signal)) {
        m_endRequested = true;
        m_dlg->RequestEnd();
    }
    // The user-interface loop decides what else the signal means.
    PostToUiThread([] {});
}

int TerminalHost::TakeSignal() {
    const int signal = m_signals ? m_signals->Take() : 0;
    if (signal != 0 && EndsWithoutQuestion(signal)) m_endRequested = true;
    return signal;
}

bool TerminalHost::EndRequestWaiting() {
    if (m_endRequested) return true;
    if (!m_signals) return false;
    return m_config.interactive ? m_signals->Arriving({SIGTERM, SIGHUP})
                                : m_signals->Arriving({SIGINT, SIGTERM, SIGHUP});
}

std::string TerminalHost::ModeText() const {
    return T(g_bBootMode.load() ? Txt::kModeBoot : Txt::kModeApp);
}

std::string TerminalHost::PathText() const {
    if (m_config.simulated || !m_dlg) return T(Txt::kSimulatedPath);
    return plat::Narrow(m_dlg->m_hid.m_DevicePath);
}

void TerminalHost::NoteSign() { m_signs.Note(m_clock.NowMs()); }

void TerminalHost::OnChange(const std::string& what) {
    if (what == "title") {
        OnTitle();
    } else if (what == plat::Format("text %d", IDC_HINT_TEXT)) {
        const std::string text =
            Tf(Txt::kInstructionsLine, OneLine(GetItem(IDC_HINT_TEXT).text).c_str());
        if (m_config.interactive) {
            m_console.Line(text);
        } else {
            m_console.VerboseLine(text);
        }
    } else if (what == plat::Format("shown %d", IDC_DONE_LABEL)) {
        const std::string label = OneLine(GetItem(IDC_DONE_LABEL).text);
        m_console.Line(Tf(Txt::kLabelLine, label.c_str()));
        m_console.Event(JsonLine("label").Str("text", label));
        std::lock_guard<std::mutex> guard(m_factsLock);
        // The controller restarts now: whatever it reports from here on is its new firmware.
        m_awaitingReturn = true;
        m_returnStartMs = m_clock.NowMs();
        m_returned = ReturnSeen{};
    } else if (what == plat::Format("enabled %d", IDC_BTN_USB_UPDATE) ||
               what == plat::Format("disabled %d", IDC_BTN_USB_UPDATE)) {
        const Item button = GetItem(IDC_BTN_USB_UPDATE);
        m_console.VerboseLine(Tf(button.enabled ? Txt::kButtonEnabled : Txt::kButtonDisabled,
                                 OneLine(button.text).c_str()));
    } else if (what == plat::Format("progress %d", IDC_PROGRESS)) {
        NoteSign();
    }
}

void TerminalHost::OnPhase(const plat::PhaseProgress& progress) {
    NoteSign();
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        if (!m_facts.active) return;
        m_meter.Report(progress, m_clock.NowUs());
    }
    ShowProgress();
}

bool TerminalHost::ConcludeVerification() {
    switch (m_dlg->m_VerifyResult) {
        case VerifyResult::kMismatch:
            Conclude(Outcome::kVerifyMismatch, Tf(Txt::kResVerifyMismatch, m_dlg->m_VerifyAddress));
            return true;
        case VerifyResult::kNotPossible:
            Conclude(Outcome::kVerifyNotPossible,
                     Tf(Txt::kResVerifyNotPossible, m_dlg->m_VerifyAddress));
            return true;
        default:
            return false;
    }
}

void TerminalHost::DryRun() {
    DryRunInput input;
    input.package = m_config.package;
    input.verify = m_config.verify;
    input.allowOlder = m_config.allowOlder;
    const DryRunResult result = RunDryRun(*m_dlg, m_console, input);
    Conclude(result.outcome, result.message);
}

void TerminalHost::ShowProgress() {
    ProgressSnapshot snapshot;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        if (m_meter.CurrentPhase() == Phase::kNone) return;
        snapshot = m_meter.Snapshot(m_clock.NowUs());
    }
    m_console.Progress(snapshot);
}

void TerminalHost::OnTitle() {
    const std::vector<std::wstring> titles = TitleHistory();
    std::vector<std::wstring> fresh;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        for (; m_titlesPrinted < titles.size(); ++m_titlesPrinted)
            fresh.push_back(titles[m_titlesPrinted]);
    }
    for (const std::wstring& title : fresh) {
        m_console.Line(Tf(Txt::kTitleLine, OneLine(title).c_str()));
        m_console.Event(JsonLine("title").Str("text", OneLine(title)));
    }
    // A title with a version: an identification has just read it (it sets the version first).
    if (!fresh.empty() && fresh.back() != CUpdateDlg::LoadText(kTextTitle)) {
        OnControllerReported(g_CurDevVersion.load(), false);
    }
}

void TerminalHost::OnControllerReported(uint32_t version, bool blank) {
    const std::string mode = ModeText();
    const std::string path = PathText();
    if (blank) {
        m_console.Line(Tf(Txt::kControllerBlank, mode.c_str(), path.c_str()));
    } else {
        m_console.Line(
            Tf(Txt::kControllerLine, mode.c_str(), VersionText(version).c_str(), path.c_str()));
    }
    JsonLine event("controller");
    event.Str("mode", g_bBootMode.load() ? "boot_loader" : "application").Str("path", path);
    if (blank) {
        event.Bool("firmware_present", false);
    } else {
        event.Str("firmware", VersionText(version)).Int("version_word", version);
    }
    m_console.Event(event);
    std::lock_guard<std::mutex> guard(m_factsLock);
    if (m_awaitingReturn) {
        if (blank) {
            m_returned.blank = true;
        } else {
            m_returned.version = version;
        }
        m_returned.bootLoader = g_bBootMode.load() != 0;
    }
}

int TerminalHost::AnswerBox(const Box& box) {
    NoteSign();
    // A box opened without a caption shows the program's name, as on Windows.
    const std::string caption = box.caption ? OneLine(*box.caption) : "orvane-update";
    const bool okCancel = (box.type & plat::kMbButtonsMask) == plat::kMbOkCancel;
    const bool confirmation =
        okCancel && StartsWith(box.text, CUpdateDlg::LoadText(kTextNewFirmware));
    const bool closeQuestion = okCancel && box.text == CUpdateDlg::LoadText(kTextConfirmStop);
    const bool success = OneLine(box.text) == OneLine(CUpdateDlg::LoadText(kTextSuccess));
    const bool instructions = box.text == CUpdateDlg::LoadText(kTextInstructions);

    std::string text = OneLine(box.text);
    std::optional<uint32_t> warnCurrent;
    if (confirmation) {
        // The question carries the controller's version beside the package's (the core's).
        std::lock_guard<std::mutex> guard(m_factsLock);
        warnCurrent = m_facts.warnCurrent;
    }
    m_console.Line(Tf(Txt::kBoxLine, caption.c_str(), text.c_str()));
    m_console.Event(JsonLine("box").Str("caption", caption).Str("text", OneLine(box.text)));

    int answer = plat::kIdOk;
    if (m_config.interactive && m_keyboard) {
        if (warnCurrent) {
            std::lock_guard<std::mutex> guard(m_factsLock);
            m_console.Line(Tf(Txt::kWarnNotNewer, VersionText(m_facts.package.version).c_str(),
                              VersionText(*warnCurrent).c_str()));
        }
        std::lock_guard<std::mutex> keys(m_keyboard->Lock());
        m_questionOpen = true;
        m_console.Prompt(T(okCancel ? Txt::kPromptOkCancel : Txt::kPromptOk));
        answer = 0;
        // A signal at the close question insists on stopping; at any other question it cancels
        // that question (OK where that is the only answer).
        const int signalled = closeQuestion || !okCancel ? plat::kIdOk : plat::kIdCancel;
        while (answer == 0) {
            if (m_endRequested) {
                answer = signalled;
                break;
            }
            const int key = m_keyboard->PollKey(kUiTickMs);
            if (key == Keyboard::kSignal) {
                if (TakeSignal() != 0) answer = signalled;
            } else if (key == Keyboard::kEof) {
                // Nobody is left to answer: OK where that is the only button, else Cancel.
                answer = okCancel ? plat::kIdCancel : plat::kIdOk;
            } else if (key == '\n' || key == '\r' || key == 'o' || key == 'O' || key == ' ' ||
                       key == 'y' || key == 'Y') {
                answer = plat::kIdOk;
            } else if (okCancel &&
                       (key == 'c' || key == 'C' || key == 'n' || key == 'N' || key == 27)) {
                answer = plat::kIdCancel;
            }
        }
        m_questionOpen = false;
        m_console.Line(T(answer == plat::kIdOk ? Txt::kOk : Txt::kCancel));
    } else {
        m_console.VerboseLine(Tf(Txt::kAnswerLine, T(Txt::kOk)));
    }

    bool showStep = false;
    bool blankController = false;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        if (m_awaitingReturn) {
            // The controller came back: a box now is its identification's.
            if (instructions) {
                m_returned.blank = true;
            } else if (!success) {
                m_returned.unread = true;
            }
            if (instructions || !success) m_returned.bootLoader = g_bBootMode.load() != 0;
        } else if (m_facts.active) {
            if (confirmation) {
                if (answer == plat::kIdOk) {
                    m_facts.confirmed = true;
                    m_meter.Confirmed(m_clock.NowUs());
                    showStep = true;
                } else {
                    m_facts.cancelled = true;
                }
            } else if (closeQuestion) {
                if (answer == plat::kIdOk) m_facts.stopAsked = true;
            } else if (!success) {
                m_facts.failureBox = true;
            }
        } else if (!okCancel && !instructions && !success) {
            m_identifyFailed = true;  // "Get gamepad info error" and the like
        }
        blankController =
            instructions && !m_facts.active && g_CurDevVersion.load() == kVersionBlank;
    }
    if (blankController) OnControllerReported(kVersionBlank, true);
    if (showStep) ShowProgress();
    return answer;
}

std::optional<std::string> TerminalHost::AskPackage(const plat::FileDialogRequest& request) {
    std::string description;
    const std::vector<std::string> patterns = FilterPatterns(request.filter, &description);
    const std::string folder =
        request.initialDir.empty() ? std::string(".") : plat::Narrow(request.initialDir);
    std::vector<std::string> listed;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || !MatchesFilter(name, patterns)) continue;
            // A folder named like a package is no package: it is not offered.
            struct stat info {};
            if (stat((folder + "/" + name).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
            listed.push_back(name);
        }
        closedir(dir);
    }
    std::sort(listed.begin(), listed.end());
    if (listed.size() > kListedFilesMax) listed.resize(kListedFilesMax);

    m_console.Line(Tf(Txt::kChoosePackage, description.c_str(), folder.c_str()));
    for (size_t i = 0; i < listed.size(); ++i) {
        m_console.Line(plat::Format("  %zu) %s", i + 1, listed[i].c_str()));
    }
    std::lock_guard<std::mutex> keys(m_keyboard->Lock());
    m_questionOpen = true;
    std::optional<std::string> chosen;
    for (int attempt = 0; attempt < kFilePromptAttempts; ++attempt) {
        m_console.Prompt(T(listed.empty() ? Txt::kPromptPath : Txt::kPromptNumberOrPath));
        const Keyboard::LineRead read =
            m_keyboard->ReadLine([this] { return m_endRequested.load(); });
        if (read.signalled) {
            // A signal cancels the question; Ctrl+C only the question.
            TakeSignal();
            m_console.Line("");
            break;
        }
        if (!read.line || read.line->empty()) break;
        std::string path = ExpandHome(*read.line);
        char* end = nullptr;
        const unsigned long number = std::strtoul(path.c_str(), &end, 10);
        if (*end == '\0' && number >= 1 && number <= listed.size()) path = listed[number - 1];
        if (path[0] != '/') path = folder + "/" + path;
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            m_console.Line(Tf(Txt::kIsFolder, path.c_str()));
        } else if (!MatchesFilter(path, patterns)) {
            m_console.Line(Tf(Txt::kOnlyFilter, description.c_str()));
        } else if (stat(path.c_str(), &info) != 0) {
            m_console.Line(Tf(Txt::kNoSuchFile, path.c_str()));
        } else {
            chosen = path;
            break;
        }
    }
    m_questionOpen = false;
    return chosen;
}

bool TerminalHost::GetOpenFileName(const plat::FileDialogRequest& request, std::wstring& path) {
    std::optional<std::string> chosen;
    if (!m_config.package.empty()) {
        chosen = m_config.package;
    } else if (m_config.interactive && m_keyboard) {
        chosen = AskPackage(request);
    }
    NoteSign();
    if (!chosen) {
        m_console.Line(T(Txt::kPackageNone));
        std::lock_guard<std::mutex> guard(m_factsLock);
        m_facts.cancelled = true;
        return false;
    }
    // The whole package is checked now: before the version question, before any write.
    // The worker reads the identity it matches against; this runs on the worker.
    const uint16_t productId = m_dlg ? m_dlg->m_ProductId : 0;
    const uint8_t deviceType = m_dlg ? m_dlg->m_DeviceType : 0;
    PackageVerdict verdict = CheckPackageFor(*chosen, productId, deviceType);
    const uint32_t current = g_CurDevVersion.load();
    const bool bootLoader = g_bBootMode.load() != 0;
    const VersionStep step = JudgeVersionStep(verdict.version, current, bootLoader);
    if (verdict.outcome == Outcome::kNone && step == VersionStep::kNotNewer &&
        !m_config.allowOlder && !m_config.interactive) {
        verdict.outcome = Outcome::kNotNewer;
        verdict.message = Tf(Txt::kResNotNewer, VersionText(verdict.version).c_str(),
                             VersionText(current).c_str());
    }
    if (verdict.outcome != Outcome::kNone) {
        std::lock_guard<std::mutex> guard(m_factsLock);
        m_facts.refused = verdict.outcome;
        m_facts.refusal = verdict.message;
        return false;
    }
    const std::string name = chosen->substr(chosen->find_last_of('/') + 1);
    m_console.Line(Tf(Txt::kPackageLine, name.c_str(), VersionText(verdict.version).c_str(),
                      unsigned{verdict.productId}, unsigned{verdict.deviceType},
                      Grouped(verdict.length).c_str()));
    if (verdict.trailingBytes != 0) {
        m_console.Line(Tf(Txt::kTrailingBytes, Grouped(verdict.trailingBytes).c_str(),
                          static_cast<unsigned long long>(verdict.trailingOffset)));
    }
    if (step == VersionStep::kUnfinished) m_console.Line(T(Txt::kPackageUnfinishedLine));
    const bool wireless = bootLoader && verdict.hasWireless;
    if (wireless) {
        m_console.Line(Tf(Txt::kPackageWirelessLine, name.c_str(),
                          VersionText(verdict.wirelessVersion).c_str(),
                          Grouped(verdict.wirelessLength).c_str()));
    }
    JsonLine event("package");
    event.Str("path", *chosen)
        .Str("firmware", VersionText(verdict.version))
        .Int("version_word", verdict.version)
        .Int("product_id", verdict.productId)
        .Int("device_type", verdict.deviceType)
        .Int("address", verdict.address)
        .Int("bytes", verdict.length)
        .Int("wireless_bytes", wireless ? verdict.wirelessLength : 0)
        .Int("trailing_bytes", static_cast<int64_t>(verdict.trailingBytes));
    m_console.Event(event);
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        m_facts.chosen = true;
        m_facts.package = verdict;
        m_facts.bootLoader = bootLoader;
        if (m_config.interactive && !m_config.allowOlder && step == VersionStep::kNotNewer) {
            m_facts.warnCurrent = current;
        }
        m_meter.Start(bootLoader);
    }
    SetFileAnswer(plat::Widen(*chosen));
    const bool answered = ScriptedHost::GetOpenFileName(request, path);
    SetFileAnswer(std::nullopt);  // ask again next time
    return answered;
}

void TerminalHost::ReportOpenProblem() {
    if (!m_dlg || m_dlg->IsUpdateRunning() || m_dlg->m_hid.m_bDevicePresent) return;
    const std::wstring problem = m_dlg->m_hid.Backend().LastOpenProblem();
    if (problem.empty() || problem == m_lastProblem) return;
    m_lastProblem = problem;
    m_console.Error(Tf(Txt::kProblemLine, OneLine(problem).c_str()));
    m_console.Event(JsonLine("problem").Str("text", OneLine(problem)));
}

int TerminalHost::RunModal(plat::CDialogBase& dlg) {
    Attach(dlg);
    m_dlg = dynamic_cast<CUpdateDlg*>(&dlg);
    if (m_dlg) m_dlg->m_bVerify = m_config.verify;
    if (m_signals && m_dlg) {
        m_signals->SetListener([this](int signal) { OnSignalTaken(signal); });
    }
    dlg.OnInitDialog();
    ReportOpenProblem();
    if (m_config.interactive) {
        InteractiveLoop();
    } else {
        ScriptedLoop();
    }
    // What is still posted runs, unless the run has told its result: nothing is said after it.
    if (!m_concluded) PumpPosted();
    // The dialog goes once this returns: from here on a signal only wakes.
    if (m_signals) m_signals->SetListener([this](int) { PostToUiThread([] {}); });
    return EndResult();
}

bool TerminalHost::ChooseBeforePress() {
    if (!m_config.followed || m_config.followed->Get() || !m_keyboard) return true;
    const std::vector<dev::ListedController> listed = dev::ListControllers(m_dlg->m_hid.Backend());
    if (listed.size() <= 1) return true;
    m_questionOpen = true;
    const std::optional<dev::ListedController> chosen =
        AskWhichController(m_console, *m_keyboard, listed);
    m_questionOpen = false;
    if (!chosen) {
        // Ctrl+C cancels the question, and only the question.
        if (m_signals && m_signals->Pending() != 0) m_signals->Take();
        Conclude(Outcome::kCancelled, T(Txt::kResCancelled));
        return false;
    }
    m_config.followed->Follow(chosen->Place());
    m_followingForUpdate = true;
    // Identified now: the mode, the version and the title the update starts from are its own.
    m_dlg->OnDeviceChange(plat::kDbtDeviceArrival, 0);
    if (m_dlg->m_hid.m_bDevicePresent && IsItemEnabled(IDC_BTN_USB_UPDATE)) return true;
    m_config.followed->Release();
    m_followingForUpdate = false;
    m_console.Line(Tf(Txt::kCannotPress, OneLine(CUpdateDlg::LoadText(kTextUpdateButton)).c_str()));
    return false;
}

void TerminalHost::FollowTheUpdatedController() {
    if (!m_config.followed || m_config.followed->Get()) return;
    const std::wstring path = m_dlg->m_hid.m_DevicePath;
    dev::InterfaceFacts facts;
    // Where the system tells no port, only the path is known, and the restart changes it: such
    // a controller is looked for wherever it comes back, as it always was.
    if (!m_dlg->m_hid.Backend().Describe(path, facts) || facts.port.empty()) return;
    m_config.followed->Follow({facts.port, path});
    m_followingForUpdate = true;
}

void TerminalHost::Press() {
    // From here on the controller is followed by its port: its restart, the check of its return
    // and every later identification never take another one for it.
    FollowTheUpdatedController();
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        m_facts = UpdateFacts{};
        m_facts.active = true;
        m_meter = ProgressMeter{};
        m_awaitingReturn = false;
    }
    m_stopSaid = false;
    m_dlg->m_VerifyResult = VerifyResult::kNotRun;  // the worker sets it again
    if (m_config.verify && g_bBootMode.load() == 0) {
        m_console.Line(T(Txt::kVerifyAppNote));
        m_console.Event(JsonLine("verify").Str("method", "version_check"));
    }
    NoteSign();
    m_console.VerboseLine(Tf(Txt::kPressingLine, Quoted(GetItem(IDC_BTN_USB_UPDATE).text).c_str()));
    Click(IDC_BTN_USB_UPDATE);
    // A channel that would not open starts no worker: the update has ended already.
    if (!m_dlg->IsUpdateRunning()) OnUpdateEnded();
}

void TerminalHost::OnUpdateEnded() {
    UpdateFacts facts;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        facts = m_facts;
        m_facts.active = false;
    }
    if (ConcludeVerification()) return;
    const bool succeeded = GetItem(IDC_DONE_LABEL).visible;
    if (succeeded) {
        if (m_config.afterUpdate && !m_config.afterUpdate()) {
            Conclude(Outcome::kUpdateFailed, T(Txt::kResDemoCheckFailed));
            return;
        }
        // The controller restarts; its return and its version decide the result.
        {
            std::lock_guard<std::mutex> guard(m_factsLock);
            m_meter.SetPhase(Phase::kRestart, m_clock.NowUs());
        }
        ShowProgress();
        CheckReturn();
        return;
    }
    const bool bootLoader = facts.chosen ? facts.bootLoader : g_bBootMode.load() != 0;
    if ((facts.stopAsked || m_dlg->IsAbortRequested()) && !m_dlg->HasBegunWriting()) {
        // A signal that came at a question cancelled it: said as the cancel it was.
        if (facts.cancelled) {
            Conclude(Outcome::kCancelled, T(Txt::kResCancelled));
        } else {
            Conclude(Outcome::kStoppedBeforeStart, T(Txt::kResStoppedBeforeStart));
        }
    } else if ((facts.stopAsked || m_dlg->IsAbortRequested()) && m_dlg->IsEndSent()) {
        // Stopped while the worker waited for the restart that shows the end command taken:
        // the controller has the whole firmware and may be taking it on.
        Conclude(Outcome::kNotBack, T(Txt::kResStoppedAfterEnd));
    } else if (facts.stopAsked || m_dlg->IsAbortRequested()) {
        Conclude(Outcome::kStopped, Tf(bootLoader ? Txt::kResStoppedBoot : Txt::kResStoppedApp,
                                       plat::Narrow(CUpdateDlg::LoadText(kTextResetHint)).c_str()));
    } else if (facts.refused) {
        Conclude(*facts.refused, facts.refusal);
    } else if (facts.cancelled) {
        // The package question or the version question: either comes before the first write,
        // and a package that was chosen before the version question was cancelled is no
        // reason to speak of its images.
        Conclude(Outcome::kCancelled, T(Txt::kResCancelled));
    } else if (facts.confirmed || facts.failureBox) {
        Conclude(Outcome::kUpdateFailed, T(bootLoader ? Txt::kResFailedBoot : Txt::kResFailedApp));
    } else if (facts.chosen) {
        Conclude(Outcome::kNoImage, T(Txt::kResNoImageUnknown));
    } else if (!m_lastProblem.empty() || !m_dlg->m_hid.Backend().LastOpenProblem().empty()) {
        ReportOpenProblem();
        Conclude(Outcome::kNoPermission, T(Txt::kResNoPermission));
    } else {
        Conclude(Outcome::kOpenFailed, T(Txt::kResOpenFailed));
    }
}

void TerminalHost::CheckReturn() {
    ReturnSeen seen;
    uint64_t startMs = 0;
    uint32_t expected = 0;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        if (!m_awaitingReturn || m_facts.active) return;
        seen = m_returned;
        startMs = m_returnStartMs;
        expected = m_facts.package.version;
    }
    const std::optional<Outcome> outcome =
        JudgeReturn(seen, expected, m_clock.NowMs() - startMs >= kReturnLimitMs);
    if (!outcome) return;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        m_awaitingReturn = false;
    }
    m_console.EndProgress();
    // What the firmware reports; a boot loader only reports the version word it was given.
    if (seen.version && !seen.bootLoader) {
        if (*outcome == Outcome::kUpdated) {
            m_console.Line(Tf(Txt::kNowRuns, VersionText(*seen.version).c_str()));
        }
        m_console.Event(JsonLine("firmware")
                            .Str("firmware", VersionText(*seen.version))
                            .Int("version_word", *seen.version)
                            .Bool("matches", *outcome == Outcome::kUpdated));
    }
    switch (*outcome) {
        case Outcome::kUpdated:
            Conclude(*outcome, T(Txt::kResUpdated));
            break;
        case Outcome::kVersionMismatch:
            Conclude(*outcome, Tf(Txt::kResVersionMismatch, VersionText(*seen.version).c_str(),
                                  VersionText(expected).c_str()));
            break;
        case Outcome::kBackInBootLoader:
            Conclude(*outcome, T(Txt::kResBackInBootLoader));
            break;
        case Outcome::kBackNoVersion:
            Conclude(*outcome, T(Txt::kResBackNoVersion));
            break;
        default:
            Conclude(Outcome::kNotBack,
                     Tf(Txt::kResNotBack, static_cast<int>(kReturnLimitMs / 1000)));
            break;
    }
}

void TerminalHost::Conclude(Outcome outcome, const std::string& message) {
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        m_awaitingReturn = false;
    }
    m_console.EndProgress();
    m_outcome = outcome;
    if (IsProgramError(outcome)) {
        m_console.Error(message);
    } else {
        m_console.Line(Tf(Txt::kResultLine, message.c_str()));
    }
    m_console.Event(JsonLine("result")
                        .Str("outcome", OutcomeName(outcome))
                        .Int("exit_code", ExitCodeOf(outcome))
                        .Str("message", message));
    if (m_config.interactive) {
        if (m_followingForUpdate) {
            // The update has its result: the next one is for the controller attached then.
            m_config.followed->Release();
            m_followingForUpdate = false;
        }
        // Once a signal has ended the run nobody is asked for anything.
        if (Ended() || m_endRequested) return;
        // The keys are asked for again: the next update, or close.
        m_console.Line(
            Tf(Txt::kKeysLine, OneLine(CUpdateDlg::LoadText(kTextUpdateButton)).c_str()));
    } else {
        m_concluded = true;
        // Only here, never while a worker runs: every caller has seen the update end.
        EndDialog(outcome == Outcome::kUpdated ? plat::kIdOk : plat::kIdCancel);
    }
}

void TerminalHost::AskClose() {
    if (m_stopSaid && m_dlg && m_dlg->IsUpdateRunning()) {
        m_console.Line(T(Txt::kStillStopping));
        return;
    }
    const bool ended = RequestClose();
    // Said once the dialog has asked the worker to stop: from here on nothing more is written.
    if (!ended && m_dlg && m_dlg->IsUpdateRunning() && m_dlg->IsAbortRequested()) {
        m_stopSaid = true;
        m_console.Line(T(Txt::kStopping));
    }
}

void TerminalHost::EndRun() {
    if (!m_dlg || m_dlg->CloseWithoutQuestion()) {
        EndDialog(plat::kIdCancel);
        return;
    }
    if (m_stopSaid) {
        m_console.Line(T(Txt::kStillStopping));
        return;
    }
    m_stopSaid = true;
    m_console.Line(T(Txt::kStopping));
}

void TerminalHost::FinishEndedUpdate() {
    bool active = false;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        active = m_facts.active;
    }
    if (active && !m_dlg->IsUpdateRunning()) OnUpdateEnded();
}

bool TerminalHost::HandleInteractiveSignal() {
    // A question that is open takes the signal itself.
    if (!m_signals || m_questionOpen) return false;
    const int pending = m_signals->Pending();
    if (pending != 0 && !EndsWithoutQuestion(pending)) {
        {
            std::lock_guard<std::mutex> guard(m_factsLock);
            // Before the version question is answered, Ctrl+C is for the question the worker
            // asks (or is about to ask): it cancels it. Nothing is updating yet.
            if (m_facts.active && !m_facts.confirmed && m_dlg->IsUpdateRunning()) return false;
        }
        TakeSignal();
        FinishEndedUpdate();
        if (!Ended()) AskClose();
        return true;
    }
    if (pending != 0) {
        TakeSignal();
        // A further signal once the end is under way: said what the stop waits for.
        if (m_endHandled && !Ended()) EndRun();
    }
    if (!m_endRequested || m_endHandled) return pending != 0;
    m_endHandled = true;
    FinishEndedUpdate();
    if (!Ended()) EndRun();
    return true;
}

void TerminalHost::InteractiveLoop() {
    const std::string button = OneLine(CUpdateDlg::LoadText(kTextUpdateButton));
    m_console.Line(Tf(Txt::kKeysLine, button.c_str()));
    while (!Ended()) {
        if (HandleInteractiveSignal()) continue;
        if (WaitForPosted(kUiTickMs)) {
            PumpPosted();
            ReportOpenProblem();
        }
        bool active = false;
        {
            std::lock_guard<std::mutex> guard(m_factsLock);
            active = m_facts.active;
        }
        if (active && !m_dlg->IsUpdateRunning()) OnUpdateEnded();
        CheckReturn();
        if (Ended()) break;
        int key = Keyboard::kNoKey;
        {
            std::unique_lock<std::mutex> keys(m_keyboard->Lock(), std::try_to_lock);
            if (!keys.owns_lock()) continue;  // a box or the package question is asking
            key = m_keyboard->PollKey(0);
        }
        if (key == Keyboard::kEof) {
            // Input has ended: close once no update runs.
            if (!m_dlg->IsUpdateRunning()) RequestClose();
        } else if (key == 'u' || key == 'U') {
            if (m_dlg->IsUpdateRunning() || !IsItemEnabled(IDC_BTN_USB_UPDATE)) {
                m_console.Line(Tf(Txt::kCannotPress, button.c_str()));
            } else if (ChooseBeforePress()) {
                Press();
            }
        } else if (key == 'q' || key == 'Q' || key == 27) {
            AskClose();
        } else if (key == '?' || key == 'h') {
            m_console.Line(Tf(Txt::kKeysLine, button.c_str()));
        }
    }
    bool active = false;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        active = m_facts.active;
    }
    // The window closed after the worker stopped (the close question answered OK).
    if (active) OnUpdateEnded();
    ConcludeUnfinishedReturn();
    bool identifyFailed = false;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        identifyFailed = m_identifyFailed;
    }
    if (m_outcome == Outcome::kNone) {
        if (!m_lastProblem.empty()) {
            m_outcome = Outcome::kNoPermission;
        } else if (identifyFailed) {
            m_outcome = Outcome::kNotIdentified;
        }
    }
}

void TerminalHost::HandleScriptedSignal() {
    // With --yes every signal ends the run; the watch has told the dialog already.
    TakeSignal();
    m_endRequested = true;
    m_endHandled = true;
    FinishEndedUpdate();
    if (Ended()) return;
    bool active = false;
    bool awaitingReturn = false;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        active = m_facts.active;
        awaitingReturn = m_awaitingReturn;
    }
    if (active) {
        // As closing the window: the close question (answered OK), then the worker stops at
        // its next safe point and the dialog ends once it has. A further signal is told what
        // the stop still waits for.
        AskClose();
    } else if (awaitingReturn) {
        Conclude(Outcome::kNotBack, T(Txt::kResStoppedAwaitingReturn));
    } else {
        // No update has started, so nothing was written.
        Conclude(Outcome::kStoppedBeforeStart, T(Txt::kResStoppedBeforeStart));
    }
}

void TerminalHost::ScriptedLoop() {
    const uint64_t startMs = m_clock.NowMs();
    uint64_t lastEventMs = 0;
    bool sawEvent = false;
    bool pressed = false;
    bool waitAnnounced = false;
    bool stallStopAsked = false;
    const uint64_t waitMs = uint64_t(m_config.waitSeconds) * 1000;
    while (!Ended()) {
        if ((m_signals && m_signals->Pending() != 0) || (m_endRequested && !m_endHandled)) {
            HandleScriptedSignal();
            continue;
        }
        if (WaitForPosted(kUiTickMs)) {
            PumpPosted();
            sawEvent = true;
            lastEventMs = m_clock.NowMs();
            ReportOpenProblem();
        }
        if (Ended()) break;
        const uint64_t nowMs = m_clock.NowMs();
        bool active = false;
        {
            std::lock_guard<std::mutex> guard(m_factsLock);
            active = m_facts.active;
        }
        if (active) {
            if (!m_dlg->IsUpdateRunning()) {
                OnUpdateEnded();
            } else if (!stallStopAsked && m_signs.QuietMs(nowMs) > kNoProgressLimitMs) {
                stallStopAsked = true;
                m_console.Error(
                    Tf(Txt::kUpdateLimitReached, static_cast<int>(kNoProgressLimitMs / 60000)));
                AskClose();
            }
            continue;
        }
        if (pressed) {
            CheckReturn();
            continue;
        }
        // Device events that are still arriving are followed to their end first.
        if (sawEvent && nowMs - lastEventMs < kSettleQuietMs) continue;
        if (IsItemEnabled(IDC_BTN_USB_UPDATE) && m_dlg->m_hid.m_bDevicePresent) {
            pressed = true;
            if (m_config.dryRun) {
                DryRun();
            } else {
                Press();
            }
            continue;
        }
        // A controller that went away may be on its way back in its other mode.
        const bool reenumerating =
            sawEvent && !m_dlg->m_hid.m_bDevicePresent && nowMs - lastEventMs < kReenumerateLimitMs;
        if (nowMs - startMs < waitMs || reenumerating) {
            if (!waitAnnounced && !reenumerating) {
                waitAnnounced = true;
                m_console.Line(Tf(Txt::kWaitingForController, m_config.waitSeconds));
            }
            continue;
        }
        if (m_dlg->m_hid.m_bDevicePresent) {
            Conclude(Outcome::kNotIdentified, T(Txt::kResNotIdentified));
        } else if (!m_dlg->m_hid.Backend().LastOpenProblem().empty()) {
            Conclude(Outcome::kNoPermission, T(Txt::kResNoPermission));
        } else {
            Conclude(Outcome::kNoController, T(Txt::kResNoController));
        }
    }
    bool active = false;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        active = m_facts.active;
    }
    // The dialog ended by itself: the worker stopped after the close question.
    if (active && !m_concluded) OnUpdateEnded();
    ConcludeUnfinishedReturn();
}

void TerminalHost::ConcludeUnfinishedReturn() {
    bool awaiting = false;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        awaiting = m_awaitingReturn;
        m_awaitingReturn = false;
    }
    // The update was written, but the program ends before the controller was seen again.
    if (awaiting) Conclude(Outcome::kNotBack, T(Txt::kResStoppedAwaitingReturn));
}

}  // namespace term
