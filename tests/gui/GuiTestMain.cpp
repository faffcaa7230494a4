// The window's tests run in one QApplication, on the offscreen platform unless the environment
// names another (ctest sets QT_QPA_PLATFORM=offscreen; a developer may watch them under X).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

namespace {

QtMessageHandler g_qtMessages = nullptr;

// The offscreen platform tells of every fixed-size window that it cannot pass the size on to
// a window manager it does not have; nothing else of Qt's is silenced.
void Messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support propagateSizeHints")))
        return;
    if (g_qtMessages) g_qtMessages(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
    g_qtMessages = qInstallMessageHandler(Messages);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvane-update-gui"));
    // The window ends the program, never the last box closed.
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
