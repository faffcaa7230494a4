// The main dialog: its controls, the state of an update that every subsystem shares, the
// device-change handling and the start of an update. Its operations are spread over the
// folders of their subsystems:
//   app/updateDlg.cpp       window, device events, update start and the report-back operations
//   app/Texts.cpp           LoadText
//   package/SelectFirmware.cpp  SelectFirmwareFile
//   boot/BootCommands.cpp   boot-loader command packets and replies
//   boot/BootIdentify.cpp   BootReadDeviceInfo
//   boot/BootFlash.cpp      BootUpdateFirmware, BootUpdateThread
//   appmode/AppFraming.cpp  application-mode frames
//   appmode/AppSession.cpp  OnAppDeviceArrived, Usb_UpdateThread, message handling
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "app/resource.h"
#include "boot/BootBackup.h"
#include "device/Hid.h"
#include "platform/Clock.h"
#include "platform/DialogHost.h"
#include "platform/File.h"

constexpr uint32_t kVersionUnknown = 0x5A5A5A5A;
constexpr uint32_t kVersionBlank = 0xFFFFFFFF;
constexpr uint32_t kFwHeaderSize = 28;
constexpr uint32_t kBleImageMinPackage = 0x10000;

struct FwImageInfo {
    uint8_t dataBuf[128];
    uint32_t version;
    uint32_t length;
    uint32_t address;
    uint32_t written;
    uint16_t productId;
    uint8_t deviceType;
    uint32_t fileOffset;
};

// How the read-back after a boot-loader update ended (boot/BootVerify.cpp).
enum class VerifyResult : int {
    kNotRun,       // not asked for, or the update ended before it
    kMatched,      // the flash holds the images and version words
    kMismatch,     // a byte differs: the update failed
    kNotPossible,  // the boot loader would not read back; nothing is known about the flash
    kStopped,      // the window was closed or the controller unplugged meanwhile
};

// What the last identification learned of the controller attached now, and nothing else: the
// next update's records are made from it at the press, so that nothing of an earlier
// controller, or of the same controller in its other mode, decides which image is written.
struct IdentifiedController {
    // An identification has run for the controller at `devicePath` in this mode: in the boot
    // loader its device record was read; in application mode the channel was opened (the
    // running firmware tells no product ID or device type, so its records are those of product
    // 0, type 0, as before any boot-loader identification).
    bool known = false;
    bool bootLoader = false;
    uint16_t productId = 0;
    uint8_t deviceType = 0;
    std::wstring devicePath;
};

// What the dialog runs on: the channel's backend and the clock. The shipped programs pass the
// real ones; tests pass the simulated controller and a virtual clock.
struct DialogServices {
    std::unique_ptr<dev::IHidBackend> backend;
    plat::IClock* clock = nullptr;
    // Runs each update's worker on the thread that presses the button, to its end, instead of
    // on a thread of its own. Only the fuzz targets set it: every run of theirs must be quick
    // and repeat exactly. The programs and the other tests never do.
    bool workerOnPressingThread = false;
};

class CUpdateDlg : public plat::CDialogBase {
  public:
    enum { IDD = IDD_UPDATE_DIALOG };

    explicit CUpdateDlg(DialogServices services, plat::CDialogBase* pParent = nullptr);
    ~CUpdateDlg() override;

    // --- window and device events (app/updateDlg.cpp)
    bool OnInitDialog() override;
    bool OnDeviceChange(unsigned nEventType, uintptr_t dwData) override;
    void OnCommand(int id) override;
    void OnPaint() override;
    bool OnCloseRequest() override;
    void* OnQueryDragIcon() { return m_hIcon; }
    void OnBnClickedUsbUpdate();
    void RefreshUpdateButton();
    void StopUpdate();
    void FailUpdate();
    // Ends an update with the failure box and `reason` as the trace of what went wrong; used
    // where the update itself (not the controller's report) found the failure.
    void FailUpdateWith(const std::string& reason);
    // True from the press of the button until the worker has ended.
    bool IsUpdateRunning() const { return m_bUpdateRunning.load(); }
    // Blocks until the worker (if any) has ended and runs what its end posted. For tests and
    // for the end of the program.
    void WaitForWorker();
    // Set when the user asked to close the window during an update: the worker ends at the next
    // safe point without success.
    bool IsAbortRequested() const { return m_bAbortRequested.load(); }
    // The update's end command has gone out to the controller (set by the worker, cleared at
    // the press): whatever ends the update from here on, the controller may be taking the new
    // firmware on, and a front end must not tell the user that it keeps the old one.
    bool IsEndSent() const { return m_bEndSent.load(); }
    void NoteEndSent() { m_bEndSent = true; }
    // An end that no question precedes (a signal that ends the program, a terminal that hung
    // up); safe from any thread. The running update stops at its next safe point, and no update
    // of this dialog writes anything from now on. Returns whether the update had begun writing.
    bool RequestEnd();
    // Ends the dialog as closing it would after the question answered OK: now when no update
    // runs (true), else once the worker has stopped. For a user who cannot be asked.
    bool CloseWithoutQuestion();
    // Called by a worker right before its update's first write (the boot loader's erase, the
    // application's image header). False when a stop came first: nothing may be written then.
    // A stop is either before this point or after it, never both: the result says which.
    bool BeginWriting();
    // Whether the last update passed BeginWriting: something may have changed on the controller.
    bool HasBegunWriting() const { return m_bWritingBegun.load(); }

    // --- texts (app/Texts.cpp)
    static std::wstring LoadText(int index);

    // --- package (package/SelectFirmware.cpp)
    int SelectFirmwareFile();
    // Why the last SelectFirmwareFile refused the chosen package (unreadable, not a package,
    // truncated, malformed); empty when it did not, or when the user cancelled, or when the
    // package holds no image for this controller (the selection tells that one itself).
    std::string m_PackageProblem;

    // --- boot-loader commands (boot/BootCommands.cpp)
    int SendBootCommand(const uint8_t* data, uint32_t length, uint32_t address, uint32_t total,
                        uint16_t command, uint16_t flags);
    int BootGetGamepadInfo(uint8_t* destination, uint32_t length);
    int BootEraseFlash(uint16_t command, uint32_t address, uint32_t length);
    int BootWriteFlash(const uint8_t* data, uint32_t address, uint32_t length, uint32_t total,
                       int imageChunk);
    int BootReadFlash(uint8_t* destination, uint32_t length, uint32_t address);
    int BootEndUpdate();
    int BootWriteFwVersion();
    int BootWriteBleVersion();

    // --- boot-loader identification and flashing (boot/BootIdentify.cpp, boot/BootFlash.cpp)
    void BootReadDeviceInfo();
    void BootUpdateFirmware();

    // Read the written images back before the end command. Set by a front end before the press;
    // off by default, and the Windows window never sets it.
    bool m_bVerify = false;
    // Written by the update's worker, read once the worker has ended.
    VerifyResult m_VerifyResult = VerifyResult::kNotRun;
    // The first differing byte of a mismatch, or where reading back was refused.
    uint32_t m_VerifyAddress = 0;
    // Save what a boot-loader update will erase before its first erase (boot/BootBackup.cpp).
    // Set by a front end before the press; no path, no backup.
    boot::BackupRequest m_BackupRequest;
    // Written by the update's worker, read once the worker has ended.
    boot::BackupResult m_Backup;

    // --- application mode (appmode/AppFraming.cpp, appmode/AppSession.cpp)
    int SendFirmwarePacket(uint8_t command, const uint8_t* payload, int n);
    int SendFirmwareHeader(const FwImageInfo& image);
    int SendFirmwareData(const uint8_t* data, int n);
    void OnAppDeviceArrived();
    // What the last identification learned; readable on the user-interface thread, and by a
    // worker for the controller it updates.
    const IdentifiedController& Identified() const { return m_Identified; }
    void OnDeviceMessage(const uint8_t* frame, int count);
    void OnUpdateResponse(const uint8_t* reply);

    plat::IClock& Clock() { return *m_clock; }

    // Members, in the order the destructor must tear them down in reverse.
    CHid m_hid;
    void* m_hIcon = nullptr;
    FwImageInfo m_Fw{};
    FwImageInfo m_Ble{};
    uint8_t m_FwHeader[kFwHeaderSize]{};
    uint8_t m_BleHeader[kFwHeaderSize]{};
    std::wstring m_FilePath;
    std::thread m_hThread;
    // Set once an identification (either mode) has put the controller's version into the
    // window title; the end of OnInitDialog leaves such a title as it is.
    bool m_bInfoShown = false;
    // The chosen package's bytes, read once when it was chosen: the selection, the flashing,
    // the read-back and the application-mode chunks all take them from here, never from the
    // file, which may have changed since it was checked. A worker keeps its own reference.
    plat::FileBytes m_Package;

    // The fields of the two image records, by the names the whole program uses.
    uint8_t (&m_DataBuf)[128] = m_Fw.dataBuf;
    uint32_t& m_FwVersion = m_Fw.version;
    uint32_t& m_FwLength = m_Fw.length;
    uint32_t& m_FwAddress = m_Fw.address;
    uint32_t& m_FwWritten = m_Fw.written;
    uint16_t& m_ProductId = m_Fw.productId;
    uint8_t& m_DeviceType = m_Fw.deviceType;
    uint32_t& m_FwFileOffset = m_Fw.fileOffset;
    uint8_t (&m_BleDataBuf)[128] = m_Ble.dataBuf;
    uint32_t& m_BleVersion = m_Ble.version;
    uint32_t& m_BleLength = m_Ble.length;
    uint32_t& m_BleAddress = m_Ble.address;
    uint32_t& m_BleWritten = m_Ble.written;
    uint32_t& m_BleFileOffset = m_Ble.fileOffset;

  protected:
    void OnBoxOpening(unsigned type) override;
    void OnPhaseReported(plat::UpdatePhase phase) override;

  private:
    void StartWorker(void (*procedure)(void*));
    // The identification is for another controller or mode than the channel's now (an arrival
    // that was never told, a restart into the other mode): run it again before the update.
    bool IdentificationIsCurrent() const;
    // The state of one update, made fresh at the press from the identification of the
    // controller it is for. What lives on between updates on purpose stays: whether the last
    // package carried a wireless-module image (the boot-loader identification reads it).
    void PrepareUpdateState();
    void ForgetController();
    void OnWorkerEnded();
    // What an update stopped at the user's request left behind, in the user's language; empty
    // when the update ended on its own (its worker's last box has said how).
    std::string StoppedText() const;

    plat::IClock* m_clock;
    bool m_workerOnPressingThread = false;
    // Written by the identification and the removal on the user-interface thread; a worker
    // reads it only between the press and its end, while no identification can run.
    IdentifiedController m_Identified;
    std::atomic<bool> m_bUpdateRunning{false};
    std::atomic<bool> m_bAbortRequested{false};
    std::atomic<bool> m_bEndSent{false};
    std::atomic<bool> m_bEndRequested{false};
    std::atomic<bool> m_bWritingBegun{false};
    // Orders an end requested from another thread against the first write: under it, the
    // worker either sees the request or marks the writing as begun before the request is taken.
    std::mutex m_writeGate;
    bool m_bCloseAfterUpdate = false;
    // Device events that arrived during an update, handled once it has ended.
    bool m_bArrivalDuringUpdate = false;
    bool m_bPresenceChangedDuringUpdate = false;
    bool m_bRemovalDuringUpdate = false;

    void HandleDeviceEvent(uint16_t code);
    // The controller the running update talks to, for the removal probe of the UI thread.
    std::wstring m_updateDevicePath;
    // The stop question (text 2), open on the user-interface thread while the worker goes on.
    // Shared with the worker for one reason: the worker's last box waits until the question
    // has closed, so that a key meant for the question never answers the result.
    std::mutex m_questionLock;
    std::condition_variable m_questionClosed;
    bool m_questionOpen = false;  // written on the user-interface thread only
    // The worker's end came while the question was open: handled once it has closed.
    bool m_endAfterQuestion = false;
    std::thread::id m_uiThread;

    // What the running update has done, for the word said when the user stops it. Written by
    // the worker, read on the user-interface thread only once the worker has been joined.
    bool m_bootUpdate = false;    // the mode at the press (UI thread)
    bool m_flashTouched = false;  // an erase or a write has begun
    bool m_finishing = false;     // the end command is on its way, or has gone
    bool m_resultShown = false;   // a box that ends the update (success, failure) was shown

    // Which worker a posted end belongs to, and whether this dialog still exists when it runs.
    unsigned m_workerSeq = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    friend struct UpdateDlgTestAccess;
};

// Thread procedures (boot/BootFlash.cpp, appmode/AppSession.cpp).
void BootUpdateThread(void* parameter);
void Usb_UpdateThread(void* parameter);

// Boot-loader trace helper (boot/BootCommands.cpp).
void DumpHex(const uint8_t* bytes, uint16_t count);

// Application-mode short control message (appmode/AppFraming.cpp).
int SendShortPacket(uint8_t type, uint8_t value);
