#include "terminal/PackageGate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/updateDlg.h"
#include "package/PackageCheck.h"
#include "platform/Trace.h"
#include "terminal/CliTexts.h"

namespace term {
namespace {

PackageVerdict Refuse(Outcome outcome, std::string message) {
    PackageVerdict verdict;
    verdict.outcome = outcome;
    verdict.message = std::move(message);
    return verdict;
}

}  // namespace

PackageVerdict CheckFileItself(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return Refuse(Outcome::kPackageUnreadable,
                      Tf(Txt::kPkgUnreadable, path.c_str(), std::strerror(errno)));
    }
    if (!S_ISREG(info.st_mode)) {
        return Refuse(Outcome::kPackageUnreadable,
                      Tf(Txt::kPkgNotAFile, path.c_str(),
                         T(S_ISDIR(info.st_mode) ? Txt::kKindFolder : Txt::kKindDevice)));
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return Refuse(Outcome::kPackageUnreadable,
                      Tf(Txt::kPkgUnreadable, path.c_str(), std::strerror(errno)));
    }
    close(fd);
    return {};
}

namespace {

// The inspector's message without the class it starts with: the class is said in the user's
// language around it.
std::string Detail(const std::string& message) {
    for (const char* prefix :
         {"not a firmware package: ", "the package is truncated: ", "the package is malformed: "}) {
        if (message.rfind(prefix, 0) == 0) return message.substr(std::strlen(prefix));
    }
    return message;
}

std::string IdentityList(const pkg::PackageReport& report) {
    std::string list;
    for (const pkg::ControllerIdentity& identity : pkg::IdentitiesInPackage(report)) {
        if (!list.empty()) list += ", ";
        list += Tf(Txt::kPkgIdentity, unsigned{identity.productId}, unsigned{identity.deviceType});
    }
    return list.empty() ? std::string(T(Txt::kPkgNoImageNone)) : list;
}

}  // namespace

PackageVerdict VerdictFromReport(const std::string& path, const pkg::PackageReport& report) {
    switch (report.problem) {
        case pkg::PackageProblem::kNone:
            return {};
        case pkg::PackageProblem::kUnreadable:
        case pkg::PackageProblem::kStopped:
            return Refuse(Outcome::kPackageUnreadable,
                          Tf(Txt::kPkgUnreadable, path.c_str(), Detail(report.message).c_str()));
        case pkg::PackageProblem::kNotAPackage: {
            std::string why = Detail(report.message);
            if (report.fileLength == 0) {
                why = T(Txt::kWhyEmpty);
            } else if (report.fileLength < pkg::kHeaderSize) {
                why = Tf(Txt::kWhyTooShort, Grouped(report.fileLength).c_str());
            }
            return Refuse(Outcome::kNotAPackage,
                          Tf(Txt::kPkgNotAPackage, path.c_str(), why.c_str()));
        }
        case pkg::PackageProblem::kTruncated:
        case pkg::PackageProblem::kMalformed:
            // Not even the first record is whole: these bytes are no sequence of records
            // (random bytes read as a header announce a length far past the file).
            if (report.records.empty()) {
                const std::string why =
                    std::string(T(Txt::kWhyNoRecords)) + " (" + Detail(report.message) + ")";
                return Refuse(Outcome::kNotAPackage,
                              Tf(Txt::kPkgNotAPackage, path.c_str(), why.c_str()));
            }
            return Refuse(Outcome::kPackageDamaged,
                          Tf(report.problem == pkg::PackageProblem::kTruncated ? Txt::kPkgTruncated
                                                                               : Txt::kPkgDamaged,
                             path.c_str(), Detail(report.message).c_str()));
    }
    return Refuse(Outcome::kPackageDamaged,
                  Tf(Txt::kPkgDamaged, path.c_str(), report.message.c_str()));
}

PackageVerdict CheckPackageFile(const std::string& path) {
    PackageVerdict verdict = CheckFileItself(path);
    if (verdict.outcome != Outcome::kNone) return verdict;
    return VerdictFromReport(path, pkg::InspectPackageFile(plat::Widen(path)));
}

PackageVerdict CheckPackageFor(const std::string& path, uint16_t productId, uint8_t deviceType) {
    PackageVerdict verdict = CheckFileItself(path);
    if (verdict.outcome != Outcome::kNone) return verdict;
    pkg::PackageReport report = pkg::InspectPackageFile(plat::Widen(path));
    pkg::RefuseCutImage(report, {productId, deviceType});
    verdict = VerdictFromReport(path, report);
    if (verdict.outcome != Outcome::kNone) return verdict;
    const pkg::PackageRecord* record = pkg::RecordForController(report, {productId, deviceType});
    if (!record) {
        return Refuse(Outcome::kNoImage, Tf(Txt::kPkgNoImage, path.c_str(), unsigned{productId},
                                            unsigned{deviceType}, IdentityList(report).c_str()));
    }
    verdict.hasImage = true;
    verdict.trailingBytes = report.trailingBytes;
    verdict.trailingOffset = report.trailingOffset;
    verdict.version = record->version;
    verdict.address = record->address;
    verdict.length = record->imageLength;
    verdict.productId = record->productId;
    verdict.deviceType = record->deviceType;
    if (const pkg::PackageRecord* wireless = report.Wireless()) {
        verdict.hasWireless = true;
        verdict.wirelessVersion = wireless->version;
        verdict.wirelessLength = wireless->imageLength;
    }
    return verdict;
}

}  // namespace term
