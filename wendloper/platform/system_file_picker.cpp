/*
 * Asks the user for one existing file and gives back its path and display name, or none when
 * nothing was chosen. Both public methods run the same coroutine and differ in the kind they pass,
 * which also sets the start folder and type filter of the Qt dialog.
 */
#include "platform/system_file_picker.h"

#include "platform/file_picker_native.h"

#include <QCoroSignal>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

#include <memory>

namespace wendloper {

namespace {

QCoro::Task<std::optional<PickedFile>> pick(platform::NativePickKind kind)
{
    if (platform::hasNativeFilePicker()) {
        const std::optional<platform::NativePickedFile> chosen = platform::pickNativeFile(kind, {});
        if (!chosen) {
            co_return std::nullopt;
        }
        co_return PickedFile{QString::fromStdU16String(chosen->path), QString::fromStdU16String(chosen->name)};
    }
    const bool image = kind == platform::NativePickKind::image;
    const QString folder = QStandardPaths::writableLocation(image ? QStandardPaths::PicturesLocation
                                                                  : QStandardPaths::DocumentsLocation);
    // The dialog lives in the coroutine frame, so it outlasts the suspension below and is
    // destroyed when the coroutine ends.
    auto dialog = std::make_unique<QFileDialog>(nullptr, QString(), folder);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    if (image) {
        dialog->setMimeTypeFilters({QStringLiteral("image/jpeg"), QStringLiteral("image/png"),
                                    QStringLiteral("image/gif"), QStringLiteral("image/webp")});
    }
    dialog->open();
    auto finished = qCoro(dialog.get(), &QDialog::finished);
    const std::optional<int> result = co_await std::move(finished);
    // An empty result of the wait, a rejected dialog and an accepted one without a selection all
    // count as no choice; the last test also keeps constFirst() off an empty list.
    if (!result || *result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
        co_return std::nullopt;
    }
    const QString path = dialog->selectedFiles().constFirst();
    co_return PickedFile{path, QFileInfo(path).fileName()};
}

} // namespace

QCoro::Task<std::optional<PickedFile>> SystemFilePicker::pickFile()
{
    return pick(platform::NativePickKind::anyFile);
}

QCoro::Task<std::optional<PickedFile>> SystemFilePicker::pickImage()
{
    return pick(platform::NativePickKind::image);
}

} // namespace wendloper
