/*
 * Asks for a save path without blocking: the coroutine opens the dialog, suspends until it
 * finishes and returns the chosen path, or none on cancel. Nothing is created or written here.
 */
#include "platform/system_save_dialog.h"

#include <QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include <memory>

namespace wendloper {

QCoro::Task<std::optional<QString>> SystemSaveDialog::chooseSavePath(QString title, QString suggestedName)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Joining folder and name presets both the start directory and the file name field.
    auto dialog = std::make_unique<QFileDialog>(nullptr, title, QDir(folder).filePath(suggestedName));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->open();
    auto finished = qCoro(dialog.get(), &QDialog::finished);
    const std::optional<int> result = co_await std::move(finished);
    if (!result || *result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
        co_return std::nullopt;
    }
    co_return dialog->selectedFiles().constFirst();
}

} // namespace wendloper
