#include "terminal/MultiStatus.h"

#include "device/RecordingJson.h"
#include "terminal/Json.h"
#include "terminal/Outcome.h"

namespace term {
namespace {

void SkipBlanks(const std::string& s, size_t& at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
}

// A string of a child's --json line, read as a recording's strings are (escapes, \u with
// surrogate pairs, no raw control characters).
bool ReadString(const std::string& s, size_t& at, std::string& out) {
    return dev::rec::ReadJsonString(s, at, out);
}

}  // namespace

std::optional<std::map<std::string, std::string>> ParseFlatJson(const std::string& line) {
    std::map<std::string, std::string> fields;
    size_t at = 0;
    SkipBlanks(line, at);
    if (at >= line.size() || line[at] != '{') return std::nullopt;
    ++at;
    SkipBlanks(line, at);
    if (at < line.size() && line[at] == '}') {
        ++at;
    } else {
        for (;;) {
            SkipBlanks(line, at);
            std::string key;
            if (!ReadString(line, at, key)) return std::nullopt;
            SkipBlanks(line, at);
            if (at >= line.size() || line[at] != ':') return std::nullopt;
            ++at;
            SkipBlanks(line, at);
            std::string value;
            if (at < line.size() && line[at] == '"') {
                if (!ReadString(line, at, value)) return std::nullopt;
            } else {
                // A number or a literal: up to the next separator. Nesting is not expected.
                while (at < line.size() && line[at] != ',' && line[at] != '}' && line[at] != ' ') {
                    if (line[at] == '{' || line[at] == '[' || line[at] == '"') return std::nullopt;
                    value += line[at++];
                }
                if (value.empty()) return std::nullopt;
            }
            fields[key] = value;
            SkipBlanks(line, at);
            if (at < line.size() && line[at] == ',') {
                ++at;
                continue;
            }
            if (at < line.size() && line[at] == '}') {
                ++at;
                break;
            }
            return std::nullopt;
        }
    }
    SkipBlanks(line, at);
    if (at != line.size()) return std::nullopt;
    return fields;
}

std::string TagJsonLine(const std::string& line, const std::string& port,
                        const std::string& device) {
    const std::string tags =
        ",\"controller\":" + JsonString(port) + ",\"device\":" + JsonString(device);
    // The child's lines are flat objects with "event" first; the tags go right behind it, so
    // that "event" stays first. Anything else (a stray line) is carried as text, so that every
    // line the parent writes parses.
    if (ParseFlatJson(line)) {
        size_t at = line.find('{') + 1;
        SkipBlanks(line, at);
        std::string key;
        std::string event;
        if (ReadString(line, at, key) && key == "event") {
            SkipBlanks(line, at);
            ++at;  // the colon: the line parsed
            SkipBlanks(line, at);
            if (ReadString(line, at, event)) return line.substr(0, at) + tags + line.substr(at);
        }
    }
    return JsonLine("output")
        .Str("controller", port)
        .Str("device", device)
        .Str("text", line)
        .Text();
}

bool ChildStatus::Take(const std::map<std::string, std::string>& event) {
    const auto field = [&](const char* key) -> std::string {
        const auto found = event.find(key);
        return found == event.end() ? std::string() : found->second;
    };
    const std::string kind = field("event");
    if (kind == "controller") {
        mode = field("mode");
        const std::string firmware =
            field("firmware_present") == "false" ? std::string("none") : field("firmware");
        // Before the package is taken, this is the firmware the update starts from; after it,
        // the controller has come back.
        if (!started) {
            oldVersion = firmware;
        } else if (!firmware.empty()) {
            newVersion = firmware;
        }
        return true;
    }
    if (kind == "package") {
        started = true;
        target = field("firmware");
        return true;
    }
    if (kind == "progress") {
        const std::string nextPhase = field("phase");
        const int nextPercent = std::atoi(field("percent").c_str());
        const bool changed = nextPhase != phase || nextPercent != percent;
        phase = nextPhase;
        percent = nextPercent;
        return changed;
    }
    if (kind == "firmware") {
        newVersion = field("firmware");
        return true;
    }
    if (kind == "result") {
        concluded = true;
        outcome = field("outcome");
        exitCode = std::atoi(field("exit_code").c_str());
        message = field("message");
        return true;
    }
    return false;
}

int CombinedExitCode(const std::vector<ChildStatus>& children) {
    std::optional<int> shared;
    bool mixed = false;
    bool anyTaken = false;
    bool allUpdated = true;
    for (const ChildStatus& child : children) {
        if (child.Skipped()) continue;
        anyTaken = true;
        if (child.Succeeded()) continue;
        allUpdated = false;
        const int code = child.concluded && child.exitCode > 0 ? child.exitCode : kExitUpdateFailed;
        if (shared && *shared != code) mixed = true;
        shared = code;
    }
    if (!anyTaken) return kExitNotTaken;
    if (allUpdated) return kExitUpdated;
    return mixed ? kExitUpdateFailed : *shared;
}

}  // namespace term
