#include "windows/UpdateApp.h"

#include "app/updateDlg.h"
#include "platform/Trace.h"
#include "windows/ChooseController.h"
#include "windows/WindowsRun.h"

// COM, for the taskbar button (not in the lean Windows headers).
#include <objbase.h>

CUpdateApp::CUpdateApp(HINSTANCE instance, std::unique_ptr<dev::IHidBackend> backend,
                       plat::IClock& clock)
    : m_hInstance(instance), m_backend(std::move(backend)), m_clock(clock) {}

BOOL CUpdateApp::InitInstance() {
    // The progress bar's window class comes from the common controls (version 6 by manifest).
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
    InitCommonControlsEx(&controls);

    plat::SetDebugSink([copy = m_traceCopy](const std::string& utf8) {
        OutputDebugStringW(plat::Widen(utf8).c_str());
        if (copy) copy(utf8);
    });

    // COM for the taskbar button's progress only; without it the window does without.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    {
        plat::WindowsRun::Config config;
        config.clock = &m_clock;
        config.followed = m_followed;
        // The question over the window, which exists by the time a button can be pressed.
        plat::WindowsRun* shown = nullptr;
        config.ask = [&shown](const std::vector<dev::ListedController>& listed) {
            HWND owner = shown ? static_cast<HWND>(shown->NativeWindow()) : nullptr;
            return win::AskWhichController(owner, listed);
        };
        plat::WindowsRun host(m_hInstance, std::move(config));
        shown = &host;
        CUpdateDlg dlg(DialogServices{std::move(m_backend), &m_clock});
        dlg.m_hIcon = host.Icon();
        dlg.DoModal(host);
        // The dialog ends only once no update runs; anything a worker posted after the window
        // closed still runs before the dialog is destroyed.
        dlg.WaitForWorker();
        host.RunPosted();
        m_outcome = host.Result();
    }
    if (SUCCEEDED(com)) CoUninitialize();
    plat::SetDebugSink(nullptr);
    return FALSE;
}
