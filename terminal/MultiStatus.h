// --all, the pure part: what the parent makes of each child's --json lines (one child updates
// one controller), how a line is tagged with its controller, and the one exit code of the run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace term {

// The fields of a flat JSON object as the program's --json lines are written (string, number,
// true, false and null values; no nesting). Strings come unescaped; other values as written.
// nullopt when the line is not such an object.
std::optional<std::map<std::string, std::string>> ParseFlatJson(const std::string& line);

// `line`, a JSON object with "event" first, with "controller" (the USB port) and "device" put
// right behind its "event"; any other line becomes an "output" event that carries it as text.
std::string TagJsonLine(const std::string& line, const std::string& port,
                        const std::string& device);

// One controller's update as its child reports it.
struct ChildStatus {
    std::string mode;        // "boot_loader", "application" (the last identification's)
    std::string oldVersion;  // firmware before the update
    std::string target;      // the package's firmware for it
    std::string newVersion;  // firmware reported after the update
    std::string phase;       // the progress phase's JSON name, "" before any
    int percent = 0;
    bool started = false;  // the package was taken: from here on the controller is written
    // From the child's result event.
    bool concluded = false;
    std::string outcome;
    int exitCode = -1;
    std::string message;

    // Takes one event; returns true when what the user sees of it changed.
    bool Take(const std::map<std::string, std::string>& event);
    // Skipped rather than failed: the package holds no image for this controller.
    bool Skipped() const { return concluded && outcome == "no_image"; }
    bool Succeeded() const { return concluded && exitCode == 0; }
};

// The run's exit code from the children's: 0 only when every controller that has an image in
// the package was updated (and at least one had); when every other one ended the same way, that
// way's code; else 1. A child that ended without a result (killed) counts as code 1. With no
// controller that has an image: 3.
int CombinedExitCode(const std::vector<ChildStatus>& children);

}  // namespace term
