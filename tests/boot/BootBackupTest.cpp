// The backup before the erase, against the simulated controller in virtual time: what it reads
// and when, what the file holds, that restoring it is an ordinary update that brings the old
// bytes and version words back, and that whatever keeps it from being made leaves the
// controller unerased.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "boot/BootProtocol.h"
#include "package/BackupFile.h"
#include "package/PackageCheck.h"
#include "package/Sha256.h"
#include "platform/Trace.h"
#include "tests/boot/BootTestSupport.h"

namespace {

using boottest::HostPacket;
using orvtest::PackageBuilder;
using Status = boot::BackupResult::Status;

constexpr uint32_t kMain = orvtest::kMainFlashAddress;
constexpr uint32_t kModuleFlash = orvtest::kBleFlashAddress | boot::kWirelessFlashBit;
// Two whole erase pages of the simulated flash, so that what lies beyond is not erased.
constexpr uint32_t kNewBytes = 0x1000;
constexpr uint32_t kOldBytes = 0x1400;  // the old image is longer: its tail is never erased
constexpr uint32_t kModuleBytes = 0x1000;
constexpr uint32_t kOldVersion = 0x00000105;
constexpr uint32_t kNewVersion = 0x00000200;
constexpr uint16_t kOldModuleVersion = 0x0021;
constexpr uint16_t kNewModuleVersion = 0x0030;

const std::vector<uint8_t>& OldImage() {
    static const auto image = pkg::PatternImage(kOldBytes, 9);
    return image;
}
const std::vector<uint8_t>& NewImage() {
    static const auto image = pkg::PatternImage(kNewBytes, 1);
    return image;
}
const std::vector<uint8_t>& OldModule() {
    static const auto image = pkg::PatternImage(kModuleBytes, 12);
    return image;
}
const std::vector<uint8_t>& NewModule() {
    static const auto image = pkg::PatternImage(kModuleBytes, 2);
    return image;
}

std::vector<uint8_t> NewPackage(bool wireless) {
    PackageBuilder b;
    b.Main(NewImage(), kNewVersion);
    if (wireless) b.PadTo(0x10000).Wireless(NewModule(), kNewModuleVersion);
    return b.Bytes();
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A controller holding a firmware (the old one, or the new one) and, past the range the new
// image erases, bytes of the old image's tail that no update here touches.
struct Controller {
    orvtest::Harness h;
    sim::Controller* c = nullptr;
    size_t mark = 0;

    Controller(bool holdsNew, sim::ControllerConfig config = {}) {
        config.fwVersion = holdsNew ? kNewVersion : kOldVersion;
        config.bleVersion = holdsNew ? kNewModuleVersion : kOldModuleVersion;
        c = &h.Plug(config);
        c->LoadFlash(kMain, OldImage());
        c->LoadFlash(kModuleFlash, OldModule());
        if (holdsNew) {
            c->LoadFlash(kMain, NewImage());
            c->LoadFlash(kModuleFlash, NewModule());
        }
        h.Start();
        mark = boottest::HostReports(*c);
    }
    void Update(const std::vector<uint8_t>& package, const std::string& backup = {},
                pkg::FileWriter writer = {}) {
        h.dlg->m_BackupRequest.path = backup;
        h.dlg->m_BackupRequest.writer = std::move(writer);
        h.ChoosePackage(package);
        h.PressUpdateAndWait();
    }
    std::string Backup() const { return h.TempDir() + "/old.dat"; }
    std::vector<HostPacket> Sent() const { return boottest::HostPackets(*c, mark); }
    bool Succeeded() const {
        for (const auto& box : h.host.Boxes())
            if (box.text == boottest::SuccessText()) return true;
        return false;
    }
};

// Each flash byte in [address, address + length) read exactly once, and the reads' order.
void ExpectReadOnce(const std::vector<HostPacket>& reads, uint32_t address, uint32_t length) {
    std::vector<int> times(length, 0);
    for (const HostPacket& p : reads) {
        for (uint32_t i = 0; i < std::min(p.length, 46u); ++i) {
            const uint64_t at = uint64_t{p.address} + i;
            if (at >= address && at < uint64_t{address} + length) ++times[at - address];
        }
    }
    for (uint32_t i = 0; i < length; ++i)
        ASSERT_EQ(times[i], 1) << plat::Format("flash 0x%08x", address + i);
}

TEST(BootBackup, KeepsWhatTheUpdateErasesAndARestoreBringsItBack) {
    for (const bool wireless : {false, true}) {
        SCOPED_TRACE(wireless ? "with the wireless module" : "main image only");
        Controller first(/*holdsNew=*/false);
        first.Update(NewPackage(wireless), first.Backup());
        ASSERT_TRUE(first.Succeeded());
        ASSERT_EQ(first.h.dlg->m_Backup.status, Status::kSaved) << first.h.dlg->m_Backup.message;
        EXPECT_TRUE(first.c->Violations().empty());

        // Everything the update erased was read before its first erase, and nothing else.
        const std::vector<HostPacket> sent = first.Sent();
        const auto firstErase = std::find_if(sent.begin(), sent.end(), [](const HostPacket& p) {
            return p.command == boot::kCmdErase;
        });
        ASSERT_NE(firstErase, sent.end());
        const std::vector<HostPacket> before =
            boottest::Only({sent.begin(), firstErase}, boot::kCmdRead);
        EXPECT_EQ(boottest::Count({firstErase, sent.end()}, boot::kCmdRead), 0u);
        ExpectReadOnce(before, kMain, kNewBytes);
        ExpectReadOnce(before, boot::kFwVersionAddress, 4);
        uint64_t read = 0;
        for (const HostPacket& p : before) read += p.length;
        uint64_t erased = kNewBytes + 4;
        if (wireless) {
            ExpectReadOnce(before, kModuleFlash, kModuleBytes);
            ExpectReadOnce(before, boot::kBleVersionAddress, 2);
            erased += kModuleBytes + 2;
        }
        EXPECT_EQ(read, erased);
        EXPECT_EQ(first.h.dlg->m_Backup.bytes, erased);

        // The file and its sum, and nothing else left in the folder by the backup.
        const std::vector<uint8_t> backup = FileBytes(first.Backup());
        pkg::Sha256 sum;
        sum.Update(backup.data(), backup.size());
        const std::string hex = pkg::HexDigest(sum.Final());
        EXPECT_EQ(first.h.dlg->m_Backup.sha256, hex);
        const std::vector<uint8_t> listing = FileBytes(first.Backup() + ".sha256");
        const pkg::ListedSum listed =
            pkg::SumForFile(std::string(listing.begin(), listing.end()), "old.dat");
        ASSERT_TRUE(listed.hex.has_value());
        EXPECT_EQ(*listed.hex, hex);
        EXPECT_EQ(FilesIn(first.h.TempDir()),
                  (std::vector<std::string>{"fw.dat", "old.dat", "old.dat.sha256"}));

        const pkg::PackageReport report = pkg::InspectPackageBytes(backup);
        ASSERT_TRUE(report.Sound()) << report.message;
        const pkg::PackageRecord* main =
            pkg::RecordForController(report, {orvtest::kSimProductId, orvtest::kSimDeviceType});
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->version, kOldVersion);
        EXPECT_EQ(main->address, kMain);
        EXPECT_EQ(std::vector<uint8_t>(backup.begin() + main->imageOffset,
                                       backup.begin() + main->imageOffset + main->imageLength),
                  std::vector<uint8_t>(OldImage().begin(), OldImage().begin() + kNewBytes));
        EXPECT_EQ(report.Wireless() != nullptr, wireless);

        // Restoring is an update with the backup: the old bytes and version words come back,
        // and what lies beyond the erased range stays as it was.
        Controller second(/*holdsNew=*/true);
        second.Update(backup);
        ASSERT_TRUE(second.Succeeded());
        EXPECT_TRUE(second.c->Violations().empty());
        EXPECT_EQ(second.c->ReadFlash(kMain, kOldBytes), OldImage());
        EXPECT_EQ(second.c->CurrentVersion(), kOldVersion);
        if (wireless) {
            EXPECT_EQ(second.c->ReadFlash(kModuleFlash, kModuleBytes), OldModule());
            const std::vector<uint8_t> word = second.c->ReadFlash(boot::kBleVersionAddress, 2);
            EXPECT_EQ(word[0] | word[1] << 8, kOldModuleVersion);
        }
    }
}

TEST(BootBackup, ASlowReadIsReadAgainAndNeverTakenForTheNextAddress) {
    // A reply past the read's time-out: the read is sent again and answered twice, and the
    // reply left over must not become the next address's bytes (or the version word).
    // With a round trip of 2 ms, a second reply this late lands between the next read's
    // emptying of the channel and its own reply.
    struct Case {
        uint32_t lateMs;
        int slowRead;  // from 1; 90 is the image's last, the version word's read follows
    } cases[] = {{250, 2}, {300, 2}, {280, 90}};
    for (const auto& [lateMs, slowRead] : cases) {
        SCOPED_TRACE(plat::Format("read %d answered %u ms late", slowRead, lateMs));
        sim::ControllerConfig config;
        config.latencyUs = 1000;
        Controller first(/*holdsNew=*/false, config);
        sim::Fault late;
        late.kind = sim::Fault::Kind::kLateReply;
        late.command = boot::kCmdRead;
        late.fromReport = static_cast<int>(first.mark) + slowRead;
        late.value = lateMs;
        first.c->AddFault(late);
        first.Update(NewPackage(false), first.Backup());
        ASSERT_EQ(first.h.dlg->m_Backup.status, Status::kSaved) << first.h.dlg->m_Backup.message;
        const std::vector<uint8_t> backup = FileBytes(first.Backup());
        const pkg::PackageReport report = pkg::InspectPackageBytes(backup);
        ASSERT_TRUE(report.Sound());
        const pkg::PackageRecord& main = report.records.front();
        EXPECT_EQ(std::vector<uint8_t>(backup.begin() + main.imageOffset,
                                       backup.begin() + main.imageOffset + main.imageLength),
                  std::vector<uint8_t>(OldImage().begin(), OldImage().begin() + kNewBytes));
        EXPECT_EQ(main.version, kOldVersion);
    }
}

TEST(BootBackup, WhenItCannotBeMadeNothingIsErased) {
    enum class Stop { kNone, kEndRequested, kCloseQuestionOk };
    struct Case {
        const char* what;
        bool refuseReads = false;
        bool lateReads = false;
        // Relative to the temporary folder; empty: "old.dat".
        std::string path;
        pkg::FileWriter writer;
        Stop stop = Stop::kNone;
        Status status = Status::kFailed;
        const char* says = "nothing was written";
    } cases[] = {
        {"the boot loader refuses reads",
         true,
         false,
         "",
         {},
         Stop::kNone,
         Status::kFailed,
         "did not read its flash at 0x08004000"},
        {"every read is answered past its time-out",
         false,
         true,
         "",
         {},
         Stop::kNone,
         Status::kFailed,
         "did not read its flash at 0x08004000"},
        // The backup of an earlier update, say: never read over, and nothing is read.
        {"a file of that name is there",
         false,
         false,
         "fw.dat",
         {},
         Stop::kNone,
         Status::kFailed,
         "fw.dat exists already"},
        {"the folder does not exist",
         false,
         false,
         "missing/old.dat",
         {},
         Stop::kNone,
         Status::kFailed,
         "cannot be written"},
        {"the folder is a file",
         false,
         false,
         "fw.dat/old.dat",
         {},
         Stop::kNone,
         Status::kFailed,
         "cannot be written"},
        {"the disk is full", false, false, "",
         [](const std::string&, const std::vector<uint8_t>&, std::string& error) {
             error = "No space left on device";
             return false;
         },
         Stop::kNone, Status::kFailed, "No space left on device"},
        {"a write cut short that the system did not report", false, false, "",
         [](const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
             return pkg::WriteFileBytes(
                 path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2),
                 error);
         },
         Stop::kNone, Status::kFailed, "did not read back as written"},
        {"a signal during the reads",
         false,
         false,
         "",
         {},
         Stop::kEndRequested,
         Status::kStopped,
         nullptr},
        {"the window closed during the reads",
         false,
         false,
         "",
         {},
         Stop::kCloseQuestionOk,
         Status::kStopped,
         nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        sim::ControllerConfig config;
        config.refuseReads = k.refuseReads;
        Controller first(/*holdsNew=*/false, config);
        if (k.lateReads) {
            sim::Fault late;
            late.kind = sim::Fault::Kind::kLateReply;
            late.command = boot::kCmdRead;
            late.times = -1;
            late.value = 5000;
            first.c->AddFault(late);
        }
        int reads = 0;
        first.c->SetReceiveHook([&](const std::vector<uint8_t>& report) {
            const uint16_t command = static_cast<uint16_t>(report[2] | report[3] << 8);
            if (k.stop == Stop::kNone || report[1] != 0x05 || command != boot::kCmdRead ||
                ++reads != 20)
                return;
            if (k.stop == Stop::kCloseQuestionOk) {
                first.h.dlg->OnCloseRequest();
            } else {
                first.h.dlg->RequestEnd();
            }
        });
        const std::string path = first.h.TempDir() + "/" + (k.path.empty() ? "old.dat" : k.path);
        first.Update(NewPackage(false), path, k.writer);

        EXPECT_EQ(first.h.dlg->m_Backup.status, k.status) << first.h.dlg->m_Backup.message;
        EXPECT_TRUE(first.c->Erases().empty());
        EXPECT_TRUE(first.c->Writes().empty());
        EXPECT_FALSE(first.h.dlg->HasBegunWriting());
        EXPECT_EQ(first.c->ReadFlash(kMain, kOldBytes), OldImage());
        EXPECT_EQ(first.c->CurrentVersion(), kOldVersion);
        EXPECT_EQ(first.c->CurrentMode(), sim::Mode::kBootLoader);
        EXPECT_FALSE(first.Succeeded());
        // No backup, whole or cut, and no temporary file is left behind.
        EXPECT_EQ(FilesIn(first.h.TempDir()), std::vector<std::string>{"fw.dat"});
        const auto failures = boottest::BoxesStartingWith(first.h.host, CUpdateDlg::LoadText(7));
        if (k.says == nullptr) {
            EXPECT_TRUE(failures.empty());
            continue;
        }
        ASSERT_EQ(failures.size(), 1u);
        const std::string text = plat::Narrow(failures[0].text);
        EXPECT_NE(text.find(k.says), std::string::npos) << text;
        EXPECT_NE(text.find("nothing was written"), std::string::npos) << text;
        EXPECT_NE(text.find("stays in its boot loader"), std::string::npos) << text;
    }
}

TEST(BootBackup, ABackupFileNameForEachPlace) {
    struct Case {
        const char* path;
        const char* place;
        const char* expected;
    } cases[] = {
        {"old.dat", "1-2", "old-1-2.dat"},
        {"/tmp/b/old.dat", "3-1.4", "/tmp/b/old-3-1.4.dat"},
        {"/tmp/b.d/old", "1-2", "/tmp/b.d/old-1-2"},
        {"/tmp/b/.hidden", "1-2", "/tmp/b/.hidden-1-2"},
        {"old.dat", "usb/1 2", "old-usb_1_2.dat"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(pkg::BackupPathForPlace(k.path, k.place), k.expected) << k.path;
}

}  // namespace
