// The package file changed on disk after it was chosen (a download still being written, a sync
// tool, another program): the update writes the bytes that were checked, or nothing of the new
// ones. Each change is made on the worker's thread at a point the update passes anyway: the
// version question, or the first chunk written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/globals.h"
#include "app/resource.h"
#include "package/PackageWriter.h"
#include "platform/Trace.h"
#include "tests/support/Harness.h"
#include "tests/support/PackageBuilder.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Change { kFlipInPlace, kTruncate, kReplaceByRename };
enum class When { kAtVersionQuestion, kAfterFirstChunk };

struct ChangeCase {
    const char* name;
    Change change;
    When when;
    bool bootLoader;
};

// Larger than a C library's read buffer, so that a file read on in chunks would see the change.
constexpr uint32_t kImageBytes = 9000;
constexpr uint32_t kAppAddress = 0x08004000;

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// What happens to the file. `other` is a package of the same shape with other image bytes.
void ChangeFile(Change change, const std::string& path, const Bytes& other) {
    namespace fs = std::filesystem;
    switch (change) {
        case Change::kFlipInPlace: {
            // The same file, written over: the inode stays, only bytes of the image change.
            std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(28 + 100);
            file.write(reinterpret_cast<const char*>(other.data() + 28 + 100), kImageBytes - 200);
            break;
        }
        case Change::kTruncate:
            fs::resize_file(path, 28 + kImageBytes / 3);
            break;
        case Change::kReplaceByRename: {
            const std::string fresh = path + ".part";
            WriteFile(fresh, other);
            fs::rename(fresh, path);
            break;
        }
    }
}

Bytes PackageFor(bool bootLoader, const Bytes& image) {
    if (bootLoader) return orvtest::PackageBuilder().Main(image, 0x0000006A).Bytes();
    pkg::ImageRecord record;  // product 0, type 0: what an application-mode session matches
    record.version = 0x0000006A;
    record.address = kAppAddress;
    record.body = image;
    return pkg::BuildPackage({record});
}

class ChosenBytes : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChosenBytes, TheUpdateWritesTheBytesThatWereChecked) {
    const ChangeCase& k = GetParam();
    const Bytes image = pkg::PatternImage(kImageBytes, 3);
    const Bytes otherImage = pkg::PatternImage(kImageBytes, 101);
    ASSERT_NE(image, otherImage);
    const Bytes package = PackageFor(k.bootLoader, image);
    const Bytes other = PackageFor(k.bootLoader, otherImage);

    orvtest::Harness h;
    sim::ControllerConfig config;
    if (!k.bootLoader) {
        config.mode = sim::Mode::kApplication;
        config.fwVersion = 0x00000069;
        config.firmwareType = 1;
    }
    sim::Controller& c = h.Plug(config);
    h.Start();
    h.dlg->m_bVerify = k.bootLoader;  // the read-back compares with the package too
    h.ChoosePackage(package);
    const std::string path = h.TempDir() + "/fw.dat";

    bool changed = false;
    const std::wstring versionQuestion = CUpdateDlg::LoadText(5);
    h.host.SetBoxResponder([&](const plat::ScriptedHost::Box& box) {
        if (k.when == When::kAtVersionQuestion && !changed &&
            box.text.rfind(versionQuestion, 0) == 0) {
            ChangeFile(k.change, path, other);
            changed = true;
        }
        return plat::kIdOk;
    });
    h.host.SetPhaseListener([&](const plat::PhaseProgress& progress) {
        if (k.when == When::kAfterFirstChunk && !changed &&
            progress.phase == plat::UpdatePhase::kWritingMain && progress.bytesDone > 0) {
            ChangeFile(k.change, path, other);
            changed = true;
        }
    });
    h.PressUpdateAndWait();

    ASSERT_TRUE(changed);
    const auto boxes = h.host.Boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().text, L"\n " + CUpdateDlg::LoadText(4) + L" \n")
        << plat::Narrow(boxes.back().text);
    EXPECT_TRUE(h.host.GetItem(IDC_DONE_LABEL).visible);
    if (k.bootLoader) {
        EXPECT_EQ(c.ReadFlash(orvtest::kMainFlashAddress, kImageBytes), image);
        EXPECT_EQ(h.dlg->m_VerifyResult, VerifyResult::kMatched);
    } else {
        EXPECT_EQ(c.ReceivedImage(), image);
        EXPECT_EQ(c.ReadFlash(kAppAddress, kImageBytes), image);
    }
    EXPECT_TRUE(c.Violations().empty()) << c.Violations().front();
}

// A front end that checked the package hands its bytes with the choice: those are selected
// from and written, whatever the file holds by then.
TEST(ChosenBytesFromTheHost, AreTheOnesSelectedFromAndWritten) {
    for (const bool bootLoader : {true, false}) {
        SCOPED_TRACE(bootLoader ? "boot loader" : "application mode");
        const Bytes onDisk = pkg::PatternImage(kImageBytes, 5);
        const Bytes checked = pkg::PatternImage(kImageBytes / 2, 6);
        orvtest::Harness h;
        sim::ControllerConfig config;
        if (!bootLoader) {
            config.mode = sim::Mode::kApplication;
            config.fwVersion = 0x00000069;
            config.firmwareType = 1;
        }
        sim::Controller& c = h.Plug(config);
        h.Start();
        h.dlg->m_bVerify = bootLoader;
        h.ChoosePackage(PackageFor(bootLoader, onDisk));
        h.host.SetFileBytes(std::make_shared<const Bytes>(PackageFor(bootLoader, checked)));
        h.PressUpdateAndWait();

        EXPECT_EQ(h.dlg->m_FwLength, checked.size());
        EXPECT_TRUE(h.host.GetItem(IDC_DONE_LABEL).visible);
        const uint32_t address = bootLoader ? orvtest::kMainFlashAddress : kAppAddress;
        EXPECT_EQ(c.ReadFlash(address, static_cast<uint32_t>(checked.size())), checked);
        if (bootLoader) {
            EXPECT_EQ(h.dlg->m_VerifyResult, VerifyResult::kMatched);
        }
        EXPECT_TRUE(c.Violations().empty()) << c.Violations().front();
    }
}

std::vector<ChangeCase> AllCases() {
    std::vector<ChangeCase> cases;
    const std::pair<const char*, Change> changes[] = {{"Flipped", Change::kFlipInPlace},
                                                      {"Truncated", Change::kTruncate},
                                                      {"Replaced", Change::kReplaceByRename}};
    for (const bool boot : {true, false}) {
        for (const auto& [name, change] : changes) {
            for (const When when : {When::kAtVersionQuestion, When::kAfterFirstChunk}) {
                cases.push_back({name, change, when, boot});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Package, ChosenBytes, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                             const ChangeCase& k = info.param;
                             return std::string(k.bootLoader ? "Boot" : "App") + k.name +
                                    (k.when == When::kAtVersionQuestion ? "AtVersionQuestion"
                                                                        : "AfterFirstChunk");
                         });

}  // namespace
