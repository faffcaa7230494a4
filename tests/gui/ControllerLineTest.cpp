// The window's line on the controller, in both languages: what to do while none is attached,
// gone once one arrives; then its mode and firmware, following it as it changes mode and leaves.
#include <gtest/gtest.h>

#include <QLabel>

#include "gui/UpdateWindow.h"
#include "tests/gui/Harness.h"

namespace guitest {
namespace {

TEST(ControllerLineTest, SaysWhatToDoWithoutAControllerAndItsModeAndFirmwareWithOne) {
    const struct {
        const char* locale;
        const char* none;
        const char* boot;
        const char* app;
        const char* blank;
    } rows[] = {
        {"C",
         "Connect the controller by USB; for a boot-loader update hold LB+RB while plugging it in",
         "Controller in its boot loader, firmware 1.12",
         "Controller running its firmware 1.12 (application mode)",
         "Controller in its boot loader, with no firmware"},
        {"zh_CN.UTF-8", "请用 USB 连接手柄；如需在 BOOT 模式下更新，请按住 LB+RB 再插入",
         "手柄处于 BOOT 模式，固件 1.12", "手柄正在运行固件 1.12（应用模式）",
         "手柄处于 BOOT 模式，没有固件"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.locale);
        ScopedLanguage language(row.locale);
        Harness w;
        w.Start();
        QLabel* line = w.Window()->ControllerLine();
        const auto shows = [&](const char* text) {
            return w.WaitFor([&] { return line->text() == QString::fromUtf8(text); });
        };
        EXPECT_TRUE(shows(row.none)) << line->text().toStdString();
        EXPECT_TRUE(line->isVisible());

        sim::ControllerConfig config;
        config.fwVersion = 0x70;
        sim::Controller& controller = w.Plug(config);
        EXPECT_TRUE(shows(row.boot)) << line->text().toStdString();
        w.bus.SwitchMode(controller, sim::Mode::kApplication);
        EXPECT_TRUE(shows(row.app)) << line->text().toStdString();
        w.bus.Unplug(controller);
        EXPECT_TRUE(shows(row.none)) << line->text().toStdString();

        sim::ControllerConfig blank;
        blank.fwVersion = 0xFFFFFFFF;  // erased: no firmware
        w.user.Then(
            User::Key(Qt::Key_Return));  // the dialog's box on a controller without firmware
        sim::Controller& empty = w.Plug(blank);
        EXPECT_TRUE(shows(row.blank)) << line->text().toStdString();
        EXPECT_TRUE(w.user.AllAnswered());
        w.bus.Unplug(empty);
        EXPECT_TRUE(shows(row.none)) << line->text().toStdString();
        EXPECT_EQ(w.user.Unexpected(), 0);
    }
}

}  // namespace
}  // namespace guitest
