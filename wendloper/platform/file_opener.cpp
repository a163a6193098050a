/*
 * Hands an existing local file to the desktop's default program; other URLs, folders and missing
 * paths get false before the system is asked.
 */
#include "platform/file_opener.h"

#include <QFileInfo>
#include <QUrl>

#ifdef Q_OS_WIN
#include "platform/file_opener_native.h"

#include <QDir>
#include <QFuture>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>
#else
#include <QDesktopServices>
#endif

namespace wendloper {
namespace {

class SystemFileOpener final : public FileOpener {
public:
    QCoro::Task<bool> open(QUrl file) override
    {
        if (!file.isLocalFile()) {
            co_return false;
        }
        const QFileInfo info(file.toLocalFile());
        if (!info.isFile()) {
            co_return false;
        }
#ifdef Q_OS_WIN
        // The shell call may block, so it runs on a worker thread. The path is computed here and
        // captured by value, so the worker uses nothing of the suspended coroutine.
        QFuture<bool> work = QtConcurrent::run([target = QDir::toNativeSeparators(info.absoluteFilePath())
                                                              .toStdU16String()] {
            return native::openLocalFile(target);
        });
        co_return co_await std::move(work);
#else
        // Rebuilt from the path: nothing of the given URL but its file reaches the desktop.
        co_return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
#endif
    }
};

} // namespace

std::unique_ptr<FileOpener> createSystemFileOpener()
{
    return std::make_unique<SystemFileOpener>();
}

} // namespace wendloper
