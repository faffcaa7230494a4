// The Windows headers, included in one place. Their A/W macros would rename the methods of our
// window layer (MessageBox, SetWindowText, GetWindowText, GetOpenFileName) in the files that
// see them, so they are taken back here and the W functions are called by name.
#pragma once

#include <windows.h>
// windows.h first: the headers below rely on its types.
#include <commctrl.h>
#include <commdlg.h>
#include <dbt.h>

#undef MessageBox
#undef SetWindowText
#undef GetWindowText
#undef GetOpenFileName
