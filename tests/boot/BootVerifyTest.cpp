// Read-back verification of boot-loader updates against the simulated controller, in virtual
// time: a good flash verifies, a silently stuck cell is found at its address and keeps the
// controller in its boot loader, a boot loader that refuses reads is "not possible" rather than
// a mismatch, and a late reply is not taken for a bad cell.
#include <gtest/gtest.h>

#include "app/globals.h"
#include "app/resource.h"
#include "boot/BootProtocol.h"
#include "platform/Trace.h"
#include "tests/boot/BootTestSupport.h"

namespace {

using boottest::HostPacket;
using orvtest::PackageBuilder;
using plat::UpdatePhase;

constexpr uint32_t kMain = orvtest::kMainFlashAddress;
constexpr uint32_t kModule = orvtest::kBleFlashAddress | 0x80000000u;
constexpr uint32_t kImageBytes = 1000;
constexpr uint32_t kModuleBytes = 300;

struct VerifyRun {
    orvtest::Harness h;
    sim::Controller* c = nullptr;
    size_t mark = 0;

    explicit VerifyRun(const sim::ControllerConfig& config = {}) {
        c = &h.Plug(config);
        h.Start();
        mark = boottest::HostReports(*c);
    }
    void Update(const std::vector<uint8_t>& package, bool verify = true) {
        h.dlg->m_bVerify = verify;
        h.ChoosePackage(package);
        h.PressUpdateAndWait();
    }
    std::vector<HostPacket> Sent() const { return boottest::HostPackets(*c, mark); }
    size_t Sent(uint16_t command) const { return boottest::Count(Sent(), command); }
    bool SuccessShown() const {
        for (const auto& box : h.host.Boxes())
            if (box.text == boottest::SuccessText()) return true;
        return false;
    }
    std::vector<plat::ScriptedHost::Box> Failures() const {
        return boottest::BoxesStartingWith(h.host, CUpdateDlg::LoadText(7) + L"\n");
    }
};

std::vector<uint8_t> MainOnly() {
    return PackageBuilder().Main(pkg::PatternImage(kImageBytes, 1), 0x00000069).Bytes();
}

std::vector<uint8_t> WithModule() {
    return PackageBuilder()
        .Main(pkg::PatternImage(kImageBytes, 1), 0x00000069)
        .PadTo(0x10000)
        .Wireless(pkg::PatternImage(kModuleBytes, 2), 0x0312)
        .Bytes();
}

// A cell that keeps a byte unlike the one the image puts there.
void StickCellUnlikeImage(sim::Controller& c, uint32_t address, uint8_t imageByte) {
    c.LoadFlash(address, {static_cast<uint8_t>(imageByte ^ 0x5A)});
    c.StickCell(address);
}

TEST(BootVerify, AGoodUpdateIsReadBackWholeBeforeTheEndCommand) {
    struct Case {
        const char* what;
        std::vector<uint8_t> package;
        uint32_t bytesRead;  // images and version words
    } cases[] = {
        {"main image only", MainOnly(), kImageBytes + 4},
        {"with the wireless module", WithModule(), kImageBytes + 4 + kModuleBytes + 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        VerifyRun r;
        r.Update(k.package);
        EXPECT_TRUE(r.SuccessShown());
        EXPECT_EQ(r.h.dlg->m_VerifyResult, VerifyResult::kMatched);
        EXPECT_TRUE(r.c->Violations().empty());

        // Reads of at most 46 bytes cover every written byte once, all before the end command.
        const std::vector<HostPacket> sent = r.Sent();
        uint64_t read = 0;
        bool endSeen = false;
        for (const HostPacket& p : sent) {
            if (p.command == boot::kCmdEnd) endSeen = true;
            if (p.command != boot::kCmdRead) continue;
            EXPECT_FALSE(endSeen) << "read after the end command";
            EXPECT_LE(p.length, 46u);
            read += p.length;
        }
        EXPECT_EQ(read, k.bytesRead);
        EXPECT_EQ(boottest::Count(sent, boot::kCmdEnd), 1u);

        // Verifying is a phase of its own, between writing and finishing, counted in bytes.
        const auto phases = r.h.host.PhaseHistory();
        ASSERT_GE(phases.size(), 3u);
        const auto& verify = phases[phases.size() - 2];
        EXPECT_EQ(verify.phase, UpdatePhase::kVerifying);
        EXPECT_EQ(verify.bytesTotal, k.bytesRead);
        EXPECT_EQ(verify.bytesDone, k.bytesRead);
        EXPECT_EQ(phases.back().phase, UpdatePhase::kFinishing);
    }
}

TEST(BootVerify, AStuckCellFailsTheUpdateAtTheFirstDifferingAddress) {
    struct Case {
        const char* what;
        std::vector<uint8_t> package;
        std::vector<uint32_t> stuckOffsets;  // from the image's start
        uint32_t base;
        std::vector<uint8_t> image;
        const char* imageWord;
    } cases[] = {
        {"one cell in the main image",
         MainOnly(),
         {517},
         kMain,
         pkg::PatternImage(kImageBytes, 1),
         "firmware image"},
        {"two cells: the lower one is named",
         MainOnly(),
         {700, 46},
         kMain,
         pkg::PatternImage(kImageBytes, 1),
         "firmware image"},
        {"a cell in the wireless module's image",
         WithModule(),
         {299},
         kModule,
         pkg::PatternImage(kModuleBytes, 2),
         "wireless module image"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        VerifyRun r;
        uint32_t first = ~0u;
        for (uint32_t offset : k.stuckOffsets) {
            StickCellUnlikeImage(*r.c, k.base + offset, k.image[offset]);
            first = std::min(first, k.base + offset);
        }
        r.Update(k.package);

        EXPECT_EQ(r.h.dlg->m_VerifyResult, VerifyResult::kMismatch);
        const auto failures = r.Failures();
        ASSERT_EQ(failures.size(), 1u);
        const std::string text = plat::Narrow(failures[0].text);
        EXPECT_NE(text.find(plat::Format("at 0x%08x", first)), std::string::npos) << text;
        EXPECT_NE(text.find(k.imageWord), std::string::npos) << text;
        EXPECT_NE(text.find("stays in its boot loader"), std::string::npos) << text;
        EXPECT_FALSE(r.SuccessShown());
        EXPECT_EQ(r.Sent(boot::kCmdEnd), 0u);
        EXPECT_EQ(r.c->CurrentMode(), sim::Mode::kBootLoader);
        // The write of the stuck cell was acknowledged like any other: only reading shows it.
        EXPECT_TRUE(r.c->Violations().empty()) << r.c->Violations().front();
    }
}

TEST(BootVerify, ABootLoaderThatRefusesReadsIsNotAMismatch) {
    sim::ControllerConfig config;
    config.refuseReads = true;
    VerifyRun r(config);
    r.Update(MainOnly());

    EXPECT_EQ(r.h.dlg->m_VerifyResult, VerifyResult::kNotPossible);
    EXPECT_TRUE(r.Failures().empty());
    const auto boxes = r.h.host.Boxes();
    ASSERT_FALSE(boxes.empty());
    const std::string text = plat::Narrow(boxes.back().text);
    EXPECT_NE(text.find("could not be verified"), std::string::npos) << text;
    EXPECT_NE(text.find(plat::Format("0x%08x", kMain)), std::string::npos) << text;
    EXPECT_FALSE(r.SuccessShown());
    EXPECT_EQ(r.Sent(boot::kCmdEnd), 0u);
    EXPECT_EQ(r.c->CurrentMode(), sim::Mode::kBootLoader);
    // The first refused read ends it: only the image's first address is asked for. Within the
    // read's five attempts a refusal is not sent again, a silence is: sent once, again twice.
    size_t reads = 0;
    for (const HostPacket& p : r.Sent())
        if (p.command == boot::kCmdRead) {
            ++reads;
            EXPECT_EQ(p.address, kMain);
        }
    EXPECT_EQ(reads, 3u);
    // The image itself was written whole.
    EXPECT_EQ(r.c->ReadFlash(kMain, kImageBytes), pkg::PatternImage(kImageBytes, 1));
}

TEST(BootVerify, OffByDefaultReadsNothingBack) {
    VerifyRun r;
    StickCellUnlikeImage(*r.c, kMain + 10, pkg::PatternImage(kImageBytes, 1)[10]);
    r.Update(MainOnly(), /*verify=*/false);
    EXPECT_TRUE(r.SuccessShown());
    EXPECT_EQ(r.Sent(boot::kCmdRead), 0u);
    EXPECT_EQ(r.h.dlg->m_VerifyResult, VerifyResult::kNotRun);
    for (const auto& phase : r.h.host.PhaseHistory()) {
        EXPECT_NE(phase.phase, UpdatePhase::kVerifying);
    }
}

TEST(BootVerify, AVersionWordInsideTheImageIsExpectedWhereItWasWritten) {
    // An image from the start of flash covers the version word at 0x08000034, which the boot
    // loader rewrites after the image: the flash then differs from the package there, rightly.
    const auto image = pkg::PatternImage(200, 3);
    const uint32_t version = 0x00020071;
    VerifyRun r;
    r.Update(PackageBuilder().Main(image, version, 0x08000000).Bytes());
    EXPECT_TRUE(r.SuccessShown());
    EXPECT_EQ(r.h.dlg->m_VerifyResult, VerifyResult::kMatched);
    EXPECT_EQ(r.c->CurrentVersion(), version);
}

TEST(BootVerify, ALateReplyIsWaitedForOrReadAgainButNeverTakenForTheNextRead) {
    // 1000 bytes in 22 reads of 46, and one of the version word.
    constexpr size_t kReads = 23;
    struct Case {
        const char* what;
        uint32_t lateMs;
        size_t reads;
    } cases[] = {
        // Within the read-back's time-out: simply waited for (the flashing's 10 ms would have
        // sent the read again and had it answered twice).
        {"30 ms late", 30, kReads},
        // Past it: the read is sent again and answered twice, so one reply is left over; the
        // next read drops it before it asks, so nothing differs and nothing is read again.
        {"250 ms late", 250, kReads + 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        VerifyRun r;
        sim::Fault late;
        late.kind = sim::Fault::Kind::kLateReply;
        late.command = boot::kCmdRead;
        late.value = k.lateMs;
        r.c->AddFault(late);
        r.Update(MainOnly());
        EXPECT_EQ(r.h.dlg->m_VerifyResult, VerifyResult::kMatched);
        EXPECT_TRUE(r.SuccessShown());
        EXPECT_EQ(r.Sent(boot::kCmdRead), k.reads);
        EXPECT_FALSE(r.h.DebugContains("differs; reading it again"));
    }
}

}  // namespace
