/*
 * Saves data to a place the user picks in a dialog, either from bytes in memory or by copying a
 * stored file. Both functions await the dialog, return false when no path was chosen, and then
 * hand the disk work to a worker, which reports failures through writeFailed. The in-memory
 * variant also asks a guard whether the result is still wanted.
 */
#include "service/attachments/attachment_export.h"

#include "core/errors.h"
#include "files/disk_worker.h"
#include "platform/save_dialog.h"

#include <QFile>
#include <QSaveFile>

#include <filesystem>
#include <system_error>

namespace wendloper {
namespace {

// Answers false from the first time `current` says no or fails.
class CurrentGuard {
public:
    explicit CurrentGuard(std::function<bool()> current) : current_(std::move(current)) {}

    bool operator()()
    {
        // An empty callback means yes. After the first no, the callback is not asked again.
        if (!current_ || lost_) {
            return !lost_;
        }
        try {
            lost_ = !current_();
        } catch (...) {
            // A screen whose check fails no longer wants the result.
            lost_ = true;
        }
        return !lost_;
    }

private:
    std::function<bool()> current_;
    bool lost_ = false;
};

[[noreturn]] void writeFailed(const QString &detail)
{
    wendl::raise<wendl::StateError>(QStringLiteral("Failed to save file: ") + detail);
}

} // namespace

QCoro::Task<bool> saveExport(SaveDialog &dialog, QByteArray bytes, QString name, QString title,
                             std::function<bool()> current)
{
    CurrentGuard guard(std::move(current));
    if (!guard()) {
        co_return false;
    }
    auto choosing = dialog.chooseSavePath(title, name);
    const std::optional<QString> target = co_await std::move(choosing);
    // Asked again because the screen may have gone while the dialog was open. From here on the
    // guard no longer stops the write.
    if (!target || !guard()) {
        co_return false;
    }
    QCoro::Task<> writing = wendl::onWorker([path = *target, bytes] {
        QSaveFile file(path);
        // Until commit() the bytes are in a temporary file, so a failed write leaves an existing
        // target with its old contents.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            writeFailed(file.errorString());
        }
        // QSaveFile flushes and syncs before it renames into place.
        if (!file.commit()) {
            writeFailed(file.errorString());
        }
    });
    co_await std::move(writing);
    co_return true;
}

QCoro::Task<bool> saveAttachmentExport(SaveDialog &dialog, QString title, QString name, QString path)
{
    auto choosing = dialog.chooseSavePath(title, name);
    const std::optional<QString> target = co_await std::move(choosing);
    if (!target) {
        co_return false;
    }
    QCoro::Task<> copying = wendl::onWorker([path, destinationPath = *target] {
        namespace fs = std::filesystem;
        const fs::path source(path.toStdU16String());
        const fs::path destination(destinationPath.toStdU16String());
        std::error_code error;
        // Overwriting a file with itself could destroy it, so the same file, even when reached by
        // another path, counts as saved. An error in either test gives false, and the copy then
        // reports its own error.
        const bool same = fs::exists(destination, error) && fs::equivalent(source, destination, error);
        if (!same) {
            if (!fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error) || error) {
                writeFailed(QString::fromLocal8Bit(error.message()));
            }
        }
    });
    co_await std::move(copying);
    co_return true;
}

} // namespace wendloper
