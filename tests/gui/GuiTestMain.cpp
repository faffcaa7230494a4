// The window's tests run in one QApplication, on the offscreen platform unless the environment
// names another (ctest sets QT_QPA_PLATFORM=offscreen; a developer may watch them under X).
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/gui/OffscreenQt.h"

int main(int argc, char** argv) {
    guitest::UseOffscreenQt();
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvane-update-gui"));
    // The window ends the program, never the last box closed.
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
