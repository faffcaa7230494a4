/*
 * Creates the trace and recording files, connects the run to them and closes them at its end.
 * StartSupport shows any command-line problem or the help text, and otherwise calls
 * SupportFiles::Open. Wrap and TraceSink depend on what Open has set up, so they are called after
 * it; without the matching option they give back the plain backend or a null sink. Finish ends the
 * recording first and closes the trace file last, and the destructor calls it too.
 */
#include "windows/SupportFiles.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "device/Recording.h"
#include "orv_version.h"
#include "platform/TextTable.h"
#include "platform/win32/Win32.h"

namespace win {
namespace {

enum class Txt { kCannotCreate, kSameFile, kCount };

constexpr plat::TextPair kTexts[] = {
    {"The file %s (%s) cannot be created: %s.\n\nThe program did not start and no controller "
     "was touched. Name a file in a folder you may write to, such as your Desktop or Documents, "
     "and start the program again.",
     "无法创建文件 %s（%s）：%s。\n\n程序没有启动，也没有操作任何手柄。请指定一个您有权写入的"
     "文件夹中的文件（例如桌面或“文档”），然后重新启动程序。"},
    {"--record and --trace name the same file, %s: each needs a file of its own.\n\nThe program "
     "did not start and no controller was touched. Give them two files and start it again.",
     "--record 和 --trace 指定了同一个文件 %s：它们各需要一个文件。\n\n程序没有启动，也没有操作"
     "任何手柄。请给它们两个不同的文件，然后重新启动。"},
};
constexpr plat::TextTable<Txt, static_cast<size_t>(Txt::kCount)> kTable(kTexts);

std::wstring Tf(Txt id, ...) {
    va_list args;
    va_start(args, id);
    const std::string text = kTable.Format(id, args);
    va_end(args);
    return plat::Widen(text);
}

// On success GetFullPathNameW returns the length without the NUL, and for a buffer that is too
// small the size needed; `n >= needed` therefore means failure, and the path is returned as given.
std::wstring FullPath(const std::wstring& path) {
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (n == 0 || n >= needed) return path;
    full.resize(n);
    return full;
}

// Compares full paths as text, so "a.txt" and ".\A.TXT" count as the same file. Two different
// paths that lead to one file, through a link for instance, do not.
bool SameFile(const std::wstring& a, const std::wstring& b) {
    const std::wstring fullA = FullPath(a);
    const std::wstring fullB = FullPath(b);
    // File names on Windows are compared without case.
    return CompareStringOrdinal(fullA.c_str(), static_cast<int>(fullA.size()), fullB.c_str(),
                                static_cast<int>(fullB.size()), TRUE) == CSTR_EQUAL;
}

std::string FileName(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return plat::Narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Shared by SupportFiles and the sinks it hands out, so a sink that outlives SupportFiles still
// has a valid object to call. The mutex keeps lines from different threads whole and keeps Close
// from running in the middle of a write.
struct SupportFiles::TraceFile {
    std::mutex lock;
    std::FILE* file = nullptr;
    bool failed = false;  // a write failed (a full disk): nothing more is tried

    ~TraceFile() {
        if (file) std::fclose(file);
    }
    void Write(const std::string& utf8) {
        std::lock_guard<std::mutex> guard(lock);
        // After Close a late line is dropped silently.
        if (!file || failed) return;
        if (std::fwrite(utf8.data(), 1, utf8.size(), file) != utf8.size() ||
            std::fflush(file) != 0) {
            failed = true;
            // Goes straight to the debugger: the lock is held here, and a message that came back
            // through the sink would try to take it again.
            OutputDebugStringW(L"orvane-update: the trace file cannot be written any more\n");
        }
    }
    void Close() {
        std::lock_guard<std::mutex> guard(lock);
        if (file) std::fclose(file);
        // Cleared so that a second Close, or the destructor, does not close the file twice.
        file = nullptr;
    }
};

SupportFiles::~SupportFiles() { Finish(); }

bool SupportFiles::Open(const SupportOptions& options, plat::IClock& clock, std::wstring& problem) {
    // Checked before either file is opened, because opening the trace file empties an existing
    // one.
    if (!options.record.empty() && !options.trace.empty() &&
        SameFile(options.record, options.trace)) {
        problem = Tf(Txt::kSameFile, plat::Narrow(FullPath(options.record)).c_str());
        return false;
    }
    if (!options.trace.empty()) {
        auto trace = std::make_shared<TraceFile>();
        trace->file = _wfopen(options.trace.c_str(), L"wb");
        if (!trace->file) {
            problem = Tf(Txt::kCannotCreate, plat::Narrow(FullPath(options.trace)).c_str(),
                         "--trace", std::strerror(errno));
            return false;
        }
        // Stored once the file is open, so a non-null m_trace means that there was a file to write
        // to.
        m_trace = std::move(trace);
    }
    if (!options.record.empty()) {
        std::string why;
        std::unique_ptr<dev::IRecordingOutput> output =
            dev::CreateRecordingFile(plat::Narrow(options.record), why);
        if (!output) {
            problem = Tf(Txt::kCannotCreate, plat::Narrow(FullPath(options.record)).c_str(),
                         "--record", why.c_str());
            // Drops the trace file opened above, so that a failed Open leaves neither member set.
            m_trace.reset();
            return false;
        }
        dev::RecorderSetup setup;
        setup.program = std::string("orvane-update ") + ORV_VERSION_STRING;
        setup.serialKey = dev::rec::NewSerialKey();
        // The command line the Linux program's --replay reads: the window's run is its
        // interactive one, the package picked in the window (the replay takes it by --package).
        setup.commandLine = {"--record", FileName(options.record)};
        setup.stopped = [](const std::string& why) {
            ORV_TRACE("Support", "the recording stopped: %s; the run goes on without it\n",
                      why.c_str());
        };
        m_recorder = std::make_shared<dev::Recorder>(std::move(output), clock, std::move(setup));
    }
    return true;
}

std::unique_ptr<dev::IHidBackend> SupportFiles::Wrap(
    std::unique_ptr<dev::IHidBackend> inner) const {
    // Each wrapped backend shares m_recorder, which is how several of them end up in one
    // recording.
    if (!m_recorder) return inner;
    return dev::MakeRecordingBackend(std::move(inner), m_recorder);
}

plat::DebugSink SupportFiles::TraceSink() const {
    if (!m_trace) return nullptr;
    // The sink holds its own reference to the trace file's object, not to this SupportFiles.
    return [trace = m_trace](const std::string& utf8) { trace->Write(utf8); };
}

void SupportFiles::Finish(run::Outcome outcome) {
    // With an outcome the recording gets its result; with kNone it is flushed without one. The
    // first call decides: m_recorder is reset afterwards, so the destructor's later Finish() adds
    // nothing to a recording already finished.
    if (m_recorder && outcome != run::Outcome::kNone) {
        m_recorder->Finish(run::OutcomeName(outcome), run::ExitCodeOf(outcome));
    } else if (m_recorder) {
        m_recorder->Flush();
    }
    m_recorder.reset();
    // Closed after the recorder is done, so that lines traced while it finishes can still be
    // written.
    if (m_trace) m_trace->Close();
}

std::optional<int> StartSupport(const ParsedCommandLine& line, plat::IClock& clock,
                                SupportFiles& support) {
    const std::wstring title = ProgramTitle();
    // A problem comes before help: "--help --record" reports the lacking file name and returns
    // kExitUsage.
    if (!line.problem.empty()) {
        MessageBoxW(nullptr, ProblemText(line.problem).c_str(), title.c_str(),
                    MB_OK | MB_ICONERROR);
        return kExitUsage;
    }
    if (line.support.help) {
        MessageBoxW(nullptr, UsageText().c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION);
        return kExitHelp;
    }
    std::wstring problem;
    if (!support.Open(line.support, clock, problem)) {
        MessageBoxW(nullptr, problem.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
        return kExitUsage;
    }
    return std::nullopt;
}

}  // namespace win
