// The process-wide state of an update. Zero at program load, as the workers expect.
#include "app/globals.h"

#include <cstring>

// The dialog's constructor sets this one and OnInitDialog the four controls; the destructor clears
// them only if this still points to that dialog.
CUpdateDlg* g_pUpdateDlg = nullptr;
plat::CDlgItem* g_pBtnUpdate = nullptr;
plat::CDlgItem* g_pProgress = nullptr;
plat::CDlgItem* g_pDoneLabel = nullptr;
plat::CDlgItem* g_pHintLabel = nullptr;

std::atomic<int32_t> g_bStopUpdate{0};
std::atomic<int32_t> g_UpdateStep{0};
std::atomic<int32_t> g_bBootMode{0};
std::atomic<uint8_t> g_bHasBleImage{0};
std::atomic<int32_t> g_FirmwareType{0};
std::atomic<uint32_t> g_CurDevVersion{0};
// StartWorker clears it before the worker runs; OnDeviceChange sets it once the update's device
// path is no longer listed.
std::atomic<int32_t> g_bDeviceRemoved{0};

uint8_t g_RxReport[64] = {};
uint8_t g_TxPacket[64] = {};
uint8_t g_OutReport[65] = {};

// Joins no worker and takes no lock, so no update may be running; the dialog and controls are
// forgotten, not destroyed.
void ResetProcessGlobals() {
    g_pUpdateDlg = nullptr;
    g_pBtnUpdate = nullptr;
    g_pProgress = nullptr;
    g_pDoneLabel = nullptr;
    g_pHintLabel = nullptr;
    g_bStopUpdate = 0;
    g_UpdateStep = 0;
    g_bBootMode = 0;
    g_bHasBleImage = 0;
    g_FirmwareType = 0;
    g_CurDevVersion = 0;
    g_bDeviceRemoved = 0;
    std::memset(g_RxReport, 0, sizeof g_RxReport);
    std::memset(g_TxPacket, 0, sizeof g_TxPacket);
    std::memset(g_OutReport, 0, sizeof g_OutReport);
}
