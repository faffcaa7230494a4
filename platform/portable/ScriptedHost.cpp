// The scripted window host: state a user would see, kept behind one lock because the worker
// thread changes the window while the user-interface thread (a test, the terminal) looks at it.
// Callbacks into the dialog, the box responder and the change listener run outside the lock.
#include "platform/portable/ScriptedHost.h"

#include <chrono>

#include "platform/Trace.h"

namespace plat {
namespace {

// How long the modal loop waits for posted work before it looks at the end flag again.
constexpr int kModalLoopWaitMs = 100;

}  // namespace

ScriptedHost::ScriptedHost() = default;
ScriptedHost::~ScriptedHost() = default;

void ScriptedHost::SetBoxResponder(std::function<int(const Box&)> responder) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_boxResponder = std::move(responder);
}

// The answer is not used up: each later file dialog gets it again until it is replaced.
void ScriptedHost::SetFileAnswer(std::optional<std::wstring> path) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fileAnswer = std::move(path);
}

void ScriptedHost::SetFileBytes(FileBytes bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fileBytes = std::move(bytes);
}

int ScriptedHost::PumpPosted() {
    // Only what was posted so far: a task that posts again does not keep this loop alive.
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Swapping empties the queue in one step, so the tasks run without the lock and may post
        // or change the window themselves. What they post waits for the next call.
        tasks.swap(m_tasks);
    }
    for (auto& task : tasks) task();
    return static_cast<int>(tasks.size());
}

bool ScriptedHost::WaitForPosted(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    // EndDialog also wakes this wait, so the result can be false before the time is up. A task
    // still queued at the end gives true.
    m_posted.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return !m_tasks.empty() || m_ended; });
    return !m_tasks.empty();
}

bool ScriptedHost::Click(int id) {
    CDialogBase* dlg = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_items.find(id);
        // A control the dialog has never touched has no entry and counts as enabled and shown,
        // which matches the defaults of Item.
        const bool usable = it == m_items.end() || (it->second.enabled && it->second.visible);
        if (!usable || m_ended) return false;
        dlg = m_dlg;
    }
    if (!dlg) return false;
    // Called without the lock, because the dialog's handler may call back into the host, whose
    // methods take the same mutex.
    dlg->OnCommand(id);
    return true;
}

bool ScriptedHost::RequestClose() {
    CDialogBase* dlg = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_ended) return true;
        dlg = m_dlg;
    }
    // The dialog may refuse, or may end itself with a result of its own inside OnCloseRequest;
    // reading Ended() afterwards covers each case. With no dialog attached nothing is ended.
    if (dlg && dlg->OnCloseRequest()) EndDialog(kIdCancel);
    return Ended();
}

size_t ScriptedHost::Withdrawals() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_withdrawals;
}

// The count runs over the host's whole life and is not reset by RunModal. To wait for the next
// withdrawal, read Withdrawals() beforehand and wait for that number plus one; a count already
// reached returns true at once.
bool ScriptedHost::WaitForWithdrawals(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_withdrawn.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return m_withdrawals >= count; });
}

std::wstring ScriptedHost::Title() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_title;
}

std::vector<std::wstring> ScriptedHost::TitleHistory() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_titleHistory;
}

ScriptedHost::Item ScriptedHost::GetItem(int id) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_items.find(id);
    // An unknown id yields the defaults without adding an entry, so looking at a control does not
    // change the host.
    return it == m_items.end() ? Item{} : it->second;
}

std::vector<int> ScriptedHost::ProgressHistory(int id) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_progress.find(id);
    return it == m_progress.end() ? std::vector<int>{} : it->second;
}

std::vector<ScriptedHost::PhaseEntry> ScriptedHost::PhaseHistory() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_phases;
}

std::vector<ScriptedHost::Box> ScriptedHost::Boxes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_boxes;
}

std::vector<FileDialogRequest> ScriptedHost::FileRequests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_fileRequests;
}

bool ScriptedHost::Ended() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ended;
}

// Holds 0 until the first EndDialog. RunModal clears the end flag but not this value, so it
// belongs to the current dialog only once Ended() is true.
int ScriptedHost::EndResult() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_endResult;
}

void ScriptedHost::SetChangeListener(std::function<void(const std::string&)> listener) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_listener = std::move(listener);
}

void ScriptedHost::SetPhaseListener(std::function<void(const PhaseProgress&)> listener) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_phaseListener = std::move(listener);
}

// For a caller that pumps the posted tasks itself instead of using RunModal. The dialog is kept by
// pointer and only RunModal clears it, so it must outlive its use by the host.
void ScriptedHost::Attach(CDialogBase& dlg) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_dlg = &dlg;
}

int ScriptedHost::RunModal(CDialogBase& dlg) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_dlg = &dlg;
        // Cleared before OnInitDialog, so that a dialog which ends itself while starting up stays
        // ended and the loop below is skipped.
        m_ended = false;
    }
    dlg.OnInitDialog();
    // The dialog runs until the user closes it; each wait for work is bounded.
    while (!Ended()) {
        WaitForPosted(kModalLoopWaitMs);
        PumpPosted();
    }
    // Runs what was posted between the last pump and the end of the dialog, while m_dlg is still
    // set for tasks that need it.
    PumpPosted();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_dlg = nullptr;
    }
    return EndResult();
}

void ScriptedHost::EndDialog(int result) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ended = true;
        m_endResult = result;
    }
    // Wakes the modal loop at once; otherwise it would see the flag only when its current wait ran
    // out. The flag is set under the lock first, so the woken thread finds it.
    m_posted.notify_all();
    Notify("ended");
}

void ScriptedHost::SetWindowText(const std::wstring& text) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_title = text;
        m_titleHistory.push_back(text);
    }
    Notify("title");
}

std::wstring ScriptedHost::GetWindowText() { return Title(); }

void ScriptedHost::SetItemText(int id, const std::wstring& text) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_items[id].text = text;
    }
    // Sent after the lock is released, so that a listener can read the new text with GetItem.
    // Unlike the flags, text is announced even when it has not changed.
    Notify(Format("text %d", id));
}

void ScriptedHost::SetItemFlag(int id, bool Item::*flag, bool value, const char* setWord,
                               const char* clearWord) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Item& item = m_items[id];
        // A new entry starts enabled and visible, so enabling an untouched control says nothing,
        // while disabling control 5 sends "disabled 5" once and not again until it is enabled.
        changed = item.*flag != value;
        item.*flag = value;
    }
    if (changed) Notify(Format("%s %d", value ? setWord : clearWord, id));
}

void ScriptedHost::EnableItem(int id, bool enable) {
    SetItemFlag(id, &Item::enabled, enable, "enabled", "disabled");
}

bool ScriptedHost::IsItemEnabled(int id) { return GetItem(id).enabled; }

void ScriptedHost::ShowItem(int id, bool show) {
    SetItemFlag(id, &Item::visible, show, "shown", "hidden");
}

// Only stored: no listener is told, and SetProgressPos does not clamp positions to the range.
void ScriptedHost::SetProgressRange(int id, int lower, int upper) {
    std::lock_guard<std::mutex> lock(m_lock);
    Item& item = m_items[id];
    item.rangeLower = lower;
    item.rangeUpper = upper;
}

void ScriptedHost::SetProgressPos(int id, int pos) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_items[id].pos = pos;
        // Positions repeat once per chunk; keeping only the moves keeps a long update's
        // history (and the terminal program's memory) at about a hundred entries.
        std::vector<int>& history = m_progress[id];
        // Positions 0, 0, 1, 1, 0 are kept as 0, 1, 0. The listener below still hears of all five.
        if (history.empty() || history.back() != pos) history.push_back(pos);
    }
    Notify(Format("progress %d", id));
}

void ScriptedHost::ReportPhase(const PhaseProgress& progress) {
    std::function<void(const PhaseProgress&)> listener;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Reports come once per chunk: one entry per phase keeps a long update's history small.
        // A report of 0 bytes starts a phase, so a phase entered again counts anew.
        const bool fresh =
            m_phases.empty() || m_phases.back().phase != progress.phase || progress.bytesDone == 0;
        if (fresh) m_phases.push_back(PhaseEntry{progress.phase, 0, 0, 0});
        // Safe to take on an empty list, since that case has just added an entry. Reports of 0, 50
        // and 100 bytes out of 100 in one phase leave a single entry with 100 done and 3 reports.
        PhaseEntry& entry = m_phases.back();
        entry.bytesDone = progress.bytesDone;
        entry.bytesTotal = progress.bytesTotal;
        ++entry.reports;
        listener = m_phaseListener;
    }
    if (listener) listener(progress);
}

int ScriptedHost::MessageBox(const std::wstring& text, const std::wstring* caption, unsigned type,
                             BoxKind kind) {
    Box box;
    box.text = text;
    if (caption) box.caption = *caption;
    box.type = type;
    box.kind = kind;
    std::function<int(const Box&)> responder;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        responder = m_boxResponder;
    }
    // The responder may block for as long as a user would, and may wait in WaitForWithdrawals,
    // which another thread can satisfy only if the lock is free. The box is recorded once it has
    // its answer, so Boxes() does not list one that is still open.
    box.answer = responder ? responder(box) : kIdOk;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_boxes.push_back(box);
    }
    Notify("box");
    return box.answer;
}

// Counts and wakes waiters, but closes nothing itself: an open box goes away only when its
// responder returns.
void ScriptedHost::WithdrawQuestion() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_withdrawals;
    }
    m_withdrawn.notify_all();
    Notify("withdrawn");
}

void ScriptedHost::ShowClosingNote(const std::wstring& text, const std::wstring& caption) {
    Box box;
    box.text = text;
    box.caption = caption;
    box.type = kMbOk | kMbIconWarning;
    box.kind = BoxKind::kClosingNote;
    box.closingNote = true;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_boxes.push_back(box);
    }
    Notify("closing note");
}

bool ScriptedHost::GetOpenFileName(const FileDialogRequest& request, std::wstring& path) {
    std::optional<std::wstring> answer;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_fileRequests.push_back(request);
        // Copied before the listener runs, so an answer set from the listener applies to the next
        // request. On Cancel the request is still recorded and path is left as it was.
        answer = m_fileAnswer;
    }
    Notify("file dialog");
    if (!answer) return false;
    path = *answer;
    return true;
}

bool ScriptedHost::ChooseFile(const FileDialogRequest& request, ChosenFile& chosen) {
    const bool answered = GetOpenFileName(request, chosen.path);
    // Locked only now, because GetOpenFileName takes the same mutex.
    std::lock_guard<std::mutex> lock(m_lock);
    chosen.bytes = answered ? m_fileBytes : nullptr;
    return answered;
}

void ScriptedHost::PostToUiThread(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_tasks.push_back(std::move(task));
    }
    m_posted.notify_all();
}

void ScriptedHost::PostDeviceChange(uint32_t code) {
    PostToUiThread([this, code] {
        CDialogBase* dlg = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Looked up when the task runs, not when it is posted: the dialog may have closed in
            // between, and the change is then dropped.
            dlg = m_dlg;
        }
        if (dlg) dlg->OnDeviceChange(code, 0);
    });
}

// Must be called without m_lock, which it takes itself. The listener is copied so that it can
// replace itself while running; a call already under way on another thread may therefore outlast
// SetChangeListener.
void ScriptedHost::Notify(const std::string& what) {
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        listener = m_listener;
    }
    if (listener) listener(what);
}

}  // namespace plat
