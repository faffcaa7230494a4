/*
 * Draws a tile, a white body and tile-coloured marks in that order, each over the last, in grid
 * units that the painter's transform maps onto the caller's rectangle.
 */
#include "gui/Artwork.h"

#include <QColor>
#include <QPainterPath>

namespace gui {
namespace {

// The artwork's grid, as in the SVG's viewBox.
constexpr qreal kGrid = 48.0;
const QColor kTile(0x1f, 0x5f, 0xae);
const QColor kDisabledTile(0x80, 0x80, 0x80);

}  // namespace

void PaintArtwork(QPainter& painter, const QRect& rect, bool disabled) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(rect.topLeft());
    // Width and height scale separately: a 96x48 rectangle stretches x by 2 and leaves y at 1.
    painter.scale(rect.width() / kGrid, rect.height() / kGrid);
    painter.setPen(Qt::NoPen);
    const QColor tile = disabled ? kDisabledTile : kTile;

    painter.setBrush(tile);
    painter.drawRoundedRect(QRectF(1, 1, 46, 46), 8, 8);

    QPainterPath body;
    body.addRoundedRect(QRectF(7, 16, 33, 16), 7, 7);
    body.addEllipse(QPointF(13, 33), 7, 7);
    body.addEllipse(QPointF(34, 33), 7, 7);
    // Both ellipses overlap the bar; the default odd-even rule would leave holes there.
    body.setFillRule(Qt::WindingFill);
    painter.setBrush(Qt::white);
    painter.drawPath(body);

    painter.setBrush(tile);
    painter.drawRect(QRectF(11, 22, 6, 2));
    painter.drawRect(QRectF(13, 20, 2, 6));
    painter.drawEllipse(QPointF(31, 21), 1.6, 1.6);
    painter.drawEllipse(QPointF(35, 25), 1.6, 1.6);
    painter.restore();
}

}  // namespace gui
