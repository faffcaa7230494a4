// Fuzz target: the recording reader (device/Recording.h), and the replay of what it reads. The
// input is a recording file, as a user attaches it to a report.
//
// Checks: a recording is read or refused with a reason that names where it is wrong; what is read
// keeps the format's promises (whole reports, times that never go backwards, the result last) and
// reads back the same once written out again; and a replay driven with the recording's own
// requests, in their order, plays it to its end without finding a difference.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/Recording.h"
#include "device/ReplayBackend.h"
#include "platform/Clock.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using dev::rec::Event;
using dev::rec::EventKind;

std::string WriteOut(const dev::rec::Recording& recording) {
    std::string text = dev::rec::HeaderLine(recording.header);
    for (const Event& event : recording.events) text += dev::rec::EventLine(event);
    return text;
}

bool SameEvent(const Event& a, const Event& b) {
    return a.kind == b.kind && a.timeUs == b.timeUs && a.path == b.path && a.bytes == b.bytes &&
           a.ok == b.ok && a.code == b.code && a.access == b.access && a.problem == b.problem &&
           a.outcome == b.outcome && a.exitCode == b.exitCode && a.iface.port == b.iface.port &&
           a.iface.serial == b.iface.serial && a.iface.vendorId == b.iface.vendorId &&
           a.iface.productId == b.iface.productId;
}

// The recording's own run, played against its replay: each request as recorded, each read
// where the recording read, everything else left to the replay at its time.
void Drive(const dev::rec::Recording& recording) {
    plat::VirtualClock clock;
    auto replay = std::make_shared<dev::Replay>(recording, clock);
    for (const Event& event : recording.events) {
        dev::Report report{};
        if (event.kind == EventKind::kOut) {
            std::copy(event.bytes.begin(), event.bytes.end(), report);
            replay->Write(event.path, report);
        } else if (event.kind == EventKind::kIn || event.kind == EventKind::kTimeout ||
                   event.kind == EventKind::kReadError) {
            replay->Read(event.path, report, 200);
        } else if (event.kind != EventKind::kResult) {
            replay->PlayNextEvent();
        }
    }
    const dev::ReplayVerdict verdict = replay->Judge("", 0);
    FUZZ_CHECK(!verdict.difference, "the recording's own request " +
                                        std::to_string(verdict.difference->request) +
                                        " differs from it: " + verdict.difference->field);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const dev::rec::ReadResult read = dev::rec::ParseRecording(text);
    if (!read.recording) {
        FUZZ_CHECK(!read.error.empty(), "refused without a reason");
        FUZZ_CHECK(
            read.error.rfind("line ", 0) == 0 || read.error.rfind("the recording is", 0) == 0,
            "a refusal that names no line: " + read.error);
        return 0;
    }
    const dev::rec::Recording& recording = *read.recording;
    uint64_t last = 0;
    for (size_t i = 0; i < recording.events.size(); ++i) {
        const Event& event = recording.events[i];
        FUZZ_CHECK(event.timeUs >= last, "a time going backwards was read");
        last = event.timeUs;
        if (event.kind == EventKind::kOut || event.kind == EventKind::kIn) {
            FUZZ_CHECK(event.bytes.size() == dev::rec::kReportBytes, "a report that is not whole");
        }
        FUZZ_CHECK(event.kind != EventKind::kResult || i + 1 == recording.events.size(),
                   "a result before the last line");
    }
    // Written out again (whole, whatever was cut off), it reads back the same.
    const dev::rec::ReadResult again = dev::rec::ParseRecording(WriteOut(recording));
    FUZZ_CHECK(again.recording.has_value(), "what was read does not read back: " + again.error);
    FUZZ_CHECK(!again.recording->cutShort, "written out whole, it reads as cut short");
    FUZZ_CHECK(again.recording->header.commandLine == recording.header.commandLine,
               "the command line reads back differently");
    FUZZ_CHECK(again.recording->header.interfaces.size() == recording.header.interfaces.size(),
               "the interfaces read back differently");
    FUZZ_CHECK(again.recording->events.size() == recording.events.size(),
               "the events read back differently");
    for (size_t i = 0; i < recording.events.size(); ++i) {
        FUZZ_CHECK(SameEvent(again.recording->events[i], recording.events[i]),
                   "event " + std::to_string(i) + " reads back differently");
    }
    Drive(recording);
    return 0;
}
