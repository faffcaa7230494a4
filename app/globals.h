// Process-wide state shared by the dialog and the update workers. Words that both threads
// touch are atomic; the byte buffers are used by one party at a time (see updateDlg.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/DialogHost.h"

class CUpdateDlg;

extern CUpdateDlg* g_pUpdateDlg;
extern plat::CDlgItem* g_pBtnUpdate;
extern plat::CDlgItem* g_pProgress;
extern plat::CDlgItem* g_pDoneLabel;
extern plat::CDlgItem* g_pHintLabel;

extern std::atomic<int32_t> g_bStopUpdate;
extern std::atomic<int32_t> g_UpdateStep;
extern std::atomic<int32_t> g_bBootMode;
extern std::atomic<uint8_t> g_bHasBleImage;
extern std::atomic<int32_t> g_FirmwareType;
extern std::atomic<uint32_t> g_CurDevVersion;
// Set by the user-interface thread when the controller went away during an update; the
// worker ends its session on it.
extern std::atomic<int32_t> g_bDeviceRemoved;

extern uint8_t g_RxReport[64];
extern uint8_t g_TxPacket[64];
extern uint8_t g_OutReport[65];

// Puts every global above back to its value at program load (zero). The program never needs
// it; tests that build several dialogs in one process do.
void ResetProcessGlobals();
