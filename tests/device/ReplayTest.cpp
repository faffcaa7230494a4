// Playing a recording as the controller: a recorded run replays exactly (its requests, its
// replies after their delays, its arrivals and removals at their times), and a run that asks
// for anything else is stopped at the first request that differs, which is named.
#include <gtest/gtest.h>

#include "app/resource.h"
#include "device/RecordingBackend.h"
#include "device/ReplayBackend.h"
#include "device/ReplayCompare.h"
#include "platform/Trace.h"
#include "tests/support/Harness.h"
#include "tests/support/PackageBuilder.h"

namespace orvtest {
namespace {

using dev::rec::EventKind;

class TextOutput final : public dev::IRecordingOutput {
  public:
    explicit TextOutput(std::shared_ptr<std::string> text) : m_text(std::move(text)) {}
    bool Append(const std::string& lines) override {
        *m_text += lines;  // the recorder's writer is its only caller
        return true;
    }
    std::string Problem() const override { return {}; }

  private:
    std::shared_ptr<std::string> m_text;
};

const std::vector<uint8_t> kImage = pkg::PatternImage(300, 0x3C);

// A boot-loader update of the simulated controller, recorded on a virtual clock; the text is
// read once the recorder has written it all.
dev::rec::Recording RecordUpdate(const std::vector<uint8_t>& package) {
    auto text = std::make_shared<std::string>();
    {
        Harness h;
        auto recorder = std::make_shared<dev::Recorder>(std::make_unique<TextOutput>(text), h.clock,
                                                        dev::RecorderSetup{});
        h.wrapBackend = [&](std::unique_ptr<dev::IHidBackend> inner) {
            return dev::MakeRecordingBackend(std::move(inner), recorder);
        };
        sim::ControllerConfig config;
        config.latencyUs = 300;
        config.eraseBusyMs = 1200;  // answered busy at the first poll
        h.Plug(config);
        h.Start();
        h.ChoosePackage(package);
        h.PressUpdateAndWait();
        EXPECT_TRUE(h.host.GetItem(IDC_DONE_LABEL).visible);
        recorder->Finish("updated", 0);
    }
    dev::rec::ReadResult read = dev::rec::ParseRecording(*text);
    EXPECT_TRUE(read.recording) << read.error;
    return read.recording ? *read.recording : dev::rec::Recording{};
}

struct Replayed {
    bool updated = false;
    dev::ReplayVerdict verdict;
};

// The same program, with the recording in place of the controller (and, when `again` is given,
// the replayed run recorded in its turn).
Replayed ReplayUpdate(const dev::rec::Recording& recording, const std::vector<uint8_t>& package,
                      std::shared_ptr<std::string> again = nullptr) {
    Harness h;
    auto replay = std::make_shared<dev::Replay>(recording, h.clock);
    std::shared_ptr<dev::Recorder> recorder;
    if (again) {
        recorder = std::make_shared<dev::Recorder>(std::make_unique<TextOutput>(again), h.clock,
                                                   dev::RecorderSetup{});
    }
    h.wrapBackend = [&](std::unique_ptr<dev::IHidBackend>) {
        std::unique_ptr<dev::IHidBackend> backend = replay->MakeBackend();
        return recorder ? dev::MakeRecordingBackend(std::move(backend), recorder)
                        : std::move(backend);
    };
    h.Start();
    h.ChoosePackage(package);
    h.PressUpdateAndWait();
    // The restart: removal and arrival at their times, then the new firmware's identification.
    while (replay->PlayNextEvent()) h.Pump();
    h.Pump();
    Replayed replayed;
    replayed.updated = h.host.GetItem(IDC_DONE_LABEL).visible;
    replayed.verdict =
        replay->Judge(replayed.updated ? "updated" : "failed", replayed.updated ? 0 : 1);
    if (recorder) recorder->Finish("updated", 0);
    return replayed;
}

TEST(Replay, ARecordedUpdateReplaysExactlyTimesIncluded) {
    const std::vector<uint8_t> package = PackageBuilder().Main(kImage, 0x70).Bytes();
    const dev::rec::Recording recording = RecordUpdate(package);
    auto again = std::make_shared<std::string>();
    const Replayed replayed = ReplayUpdate(recording, package, again);
    EXPECT_TRUE(replayed.updated);
    const dev::ReplayVerdict& verdict = replayed.verdict;
    EXPECT_TRUE(verdict.matched);
    EXPECT_EQ(verdict.requestsMatched, verdict.requestsRecorded);
    EXPECT_GT(verdict.requestsRecorded, 10u);
    // Recorded again, the replayed run is the recorded one: every event, its bytes and its time.
    const dev::rec::ReadResult reread = dev::rec::ParseRecording(*again);
    ASSERT_TRUE(reread.recording) << reread.error;
    const std::vector<dev::rec::Event>& first = recording.events;
    const std::vector<dev::rec::Event>& second = reread.recording->events;
    ASSERT_EQ(second.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(first[i].line);
        EXPECT_EQ(second[i].kind, first[i].kind);
        EXPECT_EQ(second[i].timeUs, first[i].timeUs);
        EXPECT_EQ(second[i].path, first[i].path);
        EXPECT_EQ(second[i].bytes, first[i].bytes);
    }
}

TEST(Replay, ARequestThatDiffersEndsTheReplayNamingTheFirstDifference) {
    const std::vector<uint8_t> package = PackageBuilder().Main(kImage, 0x70).Bytes();
    const dev::rec::Recording recording = RecordUpdate(package);
    // The index of the recorded request that writes `address`, counted from 1.
    const auto requestWriting = [&](uint16_t command, uint32_t address) {
        size_t index = 0;
        for (const dev::rec::Event& event : recording.events) {
            if (event.kind != EventKind::kOut) continue;
            ++index;
            const uint8_t* b = event.bytes.data();
            if ((b[2] | b[3] << 8) == command &&
                uint32_t(b[14] | b[15] << 8 | b[16] << 16 | uint32_t(b[17]) << 24) == address) {
                return index;
            }
        }
        return size_t{0};
    };
    std::vector<uint8_t> changed = kImage;
    changed[46 + 4] ^= 0xFF;  // the second packet's fifth byte
    const struct {
        const char* what;
        std::vector<uint8_t> package;
        size_t request;
        std::string field, recorded, actual;
    } cases[] = {
        {"another image byte", PackageBuilder().Main(changed, 0x70).Bytes(),
         requestWriting(0x03, kMainFlashAddress + 46),
         "data byte 4 (boot-loader packet, report byte 22, address 0x08004032)",
         plat::Format("0x%02X", kImage[50]), plat::Format("0x%02X", changed[50])},
        {"another place", PackageBuilder().Main(kImage, 0x70, kMainFlashAddress + 0x800).Bytes(),
         requestWriting(0x04, kMainFlashAddress),
         "address (boot-loader packet, report bytes 14-17)", "0x08004000", "0x08004800"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.request, 0u);
        const Replayed replayed = ReplayUpdate(recording, c.package);
        EXPECT_FALSE(replayed.updated);
        const dev::ReplayVerdict& verdict = replayed.verdict;
        EXPECT_FALSE(verdict.matched);
        ASSERT_TRUE(verdict.difference);
        EXPECT_EQ(verdict.difference->request, c.request);
        EXPECT_EQ(verdict.difference->field, c.field);
        EXPECT_EQ(verdict.difference->recorded, c.recorded);
        EXPECT_EQ(verdict.difference->actual, c.actual);
        EXPECT_EQ(verdict.requestsMatched, c.request - 1);
        // Named by the recording's line, for whoever opens the file.
        EXPECT_EQ(recording.events[verdict.difference->line - 2].kind, EventKind::kOut);
    }
}

// Reports of both protocols, the recorded one and this run's, differing in one field each.
TEST(Replay, TheFirstDifferenceIsNamedByTheProtocolsField) {
    const auto boot = [](uint16_t command, uint32_t length, uint32_t address, uint8_t data0) {
        std::vector<uint8_t> r(65, 0);
        r[1] = 0x05;
        r[2] = static_cast<uint8_t>(command);
        r[6] = static_cast<uint8_t>(length);
        for (int i = 0; i < 4; ++i) r[14 + i] = static_cast<uint8_t>(address >> (8 * i));
        r[18] = data0;
        return r;
    };
    // A MSG_UPDATE frame in one report: count byte, 0x00, type, length, command, payload.
    const auto app = [](uint8_t command, std::vector<uint8_t> payload) {
        std::vector<uint8_t> r(65, 0);
        r[1] = static_cast<uint8_t>(7 + payload.size());
        r[3] = 0x16;
        r[4] = static_cast<uint8_t>(payload.size() + 3);
        r[6] = command;
        r[7] = static_cast<uint8_t>(payload.size());
        std::copy(payload.begin(), payload.end(), r.begin() + 9);
        return r;
    };
    const std::vector<uint8_t> header = {0x70, 0, 0, 0, 0x00, 0x40, 0x00, 0x08, 0x2C, 1, 0, 0};
    std::vector<uint8_t> otherHeader = header;
    otherHeader[5] = 0x48;
    const struct {
        dev::WireProtocol protocol;
        bool continuation;
        std::vector<uint8_t> recorded, actual;
        std::string field, was, is;
    } cases[] = {
        {dev::WireProtocol::kBootLoader, false, boot(0x03, 46, 0x08004000, 1),
         boot(0x04, 46, 0x08004000, 1), "command (boot-loader packet, report bytes 2-3)",
         "0x0003 (write image)", "0x0004 (erase)"},
        {dev::WireProtocol::kBootLoader, false, boot(0x03, 46, 0x08004000, 1),
         boot(0x03, 32, 0x08004000, 1), "length (boot-loader packet, report bytes 6-9)", "46",
         "32"},
        {dev::WireProtocol::kBootLoader, false, boot(0x03, 46, 0x08004000, 1),
         boot(0x03, 46, 0x08004000, 2),
         "data byte 0 (boot-loader packet, report byte 18, address 0x08004000)", "0x01", "0x02"},
        {dev::WireProtocol::kApplication, false, app(1, header), app(1, otherHeader),
         "image address (firmware header, report bytes 13-16)", "0x08004000", "0x08004800"},
        {dev::WireProtocol::kApplication, false, app(0, {1, 2, 3}), app(0, {1, 9, 3}),
         "data byte 1 (application frame, report byte 10)", "0x02", "0x09"},
        {dev::WireProtocol::kApplication, false, app(0, {1, 2, 3}), app(2, {1, 2, 3}),
         "command (application frame, report byte 6)", "0x00", "0x02"},
        {dev::WireProtocol::kApplication, true, app(0, {1, 2, 3}), app(0, {1, 2, 4}),
         "data piece byte 9 (application frame continued, report byte 11)", "0x03", "0x04"},
        {dev::WireProtocol::kUnknown, false, app(0, {1}), app(0, {2}), "report byte 9", "0x01",
         "0x02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const dev::FieldDifference d =
            dev::FirstDifference(c.protocol, c.continuation, c.recorded, c.actual);
        EXPECT_EQ(d.field, c.field);
        EXPECT_EQ(d.recorded, c.was);
        EXPECT_EQ(d.actual, c.is);
    }
}

struct Told final : plat::IDeviceEventSink {
    explicit Told(plat::IClock& clock) : clock(clock) {}
    void PostDeviceChange(uint32_t code) override { events.push_back({code, clock.NowUs()}); }
    plat::IClock& clock;
    std::vector<std::pair<uint32_t, uint64_t>> events;
};

const std::string kPadHeader =
    R"({"format":"orvane-recording","version":1,"program":"orvane-update 2.0.0",)"
    R"("interfaces":[{"path":"/dev/hidraw3","vendor_id":4617,"product_id":12290}]})"
    "\n";

dev::rec::Recording Parse(const std::string& body) {
    dev::rec::ReadResult read = dev::rec::ParseRecording(kPadHeader + body);
    EXPECT_TRUE(read.recording) << read.error;
    return *read.recording;
}

TEST(Replay, ReadsAreAnsweredInTheirOrderAfterTheRecordedDelayWithinTheirOwnTime) {
    const dev::rec::Recording recording =
        Parse(R"({"t":100,"kind":"out","path":"/dev/hidraw3","bytes":"0005c0"})"
              "\n"
              R"({"t":2100,"kind":"in","path":"/dev/hidraw3","bytes":"0005aa"})"
              "\n"
              R"({"t":2300,"kind":"out","path":"/dev/hidraw3","bytes":"000504"})"
              "\n"
              R"({"t":7300,"kind":"timeout","path":"/dev/hidraw3"})"
              "\n"
              R"({"t":7400,"kind":"out","path":"/dev/hidraw3","bytes":"000505"})"
              "\n"
              R"({"t":67400,"kind":"in","path":"/dev/hidraw3","bytes":"0005bb"})"
              "\n");
    plat::VirtualClock clock;
    auto replay = std::make_shared<dev::Replay>(recording, clock);
    auto backend = replay->MakeBackend();
    auto pad = backend->Open(L"/dev/hidraw3", dev::OpenAccess::kProbe);
    ASSERT_TRUE(pad);
    dev::Report report{};
    report[1] = 0x05;
    report[2] = 0xC0;
    clock.AdvanceUs(50'000);  // this run is slower to ask: the delay counts from its request
    ASSERT_TRUE(pad->Write(report));
    const uint64_t askedUs = clock.NowUs();
    EXPECT_EQ(pad->Read(report, 50), dev::kReadOk);
    EXPECT_EQ(clock.NowUs(), askedUs + 2000);
    EXPECT_EQ(report[2], 0xAA);
    report[2] = 0x04;
    ASSERT_TRUE(pad->Write(report));
    const uint64_t erasedUs = clock.NowUs();
    EXPECT_EQ(pad->Read(report, 20), dev::kReadTimeout);
    EXPECT_EQ(clock.NowUs(), erasedUs + 20'000);
    // The recorded read had its reply 60 ms after the request, later than its 50 ms (a busy
    // machine): this read has it too, at the end of its own time.
    report[2] = 0x05;
    ASSERT_TRUE(pad->Write(report));
    const uint64_t readUs = clock.NowUs();
    EXPECT_EQ(pad->Read(report, 50), dev::kReadOk);
    EXPECT_EQ(report[2], 0xBB);
    EXPECT_EQ(clock.NowUs(), readUs + 50'000);
    EXPECT_TRUE(replay->Judge("none", 0).matched);
    // Nothing more was recorded: the controller has nothing to say.
    EXPECT_EQ(pad->Read(report, 5), dev::kReadTimeout);
    EXPECT_EQ(clock.NowUs(), readUs + 55'000);
}

TEST(Replay, ArrivalsRemovalsAndNotificationsArePlayedAtTheirTimes) {
    const dev::rec::Recording recording =
        Parse(R"({"t":1000,"kind":"notify","event":"removal","path":"/dev/hidraw3"})"
              "\n"
              R"({"t":1000,"kind":"remove","path":"/dev/hidraw3"})"
              "\n"
              R"({"t":250000,"kind":"notify","event":"arrival"})"
              "\n"
              R"({"t":250300,"kind":"arrive","path":"/dev/hidraw4","vendor_id":4617,)"
              R"("product_id":22352,"port":"1-3"})"
              "\n"
              R"({"t":250300,"kind":"open_failed","path":"/dev/hidraw4","access":"probe",)"
              R"("problem":"no permission"})"
              "\n");
    plat::VirtualClock clock;
    const uint64_t startUs = clock.NowUs();
    auto replay = std::make_shared<dev::Replay>(recording, clock);
    auto backend = replay->MakeBackend();
    Told told(clock);
    auto registration = backend->RegisterNotification(&told);
    EXPECT_EQ(backend->EnumerateInterfaces(), std::vector<std::wstring>{L"/dev/hidraw3"});

    ASSERT_TRUE(replay->PlayNextEvent());
    EXPECT_EQ(told.events, (std::vector<std::pair<uint32_t, uint64_t>>{
                               {plat::kDbtDeviceRemoveComplete, startUs + 1000}}));
    // The removal a notification announced is seen by whoever looks once it is told.
    EXPECT_TRUE(backend->EnumerateInterfaces().empty());
    ASSERT_TRUE(replay->PlayNextEvent());
    EXPECT_EQ(clock.NowUs(), startUs + 250'000);
    EXPECT_EQ(told.events.size(), 2u);
    EXPECT_EQ(told.events.back(), std::make_pair(plat::kDbtDeviceArrival, startUs + 250'000));
    // The arrival it told of is listed, though the recorded run looked only 300 us later.
    EXPECT_EQ(backend->EnumerateInterfaces(), std::vector<std::wstring>{L"/dev/hidraw4"});
    dev::InterfaceFacts facts;
    ASSERT_TRUE(backend->Describe(L"/dev/hidraw4", facts));
    EXPECT_EQ(facts.port, L"1-3");
    // The open the recorded run was refused is refused here, with what the system said.
    EXPECT_FALSE(backend->Open(L"/dev/hidraw4", dev::OpenAccess::kProbe));
    EXPECT_EQ(backend->LastOpenProblem(), L"no permission");
    EXPECT_FALSE(replay->PlayNextEvent());
}

// The replayed program keeps the recorded run's time, not the replaying machine's: a read that
// timed out (or had its reply) late in the recording, on a loaded machine, has taken as long
// for the program here, and a replaying machine that is slow to ask sees no more time pass than
// the recorded run did. So a limit (a 3 s identification, say) falls due at the same read.
TEST(Replay, TheProgramsClockKeepsTheRecordedTimesWhateverThisMachinesTiming) {
    const struct {
        const char* what;
        const char* read;    // recorded after the request at t=100
        uint64_t stallUs;    // this machine's delay between the request and the read
        uint32_t result;     // of the 200 ms read
        uint64_t pacedUs;    // how long the read took on this machine
        uint64_t programUs;  // and on the program's clock, the request to the read's end
    } cases[] = {
        {"a time-out 3.2 s late", R"({"t":3200100,"kind":"timeout","path":"/dev/hidraw3"})", 0,
         dev::kReadTimeout, 200'000, 3'200'000},
        {"a reply 3.2 s late",
         R"({"t":3200100,"kind":"in","path":"/dev/hidraw3","bytes":"0005aa"})", 0, dev::kReadOk,
         200'000, 3'200'000},
        {"a quick reply, this machine stalls before its read",
         R"({"t":1100,"kind":"in","path":"/dev/hidraw3","bytes":"0005aa"})", 600'000, dev::kReadOk,
         0, 1'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const dev::rec::Recording recording =
            Parse(std::string(R"({"t":100,"kind":"out","path":"/dev/hidraw3","bytes":"0005c0"})") +
                  "\n" + c.read + "\n" +
                  R"({"t":3300000,"kind":"out","path":"/dev/hidraw3","bytes":"000504"})" + "\n");
        plat::VirtualClock clock;
        auto replay = std::make_shared<dev::Replay>(recording, clock);
        plat::IClock& program = replay->ProgramClock();
        auto pad = replay->MakeBackend()->Open(L"/dev/hidraw3", dev::OpenAccess::kProbe);
        ASSERT_TRUE(pad);
        dev::Report report{};
        report[1] = 0x05;
        report[2] = 0xC0;
        ASSERT_TRUE(pad->Write(report));
        const uint64_t askedUs = program.NowUs();
        clock.AdvanceUs(c.stallUs);
        EXPECT_LE(program.NowUs() - askedUs, c.programUs);
        const uint64_t readUs = clock.NowUs();
        EXPECT_EQ(pad->Read(report, 200), c.result);
        EXPECT_EQ(clock.NowUs() - readUs, c.pacedUs);
        EXPECT_EQ(program.NowUs() - askedUs, c.programUs);
        // The program's own wait runs on its clock to the next request's recorded time.
        program.SleepUntilUs(askedUs - 100 + 3'300'000);
        report[2] = 0x04;
        EXPECT_TRUE(pad->Write(report));
        EXPECT_TRUE(replay->Judge("none", 0).matched);
    }
}

// No recorded time holds a replay longer than the program itself could have waited there: a
// write no longer than a write can take, a read no longer than its own time; and once the run is
// asked to stop, no recorded delay holds it at all.
TEST(Replay, EveryReplayedWaitIsBoundedAndAStopEndsIt) {
    constexpr uint64_t kGapUs = 1'000'000'000'000'000;  // a time edited by hand
    const auto out = [](uint64_t t, const char* bytes) {
        return R"({"t":)" + std::to_string(t) + R"(,"kind":"out","path":"/dev/hidraw3","bytes":")" +
               bytes + "\"}\n";
    };
    const struct {
        const char* what;
        std::string second;  // recorded after the first request, at t=100
        bool stopped;
        bool write;  // the second request is a write; else a read of 200 ms
        uint64_t waitedUs;
    } cases[] = {
        {"a write recorded long after the one before", out(kGapUs, "000504"), false, true,
         dev::kReplayLongestWriteUs},
        {"a reply recorded long after its request",
         R"({"t":)" + std::to_string(kGapUs) +
             R"(,"kind":"in","path":"/dev/hidraw3","bytes":"0005aa"})"
             "\n",
         false, false, 200'000},
        {"a write after a stop", out(3'000'000, "000504"), true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const dev::rec::Recording recording = Parse(out(100, "0005c0") + c.second);
        plat::VirtualClock clock;
        auto replay = std::make_shared<dev::Replay>(recording, clock);
        auto pad = replay->MakeBackend()->Open(L"/dev/hidraw3", dev::OpenAccess::kProbe);
        ASSERT_TRUE(pad);
        dev::Report report{};
        report[1] = 0x05;
        report[2] = 0xC0;
        ASSERT_TRUE(pad->Write(report));
        if (c.stopped) replay->StopWaiting();
        const uint64_t startUs = clock.NowUs();
        if (c.write) {
            report[2] = 0x04;
            EXPECT_TRUE(pad->Write(report));
        } else {
            // Given at the end of the read's own time, as a late report is.
            EXPECT_EQ(pad->Read(report, 200), dev::kReadOk);
        }
        EXPECT_EQ(clock.NowUs() - startUs, c.waitedUs);
    }
}

}  // namespace
}  // namespace orvtest
