// PLACEHOLDER until the application-mode work lands: replaced by its owner.
#include "app/updateDlg.h"
void CUpdateDlg::OnAppDeviceArrived() {}
void CUpdateDlg::OnDeviceMessage(const uint8_t*, int) {}
void CUpdateDlg::OnUpdateResponse(const uint8_t*) {}
void Usb_UpdateThread(void*) {}
