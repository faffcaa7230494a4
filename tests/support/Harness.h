// The whole program minus the window system and the real clock: a dialog on a ScriptedHost,
// the simulated bus behind its channel, a virtual clock, and the debug output captured.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "platform/Clock.h"
#include "platform/portable/ScriptedHost.h"
#include "sim/SimController.h"

namespace orvtest {

class Harness {
  public:
    Harness();   // resets the process globals and starts capturing the debug output
    ~Harness();  // waits for a running worker, then tears down

    plat::VirtualClock clock;
    sim::Bus bus;
    plat::ScriptedHost host;
    std::unique_ptr<CUpdateDlg> dlg;
    // Set before Start: what the dialog's channel sees instead of the simulated bus's backend
    // (a recording of it, a replay).
    std::function<std::unique_ptr<dev::IHidBackend>(std::unique_ptr<dev::IHidBackend>)> wrapBackend;

    sim::Controller& Plug(const sim::ControllerConfig& config) { return bus.Plug(config); }
    // Constructs the dialog and runs OnInitDialog, as the program's start does.
    CUpdateDlg& Start();
    // Plays the user's press of "USB Update" and waits until the worker has ended and what it
    // posted to the user-interface thread has run.
    void PressUpdateAndWait();
    // Runs the device events posted so far on this (the user-interface) thread.
    int Pump() { return host.PumpPosted(); }

    // The file dialog's answer for the next updates.
    void ChoosePackage(const std::vector<uint8_t>& bytes, const std::string& name = "fw.dat");

    std::vector<std::string> DebugLines() const;
    bool DebugContains(const std::string& text) const;
    std::string TempDir() const { return m_tempDir; }

  private:
    std::string m_tempDir;
    struct Capture;
    std::shared_ptr<Capture> m_capture;
};

}  // namespace orvtest
