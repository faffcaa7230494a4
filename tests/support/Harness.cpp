// The whole-program fixture: see Harness.h.
#include "tests/support/Harness.h"

#include <stdlib.h>
#ifdef _WIN32
#include <process.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/Trace.h"

namespace orvtest {

// Held by both the harness and the sink's lambda, so a line written from another thread finds the
// lock and the vector alive for as long as the sink exists.
struct Harness::Capture {
    std::mutex lock;
    std::vector<std::string> lines;
    plat::DebugSink previous;
};

Harness::Harness() : m_capture(std::make_shared<Capture>()) {
    ResetProcessGlobals();
    m_capture->previous = plat::SetDebugSink([capture = m_capture](const std::string& text) {
        std::lock_guard<std::mutex> lock(capture->lock);
        capture->lines.push_back(text);
    });
#ifdef _WIN32
    // The Windows runtime has no mkdtemp: a name made unique by the process and a count.
    static std::atomic<unsigned> count{0};
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("orvtest-" + std::to_string(_getpid()) + "-" + std::to_string(count++));
    std::error_code error;
    if (std::filesystem::create_directory(dir, error)) m_tempDir = dir.string();
#else
    // mkdtemp replaces the X's in place, so it needs a writable string; on failure m_tempDir stays
    // empty.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvtest-XXXXXX").string();
    if (mkdtemp(pattern.data())) m_tempDir = pattern;
#endif
}

Harness::~Harness() {
    // The worker must end before its last posts can be run, and those posts need the dialog still
    // alive.
    if (dlg) {
        dlg->WaitForWorker();
        host.PumpPosted();
        dlg.reset();
    }
    // Put back only after the dialog is gone, so that what it writes while closing is still
    // captured.
    plat::SetDebugSink(m_capture->previous);
    if (!m_tempDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_tempDir, ignored);
    }
    ResetProcessGlobals();
}

CUpdateDlg& Harness::Start() {
    DialogServices services;
    services.backend = sim::MakeSimBackend(bus, clock);
    if (wrapBackend) services.backend = wrapBackend(std::move(services.backend));
    services.clock = &clock;
    dlg = std::make_unique<CUpdateDlg>(std::move(services));
    // Dialog and host are linked in both directions before OnInitDialog runs.
    dlg->Attach(&host);
    host.Attach(*dlg);
    dlg->OnInitDialog();
    return *dlg;
}

void Harness::PressUpdateAndWait() {
    host.Click(IDC_BTN_USB_UPDATE);
    // Pumping before the worker has ended could miss what it posts last.
    dlg->WaitForWorker();
    host.PumpPosted();
}

void Harness::ChoosePackage(const std::vector<uint8_t>& bytes, const std::string& name) {
    const std::string path = (std::filesystem::path(m_tempDir) / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the stream, so the package's bytes are written out before its path is given
    // as the answer.
    out.close();
    host.SetFileAnswer(plat::Widen(path));
}

std::vector<std::string> Harness::DebugLines() const {
    std::lock_guard<std::mutex> lock(m_capture->lock);
    return m_capture->lines;
}

bool Harness::DebugContains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_capture->lock);
    // Joined first, because a text may be spread over several captured pieces: "ab" and "cd"
    // together contain "bc".
    std::string all;
    for (const std::string& line : m_capture->lines) all += line;
    return all.find(text) != std::string::npos;
}

}  // namespace orvtest
