// The application-mode update and identification, end to end against the simulated controller
// in virtual time: what goes over the wire, what the controller ends up with, what the user sees.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/updateDlg.h"
#include "package/PackageWriter.h"
#include "platform/Trace.h"
#include "tests/support/Harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The message types are compared with byte 3 of a report and the commands with byte 6, so they are
// two separate sets of numbers. A command value such as 2 has a meaning only inside a kMsgUpdate
// message, which is why IsUpdate tests both bytes.
constexpr uint8_t kMsgUpdate = 0x16;
constexpr uint8_t kMsgStart = 0x1A;
constexpr uint8_t kMsgRecvFailed = 0x1D;
constexpr uint8_t kCmdData = 0;
constexpr uint8_t kCmdHeader = 1;
constexpr uint8_t kCmdEnd = 2;
constexpr uint8_t kCmdVersion = 4;
constexpr uint32_t kImageAddress = 0x08004000;
// The low half is the version times 100 and the high half the beta number: 0x69 is 105, so this
// value appears in the title as "V1.05 beta3". It differs from the 0x00000069 that AppConfig gives
// the controller by default, so finding it in the controller after a session shows that the update
// put it there.
constexpr uint32_t kImageVersion = 0x00030069;

std::wstring Text(int index) { return CUpdateDlg::LoadText(index); }
// This is the whole text of the success box, so tests compare it for equality. The failure text
// below is only the beginning of its box, because a reason line follows it, and has to be matched
// as a prefix with rfind(..., 0) == 0.
std::wstring SuccessBox() { return L"\n " + Text(4) + L" \n"; }
std::wstring FailureBox() { return Text(7) + L"\n"; }

// A record that an application-mode session selects: no boot-loader identification has run, so
// the dialog looks for product 0 and device type 0.
pkg::ImageRecord AppRecord(const Bytes& body, uint32_t version = kImageVersion) {
    pkg::ImageRecord record;
    record.version = version;
    record.address = kImageAddress;
    record.body = body;
    return record;
}

// The product and device type differ from the 0 and 0 that the dialog looks for, so this record
// must be passed over. Its version and address differ from AppRecord's as well.
pkg::ImageRecord OtherRecord(const Bytes& body) {
    pkg::ImageRecord record;
    record.version = 0x65;
    record.address = 0x08008000;
    record.productId = 0x2002;
    record.deviceType = 1;
    record.body = body;
    return record;
}

// Output reports from the host, all 65 bytes each (report ID, count, message).
std::vector<Bytes> HostReports(const sim::Controller& controller) {
    // The log holds traffic in both directions. Keeping the host's entries in log order lets tests
    // index the result as the sequence of writes, and compare sizes before and after a step.
    std::vector<Bytes> reports;
    for (const sim::LogEntry& entry : controller.Log()) {
        if (entry.fromHost) reports.push_back(entry.bytes);
    }
    return reports;
}

// Bytes 0 and 1 are the report ID and the count, so the message type starts at byte 2, high byte
// first. There is no length check, since host reports are 65 bytes long. A frame of more than 39
// bytes continues in reports whose bytes 2 and 3 are payload, so the test is meaningful for a
// report that begins a frame. The session's 32-byte chunks make frames of exactly 39 bytes and fit
// one report.
bool IsMessage(const Bytes& report, uint8_t type) { return report[2] == 0x00 && report[3] == type; }
bool IsUpdate(const Bytes& report, uint8_t command) {
    return IsMessage(report, kMsgUpdate) && report[6] == command;
}

std::vector<Bytes> UpdateReports(const sim::Controller& controller, uint8_t command) {
    std::vector<Bytes> found;
    for (const Bytes& report : HostReports(controller)) {
        if (IsUpdate(report, command)) found.push_back(report);
    }
    return found;
}

int CountMessages(const sim::Controller& controller, uint8_t type) {
    int count = 0;
    for (const Bytes& report : HostReports(controller)) count += IsMessage(report, type) ? 1 : 0;
    return count;
}

// The count must not exceed the report's size, as the iterators are not checked. Slice below has
// the same precondition for from + count.
Bytes Prefix(const Bytes& report, size_t count) {
    return Bytes(report.begin(), report.begin() + static_cast<long>(count));
}

// The first argument is taken by value, so callers can pass a braced list of frame bytes and the
// function can append to its own copy.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Slice(const Bytes& bytes, size_t from, size_t count) {
    return Bytes(bytes.begin() + static_cast<long>(from),
                 bytes.begin() + static_cast<long>(from + count));
}

sim::ControllerConfig AppConfig(uint32_t fwVersion = 0x00000069, uint32_t firmwareType = 1) {
    // The defaults describe a controller that the session accepts: firmware type 1 is one of the
    // two types updated in application mode, and 0x69 is an older state than kImageVersion only in
    // its high half.
    sim::ControllerConfig config;
    config.mode = sim::Mode::kApplication;
    config.fwVersion = fwVersion;
    config.firmwareType = firmwareType;
    return config;
}

// Starts the program with `controller` plugged in and runs one update with `package`.
void RunUpdate(orvtest::Harness& h, const Bytes& package) {
    // The controller must be plugged in, and faults and box responders set, before this call: the
    // session has ended when it returns, and callers read its results straight away.
    h.Start();
    h.ChoosePackage(package);
    h.PressUpdateAndWait();
}

int BoxesShown(const orvtest::Harness& h, const std::wstring& text) {
    int shown = 0;
    for (const auto& box : h.host.Boxes()) shown += box.text == text ? 1 : 0;
    return shown;
}

// The failure box with its reason line, when one was shown.
std::wstring FailureShown(const orvtest::Harness& h) {
    for (const auto& box : h.host.Boxes()) {
        if (box.text.rfind(FailureBox(), 0) == 0) return box.text;
    }
    // An empty string stands for "no failure box", so callers can test for its absence as well as
    // search the reason in it. With several failure boxes the first one counts.
    return {};
}

// A session that ended without success: no end command, no success box, worker gone.
void ExpectNoSuccess(const orvtest::Harness& h, const sim::Controller& controller) {
    // The missing end command is checked twice, by the controller's own state and by the frames on
    // the wire, so an end that was sent but not accepted would be noticed too. The last check
    // expects the global stop flag to be back at 1 once the worker is gone.
    EXPECT_FALSE(controller.EndReceived());
    EXPECT_TRUE(UpdateReports(controller, kCmdEnd).empty());
    EXPECT_EQ(BoxesShown(h, SuccessBox()), 0);
    EXPECT_FALSE(h.host.GetItem(IDC_DONE_LABEL).visible);
    EXPECT_FALSE(h.dlg->IsUpdateRunning());
    EXPECT_EQ(g_bStopUpdate.load(), 1);
}

TEST(AppSession, WholeUpdateOfThe1028BytePackageDeliversExactlyTheImage) {
    const Bytes image = pkg::PatternImage(1000, 7);
    const Bytes package = pkg::BuildPackage({AppRecord(image)});
    // The literal frames below depend on this size: a record header of 28 bytes (0x1C) and an
    // image of 1000 bytes (0x03E8). If the package layout changed, the test would stop here
    // instead of failing on single bytes further down.
    ASSERT_EQ(package.size(), 1028u);

    orvtest::Harness h;
    sim::Controller& controller = h.Plug(AppConfig());
    RunUpdate(h, package);

    EXPECT_EQ(controller.ReceivedImage(), image);
    ASSERT_TRUE(controller.ReceivedHeader().has_value());
    EXPECT_EQ(controller.ReceivedHeader()->version, kImageVersion);
    EXPECT_EQ(controller.ReceivedHeader()->address, kImageAddress);
    EXPECT_EQ(controller.ReceivedHeader()->length, 1000u);
    EXPECT_TRUE(controller.EndReceived());
    EXPECT_TRUE(controller.Violations().empty());
    // ReceivedImage tells what arrived in the data frames, while this tells what ended up in flash
    // at the announced address. Both are needed, as correct bytes could still be stored in the
    // wrong place.
    EXPECT_EQ(controller.ReadFlash(kImageAddress, 1000), image);
    EXPECT_EQ(controller.CurrentVersion(), kImageVersion);

    // The session's frames as they crossed the wire, report ID first.
    const std::vector<Bytes> reports = HostReports(controller);
    const auto start = std::find_if(reports.begin(), reports.end(),
                                    [](const Bytes& r) { return IsMessage(r, kMsgStart); });
    ASSERT_NE(start, reports.end());
    // The count 0x05 covers two bytes of message type, two of payload length (low byte first) and
    // one byte of payload. The later frames follow the same pattern.
    EXPECT_EQ(Prefix(*start, 7), Bytes({0x00, 0x05, 0x00, 0x1A, 0x01, 0x00, 0x00}));
    const auto headers = UpdateReports(controller, kCmdHeader);
    ASSERT_EQ(headers.size(), 1u);
    // The header command carries 28 bytes (0x1C 0x00): version 0x00030069, address 0x08004000 and
    // length 1000, each low byte first, then sixteen 0xCC bytes. The payload length is 1 + 2 + 28
    // = 31 (0x1F), and the count is 4 more, 35 (0x23). The comparison covers 2 + 35 = 37 bytes.
    EXPECT_EQ(Prefix(headers[0], 37),
              Concat({0x00, 0x23, 0x00, 0x16, 0x1F, 0x00, 0x01, 0x1C, 0x00, 0x69, 0x00,
                      0x03, 0x00, 0x00, 0x40, 0x00, 0x08, 0xE8, 0x03, 0x00, 0x00},
                     Bytes(16, 0xCC)));
    const auto data = UpdateReports(controller, kCmdData);
    ASSERT_EQ(data.size(), 32u);  // 31 full chunks and the last 8 bytes
    EXPECT_EQ(Prefix(data[0], 41),
              Concat({0x00, 0x27, 0x00, 0x16, 0x23, 0x00, 0x00, 0x20, 0x00}, Slice(image, 0, 32)));
    // The last chunk starts at 31 * 32 = 992 and has 8 bytes. Its payload length is 3 + 8 = 11
    // (0x0B) and its count 15 (0x0F), so the used part of the report ends at byte 17.
    EXPECT_EQ(Prefix(data[31], 17),
              Concat({0x00, 0x0F, 0x00, 0x16, 0x0B, 0x00, 0x00, 0x08, 0x00}, Slice(image, 992, 8)));
    // The report is still 65 bytes long, and the 48 bytes after the short chunk must be zero.
    // Bytes left over from the previous full chunk would show up here.
    EXPECT_EQ(Bytes(data[31].begin() + 17, data[31].end()), Bytes(65 - 17, 0x00));
    const auto ends = UpdateReports(controller, kCmdEnd);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(Prefix(ends[0], 7), Bytes({0x00, 0x05, 0x00, 0x16, 0x01, 0x00, 0x02}));

    // The bar: untouched by the first chunk, 6 after the second, 100 at the last, 0 at the end.
    const std::vector<int> bar = h.host.ProgressHistory(IDC_PROGRESS);
    ASSERT_GE(bar.size(), 3u);
    // Two chunks are 64 of 1000 bytes, 6.4 percent, which is shown as 6. The search result also
    // bounds the count of 3s below, so it must be known to exist first.
    const auto six = std::find(bar.begin(), bar.end(), 6);
    ASSERT_NE(six, bar.end());
    EXPECT_EQ(std::count(bar.begin(), six, 3), 0);  // 32 bytes alone would have shown 3
    EXPECT_EQ(*std::max_element(bar.begin(), bar.end()), 100);
    EXPECT_EQ(bar.back(), 0);
    for (int pos : bar) EXPECT_LE(pos, 100);

    EXPECT_EQ(BoxesShown(h, SuccessBox()), 1);
    for (const auto& box : h.host.Boxes()) {
        if (box.text == SuccessBox()) {
            EXPECT_EQ(box.type, plat::kMbOk | plat::kMbIconInformation);
        }
    }
    EXPECT_TRUE(h.host.GetItem(IDC_DONE_LABEL).visible);
    EXPECT_TRUE(h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
    // The step stays at 3 after a finished session.
    // AcknowledgementReadByTheIdentificationIsNoSuccess starts from this leftover state.
    EXPECT_EQ(g_UpdateStep.load(), 3);
    EXPECT_EQ(FailureShown(h), L"");
    EXPECT_TRUE(h.DebugContains("update successful\n"));
    EXPECT_TRUE(h.DebugContains("Exit Usb_UpdateThread\n"));
}

// The lengths lie around the chunk size of 32, and the image is placed first, in the middle and
// last. A session that filled its last chunk from the following record, or read from the wrong
// offset, would deliver different bytes from the image.
TEST(AppSession, ExactlyTheSelectedImageIsSentWhereverItsRecordLies) {
    struct Case {
        const char* what;
        uint32_t length;
        int position;  // index of the matching record among three (the others belong elsewhere)
        int records;
    };
    const Case cases[] = {
        {"1 byte, only record", 1, 0, 1},
        {"20 bytes, followed by another record", 20, 0, 2},
        {"32 bytes, followed by another record", 32, 0, 2},
        {"33 bytes, followed by another record", 33, 0, 2},
        {"300 bytes, second record", 300, 1, 2},
        {"1000 bytes, second of three", 1000, 1, 3},
        {"70 bytes, last of three", 70, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvtest::Harness h;
        const Bytes image = pkg::PatternImage(c.length, 3);
        std::vector<pkg::ImageRecord> records;
        for (int i = 0; i < c.records; ++i) {
            // The other records get their own lengths (64, 80 or 96 bytes) and pattern seeds from
            // 50 up, while the wanted image uses seed 3, so their bytes can be told apart from it.
            records.push_back(i == c.position
                                  ? AppRecord(image)
                                  : OtherRecord(pkg::PatternImage(64 + 16 * i, uint8_t(50 + i))));
        }
        sim::Controller& controller = h.Plug(AppConfig());
        h.Start();
        h.ChoosePackage(pkg::BuildPackage(records));
        h.PressUpdateAndWait();

        EXPECT_EQ(controller.ReceivedImage(), image);
        // This is the length divided by 32, rounded up: 32 bytes give 63 / 32 = 1 chunk, 33 give
        // 64 / 32 = 2 and 70 give 101 / 32 = 3.
        EXPECT_EQ(UpdateReports(controller, kCmdData).size(), (c.length + 31) / 32);
        EXPECT_TRUE(controller.EndReceived());
        const std::vector<int> bar = h.host.ProgressHistory(IDC_PROGRESS);
        for (int pos : bar) EXPECT_LE(pos, 100);
        EXPECT_EQ(*std::max_element(bar.begin(), bar.end()), 100);
        EXPECT_EQ(BoxesShown(h, SuccessBox()), 1);
    }
}

TEST(AppSession, FirmwareTypes1And200AreUpdatedAndOthersAskForBootMode) {
    struct Case {
        uint32_t type;
        bool updated;
    };
    // Type 2 lies next to an accepted type, and 0 covers a controller that reports no particular
    // one.
    const Case cases[] = {{1, true}, {200, true}, {2, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        orvtest::Harness h;
        const Bytes image = pkg::PatternImage(100, 9);
        sim::Controller& controller = h.Plug(AppConfig(0x00000069, c.type));
        h.Start();
        h.ChoosePackage(pkg::BuildPackage({AppRecord(image)}));
        h.PressUpdateAndWait();

        EXPECT_EQ(g_FirmwareType.load(), static_cast<int32_t>(c.type));
        // An unsupported type is turned away before the user is asked for a file, so the number of
        // file requests shows where the session stopped.
        EXPECT_EQ(h.host.FileRequests().size(), c.updated ? 1u : 0u);
        EXPECT_EQ(controller.EndReceived(), c.updated);
        // Text, caption and icon must all match in the same box. The flag is then compared with
        // the negated expectation, so the accepted types also fail if the boot-mode box appears
        // for them.
        bool askedForBootMode = false;
        for (const auto& box : h.host.Boxes()) {
            askedForBootMode |= box.text == Text(11) + L"\n" && box.caption == Text(6) &&
                                box.type == (plat::kMbOk | plat::kMbIconError);
        }
        EXPECT_EQ(askedForBootMode, !c.updated);
        EXPECT_FALSE(h.dlg->IsUpdateRunning());
        EXPECT_TRUE(h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
    }
}

TEST(AppSession, FailureCodesEndTheSessionAtAnyStep) {
    struct Case {
        const char* what;
        uint32_t code;
        int command;  // the MSG_UPDATE command whose reply carries the code
        uint32_t imageLength;
    };
    // The image length decides which chunk is hit. With 100 bytes there are four chunks (32 + 32 +
    // 32 + 4), so more data would follow the failing reply. With 32 bytes the first chunk is also
    // the last, and the step to hold back is the end command.
    const Case cases[] = {
        {"21 for the header", 21, kCmdHeader, 100},
        {"24 for the header", 24, kCmdHeader, 100},
        {"21 for a chunk in the middle", 21, kCmdData, 100},
        {"24 for the last chunk", 24, kCmdData, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvtest::Harness h;
        sim::Controller& controller = h.Plug(AppConfig());
        sim::Fault fault{sim::Fault::Kind::kFailCode};
        fault.command = kMsgUpdate;
        // Header, data, end and version query share the message type kMsgUpdate, so the fault
        // needs this second selector to strike at the intended step.
        fault.updateCommand = c.command;
        fault.value = c.code;
        controller.AddFault(fault);
        h.Start();
        h.ChoosePackage(pkg::BuildPackage({AppRecord(pkg::PatternImage(c.imageLength, 1))}));
        h.PressUpdateAndWait();

        EXPECT_FALSE(controller.EndReceived());
        bool failed = false;
        bool succeeded = false;
        for (const auto& box : h.host.Boxes()) {
            failed |=
                box.text.rfind(FailureBox(), 0) == 0 &&
                box.text.find(L"reply code " + std::to_wstring(c.code)) != std::wstring::npos &&
                box.caption == Text(6);
            succeeded |= box.text == SuccessBox();
        }
        EXPECT_TRUE(failed);
        EXPECT_FALSE(succeeded);
        EXPECT_FALSE(h.dlg->IsUpdateRunning());
        EXPECT_TRUE(h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
        // The header cases must send no chunk and the data cases no more than the one whose reply
        // carried the code. One bound serves both.
        EXPECT_LE(UpdateReports(controller, kCmdData).size(), 1u);
    }
}

TEST(AppSession, RepliesWithAForeignFirstByteOrAnUnknownCodeAreIgnored) {
    struct Case {
        const char* what;
        sim::Fault::Kind kind;
        uint32_t value;
    };
    // Codes 21 and 24 end the session at once, as the previous test shows. Any reply here must
    // instead be treated as if nothing had come, so the host goes on waiting for a valid answer to
    // the header.
    const Case cases[] = {
        {"ack behind first byte 0x01", sim::Fault::Kind::kWrongFirstByte, 0x01},
        {"reply code 22", sim::Fault::Kind::kFailCode, 22},
        {"reply code 5", sim::Fault::Kind::kFailCode, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvtest::Harness h;
        sim::Controller& controller = h.Plug(AppConfig());
        sim::Fault fault{c.kind};
        fault.command = kMsgUpdate;
        fault.updateCommand = kCmdHeader;
        fault.value = c.value;
        controller.AddFault(fault);
        h.Start();
        h.ChoosePackage(pkg::BuildPackage({AppRecord(pkg::PatternImage(100, 1))}));
        h.PressUpdateAndWait();

        // The header's reply did not count: no chunk went out, and the session ended on the
        // controller's silence, not on a failure reported by the controller.
        EXPECT_TRUE(UpdateReports(controller, kCmdData).empty());
        EXPECT_FALSE(controller.EndReceived());
        bool plainFailure = false;
        bool silenceFailure = false;
        for (const auto& box : h.host.Boxes()) {
            // Both kinds of failure start with the same text, so only the reason line separates a
            // failure reported by the controller from one concluded from its silence.
            plainFailure |= box.text.rfind(FailureBox(), 0) == 0 &&
                            box.text.find(L"refused the update") != std::wstring::npos;
            silenceFailure |= box.text.rfind(FailureBox(), 0) == 0 &&
                              box.text.find(L"has not answered") != std::wstring::npos;
        }
        EXPECT_FALSE(plainFailure);
        EXPECT_TRUE(silenceFailure);
    }
}

TEST(AppSession, SilentControllerEndsTheSessionAfterBoundedNotices) {
    orvtest::Harness h;
    sim::Controller& controller = h.Plug(AppConfig());
    sim::Fault fault{sim::Fault::Kind::kSilence};
    fault.command = kMsgUpdate;
    // The silence starts at the data command, so the session is past the start message and the
    // header, and the wait under test is the one for a chunk's acknowledgement.
    fault.updateCommand = kCmdData;
    controller.AddFault(fault);
    h.Start();
    h.ChoosePackage(pkg::BuildPackage({AppRecord(pkg::PatternImage(200, 2))}));
    h.PressUpdateAndWait();

    ExpectNoSuccess(h, controller);
    const std::wstring failure = FailureShown(h);
    EXPECT_NE(failure.find(L"has not answered"), std::wstring::npos) << plat::Narrow(failure);
    // Every failed read was answered with a notice until the bound, and the bound was reached.
    const int notices = CountMessages(controller, kMsgRecvFailed);
    // About one per 10 ms read for the 30 s of silence the session allows.
    EXPECT_GT(notices, 10);
    // 30 s of silence at 10 ms a read makes 3000 notices, and 10 more are allowed as slack. The
    // lower bound above makes sure that the session kept trying instead of giving up on the first
    // failed read.
    EXPECT_LE(notices, 3000 + 10);
    EXPECT_TRUE(h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
}

TEST(AppSession, ControllerThatKeepsAnsweringWithoutTakingTheUpdateOnIsBounded) {
    orvtest::Harness h;
    sim::Controller& controller = h.Plug(AppConfig());
    // From the header on, every message, each receive-failed notice included, is answered with
    // a frame the host ignores: the controller never falls silent and never moves on.
    sim::Fault fault{sim::Fault::Kind::kChatter};
    fault.fromReport = 2;
    // A value of -1 keeps the fault from running out. If it ended after some replies, the session
    // could recover and its limit would not be reached.
    fault.times = -1;
    controller.AddFault(fault);
    h.Start();
    h.ChoosePackage(pkg::BuildPackage({AppRecord(pkg::PatternImage(200, 2))}));
    h.PressUpdateAndWait();

    ExpectNoSuccess(h, controller);
    const std::wstring failure = FailureShown(h);
    // This limit is separate from the one for silence: each ignored frame is still an answer, so a
    // session that watched for silence alone would have no reason to stop.
    EXPECT_NE(failure.find(L"keeps answering"), std::wstring::npos) << plat::Narrow(failure);
    EXPECT_TRUE(UpdateReports(controller, kCmdData).empty());
    EXPECT_GT(CountMessages(controller, kMsgRecvFailed), 10);
}

TEST(AppSession, ControllerUnpluggedDuringTheTransferEndsTheSession) {
    orvtest::Harness h;
    sim::Controller& controller = h.Plug(AppConfig());
    sim::Fault fault{sim::Fault::Kind::kRemove};
    fault.command = kMsgUpdate;
    fault.updateCommand = kCmdData;
    fault.fromReport = 1;
    controller.AddFault(fault);
    h.Start();
    h.ChoosePackage(pkg::BuildPackage({AppRecord(pkg::PatternImage(500, 4))}));
    h.PressUpdateAndWait();
    // The window's side of the removal is handled by its message loop, so the loop has to run
    // before the button and the title are checked.
    h.Pump();

    ExpectNoSuccess(h, controller);
    // Ended on the lost controller at once, not by waiting out its silence.
    const std::wstring failure = FailureShown(h);
    // Two reasons are accepted because the loss can come to light in two ways. The removal flag
    // set by the window leads to "unplugged", as the next test shows, and the other wording tells
    // of the lost connection itself.
    EXPECT_TRUE(failure.find(L"lost the connection") != std::wstring::npos ||
                failure.find(L"unplugged") != std::wstring::npos)
        << plat::Narrow(failure);
    // Unlike after the other failures the button stays disabled, since no controller is left to
    // update. The title is back to the plain one without a version.
    EXPECT_FALSE(h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
    EXPECT_EQ(h.host.Title(), Text(6));
}

TEST(AppSession, RemovalNoticedByTheWindowEndsTheSessionBeforeTheNextChunk) {
    orvtest::Harness h;
    sim::Controller& controller = h.Plug(AppConfig());
    // The window learns of a removal while the user confirms the package.
    h.host.SetBoxResponder([](const plat::ScriptedHost::Box& box) {
        // Only the flag is set, and the simulated controller stays plugged in. Its replies and
        // writes still work, so nothing but the flag can end the session. One header still goes
        // out, and the flag must take effect before the first chunk.
        if (box.type == plat::kMbOkCancel) g_bDeviceRemoved = 1;
        return plat::kIdOk;
    });
    RunUpdate(h, pkg::BuildPackage({AppRecord(pkg::PatternImage(500, 4))}));

    EXPECT_EQ(UpdateReports(controller, kCmdHeader).size(), 1u);
    EXPECT_TRUE(UpdateReports(controller, kCmdData).empty());
    ExpectNoSuccess(h, controller);
    EXPECT_NE(FailureShown(h).find(L"unplugged"), std::wstring::npos);
}

// The image header is the update's first write: a stop confirmed before it (the window's close
// question answered OK, or an end asked for by a signal while the version question is open)
// leaves the controller untouched; an end asked for before the press does not even start the
// session.
TEST(AppSession, AStopBeforeTheHeaderLeavesTheControllerUntouched) {
    enum class Stop { kCloseQuestionOk, kEndAtTheQuestion, kEndBeforeThePress };
    const struct {
        const char* name;
        Stop stop;
        int startMessages;
    } cases[] = {
        {"the close question answered OK at the version question", Stop::kCloseQuestionOk, 1},
        {"an end asked for at the version question", Stop::kEndAtTheQuestion, 1},
        {"an end asked for before the press", Stop::kEndBeforeThePress, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvtest::Harness h;
        sim::Controller& controller = h.Plug(AppConfig());
        // The responder answers OK to every box, the version question included, so the session
        // would go on if the stop had no effect. A close request made from here raises its own
        // question, which comes back to this responder, does not start with Text(5) and is
        // answered OK as well.
        h.host.SetBoxResponder([&](const plat::ScriptedHost::Box& box) {
            if (box.text.rfind(Text(5), 0) == 0) {
                if (c.stop == Stop::kCloseQuestionOk) h.dlg->OnCloseRequest();
                if (c.stop == Stop::kEndAtTheQuestion) h.dlg->RequestEnd();
            }
            return plat::kIdOk;
        });
        h.Start();
        // The request comes after the start-up but before the press, so the press meets an end
        // that is already pending, and not even the start message may go out.
        if (c.stop == Stop::kEndBeforeThePress) h.dlg->RequestEnd();
        h.ChoosePackage(pkg::BuildPackage({AppRecord(pkg::PatternImage(500, 4))}));
        h.PressUpdateAndWait();

        EXPECT_EQ(CountMessages(controller, kMsgStart), c.startMessages);
        EXPECT_TRUE(UpdateReports(controller, kCmdHeader).empty());
        EXPECT_FALSE(controller.ReceivedHeader().has_value());
        EXPECT_FALSE(h.dlg->HasBegunWriting());
        ExpectNoSuccess(h, controller);
        // A stop the user or a signal asked for is not a failure, so the session has to end
        // without the failure box.
        EXPECT_TRUE(FailureShown(h).empty());
    }
}

TEST(AppSession, ImagesThatCannotBeSentAreRefusedBeforeTheHeader) {
    struct Case {
        const char* what;
        pkg::ImageRecord record;
        const wchar_t* reason;
    };
    pkg::ImageRecord empty = AppRecord({});
    pkg::ImageRecord pastEnd = AppRecord(pkg::PatternImage(100, 5));
    // The record announces 101 bytes while its body has 100, so the image runs one byte past the
    // end of the package. The expected message names this length as 0x65.
    pastEnd.lengthField = 101;
    pkg::ImageRecord intoTheModule = AppRecord(pkg::PatternImage(100, 5));
    // The start address is still below bit 31, but 0x7FFFFFC0 + 100 is 0x80000024, so the last
    // bytes lie beyond it. A check of the start address alone would let this image through.
    intoTheModule.address = 0x7FFFFFC0;
    const Case cases[] = {
        {"image reaching bit 31", intoTheModule, L"reaches bit 31"},
        {"empty image", empty, L"empty"},
        {"image running one byte past the package", pastEnd,
         L"the package is truncated: record 1 (header at offset 0x0) announces 0x65 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvtest::Harness h;
        sim::Controller& controller = h.Plug(AppConfig());
        h.Start();
        h.ChoosePackage(pkg::BuildPackage({c.record}));
        h.PressUpdateAndWait();

        EXPECT_TRUE(UpdateReports(controller, kCmdHeader).empty());
        EXPECT_FALSE(controller.ReceivedHeader().has_value());
        EXPECT_FALSE(controller.EndReceived());
        std::wstring failure;
        for (const auto& box : h.host.Boxes()) {
            if (box.text.rfind(FailureBox(), 0) == 0) failure = box.text;
        }
        EXPECT_NE(failure.find(c.reason), std::wstring::npos) << plat::Narrow(failure);
        EXPECT_FALSE(h.dlg->IsUpdateRunning());
        EXPECT_TRUE(h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
    }
}

#ifndef _WIN32
// Opening a FIFO for reading waits for a writer; the session would hang where no stop reaches.
TEST(AppSession, AFifoChosenAsThePackageIsRefusedBeforeTheHeader) {
    orvtest::Harness h;
    sim::Controller& controller = h.Plug(AppConfig());
    h.Start();
    const std::string fifo = h.TempDir() + "/pipe.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The path is handed over directly, because ChoosePackage takes package bytes and the point
    // here is the kind of file, not its content.
    h.host.SetFileAnswer(plat::Widen(fifo));
    h.PressUpdateAndWait();
    EXPECT_FALSE(controller.ReceivedHeader().has_value());
    const std::wstring failure = FailureShown(h);
    EXPECT_NE(failure.find(L"not a regular file (a FIFO)"), std::wstring::npos)
        << plat::Narrow(failure);
    ExpectNoSuccess(h, controller);
}
#endif

TEST(AppSession, ArrivalPutsTheReportedVersionIntoTheTitle) {
    struct Case {
        uint32_t version;
        std::wstring title;  // empty: the title stays and the instructions are shown
    };
    // The low half is the version times 100 and the high half the beta number, left out when it is
    // 0: 0xC8 is 200 and gives "V2.00", and 0x00030069 gives 105 and 3, "V1.05 beta3". With
    // 0xFFFFFFFF no version is shown and the instructions appear instead.
    const Case cases[] = {
        {0x000000C8, L"Orvane Update v2.00(GamePad V2.00)"},
        {0x00030069, L"Orvane Update v2.00(GamePad V1.05 beta3)"},
        {0x00000069, L"Orvane Update v2.00(GamePad V1.05)"},
        {0xFFFFFFFF, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        orvtest::Harness h;
        // The program starts without a controller, so the title can only come from the arrival
        // that follows. The next test covers a controller that is already there at the start.
        h.Start();
        ASSERT_EQ(h.host.Title(), Text(6));
        h.Plug(AppConfig(c.version));
        h.Pump();

        EXPECT_EQ(g_CurDevVersion.load(), c.version);
        // The list may be empty when the version is readable, so it is tested before back() is
        // called on it.
        const bool instructions = !h.host.Boxes().empty() && h.host.Boxes().back().text == Text(14);
        if (c.title.empty()) {
            EXPECT_EQ(h.host.Title(), Text(6));
            EXPECT_TRUE(instructions);
        } else {
            EXPECT_EQ(h.host.Title(), c.title);
            EXPECT_FALSE(instructions);
        }
    }
}

TEST(AppSession, StartUpIdentifiesAndShowsTheVersionInTheTitle) {
    orvtest::Harness h;
    sim::Controller& controller = h.Plug(AppConfig(kImageVersion));
    h.Start();

    const auto versionQueries = UpdateReports(controller, kCmdVersion);
    ASSERT_EQ(versionQueries.size(), 1u);
    EXPECT_EQ(Prefix(versionQueries[0], 7), Bytes({0x00, 0x05, 0x00, 0x16, 0x01, 0x00, 0x04}));
    EXPECT_EQ(g_CurDevVersion.load(), kImageVersion);
    // The end of the start-up leaves the title the identification built.
    EXPECT_EQ(h.host.Title(), L"Orvane Update v2.00(GamePad V1.05 beta3)");
    // One entry means the title was set once. A start-up that wrote the plain title again and then
    // restored the version would end with the same text but fail here.
    EXPECT_EQ(h.host.TitleHistory().size(), 1u);
}

TEST(AppSession, IdentificationOfASilentControllerIsBounded) {
    orvtest::Harness h;
    sim::Controller& controller = h.Plug(AppConfig(kImageVersion));
    // The fault names no command, so it is not tied to one message type as in the session tests.
    controller.AddFault({sim::Fault::Kind::kSilence});
    h.Start();

    EXPECT_EQ(g_CurDevVersion.load(), kVersionUnknown);
    EXPECT_EQ(h.host.Title(), Text(6));
    const int notices = CountMessages(controller, kMsgRecvFailed);
    EXPECT_GT(notices, 0);
    // The identification has to give up far sooner than an update, which may send about 3000
    // notices, because the start-up waits for it.
    EXPECT_LE(notices, 20);
}

TEST(AppSession, AcknowledgementReadByTheIdentificationIsNoSuccess) {
    // A whole update first, so that the session's last state (step 3) is what an arrival finds.
    const Bytes image = pkg::PatternImage(64, 6);
    orvtest::Harness h;
    sim::Controller& controller = h.Plug(AppConfig());
    RunUpdate(h, pkg::BuildPackage({AppRecord(image)}));
    ASSERT_TRUE(controller.EndReceived());
    ASSERT_EQ(g_UpdateStep.load(), 3);
    // The finished update has already left an end command and its boxes behind, so the test
    // compares counts before and after the replug instead of expecting none.
    const size_t endsBefore = UpdateReports(controller, kCmdEnd).size();
    const size_t boxesBefore = h.host.Boxes().size();

    // The controller comes back and answers the version query with an acknowledgement.
    h.bus.Unplug(controller);
    h.Pump();
    sim::Fault fault{sim::Fault::Kind::kFailCode};
    fault.command = kMsgUpdate;
    fault.updateCommand = kCmdVersion;
    // 20 is the code of an acknowledgement. It answers the version query without a version, so the
    // version must become unknown, and the leftover step 3 must not turn it into another end
    // command or a second success box.
    fault.value = 20;
    controller.AddFault(fault);
    h.bus.Replug(controller);
    h.Pump();

    EXPECT_EQ(UpdateReports(controller, kCmdEnd).size(), endsBefore);
    EXPECT_EQ(h.host.Boxes().size(), boxesBefore);
    EXPECT_EQ(g_CurDevVersion.load(), kVersionUnknown);
    EXPECT_EQ(h.host.Title(), Text(6));
}

TEST(AppSession, DataFramesTravelInPiecesAndStopAtAPieceThatCannotBeWritten) {
    orvtest::Harness h;
    sim::Controller& controller = h.Plug(AppConfig());
    CUpdateDlg& dlg = h.Start();
    // The frame adds 7 bytes to the payload: message type 2, length 2, command 1 and chunk length
    // 2. A report carries up to 39 bytes, so 43 + 7 = 50 is split into 39 and 11. The first piece
    // holds 32 payload bytes, and the second holds the other 11 with only the report ID and count
    // before them.
    const Bytes payload = pkg::PatternImage(43, 8);  // frame of 50 bytes

    // A data frame's result is -1 whatever became of it: what reached the controller tells.
    size_t before = HostReports(controller).size();
    dlg.SendFirmwareData(payload.data(), static_cast<int>(payload.size()));
    std::vector<Bytes> reports = HostReports(controller);
    ASSERT_EQ(reports.size(), before + 2);
    EXPECT_EQ(
        Prefix(reports[before], 41),
        Concat({0x00, 0x27, 0x00, 0x16, 0x2E, 0x00, 0x00, 0x2B, 0x00}, Slice(payload, 0, 32)));
    EXPECT_EQ(Prefix(reports[before + 1], 13), Concat({0x00, 0x0B}, Slice(payload, 32, 11)));

    // A frame of three pieces whose second piece meets an unplugged controller.
    before = reports.size();
    sim::Fault fault{sim::Fault::Kind::kRemove};
    // The position counts all reports the controller has received so far, those of the start-up
    // and the first frame included, so + 2 means the second piece of the next frame.
    fault.fromReport = controller.ReportsReceived() + 2;
    controller.AddFault(fault);
    const Bytes longer = pkg::PatternImage(83, 9);  // frame of 90 bytes: 39 + 39 + 12
    dlg.SendFirmwareData(longer.data(), static_cast<int>(longer.size()));
    reports = HostReports(controller);
    // The controller saw the second piece as it was pulled; the third never went out.
    ASSERT_EQ(reports.size(), before + 2);
    EXPECT_EQ(reports[before][1], 39);
    EXPECT_EQ(reports[before + 1][1], 39);
    const auto lines = h.DebugLines();
    // The two 39-byte successes are the first pieces of the two frames. The second piece of the
    // longer frame is in the controller's log but counts as a failed write for the host, which
    // gives the single error line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WriteHid 39 btye sucessful\n"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WriteHid 11 btye sucessful\n"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WriteHid error\n"), 1);
}

}  // namespace
