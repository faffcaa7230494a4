#include "terminal/PackageGate.h"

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
    static_cast<run::PackageVerdict&>(said) = std::move(verdict);
    said.message = RefusalMessage(said);
    return said;
}

}  // namespace term
