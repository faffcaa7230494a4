// PLACEHOLDER until the boot-loader work lands: replaced by its owner.
#include "app/updateDlg.h"
int CUpdateDlg::SendBootCommand(const uint8_t*, uint32_t, uint32_t, uint32_t, uint16_t, uint16_t) { return 0; }
int CUpdateDlg::BootGetGamepadInfo(uint8_t*, uint32_t) { return 0; }
int CUpdateDlg::BootEraseFlash(uint16_t, uint32_t, uint32_t) { return 0; }
int CUpdateDlg::BootWriteFlash(const uint8_t*, uint32_t, uint32_t, uint32_t, int) { return 0; }
int CUpdateDlg::BootReadFlash(uint8_t*, uint32_t, uint32_t) { return 0; }
int CUpdateDlg::BootEndUpdate() { return 0; }
int CUpdateDlg::BootWriteFwVersion() { return 0; }
int CUpdateDlg::BootWriteBleVersion() { return 0; }
void DumpHex(const uint8_t*, uint16_t) {}
