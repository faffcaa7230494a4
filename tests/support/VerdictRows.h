// The one set of verdicts every front end is held to (tests/data/verdict-rows.tsv): how the
// simulated controller comes back after a boot-loader update, and the checksum file beside the
// package, with the outcome each front end must reach.
#pragma once

#include <string>
#include <vector>

#include "sim/SimController.h"

namespace orvtest {

struct VerdictRow {
    std::string tag;
    std::string afterEnd;  // updated, boot, version
    std::string sums;      // none, right, wrong, unusable
    std::string outcome;   // run::OutcomeName
};

std::vector<VerdictRow> ReadVerdictRows();

// What a controller told to come back with another version reports: 1.12.
constexpr uint32_t kOtherVersionAfterEnd = 112;
// `config` made to come back after the update as `afterEnd` says.
void ComeBackAs(sim::ControllerConfig& config, const std::string& afterEnd);
// PACKAGE.sha256 beside `package` as `sums` says (none: no file).
void WriteSums(const std::string& package, const std::string& sums);
// The package is refused before the update starts: nothing is sent.
inline bool RefusedBeforeTheUpdate(const VerdictRow& row) {
    return row.outcome.rfind("checksum", 0) == 0;
}

}  // namespace orvtest
