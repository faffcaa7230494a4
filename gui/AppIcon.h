// The program icon for the window: the artwork (gui/Artwork.h) painted at whatever size and
// scale the desktop asks for (the title bar, the task switcher, a 1.5x or 2x screen), so that it
// is drawn sharp at each, never scaled from another bitmap. Painted rather than read from the
// SVG: reading SVG takes a Qt module beyond Widgets.
#pragma once

#include <QIcon>

namespace gui {

QIcon AppIcon();

}  // namespace gui
