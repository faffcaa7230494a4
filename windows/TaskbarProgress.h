// The update's progress on the program's taskbar button (Windows 7 and later): green while the
// image is written, red while a failure is reported, nothing otherwise. Where the taskbar's
// interface is missing (older systems, Wine, no COM on the thread) every call does nothing and
// the window's own bar alone shows the progress; the user is never told about it.
// User-interface thread only: the interface lives in that thread's apartment.
#pragma once

#include "platform/win32/Win32.h"

struct ITaskbarList3;

namespace plat {

class TaskbarProgress {
  public:
    TaskbarProgress() = default;
    ~TaskbarProgress();
    TaskbarProgress(const TaskbarProgress&) = delete;
    TaskbarProgress& operator=(const TaskbarProgress&) = delete;

    // Reaches the taskbar for `hwnd`. Again when the taskbar announces a new button (Explorer
    // restarted): the state shown so far is shown again.
    void Attach(HWND hwnd);
    void Detach();

    // Position `pos` of 0..`upper`; 0 clears the button, as the bar at 0 shows nothing.
    void SetValue(int pos, int upper);
    // A failure is being reported: the button turns red at the bar's position.
    void SetError();
    // The failure has been answered, or the update is over.
    void Clear();

  private:
    enum class State { kNone, kNormal, kError };
    void Apply();

    ITaskbarList3* m_list = nullptr;
    HWND m_hwnd = nullptr;
    State m_state = State::kNone;
    State m_shown = State::kNone;
    int m_pos = 0;
    int m_upper = 100;
};

}  // namespace plat
