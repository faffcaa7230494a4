/*
 * Turns the facts a run has gathered (a package check, a controller's return, a list of
 * controllers) into finished sentences in the user's language. Each public function picks an entry
 * of one shared text table by its id, fills in the printf-style arguments and, where the user is
 * to try again, passes the result through WithAgain as the last step. The few words that come from
 * the dialog's own table are fetched with ReasonText. Apart from the constant table nothing is
 * kept between calls.
 */
#include "run/Verdicts.h"

#include <cstdarg>
#include <iterator>
#include <string_view>

#include "app/Reasons.h"
#include "app/Versions.h"
#include "platform/Lang.h"
#include "platform/TextEscape.h"
#include "platform/TextTable.h"
#include "platform/Trace.h"
#include "run/UpdateEnd.h"

namespace run {
namespace {

// The same list, included in the header with another ORV_VERDICT, produces the Vt enumerators. Row
// and enumerator therefore share one position, and an entry added to the list extends both.
constexpr plat::TextPair kVerdictPairs[] = {
#define ORV_VERDICT(id, en, zh) {en, zh},
#include "res/verdict_texts.inc"
#undef ORV_VERDICT
};
constexpr plat::TextTable<Vt, std::size(kVerdictPairs)> kVerdicts(kVerdictPairs);

// The table's ids as this file says them.
const char* T(Vt id) { return kVerdicts.InUserLanguage(id); }
// Arguments pass unchecked through the ellipsis, so strings go in as c_str() and numbers in the
// type the conversion expects. Temporaries such as Escaped(...).c_str() live until the call
// returns, and the result is a string of its own.
std::string Tf(Vt id, ...) {
    va_list args;
    va_start(args, id);
    std::string text = kVerdicts.Format(id, args);
    va_end(args);
    return text;
}

// Joins the identities with ", " in the order given; an empty vector yields a phrase of its own,
// so the sentence around it never has a gap.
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
    // Without structured facts there is nothing to word anew, so the ready-made detail is returned
    // as it stands, whatever the user's language.
    if (v.facts.kind == pkg::ProblemFacts::Kind::kNone) return v.detail;
    return pkg::ProblemDetail(v.facts, plat::ShowsChinese());
}

// Says why a checksum file gave no usable sum. For the name, "fw/a.bin" gives "a.bin"; with no
// separator find_last_of returns npos, npos + 1 wraps to 0, and the whole path is kept.
std::string ListingProblem(const PackageVerdict& v) {
    // The package's name as a checksum listing names it (either separator: a Windows path).
    const std::string name = v.path.substr(v.path.find_last_of("/\\") + 1);
    switch (v.listed.problem) {
        case pkg::ListedSum::Problem::kBadLine:
            return Tf(Vt::kWhyChecksumBadLine, plat::Escaped(v.listed.line).c_str());
        case pkg::ListedSum::Problem::kNotListed:
            return Tf(Vt::kWhyChecksumNotListed, static_cast<int>(v.listed.entries),
                      plat::Escaped(name).c_str());
        // This case needs at least two entries in listed.names: at() throws std::out_of_range when
        // there are fewer.
        case pkg::ListedSum::Problem::kAmbiguous:
            return Tf(Vt::kWhyChecksumAmbiguous, plat::Escaped(name).c_str(),
                      plat::Escaped(v.listed.names.at(0)).c_str(),
                      plat::Escaped(v.listed.names.at(1)).c_str());
        case pkg::ListedSum::Problem::kDanglingLink:
            return Tf(Vt::kWhyChecksumDangling, plat::Escaped(v.listed.line).c_str());
        default:
            return T(Vt::kWhyChecksumEmpty);
    }
}

}  // namespace

const char* VerdictT(Vt id) { return T(id); }
const char* VerdictEn(Vt id) { return kVerdicts.En(id); }
const char* VerdictZh(Vt id) { return kVerdicts.Zh(id); }
// Repeats the body of Tf because a function cannot hand its own ellipsis on to another one; only
// the va_list can be passed, which Format takes.
std::string VerdictTf(Vt id, ...) {
    va_list args;
    va_start(args, id);
    std::string text = kVerdicts.Format(id, args);
    va_end(args);
    return text;
}

// Replaces every {again}; a text without the token comes back unchanged. The search resumes behind
// the inserted words, so a token inside them could not cause an endless loop. Because this runs
// after formatting, a percent sign in those words is not taken for a conversion.
std::string WithAgain(std::string text, const Again& again) {
    static constexpr std::string_view kToken = "{again}";
    const std::string said = plat::ShowsChinese() ? again.zh : again.en;
    for (size_t at = text.find(kToken); at != std::string::npos;
         at = text.find(kToken, at + said.size())) {
        text.replace(at, kToken.size(), said);
    }
    return text;
}

std::string RefusalText(const PackageVerdict& v, const Again& again) {
    // What the file system or the file says is shown as a terminal may show it: a path or a
    // line of a checksum file may hold anything.
    const std::string shownPath = plat::Escaped(v.path);
    // Points into shownPath, which therefore has to stay alive and unchanged until the switch is
    // done.
    const char* path = shownPath.c_str();
    const std::string checksumFile = plat::Escaped(v.checksumFile);
    const std::string expected = plat::Escaped(v.expectedSha256);
    std::string text;
    switch (v.refusal) {
        // These leave before WithAgain: the caller takes the empty string as "no refusal to show".
        case PackageRefusal::kNone:
        case PackageRefusal::kOlder:
        case PackageRefusal::kReinstall:
            return {};
        case PackageRefusal::kCannotOpen:
            text = Tf(Vt::kPkgCannotOpen, path, v.systemError.c_str());
            break;
        case PackageRefusal::kNotAFile:
            text = Tf(v.folder ? Vt::kPkgNotAFile : Vt::kPkgNotAFileDevice, path);
            break;
        case PackageRefusal::kUnreadable:
            text = Tf(Vt::kPkgUnreadable, path, Detail(v).c_str());
            break;
        case PackageRefusal::kEmpty:
            text = Tf(Vt::kPkgNotAPackage, path, T(Vt::kWhyEmpty));
            break;
        case PackageRefusal::kTooShort:
            // Built in two layers: the inner text gives the reason, the outer one names the file
            // and what to do.
            text = Tf(Vt::kPkgNotAPackage, path,
                      Tf(Vt::kWhyTooShort, plat::Grouped(v.fileLength).c_str()).c_str());
            break;
        case PackageRefusal::kNoRecords:
            text = Tf(Vt::kPkgNotAPackage, path, Tf(Vt::kWhyNoRecords, Detail(v).c_str()).c_str());
            break;
        case PackageRefusal::kNotAPackage:
            text = Tf(Vt::kPkgNotAPackage, path, Detail(v).c_str());
            break;
        case PackageRefusal::kTruncated:
            text = Tf(Vt::kPkgTruncated, path, Detail(v).c_str());
            break;
        case PackageRefusal::kDamaged:
            text = Tf(Vt::kPkgDamaged, path, Detail(v).c_str());
            break;
        case PackageRefusal::kNoImage:
            // The application-mode identity gets a sentence without ids; any other wanted identity
            // is named by its product and type next to those the package holds.
            if (v.wanted == pkg::kApplicationModeIdentity) {
                text = Tf(Vt::kPkgNoImageApp, path, IdentityList(v.identities).c_str());
            } else {
                // The dialog's own words for it, which it says where no gate ran before it.
                text =
                    ReasonText(Reason::kNoImageForController, path, unsigned{v.wanted.productId},
                               unsigned{v.wanted.deviceType}, IdentityList(v.identities).c_str());
            }
            break;
        case PackageRefusal::kChecksumMismatch:
            // An empty checksumFile means there is no listing to name, so the sentence shows only
            // the computed and the expected sum. Otherwise the file's name goes in between them,
            // and the argument order has to match each text.
            text = v.checksumFile.empty()
                       ? Tf(Vt::kPkgChecksumGiven, path, v.sha256.c_str(), expected.c_str())
                       : Tf(Vt::kPkgChecksum, path, v.sha256.c_str(), checksumFile.c_str(),
                            expected.c_str());
            break;
        case PackageRefusal::kChecksumFileUnusable:
            text = Tf(Vt::kPkgChecksumFileBad, checksumFile.c_str(), ListingProblem(v).c_str());
            break;
    }
    return WithAgain(std::move(text), again);
}

std::string NowRunsText(uint32_t version) {
    return Tf(Vt::kNowRuns, versions::VersionText(version).c_str());
}

// A mismatch without a version seen would be worded as version 0 rather than throw. Outcomes not
// listed share the text for a controller that did not come back, which gives the watch's limit in
// whole seconds.
std::string ReturnText(Outcome outcome, const ReturnSeen& seen, uint32_t expected,
                       const Again& again) {
    switch (outcome) {
        case Outcome::kUpdated:
            return {};
        case Outcome::kVersionMismatch:
            return WithAgain(
                Tf(Vt::kVersionMismatch, versions::VersionText(seen.version.value_or(0)).c_str(),
                   versions::VersionText(expected).c_str()),
                again);
        case Outcome::kBackInBootLoader:
            return WithAgain(T(Vt::kBackInBootLoader), again);
        case Outcome::kBackNoVersion:
            return WithAgain(T(Vt::kBackNoVersion), again);
        default:
            return WithAgain(Tf(Vt::kNotBack, static_cast<int>(ReturnWatch::kLimitMs / 1000)),
                             again);
    }
}

// The system's message goes in as an argument, not as the format, so percent signs in it are
// printed as they are.
std::string NoPermissionText(const std::string& problem) {
    return Tf(Vt::kNoPermission, problem.c_str());
}

std::string OpenFailedText(const Again& again) { return WithAgain(T(Vt::kOpenFailed), again); }

std::string ChooseQuestionText() { return T(Vt::kChooseText); }

std::string ChooseItemText(const dev::ListedController& controller) {
    const char* mode = T(controller.bootLoader ? Vt::kModeBoot : Vt::kModeApp);
    return Tf(Vt::kChooseItem, mode, plat::Narrow(controller.Place().Name()).c_str());
}

// Takes no Again, unlike its siblings: the ending is fixed to the window's.
std::string ChosenGoneText() { return WithAgain(T(Vt::kChosenGone), kAgainInWindow); }

}  // namespace run
