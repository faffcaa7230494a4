// Qt on its offscreen platform for the window's tests and benchmark: one QApplication, and
// Qt's own messages passed on but for the one the platform prints for every fixed-size window
// (it has no window manager to pass the size on to), which would bury everything else.
#pragma once

#include <stdlib.h>

#include <QApplication>

namespace guitest {

inline QtMessageHandler& QtMessages() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void PassOnQtMessages(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support propagateSizeHints")))
        return;
    if (QtMessages()) QtMessages()(type, context, message);
}

// Before the QApplication: the offscreen platform unless the environment names another (a
// developer may watch the window under X), and the filter on Qt's messages.
inline void UseOffscreenQt() {
    QtMessages() = qInstallMessageHandler(PassOnQtMessages);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

}  // namespace guitest
