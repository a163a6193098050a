// The local-media indicator over the real Qt tray, presenting a listener session until the stop
// item is chosen: for looking at the icon and its menu in a tray by hand, and for the road's test
// desktop. The session bus gets a screen saver of this program's own that reports the screen
// unlocked, unless --no-screen-saver (the desktop's own then answers, or none does).
#include "local_media_indicator.h"
#include "qt_tray_platform.h"
#include "runner_messenger.h"

#include <QApplication>
#include <QDBusConnection>
#include <QTimer>
#include <QWindow>

#include <cstdio>

using namespace wendloper::runner;
using wendloper::host::ChannelMap;
using wendloper::host::ChannelReply;
using wendloper::host::ChannelValue;

class UnlockedScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public Q_SLOTS:
    bool GetActive() { return false; }
};

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const bool rtl = application.arguments().contains(QStringLiteral("--rtl"));
    UnlockedScreenSaver screenSaver;
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!application.arguments().contains(QStringLiteral("--no-screen-saver"))) {
        session.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
        session.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &screenSaver,
                               QDBusConnection::ExportAllSlots);
    }

    QWindow window;
    window.setTitle(QStringLiteral("wendloper"));
    window.resize(320, 200);
    window.show();
    window.requestActivate();

    RunnerMessenger messenger;
    auto platform = std::make_unique<QtTrayPlatform>(&window, QDBusConnection::systemBus(), session);
    QtTrayPlatform *tray = platform.get();
    auto indicator = LocalMediaIndicator::create(&messenger, std::move(platform), nullptr);
    tray->setPost([&indicator](const HostMessage &message) { indicator->HandleWindowMessage(message); });
    messenger.setApplicationSink([](const std::string &, const std::string &method, const ChannelValue &) {
        std::printf("application got \"%s\"\n", method.c_str());
        std::fflush(stdout);
        if (method == "stop") {
            QCoreApplication::quit();
        }
    });

    QTimer::singleShot(1000, [&] {
        ChannelMap present{{"token", "AAAAAAAAAAAAAAAAAAAAAAAA"}, {"account", "account-1"}, {"role", "listener"},
                           {"normalMode", true}, {"title", rtl ? "جهاز مراقبة الطفل" : "Baby monitor"},
                           {"body", rtl ? "يستمع" : "Listening"}, {"stop", rtl ? "إيقاف" : "Stop listening"},
                           {"stopping", rtl ? "جارٍ الإيقاف" : "Stopping"}, {"rtl", rtl}};
        messenger.callNative(LocalMediaIndicator::kChannel, "present", present, [](ChannelReply reply) {
            std::printf("present: %s\n", reply.kind == ChannelReply::Kind::Success ? "shown" : reply.message.c_str());
            std::fflush(stdout);
        });
    });
    const int status = QApplication::exec();
    indicator->Close();
    indicator->FinalRelease();
    return status;
}

#include "tray_program.moc"
