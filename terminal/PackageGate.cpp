#include "terminal/PackageGate.h"

#include <filesystem>

#include "platform/Lang.h"
#include "terminal/CliTexts.h"

namespace term {
namespace {

std::string IdentityList(const std::vector<pkg::ControllerIdentity>& identities) {
    std::string list;
    for (const pkg::ControllerIdentity& identity : identities) {
        if (!list.empty()) list += ", ";
        list += Tf(Txt::kPkgIdentity, unsigned{identity.productId}, unsigned{identity.deviceType});
    }
    return list.empty() ? std::string(T(Txt::kPkgNoImageNone)) : list;
}

// The package check's account in the user's language.
std::string Detail(const run::PackageVerdict& v) {
    if (v.facts.kind == pkg::ProblemFacts::Kind::kNone) return v.detail;
    return pkg::ProblemDetail(v.facts, plat::ShowsChinese());
}

std::string NotAPackage(const run::PackageVerdict& verdict, const std::string& why) {
    return Tf(Txt::kPkgNotAPackage, Escaped(verdict.path).c_str(), why.c_str());
}

std::string ListingProblem(const run::PackageVerdict& v) {
    switch (v.listed.problem) {
        case pkg::ListedSum::Problem::kBadLine:
            return Tf(Txt::kWhyChecksumBadLine, Escaped(v.listed.line).c_str());
        case pkg::ListedSum::Problem::kNotListed: {
            const std::string name = std::filesystem::path(v.path).filename().string();
            return Tf(Txt::kWhyChecksumNotListed, static_cast<int>(v.listed.entries),
                      Escaped(name).c_str());
        }
        case pkg::ListedSum::Problem::kAmbiguous: {
            const std::string name = std::filesystem::path(v.path).filename().string();
            return Tf(Txt::kWhyChecksumAmbiguous, name.c_str(), v.listed.names.at(0).c_str(),
                      v.listed.names.at(1).c_str());
        }
        case pkg::ListedSum::Problem::kDanglingLink:
            return Tf(Txt::kWhyChecksumDangling, v.listed.line.c_str());
        default:
            return T(Txt::kWhyChecksumEmpty);
    }
}

}  // namespace

std::string RefusalMessage(const run::PackageVerdict& v) {
    const std::string shownPath = Escaped(v.path);
    const char* path = shownPath.c_str();
    switch (v.refusal) {
        case PackageRefusal::kNone:
            break;
        case PackageRefusal::kCannotOpen:
            return Tf(Txt::kPkgUnreadable, path, v.systemError.c_str());
        case PackageRefusal::kNotAFile:
            return Tf(Txt::kPkgNotAFile, path, T(v.folder ? Txt::kKindFolder : Txt::kKindDevice));
        case PackageRefusal::kUnreadable:
            return Tf(Txt::kPkgUnreadable, path, Detail(v).c_str());
        case PackageRefusal::kEmpty:
            return NotAPackage(v, T(Txt::kWhyEmpty));
        case PackageRefusal::kTooShort:
            return NotAPackage(v, Tf(Txt::kWhyTooShort, Grouped(v.fileLength).c_str()));
        case PackageRefusal::kNoRecords:
            return NotAPackage(v, std::string(T(Txt::kWhyNoRecords)) + " (" + Detail(v) + ")");
        case PackageRefusal::kNotAPackage:
            return NotAPackage(v, Detail(v));
        case PackageRefusal::kTruncated:
            return Tf(Txt::kPkgTruncated, path, Detail(v).c_str());
        case PackageRefusal::kDamaged:
            return Tf(Txt::kPkgDamaged, path, Detail(v).c_str());
        case PackageRefusal::kNoImage:
            if (v.wanted == pkg::kApplicationModeIdentity) {
                return Tf(Txt::kPkgNoImageApp, path, IdentityList(v.identities).c_str());
            }
            return Tf(Txt::kPkgNoImage, path, unsigned{v.wanted.productId},
                      unsigned{v.wanted.deviceType}, IdentityList(v.identities).c_str());
        case PackageRefusal::kChecksumMismatch:
            if (v.checksumFile.empty()) {
                return Tf(Txt::kPkgChecksumGiven, path, v.sha256.c_str(),
                          Escaped(v.expectedSha256).c_str());
            }
            return Tf(Txt::kPkgChecksumListed, path, v.sha256.c_str(),
                      Escaped(v.expectedSha256).c_str(), Escaped(v.checksumFile).c_str());
        case PackageRefusal::kChecksumFileUnusable:
            return Tf(Txt::kPkgChecksumFileBad, Escaped(v.checksumFile).c_str(),
                      ListingProblem(v).c_str());
        case PackageRefusal::kOlder:
            return Tf(Txt::kResOlder, VersionText(v.version).c_str(),
                      VersionText(v.current).c_str());
        case PackageRefusal::kReinstall:
            return Tf(Txt::kResReinstall, VersionText(v.version).c_str());
    }
    return {};
}

PackageVerdict Said(run::PackageVerdict verdict) {
    PackageVerdict said;
    static_cast<run::PackageVerdict&>(said) = std::move(verdict);
    said.message = RefusalMessage(said);
    return said;
}

}  // namespace term
