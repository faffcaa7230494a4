/*
 * Mirrors progress onto a taskbar button through a COM interface held between Attach and Detach.
 * The setters only record the wanted state and position, then Apply sends them. Recording goes on
 * while no interface is held, so a later Attach can show what was set before it.
 */
#include "windows/TaskbarProgress.h"

#include <shobjidl.h>

#include "platform/Trace.h"

namespace plat {
namespace {

const char* Name(int state) {
    switch (state) {
        case TBPF_NORMAL:
            return "normal";
        case TBPF_ERROR:
            return "error";
        default:
            return "none";
    }
}

}  // namespace

TaskbarProgress::~TaskbarProgress() { Detach(); }

void TaskbarProgress::Attach(HWND hwnd) {
    // Must come before m_hwnd changes: Detach clears the button of the old window and releases the
    // old interface.
    Detach();
    m_hwnd = hwnd;
    ITaskbarList3* list = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ITaskbarList3, reinterpret_cast<void**>(&list));
    if (SUCCEEDED(hr)) {
        hr = list->HrInit();
        if (FAILED(hr)) {
            list->Release();
            // Nulled so that the one test below covers both failures; hr still holds the failing
            // code for the trace.
            list = nullptr;
        }
    }
    if (!list) {
        ORV_TRACE("updateDlg",
                  "taskbar progress: not available (0x%08lx); the window's bar alone\n",
                  static_cast<unsigned long>(hr));
        return;
    }
    m_list = list;
    ORV_TRACE("updateDlg", "taskbar progress: on\n");
    // A new button shows nothing yet, so Apply must see a pending error or progress state as a
    // change.
    m_shown = State::kNone;
    Apply();
}

void TaskbarProgress::Detach() {
    if (m_list) {
        m_list->SetProgressState(m_hwnd, TBPF_NOPROGRESS);
        m_list->Release();
        m_list = nullptr;
    }
}

void TaskbarProgress::SetValue(int pos, int upper) {
    m_pos = pos;
    m_upper = upper > 0 ? upper : 100;
    // A failure stays red until it has been answered.
    if (m_state != State::kError) m_state = pos > 0 ? State::kNormal : State::kNone;
    Apply();
}

void TaskbarProgress::SetError() {
    m_state = State::kError;
    Apply();
}

void TaskbarProgress::Clear() {
    m_state = State::kNone;
    // Without this, a later SetError would turn red at the old position.
    m_pos = 0;
    Apply();
}

void TaskbarProgress::Apply() {
    if (!m_list) return;
    TBPFLAG flag = TBPF_NOPROGRESS;
    if (m_state == State::kNormal) flag = TBPF_NORMAL;
    if (m_state == State::kError) flag = TBPF_ERROR;
    if (m_state != m_shown) {
        const HRESULT hr = m_list->SetProgressState(m_hwnd, flag);
        ORV_TRACE("updateDlg", "taskbar progress: %s (0x%08lx)\n", Name(flag),
                  static_cast<unsigned long>(hr));
        m_shown = m_state;
    }
    if (m_state == State::kNone) return;
    // A failure before any byte was written still shows a whole red button.
    const int shown = m_state == State::kError && m_pos <= 0 ? m_upper : m_pos;
    // With m_upper 100, an error at position 0 sends 100 of 100, at 40 it sends 40 of 100.
    m_list->SetProgressValue(m_hwnd, static_cast<ULONGLONG>(shown),
                             static_cast<ULONGLONG>(m_upper));
}

}  // namespace plat
