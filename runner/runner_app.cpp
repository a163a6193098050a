#include "runner_app.h"

#include "app_host.h"
#include "private_files.h"
#include "runner_log.h"
#include "termination_watch.h"

#include <QApplication>
#include <QDir>
#include <QLibrary>
#include <QLoggingCategory>
#include <QQuickView>

namespace wendloper::runner {

RunnerHost::RunnerHost() : window_(std::make_unique<QQuickView>())
{
    window_->setTitle(QStringLiteral("Wendloper"));
    window_->setResizeMode(QQuickView::SizeRootObjectToView);
    window_->resize(1024, 720);
}

RunnerHost::~RunnerHost()
{
    // The window's QML objects come from the library: destroy them before unloading it.
    window_.reset();
}

bool RunnerHost::start(const QString &libraryPath, QString *error)
{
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
    const WendlAppHost host{kWendlAppHostVersion, window_->engine(), window_.get()};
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

int runApplication(int argc, char **argv)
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

    RunnerHost host;
    QString error;
    if (!host.start(defaultLibraryPath(), &error)) {
        qCCritical(lcRunner).noquote() << "Wendloper could not start:" << error;
        return 1;
    }
    host.window()->show();
    return QApplication::exec();
}

} // namespace wendloper::runner
