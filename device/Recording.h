// A recording of a run: what the program said to the controllers and what they answered, with
// the time of each, so that a run on a user's desk can be played again on ours as a controller
// (ReplayBackend.h) and kept as a test.
//
// The format is JSON lines (README, "Recording an update"). The first line is the header:
//   {"format":"orvane-recording","version":1,"program":"orvane-update 2.0.0",
//    "command_line":["update","fw.dat","--yes"],
//    "package":{"name":"fw.dat","bytes":24680,"sha256":"..."},
//    "interfaces":[{"path":"/dev/hidraw3","vendor_id":4617,"product_id":12290,
//                   "mode":"boot_loader","port":"1-3","serial_sha256":"9f86d081884c7d65"}]}
// then one line per event, each with its time in microseconds since the recording began:
//   {"t":1021,"kind":"out","path":"/dev/hidraw3","bytes":"0005c000..."}   a report sent
//   {"t":1180,"kind":"in","path":"/dev/hidraw3","bytes":"0000050000c0..."}  a report read
//   {"t":201180,"kind":"timeout","path":"/dev/hidraw3"}  a read that got nothing in its time
//   {"t":...,"kind":"read_error","path":...,"code":4294967295}  a read that broke
//   {"t":...,"kind":"arrive","path":...,"vendor_id":...}  an interface newly listed
//   {"t":...,"kind":"remove","path":...}                  an interface no longer listed
//   {"t":...,"kind":"notify","event":"arrival","path":...}  the system's notification
//   {"t":...,"kind":"open_failed","path":...,"access":"probe","problem":"..."}
// and last the result:
//   {"t":...,"kind":"result","outcome":"updated","exit_code":0}
// A report's bytes are its 65 bytes (the report ID first) in hex, trailing zero bytes left out.
//
// Written and read with the standard library alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dev::rec {

constexpr const char* kFormatName = "orvane-recording";
constexpr int kFormatVersion = 1;
constexpr size_t kReportBytes = 65;

// An interface as the system listed it. Strings are UTF-8.
struct RecordedInterface {
    std::string path;
    bool idsKnown = false;  // the system told the vendor and product ID without an open
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string port;  // the USB port, or empty
    // The USB serial number as the user allowed it to be kept: its hash (SerialHash under the
    // recording's key, serialHashed) or, with --record-serial, the number itself.
    std::string serial;
    bool serialHashed = true;
};

struct RecordedPackage {
    std::string name;  // the file name, without its folder
    uint64_t bytes = 0;
    std::string sha256;  // lower-case hex
};

struct Header {
    int version = kFormatVersion;
    std::string program;                   // "orvane-update 2.0.0"
    std::vector<std::string> commandLine;  // the arguments, paths reduced to file names
    std::optional<RecordedPackage> package;
    std::vector<RecordedInterface> interfaces;  // listed when the first event came
};

enum class EventKind {
    kOut,         // a report written
    kIn,          // a report read
    kTimeout,     // a read that got nothing within its time
    kReadError,   // a read that broke (`code`: the read's result)
    kArrive,      // an interface appeared in the listing (`iface`)
    kRemove,      // an interface left the listing
    kNotify,      // the system's device notification (`code`, `path` when it said which)
    kOpenFailed,  // an interface would not open (`access`, `problem`)
    kResult,      // how the run ended (`outcome`, `exitCode`); the last line
};

struct Event {
    EventKind kind = EventKind::kOut;
    uint64_t timeUs = 0;
    std::string path;
    std::vector<uint8_t> bytes;  // kOut, kIn: all 65 bytes of the report
    bool ok = true;              // kOut: the write went through
    uint32_t code = 0;           // kReadError, kNotify
    RecordedInterface iface;     // kArrive
    std::string access;          // kOpenFailed: "probe", "read" or "write"
    std::string problem;         // kOpenFailed: what the system said, if anything
    std::string outcome;         // kResult: its name, empty when the run ended before it had one
    int exitCode = 0;            // kResult
    size_t line = 0;             // where it was read, 1 for the header's first event
};

struct Recording {
    Header header;
    std::vector<Event> events;
    // The last line was cut short (the program was killed while writing it) and is left out.
    bool cutShort = false;
    const Event* Result() const {
        return !events.empty() && events.back().kind == EventKind::kResult ? &events.back()
                                                                           : nullptr;
    }
};

// What an event's kind is called in a recording ("out", "in", ...).
const char* KindName(EventKind kind);

// The lines, each ending in '\n'.
std::string HeaderLine(const Header& header);
std::string EventLine(const Event& event);

// The report's bytes in hex, trailing zero bytes left out; and back (padded with zero bytes to
// a whole report). FromHex gives nullopt for text that is not hex or is longer than a report.
std::string ToHex(const uint8_t* bytes, size_t count);
std::optional<std::vector<uint8_t>> FromHex(std::string_view hex);

// A key for SerialHash, made afresh (random) for each recording and never written anywhere.
std::string NewSerialKey();
// The first 16 hex digits of the HMAC-SHA-256 of a serial number under `key`. Without the key
// a short or sequential serial number cannot be recovered by hashing the candidates; with one
// key per recording, a controller is recognised within its recording and in no other. (Older
// recordings hold an unkeyed hash; a replay only compares hashes within one recording.)
std::string SerialHash(std::string_view key, std::string_view serial);

// What the notification codes are called in a recording ("arrival", "removal",
// "nodes_changed"); other codes are written as numbers.
const char* NotifyName(uint32_t code);

struct ReadResult {
    std::optional<Recording> recording;
    std::string error;  // when there is no recording: what is wrong, and on which line
};
// Reads a recording. Refused, with the line named: no header (an empty file, or one cut off
// before its first line was whole), another format or version, a line that is no JSON object
// or lacks what its kind needs, bytes that are not hex, a time before the previous line's,
// anything after the result. A last line without its line end is left out (cutShort).
ReadResult ParseRecording(std::string_view text);
// The most a recording file may hold. A recording takes some 8 bytes a byte of image (a report
// each way per 46-byte packet, in hex with its time), twice that with the read-back of
// --verify: this leaves room for a 16 MiB image, eight times the largest controller flash.
constexpr uint64_t kLargestRecordingBytes = uint64_t{256} << 20;
// Refused besides what ParseRecording refuses: no regular file (a device, a FIFO: read without
// waiting for a writer), and a file larger than kLargestRecordingBytes.
ReadResult ReadRecordingFile(const std::string& path);
// A name without a folder ("fw.dat"): what a recording names its files by.
bool IsFileName(const std::string& name);

}  // namespace dev::rec
