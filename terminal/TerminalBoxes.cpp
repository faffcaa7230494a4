// The answers to the dialog's boxes and the package question, with the helpers only they use.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "platform/Trace.h"
#include "terminal/CliTexts.h"
#include "terminal/TerminalHost.h"
#include "terminal/TerminalText.h"

namespace term {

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

int TerminalHost::AnswerBox(const Box& box) {
    NoteSign();
    // A box opened without a caption shows the program's name, as on Windows.
    const std::string caption = box.caption ? Folded(*box.caption) : "orvane-update";
    const bool okCancel = (box.type & plat::kMbButtonsMask) == plat::kMbOkCancel;
    const bool closeQuestion = box.kind == plat::BoxKind::kStopQuestion;

    std::string text = OneLine(box.text);
    // The keyboard is the box's from the moment it is shown: a key typed in answer to it, even
    // before its prompt is drawn, is never taken by the window's keys (u, q) meanwhile.
    const bool asks = m_config.interactive && m_keyboard;
    std::unique_lock<std::mutex> keys;
    if (asks) keys = std::unique_lock<std::mutex>(m_keyboard->Lock());
    m_console.Line(Tf(Txt::kBoxLine, Escaped(caption).c_str(), text.c_str()));
    m_console.Event(JsonLine("box").Str("caption", caption).Str("text", Folded(box.text)));

    int answer = plat::kIdOk;
    if (asks) {
        m_questionOpen = true;
        if (closeQuestion) {
            // The close question is followed by the program's own question, whose default goes
            // on: a reflex Enter never stops a firmware write. Only `s` stops it, or a second
            // Ctrl+C. The update runs on meanwhile, and the user sees it do so.
            m_console.AskBeside(T(Txt::kPromptStop));
        } else {
            m_console.Ask(T(okCancel ? Txt::kPromptOkCancel : Txt::kPromptOk));
        }
        answer = 0;
        bool withdrawn = false;
        // A signal at the close question insists on stopping; at any other question it cancels
        // that question (OK where that is the only answer).
        const int signalled = closeQuestion || !okCancel ? plat::kIdOk : plat::kIdCancel;
        while (answer == 0) {
            if (m_endRequested) {
                answer = signalled;
                break;
            }
            if (closeQuestion) {
                // As a window's box runs the window's messages: the update's end, posted here,
                // is seen while the question stands, and withdraws it.
                PumpPosted();
                if (m_stopWithdrawn) {
                    withdrawn = true;
                    answer = plat::kIdCancel;
                    break;
                }
            }
            const int key = m_keyboard->PollKey(kUiTickMs);
            // A key that comes as the question is withdrawn answers nothing: it has gone.
            if (closeQuestion && m_stopWithdrawn) continue;
            if (key == Keyboard::kSignal) {
                if (TakeSignal() != 0) answer = signalled;
            } else if (key == Keyboard::kEof) {
                // Nobody is left to answer: OK where that is the only button, else Cancel.
                answer = okCancel ? plat::kIdCancel : plat::kIdOk;
            } else if (closeQuestion) {
                if (key == 's' || key == 'S') {
                    answer = plat::kIdOk;
                } else if (key == '\n' || key == '\r' || key == 'c' || key == 'C' || key == 'n' ||
                           key == 'N' || key == 27) {
                    answer = plat::kIdCancel;
                }
            } else if (key == '\n' || key == '\r' || key == 'o' || key == 'O' || key == ' ' ||
                       key == 'y' || key == 'Y') {
                answer = plat::kIdOk;
            } else if (okCancel &&
                       (key == 'c' || key == 'C' || key == 'n' || key == 'N' || key == 27)) {
                answer = plat::kIdCancel;
            }
        }
        m_questionOpen = false;
        if (closeQuestion) {
            m_console.EndBesideQuestion(T(withdrawn               ? Txt::kStopWithdrawn
                                          : answer == plat::kIdOk ? Txt::kAnswerStop
                                                                  : Txt::kAnswerGoOn));
        } else {
            m_console.Line(T(answer == plat::kIdOk ? Txt::kOk : Txt::kCancel));
            m_console.EndQuestion();
        }
        keys.unlock();
    } else {
        m_console.VerboseLine(Tf(Txt::kAnswerLine, T(Txt::kOk)));
    }

    const run::BoxMeaning meaning = m_run.BoxAnswered(box.kind, answer, g_bBootMode.load() != 0);
    bool showStep = false;
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        if (meaning == run::BoxMeaning::kConfirmed) {
            m_meter.Confirmed(m_clock.NowUs());
            showStep = true;
        } else if (meaning == run::BoxMeaning::kIdentifyFailed) {
            m_identifyFailed = true;  // "Get gamepad info error" and the like
        }
    }
    // A controller without firmware, found by an identification (after an update too).
    if (box.kind == plat::BoxKind::kNoFirmware && meaning != run::BoxMeaning::kFailure &&
        g_CurDevVersion.load() == kVersionBlank) {
        OnControllerReported(kVersionBlank, true);
    }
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
            // Only what can be chosen is offered: a file (or a link to one), never a folder, a
            // FIFO or a device named like a package.
            struct stat info {};
            if (stat((folder + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            listed.push_back(name);
        }
        closedir(dir);
    }
    std::sort(listed.begin(), listed.end());
    if (listed.size() > kListedFilesMax) listed.resize(kListedFilesMax);

    // The keyboard is the question's from the moment it is shown: an answer typed as soon as
    // the list appears is never taken by the window's keys.
    std::lock_guard<std::mutex> keys(m_keyboard->Lock());
    m_console.Line(Tf(Txt::kChoosePackage, description.c_str(), Escaped(folder).c_str()));
    for (size_t i = 0; i < listed.size(); ++i) {
        m_console.Line(plat::Format("  %zu) %s", i + 1, Escaped(listed[i]).c_str()));
    }
    m_questionOpen = true;
    std::optional<std::string> chosen;
    int answers = 0;
    while (answers < kFilePromptAttempts) {
        m_console.Ask(T(listed.empty() ? Txt::kPromptPath : Txt::kPromptNumberOrPath));
        const Keyboard::LineRead read =
            m_keyboard->ReadLine([this] { return m_endRequested.load(); });
        if (read.signalled) {
            // A signal cancels the question; Ctrl+C only the question.
            TakeSignal();
            m_console.Line("");
            m_console.EndQuestion();
            break;
        }
        m_console.EndQuestion();
        if (!read.line || read.line->empty()) break;
        ++answers;
        const std::string& answer = *read.line;
        std::string path = ExpandHome(answer);
        // With a list, a number is a choice from it: one that is not there is said to be so,
        // not looked for as a file.
        if (!listed.empty() && std::all_of(answer.begin(), answer.end(),
                                           [](char c) { return c >= '0' && c <= '9'; })) {
            const unsigned long number = std::strtoul(answer.c_str(), nullptr, 10);
            if (number < 1 || number > listed.size()) {
                m_console.Line(
                    Tf(Txt::kNotInList, Escaped(answer).c_str(), static_cast<int>(listed.size())));
                continue;
            }
            path = listed[number - 1];
        }
        if (path[0] != '/') path = folder + "/" + path;
        struct stat info {};
        const bool exists = stat(path.c_str(), &info) == 0;
        if (exists && S_ISDIR(info.st_mode)) {
            m_console.Line(Tf(Txt::kIsFolder, Escaped(path).c_str()));
        } else if (!MatchesFilter(path, patterns)) {
            m_console.Line(Tf(Txt::kOnlyFilter, description.c_str()));
        } else if (!exists) {
            m_console.Line(Tf(Txt::kNoSuchFile, Escaped(path).c_str()));
        } else if (!S_ISREG(info.st_mode)) {
            m_console.Line(Tf(Txt::kPkgNotAFile, Escaped(path).c_str(), T(Txt::kKindDevice)));
        } else {
            chosen = path;
            break;
        }
    }
    if (!chosen && answers == kFilePromptAttempts) {
        m_console.Line(Tf(Txt::kPackageGivenUp, kFilePromptAttempts));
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
        m_run.FileDialogCancelled();
        return false;
    }
    // The whole package is checked now: before the version question, before any write.
    // The worker reads the identity it matches against; this runs on the worker.
    const uint16_t productId = m_dlg ? m_dlg->m_ProductId : 0;
    const uint8_t deviceType = m_dlg ? m_dlg->m_DeviceType : 0;
    run::UpdateTarget target;
    target.identity = {productId, deviceType};
    target.current = g_CurDevVersion.load();
    target.bootLoader = g_bBootMode.load() != 0;
    // Interactive, the warning asks instead.
    target.refuseOlder = !m_config.allowOlder && !m_config.interactive;
    target.refuseReinstall = !m_config.allowReinstall && !m_config.interactive;
    // A sum given on the command line is for the package given there.
    if (*chosen == m_config.package) target.expectedSha256 = m_config.sha256;
    const PackageVerdict verdict = Said(run::CheckPackageForUpdate(*chosen, target));
    const VersionStep step = verdict.step;
    const bool bootLoader = target.bootLoader;
    if (verdict.outcome != Outcome::kNone) {
        {
            std::lock_guard<std::mutex> guard(m_factsLock);
            m_facts.refusal = verdict.message;
        }
        m_run.PackageChecked(verdict, bootLoader);
        return false;
    }
    const std::string name = Escaped(chosen->substr(chosen->find_last_of('/') + 1));
    if (bootLoader) {
        m_console.Line(Tf(Txt::kPackageLine, name.c_str(), VersionText(verdict.version).c_str(),
                          unsigned{verdict.productId}, unsigned{verdict.deviceType},
                          Grouped(verdict.length).c_str()));
    } else {
        // Application mode learns no product ID or device type, only the firmware type.
        m_console.Line(Tf(Txt::kPackageLineApp, name.c_str(), VersionText(verdict.version).c_str(),
                          static_cast<int>(g_FirmwareType.load()),
                          Grouped(verdict.length).c_str()));
    }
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
        .Int("trailing_bytes", static_cast<int64_t>(verdict.trailingBytes))
        .Str("sha256", verdict.sha256);
    if (!bootLoader) event.Int("firmware_type", g_FirmwareType.load());
    m_console.Event(event);
    SayChecksumsMatched(m_console, *chosen, target.expectedSha256, verdict.sha256);
    m_run.PackageChecked(verdict, bootLoader);
    {
        std::lock_guard<std::mutex> guard(m_factsLock);
        m_facts.package = verdict;
        m_meter.Start(bootLoader, !m_config.backup.empty());
    }
    SetFileAnswer(plat::Widen(*chosen));
    const bool answered = ScriptedHost::GetOpenFileName(request, path);
    SetFileAnswer(std::nullopt);  // ask again next time
    if (answered) m_checkedBytes = verdict.bytes;
    return answered;
}

bool TerminalHost::ChooseFile(const plat::FileDialogRequest& request, plat::ChosenFile& chosen) {
    m_checkedBytes.reset();
    const bool answered = GetOpenFileName(request, chosen.path);
    chosen.bytes = std::move(m_checkedBytes);
    m_checkedBytes.reset();
    return answered;
}

int TerminalHost::ConfirmNotNewer(plat::NotNewer kind, const std::wstring& text,
                                  const std::wstring& caption) {
    NoteSign();
    const bool older = kind == plat::NotNewer::kOlder;
    const bool allowed = older ? m_config.allowOlder : m_config.allowReinstall;
    const bool asks = !allowed && m_config.interactive && m_keyboard;
    // The keyboard is the warning's from the moment it is shown, as a box's is.
    std::unique_lock<std::mutex> keys;
    if (asks) keys = std::unique_lock<std::mutex>(m_keyboard->Lock());
    const std::string captionLine = Folded(caption);
    m_console.Line(Tf(Txt::kBoxLine, Escaped(captionLine).c_str(), OneLine(text).c_str()));
    m_console.Event(JsonLine("box").Str("caption", captionLine).Str("text", Folded(text)));

    int answer = plat::kIdCancel;
    if (allowed) {
        m_console.Line(
            Tf(Txt::kAnswerLine,
               Tf(Txt::kAllowedBy, older ? "--allow-older" : "--allow-reinstall").c_str()));
        answer = plat::kIdOk;
    } else if (asks) {
        // Enter, like anything but the word, cancels: going back takes a deliberate answer.
        const char* word = older ? "older" : "reinstall";
        m_questionOpen = true;
        m_console.Ask(T(older ? Txt::kPromptOlder : Txt::kPromptReinstall));
        const Keyboard::LineRead read =
            m_keyboard->ReadLine([this] { return m_endRequested.load(); });
        if (read.signalled) {
            // A signal cancels the question, as at every question before the update.
            TakeSignal();
            m_console.Line("");
        }
        m_console.EndQuestion();
        std::string typed = read.line.value_or("");
        typed.erase(0, typed.find_first_not_of(" \t"));
        typed.erase(typed.find_last_not_of(" \t\r") + 1);
        std::transform(typed.begin(), typed.end(), typed.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (typed == word) {
            answer = plat::kIdOk;
            m_console.Line(T(older ? Txt::kAnswerOlder : Txt::kAnswerReinstall));
        } else {
            if (!typed.empty()) m_console.Line(Tf(Txt::kNotTheWord, word));
            m_console.Line(T(Txt::kCancel));
        }
        m_questionOpen = false;
        keys.unlock();
    } else {
        // Nobody may answer it and nothing allows it: the safe answer.
        m_console.Line(Tf(Txt::kAnswerLine, T(Txt::kCancel)));
    }
    m_run.NotNewerAnswered(answer);
    return answer;
}

void TerminalHost::ReportOpenProblem() {
    if (!m_dlg || m_dlg->IsUpdateRunning() || m_dlg->m_hid.m_bDevicePresent) return;
    const std::wstring problem = m_dlg->m_hid.Backend().LastOpenProblem();
    if (problem.empty() || problem == m_lastProblem) return;
    m_lastProblem = problem;
    m_console.Error(Tf(Txt::kProblemLine, OneLine(problem).c_str()));
    m_console.Event(JsonLine("problem").Str("text", Folded(problem)));
}

}  // namespace term
