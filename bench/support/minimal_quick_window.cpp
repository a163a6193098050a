// Qt's minimal Quick window: one Rectangle in a QQuickView, the size of the program's window.
// Prints "shown" once its first frame is drawn, then runs until it is asked to end.

#include <QGuiApplication>
#include <QQuickView>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    std::signal(SIGTERM, [](int) { QGuiApplication::quit(); });
    QQuickView view;
    view.setSource(QUrl(QStringLiteral("data:text/plain,import QtQuick%0ARectangle { width: 1280; height: 720; color: \"white\" }")));
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [] {
        static bool told = false;
        if (!told) {
            told = true;
            std::puts("shown");
            std::fflush(stdout);
        }
    });
    view.show();
    return QGuiApplication::exec();
}
