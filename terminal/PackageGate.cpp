/*
 * Puts the core's package verdicts into the words the terminal shows. Said copies a core verdict
 * into the terminal's type and fills in its message from RefusalMessage, which has texts of its
 * own for an older version and a reinstall and takes the shared words otherwise.
 * SayChecksumsMatched makes no check itself: it must be called after the package has passed.
 */
#include "terminal/PackageGate.h"

#include <filesystem>

#include "run/Verdicts.h"
#include "terminal/CliTexts.h"

namespace term {

std::string RefusalMessage(const run::PackageVerdict& v) {
    switch (v.refusal) {
        case PackageRefusal::kOlder:
            return Tf(Txt::kResOlder, VersionText(v.version).c_str(),
                      VersionText(v.current).c_str());
        case PackageRefusal::kReinstall:
            return Tf(Txt::kResReinstall, VersionText(v.version).c_str());
        default:
            // The words every front end says, on one line.
            return OneParagraph(run::RefusalText(v, kAgainInTerminal));
    }
}

PackageVerdict Said(run::PackageVerdict verdict) {
    PackageVerdict said;
    // Copies the core's fields alone; the message is then built from them, so this has to come
    // first.
    static_cast<run::PackageVerdict&>(said) = std::move(verdict);
    said.message = RefusalMessage(said);
    return said;
}

void SayChecksumsMatched(Console& console, const std::string& path, const std::string& given,
                         const std::string& sha256) {
    if (!given.empty()) {
        console.Line(T(Txt::kSha256MatchesGiven));
        console.Event(JsonLine("checksum").Str("sha256", sha256).Str("from", "--sha256"));
    }
    // The package passed: a checksum file beside it was read and its sum matched.
    const std::string file = run::ChecksumFileOf(path);
    std::error_code error;
    // The link itself is looked at, not its target, and the error_code form reports failure
    // without throwing.
    if (std::filesystem::symlink_status(file, error).type() ==
        std::filesystem::file_type::not_found) {
        return;
    }
    const std::string name = std::filesystem::path(file).filename().string();
    console.Line(Tf(Txt::kSha256MatchesFile, Escaped(name).c_str()));
    console.Event(JsonLine("checksum").Str("sha256", sha256).Str("from", name));
}

}  // namespace term
