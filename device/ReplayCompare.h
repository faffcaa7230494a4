// Where a request of a replay differs from the recorded one, named by the field of the protocol
// the controller speaks: the boot loader's command packet (boot/BootProtocol.h) or the
// application firmware's frames (appmode/AppProtocol.h). A byte comparison; the layouts only
// give the first differing byte its name and its field's two values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dev {

enum class WireProtocol { kUnknown, kBootLoader, kApplication };

// What the interface's product ID says it speaks.
WireProtocol ProtocolOf(uint16_t productId);

struct FieldDifference {
    std::string field;     // "length (boot-loader packet, report bytes 6-9)"
    std::string recorded;  // the field's value in the recording: "46"
    std::string actual;    // and in this run: "32"
};

// Both reports are whole (65 bytes, the report ID first) and differ somewhere. In application
// mode, `continuation` says that the recorded report carries the next piece of a data frame
// begun in an earlier report.
FieldDifference FirstDifference(WireProtocol protocol, bool continuation,
                                const std::vector<uint8_t>& recorded,
                                const std::vector<uint8_t>& actual);

// One line about a request, for a run that made one the recording does not have:
// "boot-loader command 0x0003 (write image), address 0x08004000, length 46".
std::string DescribeRequest(WireProtocol protocol, bool continuation,
                            const std::vector<uint8_t>& report);

// Application mode: how many bytes of the frame a report begins or continues are still to come
// after it, given how many were still to come before it (0: the report begins a frame).
size_t FrameBytesAfter(const std::vector<uint8_t>& report, size_t remainingBefore);

}  // namespace dev
