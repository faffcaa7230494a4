// Our thin window layer. The dialog logic (app/) is written against CDialogBase and the
// IDialogHost it is shown on; one host per platform implements it: Win32 (a real dialog from
// the resource template), the terminal front end, and the scripted host that tests drive.
// Nothing above this header knows which host runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/File.h"

namespace plat {

// Values as the Windows API defines them, so that the Win32 host passes them straight through.
constexpr unsigned kMbOk = 0x0;
constexpr unsigned kMbOkCancel = 0x1;
// The buttons are the low bits of a box's type; an icon may be or-ed in: the error icon on a
// failure, the information icon on a success. Hosts without icons look at the buttons only.
constexpr unsigned kMbButtonsMask = 0xF;
// The second button (Cancel) is the one Enter presses: for questions whose OK cannot be undone.
constexpr unsigned kMbDefButton2 = 0x100;
constexpr unsigned kMbIconError = 0x10;
constexpr unsigned kMbIconWarning = 0x30;
constexpr unsigned kMbIconInformation = 0x40;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kSwHide = 0;
constexpr int kSwShow = 5;
constexpr uint32_t kOfnHideReadOnly = 0x4;
constexpr uint32_t kOfnOverwritePrompt = 0x2;

// Device-change event codes as delivered to OnDeviceChange.
constexpr uint32_t kDbtDevNodesChanged = 0x0007;
constexpr uint32_t kDbtDeviceArrival = 0x8000;
constexpr uint32_t kDbtDeviceRemoveComplete = 0x8004;

// The file the user chose, and its bytes when the host has read them.
struct ChosenFile {
    std::wstring path;
    FileBytes bytes;
};

struct FileDialogRequest {
    std::wstring filter;      // bar-separated: "desc(*.dat)|*.dat||"
    std::wstring defaultExt;  // "*.*"
    std::wstring initialDir;
    uint32_t flags = 0;  // kOfn* values
};

// Where device arrival and removal notifications go. Posting must be safe from any thread; the
// event is then handled on the user-interface thread.
class IDeviceEventSink {
  public:
    virtual ~IDeviceEventSink() = default;
    virtual void PostDeviceChange(uint32_t code) = 0;
};

// What a running update is doing, for hosts that show more than the progress bar. The bytes
// let a host show a rate and the time left; the bar (SetProgressPos) is unchanged by them.
enum class UpdatePhase {
    kBackingUp,        // reading what the update will erase, before the first erase
    kErasing,          // the main image's flash range
    kWritingMain,      // the main image
    kErasingWireless,  // the wireless module's range
    kWritingWireless,  // the wireless module's image
    kVerifying,        // reading the written images back and comparing them with the package
    kFinishing,        // the end command (boot loader) or the last acknowledgement (application)
};
struct PhaseProgress {
    UpdatePhase phase = UpdatePhase::kErasing;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;  // 0 where a phase has no byte count (erasing, finishing)
};
// A short stable name for scripts: "backup", "erase", "write", "erase-wireless", "write-wireless",
// "verify", "finish".
inline const char* PhaseName(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::kBackingUp:
            return "backup";
        case UpdatePhase::kErasing:
            return "erase";
        case UpdatePhase::kWritingMain:
            return "write";
        case UpdatePhase::kErasingWireless:
            return "erase-wireless";
        case UpdatePhase::kWritingWireless:
            return "write-wireless";
        case UpdatePhase::kVerifying:
            return "verify";
        case UpdatePhase::kFinishing:
            return "finish";
    }
    return "unknown";
}

// Why a package is not newer than the controller's firmware: each is allowed on its own (a
// reinstall is no downgrade, and the other way round).
enum class NotNewer {
    kOlder,      // going back to an earlier version
    kReinstall,  // the version the controller already runs
};

// What a box is, told by whoever opens it, so that no host has to recognise a box by its text
// (which changes with the language): what an answer means, and what a box tells of an update
// or of the controller, follow from this alone.
enum class BoxKind {
    kNote,             // tells something and asks nothing: no result, no failure
    kVersionQuestion,  // the version question before an update: OK starts it
    kStopQuestion,     // the close question during an update: OK stops it
    kSuccess,          // the update's success
    kFailure,          // the update failed, or it cannot go on (the controller, the package)
    kNoFirmware,       // the identification found a controller that holds no firmware
    kIdentifyFailed,   // the identification could not read the controller
    kNotNewer,         // the warning before a package that is not newer: OK goes on
    kClosingNote,      // what a stopped update left behind, as the dialog ends
    kVerdict,          // a front end's own word on how an update ended (its result)
    kRefusal,          // a front end's own refusal of a chosen package before anything is sent
};
// A stable name for traces and scripts.
inline const char* BoxKindName(BoxKind kind) {
    switch (kind) {
        case BoxKind::kNote:
            return "note";
        case BoxKind::kVersionQuestion:
            return "version_question";
        case BoxKind::kStopQuestion:
            return "stop_question";
        case BoxKind::kSuccess:
            return "success";
        case BoxKind::kFailure:
            return "failure";
        case BoxKind::kNoFirmware:
            return "no_firmware";
        case BoxKind::kIdentifyFailed:
            return "identify_failed";
        case BoxKind::kNotNewer:
            return "not_newer";
        case BoxKind::kClosingNote:
            return "closing_note";
        case BoxKind::kVerdict:
            return "verdict";
        case BoxKind::kRefusal:
            return "refusal";
    }
    return "unknown";
}

class CDialogBase;

class IDialogHost : public IDeviceEventSink {
  public:
    // Shows `dlg` and runs it until EndDialog. Calls dlg.OnInitDialog once the window exists.
    virtual int RunModal(CDialogBase& dlg) = 0;
    virtual void EndDialog(int result) = 0;

    virtual void SetWindowText(const std::wstring& text) = 0;
    virtual std::wstring GetWindowText() = 0;
    virtual void SetItemText(int id, const std::wstring& text) = 0;
    virtual void EnableItem(int id, bool enable) = 0;
    virtual bool IsItemEnabled(int id) = 0;
    virtual void ShowItem(int id, bool show) = 0;
    virtual void SetProgressRange(int id, int lower, int upper) = 0;
    virtual void SetProgressPos(int id, int pos) = 0;
    // Called from the update's worker at the start of each phase and after every chunk. A host
    // that shows only the bar (the Windows window) keeps this default and ignores it.
    virtual void ReportPhase(const PhaseProgress& /*progress*/) {}
    // Sets the program icon as the window's large and small icon.
    virtual void SetIcons() = 0;
    // Draws the icon centred in the client area when the window is minimised; returns false
    // (and draws nothing) when it is not, so that the default painting runs.
    virtual bool PaintIconIfMinimised() = 0;

    // Modal to the dialog, callable from any thread. A null caption shows the program's name.
    virtual int MessageBox(const std::wstring& text, const std::wstring* caption, unsigned type,
                           BoxKind kind) = 0;
    // Closes the box the user-interface thread shows, as if it were answered Cancel: the
    // question it asks no longer matters (the update it was about has ended). Callable from
    // any thread; it does not wait for the box to close. A box already answered is left alone.
    virtual void WithdrawQuestion() = 0;
    // The warning before a package that is not newer than the controller's firmware, shown on
    // its own before the version question. Returns kIdOk to go on to that question. Going back
    // is never one reflexive answer: a window asks in a box whose Enter is Cancel, and a host
    // that can name its confirming button says with it what it does.
    virtual int ConfirmNotNewer(NotNewer /*kind*/, const std::wstring& text,
                                const std::wstring& caption) {
        return MessageBox(text, &caption, kMbOkCancel | kMbDefButton2 | kMbIconWarning,
                          BoxKind::kNotNewer);
    }
    // The dialog's last word, on the user-interface thread just before it ends at the user's
    // request: what the update stopped by the close left behind. A window shows it in a box
    // and closes once it has been read.
    virtual void ShowClosingNote(const std::wstring& text, const std::wstring& caption) {
        MessageBox(text, &caption, kMbOk | kMbIconWarning, BoxKind::kClosingNote);
    }
    // Returns false when the user did not end the dialog with OK.
    virtual bool GetOpenFileName(const FileDialogRequest& request, std::wstring& path) = 0;
    // The same, with the chosen file's bytes when the host has read (and checked) them: the
    // dialog then works from those and never opens the file again. A host that reads nothing
    // keeps this default, and the dialog reads the file itself, once.
    virtual bool ChooseFile(const FileDialogRequest& request, ChosenFile& chosen) {
        chosen.bytes.reset();
        return GetOpenFileName(request, chosen.path);
    }

    // Runs `task` on the user-interface thread later; safe from any thread.
    virtual void PostToUiThread(std::function<void()> task) = 0;

    // True while a request to end has reached the host and is not yet handed to the dialog
    // (a signal on its way to the terminal's watch). Asked from the worker just before an
    // update's first write, so that such a request keeps the controller untouched. A window
    // hands the close box to the dialog itself and keeps this default.
    virtual bool EndRequestWaiting() { return false; }

    // The native window (HWND) where there is one; null elsewhere.
    virtual void* NativeWindow() = 0;
};

// A control of the dialog, reached by id.
class CDlgItem {
  public:
    CDlgItem(IDialogHost*& host, int id) : m_host(host), m_id(id) {}
    int GetDlgCtrlID() const { return m_id; }
    void EnableWindow(bool enable) {
        if (m_host) m_host->EnableItem(m_id, enable);
    }
    bool IsWindowEnabled() const { return m_host && m_host->IsItemEnabled(m_id); }
    void ShowWindow(int show) {
        if (m_host) m_host->ShowItem(m_id, show != kSwHide);
    }
    void SetWindowText(const std::wstring& text) {
        if (m_host) m_host->SetItemText(m_id, text);
    }
    void SetRange(int lower, int upper) {
        if (m_host) m_host->SetProgressRange(m_id, lower, upper);
    }
    void SetPos(int pos) {
        if (m_host) m_host->SetProgressPos(m_id, pos);
    }

  private:
    IDialogHost*& m_host;
    int m_id;
};

class CDialogBase {
  public:
    explicit CDialogBase(int templateId) : m_templateId(templateId) {}
    virtual ~CDialogBase() = default;
    CDialogBase(const CDialogBase&) = delete;
    CDialogBase& operator=(const CDialogBase&) = delete;

    int TemplateId() const { return m_templateId; }

    // Runs the dialog on `host` until it ends.
    int DoModal(IDialogHost& host) {
        m_host = &host;
        const int result = host.RunModal(*this);
        m_host = nullptr;
        return result;
    }
    // For hosts that drive the dialog without a modal loop of their own (tests).
    void Attach(IDialogHost* host) { m_host = host; }
    IDialogHost* Host() const { return m_host; }

    CDlgItem* GetDlgItem(int id) {
        auto& item = m_items[id];
        if (!item) item = std::make_unique<CDlgItem>(m_host, id);
        return item.get();
    }
    void SetWindowText(const std::wstring& text) {
        if (m_host) m_host->SetWindowText(text);
    }
    std::wstring GetWindowText() const { return m_host ? m_host->GetWindowText() : std::wstring(); }
    int MessageBox(const std::wstring& text, const std::wstring* caption = nullptr,
                   unsigned type = kMbOk, BoxKind kind = BoxKind::kNote) {
        if (!m_host) return kIdCancel;
        OnBoxOpening(type);
        return m_host->MessageBox(text, caption, type, kind);
    }
    void ReportPhase(UpdatePhase phase, uint64_t bytesDone = 0, uint64_t bytesTotal = 0) {
        OnPhaseReported(phase);
        if (m_host) m_host->ReportPhase(PhaseProgress{phase, bytesDone, bytesTotal});
    }

    // Handlers, called by the host on the user-interface thread.
    virtual bool OnInitDialog() { return true; }
    virtual bool OnDeviceChange(unsigned /*event*/, uintptr_t /*data*/) { return true; }
    virtual void OnCommand(int /*id*/) {}
    virtual void OnPaint() {}
    // The user asked to close the window (close box, Escape). Returns true to end the dialog
    // now; false to keep it (for example until a running update has stopped).
    virtual bool OnCloseRequest() { return true; }

  protected:
    // Called on the thread that shows a box, before it is shown, and on the thread that
    // reports a phase of an update.
    virtual void OnBoxOpening(unsigned /*type*/) {}
    virtual void OnPhaseReported(UpdatePhase /*phase*/) {}

    IDialogHost* m_host = nullptr;

  private:
    int m_templateId;
    std::map<int, std::unique_ptr<CDlgItem>> m_items;
};

}  // namespace plat
