#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace wendloper {

class SaveDialog;

// Saves `bytes` where the user picks. False when `current` (whether the asking screen still wants
// the result) says no before or after the dialog, or the user cancelled; write errors throw.
QCoro::Task<bool> saveExport(SaveDialog &dialog, QByteArray bytes, QString name, QString title,
                             std::function<bool()> current = {});

// Copies the stored file at `path` where the user picks, on disk. False only when cancelled;
// choosing the stored file itself copies nothing. Copy errors throw.
QCoro::Task<bool> saveAttachmentExport(SaveDialog &dialog, QString title, QString name, QString path);

} // namespace wendloper
