/*
 * Runs the update dialog on a terminal: changes in the dialog are printed as lines, and keys or
 * fixed answers take the place of clicks. RunModal attaches the dialog and enters one of two
 * loops, which handle posted events and wait in ticks of kUiTickMs. InteractiveLoop acts on keys,
 * while ScriptedLoop waits for quiet, presses the button and sorts the outcome into an exit code.
 * Boxes may be answered on a worker's thread, so the keyboard has a lock held for a whole
 * question, and the facts used to judge the outcome have another. Signals merely set a flag, which
 * the loops and questions poll.
 */
#include "platform/terminal/TerminalHost.h"

#include <dirent.h>
#include <fnmatch.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "app/globals.h"
#include "app/resource.h"
#include "app/updateDlg.h"
#include "platform/Trace.h"
#include "platform/terminal/Options.h"

namespace term {
namespace {

// A signal handler may write an object of this type; taking a lock or printing there would not be
// allowed.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so the limits measured with it hold.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Quoted(const std::wstring& text) {
    // Built by appending: g++ 12 at -O3 warns (falsely) on "literal" + std::string&&.
    std::string quoted(1, '"');
    quoted.append(OneLine(text));
    quoted.push_back('"');
    return quoted;
}

}  // namespace

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a prompt's read returns and sees the interrupt
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Reading clears the flag, so one interrupt is seen by one caller: a box that takes it cancels
// itself and the loop does not see it. Several signals before a call count as one.
bool TakeInterrupt() {
    if (!g_interrupted) return false;
    g_interrupted = 0;
    return true;
}

// --- text helpers

std::string OneLine(const std::wstring& text) {
    // "Done.  \r\n\r\n  Restart" becomes "Done. / Restart": a run of breaks gives one separator
    // and a run of blanks gives one blank.
    std::string narrow = plat::Narrow(text);
    std::string out;
    bool pendingBreak = false;
    for (char c : narrow) {
        if (c == '\r' || c == '\n') {
            pendingBreak = true;
            continue;
        }
        // The separator waits for the next character, so breaks at the end of the text add
        // nothing; at the start, the empty output holds it back.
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
    // Keeps a last field that no '|' closes.
    if (!field.empty()) fields.push_back(field);
    std::vector<std::string> patterns;
    // Fields are taken in pairs, and one without a partner is dropped. "Firmware|*.dat;*.bin||"
    // splits into "Firmware", "*.dat;*.bin" and an empty field, which gives "*.dat" and "*.bin".
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i].empty() && fields[i + 1].empty()) break;
        // The caller's string has to be empty to receive the description; it may also be null.
        if (description && description->empty()) *description = fields[i];
        std::string pattern;
        // The added ';' ends the last pattern, so the loop needs no extra step after it. Empty
        // patterns are skipped.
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
    // Without patterns there is nothing to restrict, so any name matches.
    if (patterns.empty()) return true;
    // Patterns apply to the file name, not its folders. Without a '/', find_last_of gives npos,
    // and adding 1 wraps to 0, which keeps the whole path.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    for (const std::string& pattern : patterns) {
        // The Windows dialog matches without regard to case: FIRMWARE.DAT is a package too.
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    }
    return false;
}

// --- Console

void Console::ClearBarLocked() {
    // Returns to the first column and erases to the end of the line. The caller holds m_lock,
    // which cannot be taken twice by one thread, and flushes afterwards.
    if (m_barShown) std::fputs("\r\033[K", m_out);
    m_barShown = false;
}

void Console::DrawBarLocked() {
    if (!m_tty || m_percent <= 0) return;
    // 45% of 40 characters gives 18 '#' and 22 '.'. At 0% no bar is drawn at all.
    const int filled = m_percent * kBarWidth / 100;
    std::string bar = "\r[" + std::string(static_cast<size_t>(filled), '#') +
                      std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] " +
                      std::to_string(m_percent) + "%\033[K";
    std::fputs(bar.c_str(), m_out);
    m_barShown = true;
}

// The bar is wiped before the text and drawn again below it, so lines scroll past above the bar.
// One lock around all of it keeps threads from mixing their output.
void Console::Line(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    ClearBarLocked();
    std::fputs(text.c_str(), m_out);
    std::fputc('\n', m_out);
    DrawBarLocked();
    std::fflush(m_out);
}

// The bar is not drawn again here, since it would overwrite the question and the answer being
// typed. The next Line or Progress brings it back.
void Console::Prompt(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    ClearBarLocked();
    std::fputs(text.c_str(), m_out);
    std::fflush(m_out);
}

void Console::Progress(int pos, int lower, int upper) {
    std::lock_guard<std::mutex> guard(m_lock);
    // An empty or reversed range counts as a span of 1, which avoids dividing by zero; the clamp
    // then keeps the result within 0 to 100.
    const int span = upper > lower ? upper - lower : 1;
    const int percent = std::clamp((pos - lower) * 100 / span, 0, 100);
    m_percent = percent;
    if (m_tty) {
        if (percent == 0) {
            ClearBarLocked();
        } else {
            DrawBarLocked();
        }
    } else {
        // Plain output prints when the step changes: 45% is step 4 and prints 40%, and 47% prints
        // nothing more. The step starts at 0, so the first positions below 10% stay silent.
        const int step = percent / kPlainProgressStepPct;
        if (step == m_plainStep) return;
        m_plainStep = step;
        std::fprintf(m_out, "Progress: %d%%\n", step * kPlainProgressStepPct);
    }
    std::fflush(m_out);
}

// --- Keyboard

Keyboard::Keyboard(int fd) : m_fd(fd) {
    // Both calls must succeed before the mode is touched. For a pipe m_tty stays false and SetRaw
    // does nothing.
    m_tty = isatty(fd) && tcgetattr(fd, &m_saved) == 0;
    SetRaw(true);
}

Keyboard::~Keyboard() { SetRaw(false); }

void Keyboard::SetRaw(bool raw) {
    if (!m_tty) return;
    // Starting from the saved mode each time means that SetRaw(false) restores the terminal
    // exactly as it was found. The destructor relies on this.
    termios mode = m_saved;
    if (raw) {
        // One key at a time, no echo; Ctrl+C still interrupts.
        mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // A read returns as soon as one byte is there, with no timer; the waiting limit comes from
        // poll in PollKey.
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
    }
    tcsetattr(m_fd, TCSANOW, &mode);
}

int Keyboard::PollKey(int timeoutMs) {
    if (m_eof) return kEof;
    pollfd fd{m_fd, POLLIN, 0};
    // A signal also ends poll early, with an error. That counts as no key, so the caller gets to
    // check TakeInterrupt.
    if (poll(&fd, 1, timeoutMs) <= 0) return kNoKey;
    unsigned char key = 0;
    const ssize_t got = read(m_fd, &key, 1);
    if (got == 1) return key;
    // A closed input makes poll report it ready and read return 0. The end is remembered, so later
    // calls answer kEof without touching the descriptor.
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        m_eof = true;
        return kEof;
    }
    return kNoKey;
}

std::optional<std::string> Keyboard::ReadLine() {
    if (m_eof) return std::nullopt;
    // The terminal's own line mode gives echo and editing while a line is typed; single-key mode
    // returns below on all ways out of the loop.
    SetRaw(false);
    std::string line;
    bool ended = false;
    while (line.size() < kLineLimit) {
        char c = 0;
        // Reading one byte at a time leaves whatever follows the line end for the next PollKey or
        // ReadLine.
        const ssize_t got = read(m_fd, &c, 1);
        if (got < 0 && errno == EINTR) break;  // Ctrl+C: the question counts as cancelled
        if (got <= 0) {
            m_eof = true;
            break;
        }
        if (c == '\n') {
            ended = true;
            break;
        }
        if (c != '\r') line += c;
    }
    SetRaw(true);
    // A last line without a line end still counts: "fw.dat" and then the end of input returns
    // "fw.dat", and the next call returns nullopt. A bare Enter gives an empty string, not
    // nullopt.
    if (!ended && line.empty()) return std::nullopt;
    return line;
}

// --- TerminalHost

TerminalHost::TerminalHost(Console& console, Keyboard* keyboard, Config config)
    : m_console(console), m_keyboard(keyboard), m_config(std::move(config)) {
    // Both callbacks hold this object's address, so it must stay in place for as long as they can
    // be called.
    SetBoxResponder([this](const Box& box) { return AnswerBox(box); });
    SetChangeListener([this](const std::string& what) { OnChange(what); });
    if (!m_config.package.empty()) SetFileAnswer(plat::Widen(m_config.package));
}

// Changes arrive as a word and a control number; those not matched here print nothing. The text is
// read when the notice is handled, so it is the state at that moment.
void TerminalHost::OnChange(const std::string& what) {
    if (what == "title") {
        const std::vector<std::wstring> titles = TitleHistory();
        std::lock_guard<std::mutex> guard(m_factsLock);
        // Printing from a history with a counter gives each title one line, even when several
        // changes came before this call or two threads get here together.
        for (; m_titlesPrinted < titles.size(); ++m_titlesPrinted) {
            m_console.Line("Title: " + OneLine(titles[m_titlesPrinted]));
        }
    } else if (what == plat::Format("text %d", IDC_HINT_TEXT)) {
        m_console.Line("Instructions: " + OneLine(GetItem(IDC_HINT_TEXT).text));
    } else if (what == plat::Format("shown %d", IDC_DONE_LABEL)) {
        m_console.Line("Label: " + OneLine(GetItem(IDC_DONE_LABEL).text));
    } else if (what == plat::Format("enabled %d", IDC_BTN_USB_UPDATE) ||
               what == plat::Format("disabled %d", IDC_BTN_USB_UPDATE)) {
        const Item button = GetItem(IDC_BTN_USB_UPDATE);
        m_console.Line("Button: " + Quoted(button.text) +
                       (button.enabled ? " can be pressed" : " cannot be pressed"));
    } else if (what == plat::Format("progress %d", IDC_PROGRESS)) {
        const Item bar = GetItem(IDC_PROGRESS);
        m_console.Progress(bar.pos, bar.rangeLower, bar.rangeUpper);
    }
}

int TerminalHost::AnswerBox(const Box& box) {
    // A box opened without a caption shows the program's name, as on Windows.
    const std::string caption = box.caption ? OneLine(*box.caption) : "orvane-update";
    m_console.Line("Box [" + caption + "]: " + OneLine(box.text));
    const bool okCancel = box.type == plat::kMbOkCancel;
    int answer = plat::kIdOk;
    if (m_config.interactive && m_keyboard) {
        // Held until the box is answered, so that InteractiveLoop cannot take the keys meant for
        // it.
        std::lock_guard<std::mutex> keys(m_keyboard->Lock());
        m_console.Prompt(okCancel ? "  [Enter] OK   [c] Cancel > " : "  [Enter] OK > ");
        answer = 0;
        while (answer == 0) {
            // The short wait lets the loop look for an interrupt between keys. Keys that match no
            // answer are ignored, as are the cancel keys when OK is the only button.
            const int key = m_keyboard->PollKey(kUiTickMs);
            if (key == Keyboard::kEof || TakeInterrupt()) {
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
        m_console.Line(answer == plat::kIdOk ? "OK" : "Cancel");
    } else {
        m_console.Line("Answer: OK");
    }
    std::lock_guard<std::mutex> guard(m_factsLock);
    const std::wstring offer = CUpdateDlg::LoadText(5);
    // The question that starts the writing is known by its two buttons and its opening words. An
    // empty offer would match any text, hence the test for it.
    const bool confirmation =
        okCancel && !offer.empty() && box.text.compare(0, offer.size(), offer) == 0;
    if (confirmation && answer == plat::kIdOk) m_confirmed = true;
    // Boxes after the press other than that question are counted; ClassifyEnd takes them as a sign
    // that the update failed.
    if (m_pressed && !confirmation) ++m_otherBoxesAfterPress;
    return answer;
}

std::optional<std::string> TerminalHost::AskPackage(const plat::FileDialogRequest& request) {
    std::string description;
    const std::vector<std::string> patterns = FilterPatterns(request.filter, &description);
    std::string folder =
        request.initialDir.empty() ? std::string(".") : plat::Narrow(request.initialDir);
    std::vector<std::string> listed;
    // A folder that cannot be opened just leaves the list empty, and a path can still be typed.
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && MatchesFilter(name, patterns))
                listed.push_back(name);
        }
        closedir(dir);
    }
    std::sort(listed.begin(), listed.end());
    // Cut after sorting, so the names kept are the first ones in order and not whichever the
    // folder returned first.
    if (listed.size() > kListedFilesMax) listed.resize(kListedFilesMax);

    m_console.Line("Choose the firmware package: " + description + " in " + folder);
    for (size_t i = 0; i < listed.size(); ++i) {
        m_console.Line(plat::Format("  %zu) %s", i + 1, listed[i].c_str()));
    }
    std::lock_guard<std::mutex> keys(m_keyboard->Lock());
    for (int attempt = 0; attempt < kFilePromptAttempts; ++attempt) {
        m_console.Prompt(listed.empty() ? "Package path (empty: cancel) > "
                                        : "Number or path (empty: cancel) > ");
        const std::optional<std::string> line = m_keyboard->ReadLine();
        // The interrupt is checked after the read as well, because Ctrl+C may have ended it with
        // part of a line.
        if (!line || line->empty() || TakeInterrupt()) return std::nullopt;
        std::string path = *line;
        char* end = nullptr;
        const unsigned long number = std::strtoul(path.c_str(), &end, 10);
        // The whole input must be a number in the list: "3" picks the third file, while "3.dat" or
        // 0 is taken as a path. A file really named "3" can be given as "./3".
        if (*end == '\0' && number >= 1 && number <= listed.size()) path = listed[number - 1];
        // Relative paths start at the dialog's folder, not at the program's working directory.
        if (path[0] != '/') path = folder + "/" + path;
        struct stat info {};
        if (!MatchesFilter(path, patterns)) {
            m_console.Line("Only " + description + " can be chosen.");
        } else if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            m_console.Line("There is no file " + path + ".");
        } else {
            return path;
        }
    }
    return std::nullopt;
}

bool TerminalHost::GetOpenFileName(const plat::FileDialogRequest& request, std::wstring& path) {
    if (!m_config.package.empty()) {
        m_console.Line("Package: " + m_config.package);
    } else if (m_config.interactive && m_keyboard) {
        const std::optional<std::string> chosen = AskPackage(request);
        m_console.Line(chosen ? "Package: " + *chosen : "Package: none (cancelled)");
        // The typed choice is stored as the scripted answer, and the base class call below then
        // produces the result in the same way for a given package and a chosen one.
        SetFileAnswer(chosen ? std::optional<std::wstring>(plat::Widen(*chosen)) : std::nullopt);
    }
    const bool chosen = ScriptedHost::GetOpenFileName(request, path);
    if (m_config.package.empty()) SetFileAnswer(std::nullopt);  // ask again next time
    return chosen;
}

void TerminalHost::ReportOpenProblem() {
    // An open problem matters while no controller is in use; during an update or with a controller
    // present it is not reported.
    if (!m_dlg || m_dlg->IsUpdateRunning() || m_dlg->m_hid.m_bDevicePresent) return;
    const std::wstring problem = m_dlg->m_hid.Backend().LastOpenProblem();
    // Runs after each batch of events, so the same text is printed once and not repeated until a
    // different problem has been printed in between.
    if (problem.empty() || problem == m_lastProblem) return;
    m_lastProblem = problem;
    m_console.Line("Problem: " + OneLine(problem));
}

int TerminalHost::RunModal(plat::CDialogBase& dlg) {
    Attach(dlg);
    // Gives null for another kind of dialog. InteractiveLoop tests for that, but ScriptedLoop
    // needs a CUpdateDlg.
    m_dlg = dynamic_cast<CUpdateDlg*>(&dlg);
    dlg.OnInitDialog();
    ReportOpenProblem();
    if (m_config.interactive) {
        InteractiveLoop();
    } else {
        ScriptedLoop();
    }
    // Handles what was still posted when the loop ended, before the result is returned.
    PumpPosted();
    return EndResult();
}

// False means that the dialog is still open. With an update running, the loops have to keep
// handling events until the dialog ends.
bool TerminalHost::AskClose() {
    const bool ended = RequestClose();
    if (!ended && m_dlg && m_dlg->IsUpdateRunning()) {
        m_console.Line("The update is stopping; the program ends when it has stopped.");
    }
    return ended;
}

void TerminalHost::InteractiveLoop() {
    m_console.Line("Keys: u = \"USB Update\", q = close");
    while (!Ended()) {
        if (TakeInterrupt()) {
            AskClose();
            continue;
        }
        // Posted events go before keys, and this wait sets the pace of the loop, so PollKey below
        // can use a timeout of 0.
        if (WaitForPosted(kUiTickMs)) {
            PumpPosted();
            ReportOpenProblem();
            continue;
        }
        int key = Keyboard::kNoKey;
        {
            // Waiting for the lock here would hold up posted events for as long as a worker's box
            // is open.
            std::unique_lock<std::mutex> keys(m_keyboard->Lock(), std::try_to_lock);
            if (!keys.owns_lock()) continue;  // a box or the package question is asking
            key = m_keyboard->PollKey(0);
        }
        if (key == Keyboard::kEof) {
            // Input has ended: close once no update runs.
            if (!m_dlg || !m_dlg->IsUpdateRunning()) RequestClose();
        } else if (key == 'u' || key == 'U') {
            {
                // Set before the click, so that a box opened by it already counts as after the
                // press. The lock must be released first, because AnswerBox takes it too.
                std::lock_guard<std::mutex> guard(m_factsLock);
                m_pressed = true;
            }
            if (!Click(IDC_BTN_USB_UPDATE)) {
                m_console.Line(
                    "\"USB Update\" cannot be pressed now: connect the controller "
                    "as the instructions say.");
            }
        } else if (key == 'q' || key == 'Q' || key == 27) {
            AskClose();
        } else if (key == '?' || key == 'h') {
            m_console.Line("Keys: u = \"USB Update\", q = close");
        }
    }
    // An interactive session ends with 0 however its updates went; the outcome was shown on the
    // screen.
    m_exitCode = kExitUpdated;
}

int TerminalHost::ClassifyEnd() {
    // The success label decides first, so boxes shown during a successful update do not turn it
    // into a failure. Without the label, a confirmed question or another box after the press means
    // failure, and neither means that nothing was taken.
    if (GetItem(IDC_DONE_LABEL).visible) return kExitUpdated;
    std::lock_guard<std::mutex> guard(m_factsLock);
    if (m_confirmed || m_otherBoxesAfterPress > 0) return kExitUpdateFailed;
    return kExitNotTaken;
}

void TerminalHost::Finish(int exitCode, const std::string& result) {
    // Tells ScriptedLoop that the result is already printed, so it does not report a stopped
    // update after its loop.
    m_finished = true;
    m_exitCode = exitCode;
    m_console.Line("Result: " + result);
    EndDialog(exitCode == kExitUpdated ? plat::kIdOk : plat::kIdCancel);
}

// Goes from waiting for a quiet controller to pressing, to a running update, to a quiet time after
// it, and then to the result. Each pass handles one stage and starts again, so events and
// interrupts are looked at in between.
void TerminalHost::ScriptedLoop() {
    const Clock::time_point start = Clock::now();
    Clock::time_point lastEvent = start;
    Clock::time_point updateStart{};
    Clock::time_point stopAsked{};
    const int64_t waitMs = int64_t{m_config.waitSeconds} * 1000;
    bool running = false;
    bool stopping = false;
    bool endSeen = false;
    while (!Ended()) {
        if (TakeInterrupt() && running && !stopping) {
            stopping = true;
            // Starts the limit of kStopLimitMs, after which the loop gives up on the worker.
            stopAsked = Clock::now();
            AskClose();
            continue;
        }
        if (WaitForPosted(kUiTickMs)) {
            PumpPosted();
            // Each handled event restarts the quiet time that the press and the final result wait
            // for.
            lastEvent = Clock::now();
            ReportOpenProblem();
            continue;
        }
        if (stopping) {
            // The dialog ends itself once the worker has stopped.
            if (MsSince(stopAsked) > kStopLimitMs) {
                Finish(kExitUpdateFailed, "the update did not stop; unplug the controller");
            }
            continue;
        }
        if (running) {
            if (m_dlg->IsUpdateRunning()) {
                if (MsSince(updateStart) > kUpdateLimitMs) {
                    m_console.Line(plat::Format("The update has run for %d minutes; stopping it.",
                                                kUpdateLimitMs / 60000));
                    stopping = true;
                    stopAsked = Clock::now();
                    AskClose();
                }
                continue;
            }
            // A controller restarts after its update (into its new firmware, or its other
            // mode): follow it until the device events are quiet, then tell the result.
            if (!endSeen) {
                // The last event may be long past when the update ends. Restarting the quiet time
                // here gives the controller a full 2 seconds to disappear and come back before the
                // result is judged.
                endSeen = true;
                lastEvent = Clock::now();
                continue;
            }
            if (MsSince(lastEvent) < kSettleMs) continue;
            const int code = ClassifyEnd();
            Finish(code, code == kExitUpdated    ? "the firmware was updated"
                         : code == kExitNotTaken ? "nothing was written: the package holds no "
                                                   "image for this controller"
                                                 : "the update failed");
            continue;
        }
        if (MsSince(lastEvent) < kSettleMs) continue;
        if (IsItemEnabled(IDC_BTN_USB_UPDATE) && m_dlg->m_hid.m_bDevicePresent) {
            {
                std::lock_guard<std::mutex> guard(m_factsLock);
                m_pressed = true;
            }
            m_console.Line("Pressing " + Quoted(GetItem(IDC_BTN_USB_UPDATE).text));
            Click(IDC_BTN_USB_UPDATE);
            // Checked directly after the click: the update has to be running by then, or the press
            // counts as a failure to open the controller.
            if (m_dlg->IsUpdateRunning()) {
                running = true;
                updateStart = Clock::now();
            } else {
                ReportOpenProblem();
                // A reported open problem selects exit code 4, and its absence selects 1.
                const bool denied = !m_dlg->m_hid.Backend().LastOpenProblem().empty();
                Finish(denied ? kExitNoPermission : kExitUpdateFailed,
                       "the controller could not be opened for the update");
            }
            continue;
        }
        // The quiet time is added to the wait: 10 seconds gives up after 12,000 ms, and 0 still
        // allows 2,000 ms for a controller to show itself.
        if (MsSince(start) < waitMs + kSettleMs) continue;
        // The controller is there but its button did not become usable, which is reported as a
        // failed identification and not as a missing controller.
        if (m_dlg->m_hid.m_bDevicePresent) {
            Finish(kExitUpdateFailed,
                   "the controller could not be identified; unplug it, hold LB+RB while "
                   "plugging it in again, and retry");
        } else if (!m_dlg->m_hid.Backend().LastOpenProblem().empty()) {
            Finish(kExitNoPermission, "the controller may not be opened (see the problem above)");
        } else {
            Finish(kExitNoController,
                   "no controller found; connect it by USB (hold LB+RB while plugging in for "
                   "its boot loader) and try again");
        }
    }
    if (!m_finished) {
        // The dialog ended by itself: an update that was asked to stop has stopped.
        m_exitCode = kExitUpdateFailed;
        m_console.Line("Result: the update was stopped before it finished");
    }
}

}  // namespace term
