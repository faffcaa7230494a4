// Reading a recording: each line parsed and checked, the line named in every refusal.

#include <cerrno>
#include <cstring>

#include "device/Recording.h"
#include "device/RecordingJson.h"
#include "platform/DialogHost.h"
#include "platform/File.h"
#include "platform/Trace.h"

namespace dev::rec {

namespace {

// Compares against KindName, so the spelling of each kind is kept in one place. A kind left out of
// this list is not found, and ReadEvent then refuses its lines as of unknown kind.
std::optional<EventKind> KindOf(std::string_view name) {
    for (EventKind kind : {EventKind::kOut, EventKind::kIn, EventKind::kTimeout,
                           EventKind::kReadError, EventKind::kArrive, EventKind::kRemove,
                           EventKind::kNotify, EventKind::kOpenFailed, EventKind::kResult}) {
        if (name == KindName(kind)) return kind;
    }
    return std::nullopt;
}

// A key in quotes, built by appending: g++ 12 at -O3 warns (falsely) on "literal" + std::string&&.
std::string Quoted(std::string_view key) {
    std::string quoted(1, '"');
    quoted.append(key);
    quoted.push_back('"');
    return quoted;
}

// What a line's members are read into, with the line named in every complaint.
class LineReader {
  public:
    // Keeps references to the object and the error, so both must outlive the reader. The error
    // must come in empty: Text and Member's callers take a non-empty one as their own failure.
    LineReader(const JsonValue& object, size_t line, std::string& error)
        : m_object(object), m_line(line), m_error(error) {}

    // Only the first complaint is kept; a later one leaves it standing. The constant false lets a
    // caller write `return Fail(...)`.
    bool Fail(const std::string& what) {
        if (m_error.empty()) m_error = "line " + std::to_string(m_line) + ": " + what;
        return false;
    }
    // Null has two meanings: an optional member that is absent, with no complaint, or a missing
    // required member or one of the wrong type, with the error set. Callers must look at the error
    // to tell them apart.
    const JsonValue* Member(std::string_view key, JsonValue::Type type, bool required) {
        const JsonValue* value = m_object.Find(key);
        if (!value) {
            if (required) Fail("no " + Quoted(key));
            return nullptr;
        }
        if (value->type != type) {
            Fail(Quoted(key) + " is not " + TypeName(type));
            return nullptr;
        }
        return value;
    }
    // An absent optional member leaves `out` as it was and still succeeds, so the caller's initial
    // value serves as the default.
    bool Text(std::string_view key, std::string& out, bool required) {
        const JsonValue* value = Member(key, JsonValue::Type::kString, required);
        if (value) out = value->text;
        return m_error.empty();
    }
    // The limit is inclusive: with 0xFFFF, 65535 passes and 65536 is refused. The check comes
    // before the assignment, so `out` is untouched on failure and callers may narrow the value to
    // the type the limit stands for.
    bool Unsigned(std::string_view key, uint64_t limit, uint64_t& out, bool required) {
        const JsonValue* value = Member(key, JsonValue::Type::kNumber, required);
        if (!value) return m_error.empty();
        if (value->negative || value->magnitude > limit) {
            return Fail(Quoted(key) + " is out of range");
        }
        out = value->magnitude;
        return true;
    }
    // Reads the members that a header's interface entry and an arrival event have in common. Only
    // the path is required.
    bool Interface(RecordedInterface& i) {
        if (!Text("path", i.path, true)) return false;
        uint64_t vendor = 0;
        uint64_t product = 0;
        // Presence is asked of the object itself, since the numbers alone cannot tell an absent ID
        // from one recorded as 0.
        const bool hasVendor = m_object.Find("vendor_id") != nullptr;
        const bool hasProduct = m_object.Find("product_id") != nullptr;
        if (hasVendor != hasProduct)
            return Fail("a vendor ID without a product ID, or the reverse");
        if (!Unsigned("vendor_id", 0xFFFF, vendor, false)) return false;
        if (!Unsigned("product_id", 0xFFFF, product, false)) return false;
        // Replay picks the wire protocol by the product ID only when this is set; otherwise it
        // treats the protocol as unknown.
        i.idsKnown = hasVendor;
        i.vendorId = static_cast<uint16_t>(vendor);
        i.productId = static_cast<uint16_t>(product);
        if (!Text("port", i.port, false)) return false;
        // A plain serial wins over a hashed one when both are present. With neither, the call
        // below still succeeds and leaves the serial as it came in.
        if (m_object.Find("serial")) {
            i.serialHashed = false;
            return Text("serial", i.serial, true);
        }
        return Text("serial_sha256", i.serial, false);
    }
    bool Bytes(std::vector<uint8_t>& out) {
        std::string hex;
        if (!Text("bytes", hex, true)) return false;
        const std::optional<std::vector<uint8_t>> bytes = FromHex(hex);
        if (!bytes) {
            // Quotes at most the first 40 characters, so a very long value cannot swamp the
            // message: 50 characters show as 40 and "...", while 40 are shown whole.
            return Fail("\"bytes\" is not hex of at most " + std::to_string(kReportBytes) +
                        " bytes: \"" + hex.substr(0, 40) + (hex.size() > 40 ? "...\"" : "\""));
        }
        out = *bytes;
        return true;
    }

  private:
    // The words complete the sentence "<key> is not ..." that Member builds.
    static const char* TypeName(JsonValue::Type type) {
        switch (type) {
            case JsonValue::Type::kString:
                return "a string";
            case JsonValue::Type::kNumber:
                return "a number";
            case JsonValue::Type::kBool:
                return "true or false";
            case JsonValue::Type::kArray:
                return "an array";
            case JsonValue::Type::kObject:
                return "an object";
            case JsonValue::Type::kNull:
                break;
        }
        return "null";
    }

    const JsonValue& m_object;
    size_t m_line;
    std::string& m_error;
};

bool ReadHeader(const JsonValue& object, Header& header, std::string& error) {
    LineReader read(object, 1, error);
    std::string format;
    if (!read.Text("format", format, false)) return false;
    // An absent format passes the read above with an empty string and is left for this comparison;
    // one that is not a string has already been refused.
    if (format != kFormatName) {
        return read.Fail("not an Orvane Update recording (its first line has no \"format\":\"" +
                         std::string(kFormatName) + "\")");
    }
    uint64_t version = 0;
    if (!read.Unsigned("version", UINT32_MAX, version, true)) return false;
    // The version must match exactly, older ones included, and is checked before the other members
    // so that a different layout is reported as such and not as a missing member.
    if (version != kFormatVersion) {
        return read.Fail("a recording of format version " + std::to_string(version) +
                         "; this program reads version " + std::to_string(kFormatVersion));
    }
    header.version = static_cast<int>(version);
    if (!read.Text("program", header.program, true)) return false;
    if (const JsonValue* line = read.Member("command_line", JsonValue::Type::kArray, false)) {
        for (const JsonValue& word : line->items) {
            if (word.type != JsonValue::Type::kString) {
                return read.Fail("\"command_line\" holds something that is not a string");
            }
            header.commandLine.push_back(word.text);
        }
    }
    // Member gives null both for no command line and for one that is not an array. Only the error
    // shows the second case, for instance when "command_line" is a number.
    if (!error.empty()) return false;
    if (const JsonValue* package = read.Member("package", JsonValue::Type::kObject, false)) {
        // Shares the error string with the outer reader, so a complaint about a nested member
        // surfaces through the same result.
        LineReader inner(*package, 1, error);
        // Collected in a local and stored only once the name has passed, so header.package is
        // never set from a refused entry.
        RecordedPackage facts;
        if (!inner.Text("name", facts.name, true) ||
            !inner.Unsigned("bytes", UINT64_MAX, facts.bytes, true) ||
            !inner.Text("sha256", facts.sha256, true)) {
            return false;
        }
        // The name is looked for beside the recording: a path would reach any file.
        if (!IsFileName(facts.name)) {
            return read.Fail("the package's name \"" + facts.name +
                             "\" is not a file name (a recording names its files without their "
                             "folders)");
        }
        header.package = facts;
    }
    if (!error.empty()) return false;
    if (const JsonValue* list = read.Member("interfaces", JsonValue::Type::kArray, false)) {
        for (const JsonValue& entry : list->items) {
            if (entry.type != JsonValue::Type::kObject) {
                return read.Fail("\"interfaces\" holds something that is not an object");
            }
            LineReader inner(entry, 1, error);
            RecordedInterface i;
            if (!inner.Interface(i)) return false;
            header.interfaces.push_back(i);
        }
    }
    return error.empty();
}

// The kind is read first because it decides which other members are required. Members that a kind
// does not use are ignored, not refused.
bool ReadEvent(const JsonValue& object, size_t line, Event& event, std::string& error) {
    LineReader read(object, line, error);
    std::string kind;
    if (!read.Text("kind", kind, true)) return false;
    const std::optional<EventKind> known = KindOf(kind);
    if (!known) return read.Fail("an event of unknown kind \"" + kind + "\"");
    event.kind = *known;
    // Replay names this line when a request differs, and looks up an interface as it stood before
    // a given line.
    event.line = line;
    if (!read.Unsigned("t", UINT64_MAX, event.timeUs, true)) return false;
    uint64_t number = 0;
    switch (event.kind) {
        case EventKind::kOut: {
            if (!read.Text("path", event.path, true) || !read.Bytes(event.bytes)) return false;
            // Without "ok" the event keeps the value it was created with. A value that is not a
            // boolean also gives null here, and is caught by the error check below.
            if (const JsonValue* ok = read.Member("ok", JsonValue::Type::kBool, false)) {
                event.ok = ok->boolean;
            }
            return error.empty();
        }
        case EventKind::kIn:
            return read.Text("path", event.path, true) && read.Bytes(event.bytes);
        case EventKind::kTimeout:
        case EventKind::kRemove:
            return read.Text("path", event.path, true);
        case EventKind::kReadError:
            if (!read.Text("path", event.path, true)) return false;
            if (!read.Unsigned("code", UINT32_MAX, number, true)) return false;
            event.code = static_cast<uint32_t>(number);
            return true;
        case EventKind::kArrive:
            if (!read.Interface(event.iface)) return false;
            // Arrivals get the path at event level too, because Replay matches events to listed
            // interfaces by event.path whatever their kind.
            event.path = event.iface.path;
            return true;
        case EventKind::kNotify: {
            // The path may be missing: Replay takes an empty one to mean that the notification
            // concerns no single interface, and applies the matching changes of all paths up to
            // the next such notification.
            if (!read.Text("path", event.path, false)) return false;
            // The event is written either as a known name or as a bare number. Find is used
            // instead of Member so that a number is not reported as a wrong type before it is
            // tried below.
            const JsonValue* name = object.Find("event");
            if (name && name->type == JsonValue::Type::kString) {
                for (uint32_t code : {plat::kDbtDeviceArrival, plat::kDbtDeviceRemoveComplete,
                                      plat::kDbtDevNodesChanged}) {
                    if (name->text == NotifyName(code)) event.code = code;
                }
                // Zero stands for "no name matched", which relies on the event coming in with code
                // 0. A code given as a number does not pass this check.
                if (event.code == 0) return read.Fail("a notification \"" + name->text + "\"");
                return true;
            }
            if (!read.Unsigned("event", UINT32_MAX, number, true)) return false;
            event.code = static_cast<uint32_t>(number);
            return true;
        }
        case EventKind::kOpenFailed:
            if (!read.Text("path", event.path, true) || !read.Text("access", event.access, true) ||
                !read.Text("problem", event.problem, false)) {
                return false;
            }
            // Replay::Open compares this word for equality with the access being asked for, so a
            // misspelt one would never match and the refusal would not be replayed.
            if (event.access != "probe" && event.access != "read" && event.access != "write") {
                return read.Fail("an access \"" + event.access + "\"");
            }
            return true;
        case EventKind::kResult: {
            // A run that ended before it had an outcome (a refused command line) has none.
            if (!read.Text("outcome", event.outcome, false)) return false;
            // Taken through Member and not Unsigned because an exit code may be negative.
            // Magnitude and sign are stored apart: -1 arrives as magnitude 1 with negative set,
            // and is joined again below. The range is -255 to 255.
            const JsonValue* code = read.Member("exit_code", JsonValue::Type::kNumber, true);
            if (!code) return false;
            if (code->magnitude > 255) return read.Fail("\"exit_code\" is out of range");
            event.exitCode = static_cast<int>(code->magnitude) * (code->negative ? -1 : 1);
            return true;
        }
    }
    // Each kind that KindOf can return has a case that returns, so control does not get here for a
    // kind read from a line.
    return false;
}

}  // namespace

// Takes the text line by line: the header first, then events with times that never fall, with
// nothing but blank lines after a result. The recording is built in a local and moved into the
// result only at the end, so a refusal carries just the error. A recording without a result event
// is accepted.
ReadResult ParseRecording(std::string_view text) {
    ReadResult result;
    Recording recording;
    // Refers into `result`, so whatever ReadHeader or ReadEvent writes here goes out with a plain
    // `return result`.
    std::string& error = result.error;
    size_t lineNumber = 0;
    bool headerRead = false;
    bool resultRead = false;
    uint64_t lastTimeUs = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        ++lineNumber;
        // A line counts as whole only with its newline. Text after the last newline is dropped
        // unparsed, even if it happens to be complete JSON.
        if (end == std::string_view::npos) {
            // The program was killed while it wrote this line: what came before stands.
            recording.cutShort = true;
            break;
        }
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Lets a file with CRLF line ends read the same as one with bare newlines.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines are skipped but already counted, so line numbers in errors match what an
        // editor shows.
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        std::string jsonError;
        const std::optional<JsonValue> value = ParseJson(line, jsonError);
        if (!value || value->type != JsonValue::Type::kObject) {
            error = "line " + std::to_string(lineNumber) + ": not a JSON object" +
                    (jsonError.empty() ? std::string() : ": " + jsonError);
            return result;
        }
        if (!headerRead) {
            if (lineNumber != 1 || !value->Find("format")) {
                error = "line " + std::to_string(lineNumber) +
                        ": not an Orvane Update recording (its first line has no \"format\":\"" +
                        kFormatName + "\")";
                return result;
            }
            if (!ReadHeader(*value, recording.header, error)) return result;
            headerRead = true;
            continue;
        }
        if (value->Find("format")) {
            error = "line " + std::to_string(lineNumber) + ": a second header";
            return result;
        }
        if (resultRead) {
            error = "line " + std::to_string(lineNumber) + ": a line after the result";
            return result;
        }
        Event event;
        if (!ReadEvent(*value, lineNumber, event, error)) return result;
        // Equal times are allowed, since several events may share a microsecond. With 500 then 500
        // the line passes; with 500 then 499 it is refused.
        if (event.timeUs < lastTimeUs) {
            error = "line " + std::to_string(lineNumber) + ": time " +
                    std::to_string(event.timeUs) + " us is before the previous line's " +
                    std::to_string(lastTimeUs) + " us (times never go backwards)";
            return result;
        }
        lastTimeUs = event.timeUs;
        // Must be read before the event is moved into the list on the next line.
        resultRead = event.kind == EventKind::kResult;
        recording.events.push_back(std::move(event));
    }
    if (!headerRead) {
        error = recording.cutShort
                    ? "line 1: cut short before its end: the recording has no header (it was "
                      "stopped before its first line was written whole)"
                    : "the recording is empty: it has no header";
        return result;
    }
    result.recording = std::move(recording);
    return result;
}

// Both kinds of slash are refused on every system, so a recording made on one is judged the same
// on another. The explicit length of 3 keeps the NUL in the search set; without it the string
// would end before the NUL. "fw.bin" passes, while "a/fw.bin" and ".." do not.
bool IsFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

ReadResult ReadRecordingFile(const std::string& path) {
    ReadResult result;
    // Through the program's one bounded reader: a FIFO or a device is refused without waiting
    // on it, and nothing past the largest recording is read, even from a file that grows.
    const plat::WholeFile file = plat::ReadWholeFile(plat::Widen(path), kLargestRecordingBytes);
    switch (file.status) {
        case plat::WholeFile::Status::kRead:
            break;
        case plat::WholeFile::Status::kCannotOpen:
            // A folder, a FIFO or a device is named as such by the reader.
            result.error = file.error.rfind("not a regular file", 0) == 0
                               ? "it is not a file, not a recording: " + file.error
                               : "cannot be read: " + file.error;
            return result;
        case plat::WholeFile::Status::kTooLarge:
            // The shift by 20 turns bytes into whole MiB: a limit of 67108864 would print as 64.
            result.error = "it holds " + std::to_string(file.length) +
                           " bytes or more, more than any recording (at most " +
                           std::to_string(kLargestRecordingBytes >> 20) + " MiB)";
            return result;
        case plat::WholeFile::Status::kUnreadable:
            result.error = "cannot be read: " + file.error;
            return result;
    }
    // Reached only for kRead, as the other statuses have returned. The temporary string lives
    // until ParseRecording is done, and the members read from it are copied into strings of their
    // own, so the view it is given does not outlast its text.
    return ParseRecording(std::string(file.bytes->begin(), file.bytes->end()));
}

}  // namespace dev::rec
