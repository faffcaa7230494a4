// PLACEHOLDER until the package work lands: replaced by its owner.
#include "app/updateDlg.h"
int CUpdateDlg::SelectFirmwareFile() { return 0; }
