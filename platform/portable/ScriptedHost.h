// A window host without a window: it keeps the state a user would see (title, controls,
// boxes shown) and lets a caller play the user (answer boxes and the file dialog, press the
// button, close the window). The tests drive the dialog through it, and the terminal front end
// builds on it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DialogHost.h"

namespace plat {

class ScriptedHost : public IDialogHost {
  public:
    struct Box {
        std::wstring text;
        std::optional<std::wstring> caption;  // nullopt: shown without a caption of its own
        unsigned type = kMbOk;
        BoxKind kind = BoxKind::kNote;
        int answer = kIdOk;
        // The dialog's closing note: shown, read, nothing to answer (ShowClosingNote).
        bool closingNote = false;
    };
    struct Item {
        std::wstring text;
        bool enabled = true;
        bool visible = true;
        int rangeLower = 0;
        int rangeUpper = 100;
        int pos = 0;
    };

    ScriptedHost();
    ~ScriptedHost() override;

    // --- playing the user
    // Answers every box; by default OK. Called on the thread that shows the box.
    void SetBoxResponder(std::function<int(const Box&)> responder);
    // The file dialog's answer: a path, or nullopt for Cancel.
    void SetFileAnswer(std::optional<std::wstring> path);
    // The bytes handed with that answer, as a front end hands the ones it checked; null (the
    // default): none, and the dialog reads the file itself.
    void SetFileBytes(FileBytes bytes);
    // Runs the tasks posted to the user-interface thread so far (device changes, the end of a
    // worker). Returns how many ran. Call on the thread that plays the user-interface thread.
    int PumpPosted();
    // Waits, bounded by `timeoutMs` of real time, until a task is posted. For front ends.
    bool WaitForPosted(int timeoutMs);
    // Clicks control `id` as a user can: only when it is enabled and shown. Returns whether the
    // click reached the dialog. Call on the user-interface thread.
    bool Click(int id);
    // The close box: the dialog decides; returns whether the dialog has ended.
    bool RequestClose();
    // How often the dialog has withdrawn a question so far, and a wait (bounded by
    // `timeoutMs` of real time) until it has done so `count` times. A responder plays a user
    // who leaves a box open by waiting here, then answers as the closed box does: Cancel.
    size_t Withdrawals() const;
    bool WaitForWithdrawals(size_t count, int timeoutMs);

    // --- what the user sees
    std::wstring Title() const;
    std::vector<std::wstring> TitleHistory() const;
    Item GetItem(int id) const;
    std::vector<int> ProgressHistory(int id) const;
    // The phases of the updates so far, one entry per phase entered (a phase entered again, as
    // the next update's, is a new entry), with the bytes last reported in it.
    struct PhaseEntry {
        UpdatePhase phase = UpdatePhase::kErasing;
        uint64_t bytesDone = 0;
        uint64_t bytesTotal = 0;
        int reports = 0;
    };
    std::vector<PhaseEntry> PhaseHistory() const;
    std::vector<Box> Boxes() const;
    std::vector<FileDialogRequest> FileRequests() const;
    bool Ended() const;
    int EndResult() const;

    // Called (outside the host's lock) on every change a user would notice, so a front end
    // can print it. `what` is a short description, e.g. title, box, label shown.
    void SetChangeListener(std::function<void(const std::string& what)> listener);
    // Called (outside the host's lock, on the worker's thread) on every phase report.
    void SetPhaseListener(std::function<void(const PhaseProgress&)> listener);

    // --- IDialogHost
    int RunModal(CDialogBase& dlg) override;
    void EndDialog(int result) override;
    void SetWindowText(const std::wstring& text) override;
    std::wstring GetWindowText() override;
    void SetItemText(int id, const std::wstring& text) override;
    void EnableItem(int id, bool enable) override;
    bool IsItemEnabled(int id) override;
    void ShowItem(int id, bool show) override;
    void SetProgressRange(int id, int lower, int upper) override;
    void SetProgressPos(int id, int pos) override;
    void ReportPhase(const PhaseProgress& progress) override;
    void SetIcons() override {}
    bool PaintIconIfMinimised() override { return false; }
    int MessageBox(const std::wstring& text, const std::wstring* caption, unsigned type,
                   BoxKind kind) override;
    void WithdrawQuestion() override;
    // Kept with the boxes, marked; the responder is not asked (there is nothing to answer),
    // and a front end on this host may say the same in its own words instead.
    void ShowClosingNote(const std::wstring& text, const std::wstring& caption) override;
    bool GetOpenFileName(const FileDialogRequest& request, std::wstring& path) override;
    bool ChooseFile(const FileDialogRequest& request, ChosenFile& chosen) override;
    void PostToUiThread(std::function<void()> task) override;
    void PostDeviceChange(uint32_t code) override;
    void* NativeWindow() override { return nullptr; }

    // The dialog the host shows (set by RunModal or Attach).
    void Attach(CDialogBase& dlg);

  private:
    void Notify(const std::string& what);
    // Sets one of an item's flags and tells the listener when it changed.
    void SetItemFlag(int id, bool Item::*flag, bool value, const char* setWord,
                     const char* clearWord);

    mutable std::mutex m_lock;
    std::condition_variable m_posted;
    CDialogBase* m_dlg = nullptr;
    std::wstring m_title;
    std::vector<std::wstring> m_titleHistory;
    std::map<int, Item> m_items;
    std::map<int, std::vector<int>> m_progress;
    std::vector<Box> m_boxes;
    std::vector<FileDialogRequest> m_fileRequests;
    std::function<int(const Box&)> m_boxResponder;
    std::optional<std::wstring> m_fileAnswer;
    FileBytes m_fileBytes;
    std::deque<std::function<void()>> m_tasks;
    std::function<void(const std::string&)> m_listener;
    std::vector<PhaseEntry> m_phases;
    std::function<void(const PhaseProgress&)> m_phaseListener;
    bool m_ended = false;
    int m_endResult = 0;
    size_t m_withdrawals = 0;
    std::condition_variable m_withdrawn;
};

}  // namespace plat
