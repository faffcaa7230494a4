// The printf conversions of a format string, for tests that hold two languages' texts to the
// same arguments. Scanned by hand: <regex> costs a test program more to compile than all its
// tests together.
#pragma once

#include <string>
#include <vector>

namespace orvtest {

// Every conversion ("%s", "%04x", "%.2f", "%llu") in order; "%%" left out.
std::vector<std::string> FormatConversions(const std::string& format);

}  // namespace orvtest
