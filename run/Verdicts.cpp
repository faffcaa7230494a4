#include "run/Verdicts.h"

#include <cstdarg>
#include <iterator>

#include "app/Reasons.h"
#include "app/Versions.h"
#include "platform/Lang.h"
#include "platform/TextTable.h"
#include "platform/Trace.h"
#include "run/UpdateEnd.h"

namespace run {
namespace {

constexpr plat::TextPair kVerdictPairs[] = {
#define ORV_VERDICT(id, en, zh) {en, zh},
#include "res/verdict_texts.inc"
#undef ORV_VERDICT
};
constexpr plat::TextTable<Vt, std::size(kVerdictPairs)> kVerdicts(kVerdictPairs);

// The table's ids as this file says them.
const char* T(Vt id) { return kVerdicts.InUserLanguage(id); }
std::string Tf(Vt id, ...) {
    va_list args;
    va_start(args, id);
    std::string text = kVerdicts.Format(id, args);
    va_end(args);
    return text;
}

std::string IdentityList(const std::vector<pkg::ControllerIdentity>& identities) {
    std::string list;
    for (const pkg::ControllerIdentity& identity : identities) {
        if (!list.empty()) list += ", ";
        list += ReasonText(Reason::kPackageIdentity, unsigned{identity.productId},
                           unsigned{identity.deviceType});
    }
    return list.empty() ? ReasonText(Reason::kPackageNoIdentity) : list;
}

// The package check's account in the user's language.
std::string Detail(const PackageVerdict& v) {
    if (v.facts.kind == pkg::ProblemFacts::Kind::kNone) return v.detail;
    return pkg::ProblemDetail(v.facts, plat::ShowsChinese());
}

}  // namespace

const char* VerdictT(Vt id) { return T(id); }
const char* VerdictEn(Vt id) { return kVerdicts.En(id); }
const char* VerdictZh(Vt id) { return kVerdicts.Zh(id); }
std::string VerdictTf(Vt id, ...) {
    va_list args;
    va_start(args, id);
    std::string text = kVerdicts.Format(id, args);
    va_end(args);
    return text;
}

std::string RefusalText(const PackageVerdict& v) {
    const char* path = v.path.c_str();
    switch (v.refusal) {
        case PackageRefusal::kNone:
            break;
        case PackageRefusal::kCannotOpen:
            return Tf(Vt::kPkgCannotOpen, path, v.systemError.c_str());
        case PackageRefusal::kNotAFile:
            return Tf(v.folder ? Vt::kPkgNotAFile : Vt::kPkgNotAFileDevice, path);
        case PackageRefusal::kUnreadable:
            return Tf(Vt::kPkgUnreadable, path, Detail(v).c_str());
        case PackageRefusal::kEmpty:
            return Tf(Vt::kPkgNotAPackage, path, T(Vt::kWhyEmpty));
        case PackageRefusal::kTooShort:
            return Tf(Vt::kPkgNotAPackage, path,
                      Tf(Vt::kWhyTooShort, plat::Grouped(v.fileLength).c_str()).c_str());
        case PackageRefusal::kNoRecords:
            return Tf(Vt::kPkgNotAPackage, path, Tf(Vt::kWhyNoRecords, Detail(v).c_str()).c_str());
        case PackageRefusal::kNotAPackage:
            return Tf(Vt::kPkgNotAPackage, path, Detail(v).c_str());
        case PackageRefusal::kTruncated:
            return Tf(Vt::kPkgTruncated, path, Detail(v).c_str());
        case PackageRefusal::kDamaged:
            return Tf(Vt::kPkgDamaged, path, Detail(v).c_str());
        case PackageRefusal::kNoImage:
            // The dialog's own words for it, which the Windows window says too.
            return ReasonText(Reason::kNoImageForController, path, unsigned{v.wanted.productId},
                              unsigned{v.wanted.deviceType}, IdentityList(v.identities).c_str());
        case PackageRefusal::kChecksumMismatch:
            // The window takes no sum of its own: the expected one is the checksum file's.
            return Tf(Vt::kPkgChecksum, path, v.sha256.c_str(), v.checksumFile.c_str(),
                      v.expectedSha256.c_str());
        case PackageRefusal::kChecksumFileUnusable:
            return Tf(Vt::kPkgChecksumFileBad, v.checksumFile.c_str());
        case PackageRefusal::kOlder:
            // The window asks instead (the dialog's warning box); a refusal only by request.
            return ReasonText(Reason::kWarnOlder, versions::VersionText(v.version).c_str(),
                              versions::VersionText(v.current).c_str());
        case PackageRefusal::kReinstall:
            return ReasonText(Reason::kWarnReinstall, versions::VersionText(v.version).c_str());
    }
    return {};
}

std::string NowRunsText(uint32_t version) {
    return Tf(Vt::kNowRuns, versions::VersionText(version).c_str());
}

std::string ReturnText(Outcome outcome, const ReturnSeen& seen, uint32_t expected) {
    switch (outcome) {
        case Outcome::kUpdated:
            return {};
        case Outcome::kVersionMismatch:
            return Tf(Vt::kVersionMismatch, versions::VersionText(seen.version.value_or(0)).c_str(),
                      versions::VersionText(expected).c_str());
        case Outcome::kBackInBootLoader:
            return T(Vt::kBackInBootLoader);
        case Outcome::kBackNoVersion:
            return T(Vt::kBackNoVersion);
        default:
            return Tf(Vt::kNotBack, static_cast<int>(ReturnWatch::kLimitMs / 1000));
    }
}

std::string NoPermissionText(const std::string& problem) {
    return Tf(Vt::kNoPermission, problem.c_str());
}

std::string OpenFailedText() { return T(Vt::kOpenFailed); }

std::string ChooseQuestionText() { return T(Vt::kChooseText); }

std::string ChooseItemText(const dev::ListedController& controller) {
    const char* mode = T(controller.bootLoader ? Vt::kModeBoot : Vt::kModeApp);
    return Tf(Vt::kChooseItem, mode, plat::Narrow(controller.Place().Name()).c_str());
}

std::string ChosenGoneText() { return T(Vt::kChosenGone); }

}  // namespace run
