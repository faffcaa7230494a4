// Whole updates of a controller in boot-loader mode against the simulated controller, in
// virtual time: the images land byte for byte, nothing is written past them, and every failure
// ends the update with the failure text, without the end command and without a false success.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "app/globals.h"
#include "app/resource.h"
#include "boot/BootProtocol.h"
#include "platform/Trace.h"
#include "tests/boot/BootTestSupport.h"

namespace {

using boottest::HostPacket;
using boottest::Only;
using orvtest::PackageBuilder;
using sim::Fault;

// The failure texts expected below spell these addresses out: 0x08004000 for the main image and
// 0x80020000 for the module. Changing the support constants would break those texts.
constexpr uint32_t kMain = orvtest::kMainFlashAddress;
// Bit 31 marks an address as lying in the module's flash, so 0x00020000 in the package becomes
// 0x80020000 in the packets. ModulePackets tells the two chips apart by this bit.
constexpr uint32_t kModule = orvtest::kBleFlashAddress | 0x80000000u;
// Page size used to work out how much erased flash follows an image: a 1000-byte image leaves 2048
// - 1000 = 1048 bytes of its page at 0xFF.
constexpr uint32_t kMainPage = 0x800;

// Rounds up to whole packets of at most 46 bytes: 100 bytes take 3 chunks, 1000 take 22 and 3000
// take 66. The fault positions below are counted with it, so it must agree with how the updater
// cuts an image.
uint32_t Chunks(uint32_t length) { return (length + 45) / 46; }

// One program run with one controller in boot-loader mode, identified and ready.
class Session {
  public:
    // The controller is plugged in before the start so that it is already identified when the
    // constructor returns. The mark is taken last: the reports of the identification stay below it
    // and do not count as part of the update.
    Session() {
        c = &h.Plug(sim::ControllerConfig{});
        h.Start();
        EXPECT_TRUE(h.dlg->m_bInfoShown);
        mark = boottest::HostReports(*c);
    }

    // The package has to be chosen first, since pressing the button starts the update with it. The
    // tests inspect boxes, packets and flash as soon as this returns.
    void Run(const std::vector<uint8_t>& package) {
        h.ChoosePackage(package);
        h.PressUpdateAndWait();
    }
    // Decodes the reports afresh on each call, from the mark on, so a copy taken before Run does
    // not grow with the update.
    std::vector<HostPacket> Sent() const { return boottest::HostPackets(*c, mark); }
    // Report number of the update's `n`-th output report (1: the first erase packet).
    int UpdateReport(int n) const { return static_cast<int>(mark) + n; }

    // A package with a wireless image large enough to be searched for one.
    std::vector<uint8_t> WirelessPackage() const {
        // The padding puts the wireless record's header at offset 0x10000, whatever the main
        // image's size. The two version words, 0x69 and 0x0312, differ so that a mix-up would show
        // in the controller's flash.
        return PackageBuilder()
            .Main(mainImage, 0x00000069)
            .PadTo(0x10000)
            .Wireless(moduleImage, 0x0312)
            .Bytes();
    }

    // Checks the user's view (box, label, progress bar) as well as the controller's. An ASSERT in
    // here leaves only this helper; the calling test carries on with its own checks.
    void ExpectSuccess() {
        const auto boxes = h.host.Boxes();
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().text, boottest::SuccessText());
        EXPECT_EQ(boxes.back().caption, CUpdateDlg::LoadText(6));
        EXPECT_EQ(boxes.back().type, plat::kMbOk | plat::kMbIconInformation);
        // Looks through all boxes, not just the last: a failure box followed by a success box must
        // not pass.
        EXPECT_TRUE(boottest::BoxesStartingWith(h.host, CUpdateDlg::LoadText(7)).empty());
        EXPECT_TRUE(h.host.GetItem(IDC_DONE_LABEL).visible);
        const auto progress = h.host.ProgressHistory(IDC_PROGRESS);
        // Guards the index below, which would wrap around on a history of fewer than two entries.
        ASSERT_GE(progress.size(), 2u);
        // The bar is set back to 0 once the update is over, so the full 100 is the entry before
        // the last.
        EXPECT_EQ(progress[progress.size() - 2], 100);
        EXPECT_EQ(progress.back(), 0);
        EXPECT_EQ(boottest::Count(Sent(), boot::kCmdEnd), 1u);
        // The stop flag is also left at 1 by an update that ended well; it does not by itself mean
        // that someone stopped it.
        EXPECT_EQ(g_bStopUpdate.load(), 1);
        // The streamed front() is evaluated only when the expectation fails, that is, when there
        // is a violation to print.
        EXPECT_TRUE(c->Violations().empty()) << c->Violations().front();
    }

    // The failure box with `reason` in it, nothing that looks like success, no end command.
    void ExpectFailure(const std::string& reason) {
        // The newline makes the match exact: the failure text must be a line of its own with the
        // reason below it.
        const auto failures = boottest::BoxesStartingWith(h.host, CUpdateDlg::LoadText(7) + L"\n");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].caption, CUpdateDlg::LoadText(6));
        // Searches for the reason as a part of the text, so callers may pass just the telling
        // piece of a longer message.
        EXPECT_NE(failures[0].text.find(plat::Widen(reason)), std::wstring::npos)
            << plat::Narrow(failures[0].text);
        ExpectNoSuccess();
    }

    // Used on its own by tests whose update ends without the usual failure box. The controller
    // must still be in its boot loader, because without the end command nothing has told it to
    // leave.
    void ExpectNoSuccess() {
        for (const auto& box : h.host.Boxes()) EXPECT_NE(box.text, boottest::SuccessText());
        EXPECT_FALSE(h.host.GetItem(IDC_DONE_LABEL).visible);
        EXPECT_EQ(boottest::Count(Sent(), boot::kCmdEnd), 0u);
        EXPECT_EQ(c->CurrentMode(), sim::Mode::kBootLoader);
    }

    // Erases and image writes of the wireless module (its version word is a parameter write).
    std::vector<HostPacket> ModulePackets() const {
        std::vector<HostPacket> out;
        // The version word's address, 0x80010004, has bit 31 set too, so the address alone would
        // let that parameter write through.
        for (const HostPacket& p : Sent())
            if (p.address & 0x80000000u && p.command != boot::kCmdWriteParam) out.push_back(p);
        return out;
    }

    orvtest::Harness h;
    // Points at the controller that the harness handed out in the constructor; it is not owned
    // here and is used only while h lives.
    sim::Controller* c = nullptr;
    size_t mark = 0;
    // Different lengths and pattern seeds keep the two images apart, so a chunk of one written in
    // place of the other fails the flash comparison.
    std::vector<uint8_t> mainImage = pkg::PatternImage(1000, 1);
    std::vector<uint8_t> moduleImage = pkg::PatternImage(3000, 2);
};

TEST(BootUpdate, TheMainImageLandsWholeAndNothingBehindIt) {
    const auto image = pkg::PatternImage(1000, 1);
    pkg::ImageRecord following;  // package bytes right behind the image
    following.productId = 0x2004;
    // Zeros rather than 0xFF: bytes written past the image's end would otherwise look just like
    // erased flash.
    following.body = std::vector<uint8_t>(200, 0x00);
    struct Case {
        const char* what;
        std::vector<uint8_t> package;
    } cases[] = {
        {"image last in the package", PackageBuilder().Main(image, 0x00030069).Bytes()},
        {"image followed by another record",
         PackageBuilder().Main(image, 0x00030069).Record(following).Bytes()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Session s;
        s.Run(k.package);
        s.ExpectSuccess();
        EXPECT_EQ(s.c->ReadFlash(kMain, 1000), image);
        // The rest of the erased page stays erased.
        const uint32_t rest = kMainPage - 1000 % kMainPage;
        // Reads 1048 bytes from kMain + 1000 to the end of the page. In the second case an overrun
        // would have left the next record's header or zeros here.
        EXPECT_EQ(s.c->ReadFlash(kMain + 1000, rest), std::vector<uint8_t>(rest, 0xFF));
        EXPECT_EQ(s.c->CurrentVersion(), 0x00030069u);
        EXPECT_TRUE(s.ModulePackets().empty());
    }
}

TEST(BootUpdate, TheWirelessImageLandsAfterTheMainImage) {
    Session s;
    s.Run(s.WirelessPackage());
    s.ExpectSuccess();
    EXPECT_EQ(s.c->ReadFlash(kMain, 1000), s.mainImage);
    EXPECT_EQ(s.c->ReadFlash(kModule, 3000), s.moduleImage);
    // The version 0x0312 is stored low byte first, hence 0x12 and then 0x03.
    EXPECT_EQ(s.c->ReadFlash(boot::kBleVersionAddress, 2), (std::vector<uint8_t>{0x12, 0x03}));
    EXPECT_EQ(s.c->CurrentVersion(), 0x69u);
    const auto erases = Only(s.Sent(), boot::kCmdErase);
    ASSERT_FALSE(erases.empty());
    // The first erase is for the main chip and the last for the module, which fixes the order of
    // the two phases.
    EXPECT_EQ(erases.front().address, kMain);
    EXPECT_EQ(erases.back().address, kModule);
    EXPECT_EQ(erases.back().total, 3000u);
    // The progress bar moves through both images and never back until the end.
    const auto progress = s.h.host.ProgressHistory(IDC_PROGRESS);
    // Stops before the last entry, which is the reset to 0 and would count as a step back.
    for (size_t i = 1; i + 1 < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);
}

TEST(BootUpdate, ChunksOfA100ByteImageAreCutAtItsEnd) {
    Session s;
    const auto image = pkg::PatternImage(100, 9);
    const auto module = pkg::PatternImage(100, 10);
    // The module image gets its own address, 0x00010000, so the packets must follow the package
    // and not the usual 0x00020000.
    s.Run(PackageBuilder().Main(image).PadTo(0x10000).Wireless(module, 0x0312, 0x00010000).Bytes());
    s.ExpectSuccess();
    const auto writes = Only(s.Sent(), boot::kCmdWriteImage);
    // Both images are cut into 46 + 46 + 8 bytes, but their totals differ: each main chunk repeats
    // the full 100, while a module chunk gives what is left from its own start, 100, then 54, then
    // 8.
    struct Expected {
        uint32_t address, length, total, from;
    } expected[] = {
        {kMain, 46, 100, 0},      {kMain + 46, 46, 100, 46}, {kMain + 92, 8, 100, 92},
        {0x80010000, 46, 100, 0}, {0x8001002E, 46, 54, 46},  {0x8001005C, 8, 8, 92},
    };
    // Has to stop the test on a wrong count, since the loop indexes the expected table by the
    // number of the write.
    ASSERT_EQ(writes.size(), std::size(expected));
    for (size_t i = 0; i < writes.size(); ++i) {
        const Expected& e = expected[i];
        // The first three writes come from the main image and the others from the module's; the
        // seeds 9 and 10 make their bytes differ.
        const auto& source = i < 3 ? image : module;
        EXPECT_EQ(writes[i].address, e.address) << i;
        EXPECT_EQ(writes[i].length, e.length) << i;
        EXPECT_EQ(writes[i].total, e.total) << i;
        EXPECT_EQ(writes[i].data,
                  std::vector<uint8_t>(source.begin() + e.from, source.begin() + e.from + e.length))
            << i;
    }
    const auto erases = Only(s.Sent(), boot::kCmdErase);
    EXPECT_EQ(erases.back().address, 0x80010000u);
    EXPECT_EQ(erases.back().total, 100u);
}

// Each case breaks one step of the main phase for good, using a package that also holds a module
// image, so a phase that wrongly went on would show up as module packets. In the texts 0x3e8 is
// the whole 1000-byte image and 0x2e one 46-byte chunk.
TEST(BootUpdate, AMainFailureEndsTheUpdateBeforeTheWirelessPhase) {
    struct Case {
        const char* what;
        Fault::Kind kind;
        uint16_t command;
        std::string reason;
    } cases[] = {
        {"erase never done", Fault::Kind::kBadStatus, boot::kCmdErase,
         "Failed to erase 0x3e8 bytes at 0x08004000: no done reply after 20 polls"},
        {"erase busy for good", Fault::Kind::kBusy, boot::kCmdErase,
         "Failed to erase 0x3e8 bytes at 0x08004000: still busy after 60 s"},
        {"chunk never acknowledged", Fault::Kind::kNoReply, boot::kCmdWriteImage,
         "Failed to write 0x2e bytes at 0x08004000: not acknowledged after 10 attempts"},
        {"version word not written", Fault::Kind::kNoReply, boot::kCmdWriteParam,
         "Failed to write the firmware version word at 0x08000034"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Session s;
        // The fault is set from the first report of the update on and picks its step by the
        // command, so the steps before it run normally.
        s.c->AddFault(Fault{k.kind, s.UpdateReport(1), k.command, -1});
        s.Run(s.WirelessPackage());
        s.ExpectFailure(k.reason);
        EXPECT_TRUE(s.ModulePackets().empty());
        EXPECT_TRUE(s.h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);  // ready to try again
    }
}

TEST(BootUpdate, AnUnacknowledgedMainChunkIsTriedTenTimesAtTheSameAddress) {
    Session s;
    // Three reports belong to the erase, so report 3 + 5 carries the fifth chunk. Its offset is 4
    // * 46 = 184 = 0xb8, which gives the 0x080040b8 in the text.
    s.c->AddFault(Fault{Fault::Kind::kNoReply, s.UpdateReport(3 + 5), boot::kCmdWriteImage, -1});
    s.Run(PackageBuilder().Main(s.mainImage).Bytes());
    s.ExpectFailure("Failed to write 0x2e bytes at 0x080040b8: not acknowledged after 10 attempts");
    const auto writes = Only(s.Sent(), boot::kCmdWriteImage);
    // Four chunks acknowledged at the first try, then ten attempts at the fifth and nothing after
    // them.
    ASSERT_EQ(writes.size(), 4u + 10u);
    for (size_t i = 4; i < writes.size(); ++i) EXPECT_EQ(writes[i].address, kMain + 4 * 46);
}

TEST(BootUpdate, AWirelessChunkThatFailsTenTimesIsAFailureNotASuccess) {
    Session s;
    // Counts up to the module's first chunk: 3 erase reports, 22 main chunks, 1 version word and 3
    // module erase reports come first, so it is report 30. Starting earlier would hit the main
    // image, which is written with the same command.
    const int moduleChunks = s.UpdateReport(3 + Chunks(1000) + 1 + 3 + 1);
    s.c->AddFault(Fault{Fault::Kind::kNoReply, moduleChunks, boot::kCmdWriteImage, -1});
    s.Run(s.WirelessPackage());
    s.ExpectFailure("Failed to write 0x2e bytes at 0x80020000: not acknowledged after 10 attempts");
    EXPECT_EQ(s.c->ReadFlash(kMain, 1000), s.mainImage);  // the main phase did complete
    EXPECT_EQ(Only(s.ModulePackets(), boot::kCmdWriteImage).size(), 10u);
}

TEST(BootUpdate, AWirelessVersionWordThatIsNotWrittenIsAFailure) {
    Session s;
    // Report 26 is the main version word, so the fault starts at 27. Both version words go out
    // with the same command, and an earlier start would fail the main one instead.
    const int afterMainVersion = s.UpdateReport(3 + Chunks(1000) + 2);
    s.c->AddFault(Fault{Fault::Kind::kNoReply, afterMainVersion, boot::kCmdWriteParam, -1});
    s.Run(s.WirelessPackage());
    s.ExpectFailure("Failed to write the wireless module's version word at 0x80010004");
    // The version word comes after the image, so the whole module image is already in flash when
    // this step fails.
    EXPECT_EQ(s.c->ReadFlash(kModule, 3000), s.moduleImage);
}

TEST(BootUpdate, AFailedWirelessEraseKeepsItsOwnBox) {
    Session s;
    // The module's first erase report, number 27, right after the main version word. The main
    // erase uses the same command and must be past by then.
    const int moduleErase = s.UpdateReport(3 + Chunks(1000) + 2);
    s.c->AddFault(Fault{Fault::Kind::kBadStatus, moduleErase, boot::kCmdErase, -1});
    s.Run(s.WirelessPackage());
    const auto boxes = s.h.host.Boxes();
    ASSERT_FALSE(boxes.empty());
    // rfind with position 0 tests for a prefix. The length 0xbb8 is the module image's 3000 bytes.
    EXPECT_EQ(
        boxes.back().text.rfind(L"Boot erase ble flash error<address:0x80020000 len:0xbb8>\n", 0),
        0u);
    EXPECT_NE(boxes.back().text.find(L"try the update again"), std::wstring::npos);
    EXPECT_FALSE(boxes.back().caption.has_value());
    EXPECT_EQ(boxes.back().type, plat::kMbOk | plat::kMbIconError);
    // This failure has its own text and no caption, so ExpectFailure would not fit; the absence of
    // the usual box is checked instead.
    EXPECT_TRUE(boottest::BoxesStartingWith(s.h.host, CUpdateDlg::LoadText(7)).empty());
    s.ExpectNoSuccess();
}

TEST(BootUpdate, APackageWhoseImagesDoNotFitIsRefusedBeforeTheControllerIsTouched) {
    const auto image = pkg::PatternImage(1000, 1);
    pkg::ImageRecord longMain;
    longMain.productId = orvtest::kSimProductId;
    longMain.deviceType = orvtest::kSimDeviceType;
    longMain.address = kMain;
    longMain.body = image;
    // Announces one byte more than the body has. The 28-byte header and 1000 bytes make a file of
    // 0x404 bytes, while 28 + 1001 would need 0x405.
    longMain.lengthField = 1001;
    pkg::ImageRecord emptyMain = longMain;
    emptyMain.body.clear();
    // Drops the 1001 copied from longMain; otherwise the record would be refused as truncated and
    // not as empty.
    emptyMain.lengthField.reset();
    pkg::ImageRecord longModule = pkg::WirelessRecord(0x0312, 0x20000, pkg::PatternImage(3000, 2));
    longModule.lengthField = 3001;
    struct Case {
        const char* what;
        std::vector<uint8_t> package;
        std::string reason;
    } cases[] = {
        {"main image past the end", PackageBuilder().Record(longMain).Bytes(),
         "The package was refused: the package is truncated: record 1 (header at offset 0x0) "
         "announces 0x3e9 bytes from offset 0x1c, but the file ends at 0x404"},
        {"empty main image", PackageBuilder().Record(emptyMain).Bytes(),
         "The package's image for this controller is empty"},
        // Read as counting the leading bytes, the module record would leave 27 bytes behind:
        // a module image cut short cannot be told from that.
        {"wireless image past the end",
         PackageBuilder().Main(image).PadTo(0x10000).Record(longModule).Bytes(),
         "The package was refused: the package is truncated: the wireless module's record 3 "
         "(header at offset 0x10000) announces 0xbb9 bytes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Session s;
        s.Run(k.package);
        s.ExpectFailure(k.reason);
        // Not even an erase may go out: once the flash is erased, a refusal would leave the
        // controller without its old firmware.
        EXPECT_TRUE(s.Sent().empty());
    }
}

// The module record's header length may or may not count the 28 leading bytes of its body;
// where the package ends decides which, and only the module image itself is ever flashed.
TEST(BootUpdate, TheModuleImageLandsWholeUnderEitherReadingOfItsLength) {
    pkg::ImageRecord following;
    following.productId = 0x2004;
    following.body = std::vector<uint8_t>(300, 0x00);
    struct Case {
        const char* what;
        bool lengthCountsLeadingBytes;
        bool recordFollows;
        const char* trace;
    } cases[] = {
        {"length counts the image only, module record last", false, false,
         "counts only the module image"},
        {"length counts the leading bytes, module record last", true, false,
         "counts the 28 leading bytes too"},
        {"length counts the leading bytes, another record follows", true, true,
         "counts the 28 leading bytes too"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Session s;
        pkg::ImageRecord module =
            pkg::WirelessRecord(0x0312, orvtest::kBleFlashAddress, s.moduleImage);
        // The other reading of the field: 3028 instead of 3000 for the very same body.
        if (k.lengthCountsLeadingBytes) module.lengthField = 28 + 3000;
        PackageBuilder b;
        b.Main(s.mainImage).PadTo(0x10000).Record(module);
        if (k.recordFollows) b.Record(following);
        s.Run(b.Bytes());
        s.ExpectSuccess();
        EXPECT_EQ(s.c->ReadFlash(kModule, 3000), s.moduleImage);
        // Nothing behind the image: the rest of the module's page stays erased.
        EXPECT_EQ(s.c->ReadFlash(kModule + 3000, 0x1000 - 3000),
                  std::vector<uint8_t>(0x1000 - 3000, 0xFF));
        const auto modulePackets = s.ModulePackets();
        ASSERT_FALSE(modulePackets.empty());
        EXPECT_EQ(modulePackets.front().command, boot::kCmdErase);
        // The erase must announce 3000 under either reading: 3028 would take the leading bytes for
        // image, and 2972 would subtract them from a length that never held them.
        EXPECT_EQ(modulePackets.front().total, 3000u);
        EXPECT_EQ(Only(modulePackets, boot::kCmdWriteImage).size(), Chunks(3000));
        // The flash looks the same under both readings, so the trace is what shows which one was
        // chosen.
        EXPECT_TRUE(s.h.DebugContains(k.trace));
    }
}

TEST(BootUpdate, APackageThatCannotBeFlashedAsItStandsIsRefusedBeforeTheErase) {
    const auto mainImage = pkg::PatternImage(1000, 1);
    const auto moduleImage = pkg::PatternImage(3000, 2);
    pkg::ImageRecord countingLead = pkg::WirelessRecord(0x0312, 0x20000, moduleImage);
    countingLead.lengthField = 28 + 3000;
    std::vector<uint8_t> cut =
        PackageBuilder().Main(mainImage).PadTo(0x10000).Record(countingLead).Bytes();
    // Leaves 28 + 2900 bytes of a record that announces 3028, so it runs past the end of the file
    // under either reading of its length.
    cut.resize(cut.size() - 100);
    pkg::ImageRecord tooShort = pkg::WirelessRecord(0x0312, 0x20000, {});
    // Less than the 28 leading bytes, so no image could remain if the length counts them.
    tooShort.lengthField = 20;
    pkg::ImageRecord following;
    following.productId = 0x2004;
    following.body = std::vector<uint8_t>(64, 0x00);
    // The main image at 0x7FFFFE00 would end at 0x800001E8, among the module's addresses. The
    // module image at 0x7FFFF800 becomes 0xFFFFF800 with bit 31 set, and adding its 0xBB8 bytes
    // overflows 32 bits to 0x3B8, which lacks the bit. An address that already has bit 31 set
    // could not be told from a marked one.
    struct Case {
        const char* what;
        std::vector<uint8_t> package;
        std::string reason;
    } cases[] = {
        {"module record cut short", cut, "the file ends at"},
        {"module length within its leading bytes",
         PackageBuilder().Main(mainImage).PadTo(0x10000).Record(tooShort).Record(following).Bytes(),
         "leaves no image behind its 28 leading bytes"},
        {"main image reaching bit 31", PackageBuilder().Main(mainImage, 0x69, 0x7FFFFE00).Bytes(),
         "reaches bit 31, where the wireless module's flash is addressed"},
        {"module address with bit 31 set",
         PackageBuilder()
             .Main(mainImage)
             .PadTo(0x10000)
             .Wireless(moduleImage, 1, 0x80020000)
             .Bytes(),
         "already has bit 31 set"},
        {"module image reaching bit 31",
         PackageBuilder()
             .Main(mainImage)
             .PadTo(0x10000)
             .Wireless(moduleImage, 1, 0x7FFFF800)
             .Bytes(),
         "would wrap into the main chip's flash"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Session s;
        s.Run(k.package);
        s.ExpectFailure(k.reason);
        EXPECT_TRUE(s.Sent().empty());
        // Asks the controller's own record of erases besides the packets sent to it.
        EXPECT_TRUE(s.c->Erases().empty());
    }
}

#ifndef _WIN32
// Opening a FIFO for reading waits for a writer; the update would hang where no stop reaches.
TEST(BootUpdate, AFifoChosenAsThePackageIsRefusedAtOnce) {
    Session s;
    const std::string fifo = s.h.TempDir() + "/pipe.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    s.h.host.SetFileAnswer(plat::Widen(fifo));
    s.h.PressUpdateAndWait();
    // The refusal takes the usual way through the failure box, so the user learns why nothing
    // happened.
    s.ExpectFailure("not a regular file (a FIFO)");
    EXPECT_TRUE(s.Sent().empty());
}
#endif

TEST(BootUpdate, NoPackageChosenSendsNothingAndShowsNothing) {
    Session s;
    // No answer stands for a file dialog that was cancelled. That is a choice and not an error, so
    // no box may appear and the button must stay usable.
    s.h.host.SetFileAnswer(std::nullopt);
    s.h.PressUpdateAndWait();
    EXPECT_TRUE(s.Sent().empty());
    EXPECT_TRUE(s.h.host.Boxes().empty());
    EXPECT_TRUE(s.h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
}

TEST(BootUpdate, AControllerUnpluggedDuringTheTransferEndsInAFailure) {
    Session s;
    // Report 3 + 5 is the fifth chunk, so the controller vanishes with its flash erased and partly
    // written.
    s.c->AddFault(Fault{Fault::Kind::kRemove, s.UpdateReport(3 + 5), -1, 1});
    s.Run(PackageBuilder().Main(s.mainImage).Bytes());
    const auto failures = boottest::BoxesStartingWith(s.h.host, CUpdateDlg::LoadText(7) + L"\n");
    EXPECT_EQ(failures.size(), 1u);
    // The checks are spelled out here because ExpectNoSuccess also wants the controller in its
    // boot loader, which is no question to ask of one that is gone.
    for (const auto& box : s.h.host.Boxes()) EXPECT_NE(box.text, boottest::SuccessText());
    EXPECT_FALSE(s.h.host.GetItem(IDC_DONE_LABEL).visible);
    // Unlike after a failed step, the button is disabled: there is no controller left to update.
    EXPECT_FALSE(s.h.host.GetItem(IDC_BTN_USB_UPDATE).enabled);
}

TEST(BootUpdate, ARemovalNoticedByTheWindowStopsTheUpdateWithAMessage) {
    Session s;
    // The responder runs while the version question is open and then answers OK, so the update is
    // confirmed with the removal flag already set. The flag must be looked at between that answer
    // and the first erase.
    s.h.host.SetBoxResponder([](const plat::ScriptedHost::Box& box) {
        // The window notices the removal while the user is still looking at the version.
        if (box.text.rfind(CUpdateDlg::LoadText(5), 0) == 0) g_bDeviceRemoved = 1;
        return plat::kIdOk;
    });
    s.Run(PackageBuilder().Main(s.mainImage).Bytes());
    s.ExpectFailure("The controller was unplugged during the update");
    EXPECT_TRUE(s.Sent().empty());
}

TEST(BootUpdate, ClosingTheWindowStopsTheUpdateQuietly) {
    Session s;
    // The close request made in here is confirmed while the outer box still waits for its own
    // answer. Both end in OK, yet the stop must win over the confirmed update.
    s.h.host.SetBoxResponder([&s](const plat::ScriptedHost::Box& box) {
        // The user closes the window and confirms while the version question is still open.
        if (box.text.rfind(CUpdateDlg::LoadText(5), 0) == 0) s.h.dlg->OnCloseRequest();
        return plat::kIdOk;
    });
    s.Run(PackageBuilder().Main(s.mainImage).Bytes());
    EXPECT_TRUE(s.Sent().empty());
    EXPECT_TRUE(boottest::BoxesStartingWith(s.h.host, CUpdateDlg::LoadText(7)).empty());
    s.ExpectNoSuccess();
    EXPECT_TRUE(s.h.host.Ended());
}

// A stop confirmed while the controller holds a packet and the host waits for its reply: the
// window's close question answered OK, or an end asked for by a signal. Every one of the steps
// after the last chunk is a write of its own, and none of them may follow the stop.
TEST(BootUpdate, AStopConfirmedAfterAnyStepWritesNothingMore) {
    enum class Stop { kCloseQuestionOk, kEndRequested };
    // The last chunks start at offsets 21 * 46 = 966 and 65 * 46 = 2990 and carry the remaining 34
    // and 10 bytes.
    const uint32_t lastMainChunk = kMain + (Chunks(1000) - 1) * 46;
    const uint32_t lastModuleChunk = kModule + (Chunks(3000) - 1) * 46;
    const struct {
        const char* after;
        bool wireless;
        bool verify;
        uint16_t command;
        uint32_t address;
        Stop stop;
    } cases[] = {
        {"the last main chunk, its version word to come", false, false, boot::kCmdWriteImage,
         lastMainChunk, Stop::kCloseQuestionOk},
        {"the last main chunk, the read-back to come", false, true, boot::kCmdWriteImage,
         lastMainChunk, Stop::kEndRequested},
        {"the main version word, the end command to come", false, false, boot::kCmdWriteParam,
         boot::kFwVersionAddress, Stop::kEndRequested},
        {"the main version word, the module to come", true, false, boot::kCmdWriteParam,
         boot::kFwVersionAddress, Stop::kCloseQuestionOk},
        {"the last module chunk, its version word to come", true, false, boot::kCmdWriteImage,
         lastModuleChunk, Stop::kEndRequested},
        {"the module version word, the end command to come", true, false, boot::kCmdWriteParam,
         boot::kBleVersionAddress, Stop::kCloseQuestionOk},
        {"the module version word, the read-back to come", true, true, boot::kCmdWriteParam,
         boot::kBleVersionAddress, Stop::kEndRequested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        Session s;
        s.h.dlg->m_bVerify = c.verify;
        bool stopped = false;
        // Runs as the controller takes in a report, before the host has its reply. The lambda
        // refers to locals of this loop pass, which live until Run has returned.
        s.c->SetReceiveHook([&](const std::vector<uint8_t>& report) {
            const uint16_t command = static_cast<uint16_t>(report[2] | report[3] << 8);
            // The command is in bytes 2 and 3, low byte first, and the address starts at byte 14.
            // Both are compared because the chunks share one command, as do the two version words.
            if (stopped || report[1] != 0x05 || command != c.command ||
                boottest::Le32(report, 14) != c.address)
                return;
            // Set before the stop is made, so a repeat of the same packet does not ask for a
            // second one.
            stopped = true;
            if (c.stop == Stop::kCloseQuestionOk) {
                s.h.dlg->OnCloseRequest();
            } else {
                s.h.dlg->RequestEnd();
            }
        });
        s.Run(c.wireless ? s.WirelessPackage() : PackageBuilder().Main(s.mainImage).Bytes());

        // If the step never came, no stop was made and the checks below would say nothing about
        // it.
        ASSERT_TRUE(stopped);
        const std::vector<HostPacket> sent = s.Sent();
        ASSERT_FALSE(sent.empty());
        // The packet that set off the stop must also be the last one sent, be it a chunk or a
        // version word.
        EXPECT_EQ(sent.back().command, c.command) << "a packet went out after the stop";
        EXPECT_EQ(sent.back().address, c.address) << "a packet went out after the stop";
        s.ExpectNoSuccess();
        // A stop that was asked for is not a failure, so it ends without the failure box even
        // though the flash is incomplete or unverified.
        EXPECT_TRUE(boottest::BoxesStartingWith(s.h.host, CUpdateDlg::LoadText(7)).empty());
        // Chunks have already gone out in each of these cases, so the window has to know that the
        // controller's flash was changed.
        EXPECT_TRUE(s.h.dlg->HasBegunWriting());
    }
}

}  // namespace
