// The program's artwork, the shapes of gui/icons/orvane-update.svg, painted with QPainter: one
// drawing for the window's icon at run time (AppIcon) and for the theme's PNG files made at
// build time (PaintIcons), so that the two never drift apart. Needs only Qt GUI: no widgets,
// no application object.
#pragma once

#include <QPainter>
#include <QRect>

namespace gui {

// Fills `rect` with the artwork on a transparent background, scaled to its size; `disabled`
// paints the tile grey, as a desktop shows a program that cannot be used.
void PaintArtwork(QPainter& painter, const QRect& rect, bool disabled);

}  // namespace gui
