#include "device/Recording.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "device/ControllerPort.h"
#include "device/RecordingJson.h"
#include "package/Sha256.h"
#include "platform/DialogHost.h"

namespace dev::rec {

namespace {

constexpr size_t kSerialHashDigits = 16;

const char* KindName(EventKind kind) {
    switch (kind) {
        case EventKind::kOut:
            return "out";
        case EventKind::kIn:
            return "in";
        case EventKind::kTimeout:
            return "timeout";
        case EventKind::kReadError:
            return "read_error";
        case EventKind::kArrive:
            return "arrive";
        case EventKind::kRemove:
            return "remove";
        case EventKind::kNotify:
            return "notify";
        case EventKind::kOpenFailed:
            return "open_failed";
        case EventKind::kResult:
            return "result";
    }
    return "?";
}

std::optional<EventKind> KindOf(std::string_view name) {
    for (EventKind kind : {EventKind::kOut, EventKind::kIn, EventKind::kTimeout,
                           EventKind::kReadError, EventKind::kArrive, EventKind::kRemove,
                           EventKind::kNotify, EventKind::kOpenFailed, EventKind::kResult}) {
        if (name == KindName(kind)) return kind;
    }
    return std::nullopt;
}

const char* ModeName(const RecordedInterface& i) {
    bool bootLoader = false;
    if (!i.idsKnown || !IsControllerIds(i.vendorId, i.productId, &bootLoader)) return nullptr;
    return bootLoader ? "boot_loader" : "application";
}

void AddInterface(JsonObject& object, const RecordedInterface& i) {
    object.Str("path", i.path);
    if (i.idsKnown) object.Num("vendor_id", i.vendorId).Num("product_id", i.productId);
    if (const char* mode = ModeName(i)) object.Str("mode", mode);
    if (!i.port.empty()) object.Str("port", i.port);
    if (!i.serial.empty()) object.Str(i.serialHashed ? "serial_sha256" : "serial", i.serial);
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
    LineReader(const JsonValue& object, size_t line, std::string& error)
        : m_object(object), m_line(line), m_error(error) {}

    bool Fail(const std::string& what) {
        if (m_error.empty()) m_error = "line " + std::to_string(m_line) + ": " + what;
        return false;
    }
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
    bool Text(std::string_view key, std::string& out, bool required) {
        const JsonValue* value = Member(key, JsonValue::Type::kString, required);
        if (value) out = value->text;
        return m_error.empty();
    }
    bool Unsigned(std::string_view key, uint64_t limit, uint64_t& out, bool required) {
        const JsonValue* value = Member(key, JsonValue::Type::kNumber, required);
        if (!value) return m_error.empty();
        if (value->negative || value->magnitude > limit) {
            return Fail(Quoted(key) + " is out of range");
        }
        out = value->magnitude;
        return true;
    }
    bool Interface(RecordedInterface& i) {
        if (!Text("path", i.path, true)) return false;
        uint64_t vendor = 0;
        uint64_t product = 0;
        const bool hasVendor = m_object.Find("vendor_id") != nullptr;
        const bool hasProduct = m_object.Find("product_id") != nullptr;
        if (hasVendor != hasProduct)
            return Fail("a vendor ID without a product ID, or the reverse");
        if (!Unsigned("vendor_id", 0xFFFF, vendor, false)) return false;
        if (!Unsigned("product_id", 0xFFFF, product, false)) return false;
        i.idsKnown = hasVendor;
        i.vendorId = static_cast<uint16_t>(vendor);
        i.productId = static_cast<uint16_t>(product);
        if (!Text("port", i.port, false)) return false;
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
            return Fail("\"bytes\" is not hex of at most " + std::to_string(kReportBytes) +
                        " bytes: \"" + hex.substr(0, 40) + (hex.size() > 40 ? "...\"" : "\""));
        }
        out = *bytes;
        return true;
    }

  private:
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
    if (format != kFormatName) {
        return read.Fail("not an Orvane Update recording (its first line has no \"format\":\"" +
                         std::string(kFormatName) + "\")");
    }
    uint64_t version = 0;
    if (!read.Unsigned("version", UINT32_MAX, version, true)) return false;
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
    if (!error.empty()) return false;
    if (const JsonValue* package = read.Member("package", JsonValue::Type::kObject, false)) {
        LineReader inner(*package, 1, error);
        RecordedPackage facts;
        if (!inner.Text("name", facts.name, true) ||
            !inner.Unsigned("bytes", UINT64_MAX, facts.bytes, true) ||
            !inner.Text("sha256", facts.sha256, true)) {
            return false;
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

bool ReadEvent(const JsonValue& object, size_t line, Event& event, std::string& error) {
    LineReader read(object, line, error);
    std::string kind;
    if (!read.Text("kind", kind, true)) return false;
    const std::optional<EventKind> known = KindOf(kind);
    if (!known) return read.Fail("an event of unknown kind \"" + kind + "\"");
    event.kind = *known;
    event.line = line;
    if (!read.Unsigned("t", UINT64_MAX, event.timeUs, true)) return false;
    uint64_t number = 0;
    switch (event.kind) {
        case EventKind::kOut: {
            if (!read.Text("path", event.path, true) || !read.Bytes(event.bytes)) return false;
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
            event.path = event.iface.path;
            return true;
        case EventKind::kNotify: {
            if (!read.Text("path", event.path, false)) return false;
            const JsonValue* name = object.Find("event");
            if (name && name->type == JsonValue::Type::kString) {
                for (uint32_t code : {plat::kDbtDeviceArrival, plat::kDbtDeviceRemoveComplete,
                                      plat::kDbtDevNodesChanged}) {
                    if (name->text == NotifyName(code)) event.code = code;
                }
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
            if (event.access != "probe" && event.access != "read" && event.access != "write") {
                return read.Fail("an access \"" + event.access + "\"");
            }
            return true;
        case EventKind::kResult: {
            // A run that ended before it had an outcome (a refused command line) has none.
            if (!read.Text("outcome", event.outcome, false)) return false;
            const JsonValue* code = read.Member("exit_code", JsonValue::Type::kNumber, true);
            if (!code) return false;
            if (code->magnitude > 255) return read.Fail("\"exit_code\" is out of range");
            event.exitCode = static_cast<int>(code->magnitude) * (code->negative ? -1 : 1);
            return true;
        }
    }
    return false;
}

}  // namespace

const char* NotifyName(uint32_t code) {
    switch (code) {
        case plat::kDbtDeviceArrival:
            return "arrival";
        case plat::kDbtDeviceRemoveComplete:
            return "removal";
        case plat::kDbtDevNodesChanged:
            return "nodes_changed";
        default:
            return nullptr;
    }
}

std::string ToHex(const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    while (count > 0 && bytes[count - 1] == 0) --count;
    std::string hex;
    hex.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view hex) {
    if (hex.size() % 2 != 0 || hex.size() > kReportBytes * 2) return std::nullopt;
    std::vector<uint8_t> bytes(kReportBytes, 0);
    for (size_t i = 0; i < hex.size(); ++i) {
        const char c = hex[i];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] | (digit << (i % 2 == 0 ? 4 : 0)));
    }
    return bytes;
}

std::string SerialHash(std::string_view serial) {
    pkg::Sha256 sha;
    sha.Update(reinterpret_cast<const uint8_t*>(serial.data()), serial.size());
    return pkg::HexDigest(sha.Final()).substr(0, kSerialHashDigits);
}

std::string HeaderLine(const Header& header) {
    JsonObject object;
    object.Str("format", kFormatName).Num("version", static_cast<uint64_t>(header.version));
    object.Str("program", header.program);
    std::string words = "[";
    for (const std::string& word : header.commandLine) {
        if (words.size() > 1) words += ',';
        words += JsonQuote(word);
    }
    object.Raw("command_line", words + "]");
    if (header.package) {
        object.Raw("package", JsonObject()
                                  .Str("name", header.package->name)
                                  .Num("bytes", header.package->bytes)
                                  .Str("sha256", header.package->sha256)
                                  .Text());
    }
    std::string interfaces = "[";
    for (const RecordedInterface& i : header.interfaces) {
        if (interfaces.size() > 1) interfaces += ',';
        JsonObject entry;
        AddInterface(entry, i);
        interfaces += entry.Text();
    }
    object.Raw("interfaces", interfaces + "]");
    return object.Text() + "\n";
}

std::string EventLine(const Event& event) {
    JsonObject object;
    object.Num("t", event.timeUs).Str("kind", KindName(event.kind));
    switch (event.kind) {
        case EventKind::kOut:
            object.Str("path", event.path)
                .Str("bytes", ToHex(event.bytes.data(), event.bytes.size()));
            if (!event.ok) object.Bool("ok", false);
            break;
        case EventKind::kIn:
            object.Str("path", event.path)
                .Str("bytes", ToHex(event.bytes.data(), event.bytes.size()));
            break;
        case EventKind::kTimeout:
        case EventKind::kRemove:
            object.Str("path", event.path);
            break;
        case EventKind::kReadError:
            object.Str("path", event.path).Num("code", event.code);
            break;
        case EventKind::kArrive:
            AddInterface(object, event.iface);
            break;
        case EventKind::kNotify:
            if (const char* name = NotifyName(event.code)) {
                object.Str("event", name);
            } else {
                object.Num("event", event.code);
            }
            if (!event.path.empty()) object.Str("path", event.path);
            break;
        case EventKind::kOpenFailed:
            object.Str("path", event.path).Str("access", event.access);
            if (!event.problem.empty()) object.Str("problem", event.problem);
            break;
        case EventKind::kResult:
            if (!event.outcome.empty()) object.Str("outcome", event.outcome);
            object.Int("exit_code", event.exitCode);
            break;
    }
    return object.Text() + "\n";
}

ReadResult ParseRecording(std::string_view text) {
    ReadResult result;
    Recording recording;
    std::string& error = result.error;
    size_t lineNumber = 0;
    bool headerRead = false;
    bool resultRead = false;
    uint64_t lastTimeUs = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        ++lineNumber;
        if (end == std::string_view::npos) {
            // The program was killed while it wrote this line: what came before stands.
            recording.cutShort = true;
            break;
        }
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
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
        if (event.timeUs < lastTimeUs) {
            error = "line " + std::to_string(lineNumber) + ": time " +
                    std::to_string(event.timeUs) + " us is before the previous line's " +
                    std::to_string(lastTimeUs) + " us (times never go backwards)";
            return result;
        }
        lastTimeUs = event.timeUs;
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

ReadResult ReadRecordingFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ReadResult result;
        result.error = std::string("cannot be read: ") + std::strerror(errno);
        return result;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        ReadResult result;
        result.error = "cannot be read";
        return result;
    }
    return ParseRecording(text);
}

}  // namespace dev::rec
