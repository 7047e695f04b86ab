// The console tests need one QApplication for the whole run, on the offscreen platform.

#include <QApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

QtMessageHandler defaultHandler = nullptr;

// The offscreen platform says for every new window that it cannot resize or raise it.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support"))) {
        return;
    }
    if (defaultHandler != nullptr) {
        defaultHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
}

} // namespace

int main(int argc, char** argv) {
    defaultHandler = qInstallMessageHandler(quietHandler);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("TARVIK_NO_POWER_ACTIONS", "1", 1);
    // Accepting the options dialog writes or removes the desktop autostart entry: keep it out
    // of the real home folder.
    QTemporaryDir configHome;
    if (configHome.isValid()) {
        ::setenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit().constData(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
