#include "gui/AppIcon.h"

#include <QIconEngine>
#include <QImage>
#include <QPainter>

#include "gui/Artwork.h"

namespace gui {
namespace {

class ArtworkEngine final : public QIconEngine {
  public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        PaintArtwork(*painter, rect, mode == QIcon::Disabled);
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
