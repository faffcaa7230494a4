/*
 * Turns a recording's header and events into text, one JSON object per line, and converts the
 * values in them: report bytes to hex and back, serial numbers to keyed hashes. HeaderLine and
 * EventLine fill a JsonObject field by field and share AddInterface, so an interface listed at the
 * start and one that arrives later are written alike. No state is kept between calls: times, order
 * and the serial key come from the caller.
 */
#include "device/Recording.h"

#include <algorithm>
#include <random>

#include "device/ControllerPort.h"
#include "device/RecordingJson.h"
#include "package/Sha256.h"
#include "platform/DialogHost.h"
#include "platform/TextEscape.h"

namespace dev::rec {

namespace {

// 16 hex digits keep the first 8 bytes of the digest.
constexpr size_t kSerialHashDigits = 16;
// Shorter than SerialHash's 64-byte block, so a key of this size is padded there, not hashed
// first.
constexpr size_t kSerialKeyBytes = 32;

// Null when the IDs are unknown or not a controller's; AddInterface then leaves the mode out.
const char* ModeName(const RecordedInterface& i) {
    bool bootLoader = false;
    if (!i.idsKnown || !IsControllerIds(i.vendorId, i.productId, &bootLoader)) return nullptr;
    return bootLoader ? "boot_loader" : "application";
}

// What is not known is left out, so a reader never meets an ID of 0 that only means "not told".
// The field's name tells a hashed serial number from a plain one.
void AddInterface(JsonObject& object, const RecordedInterface& i) {
    object.Str("path", i.path);
    if (i.idsKnown) object.Num("vendor_id", i.vendorId).Num("product_id", i.productId);
    if (const char* mode = ModeName(i)) object.Str("mode", mode);
    if (!i.port.empty()) object.Str("port", i.port);
    if (!i.serial.empty()) object.Str(i.serialHashed ? "serial_sha256" : "serial", i.serial);
}

}  // namespace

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

// Null for any other code; EventLine then writes the number itself.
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

// Zero bytes at the end are dropped, those before a non-zero byte stay: 00 01 a0 00 00 becomes
// "0001a0". The length is lost with them; FromHex fills up to a whole report again.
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

// The result is a whole report of kReportBytes, zero behind the given digits. An odd number of
// digits, more than a report holds, or any character that is no hex digit gives nullopt.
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
        // The even digit is the high half: for "a5" the byte becomes a0, then a5. The OR relies on
        // the bytes starting as zero.
        bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] | (digit << (i % 2 == 0 ? 4 : 0)));
    }
    return bytes;
}

// Recorder draws a key here when its setup brings none. Hashes can be compared only between
// recordings made with the same key.
std::string NewSerialKey() {
    std::random_device random;
    std::string key(kSerialKeyBytes, '\0');
    for (char& byte : key) byte = static_cast<char>(random() & 0xFF);
    return key;
}

// HMAC-SHA-256, cut to its first digits. The same key and serial number give the same text, so a
// controller can be recognized across lines without its serial number being written.
std::string SerialHash(std::string_view key, std::string_view serial) {
    constexpr size_t kBlockBytes = 64;
    const auto bytes = [](std::string_view text) {
        return reinterpret_cast<const uint8_t*>(text.data());
    };
    // The key must fill exactly one block: a longer one is replaced by its 32-byte digest, a
    // shorter one is followed by zeros.
    std::string block(kBlockBytes, '\0');
    if (key.size() > kBlockBytes) {
        pkg::Sha256 sha;
        sha.Update(bytes(key), key.size());
        const pkg::Sha256::Digest digest = sha.Final();
        std::copy(digest.begin(), digest.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    std::string inner = block;
    std::string outer = block;
    for (size_t i = 0; i < kBlockBytes; ++i) {
        // 0x36 and 0x5C are HMAC's fixed inner and outer pads; with other values the result would
        // no longer be an HMAC.
        inner[i] = static_cast<char>(inner[i] ^ 0x36);
        outer[i] = static_cast<char>(outer[i] ^ 0x5C);
    }
    pkg::Sha256 first;
    first.Update(bytes(inner), inner.size());
    first.Update(bytes(serial), serial.size());
    const pkg::Sha256::Digest innerDigest = first.Final();
    pkg::Sha256 second;
    second.Update(bytes(outer), outer.size());
    // The inner digest goes in as raw bytes, not as hex text.
    second.Update(innerDigest.data(), innerDigest.size());
    return pkg::HexDigest(second.Final()).substr(0, kSerialHashDigits);
}

std::string HeaderLine(const Header& header) {
    JsonObject object;
    object.Str("format", kFormatName).Num("version", static_cast<uint64_t>(header.version));
    object.Str("program", header.program);
    std::string words = "[";
    for (const std::string& word : header.commandLine) {
        // Longer than the opening bracket means that an element is already there, so the comma
        // precedes each one but the first; an empty list ends as "[]".
        if (words.size() > 1) words += ',';
        words += plat::JsonString(word);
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
    // Microseconds since the recorder started; Recorder never lets them run backwards.
    object.Num("t", event.timeUs).Str("kind", KindName(event.kind));
    switch (event.kind) {
        case EventKind::kOut:
            object.Str("path", event.path)
                .Str("bytes", ToHex(event.bytes.data(), event.bytes.size()));
            // Written only for a failed write: a line without "ok" stands for success.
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
            // The path comes from event.iface here, not from event.path.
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
            // Signed, unlike the other numbers of an event.
            object.Int("exit_code", event.exitCode);
            break;
    }
    return object.Text() + "\n";
}

}  // namespace dev::rec
