#include "runner_app.h"

#include "app_host.h"
#include "linux_power.h"
#include "local_media_indicator.h"
#include "notification_callbacks.h"
#include "private_files.h"
#include "qt_tray_platform.h"
#include "relay_channel.h"
#include "runner_messenger.h"
#include "runner_log.h"
#include "termination_watch.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QEvent>
#include <QTimer>
#include <QLibrary>
#include <QLoggingCategory>
#include <QQuickView>

namespace wendloper::runner {

TrayPlatformFactory qtTrayPlatform()
{
    return [](QQuickView &window) -> std::unique_ptr<LocalMediaIndicatorPlatform> {
        return std::make_unique<QtTrayPlatform>(&window, QDBusConnection::systemBus(), QDBusConnection::sessionBus());
    };
}

RunnerHost::RunnerHost(const TrayPlatformFactory &tray)
    : messenger_(std::make_unique<RunnerMessenger>()), window_(std::make_unique<QQuickView>())
{
    // Logical pixels: Qt scales them for the screen's DPI.
    window_->setTitle(QStringLiteral("wendloper"));
    window_->setResizeMode(QQuickView::SizeRootObjectToView);
    window_->setPosition(10, 10);
    window_->resize(1280, 720);

    power_ = std::make_unique<LinuxPower>(QDBusConnection::systemBus(), QString::fromLatin1(LinuxPower::kPowerSupplyRoot),
                                          [this] {
                                              if (relay_) {
                                                  relay_->powerNotice();
                                              }
                                          });
    relay_ = std::make_unique<RelayChannel>(*power_, [this](const std::string &method, const host::ChannelValue &arguments) {
        messenger_->sendToApplication(RelayChannel::kName, method, arguments);
    });
    messenger_->setNativeHandler(RelayChannel::kName, [this](const std::string &method, const host::ChannelValue &arguments,
                                                             const host::HostMessenger::Reply &reply) {
        reply(relay_->handle(method, arguments));
    });

    // The recording permission is kept under the messenger the app library is handed, which its
    // recorders look up through the program's export.
    std::unique_ptr<LocalMediaIndicatorPlatform> platform = tray ? tray(*window_) : nullptr;
    auto *qtTray = dynamic_cast<QtTrayPlatform *>(platform.get());
    indicator_ = LocalMediaIndicator::create(messenger_.get(), std::move(platform), recordingRegistrar());
    if (qtTray && indicator_) {
        qtTray->setPost([this](const HostMessage &message) {
            if (indicator_) {
                indicator_->HandleWindowMessage(message);
            }
        });
    }
    window_->installEventFilter(this);
}

bool RunnerHost::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Close && indicator_ && window_ && watched == window_.get()) {
        const HostMessage close{window_.get(), kCloseMessage, 0, 0};
        if (indicator_->HandleWindowMessage(close).handled) {
            event->ignore();
            // Asked again once the limit has passed, when the indicator lets it through.
            QTimer::singleShot(std::chrono::milliseconds(kHeldCloseLimitMs), window_.get(), [this] {
                if (window_) {
                    window_->close();
                }
            });
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

const void *RunnerHost::recordingRegistrar() const
{
    return static_cast<const host::HostMessenger *>(messenger_.get());
}

RunnerHost::~RunnerHost()
{
    teardown();
}

void RunnerHost::teardown()
{
    if (indicator_) {
        indicator_->Close();
    }
    closeNotificationCallbacks();
    // The app library raises the notifications itself.
    if (library_ && library_->isLoaded()) {
        if (auto close = reinterpret_cast<void (*)()>(library_->resolve(kCloseNotificationCallbacks))) {
            close();
        }
    }
    if (relay_) {
        relay_->close();
        messenger_->setNativeHandler(RelayChannel::kName, {});
        relay_.reset();
    }
    // The window's QML objects come from the library: destroy them before unloading it.
    if (window_) {
        window_->removeEventFilter(this);
    }
    window_.reset();
    if (indicator_) {
        indicator_->FinalRelease();
        indicator_.reset();
    }
}

bool RunnerHost::start(const QString &libraryPath, QString *error, std::vector<std::string> arguments)
{
    arguments_ = std::move(arguments);
    argumentPointers_.clear();
    for (const std::string &argument : arguments_) {
        argumentPointers_.push_back(argument.c_str());
    }
    library_ = std::make_unique<QLibrary>(libraryPath);
    if (!library_->load()) {
        *error = library_->errorString();
        return false;
    }
    auto entry = reinterpret_cast<WendlAppEntry>(library_->resolve(kWendlAppEntryName));
    if (!entry) {
        *error = QStringLiteral("The app library has no entry point");
        return false;
    }
    const WendlAppHost host{kWendlAppHostVersion,
                            window_->engine(),
                            window_.get(),
                            messenger_.get(),
                            static_cast<int>(argumentPointers_.size()),
                            argumentPointers_.data(),
                            recordingRegistrar()};
    const int status = entry(&host);
    if (status != 0) {
        *error = QStringLiteral("The app library refused to start (%1)").arg(status);
        return false;
    }
    return true;
}

QString defaultLibraryPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/app"));
}

int runApplication(int argc, char **argv, const std::function<void(RunnerHost &host)> &configure)
{
    // Before anything writes the user's settings, database or caches.
    keepNewFilesPrivate();
#ifdef QT_NO_DEBUG
    // A release build shows warnings and errors; debug lines only for those who ask with
    // QT_LOGGING_RULES, whose rules come after these.
    QLoggingCategory::setFilterRules(QStringLiteral("wendl.*.debug=false"));
#endif
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Wendloper"));
    QApplication::setOrganizationName(QStringLiteral("Wendloper"));
    QApplication::setQuitOnLastWindowClosed(true);

    TerminationWatch termination([] { QCoreApplication::quit(); });

    // The program path is not the application's; the rest are handed on (none is read yet).
    std::vector<std::string> arguments;
    for (const QString &argument : QCoreApplication::arguments().mid(1)) {
        arguments.push_back(argument.toStdString());
    }
    RunnerHost host;
    if (configure) {
        configure(host);
    }
    QString error;
    if (!host.start(defaultLibraryPath(), &error, std::move(arguments))) {
        qCCritical(lcRunner).noquote() << "Wendloper could not start:" << error;
        return 1;
    }
    host.window()->show();
    const int status = QApplication::exec();
    host.teardown();
    return status;
}

} // namespace wendloper::runner
