// The progress line as a terminal shows it, fitted to the terminal's width: the percent and the
// step always, then what there is room for. Wide characters (Chinese) take two columns.
#pragma once

#include <cstddef>
#include <string>

#include "terminal/Progress.h"

namespace term {

// The bar's width in characters between its brackets where there is room, and the narrowest
// bar still worth drawing.
constexpr int kBarWidth = 30;
constexpr int kBarMinWidth = 10;

// The columns a terminal gives `text` (UTF-8): two for a wide character, one for any other.
size_t DisplayWidth(const std::string& text);
// `text` cut to at most `columns` columns, ending in "…" where it was cut.
std::string FitToWidth(const std::string& text, size_t columns);

// What one draw of the progress shows on a terminal `columns` wide, without the control
// sequences around it. What does not fit goes, the least important first: the bar (which first
// narrows), the rate, the byte counts, the time left; the step is cut short only where the
// percent and the step alone do not fit. The last column stays free: a character written there
// leaves some terminals about to wrap, and the next draw's carriage return would go back to the
// wrapped half, leaving the rest of the old line on screen.
std::string ProgressLine(const ProgressSnapshot& snapshot, int columns);

}  // namespace term
