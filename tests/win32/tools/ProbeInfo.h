// The window probe's look at what Explorer and the window manager see of the program: the
// file's version resource, the window's place on the screen, the keyboard focus.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace probe {

// "key=value" lines: file.fixed, product.fixed (a.b.c.d) and each string field by its name.
// Empty when the file has no version resource.
std::vector<std::string> VersionLines(const wchar_t* path);
// window=left top right bottom, work=left top right bottom, dpi=N (0 when unknown).
std::vector<std::string> GeometryLines(HWND dlg);
// active=0|1, focus.id=<control id> (none when nothing of the dialog has the focus) and
// focus.default=0|1 (the focused control is the default push button, which Enter presses).
std::vector<std::string> FocusLines(HWND dlg);
// A key as the keyboard sends it (VK_RETURN, VK_ESCAPE): to the focus window of the dialog's
// thread, or the dialog.
int PressKey(HWND dlg, WPARAM key);

}  // namespace probe
