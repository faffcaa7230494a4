// PLACEHOLDER until the boot-loader work lands: replaced by its owner.
#include "app/updateDlg.h"
void CUpdateDlg::BootReadDeviceInfo() {}
