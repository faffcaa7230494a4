// The taskbar button's progress on Wine's own COM: without the taskbar's interface nothing is
// shown and nothing fails; with it, the states follow the update (normal while writing, error
// while a failure is up, none at the end) and every call is answered without an error.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Trace.h"
#include "platform/win32/Win32.h"
#include "windows/TaskbarProgress.h"

// COM (not in the lean Windows headers).
#include <objbase.h>

namespace {

// The trace lines written while it lives.
class TraceCapture {
  public:
    TraceCapture() {
        m_previous = plat::SetDebugSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_lines.push_back(line);
        });
    }
    ~TraceCapture() { plat::SetDebugSink(m_previous); }
    // The lines about the taskbar, without their source tags.
    std::vector<std::string> Taskbar() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> found;
        for (const std::string& line : m_lines) {
            const size_t at = line.find("taskbar progress: ");
            if (at != std::string::npos) found.push_back(line.substr(at));
        }
        return found;
    }

  private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    plat::DebugSink m_previous;
};

// A top-level window of the calling thread, for the taskbar to know it by.
struct TestWindow {
    TestWindow()
        : hwnd(CreateWindowExW(WS_EX_APPWINDOW, L"STATIC", L"taskbar test", WS_OVERLAPPEDWINDOW, 0,
                               0, 200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr)) {
    }
    ~TestWindow() {
        if (hwnd) DestroyWindow(hwnd);
    }
    HWND hwnd;
};

// Runs `body` on a thread of its own, with or without COM, so that the test runner's thread
// keeps its apartment as it is.
template <typename Body>
void OnThread(bool withCom, Body body) {
    std::thread thread([&] {
        const HRESULT com = withCom ? CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) : E_FAIL;
        body();
        if (SUCCEEDED(com)) CoUninitialize();
    });
    thread.join();
}

TEST(TaskbarProgress, WithoutTheTaskbarsInterfaceEveryCallDoesNothing) {
    TraceCapture trace;
    OnThread(false, [] {
        TestWindow window;
        ASSERT_NE(window.hwnd, nullptr);
        plat::TaskbarProgress taskbar;
        taskbar.Attach(window.hwnd);  // no COM on this thread: the interface cannot be made
        taskbar.SetValue(40, 100);
        taskbar.SetError();
        taskbar.Clear();
        taskbar.Detach();
    });
    const std::vector<std::string> lines = trace.Taskbar();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("taskbar progress: not available (0x", 0), 0u) << lines[0];
}

TEST(TaskbarProgress, StatesFollowTheUpdateAndEveryCallSucceeds) {
    TraceCapture trace;
    OnThread(true, [&] {
        TestWindow window;
        ASSERT_NE(window.hwnd, nullptr);
        plat::TaskbarProgress taskbar;
        taskbar.Attach(window.hwnd);
        taskbar.SetValue(0, 100);   // the press: nothing to show yet
        taskbar.SetValue(25, 100);  // writing
        taskbar.SetValue(50, 100);
        taskbar.SetError();         // a failure box is up
        taskbar.SetValue(60, 100);  // stays red until answered
        taskbar.Clear();            // answered
        taskbar.SetValue(10, 100);  // the next update
        taskbar.SetValue(0, 100);   // its end
    });
    const std::vector<std::string> lines = trace.Taskbar();
    // Wine has the interface; a system without it says so once and does nothing more, which
    // the test above holds. Anything else is compared in full below.
    if (lines.size() == 1 && lines[0].rfind("taskbar progress: not available", 0) == 0) {
        GTEST_SKIP() << "no taskbar interface here: " << lines[0];
    }
    const std::vector<std::string> expected = {
        "taskbar progress: on\n",
        "taskbar progress: normal (0x00000000)\n",
        "taskbar progress: error (0x00000000)\n",
        "taskbar progress: none (0x00000000)\n",
        "taskbar progress: normal (0x00000000)\n",
        "taskbar progress: none (0x00000000)\n",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
