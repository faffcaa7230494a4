// What the boot-loader tests read off the wire and the window: the host's packets as the
// simulated controller logged them, and the boxes the user saw.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/updateDlg.h"
#include "sim/SimController.h"
#include "tests/support/Harness.h"
#include "tests/support/PackageBuilder.h"

namespace boottest {

// One boot-loader packet sent by the host, decoded from its report independently of the host's
// own definitions.
struct HostPacket {
    uint16_t command = 0;
    uint32_t length = 0;
    uint32_t total = 0;
    uint32_t address = 0;
    std::vector<uint8_t> data;  // the bytes behind the header, as far as the length field says
};

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

// Packets the host sent, from the `skip`-th output report on.
inline std::vector<HostPacket> HostPackets(const sim::Controller& c, size_t skip = 0) {
    std::vector<HostPacket> out;
    size_t seen = 0;
    for (const sim::LogEntry& e : c.Log()) {
        if (!e.fromHost || seen++ < skip) continue;
        const std::vector<uint8_t>& b = e.bytes;  // report ID, then the packet
        if (b[1] != 0x05) continue;  // not a boot-loader packet (application mode after the end)
        HostPacket p;
        p.command = static_cast<uint16_t>(b[2] | b[3] << 8);
        p.length = Le32(b, 6);
        p.total = Le32(b, 10);
        p.address = Le32(b, 14);
        const uint32_t n = p.length < 46 ? p.length : 46;
        p.data.assign(b.begin() + 18, b.begin() + 18 + n);
        out.push_back(p);
    }
    return out;
}

inline size_t Count(const std::vector<HostPacket>& packets, uint16_t command) {
    size_t n = 0;
    for (const HostPacket& p : packets) n += p.command == command;
    return n;
}

inline std::vector<HostPacket> Only(const std::vector<HostPacket>& packets, uint16_t command) {
    std::vector<HostPacket> out;
    for (const HostPacket& p : packets)
        if (p.command == command) out.push_back(p);
    return out;
}

inline size_t HostReports(const sim::Controller& c) { return HostPackets(c).size(); }

// The box that closes a successful update.
inline std::wstring SuccessText() { return L"\n " + CUpdateDlg::LoadText(4) + L" \n"; }

// Boxes whose text starts with `prefix`.
inline std::vector<plat::ScriptedHost::Box> BoxesStartingWith(const plat::ScriptedHost& host,
                                                              const std::wstring& prefix) {
    std::vector<plat::ScriptedHost::Box> out;
    for (const auto& box : host.Boxes())
        if (box.text.rfind(prefix, 0) == 0) out.push_back(box);
    return out;
}

}  // namespace boottest
