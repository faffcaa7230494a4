#include "terminal/Info.h"

#include <algorithm>

#include "package/PackageCheck.h"
#include "platform/Trace.h"
#include "terminal/CliTexts.h"
#include "terminal/Outcome.h"
#include "terminal/PackageGate.h"
#include "terminal/TextLayout.h"

namespace term {
namespace {

std::vector<std::string> RecordRow(const pkg::PackageRecord& record) {
    return {plat::Format("%u", record.index + 1),
            plat::Format("0x%08x", record.headerOffset),
            plat::Format("0x%04x", record.productId),
            plat::Format("%u", unsigned{record.deviceType}),
            VersionText(record.version),
            plat::Format("0x%08x", record.address),
            Grouped(record.imageLength),
            T(record.wireless ? Txt::kYes : Txt::kNo)};
}

JsonLine RecordEvent(const pkg::PackageRecord& record) {
    JsonLine event("record");
    event.Int("record", record.index + 1)
        .Int("offset", record.headerOffset)
        .Int("product_id", record.productId)
        .Int("device_type", record.deviceType)
        .Str("firmware", VersionText(record.version))
        .Int("version_word", record.version)
        .Int("address", record.address)
        .Int("length", record.headerLength)
        .Int("image_bytes", record.imageLength)
        .Bool("wireless", record.wireless);
    if (record.wireless) event.Str("wireless_reading", pkg::ReadingName(record.reading));
    return event;
}

// info writes nothing, so its report of a problem is only what happened: the refusal's first
// paragraph, without what an update says of it and what to do then.
std::string WhatHappened(const run::PackageVerdict& verdict) {
    const std::string text = run::RefusalText(verdict, kAgainInTerminal);
    return OneParagraph(text.substr(0, text.find("\n\n")));
}

// A problem is an error (standard error) and part of the report (standard output), which
// is printed only once when both go to the terminal.
void Problem(Console& console, const std::string& message) {
    const std::string line = Tf(Txt::kProblemLine, message.c_str());
    if (!console.Terminal()) console.Line(line);
    console.Error(line);
}

}  // namespace

int RunInfo(const std::string& path, const std::string& expectedSha256, Console& console,
            SignalWatch* signals) {
    const PackageVerdict file = CheckPackageChecksum(path, expectedSha256);
    if (file.outcome != Outcome::kNone) {
        const std::string message = WhatHappened(file);
        Problem(console, message);
        console.Event(JsonLine("result")
                          .Str("outcome", OutcomeName(file.outcome))
                          .Int("exit_code", ExitCodeOf(file.outcome))
                          .Str("message", message));
        return ExitCodeOf(file.outcome);
    }
    // What the sum was taken over is what is described: the file is not read a second time.
    const pkg::PackageReport report = pkg::InspectPackageBytes(
        *file.bytes, [signals] { return signals && signals->Pending() != 0; });
    if (report.problem == pkg::PackageProblem::kStopped) {
        const std::string message = T(Txt::kResInterrupted);
        console.Error(message);
        console.Event(JsonLine("result")
                          .Str("outcome", "stopped")
                          .Int("exit_code", kExitUpdateFailed)
                          .Str("message", message));
        return kExitUpdateFailed;
    }

    console.Line(Tf(Txt::kInfoHeader, Escaped(path).c_str(), Grouped(report.fileLength).c_str(),
                    static_cast<int>(report.records.size())));
    console.Event(JsonLine("package")
                      .Str("path", path)
                      .Int("bytes", static_cast<int64_t>(report.fileLength))
                      .Int("records", static_cast<int64_t>(report.records.size()))
                      .Int("trailing_bytes", static_cast<int64_t>(report.trailingBytes))
                      .Str("sha256", file.sha256));
    console.Line(Tf(Txt::kInfoSha256, file.sha256.c_str()));
    SayChecksumsMatched(console, path, expectedSha256, file.sha256);
    if (!report.records.empty()) {
        // Where the terminal has room, the columns of the heading line; a narrower terminal
        // gets narrower columns, or each record folded.
        static const std::vector<TableColumn> kColumns = {{3, true}, {10}, {7},  {4},
                                                          {11},      {10}, {10}, {0}};
        std::vector<std::vector<std::string>> rows;
        for (const pkg::PackageRecord& record : report.records) rows.push_back(RecordRow(record));
        for (const std::string& line : TableLines(Headings(T(Txt::kInfoColumns)), kColumns, rows, 2,
                                                  static_cast<size_t>(console.TableWidth())))
            console.Line(line);
    }
    for (const pkg::PackageRecord& record : report.records) console.Event(RecordEvent(record));

    // Which record each controller takes: every identity the package names, and a controller
    // in application mode, which matches product 0 type 0.
    const PackageVerdict verdict = VerdictFromReport(path, report);
    if (verdict.outcome != Outcome::kNone) {
        const std::string message = WhatHappened(verdict);
        Problem(console, message);
        console.Event(JsonLine("result")
                          .Str("outcome", OutcomeName(verdict.outcome))
                          .Str("problem", pkg::ProblemName(report.problem))
                          .Int("exit_code", ExitCodeOf(verdict.outcome))
                          .Str("message", message));
        return ExitCodeOf(verdict.outcome);
    }
    if (report.trailingBytes != 0) {
        console.Line(Tf(Txt::kTrailingBytes, Grouped(report.trailingBytes).c_str(),
                        static_cast<unsigned long long>(report.trailingOffset)));
    }

    std::vector<pkg::ControllerIdentity> identities = pkg::IdentitiesInPackage(report);
    const std::vector<pkg::ControllerIdentity> named = identities;
    const auto add = [&identities](pkg::ControllerIdentity identity) {
        if (std::find(identities.begin(), identities.end(), identity) == identities.end())
            identities.push_back(identity);
    };
    if (report.trailingHeader) add({report.trailing.ProductId(), report.trailing.DeviceType()});
    add(pkg::kApplicationModeIdentity);
    bool anyCut = false;
    for (const pkg::ControllerIdentity& identity : identities) {
        const pkg::PackageRecord* taken = pkg::RecordForController(report, identity);
        pkg::PackageReport forIt = report;
        const bool cut = pkg::RefuseCutImage(forIt, identity);
        JsonLine event("takes");
        event.Int("product_id", identity.productId).Int("device_type", identity.deviceType);
        // Application mode learns no product ID or device type: its records carry zeros.
        const std::string who = identity == pkg::kApplicationModeIdentity
                                    ? std::string(T(Txt::kInfoControllerApp))
                                    : Tf(Txt::kInfoController, unsigned{identity.productId},
                                         unsigned{identity.deviceType});
        // The package is not whole when a controller it is made for would take a cut image: one
        // its whole records name, or any in application mode. An identity read only from the
        // bytes after the last record may be noise (a checksum, padding), as likely as a cut.
        const bool madeFor = identity == pkg::kApplicationModeIdentity ||
                             std::find(named.begin(), named.end(), identity) != named.end();
        anyCut = anyCut || (cut && madeFor);
        if (cut) {
            console.Line(Tf(Txt::kInfoTakesCut, who.c_str(),
                            static_cast<unsigned long long>(report.trailingOffset)));
            event.Raw("record", "null").Bool("cut", true);
        } else if (taken) {
            console.Line(Tf(Txt::kInfoTakes, who.c_str(), static_cast<int>(taken->index + 1),
                            VersionText(taken->version).c_str()));
            event.Int("record", taken->index + 1);
        } else {
            console.Line(Tf(Txt::kInfoTakesNone, who.c_str()));
            event.Raw("record", "null");
        }
        console.Event(event);
    }
    if (const pkg::PackageRecord* wireless = report.Wireless()) {
        console.Line(Tf(Txt::kInfoWirelessTaken, static_cast<int>(wireless->index + 1),
                        Grouped(wireless->imageLength).c_str()));
    }

    if (anyCut) {
        // Not a broken package for every controller, so not 64: an update of a controller whose
        // record is whole goes ahead, and a script must still learn that the file is not whole.
        const std::string message =
            Tf(Txt::kInfoNotWhole, static_cast<unsigned long long>(report.trailingOffset));
        console.Result(message);
        console.Event(JsonLine("result")
                          .Str("outcome", "not_whole")
                          .Int("exit_code", kExitPackageNotWhole)
                          .Str("message", message));
        return kExitPackageNotWhole;
    }
    console.Result(T(Txt::kInfoSound));
    console.Event(JsonLine("result")
                      .Str("outcome", "sound")
                      .Int("exit_code", kExitUpdated)
                      .Str("message", T(Txt::kInfoSound)));
    return kExitUpdated;
}

}  // namespace term
