// The application object of the Windows program: it prepares the common controls and the
// debug output, runs the main dialog modally and ends the program when the dialog has closed.
#pragma once

#include <memory>

#include "device/ControllerPort.h"
#include "device/HidBackend.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/win32/Win32.h"
#include "run/Outcome.h"

class CUpdateApp {
  public:
    // `backend` is the device backend the dialog's channel runs on: the system's HID stack in
    // the shipped program, the simulated controller in the test build.
    CUpdateApp(HINSTANCE instance, std::unique_ptr<dev::IHidBackend> backend, plat::IClock& clock);

    // Runs the dialog; always FALSE, as the program ends when the dialog has closed.
    BOOL InitInstance();

    // Every debug and trace line also goes to `copy` (the window tests read them from a file);
    // set before InitInstance.
    void SetTraceCopy(plat::DebugSink copy) { m_traceCopy = std::move(copy); }

    // The place the backend follows (dev::MakeFollowingBackend): the run that chooses a
    // controller among several, and follows the one it updates, sets it. Set before
    // InitInstance; null where the backend follows nothing (the simulated controller).
    void SetFollowed(std::shared_ptr<dev::FollowedPlace> followed) {
        m_followed = std::move(followed);
    }
    const std::shared_ptr<dev::FollowedPlace>& Followed() const { return m_followed; }

    // How the last update ended, its return included, once InitInstance has returned; kNone
    // when none ended.
    run::Outcome Result() const { return m_outcome; }

  private:
    HINSTANCE m_hInstance;
    std::unique_ptr<dev::IHidBackend> m_backend;
    plat::IClock& m_clock;
    plat::DebugSink m_traceCopy;
    std::shared_ptr<dev::FollowedPlace> m_followed;
    run::Outcome m_outcome = run::Outcome::kNone;
};
