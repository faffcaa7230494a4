// Recording a run: every report on the wire at its time on the run's clock, the controller's
// identity without its serial number unless asked, and a recording that fails or falls behind
// stops by itself while the update goes on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/resource.h"
#include "device/ControllerPort.h"
#include "device/RecordingBackend.h"
#include "package/Sha256.h"
#include "tests/device/FakeHidBackend.h"
#include "tests/support/Harness.h"
#include "tests/support/PackageBuilder.h"

namespace orvtest {
namespace {

const std::string kSerialKey = "a key of this test's";

// A file in memory: it keeps what it takes, fails once it is full, and holds
// each append until `Open` while it is shut.
class MemoryOutput final : public dev::IRecordingOutput {
  public:
    struct State {
        std::mutex lock;
        std::condition_variable opened;
        std::string text;
        bool full = false;  // every append fails from now on
        int failedAppends = 0;
        bool shut = false;
        void Fill() {
            std::lock_guard<std::mutex> guard(lock);
            full = true;
        }
        void Shut() {
            std::lock_guard<std::mutex> guard(lock);
            shut = true;
        }
        void Open() {
            {
                std::lock_guard<std::mutex> guard(lock);
                shut = false;
            }
            opened.notify_all();
        }
    };
    explicit MemoryOutput(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    bool Append(const std::string& lines) override {
        std::unique_lock<std::mutex> guard(m_state->lock);
        m_state->opened.wait(guard, [&] { return !m_state->shut; });
        if (m_state->full) {
            ++m_state->failedAppends;
            return false;
        }
        m_state->text += lines;
        return true;
    }
    std::string Problem() const override { return "No space left on device"; }

  private:
    std::shared_ptr<State> m_state;
};

class RecorderTest : public ::testing::Test {
  protected:
    // The harness's channel records into `output`.
    void Record(dev::RecorderSetup setup = {}) {
        setup.program = "orvane-update 2.0.0";
        if (setup.serialKey.empty()) setup.serialKey = kSerialKey;
        setup.commandLine = {"update", "fw.dat", "--yes"};
        setup.package = dev::rec::RecordedPackage{"fw.dat", 1234, std::string(64, 'c')};
        setup.stopped = [this](const std::string& problem) {
            std::lock_guard<std::mutex> guard(m_stopsLock);
            m_stops.push_back(problem);
        };
        recorder =
            std::make_shared<dev::Recorder>(std::make_unique<MemoryOutput>(output), h.clock, setup);
        h.wrapBackend = [this](std::unique_ptr<dev::IHidBackend> inner) {
            return dev::MakeRecordingBackend(std::move(inner), recorder);
        };
    }
    // The program's start with a simulated boot loader attached: it is identified.
    sim::Controller& Start(uint32_t latencyUs = 0) {
        sim::ControllerConfig config;
        config.latencyUs = latencyUs;
        config.eraseBusyMs = 40;
        sim::Controller& pad = h.Plug(config);
        h.Start();
        return pad;
    }
    // A whole update.
    void Update() {
        h.ChoosePackage(PackageBuilder().Main(m_image, 0x70).Bytes());
        h.PressUpdateAndWait();
    }
    dev::rec::Recording Read() {
        std::lock_guard<std::mutex> guard(output->lock);
        dev::rec::ReadResult read = dev::rec::ParseRecording(output->text);
        EXPECT_TRUE(read.recording) << read.error;
        return read.recording ? *read.recording : dev::rec::Recording{};
    }
    std::vector<std::string> Stops() {
        std::lock_guard<std::mutex> guard(m_stopsLock);
        return m_stops;
    }
    bool UpdateLanded(sim::Controller& pad) {
        return h.host.GetItem(IDC_DONE_LABEL).visible &&
               pad.ReadFlash(kMainFlashAddress, static_cast<uint32_t>(m_image.size())) == m_image;
    }

    Harness h;
    std::shared_ptr<MemoryOutput::State> output = std::make_shared<MemoryOutput::State>();
    std::shared_ptr<dev::Recorder> recorder;
    std::vector<uint8_t> m_image = pkg::PatternImage(300, 0x3C);
    std::mutex m_stopsLock;
    std::vector<std::string> m_stops;
};

TEST_F(RecorderTest, EveryReportIsRecordedInItsOrderAtItsTimeOnTheRunsClock) {
    Record();
    const uint64_t startUs = h.clock.NowUs();
    sim::Controller& pad = Start(/*latencyUs=*/700);
    Update();
    recorder->Finish("updated", 0);
    ASSERT_TRUE(UpdateLanded(pad));

    const dev::rec::Recording recording = Read();
    EXPECT_EQ(recording.header.program, "orvane-update 2.0.0");
    EXPECT_EQ(recording.header.commandLine,
              (std::vector<std::string>{"update", "fw.dat", "--yes"}));
    ASSERT_TRUE(recording.header.package);
    EXPECT_EQ(recording.header.package->name, "fw.dat");
    ASSERT_EQ(recording.header.interfaces.size(), 1u);
    const dev::rec::RecordedInterface& listed = recording.header.interfaces[0];
    EXPECT_EQ(listed.productId, kBootProductId);
    EXPECT_EQ(listed.serial, dev::rec::SerialHash(kSerialKey, "ORVSIM0001"));

    // What the controller took, in its order and at its time, is what the recording says went
    // out; what it answered is what the recording says came in.
    std::vector<sim::LogEntry> sent;
    std::vector<std::vector<uint8_t>> replies;
    for (const sim::LogEntry& entry : pad.Log()) {
        if (entry.fromHost) {
            sent.push_back(entry);
        } else {
            replies.push_back(entry.bytes);
        }
    }
    std::vector<const dev::rec::Event*> outs;
    std::vector<std::vector<uint8_t>> ins;
    for (const dev::rec::Event& event : recording.events) {
        if (event.kind == dev::rec::EventKind::kOut) outs.push_back(&event);
        if (event.kind == dev::rec::EventKind::kIn) ins.push_back(event.bytes);
    }
    ASSERT_EQ(outs.size(), sent.size());
    ASSERT_GT(sent.size(), 10u);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outs[i]->bytes, sent[i].bytes);
        EXPECT_EQ(outs[i]->timeUs, sent[i].timeUs - startUs);
    }
    EXPECT_EQ(ins, replies);
    // The controller restarted into its new firmware: it left, came back under another path
    // in application mode, and was asked for its version there.
    std::vector<const dev::rec::Event*> removals;
    std::vector<const dev::rec::Event*> arrivals;
    for (const dev::rec::Event& event : recording.events) {
        if (event.kind == dev::rec::EventKind::kRemove) removals.push_back(&event);
        if (event.kind == dev::rec::EventKind::kArrive) arrivals.push_back(&event);
    }
    ASSERT_EQ(removals.size(), 1u);
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(removals[0]->path, listed.path);
    EXPECT_EQ(arrivals[0]->iface.productId, kAppProductId);
    EXPECT_EQ(outs.front()->path, listed.path);
    EXPECT_EQ(outs.back()->path, arrivals[0]->path);
    EXPECT_LT(removals[0]->line, arrivals[0]->line);
    EXPECT_LT(arrivals[0]->line, outs.back()->line);
    ASSERT_NE(recording.Result(), nullptr);
    EXPECT_EQ(recording.Result()->outcome, "updated");
    EXPECT_TRUE(Stops().empty());
}

// Two recordings of one controller hash its serial number under keys of their own: neither
// hash is the serial number's plain SHA-256 (which hashing the candidates recovers), and the two
// differ, so that recordings cannot be matched up by the controller.
TEST_F(RecorderTest, EachRecordingHashesTheSerialNumberUnderAKeyOfItsOwn) {
    std::vector<std::string> hashes;
    for (int recording = 0; recording < 2; ++recording) {
        Harness run;
        auto text = std::make_shared<MemoryOutput::State>();
        auto recorder = std::make_shared<dev::Recorder>(std::make_unique<MemoryOutput>(text),
                                                        run.clock, dev::RecorderSetup{});
        run.wrapBackend = [&](std::unique_ptr<dev::IHidBackend> inner) {
            return dev::MakeRecordingBackend(std::move(inner), recorder);
        };
        run.Plug({});
        run.Start();
        recorder->Finish("none", 0);
        std::lock_guard<std::mutex> guard(text->lock);
        const dev::rec::ReadResult read = dev::rec::ParseRecording(text->text);
        ASSERT_TRUE(read.recording) << read.error;
        ASSERT_EQ(read.recording->header.interfaces.size(), 1u);
        hashes.push_back(read.recording->header.interfaces[0].serial);
    }
    pkg::Sha256 plain;
    const std::string serial = "ORVSIM0001";
    plain.Update(reinterpret_cast<const uint8_t*>(serial.data()), serial.size());
    const std::string unkeyed = pkg::HexDigest(plain.Final()).substr(0, 16);
    for (const std::string& hash : hashes) {
        EXPECT_EQ(hash.size(), 16u);
        EXPECT_NE(hash, unkeyed);
    }
    EXPECT_NE(hashes[0], hashes[1]);
}

TEST_F(RecorderTest, TheSerialNumberIsKeptOnlyWhenAsked) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        Harness run;
        auto text = std::make_shared<MemoryOutput::State>();
        dev::RecorderSetup setup;
        setup.keepSerial = keep;
        setup.serialKey = kSerialKey;
        auto recording =
            std::make_shared<dev::Recorder>(std::make_unique<MemoryOutput>(text), run.clock, setup);
        run.wrapBackend = [&](std::unique_ptr<dev::IHidBackend> inner) {
            return dev::MakeRecordingBackend(std::move(inner), recording);
        };
        run.Plug({});
        run.Start();
        recording->Finish("none", 0);
        std::lock_guard<std::mutex> guard(text->lock);
        EXPECT_EQ(text->text.find("ORVSIM0001") != std::string::npos, keep);
        EXPECT_EQ(
            text->text.find(dev::rec::SerialHash(kSerialKey, "ORVSIM0001")) != std::string::npos,
            !keep);
    }
}

TEST_F(RecorderTest, AWriteErrorStopsTheRecordingAndNotTheUpdate) {
    Record();
    sim::Controller& pad = Start();
    recorder->Flush();
    const size_t identification = Read().events.size();
    ASSERT_GT(identification, 0u);
    output->Fill();  // the identification went in; now the disk is full
    Update();
    recorder->Finish("updated", 0);

    EXPECT_TRUE(UpdateLanded(pad));
    EXPECT_TRUE(recorder->Stopped());
    EXPECT_EQ(Stops(), std::vector<std::string>{"No space left on device"});
    // What reached the file before is a recording of its own, without a result.
    const dev::rec::Recording recording = Read();
    EXPECT_EQ(recording.events.size(), identification);
    EXPECT_EQ(recording.Result(), nullptr);
    std::lock_guard<std::mutex> guard(output->lock);
    EXPECT_EQ(output->failedAppends, 1);  // nothing is tried after the failure
}

TEST_F(RecorderTest, AFileThatDoesNotKeepUpStopsTheRecordingInsteadOfTheUpdate) {
    dev::RecorderSetup setup;
    setup.backlogLimitBytes = 4096;
    // The writer may take one batch after the file is shut, at most the limit's worth (more
    // stops the recording first); the update must record well over twice the limit after
    // that, whenever the writer wakes: a 4 KiB image gives some 40 KiB of lines. (A 300-byte
    // image gave about 8 KiB, and a writer woken in the middle of a slow run left too little.)
    m_image = pkg::PatternImage(4096, 0x3C);
    Record(setup);
    sim::Controller& pad = Start();
    recorder->Flush();
    output->Shut();  // from here the file takes nothing until the update is over
    Update();

    EXPECT_TRUE(UpdateLanded(pad));
    EXPECT_TRUE(recorder->Stopped());
    ASSERT_EQ(Stops().size(), 1u);
    EXPECT_NE(Stops()[0].find("does not keep up"), std::string::npos) << Stops()[0];
    output->Open();
    recorder->Finish("updated", 0);
    // Whole lines up to where it stopped, and no result.
    const dev::rec::Recording recording = Read();
    EXPECT_FALSE(recording.cutShort);
    EXPECT_EQ(recording.Result(), nullptr);
}

// A file that takes nothing more (a FIFO nobody reads, a stuck network mount) holds the
// recorder's writer in its write: the recorder still ends within its bound, the recording given
// up with one warning, whether the run told its end or not.
TEST_F(RecorderTest, AFileThatTakesNothingIsGivenUpAndTheRecorderEnds) {
    for (const bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "after the run's end" : "without the run's end");
        auto file = std::make_shared<MemoryOutput::State>();
        std::vector<std::string> stops;
        dev::RecorderSetup setup;
        setup.flushWaitMs = 20;
        setup.stopped = [&stops](const std::string& problem) { stops.push_back(problem); };
        auto stuck =
            std::make_unique<dev::Recorder>(std::make_unique<MemoryOutput>(file), h.clock, setup);
        file->Shut();
        const dev::Report report{0, 0x05, 0xC0};
        stuck->Wrote("/dev/hidraw3", report, true);
        if (finished) stuck->Finish("updated", 0);
        stuck.reset();
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_NE(stops[0].find("to take the recording's last lines"), std::string::npos)
            << stops[0];
        // The writer left behind takes its write back and ends.
        file->Open();
    }
}

}  // namespace
// On Windows the system sends its device messages to a window, which it must be given when
// they are asked for: every backend that stands between the channel and the system's (the
// recording, the place filter) names the window of the sink it stands in front of.
TEST_F(RecorderTest, EveryBackendInFrontOfTheSystemsNamesTheWindowItsMessagesGoTo) {
    Record();
    struct WindowSink : plat::IDeviceEventSink {
        void PostDeviceChange(uint32_t) override {}
        void* NotificationWindow() override { return this; }
    } window;
    auto state = std::make_shared<FakeHidState>();
    auto followed = std::make_shared<dev::FollowedPlace>();
    auto backend = dev::MakeRecordingBackend(
        dev::MakeFollowingBackend(std::make_unique<FakeHidBackend>(state), followed,
                                  std::make_unique<FakeHidBackend>(state)),
        recorder);
    auto registration = backend->RegisterNotification(&window);
    ASSERT_NE(state->registeredSink, nullptr);
    EXPECT_NE(state->registeredSink, &window);  // the test goes through the sinks between
    EXPECT_EQ(state->registeredSink->NotificationWindow(), &window);
}

}  // namespace orvtest
