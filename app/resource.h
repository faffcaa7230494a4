// Resource numbers shared by the Windows resource script and the code.
#pragma once

#define IDD_UPDATE_DIALOG 102
#define IDR_MAINFRAME 152
#define IDC_PROGRESS 1003
#define IDC_BTN_USB_UPDATE 1007
#define IDC_HINT_TEXT 1008
#define IDC_DONE_LABEL (-1)

#define IDS_TEXT_ZH_FIRST 129
#define IDS_TEXT_EN_FIRST 238
#define IDS_TEXT_COUNT 17
