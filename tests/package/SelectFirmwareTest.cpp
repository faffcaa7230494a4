// Choosing a package: which image is taken for the connected controller, what the dialog keeps
// of it, the version question, and every way the choice can end without an image.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "app/globals.h"
#include "package/PackageCheck.h"
#include "platform/Trace.h"
#include "tests/support/Harness.h"
#include "tests/support/PackageBuilder.h"

namespace {

using orvtest::PackageBuilder;

// Drives the dialog's SelectFirmwareFile against a simulated controller and checks what it leaves
// behind. A test builds package bytes, Select hands them to the harness as the chosen file, and
// the outcome is read from the dialog's fields, the g_ globals and the boxes recorded by h.host.
// SetUp must have plugged in and started the controller first, because a record is matched against
// the product and type it reports. The harness lives for one test, so boxes and dialog fields
// carry over between the cases of a loop inside that test.
class SelectFirmware : public ::testing::Test {
  protected:
    void SetUp() override {
        h.Plug(sim::ControllerConfig{});  // reports product 0x2002, type 1
        h.Start();
        // A fatal failure here keeps the test body from running, so no test goes on to match
        // records against a controller that was not recognised.
        ASSERT_EQ(h.dlg->m_ProductId, orvtest::kSimProductId);
    }
    int Select(const std::vector<uint8_t>& package) {
        h.ChoosePackage(package);
        return h.dlg->SelectFirmwareFile();
    }
    // Taking the array by reference to exactly 28 bytes, the size of a record header, makes the
    // compiler reject a buffer of another size.
    static bool AllZero(const uint8_t (&bytes)[28]) {
        for (uint8_t b : bytes)
            if (b) return false;
        return true;
    }

    orvtest::Harness h;
};

TEST_F(SelectFirmware, OneMatchingRecordIsTakenAndConfirmed) {
    const auto image = pkg::PatternImage(300, 1);
    const auto bytes = PackageBuilder().Main(image, 0x00030069, 0x08004000).Bytes();
    ASSERT_EQ(Select(bytes), 1);
    // The only record starts at offset 0, so its image begins right after the 28-byte header.
    EXPECT_EQ(h.dlg->m_FwFileOffset, 28u);
    EXPECT_EQ(h.dlg->m_FwLength, 300u);
    EXPECT_EQ(h.dlg->m_FwAddress, 0x08004000u);
    EXPECT_EQ(h.dlg->m_FwVersion, 0x00030069u);  // the whole word once confirmed
    EXPECT_EQ(h.dlg->m_FwWritten, 0u);
    // The header is kept byte for byte as it stands in the file, not rebuilt from the parsed
    // fields.
    EXPECT_EQ(std::memcmp(h.dlg->m_FwHeader, bytes.data(), 28), 0);
    // The package is 28 + 300 = 328 bytes, far below the 64 KiB from which a wireless image is
    // looked for.
    EXPECT_EQ(g_bHasBleImage.load(), 0);
    EXPECT_TRUE(AllZero(h.dlg->m_BleHeader));
    // The time-out falls to 10 only when the choice is accepted; after a declined question it is
    // still 200.
    EXPECT_EQ(h.dlg->m_hid.m_ReadTimeout, 10u);
    EXPECT_EQ(g_UpdateStep.load(), 3);  // boot-loader mode sends no header

    const auto requests = h.host.FileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].filter, CUpdateDlg::LoadText(3) + L"(*.dat)|*.dat||");
    EXPECT_EQ(requests[0].defaultExt, L"*.*");
    EXPECT_EQ(requests[0].flags, plat::kOfnHideReadOnly | plat::kOfnOverwritePrompt);
}

TEST_F(SelectFirmware, TheMatchingRecordIsFoundBehindOthersAndTheFirstMatchWins) {
    // One record differs from the controller only in the model and the other only in the type, so
    // a match on either half alone would take the wrong one.
    pkg::ImageRecord otherModel, otherType;
    otherModel.productId = 0x2004;
    otherModel.deviceType = 1;
    otherModel.body = pkg::PatternImage(333, 2);
    otherType.productId = orvtest::kSimProductId;
    otherType.deviceType = 2;
    otherType.body = pkg::PatternImage(45, 3);
    const auto bytes = PackageBuilder()
                           .Record(otherModel)
                           .Record(otherType)
                           .Main(pkg::PatternImage(90, 4), 105)
                           .Main(pkg::PatternImage(50, 5), 200)
                           .Bytes();
    ASSERT_EQ(Select(bytes), 1);
    // Records follow each other with no padding, even after odd lengths: 28 + 333 = 361, then 28 +
    // 45 = 73 more, then the third header, which puts the image at 462. The fourth record matches
    // as well but comes later, so its version 200 must not show up.
    EXPECT_EQ(h.dlg->m_FwFileOffset, 28 + 333 + 28 + 45 + 28u);
    EXPECT_EQ(h.dlg->m_FwLength, 90u);
    EXPECT_EQ(h.dlg->m_FwVersion, 105u);
}

TEST_F(SelectFirmware, TheVersionQuestionShowsBetaNumbersOnlyWhenThereIsOne) {
    g_CurDevVersion = kVersionUnknown;  // nothing to show beside it, nothing to warn of
    // The low 16 bits of the word are the version times 100 and the high 16 bits the beta number:
    // 0x00030069 has 0x69 = 105 below and 3 above, giving 1.05 beta3. A high half of zero adds no
    // beta text, and 100 keeps both decimals as 1.00.
    struct Case {
        uint32_t word;
        std::wstring shown;
    } cases[] = {
        {105, L" 1.05\n"},
        {0x00030069, L" 1.05 beta3\n"},
        {100, L" 1.00\n"},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(Select(PackageBuilder().Main(pkg::PatternImage(10, 1), k.word).Bytes()), 1);
        // Boxes pile up over the three passes, so the last one belongs to the selection just made.
        const auto box = h.host.Boxes().back();
        EXPECT_EQ(box.text, CUpdateDlg::LoadText(5) + k.shown);
        EXPECT_EQ(box.caption, CUpdateDlg::LoadText(6));
        EXPECT_EQ(box.type, plat::kMbOkCancel);
    }
}

// The controller's version stands beside the package's. A package that is not newer is warned
// of first, on its own, in a box whose Enter is Cancel, older and reinstall each in its own
// words; only a yes to it leads to the version question, which stays as it is. The same version
// on a boot loader is an update cut short: no warning.
TEST_F(SelectFirmware, APackageThatIsNotNewerIsWarnedOfBeforeTheVersionQuestion) {
    const std::wstring caption = CUpdateDlg::LoadText(6);
    const std::wstring older = plat::Widen(
        "Warning: the package's firmware 1.00 is older than the controller's 1.02. Nothing has "
        "been written yet. Go on only if you mean to go back to it; Cancel leaves the controller "
        "as it is.");
    const std::wstring reinstall = plat::Widen(
        "Warning: the package's firmware 1.02 is the version the controller already runs. "
        "Nothing has been written yet. Go on only if you mean to write the same firmware again; "
        "Cancel leaves the controller as it is.");
    struct Case {
        const char* what;
        // 0x64, 0x66 and 0x69 read as 1.00, 1.02 and 1.05. 0x00020069 is 1.05 beta2: as a plain
        // number it is larger than 0x69, yet the release 0x69 must count as newer than its beta,
        // so the words cannot simply be compared.
        uint32_t current;
        uint32_t package;
        // Matters when the versions are equal: 0x66 on 0x66 goes straight to the question on a
        // boot loader but brings the reinstall warning on application firmware. An older package
        // is warned of in both modes.
        bool bootLoader;
        std::wstring warning;  // empty: none
        // Read only when a warning is expected; rows without one leave it 0.
        int warningAnswer;
        std::wstring question;  // after text 5; empty: not asked
        int result;
    } cases[] = {
        {"newer", 0x66, 0x69, true, L"", 0, L" 1.05 and current is 1.02\n", 1},
        {"newer release of a beta", 0x00020069, 0x69, true, L"", 0,
         L" 1.05 and current is 1.05 beta2\n", 1},
        {"the same, boot loader", 0x66, 0x66, true, L"", 0, L" 1.02 and current is 1.02\n", 1},
        {"older, written anyway", 0x66, 0x64, true, older, plat::kIdOk,
         L" 1.00 and current is 1.02\n", 1},
        {"older, cancelled", 0x66, 0x64, true, older, plat::kIdCancel, L"", 0},
        {"older, application firmware", 0x66, 0x64, false, older, plat::kIdCancel, L"", 0},
        {"the same, application firmware, cancelled", 0x66, 0x66, false, reinstall, plat::kIdCancel,
         L"", 0},
        {"the same, application firmware, reinstalled", 0x66, 0x66, false, reinstall, plat::kIdOk,
         L" 1.02 and current is 1.02\n", 1},
        {"not reported", kVersionUnknown, 0x64, true, L"", 0, L" 1.00\n", 1},
        {"erased version word", kVersionBlank, 0x64, true, L"", 0, L" 1.00\n", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // SetUp ran once for the whole table, so the version and the mode are set by hand for each
        // row.
        g_CurDevVersion = k.current;
        g_bBootMode = k.bootLoader ? 1 : 0;
        // A row that ended in 1 left the time-out at 10. Putting it back to 200 lets the last
        // check of this pass tell an untouched value from a changed one.
        h.dlg->m_hid.SetReadTimeout(200);
        std::vector<plat::ScriptedHost::Box> asked;
        const bool warned = !k.warning.empty();
        // The box is recorded before the answer is chosen, so a size of 1 means the first box,
        // which is the warning if the row expects one; later boxes get OK. The responder refers to
        // locals of this pass, so each pass installs its own before it calls Select.
        h.host.SetBoxResponder([&](const plat::ScriptedHost::Box& box) {
            asked.push_back(box);
            return warned && asked.size() == 1 ? k.warningAnswer : plat::kIdOk;
        });
        EXPECT_EQ(Select(PackageBuilder().Main(pkg::PatternImage(10, 1), k.package).Bytes()),
                  k.result);

        // With the warning taken off the front, what remains must be the version question alone,
        // or nothing if the warning was cancelled.
        std::vector<plat::ScriptedHost::Box> questions = asked;
        if (warned) {
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked[0].text, k.warning);
            EXPECT_EQ(asked[0].caption, caption);
            EXPECT_EQ(asked[0].type,
                      plat::kMbOkCancel | plat::kMbDefButton2 | plat::kMbIconWarning);
            questions.erase(questions.begin());
        }
        // The exact count also catches a question asked twice, or one asked after Cancel.
        ASSERT_EQ(questions.size(), k.question.empty() ? 0u : 1u);
        if (!k.question.empty()) {
            EXPECT_EQ(questions[0].text, CUpdateDlg::LoadText(5) + k.question);
            EXPECT_EQ(questions[0].type, plat::kMbOkCancel);
        }
        // Nothing changes for the update before both are answered OK.
        EXPECT_EQ(h.dlg->m_hid.m_ReadTimeout, k.result == 1 ? 10u : 200u);
    }
}

TEST_F(SelectFirmware, OnlyAPackageOfAtLeast64KiBIsSearchedForAWirelessImage) {
    // The wireless record sits where it would be found, ending exactly at the size given.
    struct Case {
        // The two sizes are one byte apart, 65535 and 65536, to pin the limit as inclusive.
        uint32_t size;
        bool searched;
    } cases[] = {{0xFFFF, false}, {0x10000, true}};
    for (const Case& k : cases) {
        const auto module = pkg::PatternImage(1000, 7);
        // Two 28-byte blocks and the 1000 bytes of the module make 1056. In the larger case the
        // record starts at 65536 - 1056 = 64480, and the offset the dialog keeps is 64508, just
        // past the first block.
        const uint32_t wirelessRecord = 28 + 28 + 1000;
        const auto bytes = PackageBuilder()
                               .Main(pkg::PatternImage(500, 6))
                               .PadTo(k.size - wirelessRecord)
                               .Wireless(module, 0x00050312, 0x00020000)
                               .Bytes();
        ASSERT_EQ(bytes.size(), k.size);
        h.dlg->m_BleLength = 0xDEAD;  // what an earlier package left
        ASSERT_EQ(Select(bytes), 1) << k.size;
        // The flag follows from the package's size, not from what the search finds.
        EXPECT_EQ(g_bHasBleImage.load(), k.searched ? 1 : 0) << k.size;
        if (k.searched) {
            EXPECT_EQ(h.dlg->m_BleFileOffset, k.size - wirelessRecord + 28);
            // Only the low half of the word 0x00050312 is kept as the module's version.
            EXPECT_EQ(h.dlg->m_BleVersion, 0x0312u);
            EXPECT_EQ(h.dlg->m_BleLength, 1000u);
            EXPECT_EQ(h.dlg->m_BleAddress, 0x00020000u);
            EXPECT_FALSE(AllZero(h.dlg->m_BleHeader));
        } else {
            // Without a search the old length stays in place while the header is cleared, so
            // m_BleLength means nothing unless g_bHasBleImage is 1.
            EXPECT_EQ(h.dlg->m_BleLength, 0xDEADu);
            EXPECT_TRUE(AllZero(h.dlg->m_BleHeader));
        }
    }
}

// At 0x12000 bytes the package is searched, and finding no record is not an error. The flag is
// still 1, so it does not prove that a wireless image exists: the length of 0 and the zeroed
// header show that there is none.
TEST_F(SelectFirmware, ALargePackageWithoutAWirelessRecordStillSelects) {
    const auto bytes = PackageBuilder().Main(pkg::PatternImage(500, 6)).PadTo(0x12000).Bytes();
    ASSERT_EQ(Select(bytes), 1);
    EXPECT_EQ(g_bHasBleImage.load(), 1);
    EXPECT_EQ(h.dlg->m_BleLength, 0u);
    EXPECT_TRUE(AllZero(h.dlg->m_BleHeader));
}

TEST_F(SelectFirmware, DecliningTheVersionEndsTheChoiceAndKeepsTheReadTimeOut) {
    h.host.SetBoxResponder([](const plat::ScriptedHost::Box&) { return plat::kIdCancel; });
    EXPECT_EQ(Select(PackageBuilder().Main(pkg::PatternImage(10, 1), 0x00030069).Bytes()), 0);
    EXPECT_TRUE(h.DebugContains("MessageBox == IDCANCEL\n"));
    EXPECT_EQ(h.dlg->m_hid.m_ReadTimeout, 200u);
    // The low half is stored before the answer is known, and the whole word 0x00030069 replaces it
    // only after OK.
    EXPECT_EQ(h.dlg->m_FwVersion, 0x69u);  // only the shown half
}

TEST_F(SelectFirmware, APackageWithoutAnImageForThisControllerNamesTheControllersItIsFor) {
    pkg::ImageRecord otherModel, otherType;
    otherModel.productId = 0x2004;
    otherModel.deviceType = 1;
    otherModel.body = pkg::PatternImage(64, 1);
    otherType.productId = orvtest::kSimProductId;
    otherType.deviceType = 3;
    otherType.body = pkg::PatternImage(64, 2);
    // The message quotes the package's path, so this has to be the same path under which the
    // harness stores the chosen bytes.
    const std::string path = (std::filesystem::path(h.TempDir()) / "fw.dat").string();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // Each controller is named once however many records it has: the second case holds three
        // records but lists two controllers.
        std::string imagesFor;
    } cases[] = {
        {"another model", PackageBuilder().Record(otherModel).Bytes(), "product 0x2004 type 1"},
        {"another type of this model, and another model twice",
         PackageBuilder().Record(otherType).Record(otherModel).Record(otherModel).Bytes(),
         "product 0x2002 type 3, product 0x2004 type 1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Earlier cases left their boxes in the list, so only the growth by one counts for this
        // case.
        const size_t boxesBefore = h.host.Boxes().size();
        EXPECT_EQ(Select(k.bytes), 0);
        ASSERT_EQ(h.host.Boxes().size(), boxesBefore + 1);
        const auto box = h.host.Boxes().back();
        EXPECT_EQ(box.text, CUpdateDlg::LoadText(7) + L"\n" +
                                plat::Widen("The package " + path +
                                            " holds no image for this controller (product "
                                            "0x2002, type 1); it has images for " +
                                            k.imagesFor +
                                            ". Nothing was written to the controller; choose "
                                            "the package made for this controller."));
        EXPECT_EQ(box.caption, CUpdateDlg::LoadText(6));
        EXPECT_EQ(box.type, plat::kMbOk | plat::kMbIconError);
        // The package itself is sound and the user has already been told in the box, so nothing is
        // left here for the caller to report.
        EXPECT_TRUE(h.dlg->m_PackageProblem.empty());
        EXPECT_EQ(g_bStopUpdate.load(), 1);
    }
}

// The reverse of a package made for another controller: no box is shown, and the reason is left in
// m_PackageProblem. The second case keeps 20 of the header's 28 bytes, too few to read even one
// record.
TEST_F(SelectFirmware, APackageThatCannotBeUsedIsLeftToTheCallerToTell) {
    const auto good = PackageBuilder().Main(pkg::PatternImage(64, 1)).Bytes();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty package", {}},
        {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
    };
    for (const Case& k : cases) {
        const size_t boxesBefore = h.host.Boxes().size();
        EXPECT_EQ(Select(k.bytes), 0) << k.what;
        EXPECT_EQ(h.host.Boxes().size(), boxesBefore) << k.what;
        EXPECT_FALSE(h.dlg->m_PackageProblem.empty()) << k.what;
    }
}

TEST_F(SelectFirmware, ACancelledFileDialogOrAMissingFileEndsQuietly) {
    // An empty answer stands for a file dialog that was cancelled.
    h.host.SetFileAnswer(std::nullopt);
    EXPECT_EQ(h.dlg->SelectFirmwareFile(), 0);
    h.host.SetFileAnswer(plat::Widen(h.TempDir() + "/missing.dat"));
    EXPECT_EQ(h.dlg->SelectFirmwareFile(), 0);
    // The chosen path is stored even though no file could be opened there.
    EXPECT_EQ(h.dlg->m_FilePath, plat::Widen(h.TempDir() + "/missing.dat"));
    EXPECT_TRUE(h.host.Boxes().empty());
}

TEST_F(SelectFirmware, ARefusedPackageSaysWhyAndTheRecordTakenIsTheCheckersChoice) {
    pkg::ImageRecord lying;
    lying.productId = orvtest::kSimProductId;
    lying.deviceType = orvtest::kSimDeviceType;
    lying.body = pkg::PatternImage(64, 1);
    // The header claims 65 bytes where 64 follow, so the record runs one byte past the end of the
    // file.
    lying.lengthField = 65;
    EXPECT_EQ(Select(PackageBuilder().Record(lying).Bytes()), 0);
    EXPECT_NE(h.dlg->m_PackageProblem.find("the package is truncated: record 1"), std::string::npos)
        << h.dlg->m_PackageProblem;
    EXPECT_TRUE(h.host.Boxes().empty());  // the caller tells the user

    // A sound package: the problem is cleared and the record taken is the one the package check
    // names for this controller.
    pkg::ImageRecord otherType = lying;
    otherType.deviceType = 2;
    // The record was copied from the lying one; dropping the override gives it its true length
    // again, so only its type keeps it from being taken.
    otherType.lengthField.reset();
    const auto bytes = PackageBuilder()
                           .Record(otherType)
                           .Main(pkg::PatternImage(80, 2), 0x70)
                           .Main(pkg::PatternImage(90, 3), 0x71)
                           .Bytes();
    ASSERT_EQ(Select(bytes), 1);
    EXPECT_TRUE(h.dlg->m_PackageProblem.empty());
    // The same bytes are inspected separately, so the dialog and the package check must agree on
    // the first match: the second record, with its image at 28 + 64 + 28 = 120 and 80 bytes long.
    pkg::MemorySource source(bytes);
    const pkg::PackageReport report = pkg::InspectPackage(source);
    const pkg::PackageRecord* expected =
        pkg::RecordForController(report, {orvtest::kSimProductId, orvtest::kSimDeviceType});
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(h.dlg->m_FwFileOffset, expected->bodyOffset);
    EXPECT_EQ(h.dlg->m_FwLength, expected->imageLength);
}

#ifndef _WIN32
TEST_F(SelectFirmware, AFifoChosenAsThePackageIsRefusedWithoutWaitingForAWriter) {
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a wrong open would hang this test rather than fail it.
    const std::string fifo = h.TempDir() + "/pipe.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    h.host.SetFileAnswer(plat::Widen(fifo));
    EXPECT_EQ(h.dlg->SelectFirmwareFile(), 0);
    EXPECT_NE(h.dlg->m_PackageProblem.find("not a regular file (a FIFO)"), std::string::npos)
        << h.dlg->m_PackageProblem;
}
#endif

}  // namespace
