#include "gui/AppIcon.h"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace gui {
namespace {

// The artwork's grid, as in the SVG's viewBox.
constexpr qreal kGrid = 48.0;
const QColor kTile(0x1f, 0x5f, 0xae);

class ArtworkEngine final : public QIconEngine {
  public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.topLeft());
        painter->scale(rect.width() / kGrid, rect.height() / kGrid);
        painter->setPen(Qt::NoPen);
        const QColor tile = mode == QIcon::Disabled ? QColor(0x80, 0x80, 0x80) : kTile;

        painter->setBrush(tile);
        painter->drawRoundedRect(QRectF(1, 1, 46, 46), 8, 8);

        QPainterPath body;
        body.addRoundedRect(QRectF(7, 16, 33, 16), 7, 7);
        body.addEllipse(QPointF(13, 33), 7, 7);
        body.addEllipse(QPointF(34, 33), 7, 7);
        body.setFillRule(Qt::WindingFill);
        painter->setBrush(Qt::white);
        painter->drawPath(body);

        painter->setBrush(tile);
        painter->drawRect(QRectF(11, 22, 6, 2));
        painter->drawRect(QRectF(13, 20, 2, 6));
        painter->drawEllipse(QPointF(31, 21), 1.6, 1.6);
        painter->drawEllipse(QPointF(35, 25), 1.6, 1.6);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // Drawn for the device pixels at every scale: a 1.5x or 2x screen gets its own image.
    // `pixels` is the size in device pixels already (QIcon multiplies by the scale).
    QPixmap scaledPixmap(const QSize& pixels, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            paint(&painter, QRect(QPoint(0, 0), pixels), mode, state);
        }
        QPixmap pixmap = QPixmap::fromImage(image);
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }

    QIconEngine* clone() const override { return new ArtworkEngine; }
    QString key() const override { return QStringLiteral("orvane-artwork"); }
};

}  // namespace

QIcon AppIcon() { return QIcon(new ArtworkEngine); }

}  // namespace gui
