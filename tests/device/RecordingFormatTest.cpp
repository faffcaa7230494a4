// The recording format: what is written reads back the same, and a recording that cannot be
// played is refused with the line that is wrong.
#include <gtest/gtest.h>

#include <string>

#include "device/Recording.h"
#include "platform/DialogHost.h"
#include "platform/TextEscape.h"

namespace orvtest {
namespace {

using dev::rec::EventKind;

const std::string kHeader =
    R"({"format":"orvane-recording","version":1,"program":"orvane-update 2.0.0",)"
    R"("command_line":["update","fw.dat","--yes"],"interfaces":[]})"
    "\n";

// Writes a header and six events of different kinds with the line writers, parses the joined text,
// and compares field by field, so a writer and a reader that disagree on any field compared here
// fail.
TEST(RecordingFormat, WhatIsWrittenReadsBackTheSame) {
    dev::rec::Header header;
    header.program = "orvane-update 2.0.0";
    // The quotes inside the name make the writer escape them; left bare they would end the JSON
    // string early.
    header.commandLine = {"update", "fw \"new\".dat", "--yes"};
    header.package = dev::rec::RecordedPackage{"fw \"new\".dat", 24680, std::string(64, 'a')};
    dev::rec::RecordedInterface pad;
    pad.path = "/dev/hidraw3";
    pad.idsKnown = true;
    pad.vendorId = 0x1209;
    pad.productId = 0x3002;
    pad.port = "1-3";
    // The key is new on each run, so the hash can't be compared with a fixed value. The checks
    // below look at its length and at the absence of the plain serial.
    pad.serial = dev::rec::SerialHash(dev::rec::NewSerialKey(), "ORV-0001");
    dev::rec::RecordedInterface mouse;
    mouse.path = "/dev/hidraw0";  // the system told nothing of it
    header.interfaces = {pad, mouse};

    // Times must not decrease from one event to the next, or the parser refuses the text. Events 1
    // and 2 share 1200 us on purpose: equal times are accepted.
    std::vector<dev::rec::Event> events(6);
    events[0].kind = EventKind::kOut;
    events[0].path = pad.path;
    events[0].bytes.assign(65, 0);
    events[0].bytes[1] = 0x05;
    events[0].bytes[2] = 0xC0;
    events[0].ok = false;
    events[1].kind = EventKind::kIn;
    events[1].timeUs = 1200;
    events[1].path = pad.path;
    events[1].bytes.assign(65, 0xAB);  // no trailing zero to leave out
    events[2].kind = EventKind::kReadError;
    events[2].timeUs = 1200;
    events[2].path = pad.path;
    // The largest 32-bit code: it would come back changed if either side passed it through a
    // signed 32-bit value.
    events[2].code = 0xFFFFFFFF;
    events[3].kind = EventKind::kNotify;
    events[3].timeUs = 90'000;
    events[3].code = plat::kDbtDeviceRemoveComplete;
    events[4].kind = EventKind::kArrive;
    events[4].timeUs = 90'001;
    events[4].iface = pad;
    // This serial is in plain text, with its flag cleared, while the same pad in the header
    // carries a hashed one. Both forms must keep their flag.
    events[4].iface.serial = "ORV-0001";
    events[4].iface.serialHashed = false;
    // Set beside the interface's own path because the loop below compares the path of every event,
    // arrivals included.
    events[4].path = pad.path;
    // The result has to be the last event: the parser refuses a line that follows it.
    events[5].kind = EventKind::kResult;
    events[5].timeUs = 90'002;
    events[5].outcome = "updated";

    // Each writer ends its own line, so the pieces are joined with nothing between them.
    std::string text = dev::rec::HeaderLine(header);
    for (const auto& event : events) text += dev::rec::EventLine(event);
    const dev::rec::ReadResult read = dev::rec::ParseRecording(text);
    // Stops the test here when parsing failed, before the empty optional is dereferenced on the
    // next line.
    ASSERT_TRUE(read.recording) << read.error;
    const dev::rec::Recording& r = *read.recording;
    EXPECT_FALSE(r.cutShort);
    EXPECT_EQ(r.header.commandLine, header.commandLine);
    ASSERT_TRUE(r.header.package);
    EXPECT_EQ(r.header.package->name, "fw \"new\".dat");
    EXPECT_EQ(r.header.package->bytes, 24680u);
    ASSERT_EQ(r.header.interfaces.size(), 2u);
    EXPECT_EQ(r.header.interfaces[0].productId, 0x3002);
    EXPECT_EQ(r.header.interfaces[0].port, "1-3");
    EXPECT_TRUE(r.header.interfaces[0].serialHashed);
    EXPECT_EQ(r.header.interfaces[0].serial.size(), 16u);
    EXPECT_EQ(r.header.interfaces[0].serial.find("ORV"), std::string::npos);
    EXPECT_FALSE(r.header.interfaces[1].idsKnown);
    // The boot loader's mode is said for the reader of the file.
    EXPECT_NE(text.find(R"("mode":"boot_loader")"), std::string::npos);

    ASSERT_EQ(r.events.size(), events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.events[i].kind, events[i].kind);
        EXPECT_EQ(r.events[i].timeUs, events[i].timeUs);
        EXPECT_EQ(r.events[i].path, events[i].path);
        EXPECT_EQ(r.events[i].line, i + 2);
    }
    EXPECT_EQ(r.events[0].bytes, events[0].bytes);  // padded back to the whole report
    EXPECT_FALSE(r.events[0].ok);
    // Looks at the text itself: of the 65 bytes only the first three are written, in lower-case
    // hex, because all after 0xC0 are zero. The round trip alone would not show that they were
    // left out.
    EXPECT_NE(text.find(R"("bytes":"0005c0","ok":false})"), std::string::npos);
    EXPECT_EQ(r.events[1].bytes, events[1].bytes);
    EXPECT_EQ(r.events[2].code, 0xFFFFFFFFu);
    EXPECT_EQ(r.events[3].code, plat::kDbtDeviceRemoveComplete);
    EXPECT_EQ(r.events[4].iface.serial, "ORV-0001");
    EXPECT_FALSE(r.events[4].iface.serialHashed);
    // The pointer is null when a recording has no result, so it is checked before the outcome is
    // read through it.
    ASSERT_NE(r.Result(), nullptr);
    EXPECT_EQ(r.Result()->outcome, "updated");
}

// A name or string the system gives may hold bytes that are not UTF-8: the recording is still
// JSON (each such byte becomes U+FFFD, as in the --json events), and reads back as written.
TEST(RecordingFormat, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
    dev::rec::Header header;
    header.program = "orvane-update 2.0.0";
    // The byte 0xFF can't occur anywhere in UTF-8, so it is invalid whatever stands beside it.
    header.commandLine = {"update", "fw\xff.dat"};
    header.package = dev::rec::RecordedPackage{"fw\xff.dat", 1, std::string(64, 'a')};
    dev::rec::RecordedInterface pad;
    pad.path = "/dev/hid\xc0\xafraw0";  // an overlong '/'
    pad.serial = "ORV\xed\xa0\x80";     // a UTF-16 surrogate
    pad.serialHashed = false;
    header.interfaces = {pad};

    const std::string text = dev::rec::HeaderLine(header);
    // Steps from one UTF-8 sequence to the next by its length. A length of 0 means no valid
    // sequence starts there; the assertion then leaves the test, as the loop would otherwise stay
    // at that byte for ever.
    for (size_t at = 0; at < text.size();) {
        const size_t length = plat::Utf8SequenceAt(text, at);
        ASSERT_NE(length, 0u) << "not UTF-8 at byte " << at << ": " << text;
        at += length;
    }
    // The name must appear exactly as JsonString writes it, so the recording and that function
    // replace bad bytes in the same way.
    EXPECT_NE(text.find(plat::JsonString("fw\xff.dat")), std::string::npos) << text;
    const dev::rec::ReadResult read = dev::rec::ParseRecording(text);
    ASSERT_TRUE(read.recording) << read.error;
    const dev::rec::Header& back = read.recording->header;
    // U+FFFD is the three bytes EF BF BD in UTF-8, so the single byte 0xFF comes back as three.
    EXPECT_EQ(back.commandLine[1], "fw\xef\xbf\xbd.dat");
    ASSERT_TRUE(back.package);
    EXPECT_EQ(back.package->name, "fw\xef\xbf\xbd.dat");
    ASSERT_EQ(back.interfaces.size(), 1u);
    // Replacement goes byte by byte, not by sequence: the two bytes C0 AF give two replacement
    // characters here, and the three bytes of the surrogate give three in the serial below.
    EXPECT_EQ(back.interfaces[0].path, "/dev/hid\xef\xbf\xbd\xef\xbf\xbdraw0");
    EXPECT_EQ(back.interfaces[0].serial, "ORV\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

// The serial number's hash is HMAC-SHA-256 (the published test vectors, a key longer than a
// block among them), cut to 16 hex digits.
TEST(RecordingFormat, TheSerialHashIsAKeyedHash) {
    // Each expected value is the first 8 of the digest's 32 bytes. The 131-byte key exceeds
    // SHA-256's 64-byte block, so HMAC hashes the key first, a separate path that the two short
    // keys don't reach.
    const struct {
        std::string key;
        std::string serial;
        std::string hash;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db3853"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(dev::rec::SerialHash(c.key, c.serial), c.hash);
    }
    // Two calls must give different keys, so the same serial hashes differently under each.
    EXPECT_NE(dev::rec::NewSerialKey(), dev::rec::NewSerialKey());
}

// Runs a table of bad texts through the parser; each must give no recording and an error that
// begins with the expected words.
TEST(RecordingFormat, ARecordingThatCannotBePlayedIsRefusedNamingItsLine) {
    const std::string out = R"({"t":10,"kind":"out","path":"/dev/hidraw3","bytes":"0005c0"})"
                            "\n";
    // Some cases sit just past a limit: 132 hex digits are 66 bytes, one more than a report's 65,
    // and "000" has an odd digit count. A time of 1.5 fails in the JSON reader, while -1 is read
    // as a number and then fails the range check on "t".
    const struct {
        const char* what;
        std::string text;
        const char* error;
    } cases[] = {
        {"empty", "", "the recording is empty: it has no header"},
        {"killed before its first line was whole", kHeader.substr(0, 40),
         "line 1: cut short before its end: the recording has no header"},
        {"no JSON", "hello\n", "line 1: not a JSON object: unexpected character 'h'"},
        {"another file's JSON", "{\"event\":\"title\"}\n",
         "line 1: not an Orvane Update recording"},
        {"events without a header", out, "line 1: not an Orvane Update recording"},
        {"a newer format",
         R"({"format":"orvane-recording","version":2,"program":"x"})"
         "\n",
         "line 1: a recording of format version 2; this program reads version 1"},
        {"no version",
         R"({"format":"orvane-recording","program":"x"})"
         "\n",
         "line 1: no \"version\""},
        {"bytes that are not hex",
         kHeader + R"({"t":1,"kind":"out","path":"p","bytes":"00zz"})"
                   "\n",
         "line 2: \"bytes\" is not hex of at most 65 bytes: \"00zz\""},
        {"half a byte",
         kHeader + R"({"t":1,"kind":"in","path":"p","bytes":"000"})"
                   "\n",
         "line 2: \"bytes\" is not hex"},
        {"more than a report",
         kHeader + R"({"t":1,"kind":"in","path":"p","bytes":")" + std::string(132, '1') + "\"}\n",
         "line 2: \"bytes\" is not hex of at most 65 bytes"},
        {"time going backwards",
         kHeader + out +
             R"({"t":9,"kind":"timeout","path":"/dev/hidraw3"})"
             "\n",
         "line 3: time 9 us is before the previous line's 10 us"},
        {"a time that is not whole",
         kHeader + R"({"t":1.5,"kind":"timeout","path":"p"})"
                   "\n",
         "line 2: not a JSON object: not a whole number"},
        {"a negative time",
         kHeader + R"({"t":-1,"kind":"timeout","path":"p"})"
                   "\n",
         "line 2: \"t\" is out of range"},
        {"an unknown kind",
         kHeader + R"({"t":1,"kind":"sideways","path":"p"})"
                   "\n",
         "line 2: an event of unknown kind \"sideways\""},
        {"a report without its interface",
         kHeader + R"({"t":1,"kind":"out","bytes":"00"})"
                   "\n",
         "line 2: no \"path\""},
        {"a second header", kHeader + out + kHeader, "line 3: a second header"},
        {"something after the result",
         kHeader +
             R"({"t":1,"kind":"result","outcome":"updated","exit_code":0})"
             "\n" +
             out,
         "line 3: a line after the result"},
        {"a line that is not whole in the middle",
         kHeader + R"({"t":1,"kind":"out","path":"p","bytes":"00")" + "\n" + out,
         "line 2: not a JSON object: ',' or '}' was expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const dev::rec::ReadResult read = dev::rec::ParseRecording(c.text);
        EXPECT_FALSE(read.recording);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. A case may therefore give just the beginning of its message, as "half a byte"
        // does.
        EXPECT_EQ(read.error.rfind(c.error, 0), 0u) << read.error;
    }
}

// A run killed while it wrote: what came before its last line stands; its last line, cut
// short, is left out.
TEST(RecordingFormat, ALastLineCutShortIsLeftOutAndTheRestStands) {
    const std::string whole = kHeader + R"({"t":10,"kind":"out","path":"p","bytes":"0005c0"})"
                                        "\n";
    // The added line stops inside a key and has no newline, as when writing ended halfway. The
    // same kind of damage on an earlier line is refused in the test above.
    const dev::rec::ReadResult read =
        dev::rec::ParseRecording(whole + R"({"t":12,"kind":"in","path":"p","by)");
    ASSERT_TRUE(read.recording) << read.error;
    EXPECT_TRUE(read.recording->cutShort);
    ASSERT_EQ(read.recording->events.size(), 1u);
    EXPECT_EQ(read.recording->events[0].kind, EventKind::kOut);
    // Without a result line there is no result to point to; a killed run is told apart from a
    // finished one by this.
    EXPECT_EQ(read.recording->Result(), nullptr);

    // The same text without the torn tail: a last line that ends properly must not be reported as
    // cut short.
    const dev::rec::ReadResult exact = dev::rec::ParseRecording(whole);
    ASSERT_TRUE(exact.recording);
    EXPECT_FALSE(exact.recording->cutShort);
}

TEST(RecordingFormat, ReportBytesLeaveOutTheirTrailingZerosAndComeBackWhole) {
    // The initialiser sets five bytes and the language zeroes the other 60. The zero at index 3
    // lies before 0x2C, so it must stay in the hex; only the zeros after 0x2C are dropped.
    const uint8_t report[65] = {0x00, 0x05, 0xC0, 0x00, 0x2C};
    EXPECT_EQ(dev::rec::ToHex(report, sizeof report), "0005c0002c");
    // Upper-case digits are accepted on reading, though writing gives lower case. The five bytes
    // given are padded with zeros to 65.
    const auto back = dev::rec::FromHex("0005C0002c");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<uint8_t>(report, report + 65));
    // A report of nothing but zeros shortens to no digits at all, and reading no digits gives 65
    // zero bytes, not an error.
    EXPECT_EQ(dev::rec::ToHex(report, 1), "");
    EXPECT_EQ(dev::rec::FromHex(""), std::vector<uint8_t>(65, 0));
}

}  // namespace
}  // namespace orvtest
