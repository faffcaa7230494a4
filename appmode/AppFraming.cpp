// PLACEHOLDER until the application-mode work lands: replaced by its owner.
#include "app/updateDlg.h"
int CUpdateDlg::SendFirmwarePacket(uint8_t, const uint8_t*, int) { return 0; }
int CUpdateDlg::SendFirmwareHeader(const FwImageInfo&) { return 0; }
int CUpdateDlg::SendFirmwareData(const uint8_t*, int) { return 0; }
int SendShortPacket(uint8_t, uint8_t) { return 0; }
