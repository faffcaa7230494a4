// The window as its user sees it after an update, kept as pictures for the README and for a
// reviewer to look at: in English and Chinese, at the scale the process runs at (ctest runs it
// at 96 dpi and again with QT_SCALE_FACTOR=1.5, 144 dpi). The files land in the build tree's
// artefacts folder, named by language and dpi. Checked here: the picture holds the window's
// whole size at that scale, something is drawn on it, and each language draws its own.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <cmath>
#include <set>

#include "gui/UpdateWindow.h"
#include "tests/gui/Harness.h"

namespace guitest {
namespace {

// The colours a picture holds: a window with its texts drawn has many (antialiasing), a blank
// or a failed grab one or two.
size_t Colours(const QImage& image) {
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y));
    }
    return seen.size();
}

TEST(WindowScreenshot, AfterAnUpdateInEachLanguageAtTheProcessScale) {
    const struct {
        const char* locale;
        const char* name;
    } languages[] = {{"C", "en"}, {"zh_CN.UTF-8", "zh_CN"}};
    std::vector<QImage> pictures;
    for (const auto& language : languages) {
        SCOPED_TRACE(language.locale);
        ScopedLanguage speaking(language.locale);
        Harness run;
        run.Plug({});
        run.Start();
        const std::string package = run.WriteGoodPackage(110);
        run.user.Then(User::ChooseFile(package));
        run.user.Then(User::Key(Qt::Key_Return));  // the version question
        run.user.Then(User::Key(Qt::Key_Return));  // the success box
        run.Press();
        ASSERT_TRUE(run.WaitForResult());
        ASSERT_TRUE(run.DoneShown());

        gui::UpdateWindow* window = run.Window();
        const qreal ratio = window->devicePixelRatioF();
        // The scale asked for is the one drawn at (else the 144 dpi run would quietly make
        // 96 dpi pictures).
        const QByteArray asked = qgetenv("QT_SCALE_FACTOR");
        if (!asked.isEmpty()) {
            EXPECT_DOUBLE_EQ(ratio, asked.toDouble());
        }
        const QPixmap grabbed = window->grab();
        ASSERT_FALSE(grabbed.isNull());
        // The whole window at the process's scale, not a picture at 1x stretched afterwards.
        EXPECT_EQ(grabbed.width(), static_cast<int>(std::lround(window->width() * ratio)));
        EXPECT_EQ(grabbed.height(), static_cast<int>(std::lround(window->height() * ratio)));
        const QImage picture = grabbed.toImage();
        EXPECT_GT(Colours(picture), 16u);

        const int dpi = static_cast<int>(std::lround(96 * ratio));
        const QString folder = QStringLiteral(ORV_ARTEFACT_DIR);
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString file =
            QStringLiteral("%1/window-%2-%3dpi.png").arg(folder, language.name).arg(dpi);
        EXPECT_TRUE(picture.save(file, "PNG")) << file.toStdString();
        pictures.push_back(picture);
    }
    ASSERT_EQ(pictures.size(), 2u);
    // The Chinese texts drew something other than the English ones.
    EXPECT_NE(pictures[0], pictures[1]);
}

}  // namespace
}  // namespace guitest
