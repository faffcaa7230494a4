// The plan of an update. The package is inspected and the images chosen by the same inspector
// and matching that the selection uses, with the update's own rules on top: an empty image is
// refused, the wireless module's image is taken only from a package large enough to carry one
// and only in boot-loader mode, and its image is the bytes behind the module body's leading 28.
#include "app/UpdatePlan.h"

#include "app/globals.h"
#include "app/updateDlg.h"
#include "appmode/AppProtocol.h"
#include "boot/BootBackup.h"
#include "boot/BootProtocol.h"
#include "platform/Trace.h"

namespace plan {

namespace {

// Reports read while waiting for the version report: a controller may have a few other
// messages queued first; each read waits at most the channel's time-out.
constexpr int kRoundTripReadsMax = 10;

uint32_t CeilDiv(uint32_t value, uint32_t by) { return value / by + (value % by != 0 ? 1 : 0); }

PlannedImage PlanImage(const pkg::PackageRecord& record, bool bootLoader, bool wireless) {
    PlannedImage image;
    image.record = record;
    image.length = wireless ? record.imageLength : record.headerLength;
    image.flashAddress = wireless ? record.address | boot::kWirelessFlashBit : record.address;
    if (bootLoader) {
        image.eraseAddress = image.flashAddress;
        image.eraseLength = image.length;
        image.packets = CeilDiv(image.length, boot::kChunkSize);
    } else {
        image.packets = CeilDiv(image.length, static_cast<uint32_t>(appmode::kChunkBytes));
    }
    return image;
}

void Estimate(UpdatePlan& plan, const PlanOptions& options) {
    const std::optional<uint64_t> rt = plan.controller.roundTripUs;
    uint64_t exchanges = 0;
    uint64_t erasePackets = 0;
    if (plan.controller.bootLoader) {
        plan.erases = 1 + (plan.hasWireless ? 1 : 0);
        plan.parameterWrites = plan.erases;  // one version word per image
        uint32_t packets = plan.main.packets;
        if (plan.hasWireless) packets += plan.wireless.packets;
        plan.verifyReads = 0;
        if (options.verify) {
            // Images and version words, each read in pieces of at most 46 bytes.
            plan.verifyReads = CeilDiv(plan.main.length, boot::kMaxPacketData) + 1;
            if (plan.hasWireless)
                plan.verifyReads += CeilDiv(plan.wireless.length, boot::kMaxPacketData) + 1;
        }
        if (options.backup) {
            plan.backupReads =
                boot::BackupReads(plan.main.length, plan.hasWireless ? plan.wireless.length : 0);
            plan.backupBytes = uint64_t{plan.main.length} + 4 +
                               (plan.hasWireless ? uint64_t{plan.wireless.length} + 2 : 0);
            if (rt) plan.backupMs = (plan.backupReads * *rt + 999) / 1000;
        }
        // An erase takes the update's own waits for a boot loader as busy as expected; each
        // write, read and the end is one exchange.
        const boot::EraseTiming erase = boot::EraseTimingFor(boot::kEraseExpectedBusyMs);
        erasePackets = plan.erases * erase.packets;
        const uint32_t reads = plan.verifyReads + plan.backupReads;
        plan.reports = erasePackets + packets + plan.parameterWrites + reads + 1;
        exchanges = packets + plan.parameterWrites + reads + 1;
        plan.eraseWaitMs = plan.erases * erase.waitMs;
    } else {
        // Start, header, the data frames (one report each) and the end.
        const uint32_t reportsPerFrame =
            CeilDiv(static_cast<uint32_t>(appmode::kFramePrefixBytes + appmode::kChunkBytes),
                    static_cast<uint32_t>(appmode::kDataPieceBytes));
        plan.reports = 2 + plan.main.packets * reportsPerFrame + 1;
        // The end is not answered.
        exchanges = 2 + plan.main.packets;
    }
    // An erase packet's reply comes during the wait after it: the packet costs its way out only.
    if (rt)
        plan.estimateMs =
            plan.eraseWaitMs + (exchanges * *rt + erasePackets * *rt / 2 + 999) / 1000;
}

}  // namespace

const char* OutcomeName(PlanOutcome outcome) {
    switch (outcome) {
        case PlanOutcome::kPlanned:
            return "planned";
        case PlanOutcome::kPackageRefused:
            return "package refused";
        case PlanOutcome::kNoImage:
            return "no image for this controller";
        case PlanOutcome::kStopped:
            return "stopped";
    }
    return "unknown";
}

ControllerFacts FactsFromDialog(const CUpdateDlg& dlg, bool bootLoader,
                                std::optional<uint64_t> roundTripUs) {
    ControllerFacts facts;
    facts.bootLoader = bootLoader;
    facts.identity = {dlg.Identified().productId, dlg.Identified().deviceType};
    facts.currentVersion = g_CurDevVersion.load();
    facts.roundTripUs = roundTripUs;
    return facts;
}

UpdatePlan PlanUpdate(const std::wstring& packagePath, const ControllerFacts& controller,
                      const PlanOptions& options, const pkg::StopCheck& stop) {
    const pkg::PackageRead read = pkg::ReadPackage(packagePath);
    if (!read.bytes) return PlanFromReport(read.refusal, controller, options);
    return PlanUpdate(*read.bytes, controller, options, stop);
}

UpdatePlan PlanUpdate(const std::vector<uint8_t>& package, const ControllerFacts& controller,
                      const PlanOptions& options, const pkg::StopCheck& stop) {
    return PlanFromReport(pkg::InspectPackageBytes(package, stop), controller, options);
}

UpdatePlan PlanFromReport(pkg::PackageReport report, const ControllerFacts& controller,
                          const PlanOptions& options) {
    UpdatePlan plan;
    plan.controller = controller;
    pkg::RefuseCutImage(report, controller.identity);
    plan.packageBytes = report.fileLength;
    plan.records = static_cast<uint32_t>(report.records.size());
    plan.trailingBytes = report.trailingBytes;
    plan.trailingOffset = report.trailingOffset;
    if (report.problem == pkg::PackageProblem::kStopped) {
        plan.outcome = PlanOutcome::kStopped;
        return plan;
    }
    if (!report.Sound()) {
        plan.outcome = PlanOutcome::kPackageRefused;
        plan.message = report.message;
        return plan;
    }
    const pkg::PackageRecord* main = pkg::RecordForController(report, controller.identity);
    if (main == nullptr) {
        plan.outcome = PlanOutcome::kNoImage;
        std::string has;
        for (const pkg::ControllerIdentity& id : pkg::IdentitiesInPackage(report)) {
            has += plat::Format("%s0x%04x type %u", has.empty() ? "" : ", ", id.productId,
                                id.deviceType);
        }
        plan.message = plat::Format(
            "the package has no image for this controller (0x%04x type %u); it has images for %s",
            controller.identity.productId, controller.identity.deviceType,
            has.empty() ? "no controller" : has.c_str());
        return plan;
    }
    plan.main = PlanImage(*main, controller.bootLoader, false);
    if (plan.main.length == 0) {
        plan.outcome = PlanOutcome::kPackageRefused;
        plan.message =
            plat::Format("the image for this controller (record %u) is empty", main->index + 1);
        return plan;
    }
    // Only a package large enough to carry a module image is searched for one, and only the
    // boot loader writes it.
    const pkg::PackageRecord* wireless =
        report.fileLength >= pkg::kWirelessPackageMinSize ? report.Wireless() : nullptr;
    if (controller.bootLoader && wireless != nullptr && wireless->imageLength != 0) {
        plan.hasWireless = true;
        plan.wireless = PlanImage(*wireless, true, true);
    }
    Estimate(plan, options);
    return plan;
}

std::optional<uint64_t> MeasureRoundTripUs(CUpdateDlg& dlg, bool bootLoader) {
    const uint64_t startUs = dlg.Clock().NowUs();
    if (bootLoader) {
        uint8_t info[boot::kGamepadInfoSize];
        if (dlg.BootGetGamepadInfo(info, sizeof info) != 1) return std::nullopt;
    } else {
        // The version query, read here rather than through the session's message handling:
        // the answer only times the exchange and changes nothing the window shows.
        dlg.SendFirmwarePacket(appmode::GET_FIRMWARE_VERSION, nullptr, 0);
        bool answered = false;
        for (int read = 0; read < kRoundTripReadsMax && !answered; ++read) {
            if (dlg.m_hid.ReadReport(g_RxReport, sizeof g_RxReport) != 0) continue;
            const appmode::ControllerMessage message =
                appmode::ParseControllerMessage(g_RxReport + appmode::kRxFrameOffset);
            answered = message.kind == appmode::ControllerMessage::Kind::kVersion;
        }
        if (!answered) return std::nullopt;
    }
    return dlg.Clock().NowUs() - startUs;
}

}  // namespace plan
