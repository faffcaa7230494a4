// orv_paint_icons: the program icon as PNG files of the hicolor theme, made at build time for the
// sizes a desktop looks up before it scales anything (menus at 16 to 24 px, panels and docks at
// 32 to 64, software centres at 128 and 256). Painted from the window's own artwork, so that no
// bitmap is kept beside the source, and without a QGuiApplication: QPainter on a QImage needs
// no display, and the build may have none.
//
//   orv_paint_icons FOLDER NAME SIZE...   writes FOLDER/<SIZE>x<SIZE>/NAME for each SIZE
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>
#include <cstdio>

#include "gui/Artwork.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FOLDER NAME SIZE...\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        bool number = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&number);
        if (!number || size < 1 || size > 1024) {
            std::fprintf(stderr, "%s: not an icon size: %s\n", argv[0], argv[i]);
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            gui::PaintArtwork(painter, image.rect(), false);
        }
        const QString sized = QStringLiteral("%1/%2x%2").arg(folder).arg(size);
        const QString file = sized + QLatin1Char('/') + name;
        if (!QDir().mkpath(sized) || !image.save(file, "PNG")) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file));
            return 1;
        }
    }
    return 0;
}
