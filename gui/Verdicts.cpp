/*
 * Turns the results of the package check and of the watch after an update into box texts, by one
 * switch per result type. RefusalText fills a sentence chosen by the refusal with the path and,
 * where there is more to say, with words from Detail or IdentityList. ReturnText and NowRunsText
 * do the same for the controller's version after the update. Nothing is stored here, and an empty
 * string means there is nothing to report.
 */
#include "gui/Verdicts.h"

#include "app/Reasons.h"
#include "app/Versions.h"
#include "gui/GuiTexts.h"
#include "platform/Lang.h"
#include "platform/Trace.h"
#include "run/UpdateEnd.h"

namespace gui {
namespace {

// Joins the identities with a comma and a space, so two give "A, B" with no separator at either
// end. An empty list gives a phrase of its own, so that the sentence around it has no gap.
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
std::string Detail(const run::PackageVerdict& v) {
    // Without structured facts there is nothing to put into the user's language, so the stored
    // detail goes out as it stands.
    if (v.facts.kind == pkg::ProblemFacts::Kind::kNone) return v.detail;
    return pkg::ProblemDetail(v.facts, plat::ShowsChinese());
}

}  // namespace

std::string RefusalText(const run::PackageVerdict& v) {
    // Borrowed from the verdict, which outlives every use of it below.
    const char* path = v.path.c_str();
    switch (v.refusal) {
        case run::PackageRefusal::kNone:
            break;
        case run::PackageRefusal::kCannotOpen:
            return Tf(Gt::kPkgCannotOpen, path, v.systemError.c_str());
        case run::PackageRefusal::kNotAFile:
            return Tf(v.folder ? Gt::kPkgNotAFile : Gt::kPkgNotAFileDevice, path);
        case run::PackageRefusal::kUnreadable:
            return Tf(Gt::kPkgUnreadable, path, Detail(v).c_str());
        case run::PackageRefusal::kEmpty:
            return Tf(Gt::kPkgNotAPackage, path, T(Gt::kWhyEmpty));
        case run::PackageRefusal::kTooShort:
            // The inner text is a temporary that lives until the outer call has returned, so its
            // pointer may be passed on but not kept.
            return Tf(Gt::kPkgNotAPackage, path,
                      Tf(Gt::kWhyTooShort, plat::Grouped(v.fileLength).c_str()).c_str());
        case run::PackageRefusal::kNoRecords:
            return Tf(Gt::kPkgNotAPackage, path, Tf(Gt::kWhyNoRecords, Detail(v).c_str()).c_str());
        case run::PackageRefusal::kNotAPackage:
            return Tf(Gt::kPkgNotAPackage, path, Detail(v).c_str());
        case run::PackageRefusal::kTruncated:
            return Tf(Gt::kPkgTruncated, path, Detail(v).c_str());
        case run::PackageRefusal::kDamaged:
            return Tf(Gt::kPkgDamaged, path, Detail(v).c_str());
        case run::PackageRefusal::kNoImage:
            // The dialog's own words for it, which the Windows window says too.
            return ReasonText(Reason::kNoImageForController, path, unsigned{v.wanted.productId},
                              unsigned{v.wanted.deviceType}, IdentityList(v.identities).c_str());
        case run::PackageRefusal::kChecksumMismatch:
            // The window takes no sum of its own: the expected one is the checksum file's.
            return Tf(Gt::kPkgChecksum, path, v.sha256.c_str(), v.checksumFile.c_str(),
                      v.expectedSha256.c_str());
        case run::PackageRefusal::kChecksumFileUnusable:
            return Tf(Gt::kPkgChecksumFileBad, v.checksumFile.c_str());
        case run::PackageRefusal::kOlder:
            // The window asks instead (the dialog's warning box); a refusal only by request.
            return ReasonText(Reason::kWarnOlder, versions::VersionText(v.version).c_str(),
                              versions::VersionText(v.current).c_str());
        case run::PackageRefusal::kReinstall:
            return ReasonText(Reason::kWarnReinstall, versions::VersionText(v.version).c_str());
    }
    // Reached for kNone, and for a value that no case names.
    return {};
}

std::string NowRunsText(uint32_t version) {
    return Tf(Gt::kNowRuns, versions::VersionText(version).c_str());
}

std::string ReturnText(run::Outcome outcome, const run::ReturnSeen& seen, uint32_t expected) {
    switch (outcome) {
        case run::Outcome::kUpdated:
            return {};
        case run::Outcome::kVersionMismatch:
            // A version that was not read is shown as version word 0, as value_or does not throw
            // on an empty optional.
            return Tf(Gt::kVersionMismatch, versions::VersionText(seen.version.value_or(0)).c_str(),
                      versions::VersionText(expected).c_str());
        case run::Outcome::kBackInBootLoader:
            return T(Gt::kBackInBootLoader);
        case run::Outcome::kBackNoVersion:
            return T(Gt::kBackNoVersion);
        default:
            // Every outcome not named above gets this text. The division drops part seconds: a
            // limit of 2500 ms would read as 2.
            return Tf(Gt::kNotBack, static_cast<int>(run::ReturnWatch::kLimitMs / 1000));
    }
}

}  // namespace gui
