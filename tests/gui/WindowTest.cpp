// The window as the Windows dialog shows itself: its controls and texts in the user's language,
// the controller followed as it is plugged in, unplugged and switches mode, the keys, the
// accessible names and the icon.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <string>
#include <vector>

#include "app/resource.h"
#include "gui/GuiTexts.h"
#include "gui/UpdateWindow.h"
#include "tests/gui/Harness.h"
#include "tests/support/FormatConversions.h"

namespace guitest {
namespace {

TEST(WindowTest, ShowsTheDialogsControlsAndTextsInTheUsersLanguage) {
    const struct {
        const char* locale;
        const char* button;
        const char* progressName;
    } rows[] = {
        {"C", "USB Update", "Update progress"},
        {"zh_CN.UTF-8", "USB 升级", "更新进度"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.locale);
        ScopedLanguage language(row.locale);
        {
            Harness run;  // a window of its own for each language
            run.Plug({});
            run.Start();
            ASSERT_TRUE(run.Window());
            EXPECT_TRUE(run.Title().startsWith(Text(6))) << run.Title().toStdString();
            EXPECT_TRUE(run.Title().contains(QStringLiteral("1.02"))) << run.Title().toStdString();
            EXPECT_EQ(run.Window()->Button()->text(), QString::fromUtf8(row.button));
            EXPECT_TRUE(run.ButtonEnabled());
            EXPECT_EQ(run.Window()->Instructions()->text(), Text(14));
            EXPECT_FALSE(run.DoneShown());
            EXPECT_EQ(run.DoneText(), Text(4));
            EXPECT_EQ(run.Window()->Progress()->minimum(), 0);
            EXPECT_EQ(run.Window()->Progress()->maximum(), 100);
            EXPECT_EQ(run.Progress(), 0);
            EXPECT_EQ(run.Window()->Progress()->accessibleName(),
                      QString::fromUtf8(row.progressName));
            EXPECT_FALSE(run.Window()->Instructions()->accessibleName().isEmpty());
            EXPECT_EQ(run.Window()->Instructions()->accessibleDescription(), Text(14));
            EXPECT_FALSE(run.Window()->DoneLabel()->accessibleName().isEmpty());
            EXPECT_FALSE(run.Window()->Button()->accessibleDescription().isEmpty());
        }
    }
}

TEST(WindowTest, FollowsTheControllerAsItIsPluggedInUnpluggedAndSwitchesMode) {
    Harness w;
    w.Start();
    // No controller: the program's title, and nothing to press.
    EXPECT_EQ(w.Title(), Text(6));
    EXPECT_FALSE(w.ButtonEnabled());

    sim::Controller& controller = w.Plug({});
    ASSERT_TRUE(w.WaitFor([&w] { return w.ButtonEnabled(); }));
    ASSERT_TRUE(w.WaitFor([&w] { return w.Title().contains(QStringLiteral("1.02")); }));

    sim::ControllerConfig newer;
    newer.fwVersion = 0x70;
    w.bus.Unplug(controller);
    ASSERT_TRUE(w.WaitFor([&w] { return !w.ButtonEnabled(); }));
    EXPECT_EQ(w.Title(), Text(6));

    sim::Controller& other = w.Plug(newer);
    ASSERT_TRUE(w.WaitFor([&w] { return w.Title().contains(QStringLiteral("1.12")); }));
    w.bus.SwitchMode(other, sim::Mode::kApplication);
    // The same firmware, now reported by the application: the title keeps its version and the
    // button may be pressed.
    ASSERT_TRUE(
        w.WaitFor([&w] { return w.ButtonEnabled() && w.dlg && !w.dlg->IsUpdateRunning(); }));
    EXPECT_TRUE(w.Title().contains(QStringLiteral("1.12"))) << w.Title().toStdString();
    EXPECT_EQ(w.user.Unexpected(), 0);
}

// Work posted to the window runs in the order it was posted, even where one task opens a box
// whose own loop runs what comes after it: a device removal posted before the box must never
// be handled after an arrival posted while the box is open.
TEST(WindowTest, PostedWorkRunsInItsOrderAroundABox) {
    Harness w;
    w.Start();
    std::vector<std::string> ran;
    gui::WindowRun& host = *w.host;
    const std::wstring caption = L"order";
    // The box's answer posts the arrival while the box is open, then a task that closes it.
    w.user.Then([&host, &ran](QDialog* box) {
        host.PostToUiThread([&ran] { ran.push_back("arrival"); });
        host.PostToUiThread([box, &ran] {
            ran.push_back("box closed");
            box->accept();
        });
    });
    host.PostToUiThread([&host, &ran, &caption] {
        ran.push_back("box opened");
        host.MessageBox(L"a box", &caption, plat::kMbOk, plat::BoxKind::kNote);
    });
    host.PostToUiThread([&ran] { ran.push_back("removal"); });
    ASSERT_TRUE(w.WaitFor([&ran] { return ran.size() == 4; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"box opened", "removal", "arrival", "box closed"}));
    EXPECT_EQ(w.user.Unexpected(), 0);
}

TEST(WindowTest, EnterPressesTheFocusedButtonAndNeverClosesTheWindow) {
    Harness w;
    w.Plug({});
    w.Start();
    // Enter on the focused button is its click: the file dialog comes, and is cancelled.
    w.user.Then(User::CancelFile());
    QTest::keyClick(w.Window()->Button(), Qt::Key_Return);
    ASSERT_TRUE(w.WaitForResult());
    EXPECT_EQ(w.host->Result(), run::Outcome::kCancelled);
    EXPECT_TRUE(w.user.AllAnswered());
    ASSERT_EQ(w.user.SeenDialogs().size(), 1u);
    EXPECT_EQ(w.user.SeenDialogs()[0].kind, QStringLiteral("file"));

    // Enter anywhere else in the window is no button's: it neither presses nor closes.
    ASSERT_TRUE(w.WaitFor([&w] { return w.ButtonEnabled(); }));
    QTest::keyClick(w.Window(), Qt::Key_Return);
    QTest::keyClick(w.Window(), Qt::Key_Enter);
    EXPECT_FALSE(w.dlg->IsUpdateRunning());
    EXPECT_FALSE(w.host->Ended());
    EXPECT_TRUE(w.Window()->isVisible());

    // Escape asks as the close box does: with no update running the window ends at once.
    QTest::keyClick(w.Window(), Qt::Key_Escape);
    EXPECT_TRUE(w.host->Ended());
    EXPECT_EQ(w.host->EndResult(), plat::kIdCancel);
    EXPECT_FALSE(w.Window()->isVisible());
    EXPECT_EQ(w.user.Unexpected(), 0);
}

TEST(WindowTest, TheIconIsDrawnAtEverySizeTheDesktopAsksFor) {
    Harness w;
    w.Plug({});
    w.Start();
    const QIcon icon = w.Window()->windowIcon();
    ASSERT_FALSE(icon.isNull());
    const QColor tile(0x1f, 0x5f, 0xae);
    for (const auto& [size, scale] :
         {std::pair{16, 1.0}, {32, 1.0}, {24, 1.5}, {32, 2.0}, {48, 2.0}, {256, 1.0}}) {
        SCOPED_TRACE(testing::Message() << size << " px at " << scale << "x");
        const QImage image = icon.pixmap(QSize(size, size), scale).toImage();
        const int pixels = static_cast<int>(size * scale);
        ASSERT_EQ(image.width(), pixels);
        // Drawn for the device pixels, not a smaller bitmap scaled up: the tile at a corner,
        // the controller white in the middle, the edge of the tile transparent.
        EXPECT_EQ(image.pixelColor(pixels / 8, pixels / 8).rgb(), tile.rgb());
        EXPECT_EQ(image.pixelColor(pixels / 2, pixels / 2).rgb(), QColor(Qt::white).rgb());
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    }
}

TEST(WindowTest, TheThemesPngIconsAreTheArtworkAtTheirSize) {
    // The files the desktop shows in menus, panels and software centres, made at build time
    // from the same painting as the window's icon: each a whole drawing at its own size, not
    // an empty or opaque square.
    const QColor tile(0x1f, 0x5f, 0xae);
    for (const int size : {ORV_ICON_SIZES}) {
        const QString file =
            QStringLiteral(ORV_ICON_DIR "/%1x%1/org.orvane.OrvaneUpdate.png").arg(size);
        SCOPED_TRACE(file.toStdString());
        QImage image;
        ASSERT_TRUE(image.load(file, "PNG"));
        ASSERT_EQ(image.size(), QSize(size, size));
        EXPECT_EQ(image.pixelColor(size / 8, size / 8).rgb(), tile.rgb());
        EXPECT_EQ(image.pixelColor(size / 2, size / 2).rgb(), QColor(Qt::white).rgb());
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    }
}

TEST(GuiTexts, BothLanguagesTakeTheSameArgumentsAndChineseIsTranslated) {
    // The letters of the conversions: the two languages may pad a field differently.
    const auto letters = [](const char* format) {
        std::string out;
        for (const std::string& conversion : orvtest::FormatConversions(format))
            out += conversion.back();
        return out;
    };
    for (int i = 0; i < static_cast<int>(gui::Gt::kCount); ++i) {
        const auto id = static_cast<gui::Gt>(i);
        SCOPED_TRACE(gui::TextEn(id));
        EXPECT_EQ(letters(gui::TextEn(id)), letters(gui::TextZh(id)));
        EXPECT_STRNE(gui::TextEn(id), gui::TextZh(id));
    }
}

}  // namespace
}  // namespace guitest
