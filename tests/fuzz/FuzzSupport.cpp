/*
 * Carries a fuzz session from freshly reset process globals to a verdict on what the user saw.
 * Start attaches the dialog to the scripted host and runs its start, PressUpdate runs one session
 * to its end, and ResultSince sorts the boxes shown from a given index on so that CheckResult can
 * judge them. Liveness is fed from the device's reads and writes while a session runs. A broken
 * check ends in Fail, which takes its context from one process-wide story function that Program
 * sets on construction and clears on destruction.
 */
#include "tests/fuzz/FuzzSupport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/globals.h"
#include "app/resource.h"
#include "platform/Trace.h"

namespace fuzz {

namespace {

// How many rounds of posted work PumpAll runs at most: each round may post the next (a worker's
// end posts the refresh of the window), but nothing posts for ever.
constexpr int kPumpRoundsLimit = 64;

// The static lives inside the function so that it exists at first use, whatever the order of
// static initialization; until SetStory is called it is empty, which Fail tests for.
std::function<std::string()>& StoryFunction() {
    static std::function<std::string()> story;
    return story;
}

}  // namespace

// Clamps to what is left instead of padding: asking for 63 bytes with 10 left gives 10 and leaves
// the input empty. Callers must look at the size of the result.
std::vector<uint8_t> Input::Take(size_t count) {
    const size_t n = count < Remaining() ? count : Remaining();
    std::vector<uint8_t> out(m_data + m_pos, m_data + m_pos + n);
    m_pos += n;
    return out;
}

void Fail(const std::string& what) {
    std::fprintf(stderr, "\n==== fuzz check failed: %s\n", what.c_str());
    // The reason is already printed by now, so it is not lost should building the story go wrong.
    if (StoryFunction()) std::fprintf(stderr, "%s\n", StoryFunction()().c_str());
    std::fflush(stderr);
    std::abort();
}

void SetStory(std::function<std::string()> story) { StoryFunction() = std::move(story); }

// Resets both measures, time and reads, together. The pointer is kept and not copied, so `what`
// must outlive the next step; a string literal does.
void Liveness::Step(const char* what) {
    m_lastStepUs = m_clock.NowUs();
    m_started = true;
    m_quietTurns = 0;
    m_lastStep = what;
    ++m_steps;
}

void Liveness::Turn(bool read) {
    // The first turn starts the measure itself, so virtual time that passed before the device was
    // first touched is not held against the session.
    if (!m_started) Step("start");
    if (read) ++m_quietTurns;
    const uint64_t quietMs = (m_clock.NowUs() - m_lastStepUs) / 1000;
    // Whole milliseconds are compared, and the bound itself is still allowed: with a limit of
    // 5000, 5000.9 ms passes and 5001 ms fails.
    if (quietMs > m_quietLimitMs) {
        Fail(plat::Format(
            "liveness: %llu ms of virtual time since the last step (%s), bound %llu ms",
            static_cast<unsigned long long>(quietMs), m_lastStep,
            static_cast<unsigned long long>(m_quietLimitMs)));
    }
    if (m_quietTurns > m_quietTurnsLimit) {
        Fail(plat::Format("liveness: %llu reads since the last step (%s), bound %llu",
                          static_cast<unsigned long long>(m_quietTurns), m_lastStep,
                          static_cast<unsigned long long>(m_quietTurnsLimit)));
    }
}

void Liveness::Restart(uint64_t quietLimitMs, uint64_t quietTurnsLimit) {
    m_quietLimitMs = quietLimitMs;
    m_quietTurnsLimit = quietTurnsLimit;
    // Without this step the time and reads spent under the old limits would count against the new
    // ones. It also adds one to Steps().
    Step("restart");
}

PackageFile& PackageFile::Get() {
    static PackageFile file;
    return file;
}

PackageFile::PackageFile() {
    // tmpfs keeps the per-input file write off the disk.
    const char* tmp = std::getenv("TMPDIR");
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
    std::string pattern = base + "/orv-fuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name only
    // after this call.
    if (!mkdtemp(pattern.data())) Fail("cannot make a folder for the package under " + base);
    m_folder = pattern;
}

PackageFile::~PackageFile() {
    // rmdir removes only an empty folder, so the files recorded by Write have to go first.
    for (const std::string& file : m_files) unlink(file.c_str());
    rmdir(m_folder.c_str());
}

std::wstring PackageFile::Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = m_folder + "/" + name;
    // O_TRUNC matters because the same name is written again for later inputs: a shorter package
    // must not keep the tail of a longer one.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot write the package " + path);
    size_t done = 0;
    // One write may take fewer bytes than asked for, so the loop goes on from `done`. An empty
    // package skips it and leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) Fail("cannot write the package " + path);
        done += static_cast<size_t>(n);
    }
    close(fd);
    bool known = false;
    // Each path is recorded once, so the list does not grow with the number of inputs run in this
    // process.
    for (const std::string& file : m_files) known = known || file == path;
    if (!known) m_files.push_back(path);
    return plat::Widen(path);
}

std::wstring SuccessText() { return L"\n " + CUpdateDlg::LoadText(4) + L" \n"; }
std::wstring FailureText() { return CUpdateDlg::LoadText(7); }

Program::Program() {
    // Inputs share one process, so globals left by an earlier run are reset before a dialog can
    // read them; otherwise a result would depend on the inputs before it.
    ResetProcessGlobals();
    // Trace lines only when asked for (a replay of one input); formatting them costs most of
    // the time of a run otherwise.
    static const bool trace = std::getenv("ORV_FUZZ_TRACE") != nullptr;
    if (trace) {
        plat::SetDebugSink([](const std::string& text) { std::fputs(text.c_str(), stderr); });
    }
    host.SetBoxResponder([](const plat::ScriptedHost::Box&) { return plat::kIdOk; });
    SetStory([this] { return Story(); });
}

Program::~Program() {
    // The dialog ends while the story is still set, so a failure during End can print it. The
    // story captures `this` and must be cleared before the object goes; the globals are reset
    // last, when no dialog uses them.
    End();
    SetStory({});
    ResetProcessGlobals();
}

void Program::End() {
    // Makes a second call harmless, so a target may call End early and the destructor may call it
    // again.
    if (!dlg) return;
    // The worker is waited for first, then what it posted is handled while the dialog still
    // exists, and only then is the dialog destroyed.
    dlg->WaitForWorker();
    host.PumpPosted();
    dlg.reset();
}

void Program::Start(std::unique_ptr<dev::IHidBackend> backend) {
    DialogServices services;
    services.backend = std::move(backend);
    services.clock = &clock;
    services.workerOnPressingThread = true;
    dlg = std::make_unique<CUpdateDlg>(std::move(services));
    // Dialog and host must know each other before OnInitDialog, whose posted work is then run by
    // PumpAll.
    dlg->Attach(&host);
    host.Attach(*dlg);
    dlg->OnInitDialog();
    PumpAll();
}

void Program::PumpAll() {
    // Stopping takes a round that handles nothing: 63 busy rounds and an idle one pass, 64 busy
    // rounds fail.
    for (int round = 0; round < kPumpRoundsLimit; ++round) {
        if (host.PumpPosted() == 0) return;
    }
    Fail("the user-interface thread never runs out of posted work");
}

bool Program::PressUpdate() {
    if (!dlg || host.Ended()) return false;
    if (!host.Click(IDC_BTN_USB_UPDATE)) return false;
    // Sampled before the wait and the pumping, after which the update may no longer count as
    // running.
    const bool started = dlg->IsUpdateRunning();
    dlg->WaitForWorker();
    PumpAll();
    return started;
}

void Program::UiTurn() {
    // Called from inside the device's reads, so the posted handlers run nested within the worker's
    // own call.
    if (dlg && dlg->IsUpdateRunning()) host.PumpPosted();
}

void Program::PostCloseRequest() {
    host.PostToUiThread([this] { host.RequestClose(); });
}

// `fromBox` is the BoxCount() taken before the session; an index at or past the end gives no texts
// and zero counts.
Program::Result Program::ResultSince(size_t fromBox) const {
    Result result;
    const std::vector<plat::ScriptedHost::Box> boxes = host.Boxes();
    const std::wstring success = SuccessText();
    const std::wstring failure = FailureText();
    for (size_t i = fromBox; i < boxes.size(); ++i) {
        const std::wstring& text = boxes[i].text;
        result.texts.push_back(text);
        if (text == success) {
            // The success text must match in full, while rfind with position 0 tests for a prefix
            // only, so a failure box may carry more text behind its leading words.
            result.success = true;
        } else if (text.rfind(failure, 0) == 0) {
            ++result.failureBoxes;
        } else {
            ++result.otherBoxes;
        }
    }
    // The label is read as it stands now, not since `fromBox`, so call this before anything else
    // can change it.
    result.successLabel = host.GetItem(IDC_DONE_LABEL).visible;
    return result;
}

void Program::CheckResult(const Result& result) const {
    FUZZ_CHECK(!(result.success && result.failureBoxes > 0),
               "one session reported both success and failure");
    // Checked in both directions: a label without its box fails, and so does a box without its
    // label.
    FUZZ_CHECK(result.successLabel == result.success,
               result.success ? "success box without the success label"
                              : "success label shown without the success box");
}

std::string Program::Story() const {
    std::string story = "boxes:\n";
    for (const plat::ScriptedHost::Box& box : host.Boxes())
        story += "  [" + plat::Narrow(box.text) + "]\n";
    story += plat::Format("virtual time %llu ms, g_UpdateStep %d, g_bStopUpdate %d\n",
                          static_cast<unsigned long long>(clock.NowMs()), g_UpdateStep.load(),
                          g_bStopUpdate.load());
    return story;
}

}  // namespace fuzz
